/*
 * servercontroller.cpp - runs the image server as a child process and
 * decides what each exit means.
 *
 * The transitions of serverState are the table of serverstate.cpp; each
 * event is one function below, and every change goes through
 * setServerState(). Every function reads the state afresh: the view may
 * run nested event loops (its error box) around any of them.
 *
 * The output: the reader's threads parse and log it; the reader calls
 * notify when it holds state for the view, which is taken at most once a
 * frame (kFrameMs) and applied as one batch. The exit: the process's
 * finished() asks the reader to finish, and the exit is completed (its
 * move, the counters, the crash notice, serverSince) when the reader
 * reports drained, so that the server's last lines (an error line, above
 * all) take effect before it, as they were written. A reader whose log is
 * stalled does not hold the exit beyond kOutputDrainMs, and nothing here
 * joins a reader's thread: it is retired once drained, or when the
 * console ends.
 *
 * A stop request is the close request (SIGTERM) plus the named quit event
 * (when a safe one could be had).
 */
#include "servercontroller.h"

#include "consoleconstants.h"
#include "twplatform.h"
#include "twstatus.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace {

const char kSafeModeArgument[] = "-safe";
const char kConfigurationArgument[] = "etc/tw.conf";
constexpr int kStatusEveryMs = 1000;
constexpr int kQuietPastDelayS = 60;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

int crashNoticeLimit(const ServerGlobals *g) { return g ? g->config.mailCrashNoticeLimit : 3; }
int crashNoticeWindowS(const ServerGlobals *g) { return g ? g->config.mailCrashNoticeWindowS : 3600; }

} // namespace

/* Where the reader's threads post their calls: the controller, while it
 * lives. A reader that is retired may call after the controller is gone. */
struct ServerController::Mailbox {
    std::mutex mutex;
    ServerController *controller = nullptr;

    template <typename F> void post(F &&call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (controller)
            QMetaObject::invokeMethod(controller, std::forward<F>(call), Qt::QueuedConnection);
    }
};

ServerController::ServerController(ServerGlobals *globals, std::function<bool(int)> option, QObject *parent)
    : QObject(parent), globals(globals), option(std::move(option)), serverSince(now()),
      restartDelay(globals ? globals->config.serverRestartDelayS : 10),
      statusPath(globals ? globals->config.statusFile : ""), consoleStartTime(now()),
      mailbox(std::make_shared<Mailbox>()),
      crashLoop(crashNoticeLimit(globals), crashNoticeWindowS(globals) * 1000LL,
                (restartDelay + kQuietPastDelayS) * 1000LL)
{
    setObjectName(QStringLiteral("serverController"));
    mailbox->controller = this;

    connect(&serverProcess, &QProcess::started, this, [this] {
        emit serverStarted();
        /* Lines that came before the report of the start, in the next frame. */
        if (!frameTimer.isActive())
            frameTimer.start(kFrameMs);
    });
    connect(&serverProcess, &QProcess::finished, this, &ServerController::onProcessFinished);
    /* A launch that failed has no exit to come: its reader ends once it
     * has read the nothing its pipes hold. */
    connect(&serverProcess, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || !reader)
            return;
        reader->finish();
        retireReader(false);
    });

    frameTimer.setSingleShot(true);
    frameTimer.setTimerType(Qt::PreciseTimer);
    connect(&frameTimer, &QTimer::timeout, this, &ServerController::takeAndApplyBatch);
    drainBound.setSingleShot(true);
    connect(&drainBound, &QTimer::timeout, this, &ServerController::completeExit);
    statusTimer.setTimerType(Qt::PreciseTimer);
    connect(&statusTimer, &QTimer::timeout, this, [this] {
        refreshCrashLoop();   /* a loop ends by going quiet */
        publishStatus();
    });
    crashDigestTimer.setSingleShot(true);
    connect(&crashDigestTimer, &QTimer::timeout, this, &ServerController::crashDigestDue);
}

ServerController::~ServerController()
{
    {
        std::lock_guard<std::mutex> lock(mailbox->mutex);
        mailbox->controller = nullptr;
    }
    /* Normally gone already (waitForShutdown); never joined here. */
    retireAllReaders();
    serverProcess.disconnect(this);
}

void ServerController::initialise()
{
    /* Two consoles started together would both find the server lock free;
     * only the one that holds the console lock goes on to the probe. */
    consoleLockFd = takeConsoleLock();
    if (consoleLockFd < 0 || isServerRunningElsewhere())
        setServerState(ServerEvent::LockHeldElsewhere);
    else
        continueCounters();
    createQuitEvent();
    statusTimer.start(kStatusEveryMs);
}

