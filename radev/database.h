/*
 * database.h - what the database unit offers the other units of the server
 * library and the installation tools beyond RAdev.h. Not part of the
 * library's interface to the console.
 */
#ifndef RADEV_DATABASE_H
#define RADEV_DATABASE_H

#include <stdint.h>

#include <functional>

#include "RAdev.h"

/* The opaque list handles of ServerVariables point at one of these: the
 * record type whose database files hold the list. */
struct TWListSource {
    int32_t type;
};
extern const TWListSource twInputFilterSource;
extern const TWListSource twOutputDriverSource;
extern const TWListSource twDestinationSource;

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

#endif
