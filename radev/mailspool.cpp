/*
 * mailspool.cpp - the mail spool (table mail_spool of the server database)
 * and the sender thread that delivers it over SMTP with libcurl (loaded
 * by smtptransport.cpp when the first message is due).
 *
 * mailSend hands the message to the sender thread, which inserts it as a
 * row (waiting out another process's write lock), so the caller waits
 * neither for the network nor for the database.
 * The sender thread claims due rows one at a time with a lease, so that
 * two processes on the same database (the console and twadmin) never send
 * one message twice, and a process that dies mid-transfer leaves the
 * message to whoever comes after the lease. Each thread and each caller
 * uses its own connection to the database file.
 *
 * Durations (retry times, leases, expiry) run on the boot clock, never on
 * the wall clock, which NTP, a resumed VM or a hand may step by hours. A
 * row carries the boot it was spooled on and its birth on that boot's
 * clock, so that its age is the same for every process of the boot and
 * survives a restart of the console. After a reboot the age it had at its
 * last attempt is carried over and the time the machine was off is not
 * counted: the wall clock cannot tell how long that was.
 * A message the spool cannot take (disk full, a locked or read-only file)
 * stays in memory and is tried again; only its expiry drops it.
 */
#include "mailspool.h"

#include "internal.h"
#include "mailaddress.h"
#include "mailmessage.h"
#include "smtptransport.h"
#include "twplatform.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace {

const char kSource[] = "mailspool.cpp";
const char kSenderContext[] = "MailSender";

/* Rows the sender looks at per round; the rest wait for the next one. */
const int kRoundSize = 200;
/* How often the sender looks for mail spooled by other processes. */
const int64_t kForeignPollMs = 2000;
/* A handed-over message that met another process's write lock is tried
 * again after this. */
const int64_t kInsertRetryMs = 50;
/* One that the spool could not take for another reason (a full disk, a
 * read-only file) after this. */
const int64_t kInsertFailedRetryMs = 1000;
/* Time a claimed message stays reserved beyond its time-outs. */
const int64_t kLeaseSlackMs = 30000;
/* Delivered and dropped rows are kept this long for TWMailWaitOutcome. */
const int64_t kKeepFinishedMs = 7LL * 24 * 3600 * 1000;
/* A password file longer than this is not a password file. */
const size_t kPasswordMax = 4096;
/* Nor is a CA file longer than this a CA file (the system's whole store
 * is about 200 KiB). */
