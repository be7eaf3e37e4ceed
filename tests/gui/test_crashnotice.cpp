/*
 * The crash notice: its subject, sender and body texts, the cutting of
 * texts too long for their fixed buffers, and who gets it, read from a
 * temporary server database. Mail is only spooled here (no sender thread
 * runs), so the spool tells who was mailed.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crashnotice.h"
#include "database.h"
#include "log_capture.h"
#include "twpacket.h"

namespace {

// Checks the crash notice and the crash-loop digest against a real database in a temporary
// directory. Users written as plain specs become the library's own records, are stored as a
// database file, and are then read back by sendCrashNotice or sendCrashDigest. The outcome is
// judged by the recipients that are new in the mail spool and by the captured log. Test methods
// share one database, one spool and one log capture, so init() restores a known state before each
// test and data row. The texts and the loop arithmetic are tested directly, without the database.
struct UserSpec {
    const char *name;
    const char *email;
    std::vector<uint32_t> codes;
};

/* A user list in the library's allocation, released by the library. */
UserRecord *makeUsers(const std::vector<UserSpec> &specs)
{
    // Appends through a pointer to the last link, which keeps the order of specs without a special
    // case for the first user. The zeroed allocation ends the list and leaves codes null with
    // count 0 for a user without codes. Empty specs give a null head, which stands for an empty
    // user list.
    UserRecord *head = nullptr;
    UserRecord **tail = &head;
    for (const UserSpec &s : specs) {
        auto *u = static_cast<UserRecord *>(TW_calloc(1, sizeof(UserRecord)));
        u->name = AllocateAndCopyStringConst(s.name);
        u->email = AllocateAndCopyStringConst(s.email);
        u->notifications.count = uint32_t(s.codes.size());
        if (!s.codes.empty()) {
            u->notifications.codes = static_cast<uint32_t *>(TW_calloc(s.codes.size(), sizeof(uint32_t)));
            std::memcpy(u->notifications.codes, s.codes.data(), s.codes.size() * sizeof(uint32_t));
        }
        *tail = u;
        tail = &u->next;
    }
    return head;
}

// Empties one file type. The listing is held in memory by the packet list, so it can be walked
// while the files it names are being deleted.
void deleteAllFiles(int type)
{
    TWPacketList<DbFileEntry> files;
    TWGetDBListNonPacket(type, files.out());
    for (DbFileEntry *f = files.get(); f; f = f->next)
        TWDeleteDBFile(f->fileId, type, f->fileRef);
}

// Stores one more user file beside those already there; it replaces none, so a test may call it
// twice with different names. A failed QCOMPARE leaves only this helper: the test is marked
// failed, but its caller runs on.
void storeUsers(const std::vector<UserSpec> &specs, const char *fileName = "users")
{
    // The wrapper keeps ownership of the records and releases them on return, also when the
    // comparison below fails.
    TWPacketList<UserRecord> users(makeUsers(specs));
    QCOMPARE(TWPutNewDBFile(TW_PACKET_USER, fileName, 0, users.get(), nullptr), 0);
}

// Either argument may be null: a null server means that no mail server is set, a null sender that
// none is configured. The casts are there because the fields are plain char pointers.
void storeSettings(const char *server, const char *sender)
{
    SystemSettings settings{const_cast<char *>(server), const_cast<char *>(sender)};
    QCOMPARE(TWPutSystemSettings(&settings), 0);
}

// Stores the product identity, without which sendCrashNotice returns -1, as missingIdentityFails
// shows.
void storeIdentity()
{
    TWPacketItem<OemInfo> identity(createOemInfo());
    QVERIFY(identity);
    QCOMPARE(TWPutNewDBFile(TW_PACKET_OEMINFO, "oem configuration", 0, identity.get(), nullptr), 0);
}

