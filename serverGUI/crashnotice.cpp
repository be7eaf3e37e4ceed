/*
 * crashnotice.cpp - the mail that tells subscribed users the image server
 * has crashed. Runs on the GUI thread while the exit is handled; mailSend
 * only spools, so this never waits for the mail server.
 */
#include "crashnotice.h"
#include "product.h"
#include "servercontroller.h"
#include "twpacket.h"
#include "twplatform.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

namespace {

/* Largest length <= length that does not end inside a UTF-8 sequence. */
size_t utf8BoundaryAtOrBefore(const char *s, size_t length)
{
    // Steps back over at most three continuation bytes (10xxxxxx), the most a UTF-8 character can
    // have, so that s[start - 1] is the byte that should lead the last character.
    size_t start = length;
    while (start > 0 && length - start < 3 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80)
        --start;
    // Empty input, or nothing but continuation bytes: there is no lead byte to cut at, so the
    // length stands.
    if (start == 0)
        return length;
    unsigned char lead = static_cast<unsigned char>(s[start - 1]);
    size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // The last character is dropped only when bytes of it are missing. With C3 A9 cut after C3,
    // needed is 2 but one byte is there, so the result is one less. A stray continuation byte
    // counts as needing 1 and stays.
    if (needed > 1 && length - (start - 1) < needed)
        return start - 1;
    return length;
}

/* The notice's closing lines, shared by the notice and the digest. */
void appendNoticeFooter(TW_MemBuf *body, const char *productName);

std::string wallText(int64_t t)
{
    char text[32] = "";
    struct tm tm;
    time_t tt = static_cast<time_t>(t);
    // Local time, not UTC. When the conversion fails the text stays empty, so the digest still
    // goes out, without that time.
    if (localtime_r(&tt, &tm))
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

/* Subject and body of one mail, given the product and the computer name. */
using NoticeText = std::function<void(char *subject, size_t size, TW_MemBuf *body, const char *productName,
                                      const char *hostname)>;
int mailSubscribers(const NoticeText &text);

} // namespace

size_t formatCut(char *buf, size_t size, const char *format, ...)
{
    if (size == 0)
        return 0;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, size, format, args);
    va_end(args);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length the whole text would have had, without its terminator. A text
    // of exactly size bytes is therefore already cut: with size 8 and 8 characters, n is 8 and
    // only 7 were written.
    if (size_t(n) < size)
        return size_t(n);
    size_t length = utf8BoundaryAtOrBefore(buf, size - 1);
    buf[length] = '\0';
    return length;
}

void crashSubject(char *buf, size_t size, const char *productName, const char *hostname)
{
    formatCut(buf, size, "%s on %s has crashed", productName, hostname);
}

void crashSender(char *buf, size_t size, const SystemSettings *settings)
{
    // Two calls: the first, without a buffer, yields the length to allocate, the second fills the
    // string. The + 1 is the room for the terminator that std::string keeps behind its characters.
    std::string sender(TWMailDefaultSender(settings, nullptr, 0), '\0');
    TWMailDefaultSender(settings, sender.data(), sender.size() + 1);
    formatCut(buf, size, "%s", sender.c_str());
}

void appendCrashBody(TW_MemBuf *body, const char *productName, const char *hostname, int restartDelaySeconds)
{
    TW_MemBufsprintf(body, "The %s %s server running on %s has crashed", productName, kProductVersion, hostname);
    if (restartDelaySeconds > 0)
        TW_MemBufsprintf(body, " and will automatically be restarted in %d seconds", restartDelaySeconds);
    TW_MemBufputc('\n', body);
    // Has to come last, since the footer also writes the zero byte that ends the text.
    appendNoticeFooter(body, productName);
}

namespace {

void appendNoticeFooter(TW_MemBuf *body, const char *productName)
{
    TW_MemBufsprintf(body, "%s",
                     "\nYou are receiving this message because you have requested to recceive notification of "
                     "these events. ");
    TW_MemBufsprintf(body, "%s",
                     "If you no longer wish to receive these notifications, ask your administrator to turn them "
                     "off ");
    TW_MemBufsprintf(body, "%s",
                     "using the Tallowmere Client user administration tool. Using this tool requires "
                     "administrative rights.\n");
    TW_MemBufsprintf(body, "\nRegards,\n\n%s %s\n", productName, kProductVersion);
    // mailSend is given only a pointer to the body, no length, so the text must carry its own end.
    // Anything appended after this would not be seen as part of it.
    TW_MemBufputc('\0', body);
}

} // namespace

