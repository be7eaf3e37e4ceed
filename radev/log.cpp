/*
 * log.cpp - the library's log: its entry points, and the lines each
 * logging thread queues for the writer (log_file.cpp) before they are
 * delivered to the registered clients (log_clients.cpp) on the calling
 * thread.
 *
 * This is on the path of every line the image server writes, so the
 * calling thread does as little as possible: it formats its lines
 * (log_format.cpp) into blocks of its own under a lock that only the
 * writer ever contends for, and holds that lock for a short copy at most.
 * Blocks are allocated, and a batch too large to copy quickly is
 * formatted, before the lock is taken.
 */
#include "log_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <pthread.h>

namespace {

/* The block a thread's short batches are copied into. */
constexpr size_t kSegmentBytes = 256u << 10;

std::atomic<LogThreadRecord *> g_threads{nullptr};

__attribute__((tls_model("initial-exec"))) thread_local LogThreadRecord *t_record = nullptr;

/* Hands the thread's record back when the thread exits; the lines still
 * queued there stay for the writer. */
struct ThreadRelease {
    LogThreadRecord *record = nullptr;
    ~ThreadRelease() {
        if (record) {
            t_record = nullptr;
            record->inUse.store(false, std::memory_order_release);
        }
    }
};
thread_local ThreadRelease t_release;

LogThreadRecord *claimRecord() {
    for (LogThreadRecord *r = g_threads.load(std::memory_order_acquire); r; r = r->next) {
        bool expected = false;
        if (!r->inUse.load(std::memory_order_relaxed) &&
            r->inUse.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            r->depth = 0;
            r->clock.second = -1;
            return r;
        }
    }
    LogThreadRecord *r = new LogThreadRecord;
    LogThreadRecord *head = g_threads.load(std::memory_order_relaxed);
    do {
        r->next = head;
    } while (!g_threads.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
    return r;
}

/* Written segments of the usual size are kept for reuse: at this size
 * malloc maps and unmaps each one, and a flood would pay a page fault
 * for every 4 KiB it logs. At most kPooledSegments (16 MB) are kept. */
constexpr size_t kPooledSegments = 64;
std::mutex g_poolMutex;
LogSegment *g_pool = nullptr;   /* under g_poolMutex */
size_t g_pooled = 0;            /* under g_poolMutex */

LogSegment *pooledSegment() {
    std::lock_guard<std::mutex> lock(g_poolMutex);
    LogSegment *s = g_pool;
    if (s) {
        g_pool = s->next;
        --g_pooled;
        s->next = nullptr;
        s->len = 0;
    }
    return s;
}

LogSegment *newSegment(size_t cap) {
    if (cap == kSegmentBytes)
        if (LogSegment *pooled = pooledSegment()) return pooled;
    auto *s = static_cast<LogSegment *>(malloc(offsetof(LogSegment, data) + cap));
    if (s) {
        s->next = nullptr;
        s->len = 0;
        s->cap = cap;
    }
    return s;
}

/* Under r->lock. */
void link(LogThreadRecord *r, LogSegment *s) {
    if (r->last) r->last->next = s;
    else r->first = s;
    r->last = s;
}

/* Queues lines that share one time, level, source and context; textBytes
 * is the sum of their lengths. With mayBreak, a text may hold line
 * breaks, which the file must not get. */
void appendLines(LogThreadRecord *r, int level, const char *source, const char *context, const TWLogLine *lines,
                 size_t count, size_t textBytes, bool mayBreak) {
    if (count == 0) return;
    twLogFormatHead(r->clock, level, source, context, r->head);
    const size_t need = textBytes + count * (r->head.size() + 1);

    LogSegment *own = nullptr;  /* a long batch: formatted before the lock */
    if (need > kSegmentBytes) {
        if (!(own = newSegment(need))) return;
        own->len = static_cast<size_t>(twLogFormatBatch(own->data, r->head, lines, count, mayBreak) - own->data);
    } else if (!r->spare && !(r->spare = newSegment(kSegmentBytes))) {
        return;
    }

    r->lock.lock();
    if (own) {
        link(r, own);
    } else {
        LogSegment *tail = r->last;
        if (!tail || tail->cap - tail->len < need) {
            tail = r->spare;
            r->spare = nullptr;
            link(r, tail);
        }
        tail->len = static_cast<size_t>(twLogFormatBatch(tail->data + tail->len, r->head, lines, count, mayBreak) - tail->data);
    }
    const size_t before = r->buffered.load(std::memory_order_relaxed);
    r->buffered.store(before + need, std::memory_order_release);
    r->lock.unlock();

    twLogLinesQueued(r, before, before + need);
}

/* A forked child keeps none of the parent's threads: their records, and
 * the lines queued there (which the parent writes itself), must not hold
 * anything up. The pool is taken across the fork, so that no thread of
 * the parent holds it in the child, where the records' segments go back
 * to it. */
void forkPrepare() { g_poolMutex.lock(); }
void forkParent() { g_poolMutex.unlock(); }
void forkChild() {
    g_poolMutex.unlock();
    for (LogThreadRecord *r = g_threads.load(std::memory_order_relaxed); r; r = r->next) {
        r->lock.reset();
        twLogFreeSegments(r->first);
        r->first = r->last = nullptr;
        r->buffered.store(0, std::memory_order_relaxed);
        if (r != t_record) {
            r->deliverySeq.store(0, std::memory_order_relaxed);
            r->parked.store(false, std::memory_order_relaxed);
            r->inUse.store(false, std::memory_order_relaxed);
        }
    }
}
const int kForkHandlers = pthread_atfork(forkPrepare, forkParent, forkChild);

/* The calling thread's record, with a writer to take its lines: a forked
 * child starts its own at its first message. */
LogThreadRecord *loggingRecord() {
    twLogEnsureWriter();
    return twLogThisThread();
}

} /* namespace */

LogThreadRecord *twLogThreads() { return g_threads.load(std::memory_order_acquire); }

LogThreadRecord *twLogThisThreadIfAny() { return t_record; }

LogThreadRecord *twLogThisThread() {
    LogThreadRecord *r = t_record;
    if (__builtin_expect(r != nullptr, 1)) return r;
    r = claimRecord();
    t_record = r;
    t_release.record = r;
    return r;
}

LogSegment *twLogTakeLines(LogThreadRecord *r) {
    r->lock.lock();
    LogSegment *lines = r->first;
    r->first = r->last = nullptr;
    r->buffered.store(0, std::memory_order_release);
    r->lock.unlock();
    return lines;
}

void twLogFreeSegments(LogSegment *s) {
    while (s) {
        LogSegment *next = s->next;
        bool kept = false;
        if (s->cap == kSegmentBytes) {
            std::lock_guard<std::mutex> lock(g_poolMutex);
            if ((kept = g_pooled < kPooledSegments)) {
                s->next = g_pool;
                g_pool = s;
                ++g_pooled;
            }
        }
        if (!kept) free(s);
        s = next;
    }
}

int TWLogMessage(const char *source, const char *context, int level, int toFile, int toClients,
                 const char *format, ...) {
    if (!format) return -1;
    LogThreadRecord *r = loggingRecord();

    const char *text;
    char local[1024];
    char *heap = nullptr;
    va_list ap;
    va_start(ap, format);
    if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
        text = va_arg(ap, const char *);
        if (!text) text = "(null)";
    } else if (!strchr(format, '%')) {
        text = format;
    } else {
        va_list again;
        va_copy(again, ap);
        int n = vsnprintf(local, sizeof local, format, ap);
        text = local;
        if (n < 0) {
            local[0] = '\0';
        } else if (static_cast<size_t>(n) >= sizeof local && (heap = static_cast<char *>(malloc(n + 1u)))) {
            vsnprintf(heap, n + 1u, format, again);
            text = heap;
        }
        va_end(again);
    }
    va_end(ap);

    TWLogLine line = {text, 0};
    if (toFile) {
        line.length = strlen(text);
        appendLines(r, level, source, context, &line, 1, line.length, true);
    }
    if (toClients) twLogDeliver(r, source, context, &line, 1);
    free(heap);
    return 0;
}

long TWLogText(const char *source, const char *context, int level, char *text, size_t size) {
    if (!text && size) return -1;
    LogThreadRecord *r = loggingRecord();
    /* A batch's lines share one head and one round of the clients. */
    constexpr size_t kBatchLines = 1024;
    TWLogLine lines[kBatchLines];
    long logged = 0;
    while (size) {
        size_t count;
        bool hasCR;
        const size_t taken = twLogSplitLines(text, size, lines, kBatchLines, &count, &hasCR);
        /* The bytes taken less the LFs: each line but an open last one has one. */
        const bool lastOpen = lines[count - 1].text + lines[count - 1].length == text + size;
        appendLines(r, level, source, context, lines, count, taken - (count - lastOpen), hasCR);
        twLogDeliver(r, source, context, lines, count);
        logged += static_cast<long>(count);
        text += taken;
        size -= taken;
    }
    return logged;
}
