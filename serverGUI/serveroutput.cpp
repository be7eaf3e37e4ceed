/*
 * serveroutput.cpp - the slots that read the image server's two streams.
 *
 * The protocol itself lives in outputparser.cpp; here each event becomes
 * its effect in the window. Each signal reads everything available as one
 * chunk; QProcess hands over at most what one read of the pipe gave, so a
 * flooding server still lets the event loop run between chunks.
 */
#include "consoleconstants.h"
#include "outputparser.h"
#include "servermanager.h"
#include "ui_servermanager.h"

#include <QMessageBox>
#include <QPointer>
#include <QStatusBar>
#include <ctime>

void ServerManager::processServerStdout()
{
    handleOutputChunk(serverProcess.readAllStandardOutput(), true);
}

void ServerManager::processServerStderr()
{
    handleOutputChunk(serverProcess.readAllStandardError(), false);
}

void ServerManager::handleOutputChunk(QByteArray chunk, bool isStdout)
{
    /* The window's side of the protocol. The error box runs a nested event
     * loop, so every effect reads the window's state afresh, and the lines
     * after it are dropped if the window went away meanwhile. */
    class WindowSink : public ServerOutputSink {
    public:
        WindowSink(ServerManager *window, const char *context) : window(window), context(context) {}

        void progress(int32_t step) override
        {
            if (!window)
                return;
            if (step < 0) {
                window->ui->init_progress->setValue(kInitComplete);
                window->statusBar()->clearMessage();
                window->refreshPanelHeader();
            } else {
                /* QProgressBar keeps its value for numbers outside 0..11. */
                window->ui->init_progress->setValue(step);
                if (step == kUptimeRestartStep)
                    window->serverSince = time(nullptr);
            }
            window->updateServerStatus();
        }

        void status(const QString &value) override
        {
            if (window)
                window->statusBar()->showMessage(value);
        }

        void error(const QString &value) override
        {
            if (!window)
                return;
            window->statusBar()->showMessage(value);
            /* The exit that follows is a requested stop: no notice, no restart. */
            window->setServerState(ServerEvent::ErrorReported);
            if (window->withoutEventLoop)
                return;   /* the window is ending and cannot show a box */
            QMessageBox::critical(nullptr, ServerManager::tr("Server error"), value, QMessageBox::Ok,
                                  QMessageBox::NoButton);
        }

        void speed(const QString &value) override
        {
            if (!window)
                return;
            window->ui->twmips_text->setText(value);
            /* The status file takes the number the read-out starts with. */
            bool isNumber = false;
            double number = value.trimmed().section(QLatin1Char(' '), 0, 0).toDouble(&isNumber);
            window->counters.speedKnown = isNumber;
            window->counters.speed = isNumber ? number : 0;
        }

        void freeText(const TWLogLine *lines, size_t count) override
        {
            if (!window)
                return;
            TWLogLines(kServerOutputSource, context, TW_LOG_INFO, lines, count);
            window->counters.outputLines += static_cast<int64_t>(count);
            for (size_t i = 0; i < count; ++i)
                window->counters.outputBytes += static_cast<int64_t>(lines[i].length);
        }

    private:
        QPointer<ServerManager> window;
        const char *context;
    };

    WindowSink sink(this, isStdout ? "stdout" : "stderr");
    /* Handed on, not shared: the parser ends lines in place without a copy. */
    parseServerOutput(std::move(chunk), isStdout, sink);
}
