/*
 * log_file.cpp - the log file, its rotation by size, and the writer thread
 * that takes the lines every logging thread has queued and writes them.
 *
 * The writer takes the queued lines every 20 ms, so a returned line
 * reaches the file well within 100 ms even if the process is killed
 * afterwards; a thread with much queued wakes it early. Only the writer
 * writes: eight threads each writing their turn would spend the time
 * fighting over the file. A thread whose queue outgrows its bound waits
 * until the writer takes it, so a flood cannot outgrow memory (a queue
 * and what is being written) when the disk is slower than the loggers; no
 * other thread waits for the disk.
 *
 * A rotation past the backups deletes the oldest file, and freeing its
 * blocks and pages took the writer 6-44 ms for a file of 50 MB (a flood of
 * 800 MB drained at two thirds of the rate of one of 256 MB). The writer
 * therefore opens the oldest file and renames it to a hidden name of its
 * own beside it (as cheap as the other renames), and the retirer thread
 * deletes the name and then closes the file, which frees it. (Deleted
 * while no descriptor held it, the file's freeing still held up the
 * writer's renames beside it, by 5 ms four times in 800 MB.) A hidden file
 * left by a process killed in between is deleted when the log is next
 * opened.
 */
#include "internal.h"
#include "log_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kWriterPeriodMs = 20;
/* A thread whose queue grows past this waits for the writer. */
constexpr size_t kSelfDrainBytes = 4u << 20;
/* Lines logged while no file is open (start-up, or after TWLogClose) are
 * kept up to this much and written when a file is opened. */
constexpr size_t kPendingMaxBytes = 4u << 20;
/* A pass that writes this much or more (a flood) first reserves the
 * file's blocks this far ahead: a write into reserved blocks skips the
 * file system's per-block bookkeeping, which otherwise costs the writer
 * about a fifth of its time. Never past the rotation size, so a rotated
 * file keeps no reserve; the current file keeps at most this much. */
constexpr size_t kReserveFromBytes = 64u << 10;
constexpr int64_t kReserveAheadBytes = 8 << 20;
/* Retired files waiting for the retirer at most: past it (a disk so slow
 * that the retirer falls behind) the writer deletes them itself, so that
 * they never take more than this many files beyond the backups. */
constexpr size_t kRetiringMax = 4;

/* A log file the writer has retired: its hidden name, and a descriptor
 * that keeps it until the name is gone (-1: none). */
struct RetiredFile {
    std::string path;
    int fd;
};

/* The retirer: deletes the log files the writer has retired, off the
 * writer's path. Started by the first file it is given; stopped by
 * TWLogClose and at exit, after it has deleted what it was given. It
 * waits for nothing but its semaphore and the deletions. */
struct LogRetirer {
    std::mutex mutex;              /* guards the fields below; never held across a deletion */
    std::vector<RetiredFile> files;
    bool running = false;
    bool stopping = false;
    pthread_t thread{};
    sem_t wake;                    /* posted for each file and for the stop */
};

struct LogFile {
    /* Everything up to the writer's fields is under mutex. */
    std::mutex mutex;
    int fd = -1;
    std::string path;
    bool rotates = false;          /* only regular files are rotated */
    int64_t size = 0;
    int64_t reserved = 0;          /* blocks reserved up to here (at least the size when opened) */
    bool reserves = false;         /* off for a file system without reservations */
    int64_t maxSize = 0;
    int backups = 0;
    bool failureReported = false;  /* once per opened file */
    std::string refusal;           /* why the last open refused the file */
    std::string pending;
    uint64_t retiredCount = 0;     /* numbers the hidden names */
    bool exitFlushRegistered = false;

    std::atomic<bool> writerRunning{false};
    /* Posted to wake the writer early; a semaphore, since it can be set up
     * again in a forked child. */
    sem_t writerWake;
    std::atomic<bool> wakePosted{false};
    /* Advanced each time the writer has taken the queued lines; a thread
     * waiting for room waits on it (a futex: nothing to set up again after
     * a fork). */
    std::atomic<uint32_t> passes{0};

