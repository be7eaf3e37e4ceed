/*
 * servermanager.h - the console's one main window.
 *
 * The class is implemented in several files, one per concern:
 *   servermanager.cpp   construction, destruction, menus, startup options,
 *                       close confirmation, the window's small slots
 *   paneltexts.cpp      window title, panel header, uptime and About texts
 *   servercontrol.cpp   the server process controller and the quit event
 *                       and lock helpers
 *   serveroutput.cpp    the slots that read the server's output
 *   crashnotice.cpp     the crash notice mail
 *   servertick.cpp      the one-second tick and the log-message queue
 */
#ifndef SERVERMANAGER_H
#define SERVERMANAGER_H

#include <QMainWindow>
#include <QProcess>
#include <cstdint>
#include <pthread.h>
#include <string>

#include "RAdev.h"
#include "twapp.h"

class QAction;
class QCloseEvent;
class QMenu;
class QTimerEvent;
class QWidget;
namespace Ui { class ServerPanel_UI; }
using ServerPanel_UI = Ui::ServerPanel_UI;

/* What was last asked of the server. */
enum ServerState : int {
    Started = 0,       /* expected to keep running; an exit is a crash */
    Stopping = 1,      /* a stop was asked for; the coming exit is expected */
    Restarting = 2,    /* the coming exit is followed by a new start */
    Stopped = 3,       /* no server expected (initial) */
    ForeignServer = 4  /* another program holds the server lock */
};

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
    FileStartServer = 5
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

    /* Read-only views for the tests and the crash notice. */
    ServerState state() const { return serverState; }
    QMenu *fileMenuForTest() const { return fileMenu; }
    QMenu *optionsMenuForTest() const { return optionsMenu; }
    ServerPanel_UI *panel() const { return ui; }
    QProcess *process() { return &serverProcess; }
    int64_t since() const { return serverSince; }
    /* The wait before the automatic restart ([server] restart_delay_s). */
    int restartDelaySeconds() const { return restartDelay; }

protected:
    void timerEvent(QTimerEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void helpMenu_whatsthis();
    void appMenu_close_window();
    void appMenu_quit();
    void appMenu_about();
    void appMenu_restartServer();
    void processServerStdout();
    void processServerStderr();
    void updateServerStatus();
    void serverExited();
    void toggleServer();
    void handleOptionsMenu(QAction *action);
    void startServer();
    void stopServer();

private:
    void buildFileMenu();
    void buildOptionsMenu();
    void restoreOptions();
    void saveOptions();

    /* paneltexts.cpp */
    void refreshPanelHeader();
    void refreshUptime();

    /* servercontrol.cpp: the destructor's server steps. */
    void shutdownServerRequestStop();   /* stop request, pending events, close the quit event */
    void shutdownServerWait();          /* wait at most 30000 ms */

    /* servercontrol.cpp: startServer() once the restart delay is over. */
    void scheduleRestart();

    /* serveroutput.cpp */
    void handleOutputChunk(QByteArray chunk, bool isStdout);

    /* servertick.cpp: frees what is still queued, showing nothing. */
    void discardMessageQueue();

    TWRegistry registry;
    ServerPanel_UI *ui;
    int32_t logClientId;
    std::string registryName;
    pthread_mutex_t messageQueueMutex;
    QueuedLogMessage *messageQueue;
    QProcess serverProcess;
    QMenu *optionsMenu;
    QMenu *fileMenu;
    ServerState serverState;
    int64_t serverSince;
    int restartDelay;
    uint32_t tickCount;
    std::string programPath;   /* argv[0], for the settings name */
};

/* Process-wide helpers of the controller (servercontrol.cpp). */
int createQuitEvent();
void setQuitEvent();
void closeQuitEvent();
bool isServerRunningElsewhere();

/* crashnotice.cpp */
int sendCrashNotification(ServerManager *window);

/* paneltexts.cpp: plain texts, testable without a window. */
QString uptimeText(int64_t elapsedSeconds);   /* "1 day 01:01:01" */
char *buildAboutText();                        /* release with TW_free */

#endif
