/*
 * serveroutput.cpp - the window's side of the image server's output.
 *
 * The output is read, parsed and its free text logged on the reader's
 * thread (serveroutputreader.cpp); here each tagged line becomes its
 * effect in the window, in order, one queued call per batch.
 */
#include "consoleconstants.h"
#include "serveroutputreader.h"
#include "servermanager.h"
#include "ui_servermanager.h"

#include <QMessageBox>
#include <QPointer>
#include <QStatusBar>
#include <ctime>

void ServerManager::deliverOutputEvents()
{
    /* The reader may be quicker than the process object's report of the
     * start, which shows the running look: the lines wait for it. */
    if (serverProcess.state() == QProcess::Starting)
        return;
    /* One at a time: the error box runs a nested event loop, which may
     * come back here for the lines after it, so every effect reads the
     * window's state afresh, and the reader may be gone meanwhile. */
    QPointer<ServerManager> window(this);
    ServerOutputEvent event;
    while (window && outputReader && outputReader->takeEvent(&event))
        applyOutputEvent(event);
}

void ServerManager::applyOutputEvent(const ServerOutputEvent &event)
{
    switch (event.kind) {
    case ServerOutputEvent::Progress:
        if (event.step < 0) {
            ui->init_progress->setValue(kInitComplete);
            statusBar()->clearMessage();
            refreshPanelHeader();
        } else {
            /* QProgressBar keeps its value for numbers outside 0..11. */
            ui->init_progress->setValue(event.step);
            if (event.step == kUptimeRestartStep)
                serverSince = time(nullptr);
        }
        updateServerStatus();
        break;
    case ServerOutputEvent::Status:
        statusBar()->showMessage(event.value);
        break;
    case ServerOutputEvent::Error:
        statusBar()->showMessage(event.value);
        /* The exit that follows is a requested stop: no notice, no restart. */
        setServerState(ServerEvent::ErrorReported);
        if (withoutEventLoop)
            return;   /* the window is ending and cannot show a box */
        QMessageBox::critical(nullptr, tr("Server error"), event.value, QMessageBox::Ok, QMessageBox::NoButton);
        break;
    case ServerOutputEvent::Speed: {
        ui->twmips_text->setText(event.value);
        /* The status file takes the number the read-out starts with. */
        bool isNumber = false;
        double number = event.value.trimmed().section(QLatin1Char(' '), 0, 0).toDouble(&isNumber);
        counters.speedKnown = isNumber;
        counters.speed = isNumber ? number : 0;
        break;
    }
    }
}
