/*
 * servercontrol.cpp - runs the image server as a child process, decides
 * what each exit means and keeps the panel, the button and the File menu
 * in step with it; the quit event and the lock probe shared with the
 * image server.
 *
 * The transitions of serverState are the table of serverstate.cpp; each
 * event is one function below, and every change goes through
 * setServerState(). Every function reads the state afresh, because the
 * error box and the destructor run nested event loops.
 *
 * A stop request is the close request (SIGTERM) plus the named quit event
 * (when a safe one could be had).
 *
 * One console per installation controls the server: the one that holds
 * the console lock for its whole life. The server lock is only probed.
 */
#include "consoleconstants.h"
#include "crashnotice.h"
#include "servermanager.h"
#include "twplatform.h"
#include "twstatus.h"
#include "ui_servermanager.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

const char kSafeModeArgument[] = "-safe";
const char kConfigurationArgument[] = "etc/tw.conf";
const char kServerLockFile[] = "lock/kxserver.lock";
/* Held by the one console that controls the installation's server. */
const char kConsoleLockFile[] = "lock/servermanager.lock";
const char kQuitEventName[] = "Global\\KXSERVER_QUIT_EVENT";
constexpr int kWaitAtDestructionMs = 30000;
/* How long the exit waits for the output the server left to be read: what
 * a pipe holds is parsed in milliseconds, unless the log's disk is stalled. */
constexpr int kOutputDrainMs = 2000;
constexpr int kOutputFrameMs = 16;

/* One per program, not one per window. */
TWQuitEvent *quitEventHandle = nullptr;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

void enableAction(QAction *action, bool enabled)
{
    if (action)
        action->setEnabled(enabled);
}

/* A crash loop mails one digest instead of a notice per crash; the
 * window's named child holds the count, the timer of the digest and the
 * status bar's permanent label, which no status message covers. */
class CrashLoopGuard : public QObject {
public:
    static constexpr int kQuietPastDelayS = 60;

    explicit CrashLoopGuard(ServerManager *window)
        : QObject(window), window_(window), loop_(limit(), windowS() * 1000LL,
                                                 (window->restartDelaySeconds() + kQuietPastDelayS) * 1000LL)
    {
        setObjectName(QStringLiteral("crashLoop"));
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, &CrashLoopGuard::due);
        label_ = new QLabel(window);
        label_->setObjectName(QStringLiteral("crashLoopLabel"));
        label_->hide();
        window->statusBar()->addPermanentWidget(label_);
    }

    static CrashLoopGuard *find(ServerManager *window)
    {
        return static_cast<CrashLoopGuard *>(
            window->findChild<QObject *>(QStringLiteral("crashLoop"), Qt::FindDirectChildrenOnly));
    }
    static CrashLoopGuard *of(ServerManager *window)
    {
        CrashLoopGuard *guard = find(window);
        return guard ? guard : new CrashLoopGuard(window);
    }

    /* Every unexpected exit: its notice mailed, or counted for the digest. */
    void crash(int64_t wallTime, int64_t code, int64_t signal)
    {
        const int64_t now = TWBootClockMs();
        if (loop_.crash(now, wallTime, code, signal))
            sendCrashNotification(window_);
        else
            TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 0,
                         "Crash loop: %d unexpected shutdowns within %d s; this one goes into the digest",
                         loop_.crashesInWindow(now), windowS());
        rearm(now);
    }

    /* Refreshes the label; what the status file says. */
    bool inLoop(int *crashes)
    {
        const int64_t now = TWBootClockMs();
        const bool looping = loop_.inLoop(now);
        *crashes = loop_.crashesInWindow(now);
        label_->setText(looping ? crashLoopStatusText(*crashes, windowS()) : QString());
        label_->setVisible(looping);
        return looping;
    }

