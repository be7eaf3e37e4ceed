// The POSIX platform unit: current directory, computer name, the named
// quit event shared between processes, the end requests and the set-up of
// the image server's process and the reading of its output pipes. The
// tests use their own event name so that a running installation is never
// disturbed.
#include "twplatform.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class QuitEvent : public ::testing::Test {
protected:
    void SetUp() override {
        base = "KXTEST_" + std::to_string(getpid());
        name = "Global\\" + base;
        sem_unlink(("/" + base).c_str());
    }
    void TearDown() override { sem_unlink(("/" + base).c_str()); }
    // The value as another opener sees it.
    int value() {
        sem_t *sem = sem_open(("/" + base).c_str(), 0);
        if (sem == SEM_FAILED) return -1;
        int v = -1;
        sem_getvalue(sem, &v);
        sem_close(sem);
        return v;
    }
    std::string base, name;
};

TEST_F(QuitEvent, GlobalPrefixMapsToSystemWideSemaphoreOwnerOnly) {
    mode_t old = umask(0777);  // the mode must not depend on the umask
    TWQuitEvent *event = TWPlatformOpenQuitEvent(name.c_str(), -1, nullptr, 0);
    umask(old);
    ASSERT_NE(event, nullptr);
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm/sem." + base).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(TWPlatformIsQuitEventSet(event), 0);
    TWPlatformCloseQuitEvent(event);
    // Closing never removes it: the image server may still be waiting on it.
    EXPECT_EQ(stat(("/dev/shm/sem." + base).c_str(), &st), 0);
}

TEST_F(QuitEvent, SetTwiceIsSetOnceAndResetClears) {
    TWQuitEvent *event = TWPlatformOpenQuitEvent(name.c_str(), -1, nullptr, 0);
    ASSERT_NE(event, nullptr);
    TWPlatformSetQuitEvent(event);
    TWPlatformSetQuitEvent(event);
    EXPECT_EQ(value(), 1);
    EXPECT_EQ(TWPlatformIsQuitEventSet(event), 1);
    EXPECT_EQ(TWPlatformIsQuitEventSet(event), 1);  // looking does not consume it
    TWPlatformResetQuitEvent(event);
    EXPECT_EQ(value(), 0);
    EXPECT_EQ(TWPlatformIsQuitEventSet(event), 0);
    TWPlatformCloseQuitEvent(event);
}

