/*
 * kxsim - a stand-in for the image server, for the demo, the tests and the
 * benchmarks. Demo and test installations carry it as bin/kxserver.exe and
 * bin/kxslave.exe.
 *
 * It behaves as the console expects of the image server: it holds the lock
 * on lock/kxserver.lock while it runs, reports its initialisation and its
 * speed with tagged lines, writes free text on both streams, and stops
 * within a second on SIGTERM or the quit event. It opens both as carefully
 * as the console: a lock file or quit event that another user could use is
 * refused, and without a quit event only SIGTERM stops it. Everything else
 * it does is chosen by the scenario settings of kSettings (environment
 * variables, or KEY=VALUE lines of a scenario file); `kxsim --help` prints
 * them.
 *
 * All output goes out with write(2), one call per line, so that a reader
 * sees each line as soon as it is written and two writes can arrive as two
 * chunks.
 */
#include "RAdev.h"
#include "twplatform.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

/* Exit codes of the simulator itself (a crash scenario uses its own). */
enum { kExitStopped = 0, kExitBadScenario = 2, kExitLockHeld = 3, kExitLockUnavailable = 4 };

const char kLockFile[] = "lock/kxserver.lock";
const char kQuitEvent[] = "Global\\KXSERVER_QUIT_EVENT";
const char kDefaultScenarioFile[] = "etc/kxsim.conf";
const char kInitialisedLine[] = "kxsim: initialisation complete";
const long kPollMs = 50;      /* how often a wait looks at the stop signals */
const size_t kFloodLine = 80; /* bytes per flood line, LF included */

/* The scenario table: every setting, its default and what it does. The
 * outputs after initialisation are written in the order of this table. */
struct Setting {
    const char *key;
    const char *defaultValue;
    const char *help;
};
const Setting kSettings[] = {
    {"KXSIM_RECORD", "log/kxsim-commands.log",
     "File the command line is appended to: one line per start, the program path as given and each "
     "argument, separated by single blanks."},
    {"KXSIM_STEP_MS", "150", "Pause before each of <progress = 1> ... <progress = 10> and <progress = -1>."},
    {"KXSIM_STATUS", "Ready", "Text of the <status = TEXT> line written once initialisation is complete."},
    {"KXSIM_SPEED_MS", "1000",
     "While running: interval of the <speed = N> line and a free-text line on each stream; 0: none."},
    {"KXSIM_CRASH_AFTER_MS", "",
     "Exit with KXSIM_EXIT_CODE this long after the start, whatever it is doing; 0: at once, before any "
     "output. Empty: never."},
    {"KXSIM_EXIT_CODE", "1", "Exit code of a crash, of KXSIM_ERROR and of KXSIM_EXIT_WHEN_DONE."},
    {"KXSIM_IGNORE_STOP", "0", "1: ignore SIGTERM and the quit event; only SIGKILL or a crash setting ends it."},
    {"KXSIM_CRLF", "0", "1: end every line with CR LF instead of LF (not the flood lines)."},
    {"KXSIM_NUL", "0", "1: write \"<status = before NUL>\", a NUL byte, \"<status = after NUL>\" and LF in one write."},
    {"KXSIM_SPLIT_MS", "",
     "Write \"<status = split \", and this long later \"line>\" with LF: one line in two writes."},
    {"KXSIM_MALFORMED", "0",
     "1: write lines that look like tags but are not (leading blank, other case, blanks missing) and an "
     "unterminated tag."},
    {"KXSIM_BAD_PROGRESS", "0",
     "1: write progress values out of range or not numbers (42, 11, 2147483648, -2147483649, abc, empty, "
     "\" 7 \", 3x), then <progress = -1>."},
    {"KXSIM_RAW", "", "Bytes written to standard output in one write; escapes \\n \\r \\t \\\\ \\xNN (\\x00: NUL)."},
    {"KXSIM_GARBAGE_BYTES", "0", "Write that many bytes of binary garbage (every byte value, NUL included)."},
    {"KXSIM_LONG_LINE_BYTES", "0", "Write one line of that many bytes and no LF."},
    {"KXSIM_FLOOD_BYTES", "0",
     "Write exactly that many bytes of free text, 80-byte lines with LF (the last one shorter when the "
     "size is not a multiple of 80), in large writes as fast as the reader takes them."},
    {"KXSIM_ERROR", "", "Write <error = TEXT>, then exit with KXSIM_EXIT_CODE."},
    {"KXSIM_EXIT_WHEN_DONE", "0", "1: exit with KXSIM_EXIT_CODE after the outputs above, writing nothing more."},
};

