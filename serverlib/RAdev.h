/*
 * RAdev.h - the server library as the console and the installation tools see it.
 *
 * Conventions, for every call below unless it says otherwise:
 *   - int results: 0 for success, -1 (or another negative value) for failure;
 *     a call that can also answer "not now" (another process holds it,
 *     nothing has arrived yet) gives -1 for that answer alone and names
 *     its results in an enum, its other failures being -2 and below;
 *   - a missing record is a null pointer;
 *   - records handed out are owned by the caller, who releases them with
 *     TW_free, TWPacketFreeItem or TWPacketFreeList and the record's type
 *     (in C++, twpacket.h's owners do it);
 *   - strings are NUL-terminated 8-bit text, allocated with the library's
 *     allocator so that the library may free them;
 *   - every call is safe on any thread unless it says otherwise.
 *
 * The library uses no Qt and throws no exceptions across this interface.
 */
#ifndef RADEV_H
#define RADEV_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

/* ------------------------------------------------------------------ */
/* Configuration (etc/tw.conf) and globals                            */
/* ------------------------------------------------------------------ */

/* Limits of the fixed buffers shared with the console. */
enum { TW_PATH_MAX = 1024, TW_TEXT_MAX = 1024, TW_HOSTNAME_MAX = 256 };

/* The parsed configuration. Every key of etc/tw.conf has a field here;
 * TWCheckAndUpdateConfig puts the default back into any field that is
 * missing or out of range. Paths are relative to the installation (the
 * current directory) unless absolute. */
struct TWConfig {
    char databasePath[TW_PATH_MAX];    /* [database] path          db/server.db   */
    int32_t databaseBusyTimeoutMs;     /* [database] busy_timeout_ms   5000 (100..600000)  */
    int32_t databaseReadyWaitS;        /* [database] ready_wait_s      60 (1..3600)   */
    int32_t serverPort;                /* [server] port                9100 (1..65535) */
    int32_t serverRestartDelayS;       /* [server] restart_delay_s     10 (1..3600)   */
    char logFile[TW_PATH_MAX];         /* [log] file               log/server.log */
    int64_t logMaxSize;                /* [log] max_size (bytes)   52428800 (4096..1e12) */
    int32_t logBackups;                /* [log] backups            10 (0..100)    */
    char mailLogin[TW_TEXT_MAX];       /* [mail] login             "" (no login)  */
    char mailLoginServer[TW_TEXT_MAX]; /* [mail] login_server      "" (HOST[:PORT] the login is for; "": none) */
    char mailPasswordFile[TW_PATH_MAX];/* [mail] password_file     "" (in etc/, the admin's, not readable by others) */
    char mailCaFile[TW_PATH_MAX];      /* [mail] ca_file           "" (the system's CA store) */
    int32_t mailConnectTimeoutS;       /* [mail] connect_timeout_s 10 (1..300)    */
    int32_t mailTransferTimeoutS;      /* [mail] transfer_timeout_s 60 (1..3600)  */
    int32_t mailRetryFirstS;           /* [mail] retry_first_s     30 (1..86400)  */
    int32_t mailRetryMaxS;             /* [mail] retry_max_s       1800 (1..86400) */
    int32_t mailExpireS;               /* [mail] expire_s          86400 (60..2592000) */
    int32_t mailCrashNoticeLimit;      /* [mail] crash_notice_limit 3 (1..1000)   */
    int32_t mailCrashNoticeWindowS;    /* [mail] crash_notice_window_s 3600 (60..86400) */
    char statusFile[TW_PATH_MAX];      /* [status] file            log/servermanager.prom; "" off */
    int32_t serviceRestartOnCrash;     /* [service] restart_on_crash 1 (0..1)     */
    int32_t serviceClusterNode;        /* [service] cluster_node   0 (0..1)       */
    int32_t serviceSafeMode;           /* [service] safe_mode      0 (0..1)       */
    /* Bit set of keys that were present in the file (internal bookkeeping
     * of TWReadConfiguration / TWCheckAndUpdateConfig). */
    uint32_t presentKeys;
};

struct ServerGlobals {
    TWConfig config;
};

/* Allocates and zero-fills the globals, with every configuration field at
 * its default. Null on failure. One per process; later calls return the
 * same record. */
