/*
 * serverlocks.cpp - the controller's process-wide helpers: the quit event
 * and the lock probe shared with the image server, and the console lock.
 * Without widgets, for the console and the supervisor alike.
 *
 * One console (or supervisor) per installation controls the server: the
 * one that holds the console lock for its whole life. The server lock is
 * only probed.
 */
#include "consoleconstants.h"
#include "servercontroller.h"
#include "twplatform.h"

namespace {

const char kServerLockFile[] = "lock/kxserver.lock";
const char kQuitEventName[] = "Global\\KXSERVER_QUIT_EVENT";

/* One per program, not one per window. */
TWQuitEvent *quitEventHandle = nullptr;

} // namespace

/* ---- process-wide helpers ------------------------------------------- */

int createQuitEvent()
{
    if (quitEventHandle)
        return 0;
    char why[TW_TEXT_MAX];
    quitEventHandle = TWPlatformOpenQuitEvent(kQuitEventName, TWInstallationGroup(), why, sizeof why);
    if (quitEventHandle)
        return 0;
    /* Said once: the window calls this once, at construction. */
    TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 1,
                 "The image server's quit event cannot be used safely: %s. The server is stopped by its "
                 "close request alone", why);
    return -1;
}

void setQuitEvent()
{
    if (quitEventHandle)
        TWPlatformSetQuitEvent(quitEventHandle);
}

void closeQuitEvent()
{
    if (quitEventHandle) {
        TWPlatformCloseQuitEvent(quitEventHandle);
        quitEventHandle = nullptr;
    }
}

namespace {

/* A lock file of the installation, or -1. One that another user could
 * lock is not used, and the log says why: the foreign look alone would
 * not tell the operator. */
int openInstallationLock(const char *path)
{
    const char *why = nullptr;
    int fd = TWOpenLockFile(path, &why);
    if (fd == TW_LOCK_FILE_UNSAFE)
        TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 1,
                     "The lock file %s %s, so another user could take it; this window neither starts nor "
                     "stops the server",
                     path, why);
    return fd < 0 ? -1 : fd;
}

} // namespace

int takeConsoleLock()
{
    int fd = openInstallationLock(kConsoleLockPath);
    if (fd >= 0 && LockFileNonBlocking_TW(fd) < 0) {
        TW_close(fd);
        fd = -1;
    }
    return fd;
}

bool isServerRunningElsewhere()
{
    int fd = openInstallationLock(kServerLockFile);
    if (fd == -1)
        return true;   /* cannot even open it: keep our hands off */
    /* The file stays: a server may be opening it right now, and one that
     * locked a file deleted under it would run beside the next one. */
    bool held = LockFileNonBlocking_TW(fd) < 0;
    TW_close(fd);
    return held;
}
