/*
 * End to end: the installed console supervises the simulator in a fresh
 * installation whose mail goes to a real SMTP server on 127.0.0.1.
 *   - a crash mails the subscribed users (codes 3,1 and 1; not 2,3, not a
 *     user without address) the exact subject and body, logs the restart
 *     line, and the server runs again after the delay;
 *   - an error line followed by the exit mails nothing and restarts
 *     nothing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "RAdev.h"
#include "scratch_dir.h"
#include "smtp_test_server.h"
#include "twplatform.h"
#include "wait.h"

namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, so a test may poll a log
// before anything has written it.
std::string readText(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int lineCount(const fs::path &path)
{
    std::string text = readText(path);
    return int(std::count(text.begin(), text.end(), '\n'));
}

std::string withoutCR(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

std::string hostname()
{
    char name[256];
    TWPlatformGetComputerName(name, sizeof name);
    return name;
}

int run(const std::string &command) { return std::system(command.c_str()); }

// kRestartLine and the expected mail body spell this value out as "2 seconds", so all three have
// to change together.
constexpr int kRestartDelayS = 2;

class Supervision : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(work.empty());
        inst = work / "inst";
        fs::create_directories(work / "mail");
        ASSERT_EQ(run("bash '" TW_MAKE_INSTALLATION "' '" TW_BUILD_DIR "' '" + inst.string() + "'"), 0);
        /* A short restart delay: the texts must state it, and the tests
         * need not wait out the default. */
        ASSERT_EQ(run("sed -i 's/^restart_delay_s = .*/restart_delay_s = " + std::to_string(kRestartDelayS) +
                      "/' '" + (inst / "etc/tw.conf").string() + "'"),
                  0);
        // sed exits with 0 even when no line matched, so the file itself is checked for the new
        // value.
        ASSERT_NE(readText(inst / "etc/tw.conf").find("restart_delay_s = " + std::to_string(kRestartDelayS)),
                  std::string::npos);
        smtp = std::make_unique<SmtpTestServer>((work / "mail").string());
        ASSERT_TRUE(smtp->start("accept"));
        ASSERT_EQ(admin("mail set --server " + smtp->address() + " --sender console@example.com"), 0);
        ASSERT_EQ(admin("user add ann --email ann@example.com --notify 3,1"), 0);
        ASSERT_EQ(admin("user add bob --email bob@example.com --notify 2,3"), 0);
        ASSERT_EQ(admin("user add cy --notify 1"), 0);
        ASSERT_EQ(admin("user add dot --email dot@example.com --notify 1"), 0);
    }

    void TearDown() override
    {
        /* The quit event stops the simulator the console leaves behind. */
        if (TWQuitEvent *quit = TWPlatformOpenQuitEvent("Global\\KXSERVER_QUIT_EVENT", -1, nullptr, 0)) {
            TWPlatformSetQuitEvent(quit);
            // The simulator looks at the event about every 50 ms; resetting it before the lock is
            // free could wipe the signal before it has been seen.
            waitFor([&] { return !lockHeldByOther(inst / "lock/kxserver.lock"); }, 5000);
            TWPlatformResetQuitEvent(quit);
            TWPlatformCloseQuitEvent(quit);
        }
        // console is -1 until a fork succeeds, and kill(-1, ...) would signal every process this
        // user may signal.
        if (console > 0) {
            kill(console, SIGKILL);
            waitpid(console, nullptr, 0);
        }
        smtp.reset();
    }

    int admin(const std::string &args)
    {
        return run("'" + (inst / "bin/twadmin").string() + "' --install '" + inst.string() + "' " + args + " >/dev/null");
    }

    // The temporary stream is closed at the end of the statement, before the caller goes on. The
    // simulator reads the file at its start, so a rewrite affects the next start.
    void writeScenario(const std::string &text) { std::ofstream(inst / "etc/kxsim.conf") << text; }

    void startConsole()
    {
        console = fork();
        ASSERT_GE(console, 0);
        if (console == 0) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("XDG_CONFIG_HOME", (work / "xdg").c_str(), 1);
            std::string program = (inst / "bin/servermanager").string();
            int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
            execl(program.c_str(), program.c_str(), (char *)nullptr);
            // Reached when execl failed; _exit ends the child without running the test program's
            // own exit handlers.
            _exit(127);
        }
    }

    std::string serverLog() const { return readText(inst / "log/server.log"); }
    int starts() const { return lineCount(inst / "log/kxsim-commands.log"); }

    ScratchDir scratch{"tw_supervision_"};
    // work is initialised from scratch, so scratch has to be declared first; it is then also
    // destroyed last, after everything that uses the directory.
    fs::path work = scratch.path(), inst;
    std::unique_ptr<SmtpTestServer> smtp;
    pid_t console = -1;
};

