/*
 * supervisor.cpp - the controller under the [service] keys, and its
 * control socket's commands and state.
 */
#include "supervisor.h"

#include "servicelink.h"
#include "twstatus.h"

#include <QProcess>

#include <algorithm>
#include <unistd.h>

namespace {

const char kContext[] = "Server supervisor";
constexpr int kStateEveryMs = 1000;   /* the uptime moves */
constexpr int kTextMax = 200;         /* characters of a status or speed text passed on */

// Maps the controller's option ids to the [service] keys. The configuration is read on each call,
// so a changed value shows at the controller's next question. Any nonzero number counts as on.
bool serviceOption(const ServerGlobals *g, int id)
{
    switch (id) {
    case OptionAutostart:
        return true;   /* the supervisor is there to run the server */
    case OptionAutorestart:
        return g->config.serviceRestartOnCrash != 0;
    case OptionStartSlave:
        return g->config.serviceClusterNode != 0;
    case OptionSafemode:
        return g->config.serviceSafeMode != 0;
    }
    // An id without a case above reads as switched off.
    return false;
}

/* Server text for an event line: printable ASCII, bounded. */
QByteArray eventText(const QString &text)
{
    // The limit of 200 counts UTF-16 units before the conversion, so the UTF-8 result can have
    // more bytes than that.
    QByteArray out = text.left(200).toUtf8();
    // Works on bytes, so a two-byte letter such as é comes out as two question marks. A line break
    // is replaced too, which keeps an event on one line. Bytes from 0x80 up are caught whether
    // char is signed (below 0x20) or unsigned (above 0x7e).
    for (char &c : out)
        if (c < 0x20 || c > 0x7e)
            c = '?';
    return out;
}

} // namespace

// Wires the controller's signals to the socket: news is published as state or sent as an event,
// then settle() answers the requests it has fulfilled. Nothing is launched and the timer stays
// idle until begin(). The option callback keeps the globals pointer, so the globals must outlive
// the supervisor.
Supervisor::Supervisor(ServerGlobals *globals, QObject *parent)
    : QObject(parent), globals(globals), controller(globals, [globals](int id) { return serviceOption(globals, id); })
{
    connect(&socket, &ControlSocket::commandReceived, this, &Supervisor::onCommand);
    // The state line is renewed before settle(), so a client told "stopped" does not find the
    // older state published.
    connect(&controller, &ServerController::stateChanged, this, [this] {
        publish();
        settle(false, false);
    });
    connect(&controller, &ServerController::serverStarted, this, [this] {
        publish();
        socket.sendEvent("started pid=" + QByteArray::number(controller.process()->processId()));
        settle(true, false);
    });
    // An exit while the state is still Started was not preceded by a stop, so it is reported as a
    // crash.
    connect(&controller, &ServerController::serverExited, this, [this] {
        socket.sendEvent(controller.state() == Started ? "crashed" : "exited");
    });
    // Texts of the previous run must not appear in the state of the new one.
    connect(&controller, &ServerController::aboutToLaunch, this, [this] {
        statusText.clear();
        speedText.clear();
    });
    connect(&controller, &ServerController::outputApplied, this, [this](const ServerOutputBatch &batch) {
        // Unchanged keeps the last text, Show replaces it, and any other value empties it.
        if (batch.statusBar != ServerOutputBatch::StatusBar::Unchanged)
            statusText = batch.statusBar == ServerOutputBatch::StatusBar::Show ? batch.statusBarText.left(kTextMax)
                                                                             : QString();
        if (batch.hasSpeed)
            speedText = batch.speed.left(kTextMax);
        publish();
    });
    connect(&controller, &ServerController::serverError, this,
            [this](const QString &text) { socket.sendEvent("error " + eventText(text)); });
    // Only FailedToStart means that no process came up. QProcess also reports errors such as a
    // crash here, and those must not answer a waiting Start or Restart as a failed launch.
    connect(controller.process(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            settle(false, true);
    });
    stateTimer.setInterval(kStateEveryMs);
    connect(&stateTimer, &QTimer::timeout, this, &Supervisor::publish);
}

// On false neither the socket, the timer nor the server has been started, and the caller leaves
// without calling end().
bool Supervisor::begin()
{
    controller.initialise();
    if (controller.state() == ForeignServer) {
        TWLogMessage("", kContext, TW_LOG_ERROR, 1, 1,
                     "Another console or supervisor holds this installation's server; the supervisor ends");
        return false;
    }
    QString why;
    if (!socket.listen(QString::fromLatin1(kControlSocketPath), TWInstallationGroup(), &why))
        TWLogMessage("", kContext, TW_LOG_ERROR, 1, 1, "No control socket: %s; the server runs without one",
                     qPrintable(why));
    publish();
    stateTimer.start();
    TWLogMessage("", kContext, TW_LOG_INFO, 1, 1, "Supervisor started (pid %d): starting the image server",
                 static_cast<int>(getpid()));
    controller.startServer();
    return true;
}

