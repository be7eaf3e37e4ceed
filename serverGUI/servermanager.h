/*
 * servermanager.h - the console's one main window.
 *
 * The window is a view of the server controller (servercontroller.h),
 * which it owns; the slots about the server forward to it. The class is
 * implemented in several files, one per concern:
 *   servermanager.cpp   construction, destruction, menus, startup options,
 *                       close confirmation, the window's small slots
 *   paneltexts.cpp      window title, panel header, uptime and About texts
 *   servercontrol.cpp   the forwards to the controller and the looks
 *   serviceview.cpp     the window attached to the system service: its
 *                       state shown, the commands sent to it
 *   serveroutput.cpp    the applied output in the window: bar, status
 *                       bar, speed, the error box
 *   servertick.cpp      the one-second tick and the log-message queue
 */
#ifndef SERVERMANAGER_H
#define SERVERMANAGER_H

#include <QMainWindow>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <cstdint>
#include <pthread.h>
#include <string>

#include "RAdev.h"
#include "servercontroller.h"
#include "servicelink.h"
#include "twapp.h"

class LogWindow;
class QAction;
class QCloseEvent;
class QMenu;
class QTimerEvent;
class QWidget;
namespace Ui { class ServerPanel_UI; }
using ServerPanel_UI = Ui::ServerPanel_UI;

/* One logged message on its way from the logging thread to the tick. */
struct QueuedLogMessage {
    TWListHeader header;
    char *source;
    char *context;
    char *text;
};

/* Data ids of the File menu's actions; the options' are ServerOption
 * (servercontroller.h). */
enum MenuDataId { FileRestartServer = 4, FileStartServer = 5, FileShowServerLog = 6 };

class ServerManager : public QMainWindow {
    Q_OBJECT

public:
    ServerManager(int argc, char **argv, ServerGlobals *globals);
    ~ServerManager() override;

    /* First action of menu (in menu order) whose data reads as id; null
     * when menu is null or none matches. Actions without data read as 0. */
    static QAction *findMenuAction(QWidget *menu, int id);
    /* The startup option of that data id exists and is checked. */
    bool isOptionChecked(int id) const;

    /* Called by the log library on any thread (clientData is the window). */
    static int logClientCallback(void *clientData, const char *source, const char *context,
                                 const char *text);

    /* The window's going away without the event loop, when the process is
     * made to end under it (Qt ends it with exit() when the display is
     * lost): the server stopped, the settings saved, as the destructor
     * does, but no pending events are run and no box is shown. Leaves the
     * widgets to the caller, who ends the process. */
    void endWithoutEventLoop();

    ServerController *controller() const { return serverController; }
    /* The window shows the system service's server and sends its
     * commands there: the supervisor holds the server, proven over its
     * control socket. */
    bool attachedToService() const;
    ServiceLink *serviceLinkForTest() const { return serviceLink; }

    /* Read-only views for the tests. */
    ServerState state() const { return serverController->state(); }
    QMenu *fileMenuForTest() const { return fileMenu; }
    QMenu *optionsMenuForTest() const { return optionsMenu; }
    ServerPanel_UI *panel() const { return ui; }
    QProcess *process() { return serverController->process(); }
    int64_t since() const { return serverController->since(); }
    LogWindow *logWindowForTest() const;
    /* The wait before the automatic restart ([server] restart_delay_s). */
    int restartDelaySeconds() const { return serverController->restartDelaySeconds(); }

protected:
    void timerEvent(QTimerEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool event(QEvent *event) override;

private slots:
    void helpMenu_whatsthis();
    void appMenu_close_window();
    void appMenu_quit();
    void appMenu_about();
    void appMenu_restartServer();
    void updateServerStatus();
    void serverExited();
    void toggleServer();
    void handleOptionsMenu(QAction *action);
    void startServer();
    void stopServer();
    void showServerLog();
    /* serveroutput.cpp: the error lines, one box at a time. */
    void showServerErrors();

private:
    void buildFileMenu();
    void buildOptionsMenu();
    void restoreOptions();
    void saveOptions();

    /* paneltexts.cpp */
    void refreshPanelHeader();
    void refreshUptime();

    /* Everything the window's going away does but the widgets, each step
     * once: a second call (the process made to end during the first) goes
     * on where the first one was. */
    void shutDown();

    /* servercontrol.cpp: the view's side of the controller's signals. */
    void connectController();
    /* Start, stop or restart: sent to the service when attached, else
     * given to the controller. */
    void runCommand(ControlCommand command);
    /* An error line for its box, one at a time (serveroutput.cpp). */
    void queueServerError(const QString &text);
    /* What the view shows of an option: the service's when attached. */
    bool shownOption(int id) const;
    bool serverShownRunning() const;

    /* serviceview.cpp */
    void connectServiceLink();
    void showServiceStatus();
    void showServiceNote(bool attached);
    /* serveroutput.cpp: one applied batch of output in the window. */
    void showOutput(const ServerOutputBatch &batch);
    void showCrashLoop(bool inLoop, int crashes);

    /* servertick.cpp: frees what is still queued, showing nothing. */
    void discardMessageQueue();

    TWRegistry registry;
    ServerPanel_UI *ui;
    int32_t logClientId;
    std::string registryName;
    pthread_mutex_t messageQueueMutex;
    QueuedLogMessage *messageQueue;
    ServerController *serverController;   /* a child; ended by shutDown() */
    ServiceLink *serviceLink;             /* a child; tried while the server is held elsewhere */
    ServiceStatus shownService;           /* the service's state the panel shows */
    QMenu *optionsMenu;
    QMenu *fileMenu;
    uint32_t tickCount;
    std::string programPath;   /* argv[0], for the settings name */
    int shutdownStepsDone;
    bool withoutEventLoop;     /* ending without it: run no events, show no box */
    static constexpr int kPendingErrorsMax = 100;
    QStringList pendingErrors; /* error lines whose box is still to come */
    int64_t errorsNotShown;    /* past kPendingErrorsMax while a box was open */
    bool showingError;
    ServerGlobals *globals;    /* the configuration names the log file */
    QPointer<LogWindow> logWindow;
};

/* paneltexts.cpp: plain texts, testable without a window. */
QString uptimeText(int64_t elapsedSeconds);   /* "1 day 01:01:01" */
char *buildAboutText();                        /* release with TW_free */

#endif