/* The longest prefix of text within limit bytes that is whole UTF-8. */
QByteArray longestWholePrefix(const QByteArray &text, qsizetype limit)
{
    // A cut sequence decodes to a replacement character, which encodes back to other bytes, so the
    // round trip fails and one more byte is dropped. With "a" and a two-byte character and a limit
    // of 2, the 2-byte prefix fails and "a" is returned.
    for (qsizetype n = qMin(limit, text.size()); n > 0; --n) {
        QByteArray prefix = text.left(n);
        if (QString::fromUtf8(prefix).toUtf8() == prefix)
            return prefix;
    }
    // Reached when nothing whole fits, for instance a two-byte character with a limit of 1, and
    // also for empty text.
    return {};
}

// Builds the body in a fresh buffer and reads it as a C string. That depends on the zero byte
// which appendCrashBody leaves at the end, checked on its own in bodyEndsWithZeroByte.
QString body(const char *product, const char *host, int restartDelaySeconds)
{
    TW_MemBuf *buf = TW_MemBufInit();
    appendCrashBody(buf, product, host, restartDelaySeconds);
    QString text = QString::fromUtf8(TW_MemBufPtr(buf));
    TW_MemBufFree(buf);
    return text;
}

} // namespace

// Lets the vector travel through addColumn and QFETCH. The macro specialises a Qt template, so it
// has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<UserSpec>)

class TestCrashNotice : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void subjectAndBody();
    void bodyEndsWithZeroByte();
    void sender_data();
    void sender();
    void textsCutAtCharacterBoundary_data();
    void textsCutAtCharacterBoundary();
    void recipients_data();
    void recipients();
    void unusableAddressesToldOncePerNotice();
    void onlyFirstUserFileIsRead();
    void nothingToDo_data();
    void nothingToDo();
    void missingIdentityFails();
    void crashLoop_data();
    void crashLoop();
    void crashLoopGoesQuietAndStartsAfresh();
    void digestText();
    void digestGoesToTheSubscribers();

private:
    // Returns the recipients spooled since the previous call and moves the mark forward, so a
    // second call in a row gives an empty list.
    QStringList newlySpooledRecipients();

    // Holds the database and the log file. It is removed with the test object, after
    // cleanupTestCase has closed both.
    QTemporaryDir dir;
    // Highest spool id already seen. The tests do not empty the spool, so this is what separates a
    // test's mail from that of earlier ones.
    int64_t lastSpoolId = 0;
    /* Every text the library logs while the test runs. */
    std::unique_ptr<LogCapture> log;
};

// Brings the library up once for all tests: globals and subsystems, then the log, the storage
// classes and the database. A failure here makes Qt Test skip the test functions. The log capture
// comes last, after the startup calls.
void TestCrashNotice::initTestCase()
{
    QVERIFY(dir.isValid());
    ServerGlobals *globals = TWInitGlobals();
    QVERIFY(globals);
    QCOMPARE(TW_InitSubSystems(0), 0);
    QCOMPARE(TWLogOpen(QFile::encodeName(dir.filePath("server.log")).constData(), 1 << 20, 1), 0);
    QCOMPARE(TWInitStorageClasses(globals), 0);
    QCOMPARE(TWInitDB(globals, QFile::encodeName(dir.filePath("server.db")).constData(), 0), 0);
    log = std::make_unique<LogCapture>();
}

// Qt Test calls this before each test function and each data row, so no row sees the users,
// identity or settings of the one before.
void TestCrashNotice::init()
{
    deleteAllFiles(TW_PACKET_USER);
    deleteAllFiles(TW_PACKET_OEMINFO);
    storeIdentity();
    storeSettings("127.0.0.1", "console@example.com");
    // Called for its side effect alone: it moves lastSpoolId past the mail of earlier tests, and
    // the result is dropped.
    newlySpooledRecipients();
    log->clear();
}

// Undoes the setup in reverse: the capture goes while the library is still up, and the log is
// closed last, after mail and database.
void TestCrashNotice::cleanupTestCase()
{
    log.reset();
    TWMailShutdown();
    TWCloseDB();
    TWLogClose();
}

