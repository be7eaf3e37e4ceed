/*
 * log.cpp - the library's log: one line per message in a size-rotated file,
 * and delivery of every message to the registered clients on the calling
 * thread.
 *
 * This is on the path of every line the image server writes, so the
 * calling thread does as little as possible:
 *   - each thread appends its lines to its own buffer under a lock that
 *     only the writer ever contends for; a writer thread swaps the buffers
 *     out and writes them every 20 ms, so a returned line reaches the file
 *     well within 100 ms even if the process is killed afterwards;
 *   - the "YYYY-MM-DD HH:MM:SS." prefix is formatted once per second per
 *     thread, and the format "%s" (or a format without '%') skips printf;
 *   - a batch of lines (TWLogLines) reads the clock, takes the lock and
 *     formats the head of its lines once;
 *   - the client list is an immutable snapshot behind an atomic pointer.
 *     A delivering thread marks itself by making its sequence counter odd;
 *     removal publishes a new snapshot and then waits only for the threads
 *     that were delivering at that moment (a grace period), so a removed
 *     client is never called after LogErrorRemoveClient returns. The
 *     memory barrier this needs between "I am delivering" and "which
 *     snapshot" is paid by the remover (membarrier(2)) where the kernel
 *     offers it, not by every message.
 *
 * Line format: "2024-05-01 12:34:56.789 ERROR [source] context: text".
 */
#include "RAdev.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <linux/membarrier.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kWriterPeriodMs = 20;
/* A buffer this full wakes the writer before its period is up. */
constexpr size_t kWakeWriterBytes = 256u << 10;
/* A thread whose buffer grows past this waits for the writer, so a flood
 * cannot outgrow memory when the disk is slower than the loggers. Only the
 * writer writes: eight threads each writing their turn would spend the
 * time fighting over the file. */
constexpr size_t kSelfDrainBytes = 4u << 20;
/* Lines logged while no file is open (start-up, or after TWLogClose) are
 * kept up to this much and written when a file is opened. */
constexpr size_t kPendingMaxBytes = 4u << 20;
/* Messages a client logs from its callback reach clients one level deep;
 * deeper ones go to the file only. */
constexpr int kMaxDeliveryDepth = 2;

/* A lock held for a few memcpy's at a time; the writer is its only rival. */
class SpinLock {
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

struct Buffer {
    char *data = nullptr;
    size_t len = 0;
    size_t cap = 0;

    bool reserve(size_t extra) {
        if (len + extra <= cap) return true;
        size_t want = cap ? cap * 2 : 64 * 1024;
        while (want < len + extra) want *= 2;
        char *p = static_cast<char *>(realloc(data, want));
        if (!p) return false;
        data = p;
        cap = want;
        return true;
    }
};

struct Client {
    TWLogClient callback;
    void *clientData;
    int id;
    std::atomic<bool> alive{true};
};

struct Snapshot {
    std::vector<Client *> clients;
};

/* One per thread that has logged; reused by later threads once its owner
 * exits. Never freed, so the grace-period scan may walk the list without a
 * lock. */
struct alignas(64) ThreadRecord {
    std::atomic<uint64_t> deliverySeq{0};  /* odd while delivering */
    std::atomic<bool> parked{false};       /* waiting in Add/Remove from a callback */
    std::atomic<bool> inUse{true};
    ThreadRecord *next = nullptr;
    int depth = 0;                          /* owner only */
    time_t prefixSecond = -1;               /* owner only */
    char prefix[48] = {};                   /* "YYYY-MM-DD HH:MM:SS." */
    size_t prefixLen = 0;

    alignas(64) SpinLock lock;
    Buffer buffer;                          /* under lock */
};

struct LogState {
    /* Clients. */
    std::mutex registryMutex;
    std::atomic<Snapshot *> snapshot{new Snapshot};
    std::atomic<size_t> clientCount{0};
    int nextId = 1;
    std::vector<Snapshot *> retiredSnapshots;  /* under registryMutex */
    std::vector<Client *> retiredClients;      /* under registryMutex */

    std::atomic<ThreadRecord *> threads{nullptr};