/* ------------------------------------------------------------------ */
/* Scenario                                                           */
/* ------------------------------------------------------------------ */

struct Scenario {
    std::string recordFile;
    long long stepMs, speedMs, crashAfterMs, splitMs;
    int exitCode;
    std::string status, error, raw;
    bool ignoreStop, crlf, nul, malformed, badProgress, exitWhenDone;
    unsigned long long garbageBytes, longLineBytes, floodBytes;
};

/* Settings of the scenario file; the environment wins over them. */
std::map<std::string, std::string> g_fileSettings;
std::string g_scenarioError;

const char *settingValue(const char *key) {
    if (const char *env = getenv(key)) return env;
    auto it = g_fileSettings.find(key);
    if (it != g_fileSettings.end()) return it->second.c_str();
    for (const Setting &s : kSettings)
        if (strcmp(s.key, key) == 0) return s.defaultValue;
    return "";
}

void fail(const std::string &message) {
    if (g_scenarioError.empty()) g_scenarioError = message;
}

/* A count of at least 0; `none` when the value is empty. */
long long numberSetting(const char *key, long long none) {
    const char *text = settingValue(key);
    if (!*text) return none;
    errno = 0;
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (errno || *end || value < 0) {
        fail(std::string(key) + ": not a number of 0 or more: " + text);
        return none;
    }
    return value;
}

bool flagSetting(const char *key) {
    std::string text = settingValue(key);
    if (text != "0" && text != "1") fail(std::string(key) + ": must be 0 or 1, not: " + text);
    return text == "1";
}

/* \n \r \t \\ \xNN into bytes. */
std::string unescape(const char *key) {
    std::string in = settingValue(key), out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        char c = i + 1 < in.size() ? in[++i] : '\0';
        if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 't') out += '\t';
        else if (c == '\\') out += '\\';
        else if (c == 'x' && i + 2 < in.size() && isxdigit((unsigned char)in[i + 1]) &&
                 isxdigit((unsigned char)in[i + 2])) {
            out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            fail(std::string(key) + ": bad escape at offset " + std::to_string(i));
        }
    }
    return out;
}

/* KEY=VALUE lines; blank lines and lines starting with '#' are skipped.
 * The installation's own file is configuration: obeyed only when the
 * administrator wrote it. One named in the environment is the runner's. */
void readScenarioFile(const char *path, bool named) {
    char why[TW_PATH_MAX + 200];
    int fd = TWOpenTrustedFile(path, O_RDONLY, 0, TW_FILE_CONFIG, why, sizeof why);
    if (fd < 0 && named && errno == EPERM) fd = TW_open(path, O_RDONLY | O_NONBLOCK, 0);
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0) TW_close(fd);
        if (named) fail(std::string("cannot read the scenario file ") + path + ": " + strerror(errno));
        else if (errno != ENOENT) fprintf(stderr, "kxsim: %s; the scenario file is ignored\n", why);
        return;
    }
    char buf[4096];
    int lineNo = 0;
    while (fgets(buf, sizeof buf, f)) {
        ++lineNo;
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq);
        bool known = false;
        for (const Setting &s : kSettings) known = known || key == s.key;
        if (eq == std::string::npos || !known) {
            fail(std::string(path) + " line " + std::to_string(lineNo) + ": not a KXSIM_ setting: " + line);
            continue;
        }
        g_fileSettings[key] = line.substr(eq + 1);
    }
    fclose(f);
}

Scenario loadScenario() {
    const char *file = getenv("KXSIM_SCENARIO_FILE");
    readScenarioFile(file ? file : kDefaultScenarioFile, file != nullptr);
    Scenario s;
    s.recordFile = settingValue("KXSIM_RECORD");
    s.stepMs = numberSetting("KXSIM_STEP_MS", 0);
    s.status = settingValue("KXSIM_STATUS");
    s.speedMs = numberSetting("KXSIM_SPEED_MS", 0);
    s.crashAfterMs = numberSetting("KXSIM_CRASH_AFTER_MS", -1);
    s.exitCode = static_cast<int>(numberSetting("KXSIM_EXIT_CODE", 1));
    if (s.exitCode > 255) fail("KXSIM_EXIT_CODE: at most 255");
    s.ignoreStop = flagSetting("KXSIM_IGNORE_STOP");
    s.crlf = flagSetting("KXSIM_CRLF");
    s.nul = flagSetting("KXSIM_NUL");
    s.splitMs = numberSetting("KXSIM_SPLIT_MS", -1);
    s.malformed = flagSetting("KXSIM_MALFORMED");
    s.badProgress = flagSetting("KXSIM_BAD_PROGRESS");
    s.raw = unescape("KXSIM_RAW");
    s.garbageBytes = numberSetting("KXSIM_GARBAGE_BYTES", 0);
    s.longLineBytes = numberSetting("KXSIM_LONG_LINE_BYTES", 0);
    s.floodBytes = numberSetting("KXSIM_FLOOD_BYTES", 0);
    s.error = settingValue("KXSIM_ERROR");
    s.exitWhenDone = flagSetting("KXSIM_EXIT_WHEN_DONE");
    return s;
}