bool ServerController::running() const
{
    return serverProcess.state() == QProcess::Running || exitPending;
}

/* ---- the events of the table ---------------------------------------- */

void ServerController::startServer()
{
    if (serverState == ForeignServer || running() || serverState == Stopping)
        return;
    progress = -1;
    emit aboutToLaunch();   /* not running yet: the stopped look, bar empty */

    const bool clusterNode = option(OptionStartSlave);
    const bool safeMode = option(OptionSafemode) && !clusterNode;   /* never a safe cluster node */
    const char *program = clusterNode ? kClusterNodeProgram : kServerProgram;
    QStringList arguments;
    if (safeMode)
        arguments << kSafeModeArgument;
    arguments << kConfigurationArgument;
    count.program = program;
    count.clusterNode = clusterNode;
    count.safeMode = safeMode;
    ++count.starts;
    setServerState(ServerEvent::Launch);

    /* The last server's reader may still drain its log: it goes on beside
     * the new one, and is ended once drained. */
    retireReader(false);
    const uint64_t mine = ++generation;
    std::weak_ptr<Mailbox> box = mailbox;
    auto post = [box](auto call) {
        if (auto b = box.lock())
            b->post(std::move(call));
    };
    reader = std::make_unique<ServerOutputReader>(
        count.output, [this, post, mine] { post([this, mine] { onOutputReady(mine); }); },
        [this, post, mine] { post([this, mine] { onDrained(mine); }); });
    const int outFd = reader->serverStdout(), errFd = reader->serverStderr();
    if (outFd < 0) {
        TWLogMessage("", "Server Manager", TW_LOG_ERROR, 1, 1,
                     "Cannot make the pipes for the image server's output: %s; its output is not read",
                     std::strerror(errno));
        /* Not into the process object's buffers either, which nothing reads. */
        serverProcess.setStandardOutputFile(QProcess::nullDevice());
        serverProcess.setStandardErrorFile(QProcess::nullDevice());
    } else {
        serverProcess.setProcessChannelMode(QProcess::ForwardedChannels);
    }
    /* Its pipes as its output, default signals, a process group of its own. */
    serverProcess.setChildProcessModifier([outFd, errFd] {
        if (outFd >= 0)
            TWPlatformPrepareServerProcess(outFd, errFd);
    });
    serverProcess.start(program, arguments, QIODevice::ReadWrite);
    /* The pipes were this start's only. */
    serverProcess.setChildProcessModifier({});
    serverProcess.setProcessChannelMode(QProcess::SeparateChannels);
    serverProcess.setStandardOutputFile(QString());
    serverProcess.setStandardErrorFile(QString());
    reader->closeServerEnds();
    reader->start();
    serverSince = now();
    tieUptimeClock();   /* the new start tied to the boot clock now */
}

void ServerController::startServerAfterCrash()
{
    const int64_t startsBefore = count.starts;
    startServer();   /* its guards decide */
    if (count.starts != startsBefore)
        ++count.automaticRestarts;
}

void ServerController::stopServer()
{
    if (serverState == ForeignServer || serverProcess.state() != QProcess::Running)
        return;
    serverProcess.terminate();
    setQuitEvent();
}

void ServerController::toggleServer()
{
    if (serverState == ForeignServer)
        return;
    if (running()) {
        setServerState(ServerEvent::StopAsked);
        stopServer();
    } else {
        startServer();
    }
}

void ServerController::restartServer()
{
    setServerState(ServerEvent::RestartAsked);
    if (!running())
        startServer();
    else
        stopServer();   /* the exit starts it again */
}

void ServerController::onProcessFinished(int code, QProcess::ExitStatus status)
{
    exitCode = code;
    exitStatus = status;
    exitPending = true;
    frameTimer.stop();
    if (!reader) {
        completeExit();
        return;
    }
    reader->finish();   /* drained comes as a queued call */
    drainBound.start(kOutputDrainMs);
}

void ServerController::onDrained(uint64_t from)
{
    if (from == generation && reader && exitPending) {
        completeExit();
        return;
    }
    /* An older server's reader, drained late: its lines are logged, its
     * tags too late for anyone. */
    auto it = std::find_if(draining.begin(), draining.end(), [from](const Draining &d) { return d.generation == from; });
    if (it != draining.end()) {
        ServerOutputReader::retire(std::move(it->reader));
        draining.erase(it);
    }
}

