/*
 * The controller's state machine, without widgets.
 *
 * First the table's properties, which must hold whatever its rows: every
 * pair of state and event moves to a state or is refused, the moves the
 * operator relies on, and over every sequence of events after a start, no
 * exit ends Stopped unless a stop was asked for. Then the controller
 * itself in a temporary installation with the simulator as the image
 * server: sequences of operations and the states they pass, refusals in
 * the log, an exit whose last lines the logger is still holding (the
 * drain before the exit), and a server that stops on the quit event alone.
 */
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "console_installation.h"
#include "log_capture.h"
#include "servercontroller.h"
#include "twstatus.h"

Q_DECLARE_METATYPE(ServerState)

namespace {

constexpr ServerState kStates[] = {Started, Stopping, Restarting, Stopped, ForeignServer};
constexpr ServerEvent kEvents[] = {ServerEvent::LockHeldElsewhere, ServerEvent::Launch,        ServerEvent::StopAsked,
                                   ServerEvent::RestartAsked,      ServerEvent::ErrorReported, ServerEvent::Exited};
/* What may happen to a controller once its window is built. */
constexpr ServerEvent kRunningEvents[] = {ServerEvent::Launch, ServerEvent::StopAsked, ServerEvent::RestartAsked,
                                          ServerEvent::ErrorReported, ServerEvent::Exited};

QString pairName(ServerState from, ServerEvent event)
{
    return QStringLiteral("%1 by %2").arg(TWControllerStateName(from), serverEventName(event));
}

/* The state after event, the state unchanged when the table refuses it
 * (as the controller keeps it). */
ServerState apply(ServerState from, ServerEvent event)
{
    ServerState to = from;
    nextServerState(from, event, &to);
    return to;
}

/* Holds the logger thread for a while on a marked line of the server's
 * output: the lines after it reach the window only once it lets go. */
struct LoggerHolder {
    static constexpr char kMark[] = "hold the logger";
    std::atomic<int> held{0};
    int id = 0;
    LoggerHolder() { id = LogErrorAddClient(&LoggerHolder::onLog, this); }
    ~LoggerHolder() { LogErrorRemoveClient(id); }
    static int onLog(void *self, const char *, const char *, const char *text)
    {
        if (text && std::strstr(text, kMark)) {
            ++static_cast<LoggerHolder *>(self)->held;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        return 0;
    }
};

} // namespace

class TestServerState : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void everyPairMovesOrIsRefused();
    void movesTheOperatorReliesOn();
    void exitEndsStoppedOnlyAfterAStopRequest();

    void operations_data();
    void operations();
    void refusedMoveIsLogged();
    void exitWaitsForTheLinesTheLoggerHolds();
    void quitEventAloneStopsTheServer_data();
    void quitEventAloneStopsTheServer();

private:
    std::unique_ptr<ServerController> makeController();
    bool initialised() const { return controller && controller->processRunning() && controller->initProgress() == 11; }
    qint64 pid() const { return controller->process()->processId(); }
    QStringList takeLog();

    QTemporaryDir installation;
    std::unique_ptr<LogCapture> log;
    std::map<int, bool> options;
    std::unique_ptr<ServerController> controller;
};

/* ---- the table ------------------------------------------------------ */

void TestServerState::everyPairMovesOrIsRefused()
{
    for (ServerState from : kStates)
        for (ServerEvent event : kEvents) {
            ServerState to = ServerState(99);
            const bool moves = nextServerState(from, event, &to);
            const QString pair = pairName(from, event);
            if (moves)
                QVERIFY2(std::find(std::begin(kStates), std::end(kStates), to) != std::end(kStates),
                         qPrintable(pair + " moves to no state"));
            else
                QVERIFY2(to == ServerState(99), qPrintable(pair + " is refused but changed the state"));
        }
}

void TestServerState::movesTheOperatorReliesOn()
{
    for (ServerState from : kStates) {
        const QString name = TWControllerStateName(from);
        ServerState to;
        /* Restart and an error line are obeyed in every state. */
        QVERIFY2(nextServerState(from, ServerEvent::RestartAsked, &to) && to == Restarting, qPrintable(name));
        QVERIFY2(nextServerState(from, ServerEvent::ErrorReported, &to) && to == Stopping, qPrintable(name));
        /* A stop is obeyed wherever this console has a server to stop. */
        const bool stops = nextServerState(from, ServerEvent::StopAsked, &to);
        QVERIFY2(stops == (from != ForeignServer) && (!stops || to == Stopping), qPrintable(name));
        /* A launch starts a server, but never against a stop under way or
         * another program's server. */
        const bool launches = nextServerState(from, ServerEvent::Launch, &to);
        QVERIFY2(launches == (from != Stopping && from != ForeignServer) && (!launches || to == Started),
                 qPrintable(name));
        /* ForeignServer is found once, at construction, and no exit leaves
         * it or leads to it. */
        const bool foreign = nextServerState(from, ServerEvent::LockHeldElsewhere, &to);
        QVERIFY2(foreign == (from == Stopped) && (!foreign || to == ForeignServer), qPrintable(name));
        QVERIFY2(nextServerState(from, ServerEvent::Exited, &to) && (to == ForeignServer) == (from == ForeignServer),
                 qPrintable(name));
        /* An exit after a restart request is followed by a start. */
        if (from == Restarting)
            QVERIFY(to == Restarting && apply(to, ServerEvent::Launch) == Started);
    }
}