    LogRetirer retirer;
};

LogFile *newLogFile() {
    LogFile *f = new LogFile;
    sem_init(&f->writerWake, 0, 0);
    sem_init(&f->retirer.wake, 0, 0);
    return f;
}

/* Created on first use and never destroyed: threads may log during exit. */
LogFile &logFile() {
    static LogFile *f = newLogFile();
    return *f;
}

/* ---- the retirer ---------------------------------------------------- */

void deleteRetired(const RetiredFile &file) {
    unlink(file.path.c_str());
    if (file.fd >= 0) close(file.fd);
}

void *retirerMain(void *) {
    LogRetirer &r = logFile().retirer;
    for (;;) {
        while (sem_wait(&r.wake) != 0 && errno == EINTR) {
        }
        std::vector<RetiredFile> files;
        bool stop;
        {
            std::lock_guard<std::mutex> guard(r.mutex);
            files.swap(r.files);
            stop = r.stopping;
        }
        for (const RetiredFile &file : files) deleteRetired(file);
        if (stop) return nullptr;
    }
}

/* Has the retirer delete a hidden file of the log's. */
void retire(RetiredFile file) {
    LogRetirer &r = logFile().retirer;
    bool taken = false;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        if (!r.running && !r.stopping) r.running = pthread_create(&r.thread, nullptr, retirerMain, nullptr) == 0;
        if ((taken = r.running && !r.stopping && r.files.size() < kRetiringMax)) r.files.push_back(file);
    }
    if (taken)
        sem_post(&r.wake);
    else
        deleteRetired(file);  /* no retirer, or it is that far behind: the writer pays */
}

/* The log's folder ("" or ending in '/') and the start of the hidden
 * names of its retired files there: ".NAME.retired-". */
struct RetiredNames {
    std::string dir;
    std::string start;
};
RetiredNames retiredNames() {
    const std::string &path = logFile().path;
    const size_t base = path.rfind('/') + 1;  /* 0 without a folder */
    return {path.substr(0, base), "." + path.substr(base) + ".retired-"};
}

/* Renames from (a file of the log's folder) to a new hidden name, for
 * retire() (mutex held); fd, when not -1, is a descriptor of it that
 * goes with it. False when it cannot be renamed (it is not there, or not
 * the log's to rename): nothing changed, fd is closed. */
bool hide(const std::string &from, int fd, RetiredFile *hidden) {
    const RetiredNames names = retiredNames();
    hidden->path = names.dir + names.start + std::to_string(getpid()) + "-" + std::to_string(++logFile().retiredCount);
    hidden->fd = fd;
    /* Never over an existing file, whose deletion would be the writer's. */
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, hidden->path.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (fd >= 0) close(fd);
    return false;
}

/* A descriptor of the oldest backup for hide(); -1 when there is
 * none the log may open (a link, a FIFO, another's file is retired by its
 * name alone, and what a link names is never touched). */
int openOldest(const std::string &path) {
    char why[TW_PATH_MAX + 200];
    return TWOpenTrustedFile(path.c_str(), O_RDONLY, 0, TW_FILE_DATA, why, sizeof why);
}

/* Hidden files of the log left by a process killed between a rotation
 * and their deletion go to the retirer. */
void retireLeftovers() {
    const RetiredNames names = retiredNames();
    DIR *d = opendir(names.dir.empty() ? "." : names.dir.c_str());
    if (!d) return;
    while (const dirent *e = readdir(d))
        if (strncmp(e->d_name, names.start.c_str(), names.start.size()) == 0) retire({names.dir + e->d_name, -1});
    closedir(d);
}

/* Deletes what the retirer was given and joins it; the next file starts
 * it again. */
