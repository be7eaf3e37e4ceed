// The POSIX platform unit: current directory, computer name, and the named
// quit event shared between processes. The tests use their own event name
// so that a running installation is never disturbed.
#include "twplatform.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <semaphore.h>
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
    TWQuitEvent *event = TWPlatformOpenQuitEvent(name.c_str());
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
    TWQuitEvent *event = TWPlatformOpenQuitEvent(name.c_str());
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
    TWQuitEvent *event = TWPlatformOpenQuitEvent(name.c_str());
    ASSERT_NE(event, nullptr);
    pid_t child = fork();
    if (child == 0) {
        TWQuitEvent *own = TWPlatformOpenQuitEvent(name.c_str());  // opens the existing one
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

TEST(QuitEventNames, UnusableNamesAreRefused) {
    EXPECT_EQ(TWPlatformOpenQuitEvent(nullptr), nullptr);
    EXPECT_EQ(TWPlatformOpenQuitEvent(""), nullptr);
    EXPECT_EQ(TWPlatformOpenQuitEvent("Global\\"), nullptr);
    EXPECT_EQ(TWPlatformOpenQuitEvent(std::string(NAME_MAX, 'x').c_str()), nullptr);
    // Null events are ignored rather than crashing.
    TWPlatformSetQuitEvent(nullptr);
    TWPlatformResetQuitEvent(nullptr);
    EXPECT_EQ(TWPlatformIsQuitEventSet(nullptr), 0);
    TWPlatformCloseQuitEvent(nullptr);
}

TEST(QuitEventNames, BackslashesInsideTheNameAreMapped) {
    std::string base = "KXTEST_" + std::to_string(getpid()) + "_a_b";
    TWQuitEvent *event = TWPlatformOpenQuitEvent(("Global\\KXTEST_" + std::to_string(getpid()) + "_a\\b").c_str());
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

}  // namespace
