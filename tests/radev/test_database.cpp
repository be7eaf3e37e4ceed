/*
 * test_database.cpp - the server database: every record type stored, read
 * back after reopening, updated and deleted; damaged files refused and left
 * exactly as they were; a peer's write lock waited for within the bound;
 * a write that hits the file size limit failing without damage.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "log_capture.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "internal.h"
#include "records.h"
#include "scratch_dir.h"
#include "test_records_samples.h"
#include "twpacket.h"

namespace {

// Runs the server's database calls on a real SQLite file in a scratch folder and compares records
// as text from samples::describe(). The Database fixture holds the shared globals and the paths;
// tests open the file with open(), and reopen() shows that a result came from the file and not
// from the old connection. File helpers and separate SQLite connections plant damage, odd rows and
// locks from outside. Before a test changes the file's bytes, makeSoundDatabase() has to close
// both library connections, so that no journal beside the file holds part of the data.
std::string readBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content; the temporary stream is closed when the statement ends, so the bytes
// are written before the next call.
void writeBytes(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool exists(const std::string &path)
{
    // stat() follows links, so a link that points at nothing counts as missing.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class Database : public ::testing::Test {
protected:
    void SetUp() override
    {
        globals = TWInitGlobals();
        ASSERT_NE(globals, nullptr);
        // The globals record is shared by the whole process and some tests shorten these two
        // limits, so they are set again before each test.
        globals->config.databaseBusyTimeoutMs = 5000;
        globals->config.databaseReadyWaitS = 60;
        ASSERT_FALSE(dir.empty());
    }
    // Runs after a failed assertion too. Some tests have closed the database themselves by then,
    // so closing twice must do no harm.
    void TearDown() override { TWCloseDB(); }
    // Hands the result on instead of asserting, because the tests of refused files expect -1.
    int open() { return TWInitDB(globals, path.c_str(), 0); }
    // A void function, as the fatal assertion needs. The caller goes on after it even if opening
    // failed.
    void reopen()
    {
        TWCloseDB();
        ASSERT_EQ(open(), 0);
    }
    /* A database with one stored file, closed again. */
    void makeSoundDatabase()
    {
        ASSERT_EQ(open(), 0);
        ASSERT_EQ(TWPutNewDBFile(TW_PACKET_USER, "users", 0, samples::list<UserRecord>().get(), nullptr), 0);
        TWCloseDB();
        /* The mail spool keeps a connection of its own; with it closed too
         * the file is back to one piece, without -wal and -shm. */
        TWMailShutdown();
    }

    /* The one user-list file there is, as text. */
    std::string onlyUserList()
    {
        TWPacketList<DbFileEntry> list;
        // Checks here do not stop the test, since a fatal assertion cannot be used in a function
        // that returns a value; hence the early return for an empty list, which would otherwise be
        // dereferenced.
        EXPECT_EQ(TWGetDBListNonPacket(TW_PACKET_USER, list.out()), 0);
        if (!list)
            return "no file";
        EXPECT_EQ(list->next, nullptr);
        TWPacketList<UserRecord> users;
        EXPECT_EQ(TWGetDBFile(list->fileId, TW_PACKET_USER, list->fileRef, storageclassFlags(TW_PACKET_USER), users.out()), 0);
        return samples::describe(TW_PACKET_USER, users.get());
    }

    ServerGlobals *globals = nullptr;
    ScratchDir scratch{"tw_database_"};
    // path is built from dir and dir from scratch, so the order of these members has to stay.
    std::string dir = scratch.path(), path = dir + "/server.db";
};

class EveryType : public Database, public ::testing::WithParamInterface<int> {};

// Takes one file of a type through its whole life: stored, listed, read, replaced and deleted,
// with a reopening after each of the three writes. Records are untyped here because the type is a
// runtime value; the caller owns what it made or read and frees it with the same type.
TEST_P(EveryType, StoredReadBackAfterReopenUpdatedAndDeleted)
{
    const int type = GetParam();
    ASSERT_EQ(open(), 0);
    void *first = samples::make(type, 0);
    void *second = samples::make(type, 1);
    TWPacketItem<DbFileEntry> entry;
    ASSERT_EQ(TWPutNewDBFile(type, "sample file", 0, first, entry.out()), 0);
    ASSERT_NE(entry.get(), nullptr);
    EXPECT_EQ(entry->type, type);
    EXPECT_STREQ(entry->name, "sample file");
    reopen();

    TWPacketList<DbFileEntry> list;
    ASSERT_EQ(TWGetDBListNonPacket(type, list.out()), 0);
    ASSERT_NE(list.get(), nullptr);
    EXPECT_EQ(list->next, nullptr);
    // The entry handed out when storing must match the one listed after reopening in each field
    // that describe() prints, not just in its id.
    EXPECT_EQ(samples::describe(TW_PACKET_DBFILE, list.get()), samples::describe(TW_PACKET_DBFILE, entry.get()));

    void *back = nullptr;
    ASSERT_EQ(TWGetDBFile(entry->fileId, type, entry->fileRef, storageclassFlags(type), &back), 0);
    EXPECT_EQ(samples::describe(type, back), samples::describe(type, first));
    TWPacketFreeList(&back, type);

    // An update keeps both the id and the reference: the old pair still finds the file below, now
    // with the second record.
    ASSERT_EQ(TWUpdateDBFile(entry->fileId, type, entry->fileRef, second), 0);
    reopen();
    ASSERT_EQ(TWGetDBFile(entry->fileId, type, entry->fileRef, storageclassFlags(type), &back), 0);
    EXPECT_EQ(samples::describe(type, back), samples::describe(type, second));
    TWPacketFreeList(&back, type);

    ASSERT_EQ(TWDeleteDBFile(entry->fileId, type, entry->fileRef), 0);
    reopen();
    ASSERT_EQ(TWGetDBListNonPacket(type, list.out()), 0);
    EXPECT_EQ(list.get(), nullptr);
    // A marker that is not null, so the check after the call shows that the failing read itself
    // set the pointer to null.
    back = reinterpret_cast<void *>(1);
    EXPECT_EQ(TWGetDBFile(entry->fileId, type, entry->fileRef, storageclassFlags(type), &back), -1);
    EXPECT_EQ(back, nullptr);
    // Deleting a file that is gone is an error, not a silent success.
    EXPECT_EQ(TWDeleteDBFile(entry->fileId, type, entry->fileRef), -1);

    TWPacketFreeList(&first, type);
    TWPacketFreeList(&second, type);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, EveryType, ::testing::ValuesIn(samples::kAllTypes));