void printHelp() {
    printf("usage: kxserver.exe [-safe] etc/tw.conf   (or kxslave.exe etc/tw.conf)\n\n"
           "Image-server simulator. Run from the installation directory: it takes the lock\n"
           "%s (exit %d when another process holds it, %d when it cannot be opened or\n"
           "another user could open it),\n"
           "resets the quit event, writes <progress = 0> ... <progress = 10>, <progress = -1>,\n"
           "\"%s\" and <status = TEXT>, then the outputs chosen below, then runs until SIGTERM or\n"
           "the quit event (exit %d). A bad setting is reported on standard error (exit %d).\n\n"
           "Settings come from the environment, or from KEY=VALUE lines of the file named by\n"
           "KXSIM_SCENARIO_FILE (default %s, when present); the environment wins.\n\n",
           kLockFile, kExitLockHeld, kExitLockUnavailable, kInitialisedLine, kExitStopped, kExitBadScenario,
           kDefaultScenarioFile);
    for (const Setting &s : kSettings)
        printf("  %s (default \"%s\")\n      %s\n", s.key, s.defaultValue, s.help);
}

/* ------------------------------------------------------------------ */
/* Time and the stop signals                                          */
/* ------------------------------------------------------------------ */

volatile sig_atomic_t g_terminateRequested = 0;
void onTerminate(int) { g_terminateRequested = 1; }

long long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/* Why the run ends early: nothing yet, a stop request, the crash time. */
enum class End { None, Stop, Crash };

struct Run {
    const Scenario &scenario;
    TWQuitEvent *quitEvent;
    long long startMs;

    End pending() const {
        if (!scenario.ignoreStop && (g_terminateRequested || TWPlatformIsQuitEventSet(quitEvent))) return End::Stop;
        if (scenario.crashAfterMs >= 0 && nowMs() - startMs >= scenario.crashAfterMs) return End::Crash;
        return End::None;
    }

    /* Sleeps ms, waking at least every kPollMs (and on SIGTERM) to look. */
    End pause(long long ms) const {
        long long until = nowMs() + ms;
        for (;;) {
            if (End e = pending(); e != End::None) return e;
            long long left = until - nowMs();
            if (left <= 0) return End::None;
            long long slice = left < kPollMs ? left : kPollMs;
            timespec ts{static_cast<time_t>(slice / 1000), static_cast<long>(slice % 1000) * 1000000};
            nanosleep(&ts, nullptr);  /* SIGTERM cuts it short */
        }
    }

    /* All of the bytes, unless a stop or the crash time comes first. A
     * reader that has gone away loses the output; the server keeps running,
     * as a real one does when its console dies. */
    End write(int fd, const char *p, size_t n) const {
        while (n > 0) {
            ssize_t done = ::write(fd, p, n);
            if (done < 0 && errno == EINTR) {
                if (End e = pending(); e != End::None) return e;
                continue;
            }
            if (done < 0) return End::None;
            p += done;
            n -= static_cast<size_t>(done);
            /* A signal also ends a blocked write early with part written. */
            if (n > 0)
                if (End e = pending(); e != End::None) return e;
        }
        return End::None;
    }
    End write(int fd, const std::string &bytes) const { return write(fd, bytes.data(), bytes.size()); }

    End line(int fd, const std::string &text) const { return write(fd, text + (scenario.crlf ? "\r\n" : "\n")); }

    /* count bytes produced by fill(buffer, offset) into a block, written a
     * block at a time, looking at the stop signals between blocks. */
    template <typename Fill>
    End stream(unsigned long long count, size_t blockSize, Fill fill) const {
        std::string block(blockSize, '\0');
        for (unsigned long long offset = 0; offset < count;) {
            size_t n = count - offset < blockSize ? static_cast<size_t>(count - offset) : blockSize;
            fill(block, offset, n);
            if (End e = write(STDOUT_FILENO, block.data(), n); e != End::None) return e;
            if (End e = pending(); e != End::None) return e;
            offset += n;
        }
        return End::None;
    }
};