private:
    /* The process's one configuration, read at start-up. */
    static int limit() { return TWInitGlobals() ? TWInitGlobals()->config.mailCrashNoticeLimit : 3; }
    static int windowS() { return TWInitGlobals() ? TWInitGlobals()->config.mailCrashNoticeWindowS : 3600; }

    void due()
    {
        const int64_t now = TWBootClockMs();
        CrashDigest digest;
        if (loop_.takeDigest(now, &digest)) {
            const int delay = window_->isOptionChecked(OptionAutorestart) ? window_->restartDelaySeconds() : 0;
            sendCrashDigest(digest, delay);
            TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 0,
                         "Crash loop digest mailed: %lld unexpected shutdowns held back%s",
                         static_cast<long long>(digest.count), digest.loopEnded ? "; the loop has ended" : "");
        }
        rearm(now);
    }

    void rearm(int64_t now)
    {
        const int64_t next = loop_.nextDueMs();
        if (next < 0)
            timer_.stop();
        else
            timer_.start(static_cast<int>(std::clamp<int64_t>(next - now, 0, INT32_MAX)));
        int crashes;
        inLoop(&crashes);
    }

    ServerManager *window_;
    CrashLoop loop_;
    QTimer timer_;   /* on the monotonic clock, as every QTimer */
    QLabel *label_;
};

/* serverSince is wall-clock time, for what a person reads; it is set
 * here, by the output parser (step 10) and at construction. Each new
 * value is tied to the boot clock the first time this sees it, so that
 * the uptime counts on a clock that a step of the wall clock leaves alone. */
class UptimeClock : public QObject {
public:
    explicit UptimeClock(QObject *parent) : QObject(parent) { setObjectName(QStringLiteral("uptimeClock")); }
    int64_t seconds(int64_t since)
    {
        const int64_t nowBoot = TWBootClockMs();
        if (!tied_ || since != since_) {
            /* Seen within a second of being set: the wall clock's part is
             * that second at most, and never negative. */
            const int64_t wallAgo = std::clamp<int64_t>(static_cast<int64_t>(std::time(nullptr)) - since, 0, 1);
            baseBootMs_ = nowBoot - wallAgo * 1000;
            since_ = since;
            tied_ = true;
        }
        return (nowBoot - baseBootMs_) / 1000;
    }

private:
    bool tied_ = false;
    int64_t since_ = 0, baseBootMs_ = 0;
};

} // namespace

int64_t serverUptimeSeconds(ServerManager *window)
{
    auto *clock = static_cast<UptimeClock *>(
        window->findChild<QObject *>(QStringLiteral("uptimeClock"), Qt::FindDirectChildrenOnly));
    if (!clock)
        clock = new UptimeClock(window);
    const int64_t seconds = clock->seconds(window->since());   /* tied even while stopped */
    return window->process()->state() == QProcess::Running ? seconds : 0;
}

int crashLoopCrashes(ServerManager *window, bool *inLoop)
{
    int crashes = 0;
    *inLoop = false;
    /* Made by the first crash, when the window is whole: not by a status
     * published while it is still being built. */
    if (auto *guard = CrashLoopGuard::find(window))
        *inLoop = guard->inLoop(&crashes);
    return crashes;
}

/* ---- the events of the table ---------------------------------------- */

void ServerManager::startServer()
{
    if (serverState == ForeignServer || serverProcess.state() == QProcess::Running || serverState == Stopping)
        return;
    refreshPanelHeader();
    updateServerStatus();   /* not running yet: the stopped look, bar empty */

    const bool clusterNode = isOptionChecked(OptionStartSlave);
    const bool safeMode = isOptionChecked(OptionSafemode) && !clusterNode;   /* never a safe cluster node */
    const char *program = clusterNode ? kClusterNodeProgram : kServerProgram;
    QStringList arguments;
    if (safeMode)
        arguments << kSafeModeArgument;
    arguments << kConfigurationArgument;
    counters.program = program;
    counters.clusterNode = clusterNode;
    counters.safeMode = safeMode;
    ++counters.starts;
    setServerState(ServerEvent::Launch);
    /* The output goes to pipes of the reader's own, read off this thread;
     * the process object keeps the server's standard input. */
    ServerOutputReader::retire(std::move(outputReader));
    outputReader = std::make_unique<ServerOutputReader>(
        counters.output,
        /* One take a frame at most: a flood of tags costs the window a batch a frame. */
        [this] {
            QMetaObject::invokeMethod(
                this, [this] { QTimer::singleShot(kOutputFrameMs, this, &ServerManager::deliverOutputEvents); },
                Qt::QueuedConnection);
        },
        [] {});
    const int outFd = outputReader->serverStdout(), errFd = outputReader->serverStderr();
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
    outputReader->closeServerEnds();
    outputReader->start();
    serverSince = now();
    serverUptimeSeconds(this);   /* ties the new start to the boot clock now */
}