QStringList TestCrashNotice::newlySpooledRecipients()
{
    QStringList recipients;
    // On a failed listing the caller gets a marker text instead of an empty list; otherwise a test
    // that expects no mail would pass on an unreadable spool.
    TWMailQueueEntry *queue = nullptr;
    if (TWMailQueueList(&queue) != 0)
        return {"<spool unreadable>"};
    for (TWMailQueueEntry *e = queue; e; e = e->next) {
        // The mark moves within the walk, so this counts on the queue being listed by rising id.
        // An entry with a lower id after a higher one would be left out.
        if (e->id > lastSpoolId) {
            recipients << QString::fromUtf8(e->recipient);
            lastSpoolId = e->id;
        }
    }
    TWMailQueueFree(queue);
    return recipients;
}

void TestCrashNotice::subjectAndBody()
{
    char subject[CrashSubjectSize];
    // Only product and host go in here; the bodies below also carry the version 5.2, which is not
    // among the arguments.
    crashSubject(subject, sizeof subject, "Corvane", "HOST");
    QCOMPARE(QByteArray(subject), QByteArray("Corvane on HOST has crashed"));

    const QString notice = QStringLiteral(
        "\n\nYou are receiving this message because you have requested to recceive notification of these "
        "events. If you no longer wish to receive these notifications, ask your administrator to turn them off "
        "using the Tallowmere Client user administration tool. Using this tool requires administrative "
        "rights.\n\nRegards,\n\nCorvane 5.2\n");
    QCOMPARE(body("Corvane", "HOST", 10),
             QStringLiteral("The Corvane 5.2 server running on HOST has crashed and will automatically be "
                            "restarted in 10 seconds") + notice);
    /* The text follows the configured delay. */
    QCOMPARE(body("Corvane", "HOST", 95),
             QStringLiteral("The Corvane 5.2 server running on HOST has crashed and will automatically be "
                            "restarted in 95 seconds") + notice);
    // A delay of 0 means no restart: the whole clause "and will automatically be restarted" goes,
    // not just the number.
    QCOMPARE(body("Corvane", "HOST", 0), QStringLiteral("The Corvane 5.2 server running on HOST has crashed") + notice);
}

void TestCrashNotice::bodyEndsWithZeroByte()
{
    TW_MemBuf *buf = TW_MemBufInit();
    appendCrashBody(buf, "Corvane", "HOST", 0);
    const size_t length = TW_MemBufLen(buf);
    const char *text = TW_MemBufPtr(buf);
    QVERIFY(length > 0);
    // The terminating zero is counted in the buffer's length, so a text of n bytes gives length n
    // + 1. The strlen check adds that no zero byte comes earlier, which would cut the mail short
    // for a reader of C strings.
    QCOMPARE(text[length - 1], '\0');
    QCOMPARE(std::strlen(text), length - 1);
    TW_MemBufFree(buf);
}

void TestCrashNotice::sender_data()
{
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QByteArray>("configured");   /* empty: none configured */
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("configured sender") << QByteArray("mail.example.com") << QByteArray("ops@example.com")
                                       << QByteArray("ops@example.com");
    QTest::newRow("nobody at the server") << QByteArray("mail.example.com") << QByteArray()
                                          << QByteArray("nobody@mail.example.com");
    // The mail server setting may carry a port; the made-up sender address must use the host name
    // alone.
    QTest::newRow("port is no part of the domain") << QByteArray("mail.example.com:2525") << QByteArray()
                                                   << QByteArray("nobody@mail.example.com");
}

void TestCrashNotice::sender()
{
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, configured);
    QFETCH(QByteArray, expected);
    // The settings only borrow the bytes of the two arrays, which therefore have to outlive the
    // crashSender call. An empty column becomes a null pointer, the form for "none configured".
    SystemSettings settings{server.data(), configured.isEmpty() ? nullptr : configured.data()};
    char buf[CrashSenderSize];
    crashSender(buf, sizeof buf, &settings);
    QCOMPARE(QByteArray(buf), expected);
}

