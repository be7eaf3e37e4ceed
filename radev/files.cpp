/*
 * files.cpp - files, paths and the advisory lock the image server holds.
 *
 * The lock is flock(2), so that the image server and the `flock` command
 * see the same lock as the console. flock needs only read access, so a
 * lock file must be one that no other user can open at all.
 */
#include "RAdev.h"
#include "internal.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

namespace {

/* Why another user could take the lock on this open file, or null. Bits
 * for others are removed where the caller owns the file; root's own file
 * may be shared with the group, never with others. */
const char *lockFileUnsafeReason(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return "cannot be examined";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    /* A second name may be a file elsewhere that another user can reach. */
    if (st.st_nlink != 1) return "has more than one name";
    if (st.st_uid == geteuid()) {
        if ((st.st_mode & 07777) != TW_LOCK_FILE_MODE && fchmod(fd, TW_LOCK_FILE_MODE) != 0 && (st.st_mode & 0007))
            return "is open to other users and its mode cannot be changed";
        return nullptr;
    }
    if (st.st_uid != 0) return "belongs to another user";
    if (st.st_mode & 0007) return "is open to other users and its mode cannot be changed";
    return nullptr;
}

}  // namespace

int OpenLockFile_TW(const char *path, const char **why) {
    if (why) *why = nullptr;
    if (!path) return -1;
    /* O_NONBLOCK: a FIFO or device put in its place must not hang the open;
     * it changes nothing for a regular file. */
    int fd = TW_open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, TW_LOCK_FILE_MODE);
    const char *reason = nullptr;
    if (fd < 0 && errno == ELOOP)
        reason = "is a symbolic link";
    else if (fd >= 0 && (reason = lockFileUnsafeReason(fd)) != nullptr)
        TW_close(fd);
    if (!reason) return fd;
    if (why) *why = reason;
    return TW_LOCK_FILE_UNSAFE;
}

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

bool twWriteAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
