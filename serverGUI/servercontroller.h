/*
 * servercontroller.h - the image server's supervisor, without widgets: the
 * process, the state table's moves, the counters, the restart timer, the
 * output reader, the status file and the crash notices. The window is one
 * view of it (servermanager.h); a program without a display can drive the
 * same object.
 *
 * Everything here runs on the thread that owns the object, driven by its
 * event loop, and never waits for the server, its output or a disk: an
 * exit is completed when the reader reports that the server's output is
 * drained (a queued call), or after kOutputDrainMs at the latest.
 *
 * The view learns what changed through the signals below and reads the
 * rest from the accessors. The operations are the specified slots of the
 * window, which forward to them.
 */
#ifndef SERVERCONTROLLER_H
#define SERVERCONTROLLER_H

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RAdev.h"
#include "crashnotice.h"
#include "serveroutputreader.h"
#include "serverstate.h"

/* Data ids of the startup options the controller reads at each decision. */
enum ServerOption { OptionAutostart = 0, OptionAutorestart = 1, OptionStartSlave = 2, OptionSafemode = 3 };

/* What the status file counts and remembers, carried over from the holder
 * of the console lock before (continueCounters()). */
struct ServerCounters {
    int64_t starts = 0;
    int64_t requestedStops = 0;
    int64_t unexpectedExits = 0;
    int64_t automaticRestarts = 0;
    int64_t lastUnexpectedExitTime = 0;
    int64_t lastUnexpectedExitCode = 0;
    int64_t lastUnexpectedExitSignal = 0;
    /* Counted on the readers' threads, which may outlive the controller. */
    std::shared_ptr<ServerOutputCounts> output = std::make_shared<ServerOutputCounts>();
    std::string program;         /* last started; "" before the first start */
    bool clusterNode = false;
    bool safeMode = false;
    bool speedKnown = false;
    double speed = 0;
    /* The mail figures of the holders before; the sender counts its own. */
    int64_t mailSpooledBefore = 0;
    int64_t mailDeliveredBefore = 0;
    int64_t mailDroppedBefore = 0;
};

class ServerController : public QObject {
    Q_OBJECT

public:
    /* The longest an exit waits for the output the server left before it
     * completes without it (the log's disk may be stalled). */
    static constexpr int kOutputDrainMs = 2000;
    /* The longest the console's own end waits for the server. */
    static constexpr int kWaitAtDestructionMs = 30000;
    /* At most one batch of output is applied per frame. */
    static constexpr int kFrameMs = 16;

    /* option(id) reads a startup option at the moment of a decision. */
    ServerController(ServerGlobals *globals, std::function<bool(int)> option, QObject *parent = nullptr);
    ~ServerController() override;

    /* Construction: takes the console lock, probes the server lock (either
     * held elsewhere: ForeignServer), opens the quit event and starts the
     * status file's one-second refresh. */
    void initialise();

    /* The operations (the window's specified slots forward to these). */
    void startServer();
    void startServerAfterCrash();   /* the restart timer's */
    void stopServer();              /* the stop request alone; the state stays */
    void toggleServer();
    void restartServer();

    /* The console's own end: stop request (then, with runEvents, the
     * pending events once, as the window's destructor does), and later the
     * wait of at most kWaitAtDestructionMs, the kill, the last exit
     * completed and the readers ended. */
    void requestStopForShutdown(bool runEvents);
    void waitForShutdown();
    void releaseConsoleLock();

    /* Gathers the status and hands it to the library's status writer. */
    void publishStatus();
    /* Takes up the counters of the status file the last holder of the
     * console lock left (a console or the supervisor), so that they run
     * on across a switch between the two. */
    void continueCounters();