void TestCrashNotice::textsCutAtCharacterBoundary_data()
{
    QTest::addColumn<QByteArray>("text");
    /* A character of each width made to straddle the last byte of the
     * subject buffer ("X on H has crashed": 17 bytes after the name). */
    const qsizetype before = CrashSubjectSize - 1 - 17;
    // Puts the character after before - offset letters. The buffer takes CrashSubjectSize - 1 text
    // bytes, which is before + 17, so offset -16 leaves room for 1 byte of the character, -15 for
    // 2 and -14 for 3. The trailing letters make sure that the text goes on past the cut.
    auto straddling = [&](const char *character, qsizetype offset) {
        return QByteArray(before - offset, 'a') + character + QByteArray(40, 'b');
    };
    // The name plus the 17 bytes after it fill the buffer up to its zero byte, so nothing may be
    // cut.
    QTest::newRow("fits exactly") << QByteArray(before, 'a');
    QTest::newRow("two-byte character cut") << straddling("\xc3\xa9", -16);
    QTest::newRow("three-byte character cut after 1") << straddling("\xe2\x82\xac", -16);
    QTest::newRow("three-byte character cut after 2") << straddling("\xe2\x82\xac", -15);
    QTest::newRow("four-byte character cut after 3") << straddling("\xf0\x9f\x96\xa8", -14);
    QTest::newRow("far too long") << QByteArray(5000, 'x') + "\xc3\xa9";
}

// Runs each text through both functions that fill a fixed buffer. The expected result comes from
// longestWholePrefix, which finds the cut by trying, independently of the code under test.
void TestCrashNotice::textsCutAtCharacterBoundary()
{
    QFETCH(QByteArray, text);
    /* A guard after the buffer catches a write past its end. */
    struct {
        char buf[CrashSubjectSize];
        char guard[16];
    } space;
    std::memset(space.guard, 'G', sizeof space.guard);

    crashSubject(space.buf, sizeof space.buf, text.constData(), "H");
    QCOMPARE(QByteArray(space.guard, sizeof space.guard), QByteArray(sizeof space.guard, 'G'));
    // The cut applies to the finished subject, so a long name pushes out the words after it, and
    // the expected text is built whole before it is shortened.
    const QByteArray full = text + " on H has crashed";
    QCOMPARE(QByteArray(space.buf), longestWholePrefix(full, CrashSubjectSize - 1));

    SystemSettings settings{const_cast<char *>("m"), text.data()};
    // Relies on CrashSubjectSize and CrashSenderSize being equal: the buffer has the first size,
    // while the expected cut is worked out from the second.
    crashSender(space.buf, sizeof space.buf, &settings);
    QCOMPARE(QByteArray(space.guard, sizeof space.guard), QByteArray(sizeof space.guard, 'G'));
    QCOMPARE(QByteArray(space.buf), longestWholePrefix(text, CrashSenderSize - 1));
}

void TestCrashNotice::recipients_data()
{
    QTest::addColumn<std::vector<UserSpec>>("users");
    QTest::addColumn<QStringList>("expected");
    // Code 1 subscribes a user to crash notices, wherever it stands in the list; other codes have
    // no effect.
    QTest::newRow("codes 3,1 mailed; 2,3 and none not") << std::vector<UserSpec>{
        {"ann", "ann@example.com", {3, 1}}, {"bob", "bob@example.com", {2, 3}}, {"cy", "cy@example.com", {}}}
                                                        << QStringList{"ann@example.com"};
    QTest::newRow("no address skipped whatever the codes") << std::vector<UserSpec>{
        {"dan", nullptr, {1}}, {"eve", "", {1}}, {"fay", "fay@example.com", {1}}}
                                                           << QStringList{"fay@example.com"};
    // Code 1 listed twice, as for ida, still gives one mail.
    QTest::newRow("in list order") << std::vector<UserSpec>{
        {"gus", "gus@example.com", {1}}, {"hal", "hal@example.com", {4, 1}}, {"ida", "ida@example.com", {1, 1}}}
                                   << QStringList{"gus@example.com", "hal@example.com", "ida@example.com"};
    QTest::newRow("a refused address does not stop the walk") << std::vector<UserSpec>{
        {"bad", "not an address", {1}}, {"jo", "jo@example.com", {1}}} << QStringList{"jo@example.com"};
}

