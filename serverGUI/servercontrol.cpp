/*
 * servercontrol.cpp - the window's side of the server controller: its
 * specified slots, which forward to the controller, and the looks that
 * follow the controller's state. The quit event and the locks are in
 * serverlocks.cpp.
 */
#include "consoleconstants.h"
#include "servermanager.h"
#include "twplatform.h"
#include "ui_servermanager.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>

namespace {

void enableAction(QAction *action, bool enabled)
{
    if (action)
        action->setEnabled(enabled);
}

} // namespace

/* ---- the specified slots: forwards ---------------------------------- */

void ServerManager::startServer() { runCommand(ControlCommand::Start); }
void ServerManager::stopServer() { runCommand(ControlCommand::Stop); }
void ServerManager::appMenu_restartServer() { runCommand(ControlCommand::Restart); }

void ServerManager::toggleServer()
{
    if (attachedToService())
        runCommand(serviceLink->status().running ? ControlCommand::Stop : ControlCommand::Start);
    else
        serverController->toggleServer();
}

void ServerManager::runCommand(ControlCommand command)
{
    if (attachedToService()) {
        /* One at a time: a click while one is on its way is not taken.
         * The button stays enabled, so that it keeps the keyboard's focus. */
        serviceLink->send(command);
        return;
    }
    switch (command) {
    case ControlCommand::Start:
        serverController->startServer();
        break;
    case ControlCommand::Stop:
        serverController->stopServer();
        break;
    case ControlCommand::Restart:
        serverController->restartServer();
        break;
    }
}

void ServerManager::serverExited()
{
    refreshPanelHeader();
    updateServerStatus();   /* the process has left the running state */
}

void ServerManager::connectController()
{
    ServerController *c = serverController;
    connect(c, &ServerController::aboutToLaunch, this, [this] {
        refreshPanelHeader();
        updateServerStatus();   /* not running yet: the stopped look, bar empty */
    });
    connect(c, &ServerController::serverStarted, this, &ServerManager::updateServerStatus);
    connect(c, &ServerController::serverExited, this, &ServerManager::serverExited);
    connect(c, &ServerController::outputApplied, this, &ServerManager::showOutput);
    /* Queued: the box runs an event loop of its own, never inside the
     * controller's handler, so an exit right after the line is completed
     * before the box opens. */
    connect(
        c, &ServerController::serverError, this,
        [this](const QString &text) { queueServerError(text); }, Qt::QueuedConnection);
    connect(c, &ServerController::crashLoopChanged, this, &ServerManager::showCrashLoop);
}

/* ---- the window's looks --------------------------------------------- */

bool ServerManager::shownOption(int id) const
{
    if (!attachedToService())
        return isOptionChecked(id);
    if (id == OptionStartSlave)
        return serviceLink->status().clusterNode;
    if (id == OptionSafemode)
        return serviceLink->status().safeMode;
    return isOptionChecked(id);
}

bool ServerManager::serverShownRunning() const
{
    return attachedToService() ? serviceLink->status().running : serverController->running();
}

void ServerManager::updateServerStatus()
{
    QAction *startStopAction = findMenuAction(fileMenu, FileStartServer);
    QAction *restartAction = findMenuAction(fileMenu, FileRestartServer);

    enableAction(startStopAction, true);
    ui->restart_button->setEnabled(true);

    if (serverShownRunning()) {
        enableAction(restartAction, true);
        ui->restart_button->setText(tr("Stop server"));
        /* The options as they are now, not as the server was started. */
        ui->safe_mode_label->setVisible(shownOption(OptionSafemode) && !shownOption(OptionStartSlave));
        if (ui->init_progress->value() == kInitComplete) {
            ui->happening_stack->setCurrentWidget(ui->uptime_page);
            if (shownOption(OptionStartSlave))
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

    if (serverController->state() == ForeignServer && !attachedToService()) {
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
