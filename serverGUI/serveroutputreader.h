/*
 * serveroutputreader.h - reads the image server's standard output and
 * error on threads of its own.
 *
 * A flooding server writes far more than the GUI thread should touch: the
 * reader drains its pipes; a logger thread parses what they held
 * (outputparser.h), logs and counts its free text while the reader takes
 * the next read, so that a log slower than the server holds up the
 * server's pipe and never the window. The tagged lines are not queued one
 * by one: they are folded into one ServerOutputBatch, the state they leave
 * for the window, which the window takes when it is told there is some.
 * However fast the server tags, the window does one batch's work per take
 * and the reader's memory stays the same.
 *
 * Lines are whole: a line the server writes in pieces, however the reads
 * cut it, is logged and parsed as one line once its LF arrives (or at the
 * end of the output), as long as the server pauses less than 2 s within
 * it. A line longer than kServerOutputLineBytes is logged in pieces of at
 * most that many bytes, and a server silent for 2 s within a line (a
 * prompt, or a line never ended) has what it wrote of it logged; every
 * piece after the first begins with kServerOutputContinuedMark, so that
 * the log shows where a line was split and no continuation ever reads as
 * a tagged line. A tagged line so split takes effect with the value its
 * first piece holds.
 */
#ifndef SERVEROUTPUTREADER_H
#define SERVEROUTPUTREADER_H

#include <QString>
#include <QStringList>

#include "RAdev.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/* The longest line logged whole, in bytes (without its LF). */
inline constexpr size_t kServerOutputLineBytes = 64u << 10;
/* What begins every piece of a longer line after its first. */
inline constexpr char kServerOutputContinuedMark[] = "[continued] ";

/* What the tagged lines of the reads since the last take leave for the window. */
struct ServerOutputBatch {
    bool hasStep = false;
    int32_t step = 0;                 /* the last progress step (negative: initialisation complete);
                                       * one past kInitComplete, which the bar ignores, only when
                                       * the batch has no other */
    bool passedComplete = false;      /* some step in the batch was negative */
    bool passedUptimeRestart = false; /* some step was kUptimeRestartStep (consoleconstants.h) */
    /* The status bar after the batch: Status and Error lines show their text, a negative step
     * clears it; the last of these wins. */
    enum class StatusBar { Unchanged, Show, Clear } statusBar = StatusBar::Unchanged;
    QString statusBarText;
    bool hasSpeed = false;
    QString speed;                    /* the last speed line */
    QStringList errors;               /* the error lines, in order (bounded, see below) */
    int64_t errorsOmitted = 0;        /* error lines past the bound since the last take */
};

/* Between two takes a batch keeps every error line up to this many, and
 * up to kServerOutputErrorChars characters of them in all; the rest are
 * counted in errorsOmitted (the log has every one of them). */
inline constexpr int kServerOutputErrors = 1000;
inline constexpr qsizetype kServerOutputErrorChars = 1 << 20;

/* What the status file counts of the free text. Shared: a retired reader
 * may still count the chunk it holds after its owner is gone. */
struct ServerOutputCounts {
    std::atomic<int64_t> lines{0};
    std::atomic<int64_t> bytes{0};
};

class ServerOutputReader {
    /* The bytes of one or more reads, ending at a line's end, on their way
     * from the reader to the logger, which parses them; data[size] is a NUL. */
    struct Chunk {
        std::vector<char> data;
        size_t size = 0;
        int stream = 0;   /* 0 stdout, 1 stderr */
    };

public:
    /* notify is called (on a reader thread) when the window has state to take and had none;
     * at most once until the next takeBatch(). drained is called once (on a reader thread) after
     * finish(), when everything the pipes held is logged and its tags are in the batch. Neither
     * is called while a lock of the reader is held, nor starts once retire() or the destructor
     * has begun (both wait for a call already running, so neither may retire or destroy the
     * reader itself: post to the owner's thread). */
    ServerOutputReader(std::shared_ptr<ServerOutputCounts> counts, std::function<void()> notify,
                       std::function<void()> drained);
    ServerOutputReader(const ServerOutputReader &) = delete;
    ServerOutputReader &operator=(const ServerOutputReader &) = delete;

    /* The writing ends for the server, -1 -1 when no pipe could be made;
     * closeServerEnds() once the server has them (or failed to start). */
    int serverStdout() const { return serverOut; }
    int serverStderr() const { return serverErr; }
    void closeServerEnds();

    /* Starts the threads on the pipes; false when there are none. */
    bool start();

