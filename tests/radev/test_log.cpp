// The library's log: the file (format, mode, rotation, durability after
// kill -9, early messages, write failures) and the clients (delivery on the
// calling thread, removal while other threads deliver, logging and removal
// from inside a callback).
#include "RAdev.h"
#include "scratch_dir.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <csignal>

#include <functional>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    void TearDown() override { TWLogClose(); }
    ScratchDir scratch{"radev_log_"};
    std::string dir = scratch.path(), path = dir + "/server.log";
};

struct Counter {
    std::atomic<int> calls{0};
    std::string last;  // by recordCall, for clients of one thread
};

int countCall(void *data, const char *, const char *, const char *) {
    static_cast<Counter *>(data)->calls.fetch_add(1);
    return 0;
}

int recordCall(void *data, const char *source, const char *context, const char *text) {
    static_cast<Counter *>(data)->last = text;
    return countCall(data, source, context, text);
}

TEST_F(LogTest, OneLinePerMessageWithTimeLevelSourceContext) {
    mode_t old = umask(077);
    ASSERT_EQ(TWLogOpen(path.c_str(), 1 << 20, 2), 0);
    umask(old);
    Counter client;
    int id = LogErrorAddClient(recordCall, &client);
    ASSERT_GT(id, 0);

    TWLogMessage("database.c", "InitialiseDatabase", TW_LOG_ERROR, 1, 1, "Failed To Initialse Database");
    TWLogMessage("external task", "stdout", TW_LOG_INFO, 1, 1, "%s", "two\nlines");
    EXPECT_EQ(client.last, "two\nlines");  // clients get the text as it was
    TWLogMessage(nullptr, nullptr, TW_LOG_WARNING, 1, 1, "port %d of %s", 9100, "server");
    TWLogMessage("s", "c", TW_LOG_INFO, 0, 1, "clients only");
    EXPECT_EQ(client.last, "clients only");
    TWLogMessage("s", "c", TW_LOG_INFO, 1, 0, "file only");
    EXPECT_EQ(client.calls.load(), 4);
    EXPECT_EQ(LogErrorRemoveClient(id), 0);
    TWLogFlush();

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::vector<std::string> lines = linesOf(readAll(path));
    ASSERT_EQ(lines.size(), 4u);
    const std::string stamp = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + R"(ERROR \[database\.c\] InitialiseDatabase: Failed To Initialse Database$)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + R"(INFO \[external task\] stdout: two lines$)"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + R"(WARNING \[\] : port 9100 of server$)"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(stamp + R"(INFO \[s\] c: file only$)"))) << lines[3];
}