void stopRetirer() {
    LogRetirer &r = logFile().retirer;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        if (!r.running || r.stopping) return;  /* not started, or another thread stops it */
        r.stopping = true;
    }
    sem_post(&r.wake);
    pthread_join(r.thread, nullptr);
    std::lock_guard<std::mutex> guard(r.mutex);
    r.running = r.stopping = false;
    while (sem_trywait(&r.wake) == 0) {
    }
}

/* ---- the file (mutex held) ---------------------------------------- */

void reportFailure(const char *what) {
    LogFile &f = logFile();
    if (f.failureReported) return;
    f.failureReported = true;
    if (errno == EPERM && !f.refusal.empty())
        fprintf(stderr, "RAdev log: cannot %s the log: %s (further log file errors are not reported)\n", what,
                f.refusal.c_str());
    else
        fprintf(stderr, "RAdev log: cannot %s %s: %s (further log file errors are not reported)\n", what,
                f.path.c_str(), errno == ELOOP ? "it is a symbolic link, which is not followed" : strerror(errno));
}

/* The log is the team's data: a link planted in the log folder is never
 * followed, a FIFO or device there never blocks the open and is refused,
 * and a file of someone outside the team is not written. A new file gets
 * mode, whatever the umask. */
int openLogFile(const char *path, mode_t mode = 0640) {
    char why[TW_PATH_MAX + 200];
    int fd = TWOpenTrustedFile(path, O_WRONLY | O_APPEND | O_CREAT, mode, TW_FILE_DATA, why, sizeof why);
    if (fd < 0) {
        const int error = errno;
        logFile().refusal = why;
        errno = error;
    }
    return fd;
}

void adoptFd(int fd) {
    LogFile &f = logFile();
    struct stat st;
    f.fd = fd;
    f.rotates = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    f.size = f.rotates ? st.st_size : 0;
    f.reserved = f.size;
    f.reserves = f.rotates;
}

/* Reserves blocks for the next n bytes and kReserveAheadBytes beyond,
 * up to the rotation size. Keeps the file's size: the reserve is blocks
 * only, never data a reader would see. */
void reserveAhead(size_t n) {
    LogFile &f = logFile();
    if (f.fd < 0 || !f.reserves || n < kReserveFromBytes || f.size + static_cast<int64_t>(n) <= f.reserved) return;
    const int64_t from = std::max(f.reserved, f.size);
    const int64_t to = std::min(f.size + static_cast<int64_t>(n) + kReserveAheadBytes, f.maxSize);
    if (to <= from) return;
    if (fallocate(f.fd, FALLOC_FL_KEEP_SIZE, from, to - from) != 0) {
        f.reserves = false;  /* unsupported, or the disk is nearly full: plain writes */
        return;
    }
    f.reserved = to;
}

/* log.(n-1) -> log.n ... log -> log.1, then a fresh log with the mode of
 * the one it follows (an installation shared by a group of operators makes
 * it group-writable), never more than owner and group. The file that
 * drops out (log.n, or the log itself without backups) is retired once
 * the new log is open: deleted beside the renames, it still held them up.
 * Where it cannot be retired, the renames replace it or it is deleted, as
 * before. */
void rotate() {
    LogFile &f = logFile();
    struct stat st;
    const mode_t mode = fstat(f.fd, &st) == 0 ? (st.st_mode & 0660) | 0600 : 0640;
    bool movedAway;
    RetiredFile dropped;
    bool hidden;
    if (f.backups <= 0) {
        hidden = hide(f.path, f.fd, &dropped);
        movedAway = hidden || unlink(f.path.c_str()) == 0;
    } else {
        close(f.fd);
        const std::string oldest = f.path + "." + std::to_string(f.backups);
        hidden = hide(oldest, openOldest(oldest), &dropped);
        for (int i = f.backups - 1; i >= 1; --i) {
            std::string from = f.path + "." + std::to_string(i);
            std::string to = f.path + "." + std::to_string(i + 1);
            rename(from.c_str(), to.c_str());
        }
        movedAway = rename(f.path.c_str(), (f.path + ".1").c_str()) == 0;
    }
    const int error = errno;
    f.fd = -1;
    int fd = openLogFile(f.path.c_str(), mode);
    const int openError = errno;
    if (hidden) retire(dropped);
    if (fd < 0) {
        errno = openError;
        reportFailure("reopen");
        return;
    }
    adoptFd(fd);
    if (!movedAway) {
        /* The full file is open again: it grows on, rather than being
         * rotated before every line. */
        f.rotates = false;
        errno = error;
        reportFailure("rotate");
    }
}

