// etc/tw.conf: the default file, parsing with line numbers in the log,
// bad values, garbage, and the check that puts defaults back.
#include "RAdev.h"
#include "internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

/* The keys of the default file: its "key = value" lines. */
int keysOfDefaultFile(const std::string &dir) {
    // A file of its own, removed again below, keeps the count apart from the tw.conf a test is
    // working on. The result is -1 when it cannot be created.
    std::string file = dir + "/keys.conf";
    if (TWCreateDefaultConfigFile(file.c_str()) != 0) return -1;
    std::ifstream in(file);
    int keys = 0;
    // Each line adds 0 or 1. Comment lines and section headers are skipped, and the blanks around
    // "=" are required, so the count relies on the default file being written in that style.
    for (std::string line; std::getline(in, line);)
        keys += !line.empty() && line[0] != ';' && line[0] != '[' && line.find(" = ") != std::string::npos;
    unlink(file.c_str());
    return keys;
}

// Holds two records that start out equal: tests read into and change config, and compare it with
// defaults, which stays untouched.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        twConfigSetDefaults(&config);
        twConfigSetDefaults(&defaults);
    }
    // Binary mode keeps CR and NUL bytes as given, and truncation removes the text of an earlier
    // call. The temporary stream is closed at the end of the statement, so a read that follows
    // sees the whole text.
    void write(const std::string &text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // Members are initialised in the order they are declared, so scratch must stay before dir, and
    // dir before path.
    ScratchDir scratch{"radev_config_"};
    std::string dir = scratch.path(), path = dir + "/tw.conf";
    TWConfig config, defaults;
};

TEST_F(ConfigTest, DefaultFileListsEveryKeyWithItsDefault) {
    // With this mask a plain creation would lose the group's read permission and end as 0600. The
    // expected 0640 shows that the mode does not depend on the caller's mask.
    mode_t old = umask(077);
    ASSERT_EQ(TWCreateDefaultConfigFile(path.c_str()), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    LogCapture log;
    config.serverPort = 1;  // the file must set it back
    ASSERT_EQ(TWReadConfiguration(&config, path.c_str()), 0);
    EXPECT_EQ(log.all(), "");
    const int keys = keysOfDefaultFile(dir);
    ASSERT_GT(keys, 10);
    // Reading sets one bit for each key it finds, from bit 0 upwards. With 11 keys the value would
    // be (1 << 11) - 1 = 2047, so a key that the default file leaves out shows as a gap. The shift
    // needs fewer than 32 keys.
    EXPECT_EQ(config.presentKeys, (1u << keys) - 1);
    EXPECT_EQ(TWCheckAndUpdateConfig(&config), 0);
    // The comparison stops before presentKeys, which the read has filled in. It is bytewise, so
    // the unused rest of the text fields must match too.
    EXPECT_EQ(memcmp(&config, &defaults, offsetof(TWConfig, presentKeys)), 0);
    EXPECT_EQ(config.serverPort, 9100);
    EXPECT_STREQ(config.logFile, "log/server.log");
    EXPECT_STREQ(config.statusFile, "log/servermanager.prom");
    // 50 * 1024 * 1024 bytes.
    EXPECT_EQ(config.logMaxSize, 52428800);

    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(';'), std::string::npos) << "the default file explains its keys";
}

TEST_F(ConfigTest, DefaultFileNeverOverwritesAndFailsWhereItCannotWrite) {
    write("[server]\nport = 1234\n");
    // An existing file makes the call fail, and the text read back below shows that it was not
    // touched. A missing folder is not created, and a null path fails as well.
    EXPECT_EQ(TWCreateDefaultConfigFile(path.c_str()), -1);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "[server]\nport = 1234\n");
    EXPECT_EQ(TWCreateDefaultConfigFile((dir + "/missing/tw.conf").c_str()), -1);
    EXPECT_EQ(TWCreateDefaultConfigFile(nullptr), -1);
}