ServerGlobals *TWInitGlobals(void);

/* Writes a commented default configuration listing every key, with mode
 * 0640. Fails (-1) when the file cannot be written; never overwrites an
 * existing file. */
int TWCreateDefaultConfigFile(const char *path);

/* Parses path (INI text) into config. A malformed line or a bad value is
 * logged with its line number and the key keeps its default; reading goes
 * on. -1 when the file cannot be read (config keeps its defaults). */
int TWReadConfiguration(TWConfig *config, const char *path);

/* Puts defaults into missing or out-of-range fields, logging each value it
 * rejects. Returns the number of fields it changed. */
int TWCheckAndUpdateConfig(TWConfig *config);

/* First-stage start-up: memory and lists. The flags are reserved (0). */
int TW_InitSubSystems(int flags);
/* Second-stage start-up: opens the log file named by the configuration
 * read since, starts the log writer and the mail sender. */
int TW_InitSubSystems2(void);

/* Directory part of path (without the trailing '/'), written into out,
 * which holds TW_PATH_MAX bytes. out stays empty ("") when path has no
 * directory part. -1 (out empty) when the result would not fit. */
int GetDirNameFromPath(const char *path, char *out);

/* stat(2): 0 when path exists. */
int TW_stat(const char *path, struct stat *buf);

/* ------------------------------------------------------------------ */
/* The installation's folders                                         */
/* ------------------------------------------------------------------ */

/* The program folders (the installation itself, bin, lib, lib/images) are
 * 0755; etc and the data folders (lock, log, db) 0750. */

/* Creates the installation dir (and the folders above it, 0755) and its
 * missing folders with their modes, whatever the umask. Folders that are
 * there are left as they are. 0, or -1 with errno set. */
int TWCreateInstallationFolders(const char *dir);

/* Whether another user could change what a program run from dir starts
 * or writes: the program folders, etc/ and the server executables
 * bin/kxserver.exe and bin/kxslave.exe must be writable by their owner
 * alone, the data folders lock/ log/ db/ by their owner and group (a
 * group of operators may share them), and each must belong to root or to
 * the effective user; etc/tw.conf and etc/kxsim.conf, where they are
 * files, must be the administrator's (TW_FILE_CONFIG).
 * What is missing is not checked. 0 when safe; otherwise -1 and,
 * in report (size bytes), one line per unsafe item, each ending in '\n'
 * (cut to fit). */
int TWCheckInstallationAccess(const char *dir, char *report, size_t size);

/* The installation of the running program, which lies in its bin folder:
 * the parent of the folder that holds the program (/proc/self/exe), "/"
 * for one directly in "/" or in a folder of "/". 0 with the folder in out
 * (size bytes); -1 when the program's path cannot be read or does not
 * fit. */
int TWProgramInstallation(char *out, size_t size);

/* ------------------------------------------------------------------ */
/* The installation's trust: who may write what                       */
/* ------------------------------------------------------------------ */

/* What a file is to the programs. Configuration and secrets are read only
 * and are the administrator's: written by root or the owner of their
 * folder alone, in a folder nobody else may write. Data are the team's:
 * a file of root, of the caller, of the folder's owner or of a member of
 * the folder's group (and in that group) with one name, that others may
 * not write. Either must be a regular file. */
typedef enum { TW_FILE_CONFIG = 0, TW_FILE_DATA = 1 } TWFileRole;

/* The installation's (the current directory's) team: the group of lock/
 * when that group may write it, else -1 (an installation of one user). */
long TWInstallationGroup(void);

/* 1 when uid is a member of gid (its primary group or listed in it). */
int TWIsGroupMember(uid_t uid, gid_t gid);

/* Checks an open descriptor of the file at path (its folder is looked up
 * by path) against role. 0 when it may be used; otherwise -1 with errno
 * EPERM and one line in why (whySize bytes) naming path. */
int TWCheckOpenFile(int fd, const char *path, TWFileRole role, char *why, size_t whySize);

