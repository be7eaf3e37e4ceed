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

#include <cstddef>

#include "RAdev.h"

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

#endif
