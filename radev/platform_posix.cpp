/*
 * platform_posix.cpp - the operating-system calls of twplatform.h on POSIX.
 *
 * The quit event is a named semaphore: its value is 1 while signalled and
 * 0 otherwise. "Global\NAME" becomes "/NAME" (named semaphores are
 * system-wide already); on Linux it is the file /dev/shm/sem.NAME, which
 * any user could make first.
 */
#include "twplatform.h"
#include "RAdev.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

struct TWQuitEvent {
    sem_t *sem;
};

int TWPlatformStartSockets(void) { return 0; }

int TWPlatformGetCurrentDir(char *buf, size_t size) {
    if (!buf || size == 0) return -1;
    if (!getcwd(buf, size)) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

int TWPlatformSetCurrentDir(const char *path) { return path && chdir(path) == 0 ? 0 : -1; }

namespace {

/* 1 MiB is the kernel's default ceiling for unprivileged processes; a
 * refusal leaves the pipe as it was. */
void enlargePipe(int fd) {
#ifdef F_SETPIPE_SZ
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
    (void)fd;
#endif
}

} /* namespace */

int TWPlatformOpenOutputPipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    enlargePipe(fds[0]);
    return 0;
}

int TWPlatformOpenStagingPipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    enlargePipe(fds[0]);
    return 0;
}

int TWPlatformOpenWakePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC | O_NONBLOCK); }

void TWPlatformWake(int fd) {
    char byte = 1;
    ssize_t written = write(fd, &byte, 1);
    (void)written;
}

int TWPlatformWaitReadable(const int *fds, int count, int timeoutMs, int *readable) {
    struct pollfd polled[8];
    if (count > 8) count = 8;
    for (int i = 0; i < count; ++i) polled[i] = {fds[i], POLLIN, 0};
    int n;
    while ((n = poll(polled, static_cast<nfds_t>(count), timeoutMs)) < 0 && errno == EINTR) {
    }
    for (int i = 0; i < count; ++i) readable[i] = n > 0 && fds[i] >= 0 && polled[i].revents != 0;
    return n < 0 ? 0 : n;
}

long TWPlatformReadSome(int fd, char *buf, size_t size) {
    for (;;) {
        ssize_t n = read(fd, buf, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
    }
}

long TWPlatformReadOutput(int fd, const int staging[2], char *buf, size_t size) {
    if (staging[0] < 0) return TWPlatformReadSome(fd, buf, size);
    /* At most size bytes are moved, and a read of a pipe that does not
     * block takes all it holds up to size: the staging pipe is emptied by
     * the read after each move. */
    ssize_t moved;
    while ((moved = splice(fd, nullptr, staging[1], nullptr, size, SPLICE_F_NONBLOCK)) < 0 && errno == EINTR) {
    }
    if (moved == 0) return 0;
    if (moved < 0) return errno == EAGAIN ? -1 : TWPlatformReadSome(fd, buf, size);  /* no splice: read it as it is */
    return TWPlatformReadSome(staging[0], buf, size);
}

void TWPlatformCloseFd(int fd) {
    if (fd >= 0) close(fd);
}

void TWPlatformPrepareServerProcess(int outFd, int errFd) {
    /* dup2 leaves the copies open across exec. */
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    /* The console catches some signals and ignores SIGPIPE; caught ones
     * fall back to the default with exec, ignored ones and the mask would
     * not. Numbers the C library keeps for itself are refused: harmless. */
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setpgid(0, 0);
}

void TWPlatformIgnoreBrokenPipes(void) { signal(SIGPIPE, SIG_IGN); }

namespace {

/* The end requests proper: caught whatever the process was started with. */
constexpr int kEndRequestSignals[] = {SIGTERM, SIGHUP, SIGINT};
/* Every other signal whose default ends the process and that another
 * process may send (the real-time ones too, below): caught unless the
 * process was started with it ignored, which then does not end it (a
 * launcher's or a background job's SIGQUIT). Left alone: the faults of
 * the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS)
 * and abort()'s SIGABRT, which a handler that returns cannot mend; SIGPIPE
 * is ignored (TWPlatformIgnoreBrokenPipes). */
constexpr int kEndingSignals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,  SIGXFSZ,
                                  SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT};

/* Catches sig unless it is ignored now. */
void catchUnlessIgnored(int sig, const struct sigaction &caught) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) return;
    sigaction(sig, &caught, nullptr);
}