const char kRestartLine[] = "Unexpected image server shutdown restarting it in 2 seconds";

TEST_F(Supervision, CrashIsMailedToSubscribersLoggedAndRestarted)
{
    // Initialisation takes 11 pauses of 20 ms, about 220 ms, so the crash at 1500 ms hits a server
    // that is already running normally.
    writeScenario("KXSIM_STEP_MS=20\nKXSIM_CRASH_AFTER_MS=1500\n");
    startConsole();
    // This line appears before the delay runs out, which leaves about two seconds to replace the
    // scenario; otherwise the second server would read the crash setting again.
    ASSERT_TRUE(waitFor([&] { return serverLog().find(kRestartLine) != std::string::npos; }, 30000))
        << serverLog();
    /* The next start must stay up. */
    writeScenario("KXSIM_STEP_MS=20\n");
    EXPECT_EQ(starts(), 1);

    ASSERT_EQ(smtp->waitForMessages(2, 30000), 2);
    const std::string host = hostname();
    const std::string body =
        "The Corvane 5.2 server running on " + host +
        " has crashed and will automatically be restarted in 2 seconds\n"
        "\nYou are receiving this message because you have requested to recceive notification of these events. "
        "If you no longer wish to receive these notifications, ask your administrator to turn them off "
        "using the Tallowmere Client user administration tool. Using this tool requires administrative rights.\n"
        "\nRegards,\n\nCorvane 5.2\n";
    // The two mails may arrive in either order, so the envelopes are compared as a set; two mails
    // to the same user would leave one element and fail.
    std::set<std::string> envelopes;
    for (int n = 1; n <= 2; ++n) {
        EXPECT_EQ(smtp->file(n, "subject"), "Corvane on " + host + " has crashed");
        EXPECT_EQ(withoutCR(smtp->file(n, "body")), body);
        envelopes.insert(smtp->file(n, "envelope"));
    }
    EXPECT_EQ(envelopes, (std::set<std::string>{"MAIL FROM:console@example.com\nRCPT TO:ann@example.com\n",
                                                "MAIL FROM:console@example.com\nRCPT TO:dot@example.com\n"}));

    ASSERT_TRUE(waitFor([&] { return starts() == 2; }, 30000)) << "the server was not started again";
    // A start is recorded before the simulator tries the lock, so the lock gets a wait of its own.
    EXPECT_TRUE(waitFor([&] { return lockHeldByOther(inst / "lock/kxserver.lock"); }, 5000));
    EXPECT_EQ(smtp->count(), 2);   /* no second notice: the new server runs */
}

TEST_F(Supervision, ErrorLineThenExitSendsNothingAndRestartsNothing)
{
    // The simulator exits with code 1 here just as in the crash test, since both leave
    // KXSIM_EXIT_CODE at its default; the error line is what sets the two runs apart.
    writeScenario("KXSIM_STEP_MS=20\nKXSIM_ERROR=Licence expired\n");
    startConsole();
    // A free lock looks the same before the server starts as after it ends, so the test first
    // waits for proof in the log that the lock was taken.
    ASSERT_TRUE(waitFor([&] { return serverLog().find("holds lock/kxserver.lock") != std::string::npos; }, 30000))
        << serverLog();
    ASSERT_TRUE(waitFor([&] { return !lockHeldByOther(inst / "lock/kxserver.lock"); }, 30000));
    /* Past the delay a crash restart would have taken. */
    std::this_thread::sleep_for(std::chrono::seconds(kRestartDelayS + 2));
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(smtp->count(), 0);
    EXPECT_EQ(serverLog().find("Unexpected image server shutdown"), std::string::npos);
}

} // namespace