// The file keeps each line on one line: CR and LF become blanks.
std::string oneLine(std::string text) {
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// Texts of every length the copy treats on its own (short ones, whole
// 16-byte blocks, the overlapping last block), each with a CR at the
// start, middle and end; in a row, their LFs fall at every place of a
// 16-byte block. More of them than one batch holds.
std::vector<std::string> textsWithCRsEverywhere() {
    std::vector<std::string> texts = {"", "x", std::string(5000, 'y')};
    for (size_t length = 1; length <= 40; ++length) {
        texts.push_back(std::string(length, 'p'));
        for (size_t at : {size_t(0), length / 2, length - 1}) {
            std::string t(length, 'm');
            t[at] = '\r';
            texts.push_back(t);
        }
    }
    for (int i = 0; i < 1500; ++i) texts.push_back("n=" + std::to_string(i));
    return texts;
}

struct Recorder {
    std::vector<std::string> sources, contexts, texts;
};

int recordAll(void *data, const char *source, const char *context, const char *text) {
    auto *r = static_cast<Recorder *>(data);
    r->sources.push_back(source ? source : "(null)");
    r->contexts.push_back(context ? context : "(null)");
    r->texts.push_back(text);
    return 0;
}

TEST_F(LogTest, TextIsLoggedAndDeliveredAsItsLinesOneByOneWouldBe) {
    struct Row {
        const char *source, *context;
        int level;
        bool endsWithLF;
        std::string head;  // the file line after the time
    };
    const Row rows[] = {
        {"external task", "stdout", TW_LOG_INFO, true, "INFO [external task] stdout: "},
        {"external task", "stderr", TW_LOG_ERROR, false, "ERROR [external task] stderr: "},
        {nullptr, nullptr, TW_LOG_WARNING, true, "WARNING [] : "},
        {"two\nline source", "cr\rcontext", 7, false, "LEVEL7 [two line source] cr context: "},
    };
    const std::vector<std::string> texts = textsWithCRsEverywhere();

    for (const Row &row : rows) {
        SCOPED_TRACE(row.head);
        std::string text;
        for (const std::string &t : texts) text += t + '\n';
        if (!row.endsWithLF) text.pop_back();  // the last line ends at the text's NUL
        std::string expectedInPlace = text;
        for (char &c : expectedInPlace)
            if (c == '\n') c = '\0';

        ASSERT_EQ(TWLogOpen(path.c_str(), int64_t(1) << 40, 1), 0);
        Recorder client;
        int id = LogErrorAddClient(recordAll, &client);
        EXPECT_EQ(TWLogText(row.source, row.context, row.level, text.data(), text.size()), long(texts.size()));
        LogErrorRemoveClient(id);
        TWLogClose();

        EXPECT_EQ(text, expectedInPlace);  // each LF made the NUL of its line, nothing else touched
        // Clients: every line as it was, in order, with the call's source and context.
        EXPECT_EQ(client.texts, texts);
        EXPECT_EQ(client.sources, std::vector<std::string>(texts.size(), row.source ? row.source : "(null)"));
        EXPECT_EQ(client.contexts, std::vector<std::string>(texts.size(), row.context ? row.context : "(null)"));

        // File: one line per text, in order, CRs made blanks.
        std::vector<std::string> lines = linesOf(readAll(path));
        ASSERT_EQ(lines.size(), texts.size());
        const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
        for (size_t i = 0; i < texts.size(); ++i) {
            ASSERT_TRUE(std::regex_search(lines[i], stamp)) << lines[i];
            EXPECT_EQ(lines[i].substr(24), row.head + oneLine(texts[i])) << "text " << i;
        }
        unlink(path.c_str());
    }
}

TEST_F(LogTest, EmptyTextLogsNothingAndNullTextIsRefused) {
    ASSERT_EQ(TWLogOpen(path.c_str(), 1 << 20, 2), 0);
    Counter client;
    int id = LogErrorAddClient(countCall, &client);
    EXPECT_EQ(TWLogText("s", "c", TW_LOG_INFO, nullptr, 0), 0);
    EXPECT_EQ(TWLogText("s", "c", TW_LOG_INFO, nullptr, 1), -1);
    LogErrorRemoveClient(id);
    TWLogFlush();
    EXPECT_EQ(client.calls.load(), 0);
    EXPECT_EQ(readAll(path), "");
}

TEST_F(LogTest, LongMessagesAreNotCut) {
    ASSERT_EQ(TWLogOpen(path.c_str(), 1 << 20, 2), 0);
    std::string text(5000, 'y');
    Counter client;
    int id = LogErrorAddClient(recordCall, &client);
    TWLogMessage("s", "c", TW_LOG_INFO, 1, 1, "<%s>", text.c_str());
    EXPECT_EQ(client.last, "<" + text + ">");
    LogErrorRemoveClient(id);
    TWLogFlush();
    EXPECT_NE(readAll(path).find("c: <" + text + ">\n"), std::string::npos);
}

TEST_F(LogTest, EightThreadsKeepLinesWholeAndInOrder) {
    ASSERT_EQ(TWLogOpen(path.c_str(), int64_t(1) << 40, 1), 0);
    constexpr int kThreads = 8, kLines = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int n = 0; n < kLines; ++n)
                TWLogMessage("bench", "thread", TW_LOG_INFO, 1, 1, "t=%d n=%d %s", t, n, "payload-payload-payload");
        });
    }
    for (auto &th : threads) th.join();  // the threads are gone: their lines must not be
    TWLogFlush();
    std::vector<int> next(kThreads, 0);
    std::regex line(R"(^\S+ \S+ INFO \[bench\] thread: t=(\d) n=(\d+) payload-payload-payload$)");
    std::smatch m;
    for (const std::string &l : linesOf(readAll(path))) {
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        int t = std::stoi(m[1]);
        ASSERT_EQ(std::stoi(m[2]), next[t]) << "thread " << t;
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

// Sequence numbers of "seq=N" lines in a file.
std::vector<int> sequenceOf(const std::string &file) {
    std::vector<int> out;
    for (const std::string &l : linesOf(readAll(file))) {
        size_t at = l.find("seq=");
        if (at != std::string::npos) out.push_back(std::stoi(l.substr(at + 4)));
    }
    return out;
}

TEST_F(LogTest, RotationShiftsBackupsAndKeepsTheCount) {
    ASSERT_EQ(TWLogOpen(path.c_str(), 4096, 3), 0);
    constexpr int kLines = 400;
    for (int i = 0; i < kLines; ++i) {
        TWLogMessage("s", "rotation", TW_LOG_INFO, 1, 0, "seq=%d %s", i, std::string(60, 'r').c_str());
        if (i % 50 == 0) TWLogFlush();  // rotation also happens across many writes
    }
    TWLogFlush();
    struct stat st;
    std::vector<int> all;
    for (const std::string &f : {path + ".3", path + ".2", path + ".1", path}) {
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_LE(st.st_size, 4096) << f;
        if (f != path) {
            EXPECT_GT(st.st_size, 4096 - 120) << f << " was rotated early";
        }
        std::vector<int> seq = sequenceOf(f);
        all.insert(all.end(), seq.begin(), seq.end());
    }
    EXPECT_NE(stat((path + ".4").c_str(), &st), 0) << "only three backups are kept";
    // Oldest backup to current file: one unbroken run ending with the last line.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), kLines - 1);
    for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1);
}

