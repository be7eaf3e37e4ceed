/*
 * serverstatus.cpp - the console's status file, for `twadmin status` and
 * the monitoring's textfile collector.
 *
 * Gathered by the controller on every change of its state and once a
 * second, and written by the library's status writer thread, so that the
 * controller never waits for the disk. Nothing here waits for the
 * database; the spool's figures are those the mail sender last read.
 */
#include "servercontroller.h"
#include "twstatus.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

/* One publisher: only the console that holds the console lock speaks for
 * the installation. A second console of the team, in the foreign look,
 * would otherwise overwrite the first one's status with its own. Written
 * by the library's status writer thread: nothing here waits for a disk. */
void ServerController::publishStatus()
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
    snprintf(status.program, sizeof status.program, "%s", count.program.c_str());
    status.clusterNode = count.clusterNode;
    status.safeMode = count.safeMode;
    status.serverSince = serverSince;
    status.initProgress = std::max(progress, 0);   /* the bar's "reset" is 0 */
    status.speedKnown = count.speedKnown;
    status.speed = count.speed;
    status.starts = count.starts;
    status.requestedStops = count.requestedStops;
    status.unexpectedExits = count.unexpectedExits;
    status.automaticRestarts = count.automaticRestarts;
    status.lastUnexpectedExitTime = count.lastUnexpectedExitTime;
    status.lastUnexpectedExitCode = count.lastUnexpectedExitCode;
    status.lastUnexpectedExitSignal = count.lastUnexpectedExitSignal;
    status.outputLines = count.output->lines.load(std::memory_order_relaxed);
    status.outputBytes = count.output->bytes.load(std::memory_order_relaxed);

    TWMailStats mail;
    TWMailGetStats(&mail);
    status.mailSpooled = count.mailSpooledBefore + static_cast<int64_t>(mail.spooled);
    status.mailDelivered = count.mailDeliveredBefore + static_cast<int64_t>(mail.delivered);
    status.mailDropped = count.mailDroppedBefore + static_cast<int64_t>(mail.dropped);
    status.spoolKnown = mail.spoolKnown;
    status.spoolDepth = mail.spoolDepth;
    status.spoolOldestAge = mail.spoolDepth > 0 ? mail.spoolOldestAge : 0;   /* on the boot clock */
    status.mailHeld = mail.held;

    snprintf(status.bootId, sizeof status.bootId, "%s", TWBootId());
    status.writtenBootMs = TWBootClockMs();
    status.serverUptime = uptimeSeconds();
    bool inLoop = false;
    status.recentUnexpectedExits = crashLoopCrashes(&inLoop);
    status.crashLoop = inLoop;

    TWStatusPublish(statusPath.c_str(), &status, "Server Manager");
}

void ServerController::continueCounters()
{
    if (statusPath.empty() || consoleLockFd < 0)
        return;
    TWConsoleStatus before = {};
    struct stat st;
    char why[TW_TEXT_MAX];
    /* A missing or damaged file starts the counters at 0: its next write
     * replaces it. */
    if (TWStatusRead(statusPath.c_str(), &before, &st, why, sizeof why) != TW_STATUS_READ_OK)
        return;
    auto carried = [](int64_t value) { return std::max<int64_t>(value, 0); };
    count.starts = carried(before.starts);
    count.requestedStops = carried(before.requestedStops);
    count.unexpectedExits = carried(before.unexpectedExits);
    count.automaticRestarts = carried(before.automaticRestarts);
    count.lastUnexpectedExitTime = before.lastUnexpectedExitTime;
    count.lastUnexpectedExitCode = before.lastUnexpectedExitCode;
    count.lastUnexpectedExitSignal = before.lastUnexpectedExitSignal;
    count.output->lines.store(carried(before.outputLines), std::memory_order_relaxed);
    count.output->bytes.store(carried(before.outputBytes), std::memory_order_relaxed);
    count.mailSpooledBefore = carried(before.mailSpooled);
    count.mailDeliveredBefore = carried(before.mailDelivered);
    count.mailDroppedBefore = carried(before.mailDropped);
}
