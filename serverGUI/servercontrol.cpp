/*
 * servercontrol.cpp - runs the image server as a child process, decides
 * what each exit means and keeps the panel, the button and the File menu
 * in step with it; the quit event and the lock probe shared with the
 * image server.
 *
 * Transitions of serverState ("running": serverProcess is Running). Each
 * event is one function below; every one reads the state afresh, because
 * the error box and the destructor run nested event loops.
 *
 *   before                       event                    after           action
 *   ---------------------------  -----------------------  --------------  -------------------------------
 *   Stopped                      lock held at start-up    ForeignServer   (constructor)
 *   Stopped/Started/Restarting,  startServer()            Started         launch
 *     not running
 *   Stopping, ForeignServer,     startServer()            unchanged       none
 *     or running
 *   ForeignServer                toggleServer()           ForeignServer   none
 *   other, running               toggleServer()           Stopping        stop request
 *   other, not running           toggleServer()           as startServer()
 *   any, running                 appMenu_restartServer()  Restarting      stop request
 *   any, not running             appMenu_restartServer()  Started         launch (through Restarting)
 *   any                          stopServer()             unchanged       stop request if running
 *   any                          "<error = " line         Stopping        (serveroutput.cpp)
 *   Started                      exit                     Started         crash notice, log, restart
 *                                                                         in 10 s when the option is set
 *   Stopping                     exit                     Stopped
 *   Restarting                   exit                     Started         startServer()
 *   Stopped, ForeignServer       exit                     unchanged
 *   any, running                 window destroyed         Stopping        stop request, wait <= 30 s
 *
 * A stop request is the close request (SIGTERM) plus the named quit event.
 */
#include "consoleconstants.h"
#include "crashnotice.h"
#include "servermanager.h"
#include "twplatform.h"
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

#include <fcntl.h>
#include <ctime>

namespace {

const char kSafeModeArgument[] = "-safe";
const char kConfigurationArgument[] = "etc/tw.conf";
const char kServerLockFile[] = "lock/kxserver.lock";
const char kQuitEventName[] = "Global\\KXSERVER_QUIT_EVENT";
constexpr int kWaitAtDestructionMs = 30000;

/* One per program, not one per window. */
TWQuitEvent *quitEventHandle = nullptr;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

void enableAction(QAction *action, bool enabled)
{
    if (action)
        action->setEnabled(enabled);
}

} // namespace

/* ---- the events of the table ---------------------------------------- */

void ServerManager::startServer()
{
    if (serverState == ForeignServer || serverProcess.state() == QProcess::Running || serverState == Stopping)
        return;
    refreshPanelHeader();
    updateServerStatus();   /* not running yet: the stopped look, bar empty */
    serverState = Started;

    const bool clusterNode = isOptionChecked(OptionStartSlave);
    QStringList arguments;
    if (isOptionChecked(OptionSafemode) && !clusterNode)
        arguments << kSafeModeArgument;   /* a cluster node never runs in safe mode */
    arguments << kConfigurationArgument;
    /* Large pipes: a server writing fast is then read in a few large chunks
     * instead of many small ones. */
    serverProcess.setChildProcessModifier(TWPlatformWidenOutputPipes);
    serverProcess.start(clusterNode ? kClusterNodeProgram : kServerProgram, arguments, QIODevice::ReadWrite);
    serverSince = now();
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
        serverState = Stopping;
        stopServer();
    } else {
        startServer();
    }
}

void ServerManager::appMenu_restartServer()
{
    serverState = Restarting;
    if (serverProcess.state() != QProcess::Running)
        startServer();
    else
        stopServer();   /* serverExited() starts it again */
}

void ServerManager::serverExited()
{
    refreshPanelHeader();
    updateServerStatus();   /* the process has left the running state */

    switch (serverState) {
    case Started:   /* not asked for: a crash */
        sendCrashNotification(this);
        if (isOptionChecked(OptionAutorestart)) {
            TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 1,
                         "Unexpected image server shutdown restarting it in %d seconds", restartDelay);
            scheduleRestart();
        } else {
            TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 1, "Unexpected image server shutdown");
        }
        break;
    case Stopping:
        serverState = Stopped;
        break;
    case Restarting:
        startServer();
        break;
    case Stopped:
    case ForeignServer:
        break;
    }
    serverSince = now();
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
    connect(timer, &QTimer::timeout, this, &ServerManager::startServer);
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
    if (serverProcess.state() == QProcess::Running) {
        serverState = Stopping;
        serverProcess.terminate();
        setQuitEvent();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    closeQuitEvent();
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
}

/* ---- process-wide helpers ------------------------------------------- */

int createQuitEvent()
{
    if (quitEventHandle)
        return 0;
    quitEventHandle = TWPlatformOpenQuitEvent(kQuitEventName);
    return quitEventHandle ? 0 : -1;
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

bool isServerRunningElsewhere()
{
    int fd = TW_open(kServerLockFile, O_RDWR | O_CREAT, 0664);
    if (fd == -1)
        return true;   /* cannot even open it: keep our hands off */
    if (LockFileNonBlocking_TW(fd) >= 0) {
        TW_close(fd);
        TW_unlink(kServerLockFile);
        return false;
    }
    TW_close(fd);
    return true;
}