    /* The server has exited: what the pipes hold now is read, logged and
     * its tags put in the batch (a child of the server that keeps them
     * open is not waited for), a line without its LF ends there, and then
     * drained is called. Never blocks. A reader that never started is
     * drained at once, on the caller's thread. */
    void finish();

    /* The state the tagged lines left since the last take; false when nothing changed. */
    bool takeBatch(ServerOutputBatch *batch);

    /* Waits at most waitMs for drained (for the console's own end only); true once it has been
     * called: already within the call, and in whatever it posts, while the call may still run. */
    bool waitDrained(int waitMs);

    /* Ends a reader without blocking the caller: it is stopped, and its threads are joined on a
     * thread of its own, which closes its descriptors. Safe with a logger stuck in a stalled log:
     * what the logger was handed is still logged, what the pipes hold is not read. */
    static void retire(std::unique_ptr<ServerOutputReader> reader);

    ~ServerOutputReader();            /* only through retire() or after drained; may join */

private:
    void run();
    void logMain();
    /* A chunk the logger is done with (waits while all are in its hands);
     * null when the reader is to stop. */
    Chunk *freeChunk();
    void handToLogger(Chunk *chunk);
    /* Waits until the logger has logged every chunk handed to it. */
    void waitForLogger();
    /* One read of a stream (until it is empty when finishing); false at its end. */
    bool readAvailable(int fd, int stream);
    /* Copies the stream's kept line to the start of the chunk; its length. */
    size_t beginChunk(Chunk *chunk, int stream);
    /* Hands the chunk's keptBytes and the n bytes read after them to the
     * logger up to the last whole line; the rest is kept for the stream's
     * next read, or with final (the stream's output ends here) handed
     * over as the last line. */
    void handOver(Chunk *chunk, int stream, size_t keptBytes, size_t n, bool final);
    /* How long the reader may wait before a kept line has stalled (-1: none kept). */
    int keptLineWaitMs() const;
    /* Logs what a stalled server left of its line. */
    void flushStalledLines();
    /* Hands over the pieces of a kept line longer than a line may be, and
     * with final all of it. */
    void handKeptPieces(int stream, bool final);
    /* Folds the tags of one chunk into the batch; notifies when it had none. */
    void mergeBatch(ServerOutputBatch &&later);
    /* Lets waitDrained() return, then calls drained. */
    void reportDrained();
    /* Runs a callback unless the reader is being stopped. */
    void callBack(const std::function<void()> &callback);
    /* Stops the threads (the callbacks first) and wakes them. */
    void stop();
    void closeAll();

    std::shared_ptr<ServerOutputCounts> counts;
    std::function<void()> notify;
    std::function<void()> drained;
    int readOut = -1, readErr = -1;        /* the console's ends */
    int serverOut = -1, serverErr = -1;    /* the server's ends */
    int wake[2] = {-1, -1};
    /* Per stream: the pipe its reads pass through (-1 -1: read directly). */
    int staging[2][2] = {{-1, -1}, {-1, -1}};
    static constexpr size_t kChunks = 8;
    static constexpr size_t kRefillChunks = kChunks / 2;
    Chunk chunks[kChunks];
    long roundBytes = 0;                   /* the reader's: what its last round read */
    /* Per stream (stdout, stderr): the start of a line whose LF has not
     * come yet, at most kServerOutputLineBytes long. */
    std::vector<char> keptLine[2];
    int64_t keptSinceNs[2] = {0, 0};       /* when the stream's kept line last grew */
    bool continues[2] = {false, false};    /* its next bytes continue a line logged in part */
    std::thread reader;
    std::thread logger;

    std::mutex chunkMutex;
    std::condition_variable chunkQueued;   /* for the logger */
    std::condition_variable chunkFreed;    /* for the reader */
    std::deque<Chunk *> toLog;             /* under chunkMutex, in read order */
    std::vector<Chunk *> freeChunks;       /* under chunkMutex */
    bool logging = false;                  /* under chunkMutex: the logger holds one */
    bool loggerStop = false;               /* under chunkMutex */

    std::atomic<bool> stopNow{false};      /* retire() or the destructor: leave at once */
    std::atomic<bool> finishing{false};
    std::atomic<int> callbacksRunning{0};

    std::mutex batchMutex;
    ServerOutputBatch pending;             /* under batchMutex */
    bool changed = false;                  /* under batchMutex: pending holds something */
    bool notified = false;                 /* under batchMutex: notify called since the last take */

    std::mutex drainMutex;
    std::condition_variable drainedCondition;
    bool isDrained = false;                /* under drainMutex */
};

#endif
