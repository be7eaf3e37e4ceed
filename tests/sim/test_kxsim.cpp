/*
 * The image-server simulator as the console and the benchmarks rely on it:
 * the lock it holds, the two ways it is stopped, the command lines it
 * records, its exit codes and the exact bytes of its outputs.
 */
#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "twplatform.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

/* An installation folder with what the simulator uses: bin/ with both
 * names, lock/, log/. */
class Installation {
public:
    // Both names lead to the same program, so a test picks the name by argv[0] alone. Tests
    // declare the installation before the simulator; the simulator is then destroyed first and its
    // process is gone before the folder is.
    Installation() {
        for (const char *d : {"bin", "lock", "log", "etc"}) fs::create_directory(dir_ / d);
        fs::create_symlink(TW_KXSIM, dir_ / "bin/kxserver.exe");
        fs::create_symlink(TW_KXSIM, dir_ / "bin/kxslave.exe");
    }
    const fs::path &dir() const { return dir_; }
    std::string read(const std::string &rel) const {
        std::ifstream in(dir_ / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string &rel, const std::string &text) const { std::ofstream(dir_ / rel) << text; }
    /* `flock -n` on the lock file: true when it got the lock. */
    bool lockIsFree() const {
        // The command opens the file anew, so it competes with the simulator's lock instead of
        // sharing it. On success the lock is held while true runs and is free again afterwards.
        // flock creates the file if it is missing.
        std::string cmd = "flock -n '" + (dir_ / "lock/kxserver.lock").string() + "' true";
        return system(cmd.c_str()) == 0;
    }

private:
    // Members are initialised in the order of declaration, so scratch_ has to stay above dir_,
    // which takes its path.
    ScratchDir scratch_{"kxsim-test-"};
    fs::path dir_ = scratch_.path();
};

/* The simulator started in an installation with its output on two pipes. */
class Simulator {
public:
    // The parent keeps the read ends and the child gets the write ends as its stdout and stderr.
    // argv is taken by value because execv wants writable char pointers into it. A folder that
    // cannot be entered or a program that cannot be run shows up as exit code 127.
    Simulator(const Installation &inst, std::vector<std::string> argv, const Env &env) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            close(out[0]), close(out[1]), close(err[0]), close(err[1]);
            if (chdir(inst.dir().c_str()) != 0) _exit(127);
            for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char *> args;
            for (auto &a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            // _exit and not exit: the child is a copy of the test process and must not flush its
            // buffers or run its exit handlers.
            _exit(127);
        }
        // The parent's copies of the write ends must go, or read would not report the end of the
        // stream. drain would then stay true and the last loop of waitForExit would not end.
        close(out[1]), close(err[1]);
        outFd_ = out[0], errFd_ = err[0];
    }
    ~Simulator() {
        // exitCode_ is set once the process has been reaped, after which its number may belong to
        // another process and must not be signalled. SIGKILL is used because a scenario can ignore
        // SIGTERM, and the wait leaves no zombie.
        if (pid_ > 0 && !exitCode_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(outFd_), close(errFd_);
    }

    /* Reads both streams until stdout holds `text` or timeoutMs pass. */
    bool waitForStdout(const std::string &text, int timeoutMs = 10000) {
        // The search covers the whole output gathered so far, so text that came earlier or in two
        // reads is found. When time is up or both streams have ended, the last round may still
        // have brought the text, hence the second search.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (stdout_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || !drain(50)) return stdout_.find(text) != std::string::npos;
        }
        return true;
    }
    /* The exit code once the process has ended within timeoutMs, reading
     * its output meanwhile; nothing when it is still running. */
    std::optional<int> waitForExit(int timeoutMs, bool reading = true) {
        // An empty result is not final: a test can first ask for 300 ms of continued running and
        // later wait for the real end. Without reading, the pipes are left to fill and the process
        // may block in write.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!exitCode_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Death by a signal counts as 128 plus its number, as in a shell. A simulator
                // killed outright by SIGTERM gives 128 + 15 = 143 and so differs from one that
                // stops in order with 0.
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            if (reading)
                drain(20);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Output written just before the exit can still lie in the pipes; this reads on until both
        // are at their end, also when reading is false.
        while (drain(0)) {
        }
        return exitCode_;
    }
    void signal(int sig) { kill(pid_, sig); }
    const std::string &out() const { return stdout_; }
    const std::string &err() const { return stderr_; }

private:
    /* One round of reading; false once both streams are at their end. */
    bool drain(int timeoutMs) {
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) < 0) return errno == EINTR;
        bool open = false;
        std::string *into[2] = {&stdout_, &stderr_};
        for (int i = 0; i < 2; ++i) {
            // At the end of a pipe poll can report POLLHUP without POLLIN, so both lead to a read.
            // The read that returns 0 is what marks the stream as ended.
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                char buf[65536];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) into[i]->append(buf, static_cast<size_t>(n));
                if (n == 0) (i ? errEof_ : outEof_) = true;
            }
            open = open || !(i ? errEof_ : outEof_);
        }
        return open;
    }

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    bool outEof_ = false, errEof_ = false;
    std::string stdout_, stderr_;
    std::optional<int> exitCode_;
};

