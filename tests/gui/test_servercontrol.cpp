/*
 * The server process controller with the simulator as the image server,
 * in a temporary installation: the command lines the options select, the
 * state after each start, stop, restart and exit (the races included), the
 * window's looks, the lock probe, a launch that fails, the error line, and
 * the window destroyed while the server runs.
 */
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "console_installation.h"
#include "log_capture.h"
#include "servermanager.h"
#include "twplatform.h"
#include "visible_boxes.h"
#include "wait.h"

namespace {

// A relative path, like the lock and program paths below, so the tests depend on the current
// directory being the temporary installation.
const char kRecordFile[] = "log/kxsim-commands.log";
// The 10 is the default delay that fireRestartTimer() expects as 10000 ms; the two change
// together.
const char kRestartLog[] = "Unexpected image server shutdown restarting it in 10 seconds";
// This is also the beginning of kRestartLog, so the tests compare whole lines. A search for this
// text would accept a crash that goes on to restart.
const char kCrashLog[] = "Unexpected image server shutdown";

// The defaults are a window that starts its server at once and restarts it after a crash; a test
// overrides the fields it is about.
struct Options {
    bool autostart = true, autorestart = true, clusterNode = false, safeMode = false;
};

// Signal 0 delivers nothing and just asks whether the process exists. ESRCH alone counts as gone,
// so a process that may not be signalled still counts as there, and so does a dead child nobody
// has waited for. The pid test matters because kill() with 0 addresses the caller's own process
// group.
bool processGone(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

} // namespace

// The cases share one installation on disk, the process environment and the log capture, and one
// window at a time. QtTest runs init() and cleanup() around each data row too, so a row starts
// with no window, no recorded commands and an empty log.
class TestServerControl : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void commandLineAndLooksByOption_data();
    void commandLineAndLooksByOption();
    void stopFromRunningLook();
    void outputChangesTheWindow_data();
    void outputChangesTheWindow();
    void restartWhileRunningThenStop();
    void stopThenRestartBeforeExit();
    void restartWhileNotRunningStartsAtOnce();
    void stopServerAloneMakesExitACrash();
    void crashWithoutAutorestart();
    void crashRestartsAfterTenSecondsEvenAfterManualStartAndStop();
    void crashRestartTimerFindsServerRunning();
    void restartDelayFollowsConfiguration();
    void crashLoopIsShownInTheStatusBar();
    void errorLineStopsWithoutRestart_data();
    void errorLineStopsWithoutRestart();
    void serverOutputIsShownAsPlainText();
    void lockProbe_data();
    void lockProbe();
    void unsafeQuitEventIsNamedOnceAndTheCloseRequestStops();
    void failedLaunchKeepsStoppedLook();
    void windowDestroyedWhileRunning();

private:
    void storeOptions(const Options &options);
    ServerManager *makeWindow(const Options &options);
    void setOption(int id, bool on);
    // Looks the action up by id, because the text of FileStartServer changes between "Start
    // server" and "Stop server" with the process.
    QAction *fileAction(int id) const { return ServerManager::findMenuAction(window->fileMenuForTest(), id); }
    // Matches both the object name and the type and gives null when either differs, so the object
    // names in the window are part of what these tests rely on.
    template <typename T> T *widget(const char *name) const { return window->findChild<T *>(name); }
    // A process that is still starting does not count. The window's state can be Started before
    // this is true, so the tests poll it after a start.
    bool running() const { return window->process()->state() == QProcess::Running; }
    QStringList recordedCommands() const;
    void startAndFinishInitialisation();
    void fireRestartTimer(int expectedMs = 10000);

    QTemporaryDir installation;
    // The argv given to each window points into this buffer, which is why it is a member and not a
    // local of makeWindow().
    QByteArray programPath;
    QStringList takeLog();

    /* What the library logs under the context "Server Manager". */
    std::unique_ptr<LogCapture> log;
    // Null between tests. A test that deletes the window itself sets this back to null, since
    // cleanup() deletes whatever is left here.
    ServerManager *window = nullptr;
};

void TestServerControl::initTestCase()
{
    QVERIFY(installation.isValid());
    // Gives the reason as text when the installation could not be set up, and an empty string on
    // success.
    const QString failed = enterSimulatorInstallation(installation.path());
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    programPath = QFile::encodeName(installation.filePath("bin/servermanager"));
    // Has to exist before the first init(), which empties it through takeLog().
    log = std::make_unique<LogCapture>(nullptr, "Server Manager");
}

void TestServerControl::init()
{
    /* A fast simulator that writes only what a test asks for. */
    qputenv("KXSIM_STEP_MS", "10");
    // The server gets its environment when it is launched, and a window with autostart launches it
    // while being built. A test therefore sets its own variables before makeWindow(), and a change
    // made later reaches the next launch.
    qputenv("KXSIM_SPEED_MS", "0");
    for (const char *name : {"KXSIM_CRASH_AFTER_MS", "KXSIM_ERROR", "KXSIM_RAW", "KXSIM_EXIT_WHEN_DONE"})
        qunsetenv(name);
    // The counts in the tests are numbers of launches since this point.
    QFile::remove(kRecordFile);
    takeLog();
}

