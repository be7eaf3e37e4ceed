// Which files of a team's installation the programs trust, and which
// paths a setting may name.
#include "RAdev.h"
#include "log_capture.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An installation in a scratch folder, entered as the programs enter theirs.
class Trust : public ::testing::Test {
protected:
    // The relative paths in the tests resolve against the working folder, so the process enters
    // the scratch folder here. The old folder is recorded first because TearDown needs it; a fatal
    // failure here also keeps the test body from running.
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty());
        ASSERT_TRUE(getcwd(before, sizeof before));
        ASSERT_EQ(chdir(scratch.path().c_str()), 0);
        // 0750 leaves group and others without write permission whatever the umask, which can
        // clear bits but not add them. The configuration cases depend on that for etc.
        for (const char *folder : {"etc", "log", "db", "lock"}) ASSERT_EQ(mkdir(folder, 0750), 0);
    }
    // Runs before the fixture's members are destroyed, so the process has left the scratch folder
    // by the time scratch goes.
    void TearDown() override { ASSERT_EQ(chdir(before), 0); }

    // The stream is a temporary that is flushed and closed at the end of its own statement, so the
    // text is in the file before chmod, and chmod sets the exact mode past the umask. A failed
    // ASSERT leaves this helper but not the test that called it.
    static void put(const std::string &path, mode_t mode, const std::string &text = "theirs\n") {
        std::ofstream(path) << text;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    static std::string content(const std::string &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ScratchDir scratch{"radev_trust_"};
    char before[TW_PATH_MAX];
};

TEST_F(Trust, SettingsNameOnlyFilesDirectlyInTheInstallationsOwnFolders) {
    const std::string top = scratch.path();
    struct Case {
        std::string value;
        TWFileRole role;
        bool allowed;
    } cases[] = {
        {"log/server.log", TW_FILE_DATA, true},
        {"./db/server.db", TW_FILE_DATA, true},
        {"lock/x", TW_FILE_DATA, true},
        {top + "/log/servermanager.prom", TW_FILE_DATA, true},
        {"", TW_FILE_DATA, true},  // a setting that is off
        {"etc/mail.secret", TW_FILE_CONFIG, true},
        {top + "/etc/mail-ca.pem", TW_FILE_CONFIG, true},
        {"etc/tw.conf", TW_FILE_DATA, false},  // data never goes into the admin's folder
        {"log/mail.secret", TW_FILE_CONFIG, false},  // nor a secret into the team's
        {"/etc/shadow", TW_FILE_DATA, false},
        {"/root/.ssh/id_rsa", TW_FILE_CONFIG, false},
        {top + "x/log/server.log", TW_FILE_DATA, false},  // a sibling with the same prefix
        {"log/../../victim", TW_FILE_DATA, false},
        {"log/..", TW_FILE_DATA, false},
        {"log/sub/server.log", TW_FILE_DATA, false},
        {"log/", TW_FILE_DATA, false},
        {"server.log", TW_FILE_DATA, false},
        {"bin/kxserver.exe", TW_FILE_DATA, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        char why[TW_TEXT_MAX] = "unchanged";
        EXPECT_EQ(TWCheckSettingPath(c.value.c_str(), c.role, why, sizeof why) == 0, c.allowed) << why;
        if (!c.allowed) {
            // A refusal has to quote the setting as it was written, for example log/../../victim
            // and not a resolved path.
            EXPECT_NE(std::string(why).find(c.value), std::string::npos) << why;
        }
    }
    // A data folder that is a link to elsewhere is no folder of the installation's.
    ASSERT_EQ(rmdir("lock"), 0);
    // The rmdir above works on an empty folder alone, so it also shows that accepting lock/x in
    // the table created no file. The same value is then refused because lock has become a link.
    ASSERT_EQ(symlink("/tmp", "lock"), 0);
    char why[TW_TEXT_MAX];
    EXPECT_EQ(TWCheckSettingPath("lock/x", TW_FILE_DATA, why, sizeof why), -1);
}

TEST_F(Trust, ASettingOutsideTheInstallationFallsBackToTheDefaultWithOneWarning) {
    put("etc/tw.conf", 0640,
        "[log]\nfile = /root/.bashrc\n[status]\nfile = /etc/shadow\n[mail]\npassword_file = /root/.ssh/id_rsa\n");
    TWConfig config;
    ASSERT_EQ(TWReadConfiguration(&config, "etc/tw.conf"), 0);
    LogCapture log("config");
    TWCheckAndUpdateConfig(&config);
    EXPECT_STREQ(config.logFile, "log/server.log");
    EXPECT_STREQ(config.statusFile, "log/servermanager.prom");
    EXPECT_STREQ(config.mailPasswordFile, "");
    // Each pair of line and value adds 1 when the line holds both the value and the phrase. Three
    // settings with one warning each give 3; a repeated warning would give 4 and a missing one 2.
    size_t warned = 0;
    for (const std::string &line : log.lines())
        for (const char *value : {"/root/.bashrc", "/etc/shadow", "/root/.ssh/id_rsa"})
            warned += line.find(value) != std::string::npos && line.find("outside the installation") != std::string::npos;
    EXPECT_EQ(warned, 3u);
}

// A configuration file or secret is the administrator's: written by root
// or the owner of its folder alone, in a folder nobody else may write.
TEST_F(Trust, ConfigurationIsObeyedOnlyWhenTheAdministratorWroteIt) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
    struct Case {
        const char *name;
        std::function<void(const std::string &)> plant;
        const char *because;  // null: opened
    } cases[] = {
        {"root's, 0640", [](const std::string &p) { put(p, 0640); }, nullptr},
        {"group-writable", [](const std::string &p) { put(p, 0660); }, "writable by its group"},
        {"a member's", [](const std::string &p) { put(p, 0640); ASSERT_EQ(chown(p.c_str(), 1, 1), 0); },
         "not to the installation's administrator"},
        {"in a folder the group may write",
         [](const std::string &p) {
             // The file is the same as in the accepted first case, so the folder's mode is the
             // sole ground for refusal. The loop puts etc back to 0750 before the next case.
             put(p, 0640);
             ASSERT_EQ(chmod("etc", 0770), 0);
         },
         "lies in a folder that others than the administrator may write"},
        {"a link to root's file",
         [](const std::string &p) {
             put("log/real", 0640);
             ASSERT_EQ(symlink("../log/real", p.c_str()), 0);
         },
         "symbolic link"},
        {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0640), 0); }, "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "etc/mail.secret";
        // mkfifo and symlink fail with EEXIST on a taken name, and put would write through a
        // leftover link. The result is ignored because the first round finds nothing to remove.
        unlink(path.c_str());
        ASSERT_EQ(chmod("etc", 0750), 0);
        c.plant(path);
        char why[TW_TEXT_MAX] = "";
        int fd = TWOpenTrustedFile(path.c_str(), O_RDONLY, 0, TW_FILE_CONFIG, why, sizeof why);
        if (!c.because) {
            EXPECT_GE(fd, 0) << why;
            // A caller must get an ordinary blocking descriptor that is closed on exec, whatever
            // flags were used during the open.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "handed on blocking";
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_NE(std::string(why).find(c.because), std::string::npos) << why;
            EXPECT_NE(std::string(why).find(path), std::string::npos) << why;
        }
    }
}

