// The console's status file: what is written reads back field for field,
// a file cut anywhere or holding garbage is known as damaged, the reader
// trusts no file another user could have made, and the write is atomic,
// 0640 and never follows a planted link.
#include "RAdev.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "twstatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks the status text in three stages. In memory, format() and parse() take one filled-in
// status to text and back, and the text is then cut or altered to see it refused. On disk, the
// StatusFileOnDisk fixture gives each test a scratch folder in which TWStatusWrite() and
// TWStatusRead() are tried against modes, owners, links and odd files. Last, TWStatusPublish() is
// tried, where TWStatusPublishWait() must come before any look at the file or the log.
TWConsoleStatus sampleStatus() {
    // Zeroed first because the tests compare whole structs with memcmp(), which also sees the
    // unused ends of the text buffers.
    TWConsoleStatus s = {};
    s.consolePid = 4242;
    s.consoleStartTime = 1700000000;
    s.controllerState = 2;
    s.serverUp = 1;
    // A quote, a backslash and a newline would each break a quoted label unless the writer escapes
    // them and the parser undoes it.
    snprintf(s.program, sizeof s.program, "%s", "bin/kx\"odd\\name\n.exe");
    s.clusterNode = 1;
    s.safeMode = 0;
    s.serverSince = 1700000100;
    s.initProgress = 7;
    s.speedKnown = 1;
    s.speed = 1033.5;
    s.starts = 5;
    s.requestedStops = 2;
    s.unexpectedExits = 3;
    s.automaticRestarts = 2;
    s.lastUnexpectedExitTime = 1700000050;
    s.lastUnexpectedExitCode = -1;
    s.lastUnexpectedExitSignal = 9;
    s.outputLines = 123456789;
    // Above 4294967295, so a 32-bit step on the way out or back would change it.
    s.outputBytes = 9876543210;
    s.mailSpooled = 3;
    s.mailDelivered = 2;
    s.mailDropped = 1;
    s.spoolKnown = 1;
    s.spoolDepth = 4;
    s.spoolOldestAge = 3600;
    snprintf(s.bootId, sizeof s.bootId, "%s", "3f1c2a9e-0b7d-4c55-9a61-2d8e4f0a7b13");
    s.writtenBootMs = 123456789012;
    s.serverUptime = 259200;
    s.crashLoop = 1;
    s.recentUnexpectedExits = 17;
    s.mailHeld = 2;
    return s;
}

// Copies the text and frees the original. A failed format becomes an empty string, which the
// parser refuses.
std::string format(const TWConsoleStatus &s) {
    char *text = TWStatusFormat(&s);
    std::string out = text ? text : "";
    TW_free(text);
    return out;
}

// Passes the length along, so a text may hold NUL bytes. reason starts empty and can be read even
// if nothing is written to it.
int parse(const std::string &text, TWConsoleStatus *s, std::string *why = nullptr) {
    char reason[256] = "";
    int rc = TWStatusParse(text.data(), text.size(), s, reason, sizeof reason);
    if (why) *why = reason;
    return rc;
}

TEST(StatusFile, EveryFieldReadsBackAsWritten) {
    // out is left unset, so the comparison holds only if the parser fills the whole struct, buffer
    // ends included.
    TWConsoleStatus in = sampleStatus(), out;
    ASSERT_EQ(parse(format(in), &out), 0);
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0) << format(in);
}

TEST(StatusFile, OptionalFiguresStayAbsentWhenUnknown) {
    TWConsoleStatus in = sampleStatus(), out;
    // The figures are cleared along with their flags: a value that is not written cannot come
    // back, and memcmp() would see the difference.
    memset(in.program, 0, sizeof in.program);
    in.clusterNode = 0;
    in.speedKnown = 0;
    in.speed = 0;
    in.spoolKnown = 0;
    in.spoolDepth = 0;
    in.spoolOldestAge = 0;
    std::string text = format(in);
    EXPECT_EQ(text.find("server_info"), std::string::npos);
    EXPECT_EQ(text.find("server_speed"), std::string::npos);
    EXPECT_EQ(text.find("mail_spool_depth"), std::string::npos);
    ASSERT_EQ(parse(text, &out), 0);
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);
}

// Whatever the point where a file is cut, it is not taken for a whole one.
TEST(StatusFile, FileCutAnywhereIsDamaged) {
    TWConsoleStatus s = sampleStatus();
    std::string text = format(s);
    // Runs from the empty text to the one that lacks only its last byte. s can be reused for
    // output, as text was made from it before.
    for (size_t n = 0; n < text.size(); ++n)
        ASSERT_EQ(parse(text.substr(0, n), &s), -1) << "cut at byte " << n << " of " << text.size();
}