    /* The file. Everything below is under fileMutex. */
    std::mutex fileMutex;
    int fd = -1;
    std::string path;
    bool rotates = false;          /* only regular files are rotated */
    int64_t size = 0;
    int64_t maxSize = 0;
    int backups = 0;
    bool failureReported = false;  /* once per opened file */
    std::string pending;
    Buffer spare;
    std::atomic<bool> writerRunning{false};
    /* Posted to wake the writer early; a semaphore, since it can be set up
     * again in a forked child. */
    sem_t writerWake;
    std::atomic<bool> wakePosted{false};
    std::atomic<bool> writerLost{false};  /* set in a forked child with a file open */
    bool exitFlushRegistered = false;
};

/* Asks the kernel for process-wide barriers on behalf of the remover; the
 * delivering threads then need only a compiler barrier. */
bool registerMembarrier() {
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

std::atomic<bool> g_membarrier{false};

LogState *newState() {
    LogState *s = new LogState;
    sem_init(&s->writerWake, 0, 0);
    g_membarrier.store(registerMembarrier(), std::memory_order_relaxed);
    return s;
}

/* Created on first use and never destroyed: threads may log during exit. */
LogState &state() {
    static LogState *s = newState();
    return *s;
}

__attribute__((tls_model("initial-exec"))) thread_local ThreadRecord *t_record = nullptr;

/* Hands the thread's record back when the thread exits; the lines still in
 * its buffer stay there for the writer. */
struct ThreadRelease {
    ThreadRecord *record = nullptr;
    ~ThreadRelease() {
        if (record) {
            t_record = nullptr;
            record->inUse.store(false, std::memory_order_release);
        }
    }
};
thread_local ThreadRelease t_release;

ThreadRecord *claimRecord() {
    LogState &s = state();
    for (ThreadRecord *r = s.threads.load(std::memory_order_acquire); r; r = r->next) {
        bool expected = false;
        if (!r->inUse.load(std::memory_order_relaxed) &&
            r->inUse.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            r->depth = 0;
            r->prefixSecond = -1;
            return r;
        }
    }
    ThreadRecord *r = new ThreadRecord;
    ThreadRecord *head = s.threads.load(std::memory_order_relaxed);
    do {
        r->next = head;
    } while (!s.threads.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
    return r;
}

ThreadRecord *currentRecord() {
    ThreadRecord *r = t_record;
    if (__builtin_expect(r != nullptr, 1)) return r;
    r = claimRecord();
    t_record = r;
    t_release.record = r;
    return r;
}

/* ---------------------------------------------------------------- */
/* File output (fileMutex held)                                      */
/* ---------------------------------------------------------------- */

void reportFailure(const char *what) {
    LogState &s = state();
    if (s.failureReported) return;
    s.failureReported = true;
    fprintf(stderr, "RAdev log: cannot %s %s: %s (further log file errors are not reported)\n", what,
            s.path.c_str(), errno == ELOOP ? "it is a symbolic link, which is not followed" : strerror(errno));
}

/* A link planted in the log folder is never followed (O_EXCL does not
 * follow one either): the log would create or append to a file elsewhere. */
int openLogFile(const char *path) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd >= 0) {
        fchmod(fd, 0640);  /* whatever the umask */
        return fd;
    }
    if (errno != EEXIST) return -1;
    return open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
}

void adoptFd(int fd) {
    LogState &s = state();
    struct stat st;
    s.fd = fd;
    s.rotates = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    s.size = s.rotates ? st.st_size : 0;
}

/* log.(n-1) -> log.n ... log -> log.1, then a fresh log. */
void rotate() {
    LogState &s = state();
    close(s.fd);
    s.fd = -1;
    if (s.backups <= 0) {
        unlink(s.path.c_str());
    } else {
        for (int i = s.backups - 1; i >= 1; --i) {
            std::string from = s.path + "." + std::to_string(i);
            std::string to = s.path + "." + std::to_string(i + 1);
            rename(from.c_str(), to.c_str());
        }
        rename(s.path.c_str(), (s.path + ".1").c_str());
    }
    int fd = openLogFile(s.path.c_str());
    if (fd < 0) {
        reportFailure("reopen");
        return;
    }
    adoptFd(fd);
}

bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

/* Writes whole lines, rotating before a line that would pass the size
 * limit (a single line longer than the limit gets a file of its own). */
void emit(const char *p, size_t n) {
    LogState &s = state();
    if (s.fd < 0) {
        size_t room = kPendingMaxBytes - s.pending.size();
        if (n > room) {  /* keep whole lines only */
            const char *cut = room ? static_cast<const char *>(memrchr(p, '\n', room)) : nullptr;
            n = cut ? static_cast<size_t>(cut - p) + 1 : 0;
        }
        s.pending.append(p, n);
        return;
    }
    while (n > 0 && s.fd >= 0) {
        size_t chunk = n;
        if (s.rotates && s.size + static_cast<int64_t>(n) > s.maxSize) {
            int64_t room = s.maxSize - s.size;
            chunk = 0;
            if (room > 0) {
                const char *cut = static_cast<const char *>(memrchr(p, '\n', static_cast<size_t>(room)));
                if (cut) chunk = static_cast<size_t>(cut - p) + 1;
            }
            if (chunk == 0) {
                if (s.size > 0) {
                    rotate();
                    continue;
                }
                const char *eol = static_cast<const char *>(memchr(p, '\n', n));
                chunk = eol ? static_cast<size_t>(eol - p) + 1 : n;
            }
        }
        if (!writeAll(s.fd, p, chunk)) {
            reportFailure("write");
            return;  /* dropped: a failing disk must not hold the logger up */
        }
        s.size += static_cast<int64_t>(chunk);
        p += chunk;
        n -= chunk;
    }
}

void drainAll() {
    LogState &s = state();
    for (ThreadRecord *r = s.threads.load(std::memory_order_acquire); r; r = r->next) {
        r->lock.lock();
        std::swap(r->buffer, s.spare);
        r->lock.unlock();
        if (s.spare.len) emit(s.spare.data, s.spare.len);
        s.spare.len = 0;
    }
}

void *writerMain(void *) {
    LogState &s = state();
    for (;;) {
        /* Monotonic: setting the clock back must not stall the writer. */
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += kWriterPeriodMs * 1000000L;
        if (until.tv_nsec >= 1000000000L) until.tv_sec += 1, until.tv_nsec -= 1000000000L;
        while (sem_clockwait(&s.writerWake, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
        }
        while (sem_trywait(&s.writerWake) == 0) {
        }
        s.wakePosted.store(false, std::memory_order_relaxed);
        std::lock_guard<std::mutex> guard(s.fileMutex);
        drainAll();
    }
    return nullptr;
}

void startWriter() {
    LogState &s = state();
    bool expected = false;
    if (!s.writerRunning.compare_exchange_strong(expected, true)) return;
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attr, writerMain, nullptr) != 0) s.writerRunning.store(false);
    else s.writerLost.store(false, std::memory_order_relaxed);
    pthread_attr_destroy(&attr);
}

