// Files, paths and the flock(2) lock shared with the image server and the
// `flock` command.
#include "RAdev.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <signal.h>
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