void TestServerControl::cleanup()
{
    // Runs after a failed check as well, so a server left by one test cannot hold the lock file in
    // the next. Deleting null does nothing.
    delete window;   /* stops a server that still runs */
    window = nullptr;
}

void TestServerControl::cleanupTestCase()
{
    // The capture is released before the log it listens to is closed.
    log.reset();
    TWMailShutdown();
    TWLogClose();
}

// Writes the options where the window will read them, so it has to come before the window is
// built. An option of a window that already exists is changed with setOption().
void TestServerControl::storeOptions(const Options &options)
{
    std::string dir = installation.filePath("bin").toStdString(), base = "kxserver_manager";
    std::string name = TWRegistry::getregname(dir, base);
    TWRegistry registry;
    registry.open(name);
    std::string section = "ServerManager";
    const std::pair<const char *, bool> values[] = {{"Autostart", options.autostart},
                                                    {"Autorestart", options.autorestart},
                                                    {"StartSlave", options.clusterNode},
                                                    {"Safemode", options.safeMode}};
    // All four values are written each time, defaults included, because the registry file outlives
    // the test and would otherwise carry over what the previous one stored.
    for (const auto &[key, value] : values) {
        std::string k = key;
        registry.putbool(section, k, value);
    }
    QVERIFY(registry.save(name));
}

// With autostart set the constructor already launches the server, so the state can be checked as
// soon as this returns. The window belongs to the member, and cleanup() deletes it.
ServerManager *TestServerControl::makeWindow(const Options &options)
{
    storeOptions(options);
    char *argv[] = {programPath.data(), nullptr};
    window = new ServerManager(1, argv, TWInitGlobals());
    return window;
}

void TestServerControl::setOption(int id, bool on)
{
    QAction *action = ServerManager::findMenuAction(window->optionsMenuForTest(), id);
    // A failed check in a helper leaves the helper alone; the calling test goes on, already marked
    // as failed.
    QVERIFY(action);
    // Qt signals a change here just when the value differs, so setting an option to what it
    // already is has no effect.
    action->setChecked(on);
}

// Hands over the lines logged since the last call and forgets them. Comparing a second call with
// an empty list therefore proves that nothing more was logged in between.
QStringList TestServerControl::takeLog()
{
    QStringList lines;
    for (const std::string &text : log->take())
        lines << QString::fromStdString(text);
    return lines;
}