/* Opens path as a file of role: no symbolic link followed in its last
 * part, never blocking on a FIFO or device (the descriptor is blocking
 * once it proved a regular file), close-on-exec. flags as for open(2);
 * O_CREAT makes a missing file with mode exactly, whatever the umask, and
 * O_TRUNC truncates only a file that passed the checks. The descriptor, or
 * -1 with errno and one line for the operator in why. */
int TWOpenTrustedFile(const char *path, int flags, int mode, TWFileRole role, char *why, size_t whySize);

/* Whether a setting's value may name a file: it must lie directly in one
 * of the installation's (the current directory's) own folders, etc/ for
 * configuration and secrets, log/ db/ or lock/ for data, given relative
 * to the installation or absolute under it, without ".." or further
 * folders. An empty value passes. 0 when it may; -1 with one line in why. */
int TWCheckSettingPath(const char *value, TWFileRole role, char *why, size_t whySize);

/* ------------------------------------------------------------------ */
/* Server variables                                                   */
/* ------------------------------------------------------------------ */

struct ServerVariables {
    char *databasePath;     /* from the configuration */
    uint16_t serverPort;    /* from the configuration */
    void *inputFilters;     /* opaque handles for the list calls below */
    void *outputDrivers;
    void *destinations;
};

/* The process's variables, filled from the configuration; null before
 * TWInitGlobals. Owned by the library. */
ServerVariables *TWGetVariables(void);

/* ------------------------------------------------------------------ */
/* Records (packets)                                                  */
/* ------------------------------------------------------------------ */

enum TWPacketType {
    TW_PACKET_DBFILE = 8,          /* DbFileEntry                 */
    TW_PACKET_OUTPUT_DRIVER = 12,  /* OutputDriver list           */
    TW_PACKET_INPUT_FILTER = 18,   /* InputFilter list            */
    TW_PACKET_DESTINATION = 22,    /* Destination list            */
    TW_PACKET_SYSTEM_SETTINGS = 29,/* SystemSettings              */
    TW_PACKET_OEMINFO = 40,        /* OemInfo (48-byte layout)    */
    TW_PACKET_USER = 80            /* UserRecord list             */
};

/* One database file of the list calls. */
struct DbFileEntry {
    DbFileEntry *next;
    int32_t fileId;
    int32_t type;
    int32_t fileRef;
    char *name;
};

struct OutputDriver {
    OutputDriver *next;
    char *name;
    char *version;
};

struct InputFilter {
    InputFilter *next;
    char *name;
    char *version;
};

struct Destination {
    Destination *next;
    char *name;
    char *description;      /* shown in the version column */
};

struct SystemSettings {
    char *mailServer;       /* HOST or HOST:PORT; null: mail is off */
    char *mailSender;       /* null: no sender configured */
};

/* Fixed 48-byte layout: the console builds it, the library stores and
 * frees it. */
struct OemInfo {
    char *company;
    char *productName;
    char *logoName;
    char *shortName;
    uint32_t featureMask;
    uint32_t featureMask2;
    uint32_t reserved[2];
};

/* Counted list of 32-bit notification codes; code 1: crash notices. */
struct TWNotificationList {
    uint32_t count;
    uint32_t *codes;
};

struct UserRecord {
    UserRecord *next;
    char *name;
    char *email;            /* may be null */
    TWNotificationList notifications;
};

enum { TW_NOTIFY_CRASH = 1 };

/* Releases one record of the given type with everything it owns (not the
 * records after it). Null is ignored. */
void TWPacketFreeItem(void *item, int type);
/* Releases a whole list of the given type; listAddr is the address of the
 * head pointer, which is set to null. */
void TWPacketFreeList(void *listAddr, int type);

/* ------------------------------------------------------------------ */
/* Database                                                           */
/* ------------------------------------------------------------------ */

int TWInitStorageClasses(ServerGlobals *globals);
/* TWInitDB flags. TW_DB_READ_ONLY: open an existing database for reading
 * only, as a user who may read but not write it (the file, or its folder
 * for the WAL files); nothing is created and every write fails. */
enum { TW_DB_READ_ONLY = 1 };
/* Opens (creating when new, unless read-only) the database at
 * databasePath. Fails with a log line on a corrupt or unreadable file and
 * never replaces or wipes it. */