TEST(StatusFile, GarbageIsDamagedWithAReason) {
    std::string good = format(sampleStatus());
    // Gives an empty string if from is not in the good text. The loop below rejects empty cases,
    // so a changed file format cannot quietly turn a case into an undamaged file.
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string t = good;
        size_t at = t.find(from);
        return at == std::string::npos ? std::string() : t.replace(at, from.size(), to);
    };
    // The first two texts need explicit lengths: the second holds a NUL at which a plain literal
    // would end, and its 30 bytes include the newline after it. "\x7f" stands apart from "ELF"
    // because E is a hex digit and would join the escape.
    const struct {
        const char *name;
        std::string text;
        const char *reason;
    } cases[] = {
        {"binary", std::string("\x7f" "ELF\x01\x02\n\xff\xfe\n", 10), "not a metric"},
        {"NUL byte", std::string("servermanager_console_pid 1\n\0\n", 30), "NUL"},
        {"value not a number", replaced("servermanager_console_pid 4242", "servermanager_console_pid many"),
         "not a metric"},
        {"no value", replaced("servermanager_console_pid 4242", "servermanager_console_pid"), "not a metric"},
        {"unclosed label", replaced("{state=\"Started\"}", "{state=\"Started}"), "not a metric"},
        {"two states set", replaced("{state=\"Stopped\"} 0", "{state=\"Stopped\"} 1"), "controller state"},
        {"unknown state", replaced("{state=\"Started\"}", "{state=\"Sleeping\"}"), "controller state"},
        {"a metric left out", replaced("servermanager_server_up 1\n", ""), "server_up is missing"},
        {"plain text", "the server is fine\n", "not a metric"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.text.empty());
        TWConsoleStatus s;
        std::string why;
        EXPECT_EQ(parse(c.text, &s, &why), -1);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

TEST(StatusFile, OtherMetricsInTheFileAreSkipped) {
    TWConsoleStatus in = sampleStatus(), out;
    std::string text = "# a comment\nnode_load1 0.5\n\n" + format(in) + "other_metric{a=\"b\"} 1\n";
    ASSERT_EQ(parse(text, &out), 0);
    EXPECT_EQ(out.consolePid, 4242);
}

class StatusFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    std::string path(const char *name = "servermanager.prom") const { return dir + "/" + name; }
    // The mode is set after writing because the umask limits the mode of a newly created file, but
    // not chmod().
    void put(const std::string &file, const std::string &text, mode_t mode = 0640) {
        std::ofstream(file) << text;
        chmod(file.c_str(), mode);
    }
    int read(const std::string &file, std::string *why = nullptr) {
        TWConsoleStatus s;
        struct stat st;
        char reason[512] = "";
        int rc = TWStatusRead(file.c_str(), &s, &st, reason, sizeof reason);
        if (why) *why = reason;
        return rc;
    }
    // Must stay declared before dir, which is initialised from it.
    ScratchDir scratch{"radev_status_"};
    std::string dir = scratch.path();
};

TEST_F(StatusFileOnDisk, WriteIsAtomic0640AndLeavesTheFolderAlone) {
    chmod(dir.c_str(), 0750);
    // With the umask at 0 the file gets the mode the writer asks for, so a 0640 result is not the
    // mask's doing. The old file has 0600 to show that its mode is not carried over.
    mode_t oldMask = umask(0);
    put(path(), "old text\n", 0600);
    TWConsoleStatus s = sampleStatus();
    int rc = TWStatusWrite(path().c_str(), &s);
    // Restored before the first ASSERT, since a failing one returns and would leave later tests
    // with an open mask.
    umask(oldMask);
    ASSERT_EQ(rc, 0) << strerror(errno);
    struct stat st, folder;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    ASSERT_EQ(stat(dir.c_str(), &folder), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(folder.st_mode & 07777, 0750u);
    std::string why;
    EXPECT_EQ(read(path(), &why), TW_STATUS_READ_OK) << why;
    // Only the file itself: no temporary file is left behind.
    DIR *d = opendir(dir.c_str());
    int entries = 0;
    while (dirent *e = readdir(d))
        entries += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
    closedir(d);
    EXPECT_EQ(entries, 1);
}

TEST_F(StatusFileOnDisk, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
    std::string victim = path("victim");
    put(victim, "precious\n", 0644);
    // Has to match the writer's own temporary name, process number included; with another name the
    // link would never be met and the test would pass without testing anything. A writer that
    // opened the link would overwrite the victim file.
    std::string tmp = dir + "/.servermanager.prom." + std::to_string(getpid()) + ".tmp";
    ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
    TWConsoleStatus s = sampleStatus();
    ASSERT_EQ(TWStatusWrite(path().c_str(), &s), 0) << strerror(errno);
    std::ifstream in(victim);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "precious\n");
    EXPECT_EQ(read(path()), TW_STATUS_READ_OK);
}