const std::vector<std::string> kServer = {"bin/kxserver.exe", "etc/tw.conf"};
/* Initialisation at full speed and nothing periodic. */
const Env kFast = {{"KXSIM_STEP_MS", "0"}, {"KXSIM_SPEED_MS", "0"}};

// The additions go last, and the child sets the pairs in order with overwriting, so they win over
// env: adding KXSIM_STEP_MS = 200 to kFast runs with 200 and not 0.
Env with(Env env, const Env &more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

std::string initialisation(const std::string &eol) {
    std::string s;
    for (int i = 0; i <= 10; ++i) s += "<progress = " + std::to_string(i) + ">" + eol;
    return s + "<progress = -1>" + eol + "kxsim: initialisation complete" + eol + "<status = Ready>" + eol;
}

// The event has one name for the whole machine and not one per installation, so tests that use it
// disturb each other when run at the same time.
void setQuitEvent() {
    TWQuitEvent *e = TWPlatformOpenQuitEvent("Global\\KXSERVER_QUIT_EVENT", -1, nullptr, 0);
    ASSERT_NE(e, nullptr);
    TWPlatformSetQuitEvent(e);
    TWPlatformCloseQuitEvent(e);
}

/* ------------------------------------------------------------------ */

struct CommandLineCase {
    std::vector<std::string> argv;
    std::string recorded;
};

// GoogleTest finds PrintTo by argument type and uses it to show the parameter in failure output;
// without it the struct would appear as raw bytes.
void PrintTo(const CommandLineCase &c, std::ostream *os) { *os << c.recorded; }

class KxsimCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// Two starts in one installation must leave the same line twice, which shows that the record is
// appended to and not rewritten. The immediate crash keeps each run short and shows that the line
// is written before it.
TEST_P(KxsimCommandLine, IsAppendedToTheRecordOncePerStart) {
    Installation inst;
    for (int start = 0; start < 2; ++start) {
        Simulator sim(inst, GetParam().argv, {{"KXSIM_CRASH_AFTER_MS", "0"}});
        ASSERT_TRUE(sim.waitForExit(5000));
    }
    std::string line = GetParam().recorded + "\n";
    EXPECT_EQ(inst.read("log/kxsim-commands.log"), line + line);
}

INSTANTIATE_TEST_SUITE_P(
    ConsoleCommandLines, KxsimCommandLine,
    ::testing::Values(CommandLineCase{{"bin/kxserver.exe", "etc/tw.conf"}, "bin/kxserver.exe etc/tw.conf"},
                      CommandLineCase{{"bin/kxserver.exe", "-safe", "etc/tw.conf"},
                                      "bin/kxserver.exe -safe etc/tw.conf"},
                      CommandLineCase{{"bin/kxslave.exe", "etc/tw.conf"}, "bin/kxslave.exe etc/tw.conf"}));

TEST(KxsimRecord, GoesToTheFileTheEnvironmentNames) {
    Installation inst;
    Simulator sim(inst, kServer, {{"KXSIM_CRASH_AFTER_MS", "0"}, {"KXSIM_RECORD", "other.log"}});
    ASSERT_TRUE(sim.waitForExit(5000));
    EXPECT_EQ(inst.read("other.log"), "bin/kxserver.exe etc/tw.conf\n");
    EXPECT_FALSE(fs::exists(inst.dir() / "log/kxsim-commands.log"));
}

/* ------------------------------------------------------------------ */

enum class StopBy { Terminate, QuitEvent };

class KxsimStop : public ::testing::TestWithParam<StopBy> {};

/* The quit event is left set before the start, as a console leaves it
 * after a stop: the simulator must not take that for a new request. */
TEST_P(KxsimStop, HoldsTheLockUntilStoppedThenReleasesIt) {
    Installation inst;
    setQuitEvent();
    Simulator sim(inst, kServer, kFast);
    ASSERT_TRUE(sim.waitForStdout("<status = Ready>\n")) << sim.out() << sim.err();
    EXPECT_FALSE(sim.waitForExit(300)) << "stopped by the quit event of an earlier stop";
    EXPECT_FALSE(inst.lockIsFree());

    if (GetParam() == StopBy::Terminate)
        sim.signal(SIGTERM);
    else
        setQuitEvent();
    auto code = sim.waitForExit(1000);
    ASSERT_TRUE(code) << "still running 1 s after the stop request";
    EXPECT_EQ(*code, 0);
    EXPECT_NE(sim.err().find(GetParam() == StopBy::Terminate ? "stopping on SIGTERM" : "stopping on the quit event"),
              std::string::npos)
        << sim.err();
    EXPECT_TRUE(inst.lockIsFree());
}

/* A stop that comes while the flood fills the pipe. SIGTERM cuts a blocked
 * write short even when nobody reads; the quit event is seen between two
 * writes, as soon as the reader takes the block. */
TEST_P(KxsimStop, StopsInTheMiddleOfAFlood) {
    Installation inst;
    // 100 GB cannot pass through the pipe within the test, so an end within a second comes from
    // the stop and not from a finished flood.
    Simulator sim(inst, kServer, with(kFast, {{"KXSIM_FLOOD_BYTES", "100000000000"}}));
    ASSERT_TRUE(sim.waitForStdout("kxsim flood "));
    bool byTerminate = GetParam() == StopBy::Terminate;
    if (byTerminate)
        sim.signal(SIGTERM);
    else
        setQuitEvent();
    auto code = sim.waitForExit(1000, /*reading=*/!byTerminate);
    ASSERT_TRUE(code) << "still flooding 1 s after the stop request";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(inst.lockIsFree());
}

INSTANTIATE_TEST_SUITE_P(BothSignals, KxsimStop, ::testing::Values(StopBy::Terminate, StopBy::QuitEvent));

TEST(KxsimStop, IgnoresBothStopRequestsWhenToldTo) {
    Installation inst;
    Simulator sim(inst, kServer, with(kFast, {{"KXSIM_IGNORE_STOP", "1"}}));
    ASSERT_TRUE(sim.waitForStdout("<status = Ready>\n"));
    sim.signal(SIGTERM);
    setQuitEvent();
    EXPECT_FALSE(sim.waitForExit(1500));
    EXPECT_FALSE(inst.lockIsFree());
}

/* A quit event that someone else made beforehand, or a file that is no
 * semaphore at all, in the event's place. The simulator must neither crash
 * on it (an empty file mapped as a semaphore is SIGBUS) nor let whoever
 * can post it stop the server: it runs on and stops on SIGTERM alone. */
struct PlantedEventCase {
    const char *name;
    bool semaphore; /* a real one, else an empty file */
    mode_t mode;
    uid_t owner;    /* 0: the test's own */
    const char *because;
};

void PrintTo(const PlantedEventCase &c, std::ostream *os) { *os << c.name; }

class KxsimPlantedQuitEvent : public ::testing::TestWithParam<PlantedEventCase> {
protected:
    // The planted object outlives the processes that use it; left behind, it would meet the next
    // test that sets the quit event.
    void TearDown() override { sem_unlink(kSemName); }
    static constexpr const char *kSemName = "/KXSERVER_QUIT_EVENT";
    // The file in which Linux keeps the semaphore kSemName. Through it the test can plant an empty
    // file or change the owner, which the semaphore calls do not offer.
    static constexpr const char *kFile = "/dev/shm/sem.KXSERVER_QUIT_EVENT";
};

TEST_P(KxsimPlantedQuitEvent, IsNotUsedAndOnlySigtermStops) {
    const PlantedEventCase &c = GetParam();
    if (c.owner && geteuid() != 0) GTEST_SKIP() << "giving the file away needs root";
    sem_unlink(kSemName);
    // Without this a umask of 022 would turn 0666 into 0644, and the case would plant another mode
    // than its message names.
    mode_t old = umask(0);
    if (c.semaphore) {
        sem_t *sem = sem_open(kSemName, O_CREAT | O_EXCL, c.mode, 0);
        ASSERT_NE(sem, SEM_FAILED);
        sem_close(sem);
    } else {
        int fd = open(kFile, O_CREAT | O_EXCL | O_WRONLY, c.mode);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    umask(old);
    if (c.owner) {
        ASSERT_EQ(chown(kFile, c.owner, c.owner), 0);
    }

    Installation inst;
    Simulator sim(inst, kServer, kFast);
    ASSERT_TRUE(sim.waitForStdout("<status = Ready>\n")) << sim.out() << sim.err();
    EXPECT_NE(sim.err().find(std::string("cannot use the quit event: ") + kFile + " " + c.because +
                             "; stopping on SIGTERM only"),
              std::string::npos)
        << sim.err();
    // The empty file is left out because using it as a semaphore is the very crash described above
    // the struct.
    if (c.semaphore) {
        /* What the user who made it can do at any time. */
        sem_t *sem = sem_open(kSemName, 0);
        ASSERT_NE(sem, SEM_FAILED);
        sem_post(sem);
        sem_close(sem);
    }
    EXPECT_FALSE(sim.waitForExit(300)) << "stopped by an event it should not have used";
    sim.signal(SIGTERM);
    auto code = sim.waitForExit(1000);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_NE(sim.err().find("stopping on SIGTERM"), std::string::npos) << sim.err();
}

// The first two cases have owner 0 and run as an ordinary user too. The name becomes the end of
// the test's name, so it has to consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Planted, KxsimPlantedQuitEvent,
    ::testing::Values(PlantedEventCase{"EmptyFile", false, 0600, 0, "is not a semaphore (0 bytes)"},
                      PlantedEventCase{"OpenToEveryone", true, 0666, 0, "can be opened by other users (mode 0666)"},
                      PlantedEventCase{"AnotherUsers", true, 0600, 65534, "belongs to another user (uid 65534)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KxsimLock, RefusesALockFileAnotherUserCouldTake) {
    Installation inst;
    const fs::path lock = inst.dir() / "lock/kxserver.lock";
    // The link's target does not exist. An open with O_CREAT that followed the link would create
    // it, which the check for elsewhere would reveal.
    fs::create_symlink(inst.dir() / "elsewhere", lock);
    Simulator sim(inst, kServer, kFast);
    auto code = sim.waitForExit(5000);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 4);
    EXPECT_NE(sim.err().find("the lock file lock/kxserver.lock is a symbolic link, so another user could take it"),
              std::string::npos)
        << sim.err();
    EXPECT_FALSE(fs::exists(inst.dir() / "elsewhere"));
    EXPECT_EQ(sim.out(), "");
}

TEST(KxsimLock, MendsALooseLockFileAndLeavesItInPlace) {
    Installation inst;
    const fs::path lock = inst.dir() / "lock/kxserver.lock";
    inst.write("lock/kxserver.lock", "");
    fs::permissions(lock, fs::perms(0644));
    Simulator sim(inst, kServer, kFast);
    ASSERT_TRUE(sim.waitForStdout("<status = Ready>\n")) << sim.err();
    EXPECT_EQ(fs::status(lock).permissions(), fs::perms(0660));
    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.waitForExit(1000));
    // The file stays after the stop. Were it removed, a process still holding the old file and one
    // locking a new file of the same name could both believe they have the lock.
    EXPECT_TRUE(fs::exists(lock));
}

TEST(KxsimLock, RefusesToRunWhenAnotherProcessHoldsIt) {
    Installation inst;
    int fd = open((inst.dir() / "lock/kxserver.lock").c_str(), O_RDWR | O_CREAT, 0660);
    // The lock belongs to this opening of the file, so the simulator's own opening conflicts with
    // it although it is a child of this process. It holds until close, which therefore comes after
    // the wait.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    Simulator sim(inst, kServer, kFast);
    auto code = sim.waitForExit(5000);
    close(fd);
    ASSERT_TRUE(code);
    // Code 3 means that the lock is taken, 4 above that the lock file itself is unsuitable, and 2
    // in the table below that a setting is wrong.
    EXPECT_EQ(*code, 3);
    EXPECT_NE(sim.err().find("another image server holds lock/kxserver.lock"), std::string::npos) << sim.err();
    EXPECT_EQ(sim.out(), "");
}

/* ------------------------------------------------------------------ */

struct ExitCase {
    const char *name;
    Env env;
    std::string scenarioFile;  /* written to etc/kxsim.conf when not empty */
    int exitCode;
    // An empty string switches its check off. The test has to skip it, because find of an empty
    // string succeeds at 0 and would make stdoutLacks fail.
    std::string stdoutHas, stdoutLacks, stderrHas;
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class KxsimExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(KxsimExit, EndsWithTheScenariosCode) {
    const ExitCase &c = GetParam();
    Installation inst;
    if (!c.scenarioFile.empty()) inst.write("etc/kxsim.conf", c.scenarioFile);
    Simulator sim(inst, kServer, c.env);
    auto code = sim.waitForExit(10000);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.exitCode) << sim.err();
    if (!c.stdoutHas.empty()) {
        EXPECT_NE(sim.out().find(c.stdoutHas), std::string::npos) << sim.out();
    }
    if (!c.stdoutLacks.empty()) {
        EXPECT_EQ(sim.out().find(c.stdoutLacks), std::string::npos) << sim.out();
    }
    if (!c.stderrHas.empty()) {
        EXPECT_NE(sim.err().find(c.stderrHas), std::string::npos) << sim.err();
    }
}

// A stdoutLacks of "<" asks for a run that prints no message line. With 200 ms steps and a crash
// after 300 ms, progress 0 gets out but Ready does not. In EnvironmentWinsOverFile the crash time
// comes from the file and the code 4 from the environment, so the two sources are merged name by
// name.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, KxsimExit,
    ::testing::Values(
        ExitCase{"CrashAtOnce", {{"KXSIM_CRASH_AFTER_MS", "0"}, {"KXSIM_EXIT_CODE", "7"}}, "", 7, "", "<progress", ""},
        ExitCase{"CrashWithCodeZero", {{"KXSIM_CRASH_AFTER_MS", "0"}, {"KXSIM_EXIT_CODE", "0"}}, "", 0, "", "<", ""},
        ExitCase{"CrashDuringInitialisation",
                 {{"KXSIM_STEP_MS", "200"}, {"KXSIM_CRASH_AFTER_MS", "300"}, {"KXSIM_EXIT_CODE", "42"}},
                 "", 42, "<progress = 0>\n", "<status = Ready>", ""},
        ExitCase{"CrashWhileRunning",
                 with(kFast, {{"KXSIM_CRASH_AFTER_MS", "300"}, {"KXSIM_EXIT_CODE", "139"}}), "", 139,
                 "<status = Ready>\n", "", ""},
        ExitCase{"ErrorLineThenExit", with(kFast, {{"KXSIM_ERROR", "disk full"}, {"KXSIM_EXIT_CODE", "5"}}), "", 5,
                 "<status = Ready>\n<error = disk full>\n", "", ""},
        ExitCase{"ScenarioFile", {}, "# crash\nKXSIM_CRASH_AFTER_MS=0\n\nKXSIM_EXIT_CODE=9\n", 9, "", "<", ""},
        ExitCase{"EnvironmentWinsOverFile", {{"KXSIM_EXIT_CODE", "4"}},
                 "KXSIM_CRASH_AFTER_MS=0\nKXSIM_EXIT_CODE=9\n", 4, "", "", ""},
        ExitCase{"BadNumber", {{"KXSIM_STEP_MS", "fast"}}, "", 2, "", "<", "KXSIM_STEP_MS: not a number"},
        ExitCase{"BadFlag", {{"KXSIM_CRLF", "yes"}}, "", 2, "", "<", "KXSIM_CRLF: must be 0 or 1"},
        ExitCase{"BadEscape", {{"KXSIM_RAW", "\\q"}}, "", 2, "", "<", "KXSIM_RAW: bad escape"},
        ExitCase{"UnknownFileSetting", {}, "KXSIM_CRASH=1\n", 2, "", "<", "etc/kxsim.conf line 1"},
        ExitCase{"MissingNamedScenarioFile", {{"KXSIM_SCENARIO_FILE", "etc/none.conf"}}, "", 2, "", "<",
                 "cannot read the scenario file etc/none.conf"}),
    [](const auto &info) { return std::string(info.param.name); });