QStringList TestServerControl::recordedCommands() const
{
    QFile file(kRecordFile);
    // No file means that no launch has been recorded, which is an empty list and not an error.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // One entry for each launch. Skipping empty parts keeps the last line end from counting: two
    // lines, each ended by LF, give 2 entries and not 3.
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

/* The pending automatic restart, due after the default delay, fired now
 * instead of waited for. */
void TestServerControl::fireRestartTimer(int expectedMs)
{
    // Takes all timers of that name, not the first one, so that a second pending restart fails the
    // test instead of hiding behind the first.
    const auto timers = window->findChildren<QTimer *>("restartTimer");
    QCOMPARE(timers.size(), 1);
    QVERIFY(timers.first()->isActive());
    // Read before the timer is started again, because start(0) replaces the interval.
    QCOMPARE(timers.first()->interval(), expectedMs);
    // Fires on a later pass of the event loop, not inside this call, so the caller has to poll for
    // the effect.
    timers.first()->start(0);
}

void TestServerControl::startAndFinishInitialisation()
{
    makeWindow(Options{});
    QTRY_VERIFY(running());
    // The bar stands at 11 once initialisation is complete. Waiting for the process alone would
    // let a test stop the simulator before it has recorded its command line.
    QTRY_COMPARE(widget<QProgressBar>("init_progress")->value(), 11);
}

void TestServerControl::commandLineAndLooksByOption_data()
{
    QTest::addColumn<bool>("clusterNode");
    QTest::addColumn<bool>("safeMode");
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<bool>("safeModeLabel");
    QTest::addColumn<QString>("statusAfterInit");
    QTest::newRow("plain") << false << false << "bin/kxserver.exe etc/tw.conf" << false << "";
    QTest::newRow("safe mode") << false << true << "bin/kxserver.exe -safe etc/tw.conf" << true << "";
    QTest::newRow("cluster node") << true << false << "bin/kxslave.exe etc/tw.conf" << false
                                  << "Started as cluster node";
    // With both options set the cluster node wins: the command has no -safe and the safe mode
    // label stays hidden.
    QTest::newRow("cluster node never in safe mode") << true << true << "bin/kxslave.exe etc/tw.conf" << false
                                                     << "Started as cluster node";
}

void TestServerControl::commandLineAndLooksByOption()
{
    QFETCH(bool, clusterNode);
    QFETCH(bool, safeMode);
    QFETCH(QString, commandLine);
    QFETCH(bool, safeModeLabel);
    QFETCH(QString, statusAfterInit);
    /* The simulator's own status line would replace the cluster-node
     * message; a second completion line after it refreshes the look. */
    qputenv("KXSIM_STATUS", "");
    // The doubled backslash puts a backslash and an n into the variable, and the simulator writes
    // them as a line end. The speed line comes last, so its text in the window shows that the
    // lines before it have been handled.
    qputenv("KXSIM_RAW", "<progress = -1>\\n<speed = done>\\n");

    Options options;
    options.clusterNode = clusterNode;
    options.safeMode = safeMode;
    makeWindow(options);
    // The state tells what was last asked for, not what the process does, so it is Started before
    // the process runs.
    QCOMPARE(window->state(), Started);
    QTRY_VERIFY(running());
    // Once this holds the other lines have taken effect, so the checks after it need no waiting.
    QTRY_COMPARE(widget<QLabel>("twmips_text")->text(), QString("done"));
    QCOMPARE(widget<QProgressBar>("init_progress")->value(), 11);
    QCOMPARE(recordedCommands(), QStringList{commandLine});
    // isHidden() reads the label's own setting; isVisible() would also depend on whether the
    // window itself is on the screen.
    QCOMPARE(!widget<QLabel>("safe_mode_label")->isHidden(), safeModeLabel);
    QCOMPARE(window->statusBar()->currentMessage(), statusAfterInit);
    qunsetenv("KXSIM_STATUS");
}

void TestServerControl::stopFromRunningLook()
{
    qputenv("KXSIM_STEP_MS", "300");   /* long enough to see the initialisation page */
    makeWindow(Options{});
    auto *stack = widget<QStackedWidget>("happening_stack");
    auto *button = widget<QPushButton>("restart_button");
    QTRY_VERIFY(running());
    QCOMPARE(stack->currentWidget()->objectName(), QString("init_page"));
    QCOMPARE(button->text(), QString("Stop server"));
    QCOMPARE(fileAction(FileStartServer)->text(), QString("Stop server"));
    QVERIFY(fileAction(FileRestartServer)->isEnabled());
    // The slowed steps need more time than the five seconds QTRY_COMPARE allows by default.
    QTRY_COMPARE_WITH_TIMEOUT(stack->currentWidget()->objectName(), QString("uptime_page"), 10000);

    // Connected before the click so that the exit cannot be missed. The controller's signal is
    // used because the checks below need the exit to have been dealt with, not merely to have
    // happened.
    QSignalSpy finished(window->controller(), &ServerController::serverExited);   /* the exit handled */
    button->click();
    // The click makes a request and returns; the state stays Stopping until the exit has been
    // handled.
    QCOMPARE(window->state(), Stopping);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(window->state(), Stopped);
    QCOMPARE(button->text(), QString("Start server"));
    QVERIFY(button->isEnabled());
    QCOMPARE(fileAction(FileStartServer)->text(), QString("Start server"));
    QVERIFY(fileAction(FileStartServer)->isEnabled());
    QVERIFY(!fileAction(FileRestartServer)->isEnabled());
    QCOMPARE(stack->currentWidget()->objectName(), QString("uptime_page"));
    // One below the minimum is the value QProgressBar has after reset(), where it shows no
    // progress at all. With a minimum of 0 that is -1.
    QCOMPARE(widget<QProgressBar>("init_progress")->value(), widget<QProgressBar>("init_progress")->minimum() - 1);
    QCOMPARE(window->statusBar()->currentMessage(), QString());
    QCOMPARE(widget<QLabel>("twmips_text")->text(), QString());
    QCOMPARE(takeLog(), QStringList());   /* a requested stop is no crash */
}

// The lines arrive after the simulator has finished initialising, so each row starts from a bar at
// 11 on the uptime page, and a lower number has to bring the initialisation page back.
void TestServerControl::outputChangesTheWindow_data()
{
    QTest::addColumn<QByteArray>("raw");   /* written after initialisation */
    QTest::addColumn<int>("bar");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("status");
    /* Each ends with a speed line, which tells the test the lines arrived. */
    QTest::newRow("progress 5 shows the initialisation page")
        << QByteArray("<progress = 5>\\n<speed = done>\\n") << 5 << "init_page" << "";
    // 11 and a negative number give the same bar and page; they differ in that the negative one
    // also clears the status message, as the next row shows.
    QTest::newRow("progress 11 keeps the status message")
        << QByteArray("<status = busy>\\n<progress = 11>\\n<speed = done>\\n") << 11 << "uptime_page" << "busy";
    QTest::newRow("negative progress clears the status message")
        << QByteArray("<status = busy>\\n<progress = -1>\\n<speed = done>\\n") << 11 << "uptime_page" << "";
    // The parser passes 42 on as it is, so it is the window that ignores it: the bar keeps the 7
    // from the line before, and the page stays too.
    QTest::newRow("progress 42 keeps the bar")
        << QByteArray("<progress = 7>\\n<progress = 42>\\n<speed = done>\\n") << 7 << "init_page" << "";
    QTest::newRow("progress not a number counts as 0")
        << QByteArray("<progress = many>\\n<speed = done>\\n") << 0 << "init_page" << "";
    // Every closing bracket and the CR are taken out of the value, so the text between the equals
    // sign and the line end, a>b> and CR, becomes ab.
    QTest::newRow("status without > and CR") << QByteArray("<status = a>b>\\r\\n<speed = done>\\n") << 11
                                              << "uptime_page" << "ab";
}

void TestServerControl::outputChangesTheWindow()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, bar);
    QFETCH(QString, page);
    QFETCH(QString, status);
    // An empty value keeps the simulator's own status line from replacing the message that the row
    // expects.
    qputenv("KXSIM_STATUS", "");
    qputenv("KXSIM_RAW", raw);
    makeWindow(Options{});
    QTRY_COMPARE(widget<QLabel>("twmips_text")->text(), QString("done"));
    QCOMPARE(widget<QProgressBar>("init_progress")->value(), bar);
    QCOMPARE(widget<QStackedWidget>("happening_stack")->currentWidget()->objectName(), page);
    QCOMPARE(window->statusBar()->currentMessage(), status);
    qunsetenv("KXSIM_STATUS");
}