/* The self-pipe of the end requests: the handler writes the signal's
 * number, the event loop watches the reading end. */
int g_endRequestPipe[2] = {-1, -1};

void onEndRequest(int sig) {
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(sig);
    /* Non-blocking: with the pipe full, one more request changes nothing. */
    ssize_t written = write(g_endRequestPipe[1], &number, 1);
    (void)written;
    errno = saved;
}

} /* namespace */

int TWPlatformCatchEndRequests(void) {
    if (g_endRequestPipe[0] >= 0) return g_endRequestPipe[0];
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    g_endRequestPipe[0] = fds[0];
    g_endRequestPipe[1] = fds[1];
    struct sigaction caught {};
    caught.sa_handler = onEndRequest;
    sigemptyset(&caught.sa_mask);
    caught.sa_flags = SA_RESTART;  /* the other threads' calls go on undisturbed */
    for (int sig : kEndRequestSignals) sigaction(sig, &caught, nullptr);
    for (int sig : kEndingSignals) catchUnlessIgnored(sig, caught);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) catchUnlessIgnored(sig, caught);
    return fds[0];
}

int TWPlatformTakeEndRequests(int fd) {
    int last = 0;
    unsigned char numbers[64];
    ssize_t n;
    while ((n = read(fd, numbers, sizeof numbers)) > 0) last = numbers[n - 1];
    return last;
}

int TWPlatformGetComputerName(char *buf, size_t size) {
    if (!buf || size == 0) return -1;
    size_t n = size < 256 ? size : 256;
    if (gethostname(buf, n) == 0) {
        buf[n - 1] = '\0';  /* gethostname need not terminate a cut name */
        return 0;
    }
    strncpy(buf, "Unknown", n - 1);
    buf[n - 1] = '\0';
    return -1;
}

namespace {

const char kShmDir[] = "/dev/shm";

/* Maps an event name to a semaphore name: "Global\X" -> "/X", any other
 * backslash or slash -> '_'. Empty when nothing is left or it is too long. */
std::string semaphoreName(const char *name) {
    static const char kGlobal[] = "Global\\";
    if (strncmp(name, kGlobal, sizeof kGlobal - 1) == 0) name += sizeof kGlobal - 1;
    std::string out = "/";
    for (const char *p = name; *p; ++p) out += (*p == '\\' || *p == '/') ? '_' : *p;
    if (out.size() == 1 || out.size() > NAME_MAX - 4) return {};
    return out;
}

void tell(char *why, size_t whySize, const std::string &text) {
    if (why && whySize) snprintf(why, whySize, "%s", text.c_str());
}

std::string octal(mode_t mode) {
    char buf[8];
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

/* Why the existing semaphore file may not be adopted; empty when it may.
 * It is looked at by name and opened by name afterwards: that is safe
 * because only its owner can remove or replace a file of the sticky
 * /dev/shm. Shared with a group, it is the team's: a member's, in the
 * group, open to nobody else. */
std::string refusalOf(const std::string &file, const struct stat &st, long shareGid) {
    struct stat dir;
    if (stat(kShmDir, &dir) != 0 || ((dir.st_mode & (S_IWGRP | S_IWOTH)) && !(dir.st_mode & S_ISVTX)))
        return std::string(kShmDir) + " lets other users replace the files in it";
    if (!S_ISREG(st.st_mode)) return file + " is not a regular file";
    const bool teams = shareGid >= 0 && st.st_gid == static_cast<gid_t>(shareGid) &&
                       (st.st_uid == 0 || TWIsGroupMember(st.st_uid, st.st_gid));
    if (st.st_uid != geteuid() && !teams)
        return file + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_mode & (teams ? 007 : 077))
        return file + " can be opened by other users (mode " + octal(st.st_mode) + ")";
    if (st.st_size != static_cast<off_t>(sizeof(sem_t)))
        return file + " is not a semaphore (" + std::to_string(st.st_size) + " bytes)";
    return {};
}

} /* namespace */