void flushAtExit() { TWLogFlush(); }

/* A forked child keeps none of the parent's threads: the writer is
 * started again by the child's next message (not here, since most children
 * exec at once), and the other threads' records (and the lines buffered
 * there, which the parent writes itself) must not hold anything up. */
void forkPrepare() {
    state().registryMutex.lock();
    state().fileMutex.lock();
}
void forkParent() {
    state().fileMutex.unlock();
    state().registryMutex.unlock();
}
void forkChild() {
    LogState &s = state();
    for (ThreadRecord *r = s.threads.load(std::memory_order_relaxed); r; r = r->next) {
        r->lock.reset();
        r->buffer.len = 0;
        if (r != t_record) {
            r->deliverySeq.store(0, std::memory_order_relaxed);
            r->parked.store(false, std::memory_order_relaxed);
            r->inUse.store(false, std::memory_order_relaxed);
        }
    }
    s.pending.clear();
    sem_init(&s.writerWake, 0, 0);
    s.wakePosted.store(false, std::memory_order_relaxed);
    s.writerRunning.store(false);
    s.writerLost.store(s.fd >= 0, std::memory_order_relaxed);
    g_membarrier.store(registerMembarrier(), std::memory_order_relaxed);
    s.fileMutex.unlock();
    s.registryMutex.unlock();
}

const int kForkHandlers = pthread_atfork(forkPrepare, forkParent, forkChild);

/* Set up while the process is still single-threaded: registering for
 * membarrier costs tens of milliseconds once other threads run. */