// The return value is 0 in every row, also when an address is refused: one bad user does not make
// the notice fail.
void TestCrashNotice::recipients()
{
    QFETCH(std::vector<UserSpec>, users);
    QFETCH(QStringList, expected);
    storeUsers(users);
    QCOMPARE(sendCrashNotice(10), 0);
    QCOMPARE(newlySpooledRecipients(), expected);
}

void TestCrashNotice::unusableAddressesToldOncePerNotice()
{
    /* A user file mostly of addresses that cannot be mailed: the good ones
     * are mailed, and the log gets one line per notice, not one per user. */
    const char *bad[] = {"not an address", "x@", "a@b\r\nRCPT TO:<c@d>", "@example.com"};
    std::vector<UserSpec> users;
    users.push_back({"first", "first@example.com", {1}});
    for (int i = 0; i < 2000; ++i)
        users.push_back({"bad", bad[i % 4], {1}});
    // A good address behind all the bad ones proves that the walk reaches the end of the list.
    users.push_back({"last", "last@example.com", {1}});
    storeUsers(users);
    log->clear();
    QCOMPARE(sendCrashNotice(10), 0);
    QCOMPARE(newlySpooledRecipients(), (QStringList{"first@example.com", "last@example.com"}));
    int told = 0, perUser = 0;
    for (const std::string &text : log->take()) {
        // The comparison adds 0 or 1 per logged text, so told counts texts, not occurrences. The
        // number 2000 in the text also proves that the two good users were not counted.
        told += text.find("Crash notice not mailed to 2000 users") != std::string::npos;
        perUser += text.find("Mail not sent") != std::string::npos;
    }
    QCOMPARE(told, 1);
    QCOMPARE(perUser, 0);
}

// The second user has a good address and the right code, so only the choice of file can keep her
// out of the spool.
void TestCrashNotice::onlyFirstUserFileIsRead()
{
    storeUsers({{"first", "first@example.com", {1}}}, "users");
    storeUsers({{"second", "second@example.com", {1}}}, "more users");
    QCOMPARE(sendCrashNotice(0), 0);
    QCOMPARE(newlySpooledRecipients(), QStringList{"first@example.com"});
}

void TestCrashNotice::nothingToDo_data()
{
    QTest::addColumn<bool>("mailServerSet");
    QTest::addColumn<bool>("userFile");
    QTest::addColumn<bool>("usersInFile");
    QTest::newRow("mail server unset") << false << true << true;
    QTest::newRow("no user file") << true << false << false;
    QTest::newRow("empty user list") << true << true << false;
}

void TestCrashNotice::nothingToDo()
{
    QFETCH(bool, mailServerSet);
    QFETCH(bool, userFile);
    QFETCH(bool, usersInFile);
    // With the server unset, the row still stores a subscribed user, so the missing server is the
    // one reason for sending nothing.
    storeSettings(mailServerSet ? "127.0.0.1" : nullptr, nullptr);
    if (userFile)
        storeUsers(usersInFile ? std::vector<UserSpec>{{"kim", "kim@example.com", {1}}} : std::vector<UserSpec>{});
    log->clear();
    QCOMPARE(sendCrashNotice(10), 0);
    QCOMPARE(newlySpooledRecipients(), QStringList());
    // Having nothing to do is no error: the call returns 0 and leaves the log empty, so an
    // installation without mail is not told at each crash.
    QCOMPARE(QString::fromStdString(log->all()), QString());
}

