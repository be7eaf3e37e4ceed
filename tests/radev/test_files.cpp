// Files, paths and the flock(2) lock shared with the image server and the
// `flock` command.
#include "RAdev.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    ScratchDir scratch{"radev_files_"};
    std::string dir = scratch.path();
};

// Runs `flock -n FILE sh -c 'echo held; exec sleep 30'` in its own process
// group and returns once the lock is held.
pid_t holdLockWithFlockCommand(const std::string &file) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(fds[1], 1);
        close(fds[0]);
        execlp("flock", "flock", "-n", file.c_str(), "sh", "-c", "echo held; exec sleep 30", (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    char word[8] = {};
    ssize_t n = read(fds[0], word, sizeof word - 1);
    close(fds[0]);
    if (n <= 0 || std::string(word) != "held\n") {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

int flockCommandExitCode(const std::string &file) {
    std::string cmd = "flock -n '" + file + "' true";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(TempDir, LockHeldByFlockCommandMakesOurLockFail) {
    std::string file = dir + "/kxserver.lock";
    pid_t holder = holdLockWithFlockCommand(file);
    ASSERT_GT(holder, 0) << "the flock command did not take the lock";
    int fd = TW_open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(LockFileNonBlocking_TW(fd), -1);

    kill(-holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // The lock goes when the last process of the group has exited.
    int rc = -1;
    for (int i = 0; i < 5000 && (rc = LockFileNonBlocking_TW(fd)) != 0; ++i) usleep(1000);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(TW_close(fd), 0);
}

TEST_F(TempDir, OurLockMakesFlockCommandFail) {
    std::string file = dir + "/kxserver.lock";
    int fd = TW_open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(LockFileNonBlocking_TW(fd), 0);
    EXPECT_EQ(flockCommandExitCode(file), 1);
    EXPECT_EQ(TW_close(fd), 0);
    EXPECT_EQ(flockCommandExitCode(file), 0);
}

TEST_F(TempDir, LockThatCannotBeTriedIsNoLockHeldElsewhere) {
    // Only a lock held by another process is -1; callers tell it apart
    // from a descriptor that can take no lock at all.
    EXPECT_EQ(LockFileNonBlocking_TW(-1), -2);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    EXPECT_EQ(LockFileNonBlocking_TW(fds[1]), -2);
    close(fds[0]);
}

TEST_F(TempDir, OpenCreatesWithCloseOnExecAndReportsFailure) {
    std::string file = dir + "/f";
    struct stat st;
    EXPECT_EQ(TW_stat(file.c_str(), &st), -1);
    int fd = TW_open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);  // never inherited by the image server
    EXPECT_EQ(TW_stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(TW_close(fd), 0);
    EXPECT_EQ(TW_unlink(file.c_str()), 0);
    EXPECT_EQ(TW_stat(file.c_str(), &st), -1);
    EXPECT_EQ(TW_unlink(file.c_str()), -1);
    EXPECT_EQ(TW_open((dir + "/missing/f").c_str(), O_RDWR | O_CREAT, 0600), -1);
    EXPECT_EQ(TW_open(nullptr, O_RDONLY, 0), -1);
}

// The lock file: anyone who can open it can take the lock (flock needs
// only read access), so it is made for the owner and the group alone; one
// left open to others is replaced by a new file, and anything else in its
// place is refused unchanged.
struct LockFileCase {
    const char *name;
    /* Puts something at path before the open; null: nothing there. */
    void (*plant)(const std::string &path);
    mode_t umask;
    int result;          /* a descriptor (0), -1 or TW_LOCK_FILE_UNSAFE */
    const char *because; /* the text of an unsafe one */
    bool replaced;       /* a descriptor on a new file, not the planted one */
};

void PrintTo(const LockFileCase &c, std::ostream *os) { *os << c.name; }

/* One byte in it: a new file in its place is empty (inode numbers are
 * reused at once). */
void plainFile(const std::string &path, mode_t mode) {
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

/* A descriptor on the planted file that holds its lock, as a server that
 * opened it while it was loose would. */
int plantedHolder = -1;

const LockFileCase kLockFiles[] = {
    {"Missing", nullptr, 022, 0, nullptr, false},
    {"MissingUnderATightUmask", nullptr, 077, 0, nullptr, false},
    {"MissingUnderNoUmask", nullptr, 0, 0, nullptr, false},
    {"LeftReadableByAll", [](const std::string &p) { plainFile(p, 0644); }, 022, 0, nullptr, true},
    {"LeftWritableByAll", [](const std::string &p) { plainFile(p, 0666); }, 022, 0, nullptr, true},
    {"LeftLooseAndHeld",
     [](const std::string &p) {
         plainFile(p, 0666);
         plantedHolder = open(p.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(flock(plantedHolder, LOCK_EX | LOCK_NB), 0);
     },
     022, TW_LOCK_FILE_UNSAFE, "is open to other users", false},
    {"OwnerOnly", [](const std::string &p) { plainFile(p, 0600); }, 022, 0, nullptr, false},
    {"AnOutsidersLooseOne",
     [](const std::string &p) {
         plainFile(p, 0644);
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
     },
     022, 0, nullptr, true},
    {"AnOutsiders",
     [](const std::string &p) {
         plainFile(p, 0640);
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
     },
     022, TW_LOCK_FILE_UNSAFE, "belongs to a user outside the installation's group", false},
    {"SymbolicLink",
     [](const std::string &p) {
         plainFile(p + ".target", 0644);
         ASSERT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
     },
     022, TW_LOCK_FILE_UNSAFE, "is a symbolic link", false},
    {"SecondName",
     [](const std::string &p) {
         plainFile(p + ".other", 0644);
         ASSERT_EQ(link((p + ".other").c_str(), p.c_str()), 0);
     },
     022, TW_LOCK_FILE_UNSAFE, "has more than one name", false},
    {"Fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 022, TW_LOCK_FILE_UNSAFE,
     "is not a regular file", false},
    {"Directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, 022, -1, nullptr, false},
};

class LockFile : public TempDir, public ::testing::WithParamInterface<LockFileCase> {
protected:
    void TearDown() override {
        if (plantedHolder >= 0) close(plantedHolder);
        plantedHolder = -1;
    }
};

TEST_P(LockFile, IsTheTeamsOnly) {
    const LockFileCase &c = GetParam();
    if (std::string(c.name).rfind("AnOutsiders", 0) == 0 && geteuid() != 0)
        GTEST_SKIP() << "giving the file away needs root";
    const std::string path = dir + "/kxserver.lock";
    if (c.plant) c.plant(path);
    if (HasFatalFailure()) return;
    struct stat before {};
    lstat(path.c_str(), &before);

    mode_t old = umask(c.umask);
    const char *why = "unchanged";
    int fd = TWOpenLockFile(path.c_str(), &why);
    umask(old);

    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    if (c.result == 0) {
        ASSERT_GE(fd, 0);
        EXPECT_EQ(why, nullptr);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_uid, geteuid());
        struct stat opened {};
        ASSERT_EQ(fstat(fd, &opened), 0);
        EXPECT_EQ(opened.st_ino, st.st_ino) << "the descriptor is not the file at the path";
        if (c.plant) {
            EXPECT_EQ(st.st_size == 0, c.replaced);
        }
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);  // never inherited by the image server
        EXPECT_EQ(LockFileNonBlocking_TW(fd), 0);
        TW_close(fd);
        return;
    }
    EXPECT_EQ(fd, c.result);
    if (c.because) {
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, c.because);
    }
    EXPECT_EQ(st.st_ino, before.st_ino);  // what is there stays as it was
    EXPECT_EQ(st.st_mode, before.st_mode);
    EXPECT_EQ(st.st_uid, before.st_uid);
    struct stat target {};
    if (lstat((path + ".target").c_str(), &target) == 0) {
        EXPECT_EQ(target.st_mode & 07777, 0644u);
    }
}

INSTANTIATE_TEST_SUITE_P(Planted, LockFile, ::testing::ValuesIn(kLockFiles),
                         [](const auto &info) { return std::string(info.param.name); });

struct DirCase {
    std::string path;
    int result;
    std::string dir;
};

class DirName : public ::testing::TestWithParam<DirCase> {};

TEST_P(DirName, Table) {
    const DirCase &c = GetParam();
    char out[TW_PATH_MAX + 16];
    memset(out, '#', sizeof out);
    EXPECT_EQ(GetDirNameFromPath(c.path.c_str(), out), c.result);
    EXPECT_EQ(std::string(out), c.dir);
    for (size_t i = TW_PATH_MAX; i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << "wrote past the buffer at " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DirName,
    ::testing::Values(DirCase{"C:/X/bin/prog.exe", 0, "C:/X/bin"}, DirCase{"/opt/tw/bin/servermanager", 0, "/opt/tw/bin"},
                      DirCase{"servermanager", 0, ""}, DirCase{"", 0, ""}, DirCase{"/servermanager", 0, "/"},
                      DirCase{"bin//prog", 0, "bin"}, DirCase{"bin/", 0, "bin"}, DirCase{"./prog", 0, "."},
                      DirCase{std::string(1023, 'd') + "/prog", 0, std::string(1023, 'd')},
                      DirCase{std::string(1024, 'd') + "/prog", -1, ""},
                      DirCase{std::string(5000, 'd') + "/prog", -1, ""}));

TEST(DirNameNull, NullPathLeavesOutEmpty) {
    char out[TW_PATH_MAX] = "junk";
    EXPECT_EQ(GetDirNameFromPath(nullptr, out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(GetDirNameFromPath("a/b", nullptr), -1);
}

}  // namespace
