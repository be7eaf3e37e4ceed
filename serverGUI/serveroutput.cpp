/*
 * serveroutput.cpp - the window's side of the image server's output.
 *
 * The output is read, parsed and logged on the reader's threads and
 * applied by the controller one batch per frame; here a batch becomes the
 * bar (set once), the status bar and the speed read-out, and each error
 * line a "Server error" box, one at a time. The server's output is text:
 * it is shown as plain text wherever it appears, never as markup.
 */
#include "consoleconstants.h"
#include "servermanager.h"
#include "ui_servermanager.h"

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QStatusBar>

void ServerManager::showOutput(const ServerOutputBatch &batch)
{
    if (batch.hasStep) {
        const int value = serverController->initProgress();
        if (value < 0)
            ui->init_progress->reset();
        else
            ui->init_progress->setValue(value);
    }
    switch (batch.statusBar) {
    case ServerOutputBatch::StatusBar::Unchanged:
        break;
    case ServerOutputBatch::StatusBar::Show:
        statusBar()->showMessage(batch.statusBarText);
        break;
    case ServerOutputBatch::StatusBar::Clear:
        statusBar()->clearMessage();
        break;
    }
    if (batch.passedComplete)
        refreshPanelHeader();   /* the listening port */
    if (batch.hasSpeed)
        ui->twmips_text->setText(batch.speed);
    if (batch.hasStep || !batch.errors.isEmpty())
        updateServerStatus();
}

void ServerManager::queueServerError(const QString &text)
{
    /* The operator reads boxes, not floods: the rest is in the log. */
    if (pendingErrors.size() < kPendingErrorsMax)
        pendingErrors << text;
    else
        ++errorsNotShown;
    showServerErrors();
}

void ServerManager::showServerErrors()
{
    /* One box at a time: the lines that come while it is open wait. */
    if (showingError)
        return;
    showingError = true;
    QPointer<ServerManager> window(this);
    while (window && !pendingErrors.isEmpty()) {
        const QString text = pendingErrors.takeFirst();
        if (withoutEventLoop)
            break;   /* the window is ending and cannot show a box */
        QMessageBox box(QMessageBox::Critical, tr("Server error"), text, QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
    if (!window)
        return;
    pendingErrors.clear();
    showingError = false;
    if (errorsNotShown > 0)
        TWLogMessage("", "Server Manager", TW_LOG_ERROR, 1, 0,
                     "%lld error lines of the image server came while a box was open and are in the log only",
                     static_cast<long long>(errorsNotShown));
    errorsNotShown = 0;
}

void ServerManager::showCrashLoop(bool inLoop, int crashes)
{
    auto *label = findChild<QLabel *>(QStringLiteral("crashLoopLabel"));
    if (!label) {
        /* A permanent widget of the status bar, which no status message covers. */
        label = new QLabel(this);
        label->setObjectName(QStringLiteral("crashLoopLabel"));
        label->setTextFormat(Qt::PlainText);
        statusBar()->addPermanentWidget(label);
    }
    label->setText(inLoop ? crashLoopStatusText(crashes, TWInitGlobals() ? TWInitGlobals()->config.mailCrashNoticeWindowS
                                                                         : 3600)
                          : QString());
    label->setVisible(inLoop);
}