/* ------------------------------------------------------------------ */
/* Outputs                                                            */
/* ------------------------------------------------------------------ */

End writeInitialisation(const Run &run) {
    for (int step = 0; step <= 11; ++step) {
        if (step > 0)
            if (End e = run.pause(run.scenario.stepMs); e != End::None) return e;
        int value = step <= 10 ? step : -1;
        if (End e = run.line(STDOUT_FILENO, "<progress = " + std::to_string(value) + ">"); e != End::None) return e;
    }
    /* Free text, so it reaches the console's log: once it is there, the
     * console has handled the end of the initialisation before it. */
    if (End e = run.line(STDOUT_FILENO, kInitialisedLine); e != End::None) return e;
    return run.line(STDOUT_FILENO, "<status = " + run.scenario.status + ">");
}

End writeLines(const Run &run, std::initializer_list<const char *> lines) {
    for (const char *l : lines)
        if (End e = run.line(STDOUT_FILENO, l); e != End::None) return e;
    return End::None;
}

/* The 80-byte flood line, 79 printable bytes and LF. */
std::string floodLine() {
    std::string l = "kxsim flood ";
    while (l.size() < kFloodLine - 1) l += static_cast<char>('a' + l.size() % 26);
    return l + '\n';
}

End writeFlood(const Run &run, unsigned long long bytes) {
    /* A block of whole lines, so that a block always starts a line. */
    const std::string lineText = floodLine();
    const size_t linesPerBlock = 4096;
    std::string pattern;
    for (size_t i = 0; i < linesPerBlock; ++i) pattern += lineText;
    unsigned long long whole = bytes - bytes % kFloodLine;
    End e = run.stream(whole, pattern.size(), [&](std::string &block, unsigned long long, size_t n) {
        block.assign(pattern, 0, n);
    });
    if (e != End::None || whole == bytes) return e;
    /* The rest: a shorter line, still ended by LF. */
    size_t rest = static_cast<size_t>(bytes - whole);
    return run.write(STDOUT_FILENO, lineText.substr(0, rest - 1) + '\n');
}

End writeGarbage(const Run &run, unsigned long long bytes) {
    uint32_t state = 0x2545F491u;
    return run.stream(bytes, 65536, [&](std::string &block, unsigned long long offset, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            /* Every byte value in turn, mixed with a xorshift so that the
             * stream has no regular line structure. */
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            block[i] = static_cast<char>((offset + i) % 2 ? state & 0xFF : (offset + i) / 2 % 256);
        }
    });
}

End writeLongLine(const Run &run, unsigned long long bytes) {
    return run.stream(bytes, 1 << 20, [](std::string &block, unsigned long long, size_t n) {
        block.assign(n, 'x');
    });
}

/* The outputs after initialisation, in the order of the scenario table. */
End writeScenarioOutputs(const Run &run) {
    const Scenario &s = run.scenario;
    End e = End::None;
    if (e == End::None && s.nul) {
        static const char kNul[] = "<status = before NUL>\0<status = after NUL>";
        e = run.line(STDOUT_FILENO, std::string(kNul, sizeof kNul - 1));
    }
    if (e == End::None && s.splitMs >= 0) {
        e = run.write(STDOUT_FILENO, "<status = split ");
        if (e == End::None) e = run.pause(s.splitMs);
        if (e == End::None) e = run.line(STDOUT_FILENO, "line>");
    }
    if (e == End::None && s.malformed)
        e = writeLines(run, {" <status = leading blank>", "<Status = other case>", "<status =no blank after>",
                             "<status= no blank before>", "<progress=5>", "<status = unterminated"});
    if (e == End::None && s.badProgress)
        e = writeLines(run, {"<progress = 42>", "<progress = 11>", "<progress = 2147483648>",
                             "<progress = -2147483649>", "<progress = abc>", "<progress = >", "<progress =  7 >",
                             "<progress = 3x>", "<progress = -1>"});
    if (e == End::None && !s.raw.empty()) e = run.write(STDOUT_FILENO, s.raw);
    if (e == End::None && s.garbageBytes) e = writeGarbage(run, s.garbageBytes);
    if (e == End::None && s.longLineBytes) e = writeLongLine(run, s.longLineBytes);
    if (e == End::None && s.floodBytes) e = writeFlood(run, s.floodBytes);
    return e;
}

