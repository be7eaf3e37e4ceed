/*
 * serveroutputreader.h - reads the image server's standard output and
 * error on a thread of its own.
 *
 * A flooding server writes far more than the GUI thread should touch: the
 * reader drains its pipes; a logger thread parses what they held
 * (outputparser.h), logs and counts its free text while the reader takes
 * the next read, so that a log slower than the server holds up the
 * server's pipe and never the window. Only the tagged lines, which are
 * rare, are queued for the window, in order; notify is called (on the
 * logger thread) when the queue was empty and got one.
 */
#ifndef SERVEROUTPUTREADER_H
#define SERVEROUTPUTREADER_H

#include <QString>

#include "RAdev.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/* A tagged line of standard output, for the window. */
struct ServerOutputEvent {
    enum Kind { Progress, Status, Error, Speed } kind;
    int32_t step;    /* Progress */
    QString value;   /* the others */
};

/* What the status file counts of the free text. */
struct ServerOutputCounts {
    std::atomic<int64_t> lines{0};
    std::atomic<int64_t> bytes{0};
};

class ServerOutputReader {
    /* The bytes of one or more reads, ending at a line's end or at the
     * end of what the pipe held, on their way from the reader to the
     * logger, which parses them; data[size] is a NUL. */
    struct Chunk {
        std::vector<char> data;
        size_t size = 0;
        int stream = 0;   /* 0 stdout, 1 stderr */
    };

public:
    ServerOutputReader(ServerOutputCounts &counts, std::function<void()> notify);
    /* Stops reading (what is still in the pipes is left) and closes them. */
    ~ServerOutputReader();

    /* The writing ends for the server, -1 -1 when no pipe could be made;
     * closeServerEnds() once the server has them (or failed to start). */
    int serverStdout() const { return serverOut; }
    int serverStderr() const { return serverErr; }
    void closeServerEnds();

    /* Starts the thread on the pipes; false when there are none. */
    bool start();

    /* The server has exited: what it wrote is read and parsed to the end
     * of what the pipes hold (not waiting for a child of the server that
     * keeps them open), then the thread ends. Waits at most waitMs; a
     * reader still busy then goes on by itself to that end, bounded the
     * same. */
    void finish(int waitMs);

    /* The next tagged line, in order; false when none is queued. */
    bool takeEvent(ServerOutputEvent *event);

private:
    void run();
    void logMain();
    /* A chunk the logger is done with (waits while all are in its hands);
     * null when the reader is to stop. */
    Chunk *freeChunk();
    void handToLogger(Chunk *chunk);
    /* Waits until the logger has logged every chunk handed to it. */
    void waitForLogger();
    /* Reads one stream until it is empty or ends; false at its end. */
    bool readAvailable(int fd, int stream);
    /* Moves the stream's kept line to the start of the chunk, with room
     * for a full read after it; returns its length. */
    size_t beginChunk(Chunk *chunk, int stream);
    /* Hands the chunk's keptBytes and the n bytes read after them to the
     * logger; with goesOn (a full read, whose chunk may go on in the pipe)
     * the line its end cuts is kept for the stream's next read. */
    void handOver(Chunk *chunk, int stream, size_t keptBytes, size_t n, bool goesOn);
    void push(ServerOutputEvent event);
    void closeAll();

    ServerOutputCounts &counts;
    std::function<void()> notify;
    int readOut = -1, readErr = -1;        /* the console's ends */
    int serverOut = -1, serverErr = -1;    /* the server's ends */
    int wake[2] = {-1, -1};
    /* Per stream: the pipe its reads pass through (-1 -1: read directly). */
    int staging[2][2] = {{-1, -1}, {-1, -1}};
    static constexpr size_t kChunks = 8;
    static constexpr size_t kRefillChunks = kChunks / 2;
    Chunk chunks[kChunks];
    long lastRead = 0;                     /* the largest read of the last round */
    /* Per stream (stdout, stderr): the end of a full read after its last
     * LF, whose rest may still be in the pipe. */
    std::vector<char> keptLine[2];
    std::thread reader;
    std::thread logger;

    std::mutex chunkMutex;
    std::condition_variable chunkQueued;   /* for the logger */
    std::condition_variable chunkFreed;    /* for the reader */
    std::deque<Chunk *> toLog;             /* under chunkMutex, in read order */
    std::vector<Chunk *> freeChunks;       /* under chunkMutex */
    bool logging = false;                  /* under chunkMutex: the logger holds one */
    bool loggerStop = false;               /* under chunkMutex */

    std::atomic<bool> stopNow{false};      /* the destructor: leave at once */
    std::atomic<int64_t> finishBy{0};      /* steady ns; 0: not finishing */
    std::mutex eventMutex;
    std::condition_variable readerDone;   /* the reader thread has ended */
    bool finished = false;                 /* under eventMutex */
    std::deque<ServerOutputEvent> events;  /* under eventMutex */
};

#endif