/* Writes whole lines, rotating before a line that would pass the size
 * limit (a single line longer than the limit gets a file of its own). */
void emit(const char *p, size_t n) {
    LogFile &f = logFile();
    if (f.fd < 0) {
        size_t room = kPendingMaxBytes - f.pending.size();
        if (n > room) {  /* keep whole lines only */
            const char *cut = room ? static_cast<const char *>(memrchr(p, '\n', room)) : nullptr;
            n = cut ? static_cast<size_t>(cut - p) + 1 : 0;
        }
        f.pending.append(p, n);
        return;
    }
    reserveAhead(n);
    while (n > 0 && f.fd >= 0) {
        size_t chunk = n;
        if (f.rotates && f.size + static_cast<int64_t>(n) > f.maxSize) {
            int64_t room = f.maxSize - f.size;
            chunk = 0;
            if (room > 0) {
                const char *cut = static_cast<const char *>(memrchr(p, '\n', static_cast<size_t>(room)));
                if (cut) chunk = static_cast<size_t>(cut - p) + 1;
            }
            if (chunk == 0) {
                if (f.size > 0) {
                    rotate();
                    reserveAhead(n);
                    continue;
                }
                const char *eol = static_cast<const char *>(memchr(p, '\n', n));
                chunk = eol ? static_cast<size_t>(eol - p) + 1 : n;
            }
        }
        if (!twWriteAll(f.fd, p, chunk)) {
            reportFailure("write");
            return;  /* dropped: a failing disk must not hold the logger up */
        }
        f.size += static_cast<int64_t>(chunk);
        p += chunk;
        n -= chunk;
    }
}

/* Every thread's queued lines to the file, thread by thread. A thread
 * waiting for room goes on as soon as its lines are taken, not once they
 * are written: it fills its queue again while the writer writes. */
void drainAll() {
    LogSegment *taken = nullptr, **end = &taken;
    for (LogThreadRecord *r = twLogThreads(); r; r = r->next) {
        *end = twLogTakeLines(r);
        while (*end) end = &(*end)->next;
    }
    LogFile &f = logFile();
    f.passes.fetch_add(1, std::memory_order_release);
    f.passes.notify_all();
    for (LogSegment *s = taken; s; s = s->next) emit(s->data, s->len);
    twLogFreeSegments(taken);
}

/* ---- the writer ---------------------------------------------------- */

void *writerMain(void *) {
    LogFile &f = logFile();
    for (;;) {
        /* Monotonic: setting the clock back must not stall the writer. */
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += kWriterPeriodMs * 1000000L;
        if (until.tv_nsec >= 1000000000L) until.tv_sec += 1, until.tv_nsec -= 1000000000L;
        while (sem_clockwait(&f.writerWake, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
        }
        while (sem_trywait(&f.writerWake) == 0) {
        }
        f.wakePosted.store(false, std::memory_order_relaxed);
        std::lock_guard<std::mutex> guard(f.mutex);
        drainAll();
    }
    return nullptr;
}

void startWriter() {
    LogFile &f = logFile();
    bool expected = false;
    if (!f.writerRunning.compare_exchange_strong(expected, true)) return;
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attr, writerMain, nullptr) != 0) f.writerRunning.store(false);
    else twLogWriterLost.store(false, std::memory_order_relaxed);
    pthread_attr_destroy(&attr);
}

