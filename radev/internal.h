/*
 * internal.h - hooks between the units of the server library. Not part of
 * the library's interface.
 */
#ifndef RADEV_INTERNAL_H
#define RADEV_INTERNAL_H

#include "RAdevTools.h"

#include <string>

struct sqlite3;

/* trust.cpp: the names of a user and a group, or "uid N" / "gid N". */
std::string twUserName(uid_t uid);
std::string twGroupName(gid_t gid);
/* Why a file (st) in folder may not be used as role, or "" when it may;
 * the text completes "The file ...". */
std::string twRefusalOf(const struct stat &st, const struct stat &folder, TWFileRole role);

/* globals.cpp: the process's globals, null before TWInitGlobals. */
ServerGlobals *twGlobals(void);

/* config.cpp: every field at its default, no key marked present. */
void twConfigSetDefaults(TWConfig *config);

/* mail: called by TWInitDB once the database at databasePath is open.
 * Opened read-only, the spool can be listed, but nothing is spooled or
 * sent through it. */
void twMailDatabaseOpened(const char *databasePath, bool readOnly = false);

/* database.cpp: opens a connection to the server database with the
 * library's SQLite settings, never through a symbolic link; flags as for
 * sqlite3_open_v2. A read-only connection (SQLITE_OPEN_READONLY) creates
 * no file beside the database, so it also works in a folder the reader
 * cannot write. */
int twSqliteOpen(const char *path, sqlite3 **out, int flags);

/* files.cpp: writes all n bytes, going on after a signal; false when a
 * write fails or writes nothing. */
bool twWriteAll(int fd, const char *p, size_t n);

#endif