void ServerManager::startServerAfterCrash()
{
    const int64_t startsBefore = counters.starts;
    startServer();   /* its guards decide */
    if (counters.starts != startsBefore)
        ++counters.automaticRestarts;
}

void ServerManager::stopServer()
{
    if (serverState == ForeignServer || serverProcess.state() != QProcess::Running)
        return;
    serverProcess.terminate();
    setQuitEvent();
}

void ServerManager::toggleServer()
{
    if (serverState == ForeignServer)
        return;
    if (serverProcess.state() == QProcess::Running) {
        setServerState(ServerEvent::StopAsked);
        stopServer();
    } else {
        startServer();
    }
}

void ServerManager::appMenu_restartServer()
{
    setServerState(ServerEvent::RestartAsked);
    if (serverProcess.state() != QProcess::Running)
        startServer();
    else
        stopServer();   /* serverExited() starts it again */
}

void ServerManager::serverExited()
{
    /* As the process object read its pipes to the end before it reported
     * the exit: the output the server left is parsed and its tagged lines
     * take effect first (an error line makes the exit a requested stop). */
    if (outputReader) {
        outputReader->finish();
        outputReader->waitDrained(kOutputDrainMs);
        deliverOutputEvents();
    }
    refreshPanelHeader();
    updateServerStatus();   /* the process has left the running state */

    const ServerState before = serverState;
    countExit(before);
    setServerState(ServerEvent::Exited);
    switch (before) {
    case Started:   /* not asked for: a crash */
        CrashLoopGuard::of(this)->crash(counters.lastUnexpectedExitTime, counters.lastUnexpectedExitCode,
                                        counters.lastUnexpectedExitSignal);
        if (isOptionChecked(OptionAutorestart)) {
            TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 1,
                         "%s restarting it in %d seconds", kUnexpectedShutdownText, restartDelay);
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
    serverUptimeSeconds(this);
}

void ServerManager::countExit(ServerState before)
{
    if (before == Stopping || before == Restarting) {
        ++counters.requestedStops;
    } else if (before == Started) {
        ++counters.unexpectedExits;
        counters.lastUnexpectedExitTime = now();
        /* A signal's number is the exit code QProcess reports for a crash. */
        const bool signalled = serverProcess.exitStatus() == QProcess::CrashExit;
        counters.lastUnexpectedExitCode = signalled ? -1 : serverProcess.exitCode();
        counters.lastUnexpectedExitSignal = signalled ? serverProcess.exitCode() : 0;
    }
}

void ServerManager::setServerState(ServerEvent event)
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
}

/* One timer per crash, so two crashes within the delay each get their
 * restart, as with a plain single shot. Not cancelled by anything;
 * startServer()'s guards decide. A named child, so that a test can fire it
 * instead of waiting. Precise: a coarse timer may fire up to 5 % early. */
void ServerManager::scheduleRestart()
{
    auto *timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("restartTimer"));
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &ServerManager::startServerAfterCrash);
    connect(timer, &QTimer::timeout, timer, &QObject::deleteLater);
    timer->start(restartDelay * 1000);
}

/* ---- the window's looks --------------------------------------------- */

