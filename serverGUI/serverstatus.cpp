/*
 * serverstatus.cpp - the console's status file, for `twadmin status` and
 * the monitoring's textfile collector.
 *
 * Gathered on every change of the controller's state and once per tick
 * on the GUI thread, and written by the library's status writer thread,
 * so that the window never waits for the disk. Nothing here waits for the
 * database; the spool's figures are those the mail sender last read.
 */
#include "crashnotice.h"
#include "servermanager.h"
#include "twstatus.h"
#include "ui_servermanager.h"

#include <QProgressBar>
#include <QTimer>

#include <ctime>
#include <unistd.h>

/* One publisher: only the console that holds the console lock speaks for
 * the installation. A second console of the team, in the foreign look,
 * would otherwise overwrite the first one's status with its own. */
void ServerManager::publishStatus()
{
    if (statusPath.empty() || consoleLockFd < 0)
        return;
    TWConsoleStatus status = {};
    status.consolePid = getpid();
    status.consoleStartTime = consoleStartTime;
    status.controllerState = serverState;
    status.serverUp = serverProcess.state() == QProcess::Running;
    for (const QTimer *timer : findChildren<QTimer *>(QStringLiteral("restartTimer"), Qt::FindDirectChildrenOnly))
        status.restartPending |= timer->isActive();
    snprintf(status.program, sizeof status.program, "%s", counters.program.c_str());
    status.clusterNode = counters.clusterNode;
    status.safeMode = counters.safeMode;
    status.serverSince = serverSince;
    status.initProgress = ui ? ui->init_progress->value() : 0;
    if (status.initProgress < 0)
        status.initProgress = 0;   /* the bar's "reset" */
    status.speedKnown = counters.speedKnown;
    status.speed = counters.speed;
    status.starts = counters.starts;
    status.requestedStops = counters.requestedStops;
    status.unexpectedExits = counters.unexpectedExits;
    status.automaticRestarts = counters.automaticRestarts;
    status.lastUnexpectedExitTime = counters.lastUnexpectedExitTime;
    status.lastUnexpectedExitCode = counters.lastUnexpectedExitCode;
    status.lastUnexpectedExitSignal = counters.lastUnexpectedExitSignal;
    status.outputLines = counters.output.lines.load(std::memory_order_relaxed);
    status.outputBytes = counters.output.bytes.load(std::memory_order_relaxed);

    TWMailStats mail;
    TWMailGetStats(&mail);
    status.mailSpooled = static_cast<int64_t>(mail.spooled);
    status.mailDelivered = static_cast<int64_t>(mail.delivered);
    status.mailDropped = static_cast<int64_t>(mail.dropped);
    status.spoolKnown = mail.spoolKnown;
    status.spoolDepth = mail.spoolDepth;
    status.spoolOldestAge = mail.spoolDepth > 0 ? mail.spoolOldestAge : 0;   /* on the boot clock */
    status.mailHeld = mail.held;

    snprintf(status.bootId, sizeof status.bootId, "%s", TWBootId());
    status.writtenBootMs = TWBootClockMs();
    status.serverUptime = serverUptimeSeconds(this);
    bool inLoop = false;
    status.recentUnexpectedExits = crashLoopCrashes(this, &inLoop);
    status.crashLoop = inLoop;

    TWStatusPublish(statusPath.c_str(), &status, "Server Manager");
}
