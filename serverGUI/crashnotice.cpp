/*
 * crashnotice.cpp - the mail that tells subscribed users the image server
 * has crashed. Runs on the GUI thread while the exit is handled; mailSend
 * only spools, so this never waits for the mail server.
 */
#include "crashnotice.h"
#include "product.h"
#include "servermanager.h"
#include "twplatform.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

/* Largest length <= length that does not end inside a UTF-8 sequence. */
size_t utf8BoundaryAtOrBefore(const char *s, size_t length)
{
    size_t start = length;
    while (start > 0 && length - start < 3 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start == 0)
        return length;
    unsigned char lead = static_cast<unsigned char>(s[start - 1]);
    size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (needed > 1 && length - (start - 1) < needed)
        return start - 1;
    return length;
}

void releasePackets(OemInfo *identity, SystemSettings *settings, UserRecord *users)
{
    TWPacketFreeItem(identity, TW_PACKET_OEMINFO);
    TWPacketFreeItem(settings, TW_PACKET_SYSTEM_SETTINGS);
    TWPacketFreeList(&users, TW_PACKET_USER);
}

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
    TW_MemBufputc('\0', body);
}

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
    SystemSettings *settings = nullptr;
    if (TWGetSystemSettings(&settings) != 0 || !settings) {
        TWPacketFreeItem(settings, TW_PACKET_SYSTEM_SETTINGS);
        return -1;
    }
    if (!settings->mailServer) {
        TWPacketFreeItem(settings, TW_PACKET_SYSTEM_SETTINGS);
        return 0;   /* notification mail is off */
    }

    DbFileEntry *files = nullptr;
    if (TWGetDBListNonPacket(TW_PACKET_USER, &files) != 0 || !files) {
        TWPacketFreeList(&files, TW_PACKET_DBFILE);
        TWPacketFreeItem(settings, TW_PACKET_SYSTEM_SETTINGS);
        return 0;
    }
    /* Only the first user file counts. */
    UserRecord *users = nullptr;
    TWGetDBFile(files->fileId, TW_PACKET_USER, files->fileRef, storageclassFlags(TW_PACKET_USER), &users);
    TWPacketFreeList(&files, TW_PACKET_DBFILE);
    if (!users) {
        TWPacketFreeItem(settings, TW_PACKET_SYSTEM_SETTINGS);
        return 0;
    }

    OemInfo *identity = nullptr;
    if (TWGetOEMInfo(&identity) != 0 || !identity) {
        releasePackets(identity, settings, users);
        return -1;
    }
    const char *productName = identity->productName ? identity->productName : "";

    char hostname[CrashHostnameSize];
    TWPlatformGetComputerName(hostname, sizeof hostname);   /* "Unknown" on failure */
    char subject[CrashSubjectSize];
    crashSubject(subject, sizeof subject, productName, hostname);
    char sender[CrashSenderSize];
    crashSender(sender, sizeof sender, settings);

    TW_MemBuf *body = TW_MemBufInit();
    if (!body) {
        releasePackets(identity, settings, users);
        return -1;
    }
    appendCrashBody(body, productName, hostname, restartDelaySeconds);

    /* A failed send is neither retried nor reported; the next user is tried. */
    for (const UserRecord *user = users; user; user = user->next)
        if (wantsCrashNotice(user))
            mailSend(settings->mailServer, sender, user->email, nullptr, subject, TW_MemBufPtr(body), 0);

    TW_MemBufFree(body);
    releasePackets(identity, settings, users);
    return 0;
}

int sendCrashNotification(ServerManager *window)
{
    return sendCrashNotice(window && window->isOptionChecked(OptionAutorestart) ? window->restartDelaySeconds() : 0);
}