void TestServerControl::restartWhileRunningThenStop()
{
    startAndFinishInitialisation();
    QSignalSpy finished(window->controller(), &ServerController::serverExited);   /* the exit handled */
    fileAction(FileRestartServer)->trigger();
    QCOMPARE(window->state(), Restarting);
    // While the server is running this action means stop. The later request wins, so the restart
    // that was waiting for the exit is dropped.
    fileAction(FileStartServer)->trigger();   /* before the exit has been seen */
    QCOMPARE(window->state(), Stopping);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(window->state(), Stopped);
    // That nothing starts cannot be polled for, so the test gives a wrong start time to show
    // itself.
    QTest::qWait(300);   /* a start would be under way by now */
    QVERIFY(!running());
    QCOMPARE(recordedCommands().size(), 1);
}

void TestServerControl::stopThenRestartBeforeExit()
{
    startAndFinishInitialisation();
    // Taken before the stop, since it is what tells the old process from the new one below.
    const qint64 firstPid = window->process()->processId();
    fileAction(FileStartServer)->trigger();
    QCOMPARE(window->state(), Stopping);
    fileAction(FileRestartServer)->trigger();
    QCOMPARE(window->state(), Restarting);
    // Both parts are needed: the old server still counts as running until it has ended, so
    // running() alone would be true at once.
    QTRY_VERIFY(running() && window->process()->processId() != firstPid);
    QCOMPARE(window->state(), Started);
    QTRY_COMPARE(recordedCommands().size(), 2);
    QCOMPARE(takeLog(), QStringList());
}

void TestServerControl::restartWhileNotRunningStartsAtOnce()
{
    Options options;
    options.autostart = false;
    makeWindow(options);
    QCOMPARE(window->state(), Stopped);
    QVERIFY(!running());
    QVERIFY(!fileAction(FileRestartServer)->isEnabled());
    // The menu action is disabled here and triggering it would do nothing, so the slot is called
    // by name. invokeMethod() gives false when there is no such slot, which the check catches.
    QVERIFY(QMetaObject::invokeMethod(window, "appMenu_restartServer"));
    QCOMPARE(window->state(), Started);
    QTRY_VERIFY(running());
}

void TestServerControl::stopServerAloneMakesExitACrash()
{
    startAndFinishInitialisation();
    // Without automatic restart the exit leaves no timer behind and logs the short line.
    setOption(OptionAutorestart, false);
    QSignalSpy finished(window->controller(), &ServerController::serverExited);   /* the exit handled */
    QVERIFY(QMetaObject::invokeMethod(window, "stopServer"));
    // stopServer() ends the process but leaves the state alone. The exit then finds the state at
    // Started, which is what makes it a crash; toggleServer() and the menu action move to Stopping
    // first.
    QCOMPARE(window->state(), Started);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(window->state(), Started);
    QCOMPARE(takeLog(), QStringList{kCrashLog});
}

void TestServerControl::crashWithoutAutorestart()
{
    qputenv("KXSIM_CRASH_AFTER_MS", "200");
    Options options;
    options.autorestart = false;
    makeWindow(options);
    const qint64 before = window->since();
    QSignalSpy finished(window->controller(), &ServerController::serverExited);   /* the exit handled */
    QTRY_COMPARE(finished.count(), 1);
    // A crash does not change the state, although nothing runs any more. The button and the menu
    // follow the process instead, so they offer a start.
    QCOMPARE(window->state(), Started);
    QCOMPARE(takeLog(), QStringList{kCrashLog});
    // Equal is allowed, as both readings may fall within the same tick of the clock.
    QVERIFY(window->since() >= before);
    QCOMPARE(widget<QPushButton>("restart_button")->text(), QString("Start server"));
    QVERIFY(!fileAction(FileRestartServer)->isEnabled());
}

