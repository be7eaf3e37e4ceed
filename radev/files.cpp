/*
 * files.cpp - files, paths and the advisory lock the image server holds.
 *
 * The lock is flock(2), so that the image server and the `flock` command
 * see the same lock as the console.
 */
#include "RAdev.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int TW_open(const char *path, int flags, int mode) {
    if (!path) return -1;
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);  /* never leaks into the image server */
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int LockFileNonBlocking_TW(int fd) {
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    return errno == EWOULDBLOCK ? -1 : -2;
}

int TW_close(int fd) { return close(fd) == 0 ? 0 : -1; }

int TW_unlink(const char *path) { return path && unlink(path) == 0 ? 0 : -1; }

int TW_stat(const char *path, struct stat *buf) {
    if (!path || !buf) return -1;
    return stat(path, buf) == 0 ? 0 : -1;
}

int GetDirNameFromPath(const char *path, char *out) {
    if (!out) return -1;
    out[0] = '\0';
    if (!path) return -1;
    const char *slash = strrchr(path, '/');
    if (!slash) return 0;
    /* "a//b" -> "a", but "/b" -> "/" so that the root stays a directory */
    const char *end = slash;
    while (end > path && end[-1] == '/') --end;
    size_t len = end > path ? static_cast<size_t>(end - path) : 1;
    if (len >= TW_PATH_MAX) return -1;
    memcpy(out, path, len);
    out[len] = '\0';
    return 0;
}
