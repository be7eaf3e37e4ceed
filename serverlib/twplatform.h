/*
 * twplatform.h - the few operating-system calls the console needs, behind
 * one interface so that each platform is one implementation file
 * (radev/platform_posix.cpp here).
 */
#ifndef TWPLATFORM_H
#define TWPLATFORM_H

#include <stddef.h>
#include <sys/types.h>

/* Starts the socket layer; 0 on success. Nothing to do on POSIX. */
int TWPlatformStartSockets(void);

/* Current directory into buf (size bytes); 0 on success, -1 when it cannot
 * be read or does not fit (buf is then empty). */
int TWPlatformGetCurrentDir(char *buf, size_t size);
/* 0 on success. */
int TWPlatformSetCurrentDir(const char *path);

/* Computer name into buf (size bytes, at most 256 used); 0 on success,
 * -1 on failure (buf then holds "Unknown"). */
int TWPlatformGetComputerName(char *buf, size_t size);

/* The image server's output streams are pipes of the console's own, read
 * off the GUI thread. One pipe: fds[0] the console's reading end, which
 * never blocks, fds[1] the server's writing end; both closed on exec, and
 * enlarged where the platform allows it, so that a server writing fast is
 * read in large chunks. 0 on success, -1 with errno. */
int TWPlatformOpenOutputPipe(int fds[2]);
/* A pipe to wake a thread waiting in TWPlatformWaitReadable: neither end
 * blocks. 0 on success, -1 with errno. */
int TWPlatformOpenWakePipe(int fds[2]);
/* One byte into a wake pipe (a full one is woken already). */
void TWPlatformWake(int fd);
/* Waits until one of the count descriptors (-1 entries are skipped) can
 * be read or has hung up, or timeoutMs (-1: no limit) has passed;
 * readable[i] says which. Returns how many can be read, 0 on time-out. */
int TWPlatformWaitReadable(const int *fds, int count, int timeoutMs, int *readable);
/* Up to size bytes from a non-blocking descriptor: the number read, 0 at
 * the end of the stream (or an error, which ends it too), -1 when nothing
 * is there yet. */
long TWPlatformReadSome(int fd, char *buf, size_t size);
/* A pipe of the console's own that an output pipe's contents pass
 * through on their way to TWPlatformReadOutput: neither end blocks, both
 * are closed on exec, and it is enlarged as an output pipe is. 0 on
 * success, -1 with errno. */
int TWPlatformOpenStagingPipe(int fds[2]);
/* Reads the console's end of an output pipe as TWPlatformReadSome does,
 * without holding up the server: its pages are first moved, not copied,
 * into the staging pipe (from TWPlatformOpenStagingPipe; {-1, -1} reads
 * directly), so that the server's writes never wait for the copy out,
 * which holds the pipe's lock. The staging pipe is empty between calls. */
long TWPlatformReadOutput(int fd, const int staging[2], char *buf, size_t size);
void TWPlatformCloseFd(int fd);

/* Sets up the image server's process; run in it after it was created and
 * before its program starts. Makes outFd and errFd (the writing ends of
 * its output pipes) its standard output and error. Gives every signal
 * its default action and blocks none: what the console ignores or blocks
 * would otherwise pass on to the server. Puts the server in a process
 * group of its own, so that a terminal's interrupt or hang-up reaches the
 * console alone, which then stops the server as asked for. */
void TWPlatformPrepareServerProcess(int outFd, int errFd);

/* Writing to a pipe or socket that nobody reads fails with an error
 * instead of ending the process. */
void TWPlatformIgnoreBrokenPipes(void);

/* From now on the requests to end the process from outside (on POSIX
 * SIGTERM, SIGHUP and SIGINT, and every other signal whose default ends
 * the process but the program's own faults and SIGABRT, unless it was
 * ignored when the process started: SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
 * SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT and the
 * real-time signals) are caught instead of ending it; each makes
 * the returned descriptor readable. -1 when they cannot be caught (they
 * keep their default then). A second call returns the same descriptor. */
int TWPlatformCatchEndRequests(void);
/* Takes what has arrived on that descriptor without waiting; returns the
 * number of the last request's signal, 0 when none had arrived. */
int TWPlatformTakeEndRequests(int fd);

/* A named, manual-reset event shared between processes. The name is the
 * installation's ("Global\\KXSERVER_QUIT_EVENT"); the "Global\\" prefix
 * selects the system-wide namespace. Whoever can signal it can stop the
 * server: it is made for the owner alone, or with shareGid >= 0 for the
 * owner and that group (the installation's team), and an existing one is
 * opened only when it is the calling user's own, or a member's of that
 * group in that group, and nobody else can open it. Null when no such
 * event can be had; why (whySize bytes, may be null) then holds a text for
 * the operator saying why. */
struct TWQuitEvent;
TWQuitEvent *TWPlatformOpenQuitEvent(const char *name, long shareGid, char *why, size_t whySize);
/* Leaves the event signalled (setting it twice is the same as once). */
void TWPlatformSetQuitEvent(TWQuitEvent *event);
/* Puts the event back to not signalled (the image server does this when
 * it starts; the console never does). */
void TWPlatformResetQuitEvent(TWQuitEvent *event);
/* 1 when signalled, 0 otherwise. Does not change the event. */
int TWPlatformIsQuitEventSet(TWQuitEvent *event);
void TWPlatformCloseQuitEvent(TWQuitEvent *event);

/* The process that holds an flock(2) lock on the file at path (read off
 * /proc/locks, by the file's device and inode); -1 when none does or it
 * cannot be told. */
long TWPlatformFlockHolder(const char *path);

/* The user and process at the other end of the connected Unix socket fd
 * (as the kernel took them at connect or listen); 0, or -1 with errno. */
int TWPlatformSocketPeer(int fd, uid_t *uid, pid_t *pid);

#endif