// The order matters: with the socket closed first, no Start command can arrive during the
// shutdown, and the console lock is given up only after the wait, so that another console cannot
// take over while the server is still stopping.
void Supervisor::end()
{
    stateTimer.stop();
    socket.close();   /* nothing more is taken; a pending answer is lost */
    controller.requestStopForShutdown(true);
    closeQuitEvent();
    controller.waitForShutdown();
    controller.releaseConsoleLock();
    TWLogMessage("", kContext, TW_LOG_INFO, 1, 1, "Supervisor ended: the image server is stopped");
}

void Supervisor::onCommand(uint64_t request, ControlCommand command, const QString &)
{
    const bool running = controller.running();
    switch (command) {
    case ControlCommand::Start:
        if (running) {
            socket.reply(request, ControlOutcome::Done, "already running");
            return;
        }
        controller.startServer();
        // QProcess leaves NotRunning as soon as a launch begins, so this state means none is under
        // way. The request is not queued yet, so settle() cannot answer it a second time.
        if (controller.process()->state() == QProcess::NotRunning) {
            socket.reply(request, ControlOutcome::Failed,
                         QByteArray("not started in state ") + TWControllerStateName(controller.state()));
            return;
        }
        pending.push_back({request, command});
        break;
    case ControlCommand::Stop:
        if (!running) {
            socket.reply(request, ControlOutcome::NotRunning, "the server is not running");
            return;
        }
        // Queued before the call, so that a state change signalled from within it already finds
        // the request. The check above matters because the call is a toggle.
        pending.push_back({request, command});
        controller.toggleServer();   /* Stopping, and the stop request */
        break;
    case ControlCommand::Restart:
        pending.push_back({request, command});
        controller.restartServer();
        break;
    }
    settle(false, false);   /* a launch may have failed at once */
}

/* Answers what the controller's news has carried out. */
void Supervisor::settle(bool started, bool launchFailed)
{
    const bool running = controller.running();
    // Both views must agree before a Stop is answered: the controller's and that of the process
    // itself.
    const bool down = !running && controller.process()->state() == QProcess::NotRunning;
    // Replies as a side effect and returns true when the request is finished. With both flags
    // false only a Stop can be answered; a Restart passing through Stopped therefore keeps waiting
    // for the new process.
    auto answered = [&](const Pending &p) {
        if (launchFailed && p.command != ControlCommand::Stop) {
            socket.reply(p.request, ControlOutcome::Failed, "the server could not be launched");
            return true;
        }
        if (started && p.command != ControlCommand::Stop) {
            socket.reply(p.request, ControlOutcome::Done,
                         "running, pid " + QByteArray::number(controller.process()->processId()));
            return true;
        }
        if (p.command == ControlCommand::Stop && down && controller.state() == Stopped) {
            socket.reply(p.request, ControlOutcome::Done, "stopped");
            return true;
        }
        return false;
    };
    // One event may answer several requests: two queued Starts both receive the same pid. The
    // predicate runs once per entry, so none gets two replies.
    pending.erase(std::remove_if(pending.begin(), pending.end(), answered), pending.end());
}

// Builds the whole state as one line of key=value fields parted by spaces, which is why the free
// texts are encoded first.
void Supervisor::publish()
{
    const ServerCounters &c = controller.counters();
    QByteArray line = QByteArray("state=") + TWControllerStateName(controller.state());
    line += " running=" + QByteArray::number(controller.running() ? 1 : 0);
    line += " pid=" + QByteArray::number(controller.running() ? controller.process()->processId() : 0);
    // A negative progress is published as 0.
    line += " progress=" + QByteArray::number(std::max(controller.initProgress(), 0));
    line += " since=" + QByteArray::number(static_cast<qlonglong>(controller.since()));
    line += " uptime=" + QByteArray::number(static_cast<qlonglong>(controller.uptimeSeconds()));
    line += " port=" + QByteArray::number(globals->config.serverPort);
    // A dash tells an unknown speed from a measured 0.
    line += " speed=" + (c.speedKnown ? QByteArray::number(c.speed) : QByteArray("-"));
    line += " speedtext=" + encodeStateText(speedText);
    line += " status=" + encodeStateText(statusText);
    // This field and the next show the configuration as it is now, which may differ from what a
    // running server was launched with.
    line += " cluster=" + QByteArray::number(serviceOption(globals, OptionStartSlave) ? 1 : 0);
    line += " safe=" + QByteArray::number(serviceOption(globals, OptionSafemode) ? 1 : 0);
    line += " starts=" + QByteArray::number(static_cast<qlonglong>(c.starts));
    line += " crashes=" + QByteArray::number(static_cast<qlonglong>(c.unexpectedExits));
    socket.setState(line);
}
