/*
 * RAdevTools.h - what the installation's tools (twadmin, the benchmarks)
 * may use of the server library beyond RAdev.h: editing stored records in
 * place and running the mail sender on their own. The console needs none
 * of it.
 */
#ifndef RADEVTOOLS_H
#define RADEVTOOLS_H

#include <functional>

#include "RAdev.h"

/* Changes the first database file of a type in one write transaction.
 * edit receives the address of the decoded record (a list head for list
 * types; null when no file of the type exists yet) and changes, replaces
 * or builds it in place with the library's allocator. When edit returns 0
 * the result is stored (as a new file called name when there was none);
 * a negative result leaves the database as it was and is returned. edit
 * must not call the database functions. A stored file that cannot be
 * decoded is never overwritten: -1. The first file is the first that
 * TWGetDBListNonPacket lists. */
int TWEditFirstDBFile(int type, const char *name, const std::function<int(void **record)> &edit);

/* The items of every database file of a list type, in fileId order, as
 * one list. A file that cannot be decoded, or whose id does not fit 32
 * bits, is logged and left out. */
int TWReadWholeDBList(int type, void **list);

/* Starts the mail sender thread, as TW_InitSubSystems2 does, for a tool
 * that opens the database without the rest of the start-up. The database
 * may be opened later. */
int TWMailStart(void);

#endif