const bool kStateAtLoad = (state(), true);

/* ---------------------------------------------------------------- */
/* Formatting                                                        */
/* ---------------------------------------------------------------- */

/* Sixteen bytes at a time, in the vector types GCC and Clang offer on
 * every target; a comparison gives -1 in each byte where it holds. */
typedef unsigned char Bytes16 __attribute__((vector_size(16)));
typedef signed char Mask16 __attribute__((vector_size(16)));

/* Copies n bytes and tells whether any of them is '\n' or '\r'. One pass:
 * each block is checked in the register it is copied through. */
inline bool copyFindingLineBreaks(char *dst, const char *src, size_t n) {
    if (n < 16) {
        bool found = false;
        for (size_t i = 0; i < n; ++i) {
            dst[i] = src[i];
            found |= src[i] == '\n' || src[i] == '\r';
        }
        return found;
    }
    Mask16 found = {};
    auto block = [&](size_t at) {
        Bytes16 v;
        memcpy(&v, src + at, 16);
        memcpy(dst + at, &v, 16);
        found |= (v == '\n') | (v == '\r');
    };
    size_t i = 0;
    for (; i + 16 <= n; i += 16) block(i);
    if (i < n) block(n - 16);  /* the last, overlapping block */
    uint64_t half[2];
    memcpy(half, &found, 16);
    return (half[0] | half[1]) != 0;
}

/* Copies a field and keeps it on one line. */
inline char *putField(char *dst, const char *src, size_t n) {
    if (n == 0) return dst;  /* src may be null */
    if (__builtin_expect(copyFindingLineBreaks(dst, src, n), 0)) {
        for (size_t i = 0; i < n; ++i)
            if (dst[i] == '\n' || dst[i] == '\r') dst[i] = ' ';
    }
    return dst + n;
}

void refreshPrefix(ThreadRecord *r, time_t second) {
    struct tm tm;
    localtime_r(&second, &tm);
    r->prefixLen = strftime(r->prefix, sizeof r->prefix, "%Y-%m-%d %H:%M:%S.", &tm);
    r->prefixSecond = second;
}

const char *levelName(int level, char *scratch, size_t size) {
    switch (level) {
    case TW_LOG_ERROR: return "ERROR";
    case TW_LOG_WARNING: return "WARNING";
    case TW_LOG_INFO: return "INFO";
    default: snprintf(scratch, size, "LEVEL%d", level); return scratch;
    }
}

size_t bufferedBytes(ThreadRecord *r) {
    r->lock.lock();
    size_t n = r->buffer.len;
    r->lock.unlock();
    return n;
}

void waitForWriter(ThreadRecord *r) {
    LogState &s = state();
    if (!s.writerRunning.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> guard(s.fileMutex);  /* no file yet: keep it aside */
        drainAll();
        return;
    }
    sem_post(&s.writerWake);
    while (bufferedBytes(r) > kSelfDrainBytes) {
        struct timespec ts = {0, 200000};
        nanosleep(&ts, nullptr);
    }
}

/* Appends lines that share one time, level, source and context. Their
 * common head is formatted, and its fields checked for line breaks, once:
 * at the first line, from where the others copy it. */