TWQuitEvent *TWPlatformOpenQuitEvent(const char *name, long shareGid, char *why, size_t whySize) {
    tell(why, whySize, "");
    std::string semName = name ? semaphoreName(name) : std::string();
    if (semName.empty()) {
        tell(why, whySize, "the event name cannot be used");
        return nullptr;
    }
    const std::string file = std::string(kShmDir) + "/sem." + semName.substr(1);
    sem_t *sem = SEM_FAILED;
    /* Made here, or an existing one that passes the checks. One removed
     * between the two steps by its owner is made afresh. */
    for (int attempt = 0; attempt < 3 && sem == SEM_FAILED; ++attempt) {
        sem = sem_open(semName.c_str(), O_CREAT | O_EXCL, 0600, 0);
        if (sem != SEM_FAILED) {
            /* Given to the group only once it is the group's, and with
             * the bits the umask may have taken away. */
            if (shareGid >= 0 && chown(file.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(shareGid)) == 0)
                chmod(file.c_str(), 0660);
            else
                chmod(file.c_str(), 0600);
            break;
        }
        if (errno != EEXIST) {
            tell(why, whySize, file + " cannot be created: " + strerror(errno));
            return nullptr;
        }
        struct stat st;
        if (lstat(file.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            tell(why, whySize, file + " cannot be examined: " + strerror(errno));
            return nullptr;
        }
        std::string refusal = refusalOf(file, st, shareGid);
        if (!refusal.empty()) {
            tell(why, whySize, refusal);
            return nullptr;
        }
        sem = sem_open(semName.c_str(), 0);
        if (sem == SEM_FAILED && errno != ENOENT) {
            tell(why, whySize, file + " cannot be opened: " + strerror(errno));
            return nullptr;
        }
    }
    if (sem == SEM_FAILED) {
        tell(why, whySize, file + " keeps disappearing");
        return nullptr;
    }
    TWQuitEvent *event = static_cast<TWQuitEvent *>(malloc(sizeof(TWQuitEvent)));
    if (!event) {
        sem_close(sem);
        tell(why, whySize, "out of memory");
        return nullptr;
    }
    event->sem = sem;
    return event;
}

void TWPlatformSetQuitEvent(TWQuitEvent *event) {
    if (!event) return;
    /* Take a present signal and give it back, then shed any surplus from
     * a concurrent setter: the value ends at 1. */
    sem_trywait(event->sem);
    sem_post(event->sem);
    int value = 0;
    while (sem_getvalue(event->sem, &value) == 0 && value > 1 && sem_trywait(event->sem) == 0) {
    }
}

void TWPlatformResetQuitEvent(TWQuitEvent *event) {
    if (!event) return;
    while (sem_trywait(event->sem) == 0) {
    }
}

int TWPlatformIsQuitEventSet(TWQuitEvent *event) {
    int value = 0;
    return event && sem_getvalue(event->sem, &value) == 0 && value > 0 ? 1 : 0;
}

void TWPlatformCloseQuitEvent(TWQuitEvent *event) {
    if (!event) return;
    sem_close(event->sem);
    free(event);
}

long TWPlatformFlockHolder(const char *path)
{
    struct stat st;
    if (!path || lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    FILE *locks = std::fopen("/proc/locks", "re");
    if (!locks)
        return -1;
    /* "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF"; a lock some
     * process waits for is marked "->" and held by nobody yet. */
    long holder = -1;
    char line[256];
    while (holder < 0 && std::fgets(line, sizeof line, locks)) {
        char kind[16], mode[16], access[16];
        long pid;
        unsigned int major, minor;
        unsigned long long inode;
        if (std::strstr(line, "->") ||
            std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major, &minor,
                        &inode) != 7)
            continue;
        if (std::strcmp(kind, "FLOCK") == 0 && inode == static_cast<unsigned long long>(st.st_ino) &&
            makedev(major, minor) == st.st_dev)
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}

int TWPlatformSocketPeer(int fd, uid_t *uid, pid_t *pid)
{
    struct ucred peer = {};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return -1;
    *uid = peer.uid;
    *pid = peer.pid;
    return 0;
}