void ServerManager::updateServerStatus()
{
    QAction *startStopAction = findMenuAction(fileMenu, FileStartServer);
    QAction *restartAction = findMenuAction(fileMenu, FileRestartServer);

    enableAction(startStopAction, true);
    ui->restart_button->setEnabled(true);

    if (serverProcess.state() == QProcess::Running) {
        enableAction(restartAction, true);
        ui->restart_button->setText(tr("Stop server"));
        /* The options as they are now, not as the server was started. */
        ui->safe_mode_label->setVisible(isOptionChecked(OptionSafemode) && !isOptionChecked(OptionStartSlave));
        if (ui->init_progress->value() == kInitComplete) {
            ui->happening_stack->setCurrentWidget(ui->uptime_page);
            if (isOptionChecked(OptionStartSlave))
                statusBar()->showMessage(tr("Started as cluster node"));
        } else {
            ui->happening_stack->setCurrentWidget(ui->init_page);
        }
    } else {
        enableAction(restartAction, false);
        ui->restart_button->setText(tr("Start server"));
        ui->safe_mode_label->hide();
        ui->happening_stack->setCurrentWidget(ui->uptime_page);
        ui->init_progress->setRange(0, kInitComplete);
        ui->init_progress->reset();
        statusBar()->clearMessage();
        ui->twmips_text->clear();
    }
    if (startStopAction)
        startStopAction->setText(ui->restart_button->text());
    refreshUptime();

    if (serverState == ForeignServer) {
        ui->uptime_label->clear();
        ui->twmips_text->clear();
        ui->happening_stack->setCurrentWidget(ui->uptime_page);
        ui->restart_button->setEnabled(false);
        enableAction(restartAction, false);
        enableAction(startStopAction, false);
        /* refreshPanelHeader() rebuilt the header just before, so the
         * notice stands once below it. */
        ui->logo_label->setText(ui->logo_label->text() + "<br>" + "<br>" +
                                "The server has already been started by another program<br>" +
                                "Please stop it using the program that started it and try again");
    }
}

/* ---- window destruction --------------------------------------------- */

void ServerManager::shutdownServerRequestStop()
{
    if (serverProcess.state() != QProcess::Running)
        return;
    setServerState(ServerEvent::StopAsked);
    serverProcess.terminate();
    setQuitEvent();
    if (withoutEventLoop)
        return;
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

void ServerManager::shutdownServerWait()
{
    serverProcess.waitForFinished(kWaitAtDestructionMs);
    /* A server that ignored both stop requests goes now, as it would with
     * the process object; nothing of it may outlive the window. */
    if (serverProcess.state() != QProcess::NotRunning) {
        serverProcess.kill();
        serverProcess.waitForFinished(-1);
    }
    if (outputReader) {
        outputReader->finish();
        outputReader->waitDrained(kOutputDrainMs);
    }
    outputReader.reset();   /* its thread ends before the window does */
}

/* ---- process-wide helpers ------------------------------------------- */

int createQuitEvent()
{
    if (quitEventHandle)
        return 0;
    char why[TW_TEXT_MAX];
    quitEventHandle = TWPlatformOpenQuitEvent(kQuitEventName, TWInstallationGroup(), why, sizeof why);
    if (quitEventHandle)
        return 0;
    /* Said once: the window calls this once, at construction. */
    TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 1,
                 "The image server's quit event cannot be used safely: %s. The server is stopped by its "
                 "close request alone", why);
    return -1;
}

void setQuitEvent()
{
    if (quitEventHandle)
        TWPlatformSetQuitEvent(quitEventHandle);
}

void closeQuitEvent()
{
    if (quitEventHandle) {
        TWPlatformCloseQuitEvent(quitEventHandle);
        quitEventHandle = nullptr;
    }
}

namespace {

/* A lock file of the installation, or -1. One that another user could
 * lock is not used, and the log says why: the foreign look alone would
 * not tell the operator. */
int openInstallationLock(const char *path)
{
    const char *why = nullptr;
    int fd = TWOpenLockFile(path, &why);
    if (fd == TW_LOCK_FILE_UNSAFE)
        TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 1,
                     "The lock file %s %s, so another user could take it; this window neither starts nor "
                     "stops the server",
                     path, why);
    return fd < 0 ? -1 : fd;
}

} // namespace

int takeConsoleLock()
{
    int fd = openInstallationLock(kConsoleLockFile);
    if (fd >= 0 && LockFileNonBlocking_TW(fd) < 0) {
        TW_close(fd);
        fd = -1;
    }
    return fd;
}

bool isServerRunningElsewhere()
{
    int fd = openInstallationLock(kServerLockFile);
    if (fd == -1)
        return true;   /* cannot even open it: keep our hands off */
    /* The file stays: a server may be opening it right now, and one that
     * locked a file deleted under it would run beside the next one. */
    bool held = LockFileNonBlocking_TW(fd) < 0;
    TW_close(fd);
    return held;
}