TEST_F(LogTest, RotationWithoutBackupsStartsAfresh) {
    ASSERT_EQ(TWLogOpen(path.c_str(), 4096, 0), 0);
    for (int i = 0; i < 200; ++i) TWLogMessage("s", "c", TW_LOG_INFO, 1, 0, "seq=%d %s", i, std::string(60, 'r').c_str());
    TWLogFlush();
    struct stat st;
    EXPECT_NE(stat((path + ".1").c_str(), &st), 0);
    std::vector<int> seq = sequenceOf(path);
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(seq.back(), 199);
    EXPECT_LE(readAll(path).size(), 4096u);
}

// The files of the log's folder, sorted.
std::vector<std::string> filesIn(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Descriptors of this process open on deleted files, and its threads.
int openDeletedFiles() {
    int n = 0;
    for (const std::string &fd : filesIn("/proc/self/fd")) {
        char target[4096];
        const ssize_t len = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
        n += len > 0 && std::string(target, static_cast<size_t>(len)).find(" (deleted)") != std::string::npos;
    }
    return n;
}
size_t threadCount() { return filesIn("/proc/self/task").size(); }

// Rotations past the backups leave the log's names alone: the file that
// drops out goes through a hidden name of its own, and once the log is
// closed it is gone, no descriptor holds it and no thread is left for
// it. A hidden name of the log's left by a killed process is deleted
// when the log is opened; what a link there names, and other names, are
// never touched. What sits where the oldest backup goes, but is no file
// of the log's, is replaced without the writer following or waiting on it.
TEST_F(LogTest, RotationPastTheBackupsLeavesNothingBehind) {
    const std::string outside = scratch.path() + "-outside";
    struct Case {
        const char *name;
        int backups;
        std::function<void()> plant;
        const char *kept;  // a name beside the log's that stays
    } cases[] = {
        {"three backups", 3, [] {}, nullptr},
        {"no backups", 0, [] {}, nullptr},
        {"left by a killed process", 3,
         [&] {
             std::ofstream(dir + "/.server.log.retired-99999-1") << "left\n";
             ASSERT_EQ(symlink(outside.c_str(), (dir + "/.server.log.retired-99999-2").c_str()), 0);
             std::ofstream(dir + "/.server.log.keep") << "kept\n";
         },
         ".server.log.keep"},
        {"link at the oldest", 3, [&] { ASSERT_EQ(symlink(outside.c_str(), (path + ".3").c_str()), 0); }, nullptr},
        {"fifo at the oldest", 3, [&] { ASSERT_EQ(mkfifo((path + ".3").c_str(), 0660), 0); }, nullptr},
        {"outsider's file at the oldest", 3,
         [&] {
             std::ofstream(path + ".3") << "theirs\n";
             ASSERT_EQ(chown((path + ".3").c_str(), 65534, 65534), 0) << "the test runs as root";
         },
         nullptr},
    };
    // The writer runs from the first open on; the count is taken with it.
    ASSERT_EQ(TWLogOpen(path.c_str(), 4096, 3), 0);
    TWLogClose();
    const size_t threads = threadCount();
    /* A deleted file the process was started with is not the log's. */
    const int deletedBefore = openDeletedFiles();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &f : filesIn(dir)) unlink((dir + "/" + f).c_str());
        std::ofstream(outside) << "outside\n";
        c.plant();
        ASSERT_EQ(TWLogOpen(path.c_str(), 4096, c.backups), 0);
        for (int i = 0; i < 600; ++i) {
            TWLogMessage("s", "rotation", TW_LOG_INFO, 1, 0, "seq=%d %s", i, std::string(60, 'r').c_str());
            if (i % 50 == 0) TWLogFlush();
        }
        TWLogClose();
        std::vector<std::string> expected = {"server.log"};
        for (int i = 1; i <= c.backups; ++i) expected.push_back("server.log." + std::to_string(i));
        if (c.kept) expected.push_back(c.kept);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(filesIn(dir), expected);
        // The retirer is joined, but the kernel may take a moment to reap
        // an ended thread from /proc; a file or thread left behind stays.
        EXPECT_TRUE(waitFor([&] { return openDeletedFiles() == deletedBefore; }, 1000));
        EXPECT_TRUE(waitFor([&] { return threadCount() == threads; }, 1000)) << threadCount() << " threads";
        EXPECT_EQ(readAll(outside), "outside\n");
        std::vector<int> all;
        for (int i = c.backups; i >= 0; --i) {
            std::vector<int> seq = sequenceOf(i ? path + "." + std::to_string(i) : path);
            all.insert(all.end(), seq.begin(), seq.end());
        }
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), 599);
        for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1);
    }
    unlink(outside.c_str());
}