TEST_F(QuitEvent, SetInOneProcessSeenInAnother) {
    TWQuitEvent *event = TWPlatformOpenQuitEvent(name.c_str(), -1, nullptr, 0);
    ASSERT_NE(event, nullptr);
    pid_t child = fork();
    if (child == 0) {
        TWQuitEvent *own = TWPlatformOpenQuitEvent(name.c_str(), -1, nullptr, 0);  // opens the existing one
        if (!own) _exit(2);
        TWPlatformSetQuitEvent(own);
        TWPlatformCloseQuitEvent(own);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(TWPlatformIsQuitEventSet(event), 1);
    TWPlatformCloseQuitEvent(event);
}

// What someone may have put in the event's place before the console
// starts. None of it is adopted (whoever can signal the event can stop the
// server, and an empty file mapped as a semaphore ends in SIGBUS), and none
// of it is changed.
struct PlantedEvent {
    const char *name;
    void (*plant)(const std::string &semName, const std::string &file);
    const char *because;
};

void PrintTo(const PlantedEvent &c, std::ostream *os) { *os << c.name; }

void semaphoreWithMode(const std::string &semName, mode_t mode) {
    mode_t old = umask(0);
    sem_t *sem = sem_open(semName.c_str(), O_CREAT | O_EXCL, mode, 0);
    umask(old);
    ASSERT_NE(sem, SEM_FAILED);
    sem_close(sem);
}

void fileOfSize(const std::string &file, off_t size) {
    int fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

const PlantedEvent kPlanted[] = {
    {"OpenToEveryone", [](const std::string &s, const std::string &) { semaphoreWithMode(s, 0666); },
     "can be opened by other users (mode 0666)"},
    {"OpenToTheGroup", [](const std::string &s, const std::string &) { semaphoreWithMode(s, 0660); },
     "can be opened by other users (mode 0660)"},
    {"AnotherUsersOwn",
     [](const std::string &s, const std::string &f) {
         semaphoreWithMode(s, 0600);
         ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
     },
     "belongs to another user (uid 65534)"},
    {"EmptyFile", [](const std::string &, const std::string &f) { fileOfSize(f, 0); }, "is not a semaphore (0 bytes)"},
    {"LongerFile", [](const std::string &, const std::string &f) { fileOfSize(f, 4096); },
     "is not a semaphore (4096 bytes)"},
    {"Directory", [](const std::string &, const std::string &f) { ASSERT_EQ(mkdir(f.c_str(), 0700), 0); },
     "is not a regular file"},
    {"Fifo", [](const std::string &, const std::string &f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); },
     "is not a regular file"},
    {"LinkToAGoodOne",
     [](const std::string &s, const std::string &f) {
         semaphoreWithMode(s + "_target", 0600);
         ASSERT_EQ(symlink((f + "_target").c_str(), f.c_str()), 0);
     },
     "is not a regular file"},
};

class QuitEventPlanted : public QuitEvent, public ::testing::WithParamInterface<PlantedEvent> {
protected:
    void TearDown() override {
        std::string file = "/dev/shm/sem." + base;
        rmdir(file.c_str());
        sem_unlink(("/" + base + "_target").c_str());
        QuitEvent::TearDown();
    }
};

TEST_P(QuitEventPlanted, IsRefusedWithItsReasonAndLeftAsItIs) {
    if (std::string(GetParam().name) == "AnotherUsersOwn" && geteuid() != 0)
        GTEST_SKIP() << "giving the file away needs root";
    const std::string file = "/dev/shm/sem." + base;
    GetParam().plant("/" + base, file);
    if (HasFatalFailure()) return;
    struct stat before, after;
    ASSERT_EQ(lstat(file.c_str(), &before), 0);

    char why[256];
    EXPECT_EQ(TWPlatformOpenQuitEvent(name.c_str(), -1, why, sizeof why), nullptr);
    EXPECT_EQ(std::string(why), file + " " + GetParam().because);

    ASSERT_EQ(lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
}

INSTANTIATE_TEST_SUITE_P(Planted, QuitEventPlanted, ::testing::ValuesIn(kPlanted),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(QuitEvent, OwnEventLeftByAnEarlierRunIsAdoptedWithItsSignal) {
    semaphoreWithMode("/" + base, 0600);
    TWQuitEvent *first = TWPlatformOpenQuitEvent(name.c_str(), -1, nullptr, 0);
    ASSERT_NE(first, nullptr);
    TWPlatformSetQuitEvent(first);
    TWPlatformCloseQuitEvent(first);
    char why[256] = "unchanged";
    TWQuitEvent *again = TWPlatformOpenQuitEvent(name.c_str(), -1, why, sizeof why);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(why, "");
    EXPECT_EQ(TWPlatformIsQuitEventSet(again), 1);
    TWPlatformCloseQuitEvent(again);
}

// A team's installation shares the event with its group: one made by a
// member of the group is opened by the next member's console, one of an
// outsider or one open to others is not. "daemon" (whose own group is gid
// 1) stands for a member of group 1, "nobody" for an outsider.
TEST_F(QuitEvent, SharedWithTheGroupOfItsMembersOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "giving the event away needs root";
    const std::string file = "/dev/shm/sem." + base;
    struct Case {
        uid_t owner;
        gid_t group;
        mode_t mode;
        long shareGid;
        bool opened;
    } cases[] = {
        {1, 1, 0660, 1, true},       // a member's, for the team
        {1, 1, 0660, -1, false},     // the same where the installation is one user's
        {65534, 1, 0660, 1, false},  // an outsider's, given the group
        {1, 1, 0666, 1, false},      // a member's, open to everyone
        {1, 65534, 0660, 1, false},  // a member's, in another group
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("owner " + std::to_string(c.owner) + " group " + std::to_string(c.group) + " mode " +
                     std::to_string(c.mode) + " share " + std::to_string(c.shareGid));
        semaphoreWithMode("/" + base, c.mode);
        ASSERT_EQ(chown(file.c_str(), c.owner, c.group), 0);
        char why[256] = "";
        TWQuitEvent *event = TWPlatformOpenQuitEvent(name.c_str(), c.shareGid, why, sizeof why);
        EXPECT_EQ(event != nullptr, c.opened) << why;
        TWPlatformCloseQuitEvent(event);
        sem_unlink(("/" + base).c_str());
    }

    // Made here for the team: the group's, 0660 whatever the umask.
    mode_t old = umask(077);
    TWQuitEvent *made = TWPlatformOpenQuitEvent(name.c_str(), 1, nullptr, 0);
    umask(old);
    ASSERT_NE(made, nullptr);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    TWPlatformCloseQuitEvent(made);
}

TEST(QuitEventNames, UnusableNamesAreRefused) {
    char why[256];
    for (const std::string &bad : {std::string(), std::string("Global\\"), std::string(NAME_MAX, 'x')}) {
        EXPECT_EQ(TWPlatformOpenQuitEvent(bad.c_str(), -1, why, sizeof why), nullptr);
        EXPECT_STREQ(why, "the event name cannot be used");
    }
    EXPECT_EQ(TWPlatformOpenQuitEvent(nullptr, -1, nullptr, 0), nullptr);
    // Null events are ignored rather than crashing.
    TWPlatformSetQuitEvent(nullptr);
    TWPlatformResetQuitEvent(nullptr);
    EXPECT_EQ(TWPlatformIsQuitEventSet(nullptr), 0);
    TWPlatformCloseQuitEvent(nullptr);
}

TEST(QuitEventNames, BackslashesInsideTheNameAreMapped) {
    std::string base = "KXTEST_" + std::to_string(getpid()) + "_a_b";
    TWQuitEvent *event = TWPlatformOpenQuitEvent(("Global\\KXTEST_" + std::to_string(getpid()) + "_a\\b").c_str(), -1, nullptr, 0);
    ASSERT_NE(event, nullptr);
    struct stat st;
    EXPECT_EQ(stat(("/dev/shm/sem." + base).c_str(), &st), 0);
    TWPlatformCloseQuitEvent(event);
    sem_unlink(("/" + base).c_str());
}

TEST(CurrentDir, RoundTripAndTooSmallBuffer) {
    char saved[1024];
    ASSERT_EQ(TWPlatformGetCurrentDir(saved, sizeof saved), 0);
    ASSERT_EQ(TWPlatformSetCurrentDir("/tmp"), 0);
    char buf[1024];
    EXPECT_EQ(TWPlatformGetCurrentDir(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp");
    char small[4] = "xyz";
    EXPECT_EQ(TWPlatformGetCurrentDir(small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(TWPlatformGetCurrentDir(buf, 0), -1);
    EXPECT_EQ(TWPlatformSetCurrentDir("/nonexistent/dir"), -1);
    EXPECT_EQ(TWPlatformSetCurrentDir(saved), 0);
}

TEST(ComputerName, TerminatedWithinTheBuffer) {
    char expected[256] = {};
    ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
    char buf[300];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(TWPlatformGetComputerName(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, expected);
    EXPECT_EQ(buf[299], '#');  // at most 256 bytes used
    // A buffer too small for the name: cut and still terminated.
    char tiny[3];
    TWPlatformGetComputerName(tiny, sizeof tiny);
    EXPECT_LT(strlen(tiny), sizeof tiny);
    EXPECT_EQ(TWPlatformGetComputerName(buf, 0), -1);
}

// Each runs in a child of its own, so that the test process keeps its
// signals; the child's exit code names the check that failed.
int exitCodeOfChild(int (*body)()) {
    pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(EndRequests, CaughtSignalsMakeTheDescriptorReadableAndNameTheLast) {
    EXPECT_EQ(exitCodeOfChild([] {
        int fd = TWPlatformCatchEndRequests();
        if (fd < 0 || TWPlatformCatchEndRequests() != fd) return 2;
        if (TWPlatformTakeEndRequests(fd) != 0) return 3;  // nothing yet, and no waiting for it
        kill(getpid(), SIGHUP);  // caught: the process goes on
        kill(getpid(), SIGINT);
        kill(getpid(), SIGTERM);
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) return 4;
        if (TWPlatformTakeEndRequests(fd) != SIGTERM) return 5;
        if (TWPlatformTakeEndRequests(fd) != 0) return 6;
        return 0;
    }), 0);
}

TEST(ServerProcess, GetsItsOutputPipesDefaultSignalsNoneBlockedAndAGroupOfItsOwn) {
    EXPECT_EQ(exitCodeOfChild([] {
        // What the console has: end requests caught, SIGPIPE ignored; and
        // what a launcher may have left: SIGQUIT ignored, SIGUSR1 blocked.
        if (TWPlatformCatchEndRequests() < 0) return 2;
        TWPlatformIgnoreBrokenPipes();
        signal(SIGQUIT, SIG_IGN);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, nullptr);

        int out[2], err[2];
        if (TWPlatformOpenOutputPipe(out) != 0 || TWPlatformOpenOutputPipe(err) != 0) return 5;
        TWPlatformPrepareServerProcess(out[1], err[1]);
        // Its standard streams are the pipes' writing ends.
        if (write(STDOUT_FILENO, "o", 1) != 1 || write(STDERR_FILENO, "e", 1) != 1) return 6;
        char got[2] = {};
        if (TWPlatformReadSome(out[0], got, 1) != 1 || TWPlatformReadSome(err[0], got + 1, 1) != 1) return 7;
        if (got[0] != 'o' || got[1] != 'e') return 8;
        if (TWPlatformReadSome(out[0], got, 1) != -1) return 9;  // empty: no waiting
        for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGPIPE, SIGQUIT}) {
            struct sigaction now;
            if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return 10 + sig;
        }
        sigset_t blocked;
        sigprocmask(SIG_SETMASK, nullptr, &blocked);
        if (sigismember(&blocked, SIGUSR1)) return 3;
        if (getpgrp() != getpid()) return 4;
        return 0;
    }), 0);
}

}  // namespace

// An output pipe read through a staging pipe and read directly: the same
// bytes in the same order, reads of at most the size asked for, nothing
// (-1) while the pipe is empty, the end (0) once the server's end is
// closed and all is read, and nothing left behind in the staging pipe.
TEST(OutputPipe, ReadThroughStagingOrDirectlyGivesEveryByteInOrder) {
    for (bool staged : {true, false}) {
        SCOPED_TRACE(staged ? "staged" : "direct");
        int out[2], staging[2] = {-1, -1};
        ASSERT_EQ(TWPlatformOpenOutputPipe(out), 0);
        if (staged) {
            ASSERT_EQ(TWPlatformOpenStagingPipe(staging), 0);
        }
        std::string flood;
        for (int i = 0; flood.size() < 300000; ++i) flood += "line " + std::to_string(i) + "\n";
        ASSERT_EQ(write(out[1], flood.data(), flood.size()), ssize_t(flood.size()));  // the pipe holds it all

        std::string got;
        std::string buf(128 << 10, '\0');
        long n;
        while ((n = TWPlatformReadOutput(out[0], staging, buf.data(), buf.size())) > 0) {
            EXPECT_LE(size_t(n), buf.size());
            got.append(buf.data(), size_t(n));
        }
        EXPECT_EQ(n, -1);  // empty, the server's end still open
        EXPECT_EQ(got, flood);
        ASSERT_EQ(write(out[1], "tail", 4), 4);
        close(out[1]);
        EXPECT_EQ(TWPlatformReadOutput(out[0], staging, buf.data(), buf.size()), 4);
        EXPECT_EQ(std::string(buf.data(), 4), "tail");
        EXPECT_EQ(TWPlatformReadOutput(out[0], staging, buf.data(), buf.size()), 0);
        if (staged) {
            EXPECT_EQ(TWPlatformReadSome(staging[0], buf.data(), buf.size()), -1);
        }
        for (int fd : {out[0], staging[0], staging[1]}) TWPlatformCloseFd(fd);
    }
}