void TestServerControl::crashRestartsAfterTenSecondsEvenAfterManualStartAndStop()
{
    qputenv("KXSIM_CRASH_AFTER_MS", "200");
    makeWindow(Options{});
    QSignalSpy finished(window->controller(), &ServerController::serverExited);   /* the exit handled */
    QTRY_COMPARE(finished.count(), 1);
    // The launches that follow must stay up, so the crash is switched off before the first of
    // them.
    qunsetenv("KXSIM_CRASH_AFTER_MS");
    QCOMPARE(window->state(), Started);
    QCOMPARE(takeLog(), QStringList{kRestartLog});
    /* Cleared now: the decision was taken at the exit. */
    setOption(OptionAutorestart, false);

    /* By hand: started, then stopped again, all within the 10 seconds. */
    fileAction(FileStartServer)->trigger();
    // The automatic restart is still pending while the server is started and stopped by hand;
    // neither cancels it.
    QTRY_VERIFY(running());
    /* A stop before the simulator has recorded its start would end it first. */
    QTRY_COMPARE(recordedCommands().size(), 2);
    fileAction(FileStartServer)->trigger();
    QTRY_COMPARE(finished.count(), 2);
    QCOMPARE(window->state(), Stopped);

    // Fires although the option is now off and the last request was a stop. The server runs again,
    // which makes three launches: the first, the one by hand and this one.
    fireRestartTimer();
    QTRY_VERIFY(running());
    QCOMPARE(window->state(), Started);
    QTRY_COMPARE(recordedCommands().size(), 3);   /* written once the simulator runs */
}

void TestServerControl::crashRestartTimerFindsServerRunning()
{
    qputenv("KXSIM_CRASH_AFTER_MS", "200");
    makeWindow(Options{});
    QSignalSpy finished(window->controller(), &ServerController::serverExited);   /* the exit handled */
    QTRY_COMPARE(finished.count(), 1);
    qunsetenv("KXSIM_CRASH_AFTER_MS");
    QCOMPARE(takeLog(), QStringList{kRestartLog});
    fileAction(FileStartServer)->trigger();
    QTRY_VERIFY(running());
    const qint64 pid = window->process()->processId();
    fireRestartTimer();
    // The timer object disappears once it has fired, so its absence shows that the restart was
    // considered. The wait and the unchanged process number then show that it left the running
    // server alone.
    QTRY_VERIFY(window->findChildren<QTimer *>("restartTimer").isEmpty());
    QTest::qWait(300);   /* a start would be under way by now */
    QVERIFY(running());
    QCOMPARE(window->process()->processId(), pid);
    QCOMPARE(recordedCommands().size(), 2);
}

/* Past [mail] crash_notice_limit (3) crashes the status bar says so, in a
 * label that the status messages of the output do not cover. */
void TestServerControl::crashLoopIsShownInTheStatusBar()
{
    qputenv("KXSIM_CRASH_AFTER_MS", "50");
    makeWindow(Options{});
    QSignalSpy finished(window->controller(), &ServerController::serverExited);   /* the exit handled */
    for (int crash = 1; crash <= 4; ++crash) {
        // The spy counts from the first launch, so the crash number and the count stay equal over
        // the restarts.
        QTRY_COMPARE(finished.count(), crash);
        auto *label = window->findChild<QLabel *>("crashLoopLabel");
        QVERIFY(label);
        // With a limit of 3 the label is hidden after crashes 1, 2 and 3 and appears at the 4th.
        QCOMPARE(!label->isHidden(), crash > 3);
        if (crash < 4)
            fireRestartTimer();
        else
            QCOMPARE(label->text(), QString("Crash loop: 4 unexpected shutdowns in the last hour"));
    }
    qunsetenv("KXSIM_CRASH_AFTER_MS");
    // QStatusBar hides its ordinary widgets while a temporary message is shown. The label survives
    // this because it is a permanent one.
    window->statusBar()->showMessage("busy");
    QVERIFY(!window->findChild<QLabel *>("crashLoopLabel")->isHidden());
}

void TestServerControl::restartDelayFollowsConfiguration()
{
    TWConfig &config = TWInitGlobals()->config;
    // The configuration is shared by the whole program, later tests included, so the old value is
    // kept and put back.
    const int saved = config.serverRestartDelayS;
    config.serverRestartDelayS = 37;
    qputenv("KXSIM_CRASH_AFTER_MS", "200");
    makeWindow(Options{});
    // Put back before any check that could leave the test early. That 37 is still used below shows
    // that the window took the delay when it was built.
    config.serverRestartDelayS = saved;
    QSignalSpy finished(window->controller(), &ServerController::serverExited);   /* the exit handled */
    QTRY_COMPARE(finished.count(), 1);
    qunsetenv("KXSIM_CRASH_AFTER_MS");
    QCOMPARE(takeLog(), QStringList{"Unexpected image server shutdown restarting it in 37 seconds"});
    fireRestartTimer(37000);
    QTRY_VERIFY(running());
}

void TestServerControl::errorLineStopsWithoutRestart_data()
{
    QTest::addColumn<bool>("serverExitsItself");
    QTest::newRow("server exits after its error line") << true;
    QTest::newRow("server killed after its error line") << false;
}