// A flood's writes reserve the file's blocks ahead of the data: the
// reserve never shows as data (no size or NUL bytes past the last line),
// never reaches past the rotation size, and stays bounded in the current
// file.
TEST_F(LogTest, BlocksReservedForAFloodStayOutOfTheDataAndBounded) {
    struct Case {
        int64_t maxSize;
        int lines;
    };
    for (const Case c : {Case{1 << 20, 40000}, Case{int64_t(1) << 40, 200000}}) {
        SCOPED_TRACE(c.maxSize);
        for (const std::string &f : {path, path + ".1", path + ".2"}) unlink(f.c_str());
        ASSERT_EQ(TWLogOpen(path.c_str(), c.maxSize, 2), 0);
        const std::string pad(70, 'b');
        std::vector<std::string> texts;
        for (int i = 0; i < c.lines; ++i) texts.push_back("seq=" + std::to_string(i) + " " + pad);
        for (size_t at = 0; at < texts.size(); at += 5000) {
            std::string block;
            for (size_t i = at; i < std::min(texts.size(), at + 5000); ++i) block += texts[i] + '\n';
            ASSERT_EQ(TWLogText("s", "reserve", TW_LOG_INFO, block.data(), block.size()), long(std::min<size_t>(5000, texts.size() - at)));
        }
        TWLogClose();
        std::vector<int> all;
        for (const std::string &f : {path + ".2", path + ".1", path}) {
            struct stat st;
            if (stat(f.c_str(), &st) != 0) continue;
            const std::string text = readAll(f);
            EXPECT_EQ(text.size(), static_cast<size_t>(st.st_size)) << f;
            EXPECT_EQ(text.find('\0'), std::string::npos) << f;
            EXPECT_EQ(text.back(), '\n') << f;
            const int64_t allocated = int64_t(st.st_blocks) * 512;
            EXPECT_LE(allocated, std::min(c.maxSize, st.st_size + (int64_t(9) << 20)) + (64 << 10)) << f;
            std::vector<int> seq = sequenceOf(f);
            all.insert(all.end(), seq.begin(), seq.end());
        }
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), c.lines - 1);
        for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1);
    }
}

