/*
 * servermanager.h - the console's one main window.
 *
 * The class is implemented in several files, one per concern:
 *   servermanager.cpp   construction, destruction, menus, startup options,
 *                       close confirmation, the window's small slots
 *   paneltexts.cpp      window title, panel header, uptime and About texts
 *   servercontrol.cpp   the server process controller and the quit event
 *                       and lock helpers (its table: serverstate.cpp)
 *   serverstatus.cpp    the status file for twadmin and monitoring
 *   serveroutput.cpp    the tagged lines of the server's output in the
 *                       window (read by serveroutputreader.cpp)
 *   crashnotice.cpp     the crash notice mail
 *   servertick.cpp      the one-second tick and the log-message queue
 */
#ifndef SERVERMANAGER_H
#define SERVERMANAGER_H

#include <QMainWindow>
#include <QPointer>
#include <QProcess>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>

#include "RAdev.h"
#include "serveroutputreader.h"
#include "serverstate.h"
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

/* Data ids of the menu actions. */
enum MenuDataId {
    OptionAutostart = 0,
    OptionAutorestart = 1,
    OptionStartSlave = 2,
    OptionSafemode = 3,
    FileRestartServer = 4,
    FileStartServer = 5,
    FileShowServerLog = 6
};

/* What the status file counts and remembers since the console started. */
struct ServerCounters {
    int64_t starts = 0;
    int64_t requestedStops = 0;
    int64_t unexpectedExits = 0;
    int64_t automaticRestarts = 0;
    int64_t lastUnexpectedExitTime = 0;
    int64_t lastUnexpectedExitCode = 0;
    int64_t lastUnexpectedExitSignal = 0;
    ServerOutputCounts output;   /* counted on the reader's thread */
    std::string program;   /* last started; "" before the first start */
    bool clusterNode = false;
    bool safeMode = false;
    bool speedKnown = false;
    double speed = 0;
};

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

    /* Read-only views for the tests and the crash notice. */
    ServerState state() const { return serverState; }
    QMenu *fileMenuForTest() const { return fileMenu; }
    QMenu *optionsMenuForTest() const { return optionsMenu; }
    ServerPanel_UI *panel() const { return ui; }
    QProcess *process() { return &serverProcess; }
    int64_t since() const { return serverSince; }
    LogWindow *logWindowForTest() const;
    /* The wait before the automatic restart ([server] restart_delay_s). */
    int restartDelaySeconds() const { return restartDelay; }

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
    void startServerAfterCrash();   /* the restart timer's slot */
    void showServerLog();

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

    /* servercontrol.cpp: every change of serverState, checked against the
     * table of serverstate.cpp, logged to the file and published. */
    void setServerState(ServerEvent event);
    /* servercontrol.cpp: what ended the server, for the counters. */
    void countExit(ServerState before);

    /* serverstatus.cpp: writes the status file (when one is configured). */
    void publishStatus();

    /* servercontrol.cpp: the destructor's server steps. */
    void shutdownServerRequestStop();   /* stop request, then the pending events */
    void shutdownServerWait();          /* wait at most 30000 ms, then kill */

    /* servercontrol.cpp: startServerAfterCrash() once the restart delay is over. */
    void scheduleRestart();

    /* serveroutput.cpp: the state the reader's tagged lines left. */
    void deliverOutputEvents();
    void applyOutputBatch(const ServerOutputBatch &batch);

    /* servertick.cpp: frees what is still queued, showing nothing. */
    void discardMessageQueue();

    TWRegistry registry;
    ServerPanel_UI *ui;
    int32_t logClientId;
    std::string registryName;
    pthread_mutex_t messageQueueMutex;
    QueuedLogMessage *messageQueue;
    QProcess serverProcess;
    std::unique_ptr<ServerOutputReader> outputReader;   /* the running server's, or the last one's */
    QMenu *optionsMenu;
    QMenu *fileMenu;
    ServerState serverState;
    int64_t serverSince;
    int consoleLockFd;         /* held while the window lives; -1 when another console has it */
    int restartDelay;
    uint32_t tickCount;
    std::string programPath;   /* argv[0], for the settings name */
    int shutdownStepsDone;
    bool withoutEventLoop;     /* ending without it: run no events, show no box */
    ServerCounters counters;
    std::string statusPath;    /* [status] file; "" none */
    int64_t consoleStartTime;
    ServerGlobals *globals;    /* the configuration names the log file */
    QPointer<LogWindow> logWindow;
};

/* Process-wide helpers of the controller (servercontrol.cpp). */
int createQuitEvent();
void setQuitEvent();
void closeQuitEvent();
/* The locked descriptor of lock/servermanager.lock, or -1 when another
 * console holds it or it cannot be used. */
int takeConsoleLock();
bool isServerRunningElsewhere();

/* crashnotice.cpp */
int sendCrashNotification(ServerManager *window);

/* paneltexts.cpp: plain texts, testable without a window. */
QString uptimeText(int64_t elapsedSeconds);   /* "1 day 01:01:01" */
char *buildAboutText();                        /* release with TW_free */

#endif