/* ------------------------------------------------------------------ */

struct OutputCase {
    const char *name;
    Env env;
    std::string expected;  /* found in standard output */
};

void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

class KxsimOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(KxsimOutput, WritesTheAskedBytes) {
    Installation inst;
    Simulator sim(inst, kServer, with(with(kFast, {{"KXSIM_EXIT_WHEN_DONE", "1"}, {"KXSIM_EXIT_CODE", "0"}}),
                                      GetParam().env));
    auto code = sim.waitForExit(10000);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << sim.err();
    EXPECT_NE(sim.out().find(GetParam().expected), std::string::npos) << sim.out();
}

// Texts with a NUL are built with a length, since a plain literal would end at it: 21 + 1 + 20 + 1
// = 43 bytes for Nul and 7 for Raw. In Raw the b after \x00 is itself a hex digit, so the escape
// has to stop after two. The BadProgress numbers lie one beyond each end of a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, KxsimOutput,
    ::testing::Values(
        OutputCase{"Initialisation", {}, initialisation("\n")},
        OutputCase{"CrLf", {{"KXSIM_CRLF", "1"}}, initialisation("\r\n")},
        OutputCase{"StatusText", {{"KXSIM_STATUS", "Waiting for jobs"}}, "kxsim: initialisation complete\n<status = Waiting for jobs>\n"},
        OutputCase{"Nul", {{"KXSIM_NUL", "1"}}, std::string("<status = before NUL>\0<status = after NUL>\n", 43)},
        OutputCase{"SplitLine", {{"KXSIM_SPLIT_MS", "100"}}, "<status = split line>\n"},
        OutputCase{"Malformed", {{"KXSIM_MALFORMED", "1"}}, " <status = leading blank>\n<Status = other case>\n"},
        OutputCase{"BadProgress", {{"KXSIM_BAD_PROGRESS", "1"}},
                   "<progress = 2147483648>\n<progress = -2147483649>\n<progress = abc>\n<progress = >\n"},
        OutputCase{"Raw", {{"KXSIM_RAW", "a\\x00b\\r\\n\\\\\\t"}}, std::string("a\0b\r\n\\\t", 7)}),
    [](const auto &info) { return std::string(info.param.name); });