// More than a thread's buffer holds between two writer rounds: the thread
// waits for the writer and nothing is lost or reordered.
TEST_F(LogTest, FloodFasterThanTheWriterLosesNothing) {
    ASSERT_EQ(TWLogOpen(path.c_str(), int64_t(1) << 40, 1), 0);
    constexpr int kLines = 100000;
    const std::string pad(100, 'f');
    for (int i = 0; i < kLines; ++i) TWLogMessage("s", "flood", TW_LOG_INFO, 1, 0, "seq=%d %s", i, pad.c_str());
    TWLogFlush();
    std::vector<int> seq = sequenceOf(path);
    ASSERT_EQ(seq.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seq[i], i);
}

// With no file to write to, a flood neither blocks nor grows without end;
// the earliest lines are the ones kept.
TEST_F(LogTest, FloodBeforeOpenKeepsTheEarliestLines) {
    const std::string pad(100, 'e');
    for (int i = 0; i < 100000; ++i) TWLogMessage("s", "early", TW_LOG_INFO, 1, 0, "seq=%d %s", i, pad.c_str());
    ASSERT_EQ(TWLogOpen(path.c_str(), int64_t(1) << 40, 1), 0);
    TWLogMessage("s", "c", TW_LOG_INFO, 1, 0, "after opening");
    TWLogFlush();
    std::vector<std::string> lines = linesOf(readAll(path));
    ASSERT_GT(lines.size(), 1000u);
    EXPECT_LT(lines.size(), 100000u);
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        ASSERT_NE(lines[i].find("early: seq=" + std::to_string(i) + " " + pad), std::string::npos) << lines[i];
    EXPECT_NE(lines.back().find("] c: after opening"), std::string::npos);
    EXPECT_EQ(lines.back().find("early"), std::string::npos) << "kept lines are whole: " << lines.back().substr(0, 80);
}

TEST_F(LogTest, MessagesBeforeTheFileIsOpenedAreWrittenWhenItOpens) {
    TWLogMessage("config", "TWReadConfiguration", TW_LOG_WARNING, 1, 1, "tw.conf line 3: malformed line");
    TWLogFlush();  // nothing to write to yet: must be kept
    ASSERT_EQ(TWLogOpen(path.c_str(), 1 << 20, 2), 0);
    TWLogMessage("s", "c", TW_LOG_INFO, 1, 1, "after opening");
    TWLogFlush();
    std::vector<std::string> lines = linesOf(readAll(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("tw.conf line 3: malformed line"), std::string::npos);
    EXPECT_NE(lines[1].find("after opening"), std::string::npos);
}

TEST_F(LogTest, WriteFailureIsReportedOnceAndClientsGoOn) {
    Counter client;
    int id = LogErrorAddClient(countCall, &client);
    // Every write fails, as on a full disk: no file may grow past 1 MiB,
    // and the log is that large already (the captured stderr is not).
    const std::string full(1 << 20, 'x');
    std::ofstream(path) << full;
    testing::internal::CaptureStderr();
    ASSERT_EQ(TWLogOpen(path.c_str(), 1 << 30, 2), 0);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = old;
    none.rlim_cur = full.size();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    for (int i = 0; i < 1000; ++i) {
        TWLogMessage("s", "c", TW_LOG_INFO, 1, 1, "seq=%d", i);
        if (i % 100 == 0) TWLogFlush();
    }
    TWLogFlush();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    TWLogClose();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(linesOf(err).size(), 1u) << err;
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_EQ(client.calls.load(), 1000);
    LogErrorRemoveClient(id);
    EXPECT_EQ(readAll(path), full);
}

// What is planted where the log goes in place of the team's file is not
// written and never blocks the open: a FIFO that nobody reads, a device,
// a file of someone outside the installation's group.
TEST_F(LogTest, NoRegularFileOfTheTeamIsRefusedAtOnce) {
    struct Case {
        const char *name;
        std::function<void()> plant;
        const char *because;
    } cases[] = {
        {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0660), 0); }, "is not a regular file"},
        {"link to a device", [&] { ASSERT_EQ(symlink("/dev/null", path.c_str()), 0); }, "symbolic link"},
        {"outsider's file",
         [&] {
             std::ofstream(path) << "theirs\n";
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0) << "the test runs as root";
         },
         "not a member of the installation's group"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        c.plant();
        testing::internal::CaptureStderr();
        EXPECT_EQ(TWLogOpen(path.c_str(), 4096, 2), -1);
        TWLogMessage("s", "c", TW_LOG_INFO, 1, 1, "not for them");
        TWLogFlush();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.because), std::string::npos) << err;
        TWLogClose();
    }
    EXPECT_EQ(readAll(path), "theirs\n");
}