void ServerController::completeExit()
{
    if (!exitPending)
        return;
    drainBound.stop();
    /* What the server wrote before it ended takes effect first (an error
     * line makes the exit a requested stop). */
    takeAndApplyBatch();
    /* A reader that has drained has made its one drained call, handled
     * now or still queued: put aside, it would wait for another. One that
     * has not makes its call later, which ends it. */
    const bool drained = reader && reader->waitDrained(0);
    exitPending = false;
    progress = -1;
    emit serverExited();   /* the process has left the running state */

    retireReader(drained);
    const ServerState before = serverState;
    countExit(before, exitStatus, exitCode);
    setServerState(ServerEvent::Exited);
    switch (before) {
    case Started:   /* not asked for: a crash */
        crashed();
        if (option(OptionAutorestart)) {
            TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 1, "%s restarting it in %d seconds",
                         kUnexpectedShutdownText, restartDelay);
            scheduleRestart();
        } else {
            TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 1, "%s", kUnexpectedShutdownText);
        }
        break;
    case Restarting:
        startServer();
        break;
    case Stopping:
    case Stopped:
    case ForeignServer:
        break;
    }
    serverSince = now();
    tieUptimeClock();
    publishStatus();
}

void ServerController::retireReader(bool drained)
{
    if (!reader)
        return;
    if (drained)
        ServerOutputReader::retire(std::move(reader));
    else
        draining.push_back({generation, std::move(reader)});
    reader.reset();
}

void ServerController::retireAllReaders()
{
    retireReader(false);
    for (Draining &d : draining)
        ServerOutputReader::retire(std::move(d.reader));
    draining.clear();
}

void ServerController::countExit(ServerState before, QProcess::ExitStatus status, int code)
{
    if (before == Stopping || before == Restarting) {
        ++count.requestedStops;
    } else if (before == Started) {
        ++count.unexpectedExits;
        count.lastUnexpectedExitTime = now();
        /* A signal's number is the exit code QProcess reports for a crash. */
        const bool signalled = status == QProcess::CrashExit;
        count.lastUnexpectedExitCode = signalled ? -1 : code;
        count.lastUnexpectedExitSignal = signalled ? code : 0;
    }
}

void ServerController::setServerState(ServerEvent event)
{
    ServerState to;
    /* File only: the operator's boxes are for what needs the operator. */
    if (!nextServerState(serverState, event, &to)) {
        TWLogMessage("", "Server Manager", TW_LOG_ERROR, 1, 0, "state %s: no move for %s; the state stays",
                     TWControllerStateName(serverState), serverEventName(event));
        return;
    }
    TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 0, "state %s -> %s (%s)", TWControllerStateName(serverState),
                 TWControllerStateName(to), serverEventName(event));
    serverState = to;
    publishStatus();
    emit stateChanged(serverState);
}

/* One timer per crash, so two crashes within the delay each get their
 * restart, as with a plain single shot. Not cancelled by anything;
 * startServer()'s guards decide. A named child, so that a test can fire it
 * instead of waiting. Precise: a coarse timer may fire up to 5 % early. */
void ServerController::scheduleRestart()
{
    auto *timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("restartTimer"));
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &ServerController::startServerAfterCrash);
    connect(timer, &QTimer::timeout, timer, &QObject::deleteLater);
    timer->start(restartDelay * 1000);
}

/* ---- the output ----------------------------------------------------- */

void ServerController::onOutputReady(uint64_t from)
{
    if (from != generation || frameTimer.isActive())
        return;
    frameTimer.start(kFrameMs);
}

void ServerController::takeAndApplyBatch()
{
    /* The reader may be quicker than the process object's report of the
     * start, which shows the running look: the lines wait for it. */
    if (!reader || serverProcess.state() == QProcess::Starting)
        return;
    ServerOutputBatch batch;
    if (reader->takeBatch(&batch))
        applyBatch(batch);
}

void ServerController::applyBatch(const ServerOutputBatch &batch)
{
    if (batch.hasStep) {
        if (batch.step < 0)
            progress = kInitComplete;
        else if (batch.step <= kInitComplete)
            progress = batch.step;   /* the bar keeps its value for numbers beyond */
        if (batch.passedUptimeRestart) {
            serverSince = now();
            tieUptimeClock();
        }
    }
    if (batch.hasSpeed) {
        /* The status file takes the number the read-out starts with. */
        bool isNumber = false;
        const double number = batch.speed.trimmed().section(QLatin1Char(' '), 0, 0).toDouble(&isNumber);
        count.speedKnown = isNumber;
        count.speed = isNumber ? number : 0;
    }
    /* The exit that follows an error line is a requested stop: no notice,
     * no restart. */
    if (!batch.errors.isEmpty())
        setServerState(ServerEvent::ErrorReported);
    if (batch.errorsOmitted > 0)
        TWLogMessage("", "Server Manager", TW_LOG_ERROR, 1, 0,
                     "%lld more error lines of the image server are in the log only",
                     static_cast<long long>(batch.errorsOmitted));
    emit outputApplied(batch);
    for (const QString &error : batch.errors)
        emit serverError(error);
}