int TWInitDB(ServerGlobals *globals, const char *databasePath, int flags);
/* Blocks until the database can be written, at most [database]
 * ready_wait_s seconds; logs when it gives up (-1). */
int TWWaitTillDatabaseReady(ServerGlobals *globals);

/* All database files of a type, in fileId order; *list stays null when
 * there are none (still 0). Rows whose id or reference does not fit 32
 * bits (stored by another program) are left out, with one log line per
 * call that counts them and names the first. */
int TWGetDBListNonPacket(int type, DbFileEntry **list);
/* Storage-class flags to pass to TWGetDBFile for a type. */
int storageclassFlags(int type);
/* Reads one database file; outAddr is the address of a pointer of the
 * record type (a list head for list types). */
int TWGetDBFile(int32_t fileId, int type, int32_t fileRef, int flags, void *outAddr);
int TWDeleteDBFile(int32_t fileId, int type, int32_t fileRef);
/* Stores record (of the given type; for list types the head of the list)
 * as a new database file. *entry receives its DbFileEntry when entry is
 * not null. */
int TWPutNewDBFile(int type, const char *name, int flags, const void *record, DbFileEntry **entry);
/* Replaces the contents of an existing database file. */
int TWUpdateDBFile(int32_t fileId, int type, int32_t fileRef, const void *record);

int TWGetSystemSettings(SystemSettings **settings);
/* Stores the settings (replacing the stored ones). */
int TWPutSystemSettings(const SystemSettings *settings);
int TWGetOEMInfo(OemInfo **info);

InputFilter *TWGetInputFilterList(void *inputFilters);
OutputDriver *TWGetOutputDriverList(void *outputDrivers);
Destination *TWGetDestinationList(void *destinations);

/* Closes the database (tests and tools; the console keeps it open). */
void TWCloseDB(void);

/* ------------------------------------------------------------------ */
/* Logging                                                            */
/* ------------------------------------------------------------------ */

enum { TW_LOG_ERROR = 0, TW_LOG_WARNING = 1, TW_LOG_INFO = 2 };

/* A log client: called on the logging thread for every message. Its
 * result is ignored by the library. */
typedef int (*TWLogClient)(void *clientData, const char *source, const char *context, const char *text);

/* Appends one line (local time with milliseconds, level, source, context,
 * text) to the log and delivers the text to every client on the calling
 * thread. toFile 0 skips the file; toClients 0 skips the clients, which
 * keeps bookkeeping lines (a state change, a delivered mail) in the file
 * without their reaching the operator through a client. A line is in the file within 100 ms of the return, even if the
 * process is killed then. Messages a client logs from inside its callback
 * are written, and delivered at most one level deep. */
int TWLogMessage(const char *source, const char *context, int level, int toFile, int toClients,
                 const char *format, ...) __attribute__((format(printf, 6, 7)));

/* Logs every line of text as TWLogMessage(source, context, level, 1, 1,
 * "%s", line) would, in order, at a fraction of the cost: for lines that
 * arrived together, such as one read of a child's output. A line ends at
 * an LF, which is not part of it; the last may end at text + size
 * instead, and text[size] must then be a NUL. An LF at the end makes no
 * empty line after it. The text holds no NUL; its LFs become NULs, so
 * that each line reaches the clients as a C string. The lines of a batch
 * (up to a thousand) carry one time and are all written before the first
 * is delivered, so a message a client logs from its callback comes after
 * them in the file. Returns the number of lines, or
 * -1 when text is null and size is not 0. */
long TWLogText(const char *source, const char *context, int level, char *text, size_t size);

/* Returns an id > 0, or -1. */
int LogErrorAddClient(TWLogClient callback, void *clientData);
/* After this returns, no call of that client runs or starts (a client may
 * remove itself from inside its callback). */
int LogErrorRemoveClient(int id);

/* Opens (or switches to) the log file; maxSize and backups as in the
 * configuration. Used by TW_InitSubSystems2 and by tests. */
int TWLogOpen(const char *path, int64_t maxSize, int backups);
/* Writes everything logged so far to the file and waits for it. */
void TWLogFlush(void);
/* Flushes and closes the log file (messages still reach clients). The
 * files rotation dropped are deleted by a thread of the log, which this
 * stops once they are gone (the exit handler does too). */