TEST_F(LogTest, UnopenableFileIsReportedOnceAndClientsGoOn) {
    Counter client;
    int id = LogErrorAddClient(countCall, &client);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TWLogOpen((dir + "/missing/server.log").c_str(), 4096, 2), -1);
    TWLogMessage("s", "c", TW_LOG_INFO, 1, 1, "still delivered");
    TWLogFlush();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(linesOf(err).size(), 1u) << err;
    EXPECT_EQ(client.calls.load(), 1);
    LogErrorRemoveClient(id);
}

// A link planted where the log goes is not followed: nothing is written
// to the file it points at, or created where it points to nothing.
TEST_F(LogTest, LinkInPlaceOfTheFileIsNotFollowed) {
    const std::string target = dir + "/elsewhere";
    for (bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists ? "to a file" : "to nothing");
        if (targetExists) {
            std::ofstream(target) << "theirs\n";
        }
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(TWLogOpen(path.c_str(), 4096, 2), -1);
        TWLogMessage("s", "c", TW_LOG_INFO, 1, 1, "not for them");
        TWLogFlush();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("it is a symbolic link, which is not followed"), std::string::npos) << err;
        EXPECT_EQ(readAll(target), targetExists ? "theirs\n" : "");
        struct stat st;
        EXPECT_EQ(stat(target.c_str(), &st) == 0, targetExists);
        unlink(path.c_str());
        unlink(target.c_str());
    }
}