TEST_F(Database, ListsFilesOfOneTypeInFileIdOrder)
{
    ASSERT_EQ(open(), 0);
    // No files of a type is a success with a null list; the marker shows that the call wrote the
    // null.
    DbFileEntry *list = reinterpret_cast<DbFileEntry *>(1);
    ASSERT_EQ(TWGetDBListNonPacket(TW_PACKET_OEMINFO, &list), 0);
    EXPECT_EQ(list, nullptr);

    auto oem = samples::item<OemInfo>();
    auto users = samples::list<UserRecord>();
    for (const char *name : {"one", "two", "three"}) {
        ASSERT_EQ(TWPutNewDBFile(TW_PACKET_OEMINFO, name, 0, oem.get(), nullptr), 0);
        // User files stored in between make the ids of the other type skip numbers and would show
        // up if the list did not filter by type.
        ASSERT_EQ(TWPutNewDBFile(TW_PACKET_USER, "users", 0, users.get(), nullptr), 0);
    }
    TWPacketList<DbFileEntry> files;
    ASSERT_EQ(TWGetDBListNonPacket(TW_PACKET_OEMINFO, files.out()), 0);
    std::vector<std::string> names;
    int32_t lastId = 0;
    for (DbFileEntry *e = files.get(); e; e = e->next) {
        names.push_back(e->name);
        // lastId starts at 0, so ids must be positive and strictly rising, which also rules out an
        // entry listed twice.
        EXPECT_GT(e->fileId, lastId);
        EXPECT_EQ(e->type, TW_PACKET_OEMINFO);
        lastId = e->fileId;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
}

// Id, type, reference and storage class must all fit before a file is reached. Each failing call
// has the right id and gets one other part wrong, and the last read shows that the refused delete
// and update left the file intact.
TEST_F(Database, WrongTypeReferenceOrStorageClassReachesNoFile)
{
    ASSERT_EQ(open(), 0);
    auto oem = samples::item<OemInfo>();
    TWPacketItem<DbFileEntry> e;
    ASSERT_EQ(TWPutNewDBFile(TW_PACKET_OEMINFO, "oem configuration", 0, oem.get(), e.out()), 0);
    TWPacketItem<OemInfo> out;
    EXPECT_EQ(TWGetDBFile(e->fileId, TW_PACKET_USER, e->fileRef, storageclassFlags(TW_PACKET_USER), out.out()), -1);
    EXPECT_EQ(TWGetDBFile(e->fileId, TW_PACKET_OEMINFO, e->fileRef + 1, 0, out.out()), -1);
    EXPECT_EQ(TWGetDBFile(e->fileId, TW_PACKET_OEMINFO, e->fileRef, storageclassFlags(TW_PACKET_USER), out.out()), -1);
    EXPECT_EQ(TWDeleteDBFile(e->fileId, TW_PACKET_OEMINFO, e->fileRef + 1), -1);
    EXPECT_EQ(TWUpdateDBFile(e->fileId, TW_PACKET_USER, e->fileRef, nullptr), -1);
    EXPECT_EQ(out.get(), nullptr);
    // The right type, reference and storage class, which is 0 for this type, still reach the file.
    ASSERT_EQ(TWGetDBFile(e->fileId, TW_PACKET_OEMINFO, e->fileRef, 0, out.out()), 0);
    EXPECT_EQ(samples::describe(TW_PACKET_OEMINFO, out.get()), samples::describe(TW_PACKET_OEMINFO, oem.get()));
}

TEST_F(Database, NewFileHasMode0640AndIsInWalMode)
{
    // With this mask a plain creation would end as 0600; the expected 0640 must come out all the
    // same.
    mode_t old = umask(0077);
    ASSERT_EQ(open(), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Bytes 18 and 19 of the SQLite header; 2 stands for WAL and 1 for the older rollback journal.
    EXPECT_EQ(readBytes(path).substr(18, 2), std::string("\x02\x02", 2)); /* WAL read and write versions */
}

TEST_F(Database, CallsFailCleanlyWhenClosed)
{
    LogCapture log("database.cpp");
    DbFileEntry *list = nullptr;
    EXPECT_EQ(TWGetDBListNonPacket(TW_PACKET_USER, &list), -1);
    EXPECT_EQ(TWPutNewDBFile(TW_PACKET_USER, "users", 0, nullptr, nullptr), -1);
    EXPECT_EQ(TWWaitTillDatabaseReady(globals), -1);
    // Three failed calls, one line each.
    EXPECT_EQ(log.lines().size(), 3u);
}

/* Damaged or foreign files: TWInitDB refuses with one log line and the
 * file, and everything beside it, stays exactly as it was. */
struct Damage {
    const char *name;
    void (*apply)(const std::string &path);
};

void garbage(const std::string &path)
{
    std::string bytes;
    // 7919 is odd, so the low byte runs through all 256 values before it repeats. The result is
    // the same in each run and does not start with SQLite's header text.
    for (int i = 0; i < 8192; ++i)
        bytes += char((i * 7919) & 0xff);
    writeBytes(path, bytes);
}
void textFile(const std::string &path) { writeBytes(path, "[database]\npath = db/server.db\n"); }
// The length 16 takes in the NUL that ends the header text; with 84 more bytes this is a full
// 100-byte SQLite header whose text is right and whose fields are nonsense.
void headerOnly(const std::string &path) { writeBytes(path, std::string("SQLite format 3\0", 16) + std::string(84, '\xff')); }
void damagedPages(const std::string &path)
{
    std::string bytes = readBytes(path);
    // The first 4196 bytes stay as they were, header included, so a look at the start of the file
    // alone would not find this damage.
    for (size_t i = 4096 + 100; i < bytes.size(); i += 3)
        bytes[i] = char(0xa5);
    writeBytes(path, bytes);
}
void cutInHalf(const std::string &path)
{
    std::string bytes = readBytes(path);
    // The header still states the old size, and the extra 100 bytes put the cut inside a page and
    // not between two.
    writeBytes(path, bytes.substr(0, bytes.size() / 2 + 100));
}

class DamagedDatabase : public Database, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedDatabase, IsRefusedAndLeftByteForByte)
{
    makeSoundDatabase();
    // A journal left beside the file could hold newer pages, and the damage done to the main file
    // would then not be what an open sees.
    ASSERT_FALSE(exists(path + "-wal"));
    GetParam().apply(path);
    const std::string before = readBytes(path);
    struct stat st0;
    // Taken after the damage was done, so a change of the time further down can come from the open
    // alone.
    ASSERT_EQ(stat(path.c_str(), &st0), 0);

    LogCapture log("database.cpp");
    EXPECT_EQ(open(), -1);
    EXPECT_EQ(log.lines().size(), 1u) << (log.lines().empty() ? "" : log.lines()[0]);

    struct stat st1;
    ASSERT_EQ(stat(path.c_str(), &st1), 0);
    EXPECT_EQ(readBytes(path), before);
    // Content and time are both compared: a rewrite with the same bytes would show in the time
    // only.
    EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
    EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
    // Even a look at a database in WAL mode can create files beside it; a refused file must not
    // gain them.
    EXPECT_FALSE(exists(path + "-wal"));
    EXPECT_FALSE(exists(path + "-shm"));
    EXPECT_FALSE(exists(path + "-journal"));
    DbFileEntry *list = nullptr;
    // A refused open leaves the library closed, so later calls fail instead of working on the
    // damaged file.
    EXPECT_EQ(TWGetDBListNonPacket(TW_PACKET_USER, &list), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedDatabase,
                         ::testing::Values(Damage{"garbage", garbage}, Damage{"text", textFile},
                                           Damage{"header_only", headerOnly}, Damage{"damaged_pages", damagedPages},
                                           Damage{"cut_in_half", cutInHalf}),
                         [](const ::testing::TestParamInfo<Damage> &info) { return std::string(info.param.name); });

TEST_F(Database, DirectoryInPlaceOfTheFileIsRefused)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    LogCapture log("database.cpp");
    EXPECT_EQ(open(), -1);
    EXPECT_EQ(log.lines().size(), 1u);
}

/* A link where the database or a file beside it belongs (planted by
 * whoever can write the folder) is never followed: the open fails with a
 * line saying so, and the file it points at is left as it is. */
TEST_F(Database, LinksAreNotFollowed)
{
    makeSoundDatabase();
    const std::string target = dir + "/elsewhere.db", sound = readBytes(path);
    // link is where the symbolic link is put, linkTo what it points at, openAt the path given to
    // the library and said a part of the expected message. In the third case the folder links to
    // itself, so openAt would lead to the sound target if the link were followed.
    struct Case {
        const char *name;
        std::string link, linkTo, openAt, said;
    } cases[] = {
        {"to a database", path, target, path, "is a symbolic link, which is not followed"},
        {"to nothing yet", path, dir + "/nothing.db", path, "is a symbolic link, which is not followed"},
        {"a folder on the way", dir + "/via", dir, dir + "/via/elsewhere.db", "its path holds a symbolic link"},
        {"at the journal", target + "-wal", dir + "/wal-target", target, "a file beside it is a symbolic link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first two cases put their link at this path, so the database made above has to go
        // first; symlink() fails on an existing name.
        unlink(path.c_str());
        // Written anew for each case, so that one case cannot spoil the comparison of the next.
        writeBytes(target, sound);
        writeBytes(dir + "/wal-target", "not a journal");
        ASSERT_EQ(symlink(c.linkTo.c_str(), c.link.c_str()), 0);
        LogCapture log("database.cpp");
        EXPECT_EQ(TWInitDB(globals, c.openAt.c_str(), 0), -1);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find(c.said), std::string::npos) << log.lines()[0];
        EXPECT_EQ(readBytes(target), sound);
        EXPECT_EQ(readBytes(dir + "/wal-target"), "not a journal");
        // Creating a database through a link to nothing would make this file.
        EXPECT_FALSE(exists(dir + "/nothing.db"));
        unlink(c.link.c_str());
    }
}

/* A FIFO where the database or its write-ahead log belongs would hang the
 * start-up in SQLite's first read: it is refused at once. */
TEST_F(Database, FifoInPlaceOfTheFileOrBesideItIsRefusedAtOnce)
{
    for (const std::string &fifo : {path, path + "-wal"}) {
        SCOPED_TRACE(fifo);
        // In the first round the FIFO takes the database's own name; in the second a sound
        // database is made and the FIFO stands in for its write-ahead log.
        unlink(path.c_str());
        if (fifo != path) makeSoundDatabase();
        ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
        LogCapture log("database.cpp");
        EXPECT_EQ(TWInitDB(globals, path.c_str(), 0), -1);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find("not a regular file"), std::string::npos) << log.lines()[0];
        unlink(fifo.c_str());
    }
}