void TestServerControl::errorLineStopsWithoutRestart()
{
    QFETCH(bool, serverExitsItself);
    if (serverExitsItself)
        qputenv("KXSIM_ERROR", "Licence expired");
    else
        qputenv("KXSIM_RAW", "<error = Licence expired>\\n");
    QString boxText, statusWhileBoxOpen;
    /* The exit that follows the line at once is completed while the box
     * is open: OK waits for it (3 s at most). */
    ServerState stateAtOk = Started;
    // Not valid until the box is first seen, so it measures how long the box has been open.
    QElapsedTimer open;
    QTimer closer;
    // A timer serves the box, because an open modal box can keep the test's own code waiting
    // inside an event loop. The checks in here leave the lambda, not the test.
    connect(&closer, &QTimer::timeout, this, [&] {
        for (QMessageBox *box : visibleBoxes("Server error")) {
            if (!open.isValid())
                open.start();
            // Leaves the box open until the next tick, 20 ms later, so that the exit gets the
            // chance to be handled while the operator has not answered. After 3 seconds the box is
            // closed regardless, and the check on stateAtOk fails instead of the test hanging.
            if (serverExitsItself && window->state() != Stopped && open.elapsed() < 3000)
                return;
            // Everything is noted before the click, since the box may be gone afterwards.
            boxText = box->text();
            statusWhileBoxOpen = window->statusBar()->currentMessage();
            stateAtOk = window->state();
            QCOMPARE(box->buttons().size(), 1);
            QVERIFY(box->button(QMessageBox::Ok));
            box->button(QMessageBox::Ok)->click();
        }
    });
    // Running before the window exists, so that it is there whenever the box opens.
    closer.start(20);
    makeWindow(Options{});
    QSignalSpy finished(window->controller(), &ServerController::serverExited);   /* the exit handled */
    QTRY_VERIFY(!boxText.isEmpty());
    QCOMPARE(boxText, QString("Licence expired"));
    if (serverExitsItself)
        QCOMPARE(stateAtOk, Stopped);   /* the exit's move did not wait for the operator */
    if (!serverExitsItself) {
        /* Still running: the value stands in the status bar. */
        QCOMPARE(statusWhileBoxOpen, QString("Licence expired"));
        // The error line has already moved the state to Stopping, so the exit caused by the kill
        // below counts as expected: it logs nothing and starts nothing.
        QCOMPARE(window->state(), Stopping);
        QVERIFY(running());
        ::kill(pid_t(window->process()->processId()), SIGKILL);
    }
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(window->state(), Stopped);
    QTest::qWait(300);
    QVERIFY(!running());
    QCOMPARE(takeLog(), QStringList());   /* no crash, no restart */
    QCOMPARE(recordedCommands().size(), 1);
}

/* Markup in the server's output is shown as it stands: rendered, an
 * image tag could make the window read a device without end. The text is
 * as wide as its characters, not as the "<" an entity would render. */
void TestServerControl::serverOutputIsShownAsPlainText()
{
    // What is left of the value sent below once its closing bracket is removed: 8 characters go
    // in, 7 come out. It holds an entity and the start of a tag, so rendering it would change its
    // width.
    const QString markup = "&lt; <b";
    qputenv("KXSIM_RAW", "<speed = &lt; <b>\\n<error = &lt; <b>\\n");
    // Compares the room the label asks for with the width of the 7 characters as they stand.
    // Rendered, the four characters of the entity would shrink to one, and the label would be
    // narrower than this.
    auto plainWidth = [&](QLabel *label) {
        return label->sizeHint().width() - 2 * label->margin() >= label->fontMetrics().horizontalAdvance(markup);
    };
    bool boxPlain = false;
    QString boxText;
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&] {
        for (QMessageBox *box : visibleBoxes("Server error")) {
            // The object name Qt itself gives to the text label of a message box. If it is not
            // found, boxPlain stays false and the test fails.
            auto *label = box->findChild<QLabel *>("qt_msgbox_label");
            boxText = box->text();
            boxPlain = label && plainWidth(label);
            box->button(QMessageBox::Ok)->click();
        }
    });
    closer.start(20);
    makeWindow(Options{});
    // The speed line is sent before the error line, so the window's label is already set when the
    // box appears.
    QTRY_COMPARE(boxText, markup);
    QVERIFY(boxPlain);
    auto *speed = widget<QLabel>("twmips_text");
    QCOMPARE(speed->text(), markup);
    QVERIFY(plainWidth(speed));
}

