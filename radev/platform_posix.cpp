/*
 * platform_posix.cpp - the operating-system calls of twplatform.h on POSIX.
 *
 * The quit event is a named semaphore: its value is 1 while signalled and
 * 0 otherwise. "Global\NAME" becomes "/NAME" (named semaphores are
 * system-wide already).
 */
#include "twplatform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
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

void TWPlatformPrepareServerProcess(void) {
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
#ifdef F_SETPIPE_SZ
    /* 1 MiB is the kernel's default ceiling for unprivileged processes; a
     * refusal leaves the pipe as it was. */
    const int size = 1 << 20;
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, size);
    fcntl(STDERR_FILENO, F_SETPIPE_SZ, size);
#endif
}

void TWPlatformIgnoreBrokenPipes(void) { signal(SIGPIPE, SIG_IGN); }

namespace {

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
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaction(sig, &caught, nullptr);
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

} /* namespace */

TWQuitEvent *TWPlatformOpenQuitEvent(const char *name) {
    if (!name) return nullptr;
    std::string semName = semaphoreName(name);
    if (semName.empty()) return nullptr;
    sem_t *sem = sem_open(semName.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem != SEM_FAILED) {
        /* The umask may have taken bits away; put the owner's back. On Linux
         * the semaphore is a file of /dev/shm. */
        std::string file = "/dev/shm/sem." + semName.substr(1);
        chmod(file.c_str(), 0600);
    } else if (errno == EEXIST) {
        sem = sem_open(semName.c_str(), 0);
    }
    if (sem == SEM_FAILED) return nullptr;
    TWQuitEvent *event = static_cast<TWQuitEvent *>(malloc(sizeof(TWQuitEvent)));
    if (!event) {
        sem_close(sem);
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