/* Waits until the writer has taken the thread's queue below its bound. */
void waitForWriter(LogThreadRecord *r) {
    LogFile &f = logFile();
    if (!f.writerRunning.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> guard(f.mutex);  /* no file yet: keep it aside */
        drainAll();
        return;
    }
    while (r->buffered.load(std::memory_order_acquire) > kSelfDrainBytes) {
        uint32_t pass = f.passes.load(std::memory_order_acquire);
        sem_post(&f.writerWake);
        if (r->buffered.load(std::memory_order_acquire) <= kSelfDrainBytes) break;
        f.passes.wait(pass, std::memory_order_acquire);
    }
}

void flushAtExit() {
    TWLogFlush();
    stopRetirer();
}

/* A forked child keeps none of the parent's threads: the writer is
 * started again by the child's next message (not here, since most children
 * exec at once). */
void forkPrepare() {
    logFile().mutex.lock();
    logFile().retirer.mutex.lock();
}
void forkParent() {
    logFile().retirer.mutex.unlock();
    logFile().mutex.unlock();
}
void forkChild() {
    LogFile &f = logFile();
    /* The child has no retirer; the parent's deletes what it was given. */
    LogRetirer &r = f.retirer;
    for (const RetiredFile &file : r.files)
        if (file.fd >= 0) close(file.fd);
    r.files.clear();
    r.running = r.stopping = false;
    sem_init(&r.wake, 0, 0);
    r.mutex.unlock();
    f.pending.clear();
    sem_init(&f.writerWake, 0, 0);
    f.wakePosted.store(false, std::memory_order_relaxed);
    f.writerRunning.store(false);
    twLogWriterLost.store(f.fd >= 0, std::memory_order_relaxed);
    f.mutex.unlock();
}
const int kForkHandlers = pthread_atfork(forkPrepare, forkParent, forkChild);

} /* namespace */

std::atomic<bool> twLogWriterLost{false};

void twLogQueueFull(LogThreadRecord *r, size_t before, size_t after) {
    LogFile &f = logFile();
    if (after > kSelfDrainBytes) {
        waitForWriter(r);
    } else if (before <= kLogWakeWriterBytes && !f.wakePosted.load(std::memory_order_relaxed) &&
               !f.wakePosted.exchange(true, std::memory_order_relaxed)) {
        /* Only the call that crosses the mark wakes the writer: a shared
         * flag touched by every message would bounce between the cores. */
        sem_post(&f.writerWake);
    }
}

void twLogRestartWriter() { startWriter(); }

int TWLogOpen(const char *path, int64_t maxSize, int backups) {
    if (!path || !*path) return -1;
    LogFile &f = logFile();
    std::lock_guard<std::mutex> guard(f.mutex);
    drainAll();  /* what was logged so far belongs to the old file */
    if (f.fd >= 0) close(f.fd);
    f.fd = -1;
    f.path = path;
    f.maxSize = maxSize > 0 ? maxSize : INT64_MAX;
    f.backups = backups < 0 ? 0 : backups;
    f.failureReported = false;
    int fd = openLogFile(path);
    if (fd < 0) {
        reportFailure("open");
        return -1;
    }
    adoptFd(fd);
    retireLeftovers();
    std::string early;
    early.swap(f.pending);
    emit(early.data(), early.size());
    if (!f.exitFlushRegistered) {
        f.exitFlushRegistered = true;
        atexit(flushAtExit);
    }
    startWriter();
    return 0;
}

void TWLogFlush(void) {
    LogFile &f = logFile();
    std::lock_guard<std::mutex> guard(f.mutex);
    drainAll();
}

void TWLogClose(void) {
    LogFile &f = logFile();
    {
        std::lock_guard<std::mutex> guard(f.mutex);
        drainAll();
        if (f.fd >= 0) close(f.fd);
        f.fd = -1;
    }
    stopRetirer();
}