// Data are the team's: a file of a member of the folder's group ("daemon",
// whose own group is gid 1, once the folder is gid 1's) is written; one of
// an outsider, or with a second name, is not, and is left as it is even
// when the open asked to truncate.
TEST_F(Trust, DataOfTheTeamAreWrittenAndNothingElseIsTouched) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
    // Group 1 becomes the team of log, and the cases below vary the file's owner and group around
    // it: uid 1 is the member and 65534 the outsider.
    ASSERT_EQ(chown("log", 0, 1), 0);
    struct Case {
        const char *name;
        std::function<void(const std::string &)> plant;
        const char *because;
    } cases[] = {
        {"a member's", [](const std::string &p) { put(p, 0660); ASSERT_EQ(chown(p.c_str(), 1, 1), 0); }, nullptr},
        {"root's, group-writable", [](const std::string &p) { put(p, 0660); }, nullptr},
        {"an outsider's", [](const std::string &p) { put(p, 0660); ASSERT_EQ(chown(p.c_str(), 65534, 1), 0); },
         "who is not a member of the installation's group"},
        {"a member's in another group",
         [](const std::string &p) { put(p, 0660); ASSERT_EQ(chown(p.c_str(), 1, 65534), 0); },
         "who is not a member of the installation's group"},
        {"writable by others", [](const std::string &p) { put(p, 0666); }, "writable by others"},
        {"a second name of a file elsewhere",
         [](const std::string &p) {
             // A hard link shares the inode, so reading log/server.log afterwards also tells
             // whether the file in db was truncated.
             put("db/elsewhere", 0660);
             ASSERT_EQ(link("db/elsewhere", p.c_str()), 0);
         },
         "more than one name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "log/server.log";
        unlink(path.c_str());
        unlink("db/elsewhere");
        c.plant(path);
        char why[TW_TEXT_MAX] = "";
        // O_TRUNC is asked for in each case. An accepted file comes back empty although nothing is
        // written here, while a refused one must still hold its text, so the checks have to come
        // before the truncation.
        int fd = TWOpenTrustedFile(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640, TW_FILE_DATA, why, sizeof why);
        if (!c.because) {
            EXPECT_GE(fd, 0) << why;
            close(fd);
            EXPECT_EQ(content(path), "");
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_NE(std::string(why).find(c.because), std::string::npos) << why;
            EXPECT_EQ(content(path), "theirs\n");
        }
    }
}

TEST_F(Trust, ANewFileGetsItsModeWhateverTheUmaskAndAFifoNeverBlocks) {
    // With a umask of 0 no bit of the mode is masked, so extra permissions would show in the 0640
    // comparison. It is restored before the first ASSERT, which could otherwise return and leave 0
    // to later tests.
    mode_t old = umask(0);
    char why[TW_TEXT_MAX];
    int fd = TWOpenTrustedFile("log/new.log", O_WRONLY | O_APPEND | O_CREAT, 0640, TW_FILE_DATA, why, sizeof why);
    umask(old);
    ASSERT_GE(fd, 0) << why;
    close(fd);
    struct stat st;
    ASSERT_EQ(stat("log/new.log", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    ASSERT_EQ(mkfifo("log/fifo", 0660), 0);
    // Nobody has the other end open. A plain read-only or write-only open would wait for a peer,
    // and a non-blocking write-only one would fail with ENXIO; the test wants EPERM and the same
    // explanation for the three.
    for (int flags : {O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, O_RDWR}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(TWOpenTrustedFile("log/fifo", flags, 0640, TW_FILE_DATA, why, sizeof why), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_NE(std::string(why).find("not a regular file"), std::string::npos) << why;
    }
}

}  // namespace