const size_t kCaFileMax = 1 << 20;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS mail_spool("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " server TEXT NOT NULL, sender TEXT NOT NULL, recipient TEXT NOT NULL,"
    " message BLOB NOT NULL,"
    " created_ms INTEGER NOT NULL,"
    " next_attempt_ms INTEGER NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT NOT NULL DEFAULT '',"
    " state INTEGER NOT NULL DEFAULT 0,"
    " claimed_until_ms INTEGER NOT NULL DEFAULT 0,"
    " finished_ms INTEGER NOT NULL DEFAULT 0,"
    " boot_id TEXT NOT NULL DEFAULT '',"
    " born_boot_ms INTEGER NOT NULL DEFAULT 0,"
    " age_ms INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS mail_spool_due ON mail_spool(state, next_attempt_ms);";
/* The columns of the boot clock, for a spool made before they were:
 * created_ms stays the wall-clock time a person reads. next_attempt_ms
 * and claimed_until_ms are on the clock of boot_id; born_boot_ms is the
 * row's birth on it (its age is the clock minus that) and age_ms its age
 * at the last write, carried over a reboot. */
const char kBootColumns[] =
    "ALTER TABLE mail_spool ADD COLUMN boot_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE mail_spool ADD COLUMN born_boot_ms INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE mail_spool ADD COLUMN age_ms INTEGER NOT NULL DEFAULT 0;";

/* The wall clock: only for what a person reads and for keeping finished rows. */
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/* The clock of every duration. */
int64_t bootMs() { return TWBootClockMs(); }

/* A message handed over by mailSend, not yet in the database. */
struct PendingMessage {
    TWSpoolMessage msg;
    std::string context;
    int64_t bornBootMs;   /* when mailSend took it: its age counts from there */
};

struct SpoolState {
    std::mutex mutex;                 /* guards the fields below up to callerDb */
    std::condition_variable wake;
    bool wakeRequested = false;
    std::string databasePath;         /* "" while the database is not open or is read-only */
    bool databaseReadOnly = false;    /* open, but read-only */
    std::deque<PendingMessage> pending;   /* for the sender to insert, oldest first */
    uint64_t databaseGeneration = 0;  /* changes with every open or close */
    int databaseBusyTimeoutMs = 0;    /* the configuration's, taken with the path */
    std::thread sender;
    std::atomic<bool> stopRequested{false};

    std::mutex callerMutex;           /* guards callerPath, callerDb and spoolTableReady */
    /* The callers' connection is opened by the first call that needs it:
     * most runs send no mail, and an open connection costs memory. */
    std::string callerPath;           /* "" while the database is not open */
    bool callerReadOnly = false;      /* the database was opened read-only */
    sqlite3 *callerDb = nullptr;
    /* The table could not be made when the database was opened (a peer
     * held the write lock): made by the next mailSend instead. */
    bool spoolTableReady = false;

    /* TWMailGetStats: counted where they happen, the spool read by the
     * sender after each round. */
    std::atomic<uint64_t> spooled{0}, delivered{0}, dropped{0};
    std::atomic<int64_t> held{0};    /* handed over, not in the spool yet */
    std::atomic<bool> spoolKnown{false};
    std::atomic<int64_t> spoolDepth{0}, spoolOldestMs{0}, spoolOldestAgeMs{0};
};

SpoolState &spool() {
    static SpoolState *state = new SpoolState;   // outlives every thread at exit
    return *state;
}

/* Log lines said once a lock is released: a log client may send mail,
 * which would need the lock again. */
class DeferredLog {
public:
    DeferredLog() = default;
    DeferredLog(const DeferredLog &) = delete;
    DeferredLog &operator=(const DeferredLog &) = delete;
    ~DeferredLog() {
        for (const Line &l : lines_)
            TWLogMessage(kSource, l.context.c_str(), l.level, 1, 1, "%s", l.text.c_str());
    }
    void add(const char *context, int level, std::string text) {
        lines_.push_back({context ? context : "", level, std::move(text)});
    }
    /* Forgets what was added: it was said already. */
    void clear() { lines_.clear(); }

private:
    struct Line {
        std::string context;
        int level;
        std::string text;
    };
    std::vector<Line> lines_;
};

/* ---- database helpers ------------------------------------------------ */

/* RAII for one prepared statement. */
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    bool ok() const { return stmt_ != nullptr; }
    Statement &bind(int i, int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement &bind(int i, const std::string &v) {
        sqlite3_bind_text(stmt_, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &bindBlob(int i, const std::string &v) {
        sqlite3_bind_blob(stmt_, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
        return *this;
    }
    /* SQLITE_ROW, SQLITE_DONE or an error code. */
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
    bool isNull(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::string text(int col) {
        const void *p = sqlite3_column_blob(stmt_, col);
        return p ? std::string((const char *)p, (size_t)sqlite3_column_bytes(stmt_, col)) : std::string();
    }
    const char *error() const { return sqlite3_errmsg(db_); }

private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
};

/* The sender's connection gives up waiting for a lock once shutdown is
 * asked for, so that TWMailShutdown is never held up by a busy database. */
int senderBusyHandler(void *timeoutMs, int count) {
    const int stepMs = 5;
    if (spool().stopRequested.load() || (int64_t)count * stepMs >= *(int *)timeoutMs)
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    return 1;
}

sqlite3 *openSpoolDatabase(const std::string &path, int busyTimeoutMs, int *senderTimeout, const char *context,
                           DeferredLog &log, bool readOnly = false) {
    sqlite3 *db = nullptr;
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    if (twSqliteOpen(path.c_str(), &db, flags) != SQLITE_OK) {
        log.add(context, TW_LOG_ERROR,
                "Mail spool: cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
        sqlite3_close(db);
        return nullptr;
    }
    if (senderTimeout)
        sqlite3_busy_handler(db, senderBusyHandler, senderTimeout);
    else
        sqlite3_busy_timeout(db, busyTimeoutMs);
    // In WAL mode NORMAL keeps every commit across a crash of the process;
    // only a power loss may take the last ones.
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    return db;
}

/* Rows of an earlier boot (or of a spool without the boot columns, or
 * put in by hand) go on with the age they had at their last attempt and
 * are due at once; false when the update failed. */
bool carryOverFromOtherBoots(sqlite3 *db) {
    const std::string boot = TWBootId();
    // Looked for first: an update takes the write lock even when it
    // changes nothing, and the sender asks every round.
    Statement any(db, "SELECT 1 FROM mail_spool WHERE state=0 AND boot_id<>?1 LIMIT 1");
    if (any.bind(1, boot).step() != SQLITE_ROW)
        return true;
    Statement q(db, "UPDATE mail_spool SET boot_id=?1, born_boot_ms=?2-age_ms, next_attempt_ms=?2,"
                    " claimed_until_ms=0 WHERE state=0 AND boot_id<>?1");
    return q.bind(1, boot).bind(2, bootMs()).step() == SQLITE_DONE;
}

/* Makes the spool table if it is missing and drops finished rows past
 * their keeping time; false (logged) when the table cannot be made. */
bool prepareSpoolTable(sqlite3 *db, const char *context, DeferredLog &log) {
    char *err = nullptr;
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
        log.add(context, TW_LOG_ERROR, std::string("Mail spool: cannot create its table: ") + (err ? err : "unknown error"));
        sqlite3_free(err);
        return false;
    }
    Statement hasBootColumns(db, "SELECT boot_id FROM mail_spool LIMIT 0");
    if (!hasBootColumns.ok() && sqlite3_exec(db, kBootColumns, nullptr, nullptr, &err) != SQLITE_OK) {
        log.add(context, TW_LOG_ERROR, std::string("Mail spool: cannot add the boot clock's columns: ") +
                                           (err ? err : "unknown error"));
        sqlite3_free(err);
        return false;
    }
    if (!carryOverFromOtherBoots(db)) {
        log.add(context, TW_LOG_ERROR, std::string("Mail spool: cannot carry mail over from an earlier boot: ") +
                                           sqlite3_errmsg(db));
        return false;
    }
    Statement purge(db, "DELETE FROM mail_spool WHERE state<>0 AND finished_ms<?1");
    purge.bind(1, nowMs() - kKeepFinishedMs).step();
    return true;
}

bool spoolTableExists(sqlite3 *db) {
    Statement q(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='mail_spool'");
    return q.step() == SQLITE_ROW;
}

/* One message into the spool, born at bornBootMs; the step's result
 * (SQLITE_DONE on success). */
int insertMessage(sqlite3 *db, const TWSpoolMessage &msg, int64_t bornBootMs, int64_t *id) {
    const int64_t now = bootMs();
    Statement q(db, "INSERT INTO mail_spool(server, sender, recipient, message, created_ms, next_attempt_ms,"
                    " boot_id, born_boot_ms, age_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?6-?8)");
    q.bind(1, msg.server).bind(2, msg.sender).bind(3, msg.recipient).bindBlob(4, msg.message);
    q.bind(5, nowMs() - (now - bornBootMs)).bind(6, now).bind(7, std::string(TWBootId())).bind(8, bornBootMs);
    int rc = q.step();
    if (rc == SQLITE_DONE)
        *id = sqlite3_last_insert_rowid(db);
    return rc;
}

/* ---- the administrator's files: password and CA certificates -------- */

/* Read with each round of deliveries, so that a change by the admin takes
 * effect without a restart. Both are the admin's (TW_FILE_CONFIG): never
 * through a link, never blocking on a FIFO or device, never a file that
 * anyone but the admin could have written, so that no member can make the
 * sender read a file of theirs as the password or trust a CA of theirs. */

/* The admin's file at path, at most max bytes, into *out (emptied first).
 * A secret must in addition be closed to others, and readable by no group
 * but that of its folder (the installation's: the operators' consoles
 * read it). "" when read, otherwise one line on why not, naming setting. */
std::string readAdminFile(const char *setting, const char *path, size_t max, bool secret, std::string *out) {
    out->clear();
    char why[TW_PATH_MAX + 200];
    const int fd = TWOpenTrustedFile(path, O_RDONLY, 0, TW_FILE_CONFIG, why, sizeof why);
    if (fd < 0)
        return std::string(setting) + ": " + why;
    std::string refusal;
    struct stat st, folder;
    char dir[TW_PATH_MAX];
    if (fstat(fd, &st) != 0) {
        refusal = std::string(setting) + ": " + path + ": " + strerror(errno);
    } else if (secret && (st.st_mode & S_IRWXO)) {
        snprintf(why, sizeof why, "%s: %s is open to others (mode %04o); only the administrator and the "
                 "installation's group may read it; not used", setting, path, (unsigned)(st.st_mode & 07777));
        refusal = why;
    } else if (secret && (st.st_mode & S_IRGRP) &&
               (GetDirNameFromPath(path, dir) != 0 || stat(*dir ? dir : ".", &folder) != 0 ||
                folder.st_gid != st.st_gid)) {
        refusal = std::string(setting) + ": " + path + " is readable by the group " + twGroupName(st.st_gid) +
                  ", which is not the group of its folder; not used";
    }
    /* One byte more than max is asked for, to tell a file that is too long.
     * A secret gets its whole buffer at once: no reallocation leaves a
     * copy of it behind. */
    size_t got = 0;
    if (refusal.empty())
        out->resize((secret ? max : std::min<size_t>((size_t)st.st_size, max)) + 1);
    while (refusal.empty()) {
        if (got == out->size()) {
            if (got > max) {
                snprintf(why, sizeof why, "%s: %s is larger than %zu bytes; not used", setting, path, max);
                refusal = why;
                break;
            }
            out->resize(std::min(max + 1, got * 2));
        }
        const ssize_t n = read(fd, out->data() + got, out->size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            refusal = std::string(setting) + ": " + path + ": " + strerror(errno);
        else if (n == 0)
            break;
        else
            got += (size_t)n;
    }
    close(fd);
    if (refusal.empty()) {
        out->resize(got);
        return "";
    }
    explicit_bzero(out->data(), out->size());
    out->clear();
    return refusal;
}

struct Credentials {
    std::string login;
    std::string password;
    std::string refusal;   /* why no login is attempted; "" when fine */
    ~Credentials() {
        if (!password.empty())
            explicit_bzero(password.data(), password.size());
    }
};

void readCredentials(const TWConfig &config, Credentials &c) {
    c.login = config.mailLogin;
    if (!*config.mailPasswordFile) {
        c.refusal = "[mail] login is set but [mail] password_file is not";
        return;
    }
    c.refusal = readAdminFile("[mail] password_file", config.mailPasswordFile, kPasswordMax, true, &c.password);
    while (!c.password.empty() && (c.password.back() == '\n' || c.password.back() == '\r'))
        c.password.pop_back();
}

/* The CA certificates of [mail] ca_file, handed to curl from memory, so
 * that curl never opens a path a setting names. */
struct CaCertificates {
    std::string pem;       /* empty: the system's store */
    std::string refusal;   /* why nothing can be sent; "" when fine */
};

void readCaCertificates(const TWConfig &config, CaCertificates &ca) {
    if (!*config.mailCaFile)
        return;
    ca.refusal = readAdminFile("[mail] ca_file", config.mailCaFile, kCaFileMax, false, &ca.pem);
    // An empty file would leave curl with the system's store instead.
    if (ca.refusal.empty() && ca.pem.empty())
        ca.refusal = std::string("[mail] ca_file: ") + config.mailCaFile + " is empty; not used";
}

/* ---- SMTP delivery ---------------------------------------------------- */

/* TlsRefused: no TLS session could be had where one is needed; the
 * message waits as after a temporary failure, and the reason is logged. */
enum class Outcome { Delivered, Temporary, Permanent, Aborted, TlsRefused };

struct Claimed {
    int64_t id;
    std::string server, sender, recipient, message;
    int64_t bornBootMs;
    int attempts;
};

/* What mailSend checks before it spools: a row that fails it was written
 * into the spool by other means. */
bool rowIsSound(const Claimed &m) {
    auto holds = [](const std::string &text, int (*check)(const char *)) {
        return text.find('\0') == std::string::npos && check(text.c_str());
    };
    return holds(m.server, TWMailServerIsValid) && holds(m.sender, TWMailAddressIsPlain) &&
           holds(m.recipient, TWMailAddressIsPlain);
}

struct Upload {
    const std::string *data;
    size_t pos;
};

size_t readUpload(char *buf, size_t size, size_t nmemb, void *userdata) {
    Upload *u = (Upload *)userdata;
    size_t n = std::min(size * nmemb, u->data->size() - u->pos);
    memcpy(buf, u->data->data() + u->pos, n);
    u->pos += n;
    return n;
}

int abortOnShutdown(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return spool().stopRequested.load() ? 1 : 0;
}

/* Delivers m; login is null for a message that goes without the login. */
Outcome smtpSend(const TWSmtpTransport &c, CURL *curl, const Claimed &m, const TWConfig &config,
                 const Credentials *login, const CaCertificates &ca, const std::string &ehloDomain,
                 std::string *reason) {
    c.easy_reset(curl);   // keeps the open connection for the next message
    if (!ca.pem.empty()) {
        // The admin's certificates alone, from memory: curl opens no file
        // of the setting's, and the system's store is not added to them.
        curl_blob blob{const_cast<char *>(ca.pem.data()), ca.pem.size(), CURL_BLOB_COPY};
        if (c.easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
            *reason = "the SMTP transport cannot take [mail] ca_file from memory (libcurl 7.77 or later needed), "
                      "so nothing was sent";
            return Outcome::TlsRefused;
        }
        c.easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    std::string url = "smtp://" + m.server + "/" + ehloDomain;
    std::string from = "<" + m.sender + ">";
    std::string to = "<" + m.recipient + ">";
    curl_slist *rcpt = c.slist_append(nullptr, to.c_str());
    if (!rcpt) {
        *reason = "out of memory";
        return Outcome::Temporary;
    }
    Upload upload{&m.message, 0};
    char errbuf[CURL_ERROR_SIZE] = "";
    c.easy_setopt(curl, CURLOPT_URL, url.c_str());
    c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
    c.easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    c.easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    c.easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    c.easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
    c.easy_setopt(curl, CURLOPT_READDATA, &upload);
    // A password never goes out in clear: with a login the session must be
    // upgraded with STARTTLS, or curl gives up before AUTH. Without one,
    // TLS is used where the server offers it. Certificates are checked.
    c.easy_setopt(curl, CURLOPT_USE_SSL, (long)(login ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    c.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    c.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    c.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, (long)config.mailConnectTimeoutS);
    c.easy_setopt(curl, CURLOPT_TIMEOUT, (long)config.mailTransferTimeoutS);
    c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    c.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortOnShutdown);
    c.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    if (login) {
        c.easy_setopt(curl, CURLOPT_USERNAME, login->login.c_str());
        c.easy_setopt(curl, CURLOPT_PASSWORD, login->password.c_str());
    }
    CURLcode rc = c.easy_perform(curl);
    long code = 0;
    c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    // The handle keeps pointers to these options until the next reset.
    c.easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
    c.easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    c.slist_free_all(rcpt);
    if (rc == CURLE_OK)
        return Outcome::Delivered;
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        return Outcome::Aborted;
    *reason = *errbuf ? errbuf : c.easy_strerror(rc);
    if (rc == CURLE_USE_SSL_FAILED) {
        *reason = "server " + m.server + " offers no STARTTLS and a login is configured; the password is sent "
                  "only over TLS, so nothing was sent (" + *reason + ")";
        return Outcome::TlsRefused;
    }
    if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE) {
        *reason = "no TLS session with server " + m.server + ", nothing was sent (" + *reason + ")";
        return Outcome::TlsRefused;
    }
    if (code >= 500 && code <= 599) {
        *reason = "server " + m.server + " answered " + std::to_string(code) + " (" + *reason + ")";
        return Outcome::Permanent;
    }
    return Outcome::Temporary;
}

/* ---- the sender thread ----------------------------------------------- */

class Sender {
public:
    ~Sender() {
        closeCurl();
        sqlite3_close(db_);
    }
    void run();

private:
    bool followDatabase(std::unique_lock<std::mutex> &lock);
    int64_t insertPending(std::unique_lock<std::mutex> &lock);
    std::vector<int64_t> dueIds(int64_t now, int64_t *nextDueMs);
    bool claim(int64_t id, const TWConfig &config, Claimed *out);
    void deliverRound(const std::vector<int64_t> &ids);
    void record(const Claimed &m, Outcome outcome, const std::string &reason, const TWConfig &config);
    void finish(const Claimed &m, int state, const std::string &reason);
    void readSpoolStats();
    bool loginFor(const TWConfig &config, const Claimed &m);
    void closeCurl() {
        if (curl_)
            transport_->easy_cleanup(curl_);
        curl_ = nullptr;
    }

    sqlite3 *db_ = nullptr;
    uint64_t generation_ = 0;
    int busyTimeoutMs_ = 0;
    bool tableReady_ = false;
    bool insertFailing_ = false;   /* the spool refused the last insert: said once until it takes one */
    const TWSmtpTransport *transport_ = nullptr;   /* set with the first due message */
    CURL *curl_ = nullptr;
    std::string ehloDomain_;
    std::string lastRefusal_;   /* logged once until it changes */
    std::string lastCaRefusal_;   /* the same for the CA file */
    /* Servers told (once each per run) that the login is not for them. */
    std::set<std::string> toldNoLogin_;
    std::string lastTlsRefusal_;   /* the same for a session without TLS */
};

/* Opens or closes the sender's connection when the database changed.
 * Called and returns with the lock held. */
bool Sender::followDatabase(std::unique_lock<std::mutex> &lock) {
    SpoolState &s = spool();
    if (generation_ == s.databaseGeneration)
        return db_ != nullptr;
    generation_ = s.databaseGeneration;
    std::string path = s.databasePath;
    busyTimeoutMs_ = s.databaseBusyTimeoutMs;
    lock.unlock();
    sqlite3_close(db_);
    db_ = nullptr;
    if (!path.empty()) {
        DeferredLog log;
        db_ = openSpoolDatabase(path, 0, &busyTimeoutMs_, kSenderContext, log);
        tableReady_ = false;
    }
    lock.lock();
    return db_ != nullptr;
}

void Sender::run() {
    char host[TW_HOSTNAME_MAX];
    TWPlatformGetComputerName(host, sizeof host);
    ehloDomain_ = twMailDomainOf(host);
    SpoolState &s = spool();
    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.stopRequested) {
        if (!followDatabase(lock)) {
            s.spoolKnown.store(false, std::memory_order_release);
            s.wake.wait(lock, [&] { return s.stopRequested || generation_ != s.databaseGeneration; });
            continue;
        }
        s.wakeRequested = false;
        const int64_t insertRetryMs = insertPending(lock);
        lock.unlock();
        if (!tableReady_) {
            DeferredLog quiet;   // said by the inserts if it keeps failing
            tableReady_ = prepareSpoolTable(db_, kSenderContext, quiet);
            quiet.clear();
        } else {
            carryOverFromOtherBoots(db_);   // rows written by hand or by an older program
        }
        int64_t now = bootMs();
        int64_t nextDue = now + kForeignPollMs;
        std::vector<int64_t> ids = dueIds(now, &nextDue);
        if (!ids.empty())
            deliverRound(ids);
        else
            closeCurl();   // no idle connection held open while waiting
        readSpoolStats();
        lock.lock();
        if (insertRetryMs > 0)
            nextDue = std::min(nextDue, now + insertRetryMs);
        if (ids.empty()) {
            auto wait = std::chrono::milliseconds(std::max<int64_t>(1, std::min(nextDue, now + kForeignPollMs) - now));
            s.wake.wait_for(lock, wait, [&] {
                return s.stopRequested || s.wakeRequested || generation_ != s.databaseGeneration;
            });
        }
    }
    /* What was handed over before the shutdown still goes in (into the
     * database open then, even when the loop never came to open it): one
     * try each, the busy handler waits no more now. */
    if (!s.pending.empty() && followDatabase(lock))
        insertPending(lock);
}

/* Inserts the handed-over messages, oldest first (called and returns with
 * the lock held). 0 when all went in; otherwise the wait before the next
 * try, and the rest stays in memory: briefly for another process's write
 * lock past the busy time-out, longer for a spool that cannot take it (a
 * full disk, a read-only file). Such a message is dropped only when it
 * expires, or when the sender stops before the spool took it. */
int64_t Sender::insertPending(std::unique_lock<std::mutex> &lock) {
    SpoolState &s = spool();
    while (!s.pending.empty()) {
        PendingMessage &p = s.pending.front();   /* stays valid: only this thread pops */
        lock.unlock();
        int64_t retryMs = 0;
        {
            DeferredLog log;   /* logged before the lock is taken again */
            DeferredLog table;
            if (!tableReady_)
                tableReady_ = prepareSpoolTable(db_, p.context.c_str(), table);
            int rc = SQLITE_ERROR;
            std::string error = "there is no mail spool";
            if (tableReady_) {
                int64_t id = 0;
                rc = insertMessage(db_, p.msg, p.bornBootMs, &id);
                error = sqlite3_errmsg(db_);
            }
            const bool busy = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
            const ServerGlobals *g = twGlobals();
            const int64_t expireMs = (int64_t)(g ? g->config.mailExpireS : 86400) * 1000;
            const std::string to = "Mail to " + p.msg.recipient;
            if (rc == SQLITE_DONE) {
                ++s.spooled;
                if (insertFailing_)
                    log.add(p.context.c_str(), TW_LOG_INFO, "Mail spool: takes mail again; " + to + " spooled");
                insertFailing_ = false;
            } else if (busy && !s.stopRequested) {
                table.clear();
                retryMs = kInsertRetryMs;
            } else if (s.stopRequested || bootMs() - p.bornBootMs >= expireMs) {
                ++s.dropped;
                log.add(p.context.c_str(), TW_LOG_ERROR,
                        to + " dropped: " +
                            (s.stopRequested ? std::string("the mail sender stopped before the spool took it")
                                             : "the spool did not take it within " + std::to_string(expireMs / 1000) +
                                                   " s") +
                            " (" + error + ")");
            } else {
                if (insertFailing_)
                    table.clear();
                else
                    log.add(p.context.c_str(), TW_LOG_ERROR,
                            to + " kept in memory: the spool cannot take it (" + error +
                                "); it is tried again every second");
                insertFailing_ = true;
                retryMs = kInsertFailedRetryMs;
            }
        }
        lock.lock();
        if (retryMs > 0)
            return retryMs;
        s.pending.pop_front();
        --s.held;
    }
    return 0;
}

std::vector<int64_t> Sender::dueIds(int64_t now, int64_t *nextDueMs) {
    std::vector<int64_t> ids;
    Statement q(db_, "SELECT id FROM mail_spool WHERE state=0 AND next_attempt_ms<=?1 AND claimed_until_ms<=?1"
                     " ORDER BY next_attempt_ms, id LIMIT ?2");
    q.bind(1, now).bind(2, (int64_t)kRoundSize);
    while (q.step() == SQLITE_ROW)
        ids.push_back(q.integer(0));
    if (ids.empty()) {
        Statement next(db_, "SELECT MIN(MAX(next_attempt_ms, claimed_until_ms)) FROM mail_spool WHERE state=0");
        if (next.step() == SQLITE_ROW && !next.isNull(0))
            *nextDueMs = std::min(*nextDueMs, next.integer(0));
    }
    return ids;
}

void Sender::readSpoolStats() {
    SpoolState &s = spool();
    Statement q(db_, "SELECT COUNT(*), COALESCE(MIN(created_ms), 0), COALESCE(MAX(?1-born_boot_ms), 0)"
                     " FROM mail_spool WHERE state=0");
    q.bind(1, bootMs());
    bool known = q.step() == SQLITE_ROW;
    if (known) {
        s.spoolDepth.store(q.integer(0), std::memory_order_relaxed);
        s.spoolOldestMs.store(q.integer(1), std::memory_order_relaxed);
        s.spoolOldestAgeMs.store(std::max<int64_t>(0, q.integer(2)), std::memory_order_relaxed);
    }
    s.spoolKnown.store(known, std::memory_order_release);
}

/* Reserves one message for this thread; false when another sender took it
 * meanwhile or it is no longer queued. */
bool Sender::claim(int64_t id, const TWConfig &config, Claimed *out) {
    int64_t now = bootMs();
    int64_t lease = now + (int64_t)(config.mailConnectTimeoutS + config.mailTransferTimeoutS) * 1000 + kLeaseSlackMs;
    Statement q(db_, "UPDATE mail_spool SET claimed_until_ms=?1 WHERE id=?2 AND state=0 AND claimed_until_ms<=?3"
                     " RETURNING server, sender, recipient, message, born_boot_ms, attempts");
    q.bind(1, lease).bind(2, id).bind(3, now);
    if (q.step() != SQLITE_ROW)
        return false;
    *out = Claimed{id, q.text(0), q.text(1), q.text(2), q.text(3), q.integer(4), (int)q.integer(5)};
    return q.step() == SQLITE_DONE;
}

void Sender::deliverRound(const std::vector<int64_t> &ids) {
    ServerGlobals *g = twGlobals();
    if (!g)
        return;
    const TWConfig config = g->config;
    CaCertificates ca;
    readCaCertificates(config, ca);
    if (ca.refusal != lastCaRefusal_ && !ca.refusal.empty())
        TWLogMessage(kSource, kSenderContext, 2, 1, 1, "Mail kept in the spool: %s", ca.refusal.c_str());
    lastCaRefusal_ = ca.refusal;
    Credentials cred;   /* read with the round's first message for the login server */
    bool credRead = false;
    const char *transportError = nullptr;
    if (!transport_)
        transport_ = twSmtpTransport(&transportError);
    if (transport_ && !curl_)
        curl_ = transport_->easy_init();
    for (int64_t id : ids) {
        if (spool().stopRequested)
            return;
        Claimed m;
        if (!claim(id, config, &m))
            continue;
        if (!rowIsSound(m)) {
            // Not spooled by mailSend: put in by hand. Nothing of it is
            // logged, as it may hold anything.
            finish(m, TW_MAIL_DROPPED, "its server or addresses are not valid");
            ++spool().dropped;
            TWLogMessage(kSource, kSenderContext, TW_LOG_WARNING, 1, 1,
                         "Mail spool: message %lld dropped: its server or addresses are not valid", (long long)m.id);
            continue;
        }
        const bool login = loginFor(config, m);
        if (login && !credRead) {
            readCredentials(config, cred);
            credRead = true;
            if (cred.refusal != lastRefusal_ && !cred.refusal.empty())
                TWLogMessage(kSource, kSenderContext, 2, 1, 1, "Mail to %s kept in the spool: %s", m.server.c_str(),
                             cred.refusal.c_str());
            lastRefusal_ = cred.refusal;
        }
        std::string reason = !ca.refusal.empty() ? ca.refusal : login ? cred.refusal : "";
        Outcome outcome = !transport_ ? (reason = transportError, Outcome::Temporary)
                          : !curl_ ? (reason = "cannot start libcurl", Outcome::Temporary)
                          : !reason.empty() ? Outcome::Temporary
                                            : smtpSend(*transport_, curl_, m, config, login ? &cred : nullptr, ca,
                                                       ehloDomain_, &reason);
        record(m, outcome, reason, config);
    }
}

/* Whether m goes with the login: only to [mail] login_server, the one
 * server the admin gave the login for. The spool and the database's mail
 * server are any member's to write, so a message they route elsewhere
 * goes without it, and that is said once per server and run. */
bool Sender::loginFor(const TWConfig &config, const Claimed &m) {
    if (!*config.mailLogin)
        return false;
    const std::string adminsServer = twMailServerKey(config.mailLoginServer);
    const std::string server = twMailServerKey(m.server);
    if (!adminsServer.empty() && server == adminsServer)
        return true;
    if (toldNoLogin_.insert(adminsServer.empty() ? std::string() : server).second) {
        if (adminsServer.empty())
            TWLogMessage(kSource, kSenderContext, TW_LOG_WARNING, 1, 1,
                         "[mail] login is set but [mail] login_server is not: the login is sent to no server, and "
                         "mail goes without it");
        else
            TWLogMessage(kSource, kSenderContext, TW_LOG_WARNING, 1, 1,
                         "Mail to %s goes without the login: [mail] login is kept for [mail] login_server %s",
                         m.server.c_str(), config.mailLoginServer);
    }
    return false;
}

void Sender::finish(const Claimed &m, int state, const std::string &reason) {
    Statement q(db_, "UPDATE mail_spool SET state=?1, attempts=attempts+1, last_error=?2, message=x'',"
                     " finished_ms=?3, claimed_until_ms=0 WHERE id=?4");
    q.bind(1, (int64_t)state).bind(2, reason).bind(3, nowMs()).bind(4, m.id);
    if (q.step() != SQLITE_DONE)
        TWLogMessage(kSource, kSenderContext, 0, 1, 0, "Mail spool: cannot record the outcome of message %lld: %s",
                     (long long)m.id, q.error());
}

void Sender::record(const Claimed &m, Outcome outcome, const std::string &reason, const TWConfig &config) {
    int64_t now = bootMs();
    int64_t expiry = m.bornBootMs + (int64_t)config.mailExpireS * 1000;
    if (outcome == Outcome::TlsRefused) {
        if (reason != lastTlsRefusal_)
            TWLogMessage(kSource, kSenderContext, 2, 1, 1, "Mail to %s kept in the spool: %s", m.recipient.c_str(),
                         reason.c_str());
        lastTlsRefusal_ = reason;
        outcome = Outcome::Temporary;
    } else if (outcome == Outcome::Delivered) {
        lastTlsRefusal_.clear();
    }
    switch (outcome) {
    case Outcome::Delivered:
        finish(m, TW_MAIL_DELIVERED, "");
        ++spool().delivered;
        // File only: a box on the operator's screen for every notice sent
        // would bury the one that matters.
        TWLogMessage(kSource, kSenderContext, 2, 1, 0, "Mail to %s delivered through %s", m.recipient.c_str(),
                     m.server.c_str());
        return;
    case Outcome::Permanent:
        finish(m, TW_MAIL_DROPPED, reason);
        ++spool().dropped;
        TWLogMessage(kSource, kSenderContext, TW_LOG_ERROR, 1, 1, "Mail to %s dropped: %s", m.recipient.c_str(),
                     reason.c_str());
        return;
    case Outcome::Temporary:
        if (now >= expiry) {
            std::string why = "not delivered within " + std::to_string(config.mailExpireS) + " s, last error: " + reason;
            finish(m, TW_MAIL_DROPPED, why);
            ++spool().dropped;
            TWLogMessage(kSource, kSenderContext, TW_LOG_ERROR, 1, 1, "Mail to %s dropped: %s", m.recipient.c_str(),
                         why.c_str());
            return;
        }
        break;
    case Outcome::Aborted:
    case Outcome::TlsRefused:
        break;
    }
    // Back to the queue: a temporary failure counts as an attempt and
    // waits retry_first_s doubling up to retry_max_s; an abort does not.
    int attempts = m.attempts + (outcome == Outcome::Temporary ? 1 : 0);
    int64_t delayMs = twMailRetryDelayMs(attempts, config.mailRetryFirstS, config.mailRetryMaxS);
    int64_t next = outcome == Outcome::Temporary ? std::min(now + delayMs, expiry) : now;
    Statement q(db_, "UPDATE mail_spool SET attempts=?1, last_error=?2, next_attempt_ms=?3, claimed_until_ms=0,"
                     " age_ms=?5 WHERE id=?4");
    q.bind(1, (int64_t)attempts).bind(2, outcome == Outcome::Temporary ? reason : std::string()).bind(3, next).bind(4, m.id);
    q.bind(5, now - m.bornBootMs);
    if (q.step() != SQLITE_DONE)
        TWLogMessage(kSource, kSenderContext, 0, 1, 0, "Mail spool: cannot reschedule message %lld: %s",
                     (long long)m.id, q.error());
}

void senderMain() {
    Sender sender;
    sender.run();
}

char *copyString(const std::string &s) {
    return AllocateAndCopyString(s.c_str());
}

} // namespace

/* ---- interface -------------------------------------------------------- */

int64_t twMailRetryDelayMs(int attempts, int firstS, int maxS) {
    int64_t delayMs = (int64_t)firstS * 1000 << std::min(attempts > 0 ? attempts - 1 : 0, 20);
    return std::min(delayMs, (int64_t)maxS * 1000);
}

int TWMailStart(void) {
    SpoolState &s = spool();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.sender.joinable())
        return 0;
    s.stopRequested = false;
    try {
        s.sender = std::thread(senderMain);
    } catch (const std::system_error &e) {
        TWLogMessage(kSource, "TWMailStart", TW_LOG_ERROR, 1, 1, "Cannot start the mail sender: %s", e.what());
        return -1;
    }
    return 0;
}

static sqlite3 *openCallerDatabase(const std::string &path, const char *context, bool readOnly, DeferredLog &log) {
    ServerGlobals *g = twGlobals();
    return openSpoolDatabase(path, g ? g->config.databaseBusyTimeoutMs : 0, nullptr, context, log, readOnly);
}

/* The callers' connection (callerMutex held); null, with a line for log,
 * when the database is not open or cannot be opened. */
static sqlite3 *callerConnection(SpoolState &s, const char *context, DeferredLog &log) {
    if (!s.callerDb && !s.callerPath.empty())
        s.callerDb = openCallerDatabase(s.callerPath, context, s.callerReadOnly, log);
    return s.callerDb;
}

void twMailDatabaseOpened(const char *databasePath, bool readOnly) {
    SpoolState &s = spool();
    /* The spool table is made (and old rows dropped) now, so that it is
     * there for the tools; the connection is not kept. A reader makes
     * nothing and sends nothing. */
    DeferredLog log;
    sqlite3 *db = openCallerDatabase(databasePath, "twMailDatabaseOpened", readOnly, log);
    bool ready = db && !readOnly && prepareSpoolTable(db, "twMailDatabaseOpened", log);
    sqlite3_close(db);
    {
        std::lock_guard<std::mutex> lock(s.callerMutex);
        sqlite3_close(s.callerDb);
        s.callerDb = nullptr;
        s.callerPath = db ? databasePath : "";
        s.callerReadOnly = readOnly;
        s.spoolTableReady = ready;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.databasePath = db && !readOnly ? databasePath : "";
    s.databaseReadOnly = db && readOnly;
    /* Taken here, on the caller's thread, so that the sender reads it under
     * the lock and never beside a caller that changes the configuration. */
    ServerGlobals *g = twGlobals();
    s.databaseBusyTimeoutMs = g ? g->config.databaseBusyTimeoutMs : 0;
    ++s.databaseGeneration;
    s.wake.notify_all();
}

void TWMailShutdown(void) {
    SpoolState &s = spool();
    std::thread sender;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopRequested = true;
        ++s.databaseGeneration;
        s.wake.notify_all();
        sender = std::move(s.sender);
    }
    if (sender.joinable())
        sender.join();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.databasePath.clear();
        ++s.databaseGeneration;
        s.pending.clear();   /* only with no sender ever started */
        s.held = 0;
    }
    std::lock_guard<std::mutex> lock(s.callerMutex);
    sqlite3_close(s.callerDb);
    s.callerDb = nullptr;
    s.callerPath.clear();
}

namespace {

/* On the caller's thread, for TWMailSpool, which gives the id. */
int insertNow(SpoolState &s, const TWSpoolMessage &msg, const char *context, int64_t *id) {
    DeferredLog log;   /* said after callerMutex is released */
    std::lock_guard<std::mutex> lock(s.callerMutex);
    const std::string refused = "Mail to " + msg.recipient + " not sent: ";
    if (s.callerPath.empty()) {
        log.add(context, 2, refused + "the server database is not open");
        return -1;
    }
    if (!callerConnection(s, context, log)) {
        log.add(context, 2, refused + "the server database cannot be opened");
        return -1;
    }
    if (s.callerReadOnly) {
        log.add(context, 2, refused + "the server database is open read-only");
        return -1;
    }
    if (!s.spoolTableReady && !(s.spoolTableReady = prepareSpoolTable(s.callerDb, context, log))) {
        log.add(context, 2, refused + "there is no mail spool");
        return -1;
    }
    if (insertMessage(s.callerDb, msg, bootMs(), id) != SQLITE_DONE) {
        log.add(context, 2, refused + "cannot spool it: " + sqlite3_errmsg(s.callerDb));
        return -1;
    }
    ++s.spooled;
    return 0;
}

} // namespace

int twMailSpoolInsert(const TWSpoolMessage &msg, const char *context, int64_t *id) {
    SpoolState &s = spool();
    if (!id) {
        /* Handed to the sender when there is one for a writable database:
         * from here on it is the sender's to insert. */
        const char *refusal = nullptr;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.sender.joinable() && !s.stopRequested) {
                if (!s.databasePath.empty()) {
                    s.pending.push_back({msg, context ? context : "", bootMs()});
                    ++s.held;
                    s.wakeRequested = true;
                    s.wake.notify_all();
                    return 0;
                }
                refusal = s.databaseReadOnly ? "the server database is open read-only"
                                             : "the server database is not open";
            }
        }
        if (refusal) {
            TWLogMessage(kSource, context, 2, 1, 1, "Mail to %s not sent: %s", msg.recipient.c_str(), refusal);
            return -1;
        }
    }
    int64_t ignored = 0;
    if (insertNow(s, msg, context, id ? id : &ignored) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.wakeRequested = true;
    s.wake.notify_all();
    return 0;
}

void TWMailGetStats(TWMailStats *stats) {
    SpoolState &s = spool();
    stats->spooled = s.spooled.load(std::memory_order_relaxed);
    stats->delivered = s.delivered.load(std::memory_order_relaxed);
    stats->dropped = s.dropped.load(std::memory_order_relaxed);
    stats->spoolKnown = s.spoolKnown.load(std::memory_order_acquire) ? 1 : 0;
    stats->spoolDepth = s.spoolDepth.load(std::memory_order_relaxed);
    int64_t oldestMs = s.spoolOldestMs.load(std::memory_order_relaxed);
    stats->spoolOldest = oldestMs / 1000;
    stats->spoolOldestAge = s.spoolOldestAgeMs.load(std::memory_order_relaxed) / 1000;
    stats->held = s.held.load(std::memory_order_relaxed);
}

int TWMailQueueList(TWMailQueueEntry **list) {
    *list = nullptr;
    SpoolState &s = spool();
    DeferredLog log;
    std::lock_guard<std::mutex> lock(s.callerMutex);
    if (!callerConnection(s, "TWMailQueueList", log))
        return -1;
    // The next attempt is on the boot clock; shown as the wall-clock time it
    // comes at. A row of an earlier boot is due when a sender next looks.
    Statement q(s.callerDb, "SELECT id, server, recipient, created_ms,"
                            " CASE WHEN boot_id=?1 THEN MAX(next_attempt_ms-?2, 0) ELSE 0 END, attempts, last_error"
                            " FROM mail_spool WHERE state=0 ORDER BY created_ms, id");
    const int64_t wallNow = nowMs();
    q.bind(1, std::string(TWBootId())).bind(2, bootMs());
    // A database no writer has opened since it was made has no spool yet.
    if (!q.ok() && !spoolTableExists(s.callerDb))
        return 0;
    TWMailQueueEntry **tail = list;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        TWMailQueueEntry *e = (TWMailQueueEntry *)TW_calloc(1, sizeof *e);
        if (!e)
            break;
        e->id = q.integer(0);
        e->server = copyString(q.text(1));
        e->recipient = copyString(q.text(2));
        e->created = q.integer(3) / 1000;
        e->nextAttempt = (wallNow + q.integer(4)) / 1000;
        e->attempts = (int32_t)q.integer(5);
        e->lastError = copyString(q.text(6));
        *tail = e;
        tail = &e->next;
    }
    if (rc != SQLITE_DONE) {
        TWMailQueueFree(*list);
        *list = nullptr;
        return -1;
    }
    return 0;
}

void TWMailQueueFree(TWMailQueueEntry *list) {
    while (list) {
        TWMailQueueEntry *next = list->next;
        TW_free(list->server);
        TW_free(list->recipient);
        TW_free(list->lastError);
        TW_free(list);
        list = next;
    }
}

int TWMailWaitOutcome(int64_t id, int timeoutMs, char *reason, size_t reasonSize) {
    SpoolState &s = spool();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int state = -1;
        {
            DeferredLog log;
            std::lock_guard<std::mutex> lock(s.callerMutex);
            if (!callerConnection(s, "TWMailWaitOutcome", log))
                return -1;
            Statement q(s.callerDb, "SELECT state, last_error FROM mail_spool WHERE id=?1");
            q.bind(1, id);
            if (q.step() == SQLITE_ROW) {
                state = (int)q.integer(0);
                if (reason && reasonSize)
                    snprintf(reason, reasonSize, "%s", q.text(1).c_str());
            }
        }
        if (state != TW_MAIL_QUEUED || std::chrono::steady_clock::now() >= deadline)
            return state;
        // Another process may be the one delivering it, so ask the database.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
