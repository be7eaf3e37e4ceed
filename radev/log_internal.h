/*
 * log_internal.h - what the parts of the library's log share: the record
 * each logging thread keeps, and the hooks between the entry points
 * (log.cpp), the line formatting (log_format.cpp), the client registry
 * (log_clients.cpp) and the writer with its file (log_file.cpp).
 */
#ifndef RADEV_LOG_INTERNAL_H
#define RADEV_LOG_INTERNAL_H

#include "RAdev.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

/* A line on its way to the file and the clients: length bytes of text,
 * with a NUL at text[length] and none before it. */
struct TWLogLine {
    const char *text;
    size_t length;
};

/* A lock held for a few memcpy's at a time; the writer is its only rival. */
class LogSpinLock {
public:
    void lock() {
        while (flag_.exchange(true, std::memory_order_acquire)) {
            while (flag_.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() { flag_.store(false, std::memory_order_release); }
    void reset() { flag_.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> flag_{false};
};

/* A block of formatted lines on its way to the file; allocated with its
 * data behind it. */
struct LogSegment {
    LogSegment *next;
    size_t len;
    size_t cap;
    char data[1];
};

/* The clock part of the line head, cached per thread: the date and time
 * change once a second. */
struct LogClock {
    time_t second = -1;
    char prefix[48] = {};   /* "YYYY-MM-DD HH:MM:SS." */
    size_t prefixLen = 0;
};

/* One per thread that has logged; reused by later threads once its owner
 * exits. Never freed, so the grace-period scan of the registry and the
 * writer may walk the list without a lock. */
struct alignas(64) LogThreadRecord {
    /* Client delivery (log_clients.cpp). */
    std::atomic<uint64_t> deliverySeq{0};  /* odd while delivering */
    std::atomic<bool> parked{false};       /* waiting in Add/Remove from a callback */
    int depth = 0;                          /* owner only */

    std::atomic<bool> inUse{true};
    LogThreadRecord *next = nullptr;

    /* Formatting, owner only. */
    LogClock clock;
    std::string head;
    LogSegment *spare = nullptr;            /* ready to be linked, allocated outside the lock */

    /* The lines waiting for the writer, oldest first. */
    alignas(64) LogSpinLock lock;
    LogSegment *first = nullptr;            /* under lock */
    LogSegment *last = nullptr;             /* under lock */
    std::atomic<size_t> buffered{0};        /* bytes in the chain; written under lock */
};

/* log.cpp: every thread record so far, newest first. */
LogThreadRecord *twLogThreads();
/* log.cpp: the calling thread's record (claimed at its first message). */
LogThreadRecord *twLogThisThread();
/* log.cpp: the calling thread's record if it has one, else null. */
LogThreadRecord *twLogThisThreadIfAny();
/* log.cpp: takes a record's waiting lines (under its lock), oldest first. */
LogSegment *twLogTakeLines(LogThreadRecord *r);
void twLogFreeSegments(LogSegment *s);

/* log_format.cpp: the head "YYYY-MM-DD HH:MM:SS.mmm LEVEL [source]
 * context: " of lines logged now, into head. */
void twLogFormatHead(LogClock &clock, int level, const char *source, const char *context, std::string &head);
/* log_format.cpp: writes the lines, each after the head and ended by LF;
 * with mayBreak, line breaks inside a text are made spaces. Returns the
 * end. */
char *twLogFormatBatch(char *dst, const std::string &head, const TWLogLine *lines, size_t count, bool mayBreak);
/* log_format.cpp: the first lines of text (at most max), each ended by LF
 * or, the last, by the end of text, into lines (without their LFs, which
 * become NULs) and count; hasCR tells whether a CR is among them. Returns
 * the bytes they take, LFs included. */
size_t twLogSplitLines(char *text, size_t size, TWLogLine *lines, size_t max, size_t *count, bool *hasCR);

/* log_clients.cpp: each line to every client, line by line in order. */
void twLogDeliver(LogThreadRecord *r, const char *source, const char *context, const TWLogLine *lines,
                  size_t count);

/* log_file.cpp: a thread's queue this full wakes the writer before its
 * period is up. */
constexpr size_t kLogWakeWriterBytes = 256u << 10;
/* log_file.cpp: the calling thread's queue grew from before to after
 * bytes past kLogWakeWriterBytes: the writer is woken, or (past the
 * thread's bound) the thread waits for it. */
void twLogQueueFull(LogThreadRecord *r, size_t before, size_t after);
inline void twLogLinesQueued(LogThreadRecord *r, size_t before, size_t after) {
    if (__builtin_expect(after > kLogWakeWriterBytes, 0)) twLogQueueFull(r, before, after);
}
/* log_file.cpp: set in a forked child that had a file open; its writer is
 * started again at its first message. */
extern std::atomic<bool> twLogWriterLost;
void twLogRestartWriter();
inline void twLogEnsureWriter() {
    if (__builtin_expect(twLogWriterLost.load(std::memory_order_relaxed), 0)) twLogRestartWriter();
}

#endif