void TWLogClose(void);

/* ------------------------------------------------------------------ */
/* Memory, strings, lists, mutex                                      */
/* ------------------------------------------------------------------ */

void *TW_calloc(size_t count, size_t size);
void *TW_malloc(size_t size);
void TW_free(void *p);
char *AllocateAndCopyString(const char *s);       /* null for null */
char *AllocateAndCopyStringConst(const char *s);  /* null for null */

/* The list link block that list items begin with. */
struct TWListHeader {
    TWListHeader *next;
    TWListHeader *prev;     /* of the head: the tail */
};

/* headAddr is the address of the head pointer of a list whose items begin
 * with a TWListHeader. AddList appends at the tail (first in, first out).
 * Neither locks: the caller guards the list. */
int AddList(void *headAddr, void *item);
int RemoveItemFromList(void *headAddr, void *item);

/* The mutex is pthread's own (pthread_mutex_init/lock/unlock/destroy). */

/* The uptime text of the console's window and of twadmin:
 * "[D day|days ]HH:MM:SS", where day and days are the words to use (the
 * window passes its translations). A negative elapsed time, or one beyond
 * 32 bits, shows as 00:00:00. Writes at most size bytes (terminated);
 * returns the text's length. */
size_t TWFormatUptime(int64_t elapsedSeconds, const char *day, const char *days, char *out, size_t size);

/* The clock durations run on: milliseconds of CLOCK_BOOTTIME, which only
 * moves forward and counts a suspend, whatever the wall clock does. Its
 * values mean something only within one boot (see TWBootId). */
int64_t TWBootClockMs(void);
/* This boot's id (the kernel's random boot_id), "" when it cannot be read:
 * boot-clock values written by another boot cannot be compared. */
const char *TWBootId(void);

/* ------------------------------------------------------------------ */
/* Files and locks                                                    */
/* ------------------------------------------------------------------ */

int TW_open(const char *path, int flags, int mode);   /* -1 on failure */
/* flock(LOCK_EX | LOCK_NB): TW_LOCK_TAKEN when locked, TW_LOCK_HELD when
 * another process holds the lock, TW_LOCK_FAILED when it cannot be tried
 * at all (a bad descriptor, no lock available to the kernel; errno tells). */
enum { TW_LOCK_TAKEN = 0, TW_LOCK_HELD = -1, TW_LOCK_FAILED = -2 };
int LockFileNonBlocking_TW(int fd);
int TW_close(int fd);
int TW_unlink(const char *path);

/* Opens the lock file at path for LockFileNonBlocking_TW, creating it when
 * missing, such that only the installation's team can open it: mode 0660
 * whatever the umask, no symbolic link followed in the last component, a
 * regular file with one name only, a data file of the team's
 * (TW_FILE_DATA), close-on-exec. A file the caller owns that is tighter
 * gets exactly 0660. One looser than 0660 (left by an older run, or
 * planted) is replaced by a new file, while nobody holds its lock, so that
 * a descriptor opened while it was loose holds nothing. Returns the
 * descriptor; -1 when it cannot be opened (errno says why);
 * TW_LOCK_FILE_UNSAFE when another user could take the lock: it belongs to
 * a user outside the group, is open to others and cannot be replaced, is
 * a link or not a regular file. *why (when why is not null) is then set
 * to a static text that completes "The lock file ...", otherwise to null. */
enum { TW_LOCK_FILE_MODE = 0660, TW_LOCK_FILE_UNSAFE = -2 };
int TWOpenLockFile(const char *path, const char **why);

/* ------------------------------------------------------------------ */
/* Memory buffers and mail                                            */
/* ------------------------------------------------------------------ */