/* Every sequence of up to six events after a start. */
void TestServerState::exitEndsStoppedOnlyAfterAStopRequest()
{
    constexpr int kLength = 6, kKinds = int(std::size(kRunningEvents));
    int sequences = 1;
    for (int i = 0; i < kLength; ++i)
        sequences *= kKinds;
    for (int n = 0; n < sequences; ++n) {
        ServerState state = apply(Stopped, ServerEvent::Launch);
        bool stopAsked = false;      /* a stop since the last start */
        bool stopStands = false;     /* ... and no restart asked after it */
        QString trail = QStringLiteral("launch");
        for (int i = 0, code = n; i < kLength; ++i, code /= kKinds) {
            const ServerEvent event = kRunningEvents[code % kKinds];
            ServerState to;
            const bool moves = nextServerState(state, event, &to);
            trail += QStringLiteral(", ") + serverEventName(event);
            if (!moves)
                continue;
            if (event == ServerEvent::Launch)
                stopAsked = stopStands = false;
            if (event == ServerEvent::StopAsked || event == ServerEvent::ErrorReported)
                stopAsked = stopStands = true;
            if (event == ServerEvent::RestartAsked)
                stopStands = false;
            if (event == ServerEvent::Exited) {
                QVERIFY2(to != Stopped || stopAsked, qPrintable("Stopped without a stop request: " + trail));
                if (state != Stopped)
                    QVERIFY2(to == Stopped || !stopStands, qPrintable("a stop request not obeyed: " + trail));
            }
            state = to;
        }
    }
}

/* ---- the controller, without widgets -------------------------------- */

void TestServerState::initTestCase()
{
    QVERIFY(installation.isValid());
    const QString failed = enterSimulatorInstallation(installation.path());
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    log = std::make_unique<LogCapture>(nullptr, "Server Manager");
}

void TestServerState::init()
{
    qputenv("KXSIM_STEP_MS", "0");
    qputenv("KXSIM_SPEED_MS", "0");
    for (const char *name : {"KXSIM_RAW", "KXSIM_EXIT_WHEN_DONE", "KXSIM_ERROR"})
        qunsetenv(name);
    options = {{OptionAutostart, false}, {OptionAutorestart, false}, {OptionStartSlave, false}, {OptionSafemode, false}};
    takeLog();
}

void TestServerState::cleanup()
{
    if (controller) {
        controller->requestStopForShutdown(false);
        controller->waitForShutdown();
        controller->releaseConsoleLock();
    }
    controller.reset();
}

void TestServerState::cleanupTestCase()
{
    log.reset();
    TWMailShutdown();
    TWLogClose();
}

std::unique_ptr<ServerController> TestServerState::makeController()
{
    auto c = std::make_unique<ServerController>(TWInitGlobals(), [this](int id) { return options[id]; });
    c->initialise();
    return c;
}

QStringList TestServerState::takeLog()
{
    QStringList lines;
    for (const std::string &text : log->take())
        lines << QString::fromStdString(text);
    return lines;
}

void TestServerState::operations_data()
{
    /* start, toggle, restart, stop (the request alone), kill (SIGKILL to
     * the server), up (wait until it runs and is initialised), exit (wait
     * until its exit is complete) */
    QTest::addColumn<QString>("script");
    QTest::addColumn<QList<ServerState>>("passed");   /* every stateChanged, in order */
    QTest::addColumn<bool>("crash");
    QTest::newRow("crash") << "start up kill exit" << QList<ServerState>{Started, Started} << true;
    QTest::newRow("stop") << "start up toggle exit" << QList<ServerState>{Started, Stopping, Stopped} << false;
    QTest::newRow("stop request alone is no stop") << "start up stop exit" << QList<ServerState>{Started, Started}
                                                   << true;
    QTest::newRow("restart") << "start up restart exit up"
                             << QList<ServerState>{Started, Restarting, Restarting, Started} << false;
    QTest::newRow("restart, then stop before the exit")
        << "start up restart toggle exit" << QList<ServerState>{Started, Restarting, Stopping, Stopped} << false;
    QTest::newRow("stop, then restart before the exit")
        << "start up toggle restart exit up" << QList<ServerState>{Started, Stopping, Restarting, Restarting, Started}
        << false;
    QTest::newRow("restart while stopped starts at once") << "restart up" << QList<ServerState>{Restarting, Started}
                                                          << false;
    QTest::newRow("toggle while stopped starts") << "toggle up" << QList<ServerState>{Started} << false;
}