void appendLines(ThreadRecord *r, int level, const char *source, const char *context, const TWLogLine *lines,
                 size_t count) {
    if (count == 0) return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (__builtin_expect(now.tv_sec != r->prefixSecond, 0)) refreshPrefix(r, now.tv_sec);
    unsigned ms = static_cast<unsigned>(now.tv_nsec / 1000000);

    char scratch[24];
    const char *lvl = levelName(level, scratch, sizeof scratch);
    size_t lvlLen = strlen(lvl);
    size_t srcLen = source ? strlen(source) : 0;
    size_t ctxLen = context ? strlen(context) : 0;
    /* prefix ms(3) ' ' level " [" source "] " context ": ", then text '\n' */
    size_t headLen = r->prefixLen + 3 + 1 + lvlLen + 2 + srcLen + 2 + ctxLen + 2;
    size_t need = count * (headLen + 1);
    for (size_t i = 0; i < count; ++i) need += lines[i].length;

    r->lock.lock();
    if (!r->buffer.reserve(need)) {
        r->lock.unlock();
        return;
    }
    char *head = r->buffer.data + r->buffer.len;
    char *p = head;
    memcpy(p, r->prefix, r->prefixLen);
    p += r->prefixLen;
    p[0] = static_cast<char>('0' + ms / 100);
    p[1] = static_cast<char>('0' + ms / 10 % 10);
    p[2] = static_cast<char>('0' + ms % 10);
    p[3] = ' ';
    p += 4;
    memcpy(p, lvl, lvlLen);
    p += lvlLen;
    *p++ = ' ';
    *p++ = '[';
    p = putField(p, source, srcLen);
    *p++ = ']';
    *p++ = ' ';
    p = putField(p, context, ctxLen);
    *p++ = ':';
    *p++ = ' ';
    for (size_t i = 0;;) {
        p = putField(p, lines[i].text, lines[i].length);
        *p++ = '\n';
        if (++i == count) break;
        memcpy(p, head, headLen);
        p += headLen;
    }
    r->buffer.len = static_cast<size_t>(p - r->buffer.data);
    size_t buffered = r->buffer.len;
    r->lock.unlock();

    if (__builtin_expect(buffered > kWakeWriterBytes, 0)) {
        LogState &s = state();
        if (buffered > kSelfDrainBytes) {
            waitForWriter(r);
        } else if (buffered - need <= kWakeWriterBytes && !s.wakePosted.load(std::memory_order_relaxed) &&
                   !s.wakePosted.exchange(true, std::memory_order_relaxed)) {
            /* Only the call that crosses the mark wakes the writer: a
             * shared flag touched by every message would bounce between
             * the cores. */
            sem_post(&s.writerWake);
        }
    }
}

/* Each line to every client, line by line in order. */
void deliver(ThreadRecord *r, const char *source, const char *context, const TWLogLine *lines, size_t count) {
    LogState &s = state();
    if (r->depth >= kMaxDeliveryDepth || s.clientCount.load(std::memory_order_relaxed) == 0) return;
    bool outermost = r->depth == 0;
    uint64_t seq = 0;
    if (outermost) {
        seq = r->deliverySeq.load(std::memory_order_relaxed);
        r->deliverySeq.store(seq + 1, std::memory_order_relaxed);
        /* Pairs with the barrier in waitForReaders: either we see the new
         * snapshot or the remover sees us delivering. */
        if (g_membarrier.load(std::memory_order_relaxed)) std::atomic_signal_fence(std::memory_order_seq_cst);
        else std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    ++r->depth;
    Snapshot *snap = s.snapshot.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        for (Client *c : snap->clients) {
            if (c->alive.load(std::memory_order_acquire)) c->callback(c->clientData, source, context, lines[i].text);
        }
    }
    --r->depth;
    if (outermost) r->deliverySeq.store(seq + 2, std::memory_order_release);
}

/* ---------------------------------------------------------------- */
/* Client registry                                                   */
/* ---------------------------------------------------------------- */

/* Waits until every thread that was delivering when the new snapshot was
 * published has finished. A thread that is itself waiting here from inside
 * a callback is not waited for (two such threads would otherwise wait for
 * each other); the alive flags keep it from calling removed clients.
 * Returns true when no thread was skipped, i.e. no thread can still hold an
 * older snapshot. */
