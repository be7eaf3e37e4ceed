/*
 * mailspool.h - the mail spool in the server database and the sender
 * thread that delivers it. The interface towards the rest of the library
 * is in internal.h (start, database opened) and RAdev.h (queue listing,
 * outcome, shutdown).
 */
#ifndef RADEV_MAILSPOOL_H
#define RADEV_MAILSPOOL_H

#include <cstdint>
#include <string>

struct TWSpoolMessage {
    std::string server;      /* HOST or HOST:PORT, checked */
    std::string sender;      /* envelope sender, checked */
    std::string recipient;   /* envelope recipient, checked */
    std::string message;     /* complete RFC 5322 text */
};

/* Stores the message for delivery and wakes the sender. 0 and *id on
 * success; -1 with a log line (context) when the database is not open or
 * the insert fails. */
int twMailSpoolInsert(const TWSpoolMessage &msg, const char *context, int64_t *id);

/* The wait before the next try after attempts failed ones (1 for the
 * first): firstS, doubling each time, at most maxS. */
int64_t twMailRetryDelayMs(int attempts, int firstS, int maxS);

#endif