    ServerState state() const { return serverState; }
    /* The process runs, or has ended and its exit is not complete yet. */
    bool running() const;
    /* The process itself runs (its exit may still be reported). */
    bool processRunning() const { return serverProcess.state() == QProcess::Running; }
    QProcess *process() { return &serverProcess; }
    int64_t since() const { return serverSince; }
    /* Seconds since serverSince on the boot clock; 0 when not running. */
    int64_t uptimeSeconds();
    /* The initialisation bar's value: -1 reset, 0..11. */
    int initProgress() const { return progress; }
    const ServerCounters &counters() const { return count; }
    int restartDelaySeconds() const { return restartDelay; }
    bool optionSet(int id) const { return option(id); }
    bool holdsConsoleLock() const { return consoleLockFd >= 0; }
    /* Unexpected exits within the crash-notice window; *inLoop whether the
     * server is in a crash loop now. */
    int crashLoopCrashes(bool *inLoop);
    /* Readers of ended servers still draining (ended when drained). */
    size_t drainingReaders() const { return draining.size(); }

signals:
    /* serverState changed (also after the exit's move). */
    void stateChanged(ServerState state);
    /* A launch is about to happen: the view draws the stopped look. */
    void aboutToLaunch();
    /* The process reports that it runs. */
    void serverStarted();
    /* The exit is being completed: the process has left the running state;
     * emitted before the exit's move. */
    void serverExited();
    /* A batch of output was applied: bar, status bar, speed. */
    void outputApplied(const ServerOutputBatch &batch);
    /* An error line, for the operator; emitted after its move (Stopping).
     * Connect it queued: a box shown inside the emission would run a
     * nested event loop inside the controller's handler. */
    void serverError(const QString &text);
    /* The crash loop's figure changed. */
    void crashLoopChanged(bool inLoop, int crashes);

private:
    struct Mailbox;

    void setServerState(ServerEvent event);
    void countExit(ServerState before, QProcess::ExitStatus status, int code);
    void onProcessFinished(int code, QProcess::ExitStatus status);
    void onOutputReady(uint64_t generation);
    void onDrained(uint64_t generation);
    /* Completes the exit of the last server (once). */
    void completeExit();
    void takeAndApplyBatch();
    void applyBatch(const ServerOutputBatch &batch);
    void scheduleRestart();
    void tieUptimeClock();
    void crashed();
    void crashDigestDue();
    void rearmCrashLoop(int64_t nowMs);
    void refreshCrashLoop();
    /* Moves the current reader to the draining ones; ends those drained. */
    void retireReader(bool drained);
    /* Ends the current reader and every draining one, drained or not. */
    void retireAllReaders();

    ServerGlobals *globals;
    std::function<bool(int)> option;
    QProcess serverProcess;
    ServerState serverState = Stopped;
    int64_t serverSince;
    int progress = -1;
    ServerCounters count;
    int restartDelay;
    int consoleLockFd = -1;
    std::string statusPath;
    int64_t consoleStartTime;

    /* The current server's reader, and the generation that tells its
     * callbacks from those of an older reader. */
    std::unique_ptr<ServerOutputReader> reader;
    uint64_t generation = 0;
    std::shared_ptr<Mailbox> mailbox;
    QTimer frameTimer;
    /* The exit is reported and waits for the drain (or the bound). */
    bool exitPending = false;
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    int exitCode = 0;
    QTimer drainBound;
    struct Draining {
        uint64_t generation;
        std::unique_ptr<ServerOutputReader> reader;
    };
    std::vector<Draining> draining;

    QTimer statusTimer;

    CrashLoop crashLoop;
    QTimer crashDigestTimer;   /* on the monotonic clock, as every QTimer */
    bool shownInLoop = false;
    int shownCrashes = 0;

    /* The uptime's tie of serverSince (wall clock) to the boot clock. */
    bool uptimeTied = false;
    int64_t uptimeSince = 0, uptimeBaseBootMs = 0;
};

/* Process-wide helpers of the controller (servercontrol.cpp). */
int createQuitEvent();
void setQuitEvent();
void closeQuitEvent();
/* The locked descriptor of lock/servermanager.lock, or -1 when another
 * console holds it or it cannot be used. */
int takeConsoleLock();
bool isServerRunningElsewhere();

#endif