TEST_F(Database, EmptyFileGetsTheSchema)
{
    // To SQLite a file of zero bytes is a valid empty database, so unlike the damaged files above
    // it is accepted, and the store below shows that its tables were made.
    writeBytes(path, "");
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(TWPutNewDBFile(TW_PACKET_OEMINFO, "oem configuration", 0, samples::item<OemInfo>().get(), nullptr), 0);
}

/* A row as a peer or a hand-written statement stores it. */
struct PeerRow {
    int64_t fileId;
    int64_t fileRef;
};

/* Stores rows of one type and payload in one transaction, beside the
 * library's own connection. */
void insertRows(const std::string &path, int type, const std::vector<uint8_t> &payload, const std::vector<PeerRow> &rows)
{
    sqlite3 *peer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &peer), SQLITE_OK);
    // One transaction for the whole batch; otherwise each of up to 20,000 rows would be a commit
    // of its own.
    ASSERT_EQ(sqlite3_exec(peer, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(peer,
                                 "INSERT INTO db_files (fileId, type, fileRef, name, version, payload)"
                                 " VALUES (?, ?, ?, 'by hand', 1, ?)",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    for (const PeerRow &row : rows) {
        sqlite3_bind_int64(stmt, 1, row.fileId);
        sqlite3_bind_int(stmt, 2, type);
        sqlite3_bind_int64(stmt, 3, row.fileRef);
        // SQLITE_TRANSIENT makes SQLite take a copy, so the statement does not depend on the
        // vector's memory.
        sqlite3_bind_blob(stmt, 4, payload.data(), int(payload.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        // A statement must be reset before new values can be bound; the next row would fail
        // without it.
        sqlite3_reset(stmt);
    }
    // Finalised before the connection is closed, as sqlite3_close() refuses while a statement is
    // open.
    sqlite3_finalize(stmt);
    EXPECT_EQ(sqlite3_exec(peer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(peer);
}

void insertRow(const std::string &path, int64_t fileId, int type, const std::vector<uint8_t> &payload)
{
    // The reference 7 fits 32 bits, so the id is the one part of such a row that can be out of
    // range.
    insertRows(path, type, payload, {{fileId, 7}});
}

/* Each read of the files of a type, as text. */
std::string readFileList(int type)
{
    TWPacketList<DbFileEntry> list;
    EXPECT_EQ(TWGetDBListNonPacket(type, list.out()), 0);
    std::string names;
    for (DbFileEntry *e = list.get(); e; e = e->next)
        names += std::string(e->name) + ";";
    return names;
}

std::string readWholeList(int type)
{
    void *list = nullptr;
    EXPECT_EQ(TWReadWholeDBList(type, &list), 0);
    std::string text = samples::describe(type, list);
    TWPacketFreeList(&list, type);
    return text;
}

std::string readFirstForEdit(int type)
{
    std::string text;
    // Uses the edit as a read: the callback notes the record and returns -1, so nothing is stored
    // and the same -1 comes back. The name would matter if there were no file yet and the edit had
    // to create one.
    EXPECT_EQ(TWEditFirstDBFile(type, "unused", [&](void **record) {
                  text = samples::describe(type, *record);
                  return -1;
              }),
              -1);
    return text;
}

template <typename T>
std::string readRecord(int (*get)(T **))
{
    // T follows from the getter that is passed in and also selects the record type for describe(),
    // so the two cannot disagree.
    TWPacketItem<T> record;
    EXPECT_EQ(get(record.out()), 0);
    return samples::describe(TWPacketItem<T>::type, record.get());
}

/* A row whose id a DbFileEntry cannot hold is left out with one line per
 * read; the files beside it, and the files stored after it, stay
 * readable and editable. */
TEST_F(Database, FileIdBeyond32BitsIsLeftOutAndTakesNoOtherFile)
{
    ASSERT_EQ(open(), 0);
    auto users = samples::list<UserRecord>();
    auto other = samples::list<UserRecord>(1);
    auto settings = samples::item<SystemSettings>();
    const std::string expectedUsers = samples::describe(TW_PACKET_USER, users.get());
    ASSERT_EQ(TWPutNewDBFile(TW_PACKET_USER, "users", 0, users.get(), nullptr), 0);
    std::vector<uint8_t> otherBytes;
    // A payload that can be decoded, so that the id remains the only reason to leave the row out.
    ASSERT_EQ(TWRecordEncode(TW_PACKET_USER, other.get(), otherBytes), 0);
    // The id is 4294967297. Cut to 32 bits it would be 1, the id of the good user list, and a read
    // that cut it would mix up the two.
    insertRow(path, (int64_t(1) << 32) + 1, TW_PACKET_USER, otherBytes);

    /* SQLite itself would give the next file 2^32 + 2. */
    TWPacketItem<DbFileEntry> stored;
    ASSERT_EQ(TWPutNewDBFile(TW_PACKET_SYSTEM_SETTINGS, "system settings", 0, settings.get(), stored.out()), 0);
    // The user list has id 1, so 2 follows the highest id that fits, with the large one ignored.
    EXPECT_EQ(stored->fileId, 2);

    LogCapture log("database.cpp");
    EXPECT_EQ(onlyUserList(), expectedUsers);
    EXPECT_EQ(readWholeList(TW_PACKET_USER), expectedUsers);
    std::string edited;
    // The callback declines to store, so this shows what an edit would work on without changing
    // it.
    EXPECT_EQ(TWEditFirstDBFile(TW_PACKET_USER, "users", [&](void **record) {
                  edited = samples::describe(TW_PACKET_USER, *record);
                  return -1;
              }),
              -1);
    EXPECT_EQ(edited, expectedUsers);
    TWPacketItem<SystemSettings> back;
    ASSERT_EQ(TWGetSystemSettings(back.out()), 0);
    EXPECT_EQ(samples::describe(TW_PACKET_SYSTEM_SETTINGS, back.get()), samples::describe(TW_PACKET_SYSTEM_SETTINGS, settings.get()));
    /* The list and the whole list met the row; the edit stopped at the first. */
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string &line : lines)
        EXPECT_NE(line.find("4294967297"), std::string::npos) << line;

    /* With the highest 32-bit id taken, a new file gets the lowest free one. */
    insertRow(path, INT32_MAX, TW_PACKET_DESTINATION, otherBytes);
    // Ids are shared by all types. Taken now are 1, 2, 4, the highest 32-bit value and the one
    // beyond it, so the next two files fill the gaps 3 and 5.
    insertRow(path, 4, TW_PACKET_DESTINATION, otherBytes);
    ASSERT_EQ(TWPutNewDBFile(TW_PACKET_SYSTEM_SETTINGS, "system settings", 0, settings.get(), stored.out()), 0);
    EXPECT_EQ(stored->fileId, 3);
    ASSERT_EQ(TWPutNewDBFile(TW_PACKET_SYSTEM_SETTINGS, "system settings", 0, settings.get(), stored.out()), 0);
    EXPECT_EQ(stored->fileId, 5);
}

/* Rows no read can use, stored by a peer among two good files of a type:
 * ids or references beyond 32 bits (on both sides of the good files), or
 * payloads cut short. Every read keeps the good files and reports the
 * rest in one line with their count and the first of them: a line per
 * row made 20,000 such rows 20,000 messages for the operator per read. */
enum class Bad { OutOfRange, Unreadable };

/* What a read gives: the good files' names, both records, or the first. */
enum class Gives { Names, Both, First };

// One way to read a type, with the kind of bad rows around the good files and what must still come
// back. read gets the type as an argument; getters tied to one type ignore it.
struct BadRowsCase {
    const char *name;
    int type;
    Bad bad;
    Gives gives;
    /* An edit stops at the first good file: it meets the rows before it only. */
    bool stopsAtFirst;
    /* What the read gives, as text. */
    std::function<std::string(int type)> read;
};

// Must be even, as the test puts half of the rows on each side of the good files.
constexpr int64_t kBadRows = 20000;
// 2^32, whose lower 32 bits are zero: the rows counted up from it would look like small ids if
// they were cut.
constexpr int64_t kBeyond = int64_t(1) << 32;

// The settings and identity reads give the first good file too, but still go through the rest, so
// they report 20,000 rows where the edit reports 10,000.
const BadRowsCase kBadRowsCases[] = {
    {"file_list", TW_PACKET_USER, Bad::OutOfRange, Gives::Names, false, readFileList},
    {"whole_list", TW_PACKET_USER, Bad::OutOfRange, Gives::Both, false, readWholeList},
    {"whole_list_unreadable", TW_PACKET_USER, Bad::Unreadable, Gives::Both, false, readWholeList},
    {"edit_first", TW_PACKET_USER, Bad::OutOfRange, Gives::First, true, readFirstForEdit},
    {"system_settings", TW_PACKET_SYSTEM_SETTINGS, Bad::OutOfRange, Gives::First, false,
     [](int) { return readRecord(TWGetSystemSettings); }},
    {"product_identity", TW_PACKET_OEMINFO, Bad::OutOfRange, Gives::First, false,
     [](int) { return readRecord(TWGetOEMInfo); }},
    {"input_filters_unreadable", TW_PACKET_INPUT_FILTER, Bad::Unreadable, Gives::Both, false,
     [](int type) {
         TWPacketList<InputFilter> list(TWGetInputFilterList(TWGetVariables()->inputFilters));
         return samples::describe(type, list.get());
     }},
    {"destinations", TW_PACKET_DESTINATION, Bad::OutOfRange, Gives::Both, false,
     [](int type) {
         TWPacketList<Destination> list(TWGetDestinationList(TWGetVariables()->destinations));
         return samples::describe(type, list.get());
     }},
};

// GoogleTest finds this by name; without it a case would be printed as raw bytes in failure
// messages.
void PrintTo(const BadRowsCase &c, std::ostream *os) { *os << c.name; }

class BadRows : public Database, public ::testing::WithParamInterface<BadRowsCase> {};

TEST_P(BadRows, GoodFilesAreReadAndTheRestReportedInOneLine)
{
    const BadRowsCase &c = GetParam();
    ASSERT_EQ(open(), 0);
    std::string expected;
    for (int variant : {0, 1}) {
        const char *name = variant ? "good two" : "good one";
        void *record = samples::make(c.type, variant);
        // The database is new, so the two good files get ids 1 and 2, between the negative and the
        // large ids added below.
        ASSERT_EQ(TWPutNewDBFile(c.type, name, 0, record, nullptr), 0);
        if (c.gives == Gives::Names)
            expected += std::string(name) + ";";
        else if (variant == 0 || c.gives == Gives::Both)
            expected += samples::describe(c.type, record);
        TWPacketFreeList(&record, c.type);
    }

    /* A payload the reads could take, were the rows not left out. */
    std::vector<uint8_t> payload;
    void *extra = samples::make(c.type, 1);
    ASSERT_EQ(TWRecordEncode(c.type, extra, payload), 0);
    TWPacketFreeList(&extra, c.type);
    std::vector<PeerRow> rows;
    int64_t first, met;
    if (c.bad == Bad::OutOfRange) {
        // 10,000 rows from -2^32 downwards come before the good files in id order. 9,999 from 2^32
        // upwards and the one with id 1000 come after them, 20,000 in all.
        for (int64_t k = 0; k < kBadRows / 2; ++k)
            rows.push_back({-kBeyond - k, 7});
        for (int64_t k = 0; k < kBadRows / 2 - 1; ++k)
            rows.push_back({kBeyond + k, 7});
        rows.push_back({1000, kBeyond << 8});   /* an id that fits, a reference that does not */
        // Reads go by id and not by order of insertion, so the first row met is the lowest:
        // -4294967296 - 9999 = -4294977295.
        first = -kBeyond - (kBadRows / 2 - 1);
        // The edit meets the 10,000 negative ids, then the good file with id 1, and stops there.
        met = c.stopsAtFirst ? kBadRows / 2 : kBadRows;
    } else {
        payload.resize(5);   /* the header and a count cut short */
        // Ids 1000 to 20999 fit and lie after the good files, so here the payload alone is at
        // fault.
        for (int64_t k = 0; k < kBadRows; ++k)
            rows.push_back({1000 + k, 7});
        first = 1000;
        met = kBadRows;
    }
    insertRows(path, c.type, payload, rows);

    LogCapture log("database.cpp");
    // The bad rows must neither hide the good files nor make the read fail.
    EXPECT_EQ(c.read(c.type), expected);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::to_string(met) + " database files of type " + std::to_string(c.type) + " are left out"),
              std::string::npos)
        << lines[0];
    // The bracket and comma pin the place of the id in the message; the reason after the colon is
    // left open.
    EXPECT_NE(lines[0].find("(the first, " + std::to_string(first) + ": "), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Reads, BadRows, ::testing::ValuesIn(kBadRowsCases),
                         [](const ::testing::TestParamInfo<BadRowsCase> &info) { return std::string(info.param.name); });

/* A payload this library cannot read (written by a newer one, or cut
 * short) is reported, and an edit never overwrites it. */
TEST_F(Database, UnreadablePayloadIsRefusedAndKept)
{
    ASSERT_EQ(open(), 0);
    TWPacketItem<DbFileEntry> e;
    ASSERT_EQ(TWPutNewDBFile(TW_PACKET_USER, "users", 0, samples::list<UserRecord>().get(), e.out()), 0);
    TWCloseDB();

    // The lengths are given because both texts hold NUL bytes, at which a plain pointer would end.
    for (const std::string &payload : {std::string("\x50\x00\x02\x00\x00\x00\x00\x00", 8), std::string("\x50\x00\x01\x00\x05", 5)}) {
        sqlite3 *peer = nullptr;
        // The library is closed while another connection swaps the payload, so it meets the new
        // bytes on its next open.
        ASSERT_EQ(sqlite3_open(path.c_str(), &peer), SQLITE_OK);
        sqlite3_stmt *stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(peer, "UPDATE db_files SET payload = ? WHERE fileId = ?", -1, &stmt, nullptr), SQLITE_OK);
        sqlite3_bind_blob(stmt, 1, payload.data(), int(payload.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 2, e->fileId);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
        sqlite3_close(peer);

        ASSERT_EQ(open(), 0);
        LogCapture log("database.cpp");
        void *out = reinterpret_cast<void *>(1);
        EXPECT_EQ(TWGetDBFile(e->fileId, TW_PACKET_USER, e->fileRef, storageclassFlags(TW_PACKET_USER), &out), -1);
        EXPECT_EQ(out, nullptr);
        // The callback returns 0, which would store the record. It must therefore not be called at
        // all for a payload that could not be read, or the stored bytes would be replaced.
        bool edited = false;
        EXPECT_EQ(TWEditFirstDBFile(TW_PACKET_USER, "users", [&](void **) {
                      edited = true;
                      return 0;
                  }),
                  -1);
        EXPECT_FALSE(edited);
        // One line from the read and one from the edit.
        EXPECT_EQ(log.lines().size(), 2u);
        TWCloseDB();

        ASSERT_EQ(sqlite3_open(path.c_str(), &peer), SQLITE_OK);
        ASSERT_EQ(sqlite3_prepare_v2(peer, "SELECT payload FROM db_files", -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        // Built from pointer and size, as the stored bytes hold NULs; the comparison shows that
        // the failed edit changed nothing.
        EXPECT_EQ(std::string(static_cast<const char *>(sqlite3_column_blob(stmt, 0)), size_t(sqlite3_column_bytes(stmt, 0))),
                  payload);
        sqlite3_finalize(stmt);
        sqlite3_close(peer);
    }
}

TEST_F(Database, EditStoresOrLeavesAll)
{
    ASSERT_EQ(open(), 0);
    // Makes a callback that appends one user. It walks the pointers to the next record instead of
    // the records, so an empty list needs no special case, and the new record then belongs to the
    // list.
    auto addUser = [](const char *name) {
        return [name](void **record) {
            auto head = static_cast<UserRecord **>(static_cast<void *>(record));
            while (*head)
                head = &(*head)->next;
            *head = samples::user(name, nullptr, {1});
            return 0;
        };
    };
    // There is no user file yet; the first edit starts from an empty list and creates it, and the
    // second must find that same file.
    ASSERT_EQ(TWEditFirstDBFile(TW_PACKET_USER, "users", addUser("ann")), 0);
    ASSERT_EQ(TWEditFirstDBFile(TW_PACKET_USER, "users", addUser("ben")), 0);
    // The callback changes the list and then fails. Its own code, -2, comes back to the caller and
    // the change is dropped, so "lost" is missing after the reopening.
    EXPECT_EQ(TWEditFirstDBFile(TW_PACKET_USER, "users",
                                [&](void **record) {
                                    addUser("lost")(record);
                                    return -2;
                                }),
              -2);
    reopen();
    EXPECT_EQ(onlyUserList(), "[\"ann\" null {1,}][\"ben\" null {1,}]");
}

TEST_F(Database, SystemSettingsEmptyOnAFreshDatabaseThenReplaced)
{
    ASSERT_EQ(open(), 0);
    TWPacketItem<SystemSettings> s;
    // A database without settings is no error: the call succeeds and gives a record whose fields
    // are null, so callers need no special case for a new installation.
    ASSERT_EQ(TWGetSystemSettings(s.out()), 0);
    ASSERT_NE(s.get(), nullptr);
    EXPECT_EQ(s->mailServer, nullptr);
    EXPECT_EQ(s->mailSender, nullptr);

    // The second round stores over the settings of the first; the list below must still hold a
    // single file.
    for (int variant : {0, 1}) {
        auto want = samples::item<SystemSettings>(variant);
        ASSERT_EQ(TWPutSystemSettings(want.get()), 0);
        reopen();
        ASSERT_EQ(TWGetSystemSettings(s.out()), 0);
        EXPECT_EQ(samples::describe(TW_PACKET_SYSTEM_SETTINGS, s.get()), samples::describe(TW_PACKET_SYSTEM_SETTINGS, want.get()));
    }
    TWPacketList<DbFileEntry> list;
    ASSERT_EQ(TWGetDBListNonPacket(TW_PACKET_SYSTEM_SETTINGS, list.out()), 0);
    ASSERT_NE(list.get(), nullptr);
    EXPECT_EQ(list->next, nullptr);
}

TEST_F(Database, SystemSettingsFailOnlyOnARealFailure)
{
    SystemSettings *s = reinterpret_cast<SystemSettings *>(1);
    EXPECT_EQ(TWGetSystemSettings(&s), -1); /* not open */
    EXPECT_EQ(s, nullptr);
}

TEST_F(Database, OemInfoIsTheFirstStoredIdentity)
{
    ASSERT_EQ(open(), 0);
    OemInfo *none = reinterpret_cast<OemInfo *>(1);
    // Unlike the settings, a missing identity is a failure, with the pointer set to null.
    EXPECT_EQ(TWGetOEMInfo(&none), -1);
    EXPECT_EQ(none, nullptr);
    auto first = samples::item<OemInfo>(0);
    auto second = samples::item<OemInfo>(1);
    ASSERT_EQ(TWPutNewDBFile(TW_PACKET_OEMINFO, "oem configuration", 0, first.get(), nullptr), 0);
    ASSERT_EQ(TWPutNewDBFile(TW_PACKET_OEMINFO, "oem configuration", 0, second.get(), nullptr), 0);
    TWPacketItem<OemInfo> info;
    ASSERT_EQ(TWGetOEMInfo(info.out()), 0);
    // With two identities stored, the one stored first counts.
    EXPECT_EQ(samples::describe(TW_PACKET_OEMINFO, info.get()), samples::describe(TW_PACKET_OEMINFO, first.get()));
}

TEST_F(Database, ListCallsReadEveryFileOfTheirTypeThroughTheirHandle)
{
    ASSERT_EQ(open(), 0);
    ServerVariables *vars = TWGetVariables();
    ASSERT_NE(vars, nullptr);
    ASSERT_NE(vars->inputFilters, nullptr);
    ASSERT_NE(vars->outputDrivers, nullptr);
    ASSERT_NE(vars->destinations, nullptr);
    // These calls return the list itself, so null here stands for an empty list.
    EXPECT_EQ(TWGetInputFilterList(vars->inputFilters), nullptr);

    TWPacketList<InputFilter> a(samples::pair<InputFilter>("jpeg", "8d"));
    // The inner pair becomes the next record, so this file holds two records. Together with the
    // file before it three come back, in the order of files and then of records.
    TWPacketList<InputFilter> b(samples::pair<InputFilter>("png", "1.6", samples::pair<InputFilter>("tiff", "4.5")));
    TWPacketList<Destination> d(samples::pair<Destination>("printer 1", "Hall B"));
    ASSERT_EQ(TWPutNewDBFile(TW_PACKET_INPUT_FILTER, "inputs", 0, a.get(), nullptr), 0);
    ASSERT_EQ(TWPutNewDBFile(TW_PACKET_INPUT_FILTER, "more inputs", 0, b.get(), nullptr), 0);
    ASSERT_EQ(TWPutNewDBFile(TW_PACKET_DESTINATION, "destinations", 0, d.get(), nullptr), 0);
    // vars is still used after this reopening, so its handles must not depend on the connection
    // that was open when they were fetched.
    reopen();

    TWPacketList<InputFilter> inputs(TWGetInputFilterList(vars->inputFilters));
    EXPECT_EQ(samples::describe(TW_PACKET_INPUT_FILTER, inputs.get()), "[\"jpeg\" \"8d\"][\"png\" \"1.6\"][\"tiff\" \"4.5\"]");
    TWPacketList<Destination> dests(TWGetDestinationList(vars->destinations));
    EXPECT_EQ(samples::describe(TW_PACKET_DESTINATION, dests.get()), "[\"printer 1\" \"Hall B\"]");
    EXPECT_EQ(TWGetOutputDriverList(vars->outputDrivers), nullptr);
    /* A handle of another list, or none, reads nothing. */
    EXPECT_EQ(TWGetInputFilterList(vars->destinations), nullptr);
    EXPECT_EQ(TWGetDestinationList(nullptr), nullptr);
}

TEST_F(Database, VariablesFollowTheConfiguration)
{
    // Changed in the globals record first, since the values are looked at as they stand when
    // TWGetVariables() is called.
    strcpy(globals->config.databasePath, "db/other.db");
    globals->config.serverPort = 4711;
    ServerVariables *vars = TWGetVariables();
    ASSERT_NE(vars, nullptr);
    EXPECT_STREQ(vars->databasePath, "db/other.db");
    EXPECT_EQ(vars->serverPort, 4711);
}

/* A peer connection holding the write lock, released when told or after a
 * while; `released` is set before the lock goes. */
class LockHolder {
public:
    LockHolder(const std::string &path, int holdMs) : holdMs_(holdMs)
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &conn_), SQLITE_OK);
        // Taken in the constructor and not in the thread, so the lock is held by the time the test
        // goes on. In WAL mode it keeps out writers but not readers, which is why the tests below
        // can still open the database.
        EXPECT_EQ(sqlite3_exec(conn_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        // Started in the body, when the mutex, the condition and the flag are already constructed
        // although they are declared after thread_.
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            // The condition is tested before waiting as well, so a stop that comes before the
            // thread gets here is not missed, and a spurious wake-up does not end the hold.
            cv_.wait_for(lock, std::chrono::milliseconds(holdMs_), [this] { return stop_; });
            // Set before the commit: a waiter may get the lock as soon as the commit is done and
            // must then already read true.
            released = true;
            sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr);
        });
    }
    ~LockHolder()
    {
        {
            // The inner block lets go of the mutex before join(); the thread needs it to wake up,
            // so holding it across the join would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        // The thread commits on this connection, so it is closed after the thread has ended.
        sqlite3_close(conn_);
    }
    // Atomic because the test reads it while the thread may be writing it.
    std::atomic<bool> released{false};

private:
    int holdMs_;
    sqlite3 *conn_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
};

TEST_F(Database, StartUpWaitsForAPeersWriteLockThenGoesOn)
{
    makeSoundDatabase();
    globals->config.databaseBusyTimeoutMs = 100; /* shorter than the lock: the ready wait must do the waiting */
    // The lock lasts 2 s: twenty times the busy timeout, but well within the 60 s that SetUp()
    // allows for becoming ready.
    LockHolder holder(path, 2000);
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(TWWaitTillDatabaseReady(globals), 0);
    // Success while the lock was still held would mean that the wait had not tested for writing.
    EXPECT_TRUE(holder.released);
    EXPECT_EQ(TWPutNewDBFile(TW_PACKET_OEMINFO, "oem configuration", 0, samples::item<OemInfo>().get(), nullptr), 0);
}

TEST_F(Database, ReadyWaitGivesUpAtItsBoundWithALogLine)
{
    makeSoundDatabase();
    // A bound of 1 s against a lock of 60 s, so the wait has to end by itself. The holder's
    // destructor stops the lock early and the test does not take the full minute.
    globals->config.databaseReadyWaitS = 1;
    globals->config.databaseBusyTimeoutMs = 100;
    LockHolder holder(path, 60000);
    ASSERT_EQ(open(), 0);
    LogCapture log("database.cpp");
    EXPECT_EQ(TWWaitTillDatabaseReady(globals), -1);
    // Shows that the wait ended at its bound and not because the lock had gone.
    EXPECT_FALSE(holder.released);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("still not writable"), std::string::npos) << log.lines()[0];
}

/* The file size limit stands in for a full disk: writes past it fail as
 * they would on a full file system. */
TEST_F(Database, WriteThatRunsOutOfSpaceFailsAndDamagesNothing)
{
    ASSERT_EQ(open(), 0);
    auto small = samples::list<UserRecord>();
    ASSERT_EQ(TWPutNewDBFile(TW_PACKET_USER, "users", 0, small.get(), nullptr), 0);

    // 4 MiB of name, four times the 1 MiB limit set below, so the write must run into the limit.
    std::string big(4 << 20, 'x');
    TWPacketList<UserRecord> huge(samples::user(big.c_str(), "a@example.org", {1}));
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process; when it is ignored, the write past the limit fails
    // with an error that the library can handle.
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old;
    // Just the soft limit is lowered, so it can be raised again afterwards without special rights.
    limited.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    int rc;
    std::vector<std::string> lines;
    {
        LogCapture log("database.cpp");
        rc = TWPutNewDBFile(TW_PACKET_USER, "huge", 0, huge.get(), nullptr);
        // Copied out so that the checks can wait until the limit is lifted; it holds for the whole
        // process and would also hit a test report written to a file.
        lines = log.lines();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(lines.size(), 1u);
    huge.reset();

    // Opening again shows that the failed write left nothing behind that hinders a start, and that
    // the earlier list is complete.
    reopen();
    EXPECT_EQ(onlyUserList(), samples::describe(TW_PACKET_USER, small.get()));
    TWCloseDB();

    sqlite3 *check = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &check), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    // For a sound file SQLite answers with the single row "ok"; otherwise the rows describe the
    // damage. The library is closed first and a connection of its own does the check.
    ASSERT_EQ(sqlite3_prepare_v2(check, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(check);
}

} // namespace