bool waitForReaders(ThreadRecord *self) {
    LogState &s = state();
    if (!g_membarrier.load(std::memory_order_relaxed) ||
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
        std::atomic_thread_fence(std::memory_order_seq_cst);
    bool complete = !(self && self->depth > 0);
    if (!complete) self->parked.store(true, std::memory_order_seq_cst);
    for (ThreadRecord *r = s.threads.load(std::memory_order_acquire); r; r = r->next) {
        if (r == self) continue;
        uint64_t seq = r->deliverySeq.load(std::memory_order_acquire);
        if (!(seq & 1)) continue;
        while (r->deliverySeq.load(std::memory_order_acquire) == seq) {
            if (r->parked.load(std::memory_order_acquire)) {
                complete = false;
                break;
            }
            std::this_thread::yield();
        }
    }
    if (self) self->parked.store(false, std::memory_order_release);
    return complete;
}

/* Publishes next (registryMutex held by the caller, who passes the lock)
 * and frees the old snapshots once no thread can be reading them. */
void publish(std::unique_lock<std::mutex> &lock, Snapshot *next, Client *removed) {
    LogState &s = state();
    Snapshot *old = s.snapshot.exchange(next, std::memory_order_seq_cst);
    s.clientCount.store(next->clients.size(), std::memory_order_relaxed);
    std::vector<Snapshot *> snapshots;
    std::vector<Client *> clients;
    snapshots.swap(s.retiredSnapshots);
    clients.swap(s.retiredClients);
    snapshots.push_back(old);
    if (removed) clients.push_back(removed);
    lock.unlock();

    ThreadRecord *self = t_record;
    if (waitForReaders(self)) {
        for (Snapshot *p : snapshots) delete p;
        for (Client *p : clients) delete p;
        return;
    }
    lock.lock();
    s.retiredSnapshots.insert(s.retiredSnapshots.end(), snapshots.begin(), snapshots.end());
    s.retiredClients.insert(s.retiredClients.end(), clients.begin(), clients.end());
    lock.unlock();
}

/* The calling thread's record, with a writer to take its lines: a forked
 * child starts its own at its first message. */
ThreadRecord *loggingRecord() {
    if (__builtin_expect(state().writerLost.load(std::memory_order_relaxed), 0)) startWriter();
    return currentRecord();
}

} /* namespace */

int TWLogMessage(const char *source, const char *context, int level, int toFile, int toClients,
                 const char *format, ...) {
    if (!format) return -1;
    ThreadRecord *r = loggingRecord();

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
        appendLines(r, level, source, context, &line, 1);
    }
    if (toClients) deliver(r, source, context, &line, 1);
    free(heap);
    return 0;
}

int TWLogLines(const char *source, const char *context, int level, const TWLogLine *lines, size_t count) {
    if (!lines && count) return -1;
    ThreadRecord *r = loggingRecord();
    appendLines(r, level, source, context, lines, count);
    deliver(r, source, context, lines, count);
    return 0;
}

int LogErrorAddClient(TWLogClient callback, void *clientData) {
    if (!callback) return -1;
    LogState &s = state();
    std::unique_lock<std::mutex> lock(s.registryMutex);
    Client *c = new Client;
    c->callback = callback;
    c->clientData = clientData;
    c->id = s.nextId++;
    if (s.nextId == INT_MAX) s.nextId = 1;
    Snapshot *next = new Snapshot(*s.snapshot.load(std::memory_order_relaxed));
    next->clients.push_back(c);
    int id = c->id;
    publish(lock, next, nullptr);
    return id;
}

int LogErrorRemoveClient(int id) {
    LogState &s = state();
    std::unique_lock<std::mutex> lock(s.registryMutex);
    Snapshot *current = s.snapshot.load(std::memory_order_relaxed);
    Snapshot *next = new Snapshot;
    Client *removed = nullptr;
    for (Client *c : current->clients) {
        if (c->id == id && !removed) removed = c;
        else next->clients.push_back(c);
    }
    if (!removed) {
        delete next;
        return -1;
    }
    removed->alive.store(false, std::memory_order_seq_cst);
    publish(lock, next, removed);
    return 0;
}

int TWLogOpen(const char *path, int64_t maxSize, int backups) {
    if (!path || !*path) return -1;
    LogState &s = state();
    std::lock_guard<std::mutex> guard(s.fileMutex);
    drainAll();  /* what was logged so far belongs to the old file */
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    s.path = path;
    s.maxSize = maxSize > 0 ? maxSize : INT64_MAX;
    s.backups = backups < 0 ? 0 : backups;
    s.failureReported = false;
    int fd = openLogFile(path);
    if (fd < 0) {
        reportFailure("open");
        return -1;
    }
    adoptFd(fd);
    std::string early;
    early.swap(s.pending);
    emit(early.data(), early.size());
    if (!s.exitFlushRegistered) {
        s.exitFlushRegistered = true;
        atexit(flushAtExit);
    }
    startWriter();
    return 0;
}

void TWLogFlush(void) {
    LogState &s = state();
    std::lock_guard<std::mutex> guard(s.fileMutex);
    drainAll();
}

void TWLogClose(void) {
    LogState &s = state();
    std::lock_guard<std::mutex> guard(s.fileMutex);
    drainAll();
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
}