TEST_F(StatusFileOnDisk, MissingFolderFailsAndWritesNothing) {
    TWConsoleStatus s = sampleStatus();
    std::string inMissing = dir + "/no/servermanager.prom";
    EXPECT_EQ(TWStatusWrite(inMissing.c_str(), &s), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The file is the team's: a member's of the folder's group may have
// written it ("daemon", whose own group is gid 1, stands for a member once
// the folder is gid 1's), nobody outside it.
TEST_F(StatusFileOnDisk, ReaderTrustsOnlyFilesOfTheTeam) {
    std::string good = format(sampleStatus());
    // Giving files to other users needs root. The folder's group is set first, as the verdicts on
    // member.prom and foreign.prom depend on it.
    ASSERT_EQ(chown(dir.c_str(), 0, 1), 0) << "the test runs as root";
    put(path("good.prom"), good);
    put(path("everyone.prom"), good, 0666);
    put(path("group.prom"), good, 0660);
    put(path("member.prom"), good, 0660);
    ASSERT_EQ(chown(path("member.prom").c_str(), 1, 1), 0);
    put(path("foreign.prom"), good);
    ASSERT_EQ(chown(path("foreign.prom").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(path("good.prom").c_str(), path("link.prom").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo.prom").c_str(), 0640), 0);
    put(path("huge.prom"), std::string(100000, '#') + "\n");
    put(path("garbage.prom"), "\x01\x02garbage\n");
    // The link is refused although its target is readable as good.prom. Opening a FIFO for reading
    // normally blocks until a writer appears, so the reader has to avoid that. huge.prom is one
    // long comment line, so its size alone condemns it. An empty reason matches any message.
    const struct {
        const char *name;
        int result;
        const char *reason;
    } cases[] = {
        {"good.prom", TW_STATUS_READ_OK, ""},
        {"missing.prom", TW_STATUS_MISSING, "No such file"},
        {"everyone.prom", TW_STATUS_REFUSED, "mode 0666"},
        {"group.prom", TW_STATUS_READ_OK, ""},
        {"member.prom", TW_STATUS_READ_OK, ""},
        {"foreign.prom", TW_STATUS_REFUSED, "not a member of the installation's group"},
        {"link.prom", TW_STATUS_REFUSED, "symbolic link"},
        {"fifo.prom", TW_STATUS_REFUSED, "not a regular file"},   // and it does not hang
        {"huge.prom", TW_STATUS_DAMAGED, "too large"},
        {"garbage.prom", TW_STATUS_DAMAGED, "damaged"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(read(path(c.name), &why), c.result) << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

}  // namespace

TEST_F(StatusFileOnDisk, PublishedStatusesAreWrittenNewestLastAndFailuresLoggedOnce) {
    // A burst: the writer may skip any but the newest.
    TWConsoleStatus s = sampleStatus();
    for (int i = 1; i <= 500; ++i) {
        s.starts = i;
        ASSERT_EQ(TWStatusPublish(path().c_str(), &s, "Publisher test"), 0);
    }
    // Writes may still be pending after the loop; reading without this wait could find an older
    // status.
    TWStatusPublishWait();
    TWConsoleStatus back;
    struct stat st;
    char why[256] = "";
    ASSERT_EQ(TWStatusRead(path().c_str(), &back, &st, why, sizeof why), TW_STATUS_READ_OK) << why;
    EXPECT_EQ(back.starts, 500);

    // A folder that is gone: one line however often it fails, and one
    // again after a write in between succeeded.
    LogCapture log(nullptr, "Publisher test");
    const std::string gone = dir + "/gone/servermanager.prom";
    for (int i = 0; i < 3; ++i) {
        TWStatusPublish(gone.c_str(), &s, "Publisher test");
        // Waiting inside the loop makes each publish a write attempt of its own; in a burst, the
        // skipping of older statuses could hide repeated failures.
        TWStatusPublishWait();
    }
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_NE(log.messages()[0].find("gone/servermanager.prom"), std::string::npos) << log.messages()[0];
    // This write goes to a different path from the failing one, yet it makes the next failure be
    // logged again, so the count rises from 1 to 2.
    TWStatusPublish(path().c_str(), &s, "Publisher test");
    TWStatusPublishWait();
    TWStatusPublish(gone.c_str(), &s, "Publisher test");
    TWStatusPublishWait();
    EXPECT_EQ(log.messages().size(), 2u);
    EXPECT_EQ(TWStatusPublish(nullptr, &s, "Publisher test"), -1);
}