End runUntilStopped(const Run &run) {
    if (run.scenario.speedMs == 0) {
        for (;;)
            if (End e = run.pause(1000); e != End::None) return e;
    }
    for (unsigned long tick = 1;; ++tick) {
        if (End e = run.pause(run.scenario.speedMs); e != End::None) return e;
        unsigned long speed = 900 + (tick * 37) % 200;
        run.line(STDOUT_FILENO, "<speed = " + std::to_string(speed) + ">");
        run.line(STDOUT_FILENO, "kxsim: " + std::to_string(tick * 3) + " pages processed");
        run.line(STDERR_FILENO, "kxsim: heartbeat " + std::to_string(tick));
    }
}

/* What ends the run: Stop, Crash, or None for an exit the scenario asked
 * for (an error line or the end of its outputs). */
End runScenario(const Run &run, const std::string &commandLine) {
    if (End e = run.pending(); e != End::None) return e;
    run.line(STDOUT_FILENO, "kxsim: image server simulator started: " + commandLine);
    run.line(STDERR_FILENO, "kxsim: process " + std::to_string(getpid()) + " holds " + kLockFile);
    if (End e = writeInitialisation(run); e != End::None) return e;
    if (End e = writeScenarioOutputs(run); e != End::None) return e;
    if (!run.scenario.error.empty()) {
        run.line(STDOUT_FILENO, "<error = " + run.scenario.error + ">");
        return End::None;
    }
    if (run.scenario.exitWhenDone) return End::None;
    return runUntilStopped(run);
}

/* ------------------------------------------------------------------ */
/* Start and end                                                      */
/* ------------------------------------------------------------------ */

void recordCommandLine(const Scenario &s, const std::string &commandLine) {
    char why[TW_PATH_MAX + 200];
    int fd = TWOpenTrustedFile(s.recordFile.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0660, TW_FILE_DATA, why,
                               sizeof why);
    if (fd < 0) {
        fprintf(stderr, "kxsim: cannot record the command line: %s\n", why);
        return;
    }
    std::string l = commandLine + '\n';
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        fprintf(stderr, "kxsim: cannot record the command line in %s\n", s.recordFile.c_str());
    TW_close(fd);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printHelp();
        return 0;
    }
    Scenario scenario = loadScenario();
    if (!g_scenarioError.empty()) {
        fprintf(stderr, "kxsim: %s\n", g_scenarioError.c_str());
        return kExitBadScenario;
    }
    std::string commandLine;
    for (int i = 0; i < argc; ++i) commandLine += (i ? " " : "") + std::string(argv[i]);
    recordCommandLine(scenario, commandLine);

    /* A console that dies must not take the server with it. */
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = scenario.ignoreStop ? SIG_IGN : onTerminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  /* no SA_RESTART: SIGTERM interrupts a blocked write or sleep */
    sigaction(SIGTERM, &sa, nullptr);

    const char *unsafe = nullptr;
    int lockFd = TWOpenLockFile(kLockFile, &unsafe);
    if (lockFd == TW_LOCK_FILE_UNSAFE) {
        fprintf(stderr, "kxsim: the lock file %s %s, so another user could take it\n", kLockFile, unsafe);
        return kExitLockUnavailable;
    }
    if (lockFd < 0) {
        fprintf(stderr, "kxsim: cannot open %s: %s\n", kLockFile, strerror(errno));
        return kExitLockUnavailable;
    }
    if (LockFileNonBlocking_TW(lockFd) < 0) {
        fprintf(stderr, "kxsim: another image server holds %s\n", kLockFile);
        TW_close(lockFd);
        return kExitLockHeld;
    }

    /* The console sets the event to stop a server and never resets it;
     * a server started after that must not take the old signal for a new
     * one. */
    char why[TW_TEXT_MAX];
    TWQuitEvent *quitEvent = TWPlatformOpenQuitEvent(kQuitEvent, TWInstallationGroup(), why, sizeof why);
    if (quitEvent)
        TWPlatformResetQuitEvent(quitEvent);
    else
        fprintf(stderr, "kxsim: cannot use the quit event: %s; stopping on SIGTERM only\n", why);

    Run run{scenario, quitEvent, nowMs()};
    End end = runScenario(run, commandLine);
    if (end == End::Stop)
        run.line(STDERR_FILENO, g_terminateRequested ? "kxsim: stopping on SIGTERM" : "kxsim: stopping on the quit event");

    TWPlatformCloseQuitEvent(quitEvent);
    TW_close(lockFd);  /* releases the lock; the file stays for the next server */
    return end == End::Stop ? kExitStopped : scenario.exitCode;
}