// A child logs as fast as it can and is killed with SIGKILL about 150 ms
// later. Every line whose TWLogMessage returned 100 ms or more before the
// kill must be in the file.
TEST_F(LogTest, LinesSurviveKillWithin100Ms) {
    constexpr size_t kSlots = 1 << 21;
    auto *returnedAt = static_cast<int64_t *>(
        mmap(nullptr, (kSlots + 1) * sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(returnedAt, MAP_FAILED);
    auto *count = reinterpret_cast<std::atomic<int64_t> *>(&returnedAt[kSlots]);

    pid_t child = fork();
    if (child == 0) {
        if (TWLogOpen(path.c_str(), int64_t(1) << 40, 1) != 0) _exit(2);
        std::string pad(60, 'k');
        for (size_t i = 0; i < kSlots; ++i) {
            TWLogMessage("s", "kill", TW_LOG_INFO, 1, 1, "seq=%zu %s", i, pad.c_str());
            returnedAt[i] = monotonicNs();
            count->store(static_cast<int64_t>(i + 1), std::memory_order_release);
            if (i % 64 == 0) usleep(100);
        }
        pause();
        _exit(0);
    }
    while (count->load(std::memory_order_acquire) == 0) usleep(1000);
    usleep(150000);
    int64_t killedAt = monotonicNs();
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::vector<int> seq = sequenceOf(path);
    std::vector<bool> present(kSlots, false);
    for (int s : seq) present[s] = true;
    int64_t logged = count->load();
    int64_t mustBeThere = 0, missing = 0;
    for (int64_t i = 0; i < logged; ++i) {
        if (returnedAt[i] > killedAt - 100000000LL) continue;
        ++mustBeThere;
        if (!present[i]) ++missing;
    }
    EXPECT_GT(mustBeThere, 0);
    EXPECT_EQ(missing, 0) << "of " << mustBeThere << " lines logged 100 ms before the kill";
    munmap(returnedAt, (kSlots + 1) * sizeof(int64_t));
}

// ---------------------------------------------------------------------
// Clients

TEST(LogClients, RefusesNullCallbackAndUnknownId) {
    EXPECT_EQ(LogErrorAddClient(nullptr, nullptr), -1);
    EXPECT_EQ(LogErrorRemoveClient(12345), -1);
    Counter c;
    int id = LogErrorAddClient(countCall, &c);
    ASSERT_GT(id, 0);
    EXPECT_EQ(LogErrorRemoveClient(id), 0);
    EXPECT_EQ(LogErrorRemoveClient(id), -1);
    TWLogMessage("s", "c", TW_LOG_INFO, 0, 1, "after removal");
    EXPECT_EQ(c.calls.load(), 0);
}

// A client that records whether it was ever called after its removal
// returned, at the start or at the end of a call.
struct ChurnClient {
    std::atomic<bool> removed{false};
    std::atomic<int> calls{0};
    std::atomic<int> lateCalls{0};
    std::thread::id churnThread;
};

int churnCall(void *data, const char *, const char *, const char *) {
    auto *c = static_cast<ChurnClient *>(data);
    if (c->removed.load()) c->lateCalls.fetch_add(1);
    c->calls.fetch_add(1);
    for (int i = 0; i < 50; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);  // a call takes a moment
    if (c->removed.load()) c->lateCalls.fetch_add(1);
    return 0;
}

TEST(LogClients, EightThreadsDeliverWhileClientsComeAndGo) {
    constexpr int kThreads = 8, kMessages = 20000, kChurn = 300;
    Counter stable;
    int stableId = LogErrorAddClient(countCall, &stable);
    ASSERT_GT(stableId, 0);
    std::atomic<bool> go{false}, churnDone{false};
    std::vector<std::thread> loggers;
    std::vector<int> sent(kThreads, 0);
    // The loggers go on until the churn is over, however the threads are
    // scheduled, so that the churn always happens while they log.
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            int n = 0;
            for (; n < kMessages || !churnDone.load(); ++n) TWLogMessage("s", "c", TW_LOG_INFO, 0, 1, "%s", "message");
            sent[t] = n;
        });
    }
    std::vector<ChurnClient> churn(kChurn);
    int missedOwnMessage = 0;
    std::thread churner([&] {
        go.store(true);
        for (ChurnClient &c : churn) {
            int id = LogErrorAddClient(churnCall, &c);
            if (id <= 0) continue;
            // Registered: a message logged now, on this thread, reaches it.
            int before = c.calls.load();
            TWLogMessage("s", "c", TW_LOG_INFO, 0, 1, "%s", "from the churn thread");
            if (c.calls.load() == before) ++missedOwnMessage;
            // The first client also waits for a logger's message.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (&c == &churn[0] && c.calls.load() <= before + 1 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            std::this_thread::yield();
            LogErrorRemoveClient(id);
            c.removed.store(true);
        }
        churnDone.store(true);
    });
    churner.join();
    for (auto &th : loggers) th.join();
    EXPECT_EQ(missedOwnMessage, 0);
    int total = 0, late = 0;
    for (ChurnClient &c : churn) {
        total += c.calls.load();
        late += c.lateCalls.load();
    }
    EXPECT_EQ(late, 0) << "calls after LogErrorRemoveClient returned";
    EXPECT_GT(total, kChurn) << "the churned clients also saw the loggers' messages";
    // The stable client lost nothing: every logger message and every churn message.
    int loggerMessages = 0;
    for (int n : sent) loggerMessages += n;
    EXPECT_EQ(stable.calls.load(), loggerMessages + kChurn);
    EXPECT_EQ(LogErrorRemoveClient(stableId), 0);
}

// Removal waits for a call in flight on another thread.
struct BlockingClient {
    std::atomic<bool> entered{false}, release{false}, finished{false};
};

int blockingCall(void *data, const char *, const char *, const char *) {
    auto *c = static_cast<BlockingClient *>(data);
    c->entered.store(true);
    while (!c->release.load()) std::this_thread::yield();
    c->finished.store(true);
    return 0;
}