// A subscriber is stored, so there is mail to send and the missing identity is what stops it.
// Unlike the cases of nothingToDo this is reported as a failure, and nobody may have been mailed
// by then.
void TestCrashNotice::missingIdentityFails()
{
    storeUsers({{"lee", "lee@example.com", {1}}});
    deleteAllFiles(TW_PACKET_OEMINFO);
    QCOMPARE(sendCrashNotice(10), -1);
    QCOMPARE(newlySpooledRecipients(), QStringList());
}

/* A loop of crashes every periodMs (count of them), then silence until
 * the end of the run (runMs): which are mailed, and the digests that go
 * out (each a count) when the owner asks at every due time. */
void TestCrashNotice::crashLoop_data()
{
    QTest::addColumn<int>("crashes");
    QTest::addColumn<qint64>("periodMs");
    QTest::addColumn<qint64>("runMs");
    QTest::addColumn<QList<qint64>>("digests");
    const qint64 hour = 3600000;
    /* delay 1 s: quiet 61 s after the last crash */
    QTest::newRow("200 crashes at 1 s: 3 notices, 1 digest") << 200 << qint64(1000) << 2 * hour
                                                            << QList<qint64>{197};
    QTest::newRow("3 crashes: no digest") << 3 << qint64(1000) << 2 * hour << QList<qint64>{};
    QTest::newRow("4 crashes: a digest of 1") << 4 << qint64(1000) << 2 * hour << QList<qint64>{1};
    /* every 30 s for 2.5 h: 300 crashes; digests at the first window's end
     * (from the first notice), the next, then when it stops */
    QTest::newRow("a loop of 2.5 h: one digest an hour") << 300 << qint64(30000) << 4 * hour
                                                        << QList<qint64>{118, 120, 59};
    /* a crash every 20 min stays under 3 an hour */
    QTest::newRow("3 an hour: all mailed") << 9 << qint64(20 * 60000) << 4 * hour << QList<qint64>{};
}

void TestCrashNotice::crashLoop()
{
    QFETCH(int, crashes);
    QFETCH(qint64, periodMs);
    QFETCH(qint64, runMs);
    QFETCH(QList<qint64>, digests);
    const int64_t start = 5000000;   /* any boot-clock value */
    // At most 3 notices in a window of one hour; the loop is over after 61 s without a crash.
    CrashLoop loop(3, 3600000, 61000);
    int mailed = 0, counted = 0;
    QList<qint64> sent;
    qint64 digestTotal = 0;
    // Plays the owner's timer: takes what is due up to and including until. A negative due time
    // means that nothing is pending. It ends only because nextDueMs moves on after each
    // takeDigest, whether or not that gave a digest.
    auto serve = [&](int64_t until) {
        for (int64_t due = loop.nextDueMs(); due >= 0 && due <= until; due = loop.nextDueMs()) {
            CrashDigest d;
            if (loop.takeDigest(due, &d)) {
                sent << d.count;
                digestTotal += d.count;
            }
        }
    };
    for (int i = 0; i < crashes; ++i) {
        const int64_t now = start + i * periodMs;
        // Stops 1 ms short of the crash, so a digest due at the very moment of a crash is taken
        // after it and includes it. The 118 in the data depends on this.
        serve(now - 1);
        (loop.crash(now, 1700000000 + i, i, 0) ? mailed : counted)++;
    }
    QCOMPARE(mailed + counted, crashes);
    // The loop state must hold exactly when some crash was counted instead of mailed; three mailed
    // crashes alone are not a loop.
    QVERIFY(loop.inLoop(start + (crashes - 1) * periodMs) == (counted > 0));
    serve(start + runMs);
    QCOMPARE(sent, digests);
    QCOMPARE(digestTotal, qint64(counted));   /* every counted crash is in a digest */
    QCOMPARE(loop.nextDueMs(), int64_t(-1));
    QVERIFY(!loop.inLoop(start + runMs));
}