/* ------------------------------------------------------------------ */

struct SizeCase {
    const char *key;
    unsigned long long bytes;
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.key << "=" << c.bytes; }

class KxsimSize : public ::testing::TestWithParam<SizeCase> {};

/* Everything after the status line is the one output asked for. */
TEST_P(KxsimSize, WritesExactlyTheAskedNumberOfBytes) {
    const SizeCase &c = GetParam();
    Installation inst;
    Simulator sim(inst, kServer,
                  with(kFast, {{"KXSIM_EXIT_WHEN_DONE", "1"}, {c.key, std::to_string(c.bytes)}}));
    ASSERT_TRUE(sim.waitForExit(30000));
    const std::string marker = "<status = Ready>\n";
    size_t at = sim.out().find(marker);
    ASSERT_NE(at, std::string::npos);
    std::string body = sim.out().substr(at + marker.size());
    ASSERT_EQ(body.size(), c.bytes);

    if (std::string(c.key) == "KXSIM_FLOOD_BYTES") {
        /* 80-byte lines, each ended by its LF; the last one may be shorter. */
        for (size_t start = 0; start < body.size();) {
            // start is the first byte of a line and len includes its LF. For 81 bytes the lines
            // are 80 and 1 long, the second being a bare LF; for 80 * 4096 + 79 there are 4096
            // full lines and one of 79.
            size_t lf = body.find('\n', start);
            ASSERT_NE(lf, std::string::npos) << "line at " << start << " has no LF";
            size_t len = lf + 1 - start;
            if (lf + 1 < body.size()) {
                ASSERT_EQ(len, 80u) << "line at " << start;
            }
            ASSERT_LE(len, 80u);
            start = lf + 1;
        }
        EXPECT_EQ(body.find('\0'), std::string::npos);
    } else if (std::string(c.key) == "KXSIM_LONG_LINE_BYTES") {
        EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
    } else {
        /* Garbage holds every byte value, NUL and LF included. */
        for (int v = 0; v < 256; ++v) ASSERT_NE(body.find(static_cast<char>(v)), std::string::npos) << v;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, KxsimSize,
    ::testing::Values(SizeCase{"KXSIM_FLOOD_BYTES", 80}, SizeCase{"KXSIM_FLOOD_BYTES", 1},
                      SizeCase{"KXSIM_FLOOD_BYTES", 81}, SizeCase{"KXSIM_FLOOD_BYTES", 80 * 4096 + 79},
                      SizeCase{"KXSIM_FLOOD_BYTES", 3000017}, SizeCase{"KXSIM_LONG_LINE_BYTES", 3 * (1 << 20) + 5},
                      SizeCase{"KXSIM_GARBAGE_BYTES", 200003}),
    [](const auto &info) {
        // Drops the six characters of KXSIM_, as in FLOOD_BYTES_81. The size is part of the name
        // because one key occurs several times and test names must differ.
        return std::string(info.param.key).substr(6) + "_" + std::to_string(info.param.bytes);
    });

}  // namespace
