/*
 * database.cpp - the server database: one SQLite file whose rows are the
 * "database files" of the library, each holding one stored record.
 *
 * The image server may use the same file at the same time, so the file is
 * in WAL mode and every statement waits out a busy peer for the configured
 * time. The console and the tools share one connection per process,
 * guarded by dbLock so that a transaction is never interleaved.
 */
#include "database.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "records.h"
#include "twpacket.h"

namespace {

pthread_mutex_t dbLock = PTHREAD_MUTEX_INITIALIZER;
sqlite3 *serverDb;            /* the server database; guarded by dbLock */
std::string dbPath;           /* guarded by dbLock */
bool dbReadOnly;              /* guarded by dbLock: opened with TW_DB_READ_ONLY */

/* Storage-class flag: the record type is a list linked by `next`. */
enum { TW_STORAGE_LIST = 1 };

const char *const kSchema =
    "CREATE TABLE IF NOT EXISTS db_files ("
    " fileId INTEGER PRIMARY KEY,"
    " type INTEGER NOT NULL,"
    " fileRef INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " version INTEGER NOT NULL,"
    " payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS db_files_by_type ON db_files(type, fileId);";

#define DB_LOG(context, ...) TWLogMessage("database.cpp", context, TW_LOG_ERROR, 1, 1, __VA_ARGS__)

struct Guard {
    Guard() { pthread_mutex_lock(&dbLock); }
    ~Guard() { pthread_mutex_unlock(&dbLock); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

/* A prepared statement that finalises itself. */
class Statement {
public:
    Statement(sqlite3 *conn, const char *sql) { rc_ = sqlite3_prepare_v2(conn, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool prepared() const { return rc_ == SQLITE_OK; }
    void bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
    void bind(int index, const char *text) { sqlite3_bind_text(stmt_, index, text, -1, SQLITE_TRANSIENT); }
    void bind(int index, const std::vector<uint8_t> &blob)
    {
        sqlite3_bind_blob(stmt_, index, blob.data(), int(blob.size()), SQLITE_TRANSIENT);
    }
    /* SQLITE_ROW, SQLITE_DONE or an error code. */
    int step() { return prepared() ? sqlite3_step(stmt_) : rc_; }
    int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    const char *text(int column) const { return reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column)); }
    const uint8_t *blob(int column) const { return static_cast<const uint8_t *>(sqlite3_column_blob(stmt_, column)); }
    size_t bytes(int column) const { return size_t(sqlite3_column_bytes(stmt_, column)); }

private:
    sqlite3_stmt *stmt_ = nullptr;
    int rc_;
};

/* An explicit write transaction, rolled back unless committed. */
class WriteTransaction {
public:
    explicit WriteTransaction(sqlite3 *conn) : conn_(conn)
    {
        rc_ = sqlite3_exec(conn_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
    ~WriteTransaction()
    {
        if (!sqlite3_get_autocommit(conn_))
            sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    bool begun() const { return rc_ == SQLITE_OK; }
    bool commit() { return sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3 *conn_;
    int rc_;
};

double secondsNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

const TWConfig *config()
{
    ServerGlobals *g = twGlobals();
    return g ? &g->config : nullptr;
}

int busyTimeoutMs()
{
    const TWConfig *c = config();
    return c && c->databaseBusyTimeoutMs > 0 ? c->databaseBusyTimeoutMs : 5000;
}

int readyWaitS()
{
    const TWConfig *c = config();
    return c && c->databaseReadyWaitS > 0 ? c->databaseReadyWaitS : 60;
}

bool isOpen(const char *context)
{
    if (serverDb)
        return true;
    DB_LOG(context, "The database is not open");
    return false;
}

/* Looks at an existing file before SQLite touches it: SQLite is only ever
 * handed a file that is empty or starts with its own header, so that
 * garbage is refused without a byte written to it or beside it. A link is
 * refused too: one planted in the database folder would have the tables
 * added to another file. */
enum class FileState { Missing, Empty, Database, Refused };

FileState inspectFile(const char *path, bool readOnly)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT)
            return FileState::Missing;
        DB_LOG("TWInitDB", "Cannot read database %s: %s", path, strerror(errno));
        return FileState::Refused;
    }
    if (S_ISLNK(st.st_mode)) {
        DB_LOG("TWInitDB", "Database %s is a symbolic link, which is not followed", path);
        return FileState::Refused;
    }
    /* The database is the team's data; what SQLite opens beside it (its
     * write-ahead log and shared memory) must be too, since SQLite would
     * follow a link there or block on a FIFO. */
    char why[TW_PATH_MAX + 200];
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        const std::string side = std::string(path) + suffix;
        int sideFd = TWOpenTrustedFile(side.c_str(), O_RDONLY, 0, TW_FILE_DATA, why, sizeof why);
        if (sideFd >= 0) {
            close(sideFd);
        } else if (errno == ELOOP) {
            DB_LOG("TWInitDB", "Database %s cannot be used (a file beside it is a symbolic link, which is not followed)",
                   path);
            return FileState::Refused;
        } else if (errno != ENOENT && errno != EACCES) {
            DB_LOG("TWInitDB", "Database %s cannot be used (a file beside it is not the team's: %s)", path, why);
            return FileState::Refused;
        }
    }
    int fd = TWOpenTrustedFile(path, O_RDONLY, 0, TW_FILE_DATA, why, sizeof why);
    if (fd < 0) {
        if (errno == EPERM || errno == ELOOP)
            DB_LOG("TWInitDB", "Database %s", why);
        else
            DB_LOG("TWInitDB", "Cannot read database %s: %s", path, strerror(errno));
        return FileState::Refused;
    }
    static const char kMagic[16] = "SQLite format 3";
    char head[16];
    ssize_t n = read(fd, head, sizeof head);
    int readErrno = errno;
    close(fd);
    if (n < 0) {
        DB_LOG("TWInitDB", "Cannot read database %s: %s", path, strerror(readErrno));
        return FileState::Refused;
    }
    if (n == 0 && st.st_size == 0)
        return FileState::Empty;
    if (n != sizeof head || memcmp(head, kMagic, sizeof head) != 0) {
        DB_LOG("TWInitDB", "Database %s is not a database file; it is left as it is", path);
        return FileState::Refused;
    }
    if (!readOnly && access(path, W_OK) != 0) {
        DB_LOG("TWInitDB", "Cannot write database %s: %s", path, strerror(errno));
        return FileState::Refused;
    }
    return FileState::Database;
}

/* Creates the file itself so that its mode is 0640 whatever the umask:
 * the console's group may read it. SQLite gives -wal and -shm the same. */
bool createFile(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) {
        DB_LOG("TWInitDB", "Cannot create database %s: %s", path, strerror(errno));
        return false;
    }
    bool ok = fchmod(fd, 0640) == 0;
    if (!ok)
        DB_LOG("TWInitDB", "Cannot set the mode of database %s: %s", path, strerror(errno));
    close(fd);
    return ok;
}

/* Why the last call on a connection failed, in words. SQLite opens the
 * database and the files beside it (-wal, -shm, -journal) without
 * following a link; such a refusal is named as what it is. */
const char *connectionError(sqlite3 *conn)
{
    if (!conn)
        return "out of memory";
    if (sqlite3_extended_errcode(conn) == SQLITE_CANTOPEN_SYMLINK)
        return "its path holds a symbolic link, which is not followed";
    if (sqlite3_system_errno(conn) == ELOOP)
        return "a file beside it is a symbolic link, which is not followed";
    return sqlite3_errmsg(conn);
}

/* The quick check reads every page; its first row is "ok" on a sound file. */
bool passesQuickCheck(sqlite3 *conn, const char *path)
{
    Statement check(conn, "PRAGMA quick_check(1)");
    int rc = check.step();
    if (rc == SQLITE_ROW && check.text(0) && strcmp(check.text(0), "ok") == 0)
        return true;
    if (rc == SQLITE_ROW)
        DB_LOG("TWInitDB", "Database %s is damaged (%s); it is left as it is", path, check.text(0));
    else
        DB_LOG("TWInitDB", "Database %s cannot be used (%s); it is left as it is", path, connectionError(conn));
    return false;
}

bool execLogged(sqlite3 *conn, const char *sql, const char *path)
{
    if (sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    DB_LOG("TWInitDB", "Cannot prepare database %s: %s", path, connectionError(conn));
    return false;
}

bool tableExists(sqlite3 *conn)
{
    Statement q(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'db_files'");
    return q.step() == SQLITE_ROW;
}

/* The db_files table, of the shape this library reads. */
bool hasServerTables(sqlite3 *conn, const char *path)
{
    if (!tableExists(conn)) {
        DB_LOG("TWInitDB", "Database %s holds no db_files table", path);
        return false;
    }
    Statement columns(conn, "SELECT fileId, type, fileRef, name, version, payload FROM db_files LIMIT 0");
    if (!columns.prepared()) {
        DB_LOG("TWInitDB", "Database %s holds a db_files table of another shape; it is left as it is", path);
        return false;
    }
    return true;
}

/* Everything after the file has been found sound: WAL mode and the schema.
 * The schema is only written when it is missing, so that opening a file a
 * peer is writing to needs no write lock. */
bool prepareSchema(sqlite3 *conn, const char *path)
{
    {
        Statement mode(conn, "PRAGMA journal_mode = WAL");
        if (mode.step() != SQLITE_ROW || !mode.text(0) || strcmp(mode.text(0), "wal") != 0) {
            DB_LOG("TWInitDB", "Cannot switch database %s to WAL mode: %s", path, connectionError(conn));
            return false;
        }
    }
    if (!execLogged(conn, "PRAGMA synchronous = FULL", path))
        return false;
    if (!tableExists(conn)) {
        WriteTransaction tx(conn);
        if (!tx.begun() || sqlite3_exec(conn, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK || !tx.commit()) {
            DB_LOG("TWInitDB", "Cannot create the tables of database %s: %s", path, connectionError(conn));
            return false;
        }
    }
    return hasServerTables(conn, path);
}

/* Whether a row can be addressed through the library: a peer or a
 * hand-made statement may have stored an id or a reference beyond the 32
 * bits a DbFileEntry holds. */
bool fitsEntry(int64_t fileId, int64_t fileRef)
{
    return fileId >= INT32_MIN && fileId <= INT32_MAX && fileRef >= INT32_MIN && fileRef <= INT32_MAX;
}

/* The rows of one read that are left out. A read reports them in one line,
 * with their count and the first of them, after the good rows are read:
 * a line per row made one read of 20,000 such rows 20,000 messages for
 * the operator. */
class LeftOutRows {
public:
    LeftOutRows(int type, const char *context) : type_(type), context_(context) {}
    LeftOutRows(const LeftOutRows &) = delete;
    LeftOutRows &operator=(const LeftOutRows &) = delete;
    ~LeftOutRows() { report(); }

    /* False (the row is left out) when the row's id or reference does not fit. */
    bool usable(int64_t fileId, int64_t fileRef)
    {
        if (fitsEntry(fileId, fileRef))
            return true;
        add(fileId, fileId >= INT32_MIN && fileId <= INT32_MAX ? "its reference does not fit 32 bits"
                                                                : "its id does not fit 32 bits");
        return false;
    }
    /* A row whose payload cannot be decoded. */
    void unreadable(int64_t fileId, TWRecordDecodeResult result) { add(fileId, TWRecordDecodeResultText(result)); }

    /* Logs the rows left out so far, if any, in one line. */
    void report()
    {
        if (count_ == 1)
            DB_LOG(context_, "Database file %lld of type %d is left out: %s", (long long)firstId_, type_, firstWhy_);
        else if (count_ > 1)
            DB_LOG(context_, "%lld database files of type %d are left out (the first, %lld: %s)", (long long)count_, type_,
                   (long long)firstId_, firstWhy_);
        count_ = 0;
    }

private:
    void add(int64_t fileId, const char *why)
    {
        if (count_++ == 0) {
            firstId_ = fileId;
            firstWhy_ = why;
        }
    }

    int type_;
    const char *context_;
    int64_t count_ = 0;
    int64_t firstId_ = 0;
    const char *firstWhy_ = "";
};

DbFileEntry *newEntry(int32_t fileId, int type, int64_t fileRef, const char *name)
{
    auto e = static_cast<DbFileEntry *>(TW_calloc(1, sizeof(DbFileEntry)));
    if (!e)
        return nullptr;
    e->fileId = fileId;
    e->type = type;
    e->fileRef = int32_t(fileRef);
    e->name = AllocateAndCopyString(name ? name : "");
    if (!e->name) {
        TW_free(e);
        return nullptr;
    }
    return e;
}

/* A reference drawn at random for each new file, so that a stale
 * (fileId, fileRef) pair never reaches a later file that reuses the id. */
int32_t newFileRef()
{
    uint32_t r;
    sqlite3_randomness(sizeof r, &r);
    return int32_t(r & 0x7fffffff);
}

bool encode(int type, const void *record, std::vector<uint8_t> &payload, const char *context)
{
    if (TWRecordEncode(type, record, payload) == 0)
        return true;
    DB_LOG(context, "Cannot store a record of type %d", type);
    return false;
}

/* Inserts one file; the caller holds dbLock. Its id is the next after the
 * highest that fits 32 bits or, once a row holds the highest such id, the
 * lowest free one. SQLite's own choice, the next after the
 * highest of all, would put every file after one row with a larger id out
 * of reach. */
int insertFile(int type, const char *name, const std::vector<uint8_t> &payload, DbFileEntry **entry)
{
    int32_t fileRef = newFileRef();
    Statement ins(serverDb, "INSERT INTO db_files (fileId, type, fileRef, name, version, payload)"
                      " SELECT id, ?, ?, ?, ?, ? FROM ("
                      "  SELECT CASE WHEN top < 2147483647 THEN top + 1 ELSE"
                      "   (SELECT MIN(used) + 1 FROM (SELECT 0 AS used UNION ALL"
                      "     SELECT fileId FROM db_files WHERE fileId BETWEEN 1 AND 2147483646)"
                      "    WHERE NOT EXISTS (SELECT 1 FROM db_files WHERE fileId = used + 1)) END AS id"
                      "  FROM (SELECT MAX(COALESCE(MAX(fileId), 0), 0) AS top FROM db_files WHERE fileId <= 2147483647))"
                      " WHERE id IS NOT NULL");
    ins.bind(1, type);
    ins.bind(2, fileRef);
    ins.bind(3, name);
    ins.bind(4, TW_RECORD_FORMAT_VERSION);
    ins.bind(5, payload);
    if (ins.step() != SQLITE_DONE) {
        DB_LOG("TWPutNewDBFile", "Cannot store database file \"%s\" in %s: %s", name, dbPath.c_str(), sqlite3_errmsg(serverDb));
        return -1;
    }
    if (sqlite3_changes(serverDb) != 1) {
        DB_LOG("TWPutNewDBFile", "Cannot store database file \"%s\" in %s: no file id left", name, dbPath.c_str());
        return -1;
    }
    if (entry) {
        *entry = newEntry(int32_t(sqlite3_last_insert_rowid(serverDb)), type, fileRef, name);
        if (!*entry)
            return -1;
    }
    return 0;
}

/* Replaces the payload of one file; the caller holds dbLock. */
int updateFile(int64_t fileId, int type, int64_t fileRef, const std::vector<uint8_t> &payload, const char *context)
{
    Statement upd(serverDb, "UPDATE db_files SET version = ?, payload = ? WHERE fileId = ? AND type = ? AND fileRef = ?");
    upd.bind(1, TW_RECORD_FORMAT_VERSION);
    upd.bind(2, payload);
    upd.bind(3, fileId);
    upd.bind(4, type);
    upd.bind(5, fileRef);
    if (upd.step() != SQLITE_DONE) {
        DB_LOG(context, "Cannot update database file %lld in %s: %s", (long long)fileId, dbPath.c_str(), sqlite3_errmsg(serverDb));
        return -1;
    }
    return sqlite3_changes(serverDb) == 1 ? 0 : -1;
}

/* Decodes a stored payload, logging why it cannot be read. */
int decodeLogged(int type, int64_t fileId, const uint8_t *data, size_t size, void **out, const char *context)
{
    TWRecordDecodeResult r = TWRecordDecode(type, data, size, out);
    if (r == TW_DECODE_OK)
        return 0;
    DB_LOG(context, "Cannot read database file %lld of type %d: %s", (long long)fileId, type, TWRecordDecodeResultText(r));
    return -1;
}

void appendList(void **head, void *more)
{
    void **link = head;
    while (*link)
        link = static_cast<void **>(*link);
    *link = more;
}

} // namespace

int TWInitStorageClasses(ServerGlobals *globals)
{
    if (!globals) {
        DB_LOG("TWInitStorageClasses", "No globals");
        return -1;
    }
    return 0;
}

namespace {

/* "file:" URI of a path, for the URI parameters. */
std::string fileUri(const char *path)
{
    std::string uri = "file:";
    for (const char *p = path; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (isalnum(c) || strchr("/._-~", c)) {
            uri += char(c);
        } else {
            char esc[4];
            snprintf(esc, sizeof esc, "%%%02X", c);
            uri += esc;
        }
    }
    return uri;
}

/* A reader must create nothing: a -wal or -shm file it left would carry its
 * owner and the database file's mode (0440 for a read-only file) and stand
 * in the way of the next writer. Without a -wal file every commit is in
 * the database file itself, which is then read as a fixed file
 * (immutable: no locks and no -shm; a writer that starts meanwhile may go
 * unseen, which a read-only look can afford). With one, the readers' way
 * of WAL mode applies, the -shm index opened read-only where need be. */
int openReadOnly(const char *path, sqlite3 **out, int flags)
{
    struct stat st;
    std::string wal = std::string(path) + "-wal";
    if (stat(wal.c_str(), &st) == 0 || errno != ENOENT)
        return sqlite3_open_v2(path, out, flags, nullptr);
    return sqlite3_open_v2((fileUri(path) + "?immutable=1").c_str(), out, flags | SQLITE_OPEN_URI, nullptr);
}

} // namespace

int twSqliteOpen(const char *path, sqlite3 **out, int flags)
{
    /* Each connection's page cache grows with the pages it reads instead
     * of starting with a bulk of 20 pages: the database is small and a
     * console keeps up to three connections open. Only before SQLite's
     * first use, hence once here. */
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
    /* Never through a link: see inspectFile. */
    flags |= SQLITE_OPEN_NOFOLLOW;
    if (flags & SQLITE_OPEN_READONLY)
        return openReadOnly(path, out, flags);
    return sqlite3_open_v2(path, out, flags, nullptr);
}

int TWInitDB(ServerGlobals *globals, const char *databasePath, int flags)
{
    if (!globals || !databasePath || !*databasePath) {
        DB_LOG("TWInitDB", "No database path");
        return -1;
    }
    const bool readOnly = flags & TW_DB_READ_ONLY;
    Guard guard;
    if (serverDb && dbPath == databasePath && dbReadOnly == readOnly)
        return 0;
    FileState state = inspectFile(databasePath, readOnly);
    if (state == FileState::Refused)
        return -1;
    if (readOnly && state != FileState::Database) {
        DB_LOG("TWInitDB", "Database %s %s; there is nothing to read", databasePath,
               state == FileState::Missing ? "does not exist" : "is empty");
        return -1;
    }
    bool created = state == FileState::Missing;
    if (created && !createFile(databasePath))
        return -1;

    sqlite3 *conn = nullptr;
    int openFlags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX;
    bool ok = twSqliteOpen(databasePath, &conn, openFlags) == SQLITE_OK;
    if (!ok) {
        DB_LOG("TWInitDB", "Cannot open database %s: %s", databasePath, connectionError(conn));
    } else {
        sqlite3_extended_result_codes(conn, 1);
        /* A peer may hold the file while the server starts up: wait for it
         * as long as start-up waits for the database to be ready. */
        sqlite3_busy_timeout(conn, readyWaitS() * 1000);
        ok = passesQuickCheck(conn, databasePath) &&
             (readOnly ? hasServerTables(conn, databasePath) : prepareSchema(conn, databasePath));
    }
    if (!ok) {
        sqlite3_close_v2(conn);
        if (created)
            unlink(databasePath); /* only the empty file made above */
        return -1;
    }
    sqlite3_busy_timeout(conn, busyTimeoutMs());
    if (serverDb)
        sqlite3_close_v2(serverDb);
    serverDb = conn;
    dbPath = databasePath;
    dbReadOnly = readOnly;
    twMailDatabaseOpened(databasePath, readOnly);
    return 0;
}

int TWWaitTillDatabaseReady(ServerGlobals *globals)
{
    Guard guard;
    if (!isOpen("TWWaitTillDatabaseReady"))
        return -1;
    const int waitS = readyWaitS();
    const double deadline = secondsNow() + waitS;
    int rc;
    for (;;) {
        double left = deadline - secondsNow();
        sqlite3_busy_timeout(serverDb, left > 0 ? int(left * 1000) + 1 : 0);
        rc = sqlite3_exec(serverDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_exec(serverDb, "ROLLBACK", nullptr, nullptr, nullptr);
            break;
        }
        if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED)
            break;
        if (secondsNow() >= deadline)
            break;
        /* SQLite skips the busy handler where waiting could deadlock. */
        usleep(20000);
    }
    sqlite3_busy_timeout(serverDb, busyTimeoutMs());
    if (rc == SQLITE_OK)
        return 0;
    DB_LOG("TWWaitTillDatabaseReady", "Database %s is still not writable after %d s: %s", dbPath.c_str(), waitS,
           sqlite3_errstr(rc));
    return -1;
}

int TWGetDBListNonPacket(int type, DbFileEntry **list)
{
    if (!list)
        return -1;
    *list = nullptr;
    LeftOutRows leftOut(type, "TWGetDBListNonPacket");   /* reported once the lock is released */
    Guard guard;
    if (!isOpen("TWGetDBListNonPacket"))
        return -1;
    Statement q(serverDb, "SELECT fileId, type, fileRef, name FROM db_files WHERE type = ? ORDER BY fileId");
    q.bind(1, type);
    TWPacketList<DbFileEntry> entries;
    DbFileEntry **tail = entries.out();
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        if (!leftOut.usable(q.integer(0), q.integer(2)))
            continue;
        DbFileEntry *e = newEntry(int32_t(q.integer(0)), int(q.integer(1)), q.integer(2), q.text(3));
        if (!e)
            break;
        *tail = e;
        tail = &e->next;
    }
    if (rc != SQLITE_DONE) {
        DB_LOG("TWGetDBListNonPacket", "Cannot list database files of type %d: %s", type, sqlite3_errmsg(serverDb));
        return -1;
    }
    *list = entries.release();
    return 0;
}

int storageclassFlags(int type)
{
    if (!TWRecordTypeKnown(type))
        return -1;
    return TWRecordTypeIsList(type) ? TW_STORAGE_LIST : 0;
}

int TWGetDBFile(int32_t fileId, int type, int32_t fileRef, int flags, void *outAddr)
{
    if (!outAddr)
        return -1;
    void **out = static_cast<void **>(outAddr);
    *out = nullptr;
    if (flags != storageclassFlags(type)) {
        DB_LOG("TWGetDBFile", "Wrong storage class %d for type %d", flags, type);
        return -1;
    }
    Guard guard;
    if (!isOpen("TWGetDBFile"))
        return -1;
    Statement q(serverDb, "SELECT payload FROM db_files WHERE fileId = ? AND type = ? AND fileRef = ?");
    q.bind(1, fileId);
    q.bind(2, type);
    q.bind(3, fileRef);
    int rc = q.step();
    if (rc == SQLITE_DONE)
        return -1; /* no such file: the caller decides whether that matters */
    if (rc != SQLITE_ROW) {
        DB_LOG("TWGetDBFile", "Cannot read database file %d: %s", fileId, sqlite3_errmsg(serverDb));
        return -1;
    }
    return decodeLogged(type, fileId, q.blob(0), q.bytes(0), out, "TWGetDBFile");
}

int TWDeleteDBFile(int32_t fileId, int type, int32_t fileRef)
{
    Guard guard;
    if (!isOpen("TWDeleteDBFile"))
        return -1;
    Statement del(serverDb, "DELETE FROM db_files WHERE fileId = ? AND type = ? AND fileRef = ?");
    del.bind(1, fileId);
    del.bind(2, type);
    del.bind(3, fileRef);
    if (del.step() != SQLITE_DONE) {
        DB_LOG("TWDeleteDBFile", "Cannot delete database file %d: %s", fileId, sqlite3_errmsg(serverDb));
        return -1;
    }
    return sqlite3_changes(serverDb) == 1 ? 0 : -1;
}

int TWPutNewDBFile(int type, const char *name, int flags, const void *record, DbFileEntry **entry)
{
    if (entry)
        *entry = nullptr;
    if (!name) {
        DB_LOG("TWPutNewDBFile", "A database file needs a name");
        return -1;
    }
    std::vector<uint8_t> payload;
    if (!encode(type, record, payload, "TWPutNewDBFile"))
        return -1;
    Guard guard;
    if (!isOpen("TWPutNewDBFile"))
        return -1;
    return insertFile(type, name, payload, entry);
}

int TWUpdateDBFile(int32_t fileId, int type, int32_t fileRef, const void *record)
{
    std::vector<uint8_t> payload;
    if (!encode(type, record, payload, "TWUpdateDBFile"))
        return -1;
    Guard guard;
    if (!isOpen("TWUpdateDBFile"))
        return -1;
    return updateFile(fileId, type, fileRef, payload, "TWUpdateDBFile");
}

int TWEditFirstDBFile(int type, const char *name, const std::function<int(void **record)> &edit)
{
    if (!TWRecordTypeKnown(type) || !name)
        return -1;
    LeftOutRows leftOut(type, "TWEditFirstDBFile");
    Guard guard;
    if (!isOpen("TWEditFirstDBFile"))
        return -1;
    WriteTransaction tx(serverDb);
    if (!tx.begun()) {
        DB_LOG("TWEditFirstDBFile", "Cannot write database %s: %s", dbPath.c_str(), sqlite3_errmsg(serverDb));
        return -1;
    }
    void *record = nullptr;
    bool found = false;
    int64_t fileId = 0, fileRef = 0;
    {
        /* The first file that the readers see: ids beyond 32 bits are not. */
        Statement q(serverDb, "SELECT fileId, fileRef, payload FROM db_files WHERE type = ? ORDER BY fileId");
        q.bind(1, type);
        int rc;
        do
            rc = q.step();
        while (rc == SQLITE_ROW && !leftOut.usable(q.integer(0), q.integer(1)));
        if (rc == SQLITE_ROW) {
            found = true;
            fileId = q.integer(0);
            fileRef = q.integer(1);
            if (decodeLogged(type, fileId, q.blob(2), q.bytes(2), &record, "TWEditFirstDBFile") != 0)
                return -1;
        } else if (rc != SQLITE_DONE) {
            DB_LOG("TWEditFirstDBFile", "Cannot read database %s: %s", dbPath.c_str(), sqlite3_errmsg(serverDb));
            return -1;
        }
    }
    int result = edit(&record);
    std::vector<uint8_t> payload;
    if (result == 0 && !encode(type, record, payload, "TWEditFirstDBFile"))
        result = -1;
    TWPacketFreeList(&record, type);   /* a type known at run time only */
    if (result != 0)
        return result;
    result = found ? updateFile(fileId, type, fileRef, payload, "TWEditFirstDBFile") : insertFile(type, name, payload, nullptr);
    if (result == 0 && !tx.commit()) {
        DB_LOG("TWEditFirstDBFile", "Cannot commit to database %s: %s", dbPath.c_str(), sqlite3_errmsg(serverDb));
        result = -1;
    }
    return result;
}

int TWReadWholeDBList(int type, void **list)
{
    *list = nullptr;
    if (!TWRecordTypeIsList(type))
        return -1;
    LeftOutRows leftOut(type, "TWReadWholeDBList");
    Guard guard;
    if (!isOpen("TWReadWholeDBList"))
        return -1;
    Statement q(serverDb, "SELECT fileId, fileRef, payload FROM db_files WHERE type = ? ORDER BY fileId");
    q.bind(1, type);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        if (!leftOut.usable(q.integer(0), q.integer(1)))
            continue;
        void *part = nullptr;
        TWRecordDecodeResult r = TWRecordDecode(type, q.blob(2), q.bytes(2), &part);
        if (r == TW_DECODE_OK)
            appendList(list, part);
        else
            leftOut.unreadable(q.integer(0), r);
    }
    if (rc != SQLITE_DONE) {
        DB_LOG("TWReadWholeDBList", "Cannot read database files of type %d: %s", type, sqlite3_errmsg(serverDb));
        TWPacketFreeList(list, type);
        return -1;
    }
    return 0;
}

void TWCloseDB(void)
{
    Guard guard;
    if (serverDb)
        sqlite3_close_v2(serverDb);
    serverDb = nullptr;
    dbPath.clear();
}