void TestCrashNotice::crashLoopGoesQuietAndStartsAfresh()
{
    CrashLoop loop(3, 3600000, 61000);
    for (int i = 0; i < 5; ++i)
        loop.crash(1000 * i, 1700000000 + i, 3, 0);
    // The window counts mailed and unmailed crashes alike, whereas the digest below holds just the
    // 2 that were not mailed.
    QCOMPARE(loop.crashesInWindow(4000), 5);
    CrashDigest d;
    QVERIFY(!loop.takeDigest(60000, &d));   /* not quiet yet, window not over */
    // The last crash was at 4000 ms, so 61 s of quiet end at 65000 ms. At 60000 ms, tried above,
    // only 56 s had passed.
    QVERIFY(loop.takeDigest(4000 + 61000, &d));
    QCOMPARE(d.count, int64_t(2));
    QCOMPARE(d.firstTime, int64_t(1700000003));
    QCOMPARE(d.lastTime, int64_t(1700000004));
    QCOMPARE(d.lastCode, int64_t(3));
    QVERIFY(d.loopEnded);
    QVERIFY(!loop.inLoop(65000));
    /* Past the window the next crash is news again. */
    QVERIFY(loop.crash(3700000, 1700003700, 1, 0));
    QCOMPARE(loop.crashesInWindow(3700000), 1);
}

void TestCrashNotice::digestText()
{
    CrashDigest d;
    d.count = 197;
    d.firstTime = 1700000003;
    d.lastTime = 1700000199;
    d.lastCode = -1;
    // A signal other than 0 takes precedence over the exit code, so the -1 above must not show up
    // in the text.
    d.lastSignal = 11;
    char subject[CrashSubjectSize];
    crashDigestSubject(subject, sizeof subject, "Corvane", "HOST", d.count);
    QCOMPARE(QByteArray(subject), QByteArray("Corvane on HOST: 197 more crashes"));
    TW_MemBuf *buf = TW_MemBufInit();
    QVERIFY(buf);
    appendCrashDigestBody(buf, "Corvane", "HOST", d, 1);
    const QString text = QString::fromUtf8(TW_MemBufPtr(buf));
    TW_MemBufFree(buf);
    // The comparison stops right before the time of the first crash, so no form of date or time
    // zone is pinned here.
    QVERIFY2(text.startsWith("The Corvane 5.2 server running on HOST is in a crash loop: it shut down unexpectedly "
                             "197 more times since the last notice, first at "),
             qPrintable(text));
    QVERIFY2(text.contains("The last one was killed by signal 11.\n"), qPrintable(text));
    QVERIFY2(text.contains("It is still being restarted 1 seconds after each crash.\n"), qPrintable(text));
    QVERIFY(text.endsWith("\nRegards,\n\nCorvane 5.2\n"));
    // The second body takes the other branches: the loop is over, and signal 0 makes the exit
    // status the reported cause.
    d.loopEnded = true;
    d.lastSignal = 0;
    d.lastCode = 2;
    buf = TW_MemBufInit();
    appendCrashDigestBody(buf, "Corvane", "HOST", d, 10);
    const QString ended = QString::fromUtf8(TW_MemBufPtr(buf));
    TW_MemBufFree(buf);
    QVERIFY2(ended.contains("The last one ended with exit status 2.\n"), qPrintable(ended));
    QVERIFY2(ended.contains("It has not crashed since"), qPrintable(ended));
}

// Digests follow the same subscription as notices: code 1 gets the mail, code 2 does not.
void TestCrashNotice::digestGoesToTheSubscribers()
{
    storeUsers({{"kim", "kim@example.com", {1}}, {"lee", "lee@example.com", {2}}});
    CrashDigest d;
    d.count = 4;
    QCOMPARE(sendCrashDigest(d, 10), 0);
    QCOMPARE(newlySpooledRecipients(), QStringList{"kim@example.com"});
}

QTEST_APPLESS_MAIN(TestCrashNotice)
#include "test_crashnotice.moc"
