/*
 * serviceview.cpp - the window attached to the system service: while the
 * installation's supervisor (serverd) holds the server, the panel shows
 * the server as the supervisor reports it, and Start, Stop and Restart go
 * to the supervisor. The window's own controller keeps its hands off
 * (ForeignServer), so closing the window leaves the server running.
 */
#include "consoleconstants.h"
#include "servermanager.h"
#include "ui_servermanager.h"

#include <QLabel>
#include <QProgressBar>
#include <QStatusBar>

namespace {

constexpr int kCommandNoteMs = 10000;   /* a failed command's note in the status bar */
const char kNoteName[] = "serviceNoteLabel";

} // namespace

bool ServerManager::attachedToService() const { return serviceLink && serviceLink->isAttached(); }

void ServerManager::connectServiceLink()
{
    connect(serviceLink, &ServiceLink::attached, this, [this] {
        showServiceNote(true);
        shownService = ServiceStatus();
        refreshPanelHeader();
        updateServerStatus();
    });
    connect(serviceLink, &ServiceLink::statusChanged, this, &ServerManager::showServiceStatus);
    connect(
        serviceLink, &ServiceLink::serverError, this, [this](const QString &text) { queueServerError(text); },
        Qt::QueuedConnection);   /* the box runs an event loop: never inside the link's read */
    connect(serviceLink, &ServiceLink::commandAnswered, this, [this](ControlCommand, bool ok, const QString &text) {
        updateServerStatus();
        if (!ok)
            statusBar()->showMessage(tr("The system service did not carry the command out: %1").arg(text),
                                     kCommandNoteMs);
    });
    connect(serviceLink, &ServiceLink::detached, this, [this](const QString &why) {
        showServiceNote(false);
        shownService = ServiceStatus();
        refreshPanelHeader();
        updateServerStatus();   /* the foreign look again */
        statusBar()->showMessage(why);
    });
}

void ServerManager::showServiceStatus()
{
    const ServiceStatus &now = serviceLink->status();
    const ServiceStatus before = shownService;
    shownService = now;
    if (now.progress != before.progress || now.running != before.running) {
        if (now.progress <= 0)
            ui->init_progress->reset();
        else
            ui->init_progress->setValue(now.progress);
    }
    /* The panel's look follows what changes it; the uptime keeps the
     * window's own pace (the tick), not the state line's. */
    if (now.running != before.running || now.state != before.state || now.progress != before.progress ||
        now.port != before.port || now.clusterNode != before.clusterNode || now.safeMode != before.safeMode) {
        refreshPanelHeader();
        updateServerStatus();
    }
    if (!now.running)
        return;   /* the stopped look has cleared the texts */
    if (now.statusText != before.statusText) {
        if (now.statusText.isEmpty())
            statusBar()->clearMessage();
        else
            statusBar()->showMessage(now.statusText);
    }
    if (now.speed != before.speed)
        ui->twmips_text->setText(now.speed);
}

void ServerManager::showServiceNote(bool attached)
{
    auto *label = findChild<QLabel *>(QString::fromLatin1(kNoteName));
    if (!label) {
        /* Permanent: no status message covers it. */
        label = new QLabel(tr("The system service runs the server"), this);
        label->setObjectName(QString::fromLatin1(kNoteName));
        label->setTextFormat(Qt::PlainText);
        statusBar()->addPermanentWidget(label);
    }
    label->setVisible(attached);
}