void TestServerControl::lockProbe_data()
{
    /* What is at lock/kxserver.lock, or the console lock held by another
     * console: "missing", "unlocked", "left 0644", "held", "held 0644",
     * "directory", "another user's", "another user's 0644", "console lock
     * held". */
    QTest::addColumn<QString>("lockFile");
    // True when the window has to leave the server alone: its state is ForeignServer, and nothing
    // is launched even though autostart is set.
    QTest::addColumn<bool>("foreign");
    QTest::addColumn<QString>("logged");
    QTest::newRow("missing lock file") << "missing" << false << "";
    QTest::newRow("unlocked lock file") << "unlocked" << false << "";
    QTest::newRow("lock file of an older run, 0644") << "left 0644" << false << "";
    QTest::newRow("held by another program") << "held" << true << "";
    // What cannot be opened is treated like a lock that someone holds, so the window does not
    // start a server on a guess.
    QTest::newRow("lock file cannot be opened") << "directory" << true << "";
    QTest::newRow("lock file of someone outside the group")
        << "another user's" << true
        << "The lock file lock/kxserver.lock belongs to a user outside the installation's group, so another user "
           "could take it; this window neither starts nor stops the server";
    /* Replaced while nobody holds it; one that is held stays as it is. */
    QTest::newRow("lock file of an outsider, 0644") << "another user's 0644" << false << "";
    QTest::newRow("held, 0644")
        << "held 0644" << true
        << "The lock file lock/kxserver.lock is open to other users, so another user could take it; this window "
           "neither starts nor stops the server";
    QTest::newRow("another console holds the console lock") << "console lock held" << true << "";
}

void TestServerControl::lockProbe()
{
    QFETCH(QString, lockFile);
    QFETCH(bool, foreign);
    QFETCH(QString, logged);
    const char *path = "lock/kxserver.lock";
    const char *consoleLock = "lock/servermanager.lock";
    // Each row sets up its own file, so what the row before left is removed first.
    QFile::remove(path);
    QProcess holder;
    if (lockFile != "missing" && lockFile != "directory" && lockFile != "console lock held") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const bool loose = lockFile.endsWith("0644");
        // Set outright, so the umask plays no part. A loose file gets 0644; otherwise the group's
        // read bit is named twice, which gives 0640.
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                 (loose ? QFile::ReadOther : QFile::ReadGroup)));
        if (lockFile.startsWith("another user's")) {
            // Without root the rows for another user's file are skipped, not failed.
            if (geteuid() != 0)
                QSKIP("giving the file away needs root");
            QCOMPARE(::chown(path, 65534, 65534), 0);
        }
    }
    if (lockFile.startsWith("held") || lockFile == "console lock held") {
        const char *held = lockFile.startsWith("held") ? path : consoleLock;
        /* -o: only flock itself holds the lock; it ends when cat does. */
        holder.start("flock", {"-o", held, "cat"});
        QVERIFY(holder.waitForStarted());
        // That flock has started does not mean it has the lock yet, so this is polled before the
        // window makes its probe.
        QTRY_VERIFY(lockHeldByOther(held));
    } else if (lockFile == "directory") {
        QVERIFY(QDir().mkdir(path));
    }

    makeWindow(Options{});   /* "Start server on launch" set */
    QCOMPARE(window->state(), foreign ? ForeignServer : Started);
    QCOMPARE(takeLog(), logged.isEmpty() ? QStringList() : QStringList{logged});
    if (foreign) {
        QTest::qWait(200);
        QVERIFY(!running());
        QCOMPARE(recordedCommands(), QStringList());
        auto *button = widget<QPushButton>("restart_button");
        QCOMPARE(button->text(), QString("Start server"));
        QVERIFY(!button->isEnabled());
        QVERIFY(!fileAction(FileStartServer)->isEnabled());
        QVERIFY(!fileAction(FileRestartServer)->isEnabled());
        QCOMPARE(widget<QLabel>("uptime_label")->text(), QString());
        QCOMPARE(widget<QLabel>("twmips_text")->text(), QString());
        QCOMPARE(widget<QStackedWidget>("happening_stack")->currentWidget()->objectName(), QString("uptime_page"));
        const QString header = widget<QLabel>("logo_label")->text();
        const QString notice = "<br><br>The server has already been started by another program<br>"
                               "Please stop it using the program that started it and try again";
        QVERIFY2(header.endsWith(notice), qPrintable(header));
        // The notice is added to the header once, however often the state is applied.
        QCOMPARE(header.count(notice), 1);
        // Called directly, because a disabled button proves nothing about the slot behind it.
        QVERIFY(QMetaObject::invokeMethod(window, "toggleServer"));
        QCOMPARE(window->state(), ForeignServer);
        QVERIFY(!running());
    } else {
        QTRY_VERIFY(running());
        /* The probe leaves the file for the server to lock, mended. */
        QCOMPARE(QFile::permissions(path), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                               QFile::WriteUser | QFile::ReadGroup | QFile::WriteGroup);
        /* The window holds the console lock; its server does not inherit it. */
        QVERIFY(lockHeldByOther(consoleLock));
        const QString fds = QString("/proc/%1/fd").arg(window->process()->processId());
        for (const QFileInfo &fd : QDir(fds).entryInfoList(QDir::System))
            QVERIFY2(!fd.symLinkTarget().endsWith("servermanager.lock"), qPrintable(fd.symLinkTarget()));
    }
    // Deleted here and not in cleanup(), since giving up the console lock is part of what is
    // tested.
    delete window;
    window = nullptr;
    if (lockFile != "console lock held")
        QVERIFY(!lockHeldByOther(consoleLock));   /* given up with the window */
    if (lockFile == "held" || lockFile == "console lock held") {
        // cat sees the end of its input and exits, then flock does, and the lock is gone.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished());
    }
    // QFile::remove() at the top of the next row does not take away a directory.
    if (lockFile == "directory")
        QVERIFY(QDir().rmdir(path));
    if (lockFile == "another user's")
        QVERIFY(QFile::remove(path));
}