TEST_F(ConfigTest, UnreadableFileKeepsDefaults) {
    LogCapture log;
    EXPECT_EQ(TWReadConfiguration(&config, (dir + "/none.conf").c_str()), -1);
    // The whole record is compared, presentKeys included, so a failed read marks no key as
    // present.
    EXPECT_EQ(memcmp(&config, &defaults, sizeof config), 0);
    EXPECT_NE(log.all().find("none.conf"), std::string::npos);
}

// A FIFO would block the open for ever and a device would never end: only
// a regular file is read, anything else is logged and the defaults stay.
TEST_F(ConfigTest, OnlyARegularFileIsRead) {
    const std::string fifo = dir + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir + "/folder.conf";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const std::string &p : {fifo, folder, std::string("/dev/zero")}) {
        SCOPED_TRACE(p);
        LogCapture log;
        // Differs from the default 9100, so the check below would notice both a parsed value and a
        // silent return to the defaults.
        config.serverPort = 1;
        EXPECT_EQ(TWReadConfiguration(&config, p.c_str()), -1);
        EXPECT_EQ(config.serverPort, 1) << "nothing was parsed";
        EXPECT_NE(log.all().find("Cannot read " + p + ": "), std::string::npos) << log.all();
        EXPECT_NE(log.all().find("not a regular file"), std::string::npos) << log.all();
    }
}

// One file text and what must come of it. A setting that the text does not validly set is expected
// at its default: 9100, 52428800 or "db/server.db". The text is a std::string because one case
// holds a NUL byte.
struct ParseCase {
    const char *name;
    std::string text;
    int port;
    int64_t maxSize;
    std::string databasePath;
    std::vector<std::string> logged;  // one fragment per expected message
};

class Parsing : public ConfigTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(Parsing, ValuesAndLoggedProblems) {
    const ParseCase &c = GetParam();
    write(c.text);
    LogCapture log;
    // Problems in the content are logged but do not fail the read; it still returns 0 and the
    // valid lines count.
    ASSERT_EQ(TWReadConfiguration(&config, path.c_str()), 0);
    EXPECT_EQ(config.serverPort, c.port);
    EXPECT_EQ(config.logMaxSize, c.maxSize);
    EXPECT_EQ(config.databasePath, c.databasePath);
    std::vector<std::string> messages = log.messages();
    // Must be fatal, since the loop below uses the same index for both lists. It also catches
    // messages that nobody expected; the fragments are compared in the order of logging.
    ASSERT_EQ(messages.size(), c.logged.size()) << log.all();
    for (size_t i = 0; i < c.logged.size(); ++i)
        EXPECT_NE(messages[i].find(c.logged[i]), std::string::npos) << messages[i] << " lacks " << c.logged[i];
}

// 6 + 1000 + 3 = 1009 characters, which a path field can hold, while the 2000 of the "too_long"
// case are refused.
const std::string kLongPath = "/data/" + std::string(1000, 'p') + ".db";