bool wantsCrashNotice(const UserRecord *user)
{
    if (!user->email || !*user->email || !user->notifications.codes)
        return false;
    for (uint32_t i = 0; i < user->notifications.count; ++i)
        if (user->notifications.codes[i] == TW_NOTIFY_CRASH)
            return true;
    return false;
}

int sendCrashNotice(int restartDelaySeconds)
{
    // Capturing by reference is fine here: mailSubscribers calls the function before it returns
    // and does not keep it.
    return mailSubscribers([&](char *subject, size_t size, TW_MemBuf *body, const char *product, const char *host) {
        crashSubject(subject, size, product, host);
        appendCrashBody(body, product, host, restartDelaySeconds);
    });
}

int sendCrashDigest(const CrashDigest &digest, int restartDelaySeconds)
{
    return mailSubscribers([&](char *subject, size_t size, TW_MemBuf *body, const char *product, const char *host) {
        crashDigestSubject(subject, size, product, host, digest.count);
        appendCrashDigestBody(body, product, host, digest, restartDelaySeconds);
    });
}

void crashDigestSubject(char *buf, size_t size, const char *productName, const char *hostname, int64_t count)
{
    formatCut(buf, size, "%s on %s: %lld more crash%s", productName, hostname, static_cast<long long>(count),
              count == 1 ? "" : "es");
}

void appendCrashDigestBody(TW_MemBuf *body, const char *productName, const char *hostname, const CrashDigest &digest,
                           int restartDelaySeconds)
{
    TW_MemBufsprintf(body, "The %s %s server running on %s is in a crash loop: it shut down unexpectedly %lld more "
                           "time%s since the last notice, first at %s, last at %s.\n",
                     productName, kProductVersion, hostname, static_cast<long long>(digest.count),
                     digest.count == 1 ? "" : "s", wallText(digest.firstTime).c_str(), wallText(digest.lastTime).c_str());
    // The signal decides which sentence is used; lastCode holds no exit status when a signal ended
    // the server.
    if (digest.lastSignal)
        TW_MemBufsprintf(body, "The last one was killed by signal %lld.\n", static_cast<long long>(digest.lastSignal));
    else
        TW_MemBufsprintf(body, "The last one ended with exit status %lld.\n", static_cast<long long>(digest.lastCode));
    if (digest.loopEnded)
        TW_MemBufsprintf(body, "It has not crashed since, for %s.\n",
                         restartDelaySeconds > 0 ? "a minute past its restart" : "a minute");
    else if (restartDelaySeconds > 0)
        TW_MemBufsprintf(body, "It is still being restarted %d seconds after each crash.\n", restartDelaySeconds);
    else
        TW_MemBufsprintf(body, "It is not restarted automatically.\n");
    appendNoticeFooter(body, productName);
}

/* ---- the crash loop ------------------------------------------------- */

void CrashLoop::forgetOld(int64_t nowMs)
{
    // Both queues are filled at the back in time order, so the expired entries are all at the
    // front and the loop can stop at the first one still inside the window. An entry exactly
    // windowMs_ old is expired.
    for (std::deque<int64_t> *times : {&notices_, &crashes_})
        while (!times->empty() && nowMs - times->front() >= windowMs_)
            times->pop_front();
}

bool CrashLoop::crash(int64_t nowMs, int64_t wallTime, int64_t code, int64_t signal)
{
    forgetOld(nowMs);
    crashes_.push_back(nowMs);
    // Compares with the previous crash, so it must run before lastCrashMs_ is overwritten. While
    // crashes are still held the loop goes on even after a quiet spell: this one joins the pending
    // digest instead of being mailed ahead of it.
    if (looping_ && held_.count == 0 && nowMs - lastCrashMs_ >= quietMs_)
        looping_ = false;   /* the last loop ended: this one is news again */
    lastCrashMs_ = nowMs;
    if (!looping_ && notices_.size() < static_cast<size_t>(limit_)) {
        notices_.push_back(nowMs);
        return true;
    }
    if (!looping_) {
        looping_ = true;
        // The window is counted from the oldest notice still remembered, not from this crash. With
        // a limit of 3, a window of 3600000 and notices at 0, 60000 and 120000, a fourth crash at
        // 180000 sets the end to 3600000. No notices are left here only when the limit is 0.
        windowEndMs_ = (notices_.empty() ? nowMs : notices_.front()) + windowMs_;
    }
    if (held_.count++ == 0)
        held_.firstTime = wallTime;
    held_.lastTime = wallTime;
    held_.lastCode = code;
    held_.lastSignal = signal;
    return false;
}

int64_t CrashLoop::nextDueMs() const
{
    if (held_.count > 0)
        return std::min(windowEndMs_, lastCrashMs_ + quietMs_);
    // With nothing held there is no digest to come, but takeDigest still has to be called once to
    // clear looping_.
    return looping_ ? lastCrashMs_ + quietMs_ : -1;   /* when the loop is over */
}