void TestServerState::operations()
{
    QFETCH(QString, script);
    QFETCH(QList<ServerState>, passed);
    QFETCH(bool, crash);
    controller = makeController();
    QSignalSpy changes(controller.get(), &ServerController::stateChanged);
    QSignalSpy exits(controller.get(), &ServerController::serverExited);
    for (const QString &step : script.split(' ')) {
        if (step == "start")
            controller->startServer();
        else if (step == "toggle")
            controller->toggleServer();
        else if (step == "restart")
            controller->restartServer();
        else if (step == "stop")
            controller->stopServer();
        else if (step == "kill")
            QCOMPARE(::kill(pid_t(pid()), SIGKILL), 0);
        else if (step == "up")
            QTRY_VERIFY_WITH_TIMEOUT(initialised(), 10000);
        else if (step == "exit")
            QTRY_COMPARE_WITH_TIMEOUT(exits.count(), 1, 10000);
    }
    QList<ServerState> seen;
    for (const QList<QVariant> &change : changes)
        seen << change.at(0).value<ServerState>();
    QCOMPARE(seen, passed);
    QCOMPARE(controller->state(), passed.last());
    QCOMPARE(takeLog().contains("Unexpected image server shutdown"), crash);
}

void TestServerState::refusedMoveIsLogged()
{
    /* A second console of the installation finds the console lock taken. */
    controller = makeController();
    auto second = makeController();
    QCOMPARE(second->state(), ForeignServer);
    /* Asked again, the move has no row: the state stays and the log file
     * (not the operator) is told. */
    const char refused[] = "state ForeignServer: no move for lock held elsewhere; the state stays";
    auto refusals = [&] {
        TWLogFlush();
        QFile file(QFile::decodeName(TWInitGlobals()->config.logFile));
        return file.open(QIODevice::ReadOnly) ? file.readAll().count(refused) : -1;
    };
    const int before = refusals();
    second->initialise();
    QCOMPARE(second->state(), ForeignServer);
    QCOMPARE(refusals(), before + 1);
    QCOMPARE(takeLog(), QStringList());
}

/* The server's error line and its exit come at once, but the logger is
 * held by a log client before the line: the exit must wait for it, or it
 * would be taken for a crash. */
void TestServerState::exitWaitsForTheLinesTheLoggerHolds()
{
    qputenv("KXSIM_RAW", QByteArray(LoggerHolder::kMark) + "\\n<error = Licence expired>\\n");
    qputenv("KXSIM_EXIT_WHEN_DONE", "1");
    options[OptionAutorestart] = true;
    LoggerHolder holder;
    controller = makeController();
    /* Carried on from the status file that earlier cases left. */
    const ServerCounters before = controller->counters();
    QStringList errors;
    ServerState stateAtError = Started;
    connect(controller.get(), &ServerController::serverError, this, [&](const QString &text) {
        errors << text;
        stateAtError = controller->state();
    });
    QSignalSpy exits(controller.get(), &ServerController::serverExited);
    controller->startServer();
    QTRY_COMPARE_WITH_TIMEOUT(exits.count(), 1, 10000);
    QVERIFY(holder.held > 0);
    QCOMPARE(errors, QStringList{"Licence expired"});
    QCOMPARE(stateAtError, Stopping);
    QCOMPARE(controller->state(), Stopped);
    QVERIFY(controller->findChildren<QTimer *>("restartTimer").isEmpty());
    QVERIFY(!takeLog().contains("Unexpected image server shutdown"));
    QCOMPARE(controller->counters().unexpectedExits, before.unexpectedExits);
    QCOMPARE(controller->counters().requestedStops, before.requestedStops + 1);
}

void TestServerState::quitEventAloneStopsTheServer_data()
{
    QTest::addColumn<bool>("consoleEnds");
    QTest::newRow("the operator's stop") << false;
    QTest::newRow("the console's end") << true;
}

/* A server that ignores SIGTERM: only the quit event stops it before the
 * console's wait runs out and kills it. */
void TestServerState::quitEventAloneStopsTheServer()
{
    QFETCH(bool, consoleEnds);
    const QString program = "bin/kxserver.exe", simulator = "bin/kxserver.exe.simulator";
    QVERIFY(QFile::rename(program, simulator));
    auto restore = qScopeGuard([&] {
        QFile::remove(program);
        QFile::rename(simulator, program);
    });
    QVERIFY(QFile::copy(TW_QUIT_EVENT_SERVER, program));
    controller = makeController();
    controller->startServer();
    QTRY_VERIFY_WITH_TIMEOUT(initialised(), 10000);
    QSignalSpy finished(controller->process(), &QProcess::finished);
    QElapsedTimer took;
    took.start();
    if (consoleEnds) {
        controller->requestStopForShutdown(true);
        controller->waitForShutdown();
    } else {
        controller->toggleServer();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    }
    QVERIFY2(took.elapsed() < 5000, "the server was not stopped through the quit event");
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(1).value<QProcess::ExitStatus>(), QProcess::NormalExit);   /* not killed */
    QCOMPARE(finished.at(0).at(0).toInt(), 0);
    QCOMPARE(controller->state(), Stopped);
}

QTEST_GUILESS_MAIN(TestServerState)
#include "test_serverstate.moc"