INSTANTIATE_TEST_SUITE_P(
    Files, Parsing,
    ::testing::Values(
        ParseCase{"valid", "[server]\nport = 1234\n[log]\nmax_size = 8192\n[database]\npath = /data/x.db\n", 1234,
                  8192, "/data/x.db", {}},
        ParseCase{"malformed_lines",
                  "[server]\nport = 1234\nthis is not ini\n[log\nmax_size=9000\n= 5\n",
                  1234,
                  52428800,
                  "db/server.db",
                  {"line 3: malformed line", "line 4: malformed line", "line 5: unknown key", "line 6: malformed"}},
        ParseCase{"bad_values",
                  "[server]\nport = 99999\n[log]\nmax_size = abc\nbackups = -1\n[database]\npath =\n",
                  9100,
                  52428800,
                  "db/server.db",
                  {"line 2: [server] port = \"99999\" is out of range 1..65535; using the default \"9100\"",
                   "line 4: [log] max_size = \"abc\" is not a number", "line 5: [log] backups = \"-1\" is out of range",
                   "line 7: [database] path = \"\" is empty"}},
        ParseCase{"number_with_trailing_junk", "[server]\nport = 12ab\n", 9100, 52428800, "db/server.db",
                  {"line 2: [server] port = \"12ab\" is not a number"}},
        ParseCase{"too_long",
                  "[database]\npath = " + std::string(2000, 'x') + "\n[server]\nport = " + std::string(5000, '1') +
                      "\n",
                  9100,
                  52428800,
                  "db/server.db",
                  {"line 2: [database] path = \"xxx", "line 4: line too long"}},
        ParseCase{"long_path_fits", "[database]\npath = " + kLongPath + "\n", 9100, 52428800, kLongPath, {}},
        ParseCase{"unknown_keys", "top = 1\n[nope]\nx=1\n[server]\ncolour = red\n", 9100, 52428800, "db/server.db",
                  {"line 1: unknown key", "line 3: unknown key, ignored: [nope]", "line 5: unknown key"}},
        ParseCase{"nul_bytes_and_crlf", std::string("[server]\r\nport = 4321\r\nbad\0line=1\r\n", 35), 4321,
                  52428800, "db/server.db", {"line 3: NUL bytes"}},
        ParseCase{"indented_line_is_not_a_continuation", "[server]\nport = 5\n   port = 6\n", 6, 52428800,
                  "db/server.db", {}},
        ParseCase{"comments_and_case", "# comment\n; comment\n[SERVER]\nPort = 77 ; inline\n", 77, 52428800,
                  "db/server.db", {}},
        ParseCase{"control_characters_in_text", "[database]\npath = a\x01" "b\n", 9100, 52428800, "db/server.db",
                  {"line 2: [database] path = \"a\\x01b\" holds control characters"}}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

TEST_F(ConfigTest, GarbageNeverCrashesAndLeavesValidValues) {
    // The seed is fixed, so a failing round comes back with the same text in the next run.
    std::mt19937 rng(20240501);
    const std::vector<std::string> pieces = {"[server]", "[log]", "[mail]", "[database]", "port", "max_size",
                                             "backups", "path",  "file",   "=",          ":",    "\n",
                                             "\r\n",    " ",     ";",      "#",          "[",    "]",
                                             "99999999999999999999", "-5", "0x10"};
    LogCapture log;  // keeps the messages out of the way; their content is checked elsewhere
    for (int round = 0; round < 300; ++round) {
        std::string text;
        int parts = 1 + static_cast<int>(rng() % 200);
        for (int i = 0; i < parts; ++i) {
            // About a third of the parts are real sections, keys and signs, which lets some of the
            // text get past the line syntax to the value checks; the others are 1 to 40 random
            // bytes.
            if (rng() % 3 == 0) {
                text += pieces[rng() % pieces.size()];
            } else {
                int n = 1 + static_cast<int>(rng() % 40);
                for (int j = 0; j < n; ++j) text += static_cast<char>(rng() % 256);
            }
        }
        // Six of the 300 rounds, 0 to 250 in steps of 50, end in a run of 10000 equal bytes to
        // reach the handling of overlong lines.
        if (round % 50 == 0) text += std::string(10000, static_cast<char>(rng() % 256));
        write(text);
        // Without this a round would start from the values that the one before left behind.
        twConfigSetDefaults(&config);
        ASSERT_EQ(TWReadConfiguration(&config, path.c_str()), 0);
        // The first check may repair values and fill in missing keys, so its count is open; the
        // second must then find nothing left to do.
        TWCheckAndUpdateConfig(&config);
        // Whatever was read, the result is a configuration the check accepts.
        ASSERT_EQ(TWCheckAndUpdateConfig(&config), 0) << "round " << round;
        ASSERT_GE(config.serverPort, 1);
        ASSERT_LE(config.serverPort, 65535);
        // strnlen() stops at the field's size, so a result below TW_PATH_MAX proves that the text
        // is terminated inside the field.
        ASSERT_LT(strnlen(config.databasePath, TW_PATH_MAX), static_cast<size_t>(TW_PATH_MAX));
    }
}

// An empty [status] file turns the status file off; it is not a bad value.
TEST_F(ConfigTest, EmptyStatusFileIsKept) {
    write("[status]\nfile =\n");
    LogCapture log;
    // The same empty value is reported as an error for the database path in the Parsing cases
    // above.
    ASSERT_EQ(TWReadConfiguration(&config, path.c_str()), 0);
    EXPECT_STREQ(config.statusFile, "");
    EXPECT_EQ(log.all(), "");
}

TEST_F(ConfigTest, CheckFillsMissingKeysAndResetsOutOfRange) {
    write("[server]\nport = 1234\n[log]\nbackups = 3\n");
    ASSERT_EQ(TWReadConfiguration(&config, path.c_str()), 0);
    config.logMaxSize = 7;        // missing from the file and not a default
    config.mailRetryMaxS = 5;     // missing
    LogCapture log;
    const int missing = keysOfDefaultFile(dir) - 2;  // 2 present
    // The check returns the number of settings it put back. A missing key counts even if its field
    // already holds the default, so with n keys in the default file and two given here the result
    // is n - 2.
    EXPECT_EQ(TWCheckAndUpdateConfig(&config), missing);
    EXPECT_EQ(config.serverPort, 1234);
    EXPECT_EQ(config.logBackups, 3);
    EXPECT_EQ(config.logMaxSize, 52428800);
    EXPECT_EQ(config.mailRetryMaxS, 1800);
    // One message for each missing key, and none for the two that were read.
    EXPECT_EQ(log.messages().size(), size_t(missing));
    EXPECT_NE(log.all().find("[log] max_size is missing; using the default 52428800"), std::string::npos) << log.all();

    // Out of range after reading: reset and logged, each once.
    config.serverPort = 0;
    config.logBackups = 101;
    // The check must look for the end of the text within the field's size, or it would run on into
    // the next field.
    memset(config.logFile, 'x', sizeof config.logFile);  // not terminated
    LogCapture log2;
    // Port, backups and log file make 3. The keys filled in by the first check are not counted
    // again, and a further check below finds 0.
    EXPECT_EQ(TWCheckAndUpdateConfig(&config), 3);
    EXPECT_EQ(config.serverPort, 9100);
    EXPECT_EQ(config.logBackups, 10);
    EXPECT_STREQ(config.logFile, "log/server.log");
    EXPECT_NE(log2.all().find("[server] port = 0 is out of range; using the default 9100"), std::string::npos)
        << log2.all();
    EXPECT_EQ(log2.messages().size(), 3u);
    EXPECT_EQ(TWCheckAndUpdateConfig(&config), 0);
}

TEST(Globals, OneRecordPerProcessWithDefaults) {
    // Holds as long as nothing earlier in the process has called TWInitGlobals(); the tests above
    // work on records of their own and leave it alone.
    EXPECT_EQ(twGlobals(), nullptr);
    ServerGlobals *g = TWInitGlobals();
    ASSERT_NE(g, nullptr);
    // A second call gives back the same record, so pointers taken earlier stay good.
    EXPECT_EQ(TWInitGlobals(), g);
    EXPECT_EQ(twGlobals(), g);
    TWConfig defaults;
    twConfigSetDefaults(&defaults);
    EXPECT_EQ(memcmp(&g->config, &defaults, sizeof defaults), 0);
    EXPECT_EQ(TW_InitSubSystems(0), 0);
}

TEST(Globals, SecondStageOpensTheConfiguredLog) {
    ServerGlobals *g = TWInitGlobals();
    ASSERT_NE(g, nullptr);
    ScratchDir scratch("radev_config_");
    ASSERT_FALSE(scratch.path().empty());
    std::string log = scratch.path() + "/server.log";
    // The second stage takes the log's name from this record, so the name must be in place before
    // TW_InitSubSystems2() runs.
    snprintf(g->config.logFile, sizeof g->config.logFile, "%s", log.c_str());
    // Logged while no file is open; the text must be kept and turn up in the file once the second
    // stage has opened it.
    TWLogMessage("test", "Globals", TW_LOG_INFO, 1, 0, "logged before the file was opened");
    EXPECT_EQ(TW_InitSubSystems2(), 0);
    // Comes before the read, so that the file holds what was logged so far.
    TWLogFlush();
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("logged before the file was opened"), std::string::npos);
    TWMailShutdown();
    // Closed while the scratch folder still exists; the folder object is destroyed when the test
    // returns.
    TWLogClose();
}

}  // namespace