bool CrashLoop::takeDigest(int64_t nowMs, CrashDigest *out)
{
    const bool quiet = nowMs - lastCrashMs_ >= quietMs_;
    // Done even when nothing is held, so a call that returns false can still end the loop.
    if (quiet)
        looping_ = false;
    if (held_.count == 0 || (!quiet && nowMs < windowEndMs_))
        return false;
    *out = held_;
    out->loopEnded = quiet;
    held_ = CrashDigest{};
    // A late call may have missed several windows; the end moves in whole steps until it lies
    // after nowMs. With a window of 3600000, an end of 3600000 and nowMs at 8000000, it becomes
    // 10800000. windowMs_ must be above zero for this to finish.
    while (windowEndMs_ <= nowMs)
        windowEndMs_ += windowMs_;   /* the next digest a window later, if it goes on */
    return true;
}

bool CrashLoop::inLoop(int64_t nowMs) const
{
    // looping_ may be out of date until the next crash() or takeDigest(), so the quiet time is
    // tested here as well. Held crashes keep the answer true until their digest is taken.
    return looping_ && (held_.count > 0 || nowMs - lastCrashMs_ < quietMs_);
}

int CrashLoop::crashesInWindow(int64_t nowMs) const
{
    // Counts instead of trimming, as the method is const; entries that forgetOld has not yet
    // removed are skipped by the same bound.
    int n = 0;
    for (int64_t t : crashes_)
        n += nowMs - t < windowMs_;
    return n;
}

namespace {

int mailSubscribers(const NoticeText &text)
{
    TWPacketItem<SystemSettings> settings;
    // Unreadable settings or identity give -1, while a missing user list counts as nobody to mail
    // and gives 0.
    if (TWGetSystemSettings(settings.out()) != 0 || !settings)
        return -1;
    if (!settings->mailServer)
        return 0;   /* notification mail is off */

    TWPacketList<UserRecord> users;
    {
        // The inner block releases the file list as soon as the users are read, before any mail is
        // handed over.
        TWPacketList<DbFileEntry> files;
        if (TWGetDBListNonPacket(TW_PACKET_USER, files.out()) != 0 || !files)
            return 0;
        /* Only the first user file counts. */
        TWGetDBFile(files->fileId, TW_PACKET_USER, files->fileRef, storageclassFlags(TW_PACKET_USER), users.out());
    }
    if (!users)
        return 0;

    TWPacketItem<OemInfo> identity;
    if (TWGetOEMInfo(identity.out()) != 0 || !identity)
        return -1;
    // The name ends up in %s conversions, which must not be given a null pointer.
    const char *productName = identity->productName ? identity->productName : "";

    char hostname[CrashHostnameSize];
    TWPlatformGetComputerName(hostname, sizeof hostname);   /* "Unknown" on failure */
    char subject[CrashSubjectSize];
    char sender[CrashSenderSize];
    crashSender(sender, sizeof sender, settings.get());

    TW_MemBuf *body = TW_MemBufInit();
    if (!body)
        return -1;
    // Composed once, before the loop: every recipient gets the same subject and body.
    text(subject, sizeof subject, body, productName, hostname);

    /* A failed send is neither retried nor reported; the next user is tried.
     * Addresses that cannot be mailed are told once per notice, not once
     * per user: a user file full of them would flood the log at every crash. */
    int64_t unusable = 0;
    for (const UserRecord *user = users.get(); user; user = user->next) {
        if (!wantsCrashNotice(user))
            continue;
        if (!TWMailAddressIsPlain(user->email)) {
            ++unusable;
            continue;
        }
        mailSend(settings->mailServer, sender, user->email, nullptr, subject, TW_MemBufPtr(body), 0);
    }
    if (unusable > 0)
        TWLogMessage("crashnotice.cpp", "mailSubscribers", TW_LOG_WARNING, 1, 1,
                     "Crash notice not mailed to %lld users: their address is not a plain local@domain address",
                     static_cast<long long>(unusable));

    // Unlike the packet holders, the body is freed by hand, so a return added between its
    // allocation and this line would leak it.
    TW_MemBufFree(body);
    return 0;
}

} // namespace

int sendCrashNotification(ServerController *controller)
{
    // Without a controller, or with automatic restart off, the delay is 0, which makes
    // appendCrashBody leave out the sentence about the restart.
    return sendCrashNotice(controller && controller->optionSet(OptionAutorestart) ? controller->restartDelaySeconds()
                                                                                    : 0);
}