/* ---- the console's own end ------------------------------------------ */

void ServerController::requestStopForShutdown(bool runEvents)
{
    if (serverProcess.state() != QProcess::Running)
        return;
    setServerState(ServerEvent::StopAsked);
    serverProcess.terminate();
    setQuitEvent();
    if (!runEvents)
        return;
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

void ServerController::waitForShutdown()
{
    serverProcess.waitForFinished(kWaitAtDestructionMs);
    /* A server that ignored both stop requests goes now, as it would with
     * the process object; nothing of it may outlive the console. */
    if (serverProcess.state() != QProcess::NotRunning) {
        serverProcess.kill();
        serverProcess.waitForFinished(-1);
    }
    /* The console's own end may wait, boundedly, for the last lines. */
    if (exitPending) {
        if (reader)
            reader->waitDrained(kOutputDrainMs);
        completeExit();
    }
    retireAllReaders();
}

void ServerController::releaseConsoleLock()
{
    if (consoleLockFd >= 0)
        TW_close(consoleLockFd);   /* only once its server is gone */
    consoleLockFd = -1;
}

/* ---- uptime and crash loop ------------------------------------------ */

/* serverSince is wall-clock time, for what a person reads; each new value
 * is tied to the boot clock the first time it is seen, so that the uptime
 * counts on a clock that a step of the wall clock leaves alone. */
void ServerController::tieUptimeClock()
{
    const int64_t nowBoot = TWBootClockMs();
    if (!uptimeTied || serverSince != uptimeSince) {
        /* Seen within a second of being set: the wall clock's part is
         * that second at most, and never negative. */
        const int64_t wallAgo = std::clamp<int64_t>(now() - serverSince, 0, 1);
        uptimeBaseBootMs = nowBoot - wallAgo * 1000;
        uptimeSince = serverSince;
        uptimeTied = true;
    }
}

int64_t ServerController::uptimeSeconds()
{
    tieUptimeClock();   /* tied even while stopped */
    return running() ? (TWBootClockMs() - uptimeBaseBootMs) / 1000 : 0;
}

/* A crash loop mails one digest instead of a notice per crash. */
void ServerController::crashed()
{
    const int64_t nowMs = TWBootClockMs();
    if (crashLoop.crash(nowMs, count.lastUnexpectedExitTime, count.lastUnexpectedExitCode,
                        count.lastUnexpectedExitSignal))
        sendCrashNotification(this);
    else
        TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 0,
                     "Crash loop: %d unexpected shutdowns within %d s; this one goes into the digest",
                     crashLoop.crashesInWindow(nowMs), crashNoticeWindowS(globals));
    rearmCrashLoop(nowMs);
}

void ServerController::crashDigestDue()
{
    const int64_t nowMs = TWBootClockMs();
    CrashDigest digest;
    if (crashLoop.takeDigest(nowMs, &digest)) {
        sendCrashDigest(digest, option(OptionAutorestart) ? restartDelay : 0);
        TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 0,
                     "Crash loop digest mailed: %lld unexpected shutdowns held back%s",
                     static_cast<long long>(digest.count), digest.loopEnded ? "; the loop has ended" : "");
    }
    rearmCrashLoop(nowMs);
}

void ServerController::rearmCrashLoop(int64_t nowMs)
{
    const int64_t next = crashLoop.nextDueMs();
    if (next < 0)
        crashDigestTimer.stop();
    else
        crashDigestTimer.start(static_cast<int>(std::clamp<int64_t>(next - nowMs, 0, INT32_MAX)));
    refreshCrashLoop();
}

void ServerController::refreshCrashLoop()
{
    bool inLoop = false;
    const int crashes = crashLoopCrashes(&inLoop);
    if (inLoop == shownInLoop && crashes == shownCrashes)
        return;
    shownInLoop = inLoop;
    shownCrashes = crashes;
    emit crashLoopChanged(inLoop, crashes);
}

int ServerController::crashLoopCrashes(bool *inLoop)
{
    const int64_t nowMs = TWBootClockMs();
    *inLoop = count.unexpectedExits > 0 && crashLoop.inLoop(nowMs);
    return count.unexpectedExits > 0 ? crashLoop.crashesInWindow(nowMs) : 0;
}
