/*
 * files.cpp - files, paths and the advisory lock the image server holds.
 *
 * The lock is flock(2), so that the image server and the `flock` command
 * see the same lock as the console. flock needs only read access, so a
 * lock file must be one that nobody outside the installation's group can
 * open at all.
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
    if (rc == 0) return TW_LOCK_TAKEN;
    return errno == EWOULDBLOCK ? TW_LOCK_HELD : TW_LOCK_FAILED;
}

int TW_close(int fd) { return close(fd) == 0 ? 0 : -1; }

namespace {

/* Why another user could take the lock on this open file, or null. The
 * file must be the team's: root's, the caller's, the folder's owner's or
 * a member's of the folder's group. *loose is set for a file that others
 * beyond the group could have opened; a file the caller owns that is
 * tighter than the lock's mode gets the group's share. */
const char *lockFileUnsafeReason(int fd, const char *path, bool *loose) {
    *loose = false;
    struct stat st;
    if (fstat(fd, &st) != 0) return "cannot be examined";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    /* A second name may be a file elsewhere that another user can reach. */
    if (st.st_nlink != 1) return "has more than one name";
    char why[TW_TEXT_MAX];
    if ((st.st_mode & 07777 & ~TW_LOCK_FILE_MODE) == 0 && TWCheckOpenFile(fd, path, TW_FILE_DATA, why, sizeof why) != 0)
        return "belongs to a user outside the installation's group";
    if (st.st_mode & 07777 & ~TW_LOCK_FILE_MODE) {
        *loose = true;
        return "is open to other users";
    }
    if ((st.st_mode & 07777) != TW_LOCK_FILE_MODE && st.st_uid == geteuid()) fchmod(fd, TW_LOCK_FILE_MODE);
    return nullptr;
}

/* A lock file that was open to others is replaced, never chmod-ed: a
 * descriptor opened while it was loose would go on sharing the lock. It
 * is replaced only while nobody holds it (the lock is taken for that),
 * and only where the caller may remove it. */
bool replaceLooseLockFile(int fd, const char *path) {
    if (LockFileNonBlocking_TW(fd) != TW_LOCK_TAKEN) return false;
    return unlink(path) == 0;
}

}  // namespace

int TWOpenLockFile(const char *path, const char **why) {
    if (why) *why = nullptr;
    if (!path) return -1;
    const char *reason = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        /* O_NONBLOCK: a FIFO or device put in its place must not hang the
         * open; it changes nothing for a regular file. */
        int fd = TW_open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0);
        if (fd < 0 && errno == ENOENT) {
            fd = TW_open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, TW_LOCK_FILE_MODE);
            if (fd >= 0) fchmod(fd, TW_LOCK_FILE_MODE);  /* whatever the umask */
            else if (errno == EEXIST) continue;
        }
        if (fd < 0 && errno == ELOOP) {
            reason = "is a symbolic link";
            break;
        }
        if (fd < 0) return -1;
        bool loose = false;
        reason = lockFileUnsafeReason(fd, path, &loose);
        if (!reason) return fd;
        const bool replaced = loose && attempt == 0 && replaceLooseLockFile(fd, path);
        TW_close(fd);
        if (!replaced) break;
        reason = nullptr;
    }
    if (!reason) return -1;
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
