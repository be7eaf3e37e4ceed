/*
 * twstatus.h - the console's status file: what the console publishes about
 * itself and its server, for `twadmin status` and for monitoring.
 *
 * The file is in the Prometheus text exposition format, so that the node
 * exporter's textfile collector takes it as it is. Every metric carries the
 * prefix "servermanager_". The console rewrites the file atomically (a
 * temporary file in the same folder, then a rename), so a reader sees
 * either the old text or the new one, never a mixture.
 *
 * Same conventions as RAdev.h; no Qt.
 */
#ifndef TWSTATUS_H
#define TWSTATUS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

/* The controller's states, by their value: 0 "Started", 1 "Stopping",
 * 2 "Restarting", 3 "Stopped", 4 "ForeignServer"; "unknown" otherwise. */
enum { TW_CONTROLLER_STATES = 5 };
const char *TWControllerStateName(int state);

enum { TW_STATUS_PROGRAM_MAX = 64 };

/* What the file holds. Times are seconds since the epoch unless said
 * otherwise; counters count since the console started. */
struct TWConsoleStatus {
    int64_t consolePid;
    int64_t consoleStartTime;
    int64_t controllerState;          /* 0..4, see TWControllerStateName */
    int64_t serverUp;                 /* 1 while the server runs as the console's child */
    int64_t restartPending;           /* 1 while a restart after a crash is due */
    char program[TW_STATUS_PROGRAM_MAX]; /* the program last started; "" before the first start */
    int64_t clusterNode;              /* it was started as a cluster node */
    int64_t safeMode;                 /* it was started in safe mode */
    int64_t serverSince;              /* the base of the uptime: last start, step 10 or exit */
    int64_t initProgress;             /* 0..11; 11: initialisation complete */
    int64_t speedKnown;               /* 0: no numeric speed read-out yet */
    double speed;                     /* the last speed read-out */
    int64_t starts;                   /* launches */
    int64_t requestedStops;           /* exits the console had asked for */
    int64_t unexpectedExits;          /* exits it had not asked for */
    int64_t automaticRestarts;        /* launches by the restart after an unexpected exit */
    int64_t lastUnexpectedExitTime;   /* 0: none yet */
    int64_t lastUnexpectedExitCode;   /* its exit code; -1 when a signal ended it */
    int64_t lastUnexpectedExitSignal; /* the signal that ended it; 0 when it exited */
    int64_t outputLines;              /* lines of server output logged */
    int64_t outputBytes;              /* their bytes, line ends not counted */
    int64_t mailSpooled;              /* crash notices spooled */
    int64_t mailDelivered;            /* mail delivered by the console's sender */
    int64_t mailDropped;              /* mail it dropped */
    int64_t spoolKnown;               /* 0: the spool has not been read yet */
    int64_t spoolDepth;               /* messages waiting in the spool */
    int64_t spoolOldestAge;           /* age of the oldest of them (s); 0 when none */
    /* The clock the figures were taken on, so that a reader on the same
     * boot judges the file's age without trusting the wall clock. */
    char bootId[40];                  /* TWBootId of the console's boot; "" unknown */
    int64_t writtenBootMs;            /* the console's TWBootClockMs when it wrote the file; 0 unknown */
    int64_t serverUptime;             /* the uptime on the boot clock (s); 0 when the server is not running */
    int64_t crashLoop;                /* 1 while the server is in a crash loop */
    int64_t recentUnexpectedExits;    /* unexpected exits within [mail] crash_notice_window_s */
    int64_t mailHeld;                 /* mail waiting in memory for the spool to take it */
};

/* The text of the file, TW_malloc'ed and terminated; null when out of
 * memory. Release with TW_free. */
char *TWStatusFormat(const TWConsoleStatus *status);

/* Writes the file atomically: a temporary file ".NAME.PID.tmp" beside it
 * (created exclusively, never through a symbolic link, mode 0640), then a
 * rename over path. The folder must exist; its mode is left alone. -1 with
 * errno when any step fails, and then path is unchanged. */
int TWStatusWrite(const char *path, const TWConsoleStatus *status);

/* Hands status over to a writer thread of the library, which writes it
 * with TWStatusWrite as soon as it can, and returns at once: the caller
 * never waits for the disk. A status handed over while an earlier one
 * still waits replaces it. A failed write is logged once under context
 * (shown to the log's clients), until a write succeeds again. -1 when
 * the arguments are missing or no writer thread can be started. */
int TWStatusPublish(const char *path, const TWConsoleStatus *status, const char *context);
/* Waits until the last status handed over has been written (or failed). */
void TWStatusPublishWait(void);

/* Reads length bytes of file text into status. -1 when it is not a whole
 * status file (garbage, a line that does not parse, a metric missing, no
 * final line end), with the reason in why (whySize bytes). Lines of other
 * metrics are skipped. */
int TWStatusParse(const char *text, size_t length, TWConsoleStatus *status, char *why, size_t whySize);

enum TWStatusReadResult {
    TW_STATUS_READ_OK = 0,
    TW_STATUS_MISSING = -1,     /* there is no such file */
    TW_STATUS_UNREADABLE = -2,  /* it exists but this user may not read it */
    TW_STATUS_REFUSED = -3,     /* not trusted: not a data file of the installation's team
                                   (TW_FILE_DATA: a symbolic link, not a regular file, owned
                                   by someone outside the folder's group, or writable by
                                   others) */
    TW_STATUS_DAMAGED = -4      /* it does not parse, or is too large */
};

/* Opens, checks and parses the file at path without changing anything.
 * *st receives the file's stat (for its time) when the result is
 * TW_STATUS_READ_OK or TW_STATUS_DAMAGED; why receives a one-line reason
 * for any other result. */
int TWStatusRead(const char *path, TWConsoleStatus *status, struct stat *st, char *why, size_t whySize);

#endif
