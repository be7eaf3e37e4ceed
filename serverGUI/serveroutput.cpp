/*
 * serveroutput.cpp - the window's side of the image server's output.
 *
 * The output is read, parsed and its free text logged on the reader's
 * thread (serveroutputreader.cpp); here the state its tagged lines left
 * (one batch) becomes its effect in the window, one queued call per batch.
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
    ServerOutputBatch batch;
    if (window && outputReader && outputReader->takeBatch(&batch))
        applyOutputBatch(batch);
}

void ServerManager::applyOutputBatch(const ServerOutputBatch &batch)
{
    if (batch.hasStep) {
        if (batch.passedUptimeRestart)
            serverSince = time(nullptr);
        if (batch.passedComplete)
            refreshPanelHeader();
        /* QProgressBar keeps its value for numbers outside 0..11. */
        ui->init_progress->setValue(batch.step < 0 ? kInitComplete : batch.step);
        if (batch.statusBar == ServerOutputBatch::StatusBar::Clear)
            statusBar()->clearMessage();
        updateServerStatus();
    }
    if (batch.statusBar == ServerOutputBatch::StatusBar::Show)
        statusBar()->showMessage(batch.statusBarText);
    if (batch.hasSpeed) {
        ui->twmips_text->setText(batch.speed);
        /* The status file takes the number the read-out starts with. */
        bool isNumber = false;
        double number = batch.speed.trimmed().section(QLatin1Char(' '), 0, 0).toDouble(&isNumber);
        counters.speedKnown = isNumber;
        counters.speed = isNumber ? number : 0;
    }
    if (batch.errors.isEmpty() && batch.errorsOmitted == 0)
        return;
    /* The exit that follows is a requested stop: no notice, no restart. */
    setServerState(ServerEvent::ErrorReported);
    if (withoutEventLoop)
        return;   /* the window is ending and cannot show a box */
    /* Each box runs a nested event loop, which may take the next batch. */
    QPointer<ServerManager> window(this);
    for (const QString &error : batch.errors) {
        QMessageBox::critical(nullptr, tr("Server error"), error, QMessageBox::Ok, QMessageBox::NoButton);
        if (!window)
            return;
    }
}
