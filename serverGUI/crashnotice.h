/*
 * crashnotice.h - the crash notice mail: its texts as plain functions, and
 * the sending without a window.
 *
 * The subject and the sender live in fixed buffers; a text that does not
 * fit is cut at the last whole UTF-8 character, never in the middle of one
 * and never past the buffer.
 */
#ifndef CRASHNOTICE_H
#define CRASHNOTICE_H

#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>

#include "RAdev.h"

class ServerController;

/* Fixed buffer sizes of the notice. */
enum { CrashSubjectSize = TW_TEXT_MAX, CrashSenderSize = TW_TEXT_MAX, CrashHostnameSize = TW_HOSTNAME_MAX };

/* printf into buf (size bytes, always terminated); cut at a character
 * boundary when the text is longer. Returns the length written. */
size_t formatCut(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* "<product> on <host> has crashed". */
void crashSubject(char *buf, size_t size, const char *productName, const char *hostname);

/* The configured sender, or "nobody@" and the mail server's host. */
void crashSender(char *buf, size_t size, const SystemSettings *settings);

/* Appends the body text, ended by a zero byte. restartDelaySeconds is the
 * wait before the automatic restart, 0 when none is scheduled. */
void appendCrashBody(TW_MemBuf *body, const char *productName, const char *hostname, int restartDelaySeconds);

/* The user has an address and asked for crash notices (code 1). */
bool wantsCrashNotice(const UserRecord *user);

/* The whole notice: reads settings, users and identity from the server
 * database and hands one mail per subscribed user to mailSend. 0 when it
 * ran to the end or found nothing to do, -1 when a record or the body
 * buffer was unavailable. Everything fetched is released on every path.
 * restartDelaySeconds as for appendCrashBody. */
int sendCrashNotice(int restartDelaySeconds);

/* ---- a crash loop: a digest, not a flood ---------------------------- */

/* The crashes held back from mail, for one digest. Times are wall-clock
 * seconds since the epoch: they are what a person reads. */
struct CrashDigest {
    int64_t count = 0;
    int64_t firstTime = 0, lastTime = 0;
    int64_t lastCode = 0;     /* exit code of the last one; -1 when a signal ended it */
    int64_t lastSignal = 0;   /* its signal; 0 when it exited */
    bool loopEnded = false;   /* sent because the server stopped crashing */
};

/* Decides which crash is mailed at once and which is counted for a
 * digest. At most limit notices go out within window; once they have,
 * every further crash is counted until the server has gone quiet (no crash
 * for quiet), and the count goes out as one digest at the end of each
 * window and when it goes quiet. Times are on the boot clock (ms), so a
 * step of the wall clock neither ends a window nor stretches one. */
class CrashLoop {
public:
    CrashLoop(int limit, int64_t windowMs, int64_t quietMs) : limit_(limit), windowMs_(windowMs), quietMs_(quietMs) {}
    /* A crash at nowMs (wallTime, code and signal for the digest): true
     * when its notice is to be mailed, false when it is counted. */
    bool crash(int64_t nowMs, int64_t wallTime, int64_t code, int64_t signal);
    /* When takeDigest next has something to do (boot ms), -1 for never. */
    int64_t nextDueMs() const;
    /* The digest, when one is due at nowMs (its count is then reset). */
    bool takeDigest(int64_t nowMs, CrashDigest *out);
    /* In a loop: past the limit and not quiet yet. */
    bool inLoop(int64_t nowMs) const;
    /* Crashes within the last window. */
    int crashesInWindow(int64_t nowMs) const;

private:
    void forgetOld(int64_t nowMs);
    int limit_;
    int64_t windowMs_, quietMs_;
    std::deque<int64_t> notices_, crashes_;   /* boot ms of those within the window */
    bool looping_ = false;
    int64_t windowEndMs_ = 0, lastCrashMs_ = 0;
    CrashDigest held_;
};

/* "<product> on <host>: <n> more crashes". */
void crashDigestSubject(char *buf, size_t size, const char *productName, const char *hostname, int64_t count);
/* The digest's body, ended by a zero byte. restartDelaySeconds as for
 * appendCrashBody. */
void appendCrashDigestBody(TW_MemBuf *body, const char *productName, const char *hostname, const CrashDigest &digest,
                           int restartDelaySeconds);
/* Mails the digest to the subscribed users, as sendCrashNotice does. */
int sendCrashDigest(const CrashDigest &digest, int restartDelaySeconds);

/* The status bar's crash-loop text (paneltexts.cpp). */
QString crashLoopStatusText(int crashes, int windowSeconds);

/* The notice of an unexpected exit, stating the restart delay when the
 * controller restarts the server; the result as for sendCrashNotice. */
int sendCrashNotification(ServerController *controller);

#endif