void TestServerControl::unsafeQuitEventIsNamedOnceAndTheCloseRequestStops()
{
    /* An empty file in the event's place, as anyone could leave it: the
     * window names it once and stops the server without it. */
    const char *file = "/dev/shm/sem.KXSERVER_QUIT_EVENT";
    ::unlink(file);
    // O_EXCL after the unlink makes sure that this is a new, empty file and not one that was there
    // before.
    int fd = ::open(file, O_CREAT | O_EXCL | O_WRONLY, 0600);
    QVERIFY(fd >= 0);
    ::close(fd);
    // Runs on every way out of the test, a failed check included.
    auto removeIt = qScopeGuard([file] { ::unlink(file); });   /* the later cases make their own */

    makeWindow(Options{});
    QCOMPARE(takeLog(), QStringList{"The image server's quit event cannot be used safely: "
                                     "/dev/shm/sem.KXSERVER_QUIT_EVENT is not a semaphore (0 bytes). The server "
                                     "is stopped by its close request alone"});
    QTRY_VERIFY(running());
    QSignalSpy finished(window->controller(), &ServerController::serverExited);   /* the exit handled */
    QVERIFY(QMetaObject::invokeMethod(window, "toggleServer"));
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(window->state(), Stopped);
    // A second launch in the same window, to show that the message about the event is not
    // repeated.
    QVERIFY(QMetaObject::invokeMethod(window, "toggleServer"));
    QTRY_VERIFY(running());
    const qint64 pid = window->process()->processId();
    delete window;
    window = nullptr;
    // Checked without waiting: the window's destructor returns after the server has ended.
    QVERIFY(processGone(pid));
    QCOMPARE(takeLog(), QStringList());   /* no crash, and said only once */
    QVERIFY(QFileInfo::exists(file));
    QCOMPARE(QFileInfo(file).size(), 0);   /* left as it was */
}

void TestServerControl::failedLaunchKeepsStoppedLook()
{
    const QString program = "bin/kxserver.exe", away = "bin/kxserver.exe.away";
    // Moved aside instead of deleted, because the other tests use the same installation.
    QVERIFY(QFile::rename(program, away));
    Options options;
    options.autostart = false;
    makeWindow(options);
    QSignalSpy failed(window->process(), &QProcess::errorOccurred);
    QSignalSpy started(window->process(), &QProcess::started);
    fileAction(FileStartServer)->trigger();
    QTRY_COMPARE(failed.count(), 1);
    // Put back before the checks that follow, so that a failure among them does not take the
    // program away from later tests.
    const bool restored = QFile::rename(away, program);
    QVERIFY(restored);
    QCOMPARE(started.count(), 0);
    // The state keeps the request, as after a crash, while the button and the menu go by the
    // process and offer another start.
    QCOMPARE(window->state(), Started);
    QCOMPARE(widget<QPushButton>("restart_button")->text(), QString("Start server"));
    QVERIFY(widget<QPushButton>("restart_button")->isEnabled());
    QCOMPARE(fileAction(FileStartServer)->text(), QString("Start server"));
    QVERIFY(!fileAction(FileRestartServer)->isEnabled());
    QCOMPARE(takeLog(), QStringList());   /* no crash notice, no log line */

    /* The operator can try again. */
    fileAction(FileStartServer)->trigger();
    QTRY_VERIFY(running());
}

void TestServerControl::windowDestroyedWhileRunning()
{
    // The test's own handle on the event, so that it can still be read after the window is gone.
    TWQuitEvent *quit = TWPlatformOpenQuitEvent("Global\\KXSERVER_QUIT_EVENT", -1, nullptr, 0);
    QVERIFY(quit);
    startAndFinishInitialisation();
    // Cleared once the server is up, so that finding it set below can be put down to the window's
    // destruction.
    TWPlatformResetQuitEvent(quit);
    const qint64 pid = window->process()->processId();
    QVERIFY(pid > 0);
    delete window;
    window = nullptr;
    QVERIFY(processGone(pid));
    QCOMPARE(TWPlatformIsQuitEventSet(quit), 1);
    QVERIFY(!lockHeldByOther("lock/kxserver.lock"));
    // Left set, the event could tell a server started later to quit.
    TWPlatformResetQuitEvent(quit);
    TWPlatformCloseQuitEvent(quit);
    QCOMPARE(takeLog(), QStringList());
}

// Makes a QApplication, which the widgets need, and the event loop that the process signals and
// timers depend on.
QTEST_MAIN(TestServerControl)
#include "test_servercontrol.moc"