TEST(LogClients, RemovalWaitsForACallInFlight) {
    BlockingClient c;
    int id = LogErrorAddClient(blockingCall, &c);
    std::thread logger([] { TWLogMessage("s", "c", TW_LOG_INFO, 0, 1, "%s", "blocks"); });
    while (!c.entered.load()) std::this_thread::yield();
    std::atomic<bool> removeReturned{false};
    bool finishedWhenRemoved = false;
    std::thread remover([&] {
        LogErrorRemoveClient(id);
        finishedWhenRemoved = c.finished.load();
        removeReturned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a faulty removal to return early
    EXPECT_FALSE(removeReturned.load());
    c.release.store(true);
    remover.join();
    logger.join();
    EXPECT_TRUE(finishedWhenRemoved);
}

// A client that logs from its callback: delivered one level deep, the
// deeper message reaches the file only.
struct NestingClient {
    std::atomic<int> calls{0};
    std::vector<std::string> texts;
};

int nestingCall(void *data, const char *, const char *, const char *text) {
    auto *c = static_cast<NestingClient *>(data);
    c->calls.fetch_add(1);
    c->texts.push_back(text);
    TWLogMessage("s", "nested", TW_LOG_INFO, 1, 1, "inside %s", text);
    return 0;
}

TEST_F(LogTest, ClientLoggingFromItsCallbackIsDeliveredOneLevelDeep) {
    ASSERT_EQ(TWLogOpen(path.c_str(), 1 << 20, 2), 0);
    NestingClient c;
    int id = LogErrorAddClient(nestingCall, &c);
    TWLogMessage("s", "outer", TW_LOG_INFO, 1, 1, "%s", "first");
    EXPECT_EQ(c.calls.load(), 2);
    EXPECT_EQ(c.texts, (std::vector<std::string>{"first", "inside first"}));
    LogErrorRemoveClient(id);
    TWLogFlush();
    std::vector<std::string> lines;
    for (const std::string &l : linesOf(readAll(path)))
        if (l.find("[s] outer") != std::string::npos || l.find("[s] nested") != std::string::npos) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("outer: first"), std::string::npos);
    EXPECT_NE(lines[1].find("nested: inside first"), std::string::npos);
    EXPECT_NE(lines[2].find("nested: inside inside first"), std::string::npos);
}

struct SelfRemovingClient {
    /* Atomic: the other thread may call the client before the id is stored. */
    std::atomic<int> id{0};
    std::atomic<int> calls{0};
};

int selfRemovingCall(void *data, const char *, const char *, const char *) {
    auto *c = static_cast<SelfRemovingClient *>(data);
    c->calls.fetch_add(1);
    LogErrorRemoveClient(c->id);
    return 0;
}

TEST(LogClients, ClientRemovesItselfFromItsCallback) {
    std::atomic<bool> stop{false};
    std::thread other([&] {  // another thread keeps delivering meanwhile
        while (!stop.load()) TWLogMessage("s", "c", TW_LOG_INFO, 0, 1, "%s", "other");
    });
    for (int round = 0; round < 100; ++round) {
        SelfRemovingClient c;
        c.id = LogErrorAddClient(selfRemovingCall, &c);
        TWLogMessage("s", "c", TW_LOG_INFO, 0, 1, "%s", "first");
        int afterRemoval = c.calls.load();
        EXPECT_GE(afterRemoval, 1);
        TWLogMessage("s", "c", TW_LOG_INFO, 0, 1, "%s", "second");
        EXPECT_EQ(c.calls.load(), afterRemoval);
        EXPECT_EQ(LogErrorRemoveClient(c.id), -1);
    }
    stop.store(true);
    other.join();
}

// Two clients on two threads removing each other from their callbacks
// must not wait for each other forever.
struct CrossRemover {
    std::atomic<int> *otherId;
    std::atomic<int> calls{0};
};

int crossRemoveCall(void *data, const char *, const char *, const char *) {
    auto *c = static_cast<CrossRemover *>(data);
    c->calls.fetch_add(1);
    LogErrorRemoveClient(c->otherId->load());
    return 0;
}

TEST(LogClients, CallbacksRemovingEachOtherDoNotDeadlock) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> idA{0}, idB{0};
        CrossRemover a{&idB}, b{&idA};
        idA = LogErrorAddClient(crossRemoveCall, &a);
        idB = LogErrorAddClient(crossRemoveCall, &b);
        std::thread t1([] { TWLogMessage("s", "c", TW_LOG_INFO, 0, 1, "%s", "one"); });
        std::thread t2([] { TWLogMessage("s", "c", TW_LOG_INFO, 0, 1, "%s", "two"); });
        t1.join();
        t2.join();
        LogErrorRemoveClient(idA);
        LogErrorRemoveClient(idB);
        EXPECT_GE(a.calls.load() + b.calls.load(), 1);
    }
}

}  // namespace