struct TW_MemBuf;
TW_MemBuf *TW_MemBufInit(void);
int TW_MemBufsprintf(TW_MemBuf *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
int TW_MemBufputc(int ch, TW_MemBuf *buf);
/* The text so far; valid until the next append or free. */
char *TW_MemBufPtr(TW_MemBuf *buf);
size_t TW_MemBufLen(const TW_MemBuf *buf);
void TW_MemBufFree(TW_MemBuf *buf);

/* 1 when address is a plain local@domain (a dot-atom local part of at most
 * 64 bytes, a domain of letter/digit/hyphen labels, 254 bytes in all). */
int TWMailAddressIsPlain(const char *address);
/* 1 when server is HOST or HOST:PORT (HOST a domain name or IPv4 address,
 * PORT 1-65535). The spool's servers and [mail] login_server must be. */
int TWMailServerIsValid(const char *server);
/* The sender of the installation's mail: the configured sender, or
 * "nobody@" and the host of the mail server (without a port). Written
 * into buf as snprintf does; returns the full length. */
int TWMailDefaultSender(const SystemSettings *settings, char *buf, size_t size);

/* Hands a text/plain message over for delivery and returns at once: the
 * library's sender thread spools it in the server database (waiting out
 * another process's write lock there; a process killed within about
 * 100 ms of the call may lose it) and delivers it over SMTP to server
 * (HOST or HOST:PORT), with the configured login only when server is
 * [mail] login_server (host in any case, port 25 when none is given):
 * to any other server without it, which is logged once per server and
 * run of the sender. Where no sender thread runs, the caller spools it
 * itself. One that the spool cannot take (a full disk, a read-only or
 * locked file) is kept in memory and tried again every second until
 * [mail] expire_s, with one log line at error level. cc must be
 * null and flags 0. Refuses (-1, one log line naming the field, nothing
 * spooled) an address or subject holding CR, LF or NUL and an address
 * that is not a plain local@domain.
 * subject and body are UTF-8; a text that is not valid UTF-8 is taken as
 * Latin-1 and converted. Line ends of the body may be LF or CR LF.
 * -1 with a log line as well when the server database is not open yet. */
int mailSend(const char *server, const char *from, const char *to, const char *cc,
             const char *subject, const char *body, int flags);

/* mailSend, also giving the spool id of the message in *id: spooled on
 * the caller's thread, so it may wait for the database's lock. */
int TWMailSpool(const char *server, const char *from, const char *to, const char *subject,
                const char *body, int64_t *id);

/* The state of a spooled message. */
enum { TW_MAIL_QUEUED = 0, TW_MAIL_DELIVERED = 1, TW_MAIL_DROPPED = 2 };

/* One message waiting in the spool. Times are seconds since the epoch. */
struct TWMailQueueEntry {
    TWMailQueueEntry *next;
    int64_t id;
    char *server;
    char *recipient;
    int64_t created;
    int64_t nextAttempt;
    int32_t attempts;
    char *lastError;        /* "" before the first failure */
};

/* The messages still waiting, oldest first; *list stays null when there
 * are none (still 0). Release with TWMailQueueFree. */
int TWMailQueueList(TWMailQueueEntry **list);
void TWMailQueueFree(TWMailQueueEntry *list);

/* Waits up to timeoutMs until message id is delivered or dropped (by this
 * process or another one using the same database). Returns its state
 * (TW_MAIL_*; TW_MAIL_QUEUED when the time ran out), -1 when there is no
 * such message. The last error or the reason of the drop goes into
 * reason (reasonSize bytes) when reason is not null. */
int TWMailWaitOutcome(int64_t id, int timeoutMs, char *reason, size_t reasonSize);

/* Mail of this process since it started, and the spool as the sender
 * thread last saw it (at most a few seconds old; the call itself never
 * touches the database, so it never waits for a busy one). */
struct TWMailStats {
    uint64_t spooled;        /* messages handed to mailSend and spooled */
    uint64_t delivered;      /* delivered by this process's sender */
    uint64_t dropped;        /* dropped by it (refused, or expired) */
    int32_t spoolKnown;      /* 0: the sender has not read the spool yet */
    int64_t spoolDepth;      /* messages waiting, of any process */
    int64_t spoolOldest;     /* when the oldest waiting one was spooled (s since the epoch); 0: none */
    int64_t spoolOldestAge;  /* its age (s), on the boot clock; 0: none */
    int64_t held;            /* handed over but not in the spool yet (it could not take them) */
};
void TWMailGetStats(TWMailStats *stats);

/* Stops the mail sender thread within 2 s; unsent mail stays spooled.
 * Safe to call more than once. Mail is refused afterwards until the
 * database is opened again. */
void TWMailShutdown(void);

#endif
