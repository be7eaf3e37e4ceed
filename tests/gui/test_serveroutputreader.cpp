/*
 * The reader threads on real pipes: every line is logged and parsed whole
 * however the server's writes and the reads cut it and however long the
 * server pauses within a line; a line longer than the longest is logged
 * in marked pieces, nothing of it lost. The tagged lines leave one batch
 * of state, bounded, with one notification per take; the drain is
 * reported, never waited for, and comes after the last tag; a reader
 * with its logger stuck in the log is retired without waiting.
 */
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console_installation.h"
#include "consoleconstants.h"
#include "log_capture.h"
#include "serveroutputreader.h"
#include "twplatform.h"

namespace {

/* Numbered lines of length bytes with their LF, up to bytes in all. */
QByteArray numberedLines(int length, int bytes)
{
    QByteArray all;
    for (int i = 0; all.size() + length <= bytes; ++i) {
        QByteArray line = "line " + QByteArray::number(i) + ' ';
        all += line + QByteArray(length - 1 - line.size(), 'x') + '\n';
    }
    return all;
}

/* The lines a chunk's text gives the log (the last without LF too). */
std::vector<std::string> linesOf(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    if (text.endsWith('\n'))
        lines.removeLast();
    std::vector<std::string> out;
    for (const QByteArray &line : lines)
        out.push_back(line.toStdString());
    return out;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

/* A reader on its pipes, and what it logs of standard output. */
struct ReaderUnderTest {
    LogCapture log{kServerOutputSource, "stdout"};
    std::shared_ptr<ServerOutputCounts> counts = std::make_shared<ServerOutputCounts>();
    ServerOutputReader reader{counts, [] {}, [] {}};

    /* The server has exited: everything is logged when this returns. */
    bool drain()
    {
        reader.finish();
        return reader.waitDrained(10000);
    }

    std::string lastLogged()
    {
        const std::vector<std::string> logged = log.messages();
        return logged.empty() ? std::string() : logged.back();
    }
};

/* text padded to 512 KiB with y's, ending in the line cut (no LF): every
 * read of it is full, whatever power of two up to that size a read takes. */
QByteArray endingInFullReads(QByteArray text, const QByteArray &cut)
{
    return text + QByteArray(512 * 1024 - text.size() - cut.size(), 'y') + cut;
}

/* Bytes still in a pipe, asked at either end. */
int pipeHolds(int fd)
{
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

/* Writes text in the pieces that cuts (ascending offsets) leave, each one
 * only after the reader has taken all before it, and pauseMs later: every
 * cut is where a read ends. */
bool writeInPieces(int fd, const QByteArray &text, const std::vector<int> &cuts, int pauseMs)
{
    int from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const int to = i < cuts.size() ? cuts[i] : int(text.size());
        if (!writeAll(fd, text.mid(from, to - from)))
            return false;
        from = to;
        QElapsedTimer waited;
        waited.start();
        while (pipeHolds(fd) > 0) {
            if (waited.elapsed() > 10000)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (pauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

/* A server's output, and what it must leave: the lines its stream's log
 * holds and, on standard output, the state of its tags. */
struct Output {
    bool tagsApply = true;
    QByteArray text;
    std::vector<std::string> logged;
    bool hasStep = false;
    int step = 0;
    ServerOutputBatch::StatusBar statusBar = ServerOutputBatch::StatusBar::Unchanged;
    QString statusBarText, speed;
    QStringList errors;

    /* Free text; one longer than the longest line is logged in pieces,
     * each after the first marked. */
    Output &line(const QByteArray &l)
    {
        text += l + '\n';
        const std::string all = l.toStdString(), mark = kServerOutputContinuedMark;
        logged.push_back(all.substr(0, kServerOutputLineBytes));
        for (size_t at = kServerOutputLineBytes; at < all.size(); at += kServerOutputLineBytes - mark.size())
            logged.push_back(mark + all.substr(at, kServerOutputLineBytes - mark.size()));
        return *this;
    }
    Output &progress(int value)
    {
        const QByteArray l = "<progress = " + QByteArray::number(value) + ">";
        if (!tagsApply)
            return line(l);
        text += l + '\n';
        hasStep = true;
        step = value;
        if (value < 0)
            statusBar = ServerOutputBatch::StatusBar::Clear;
        return *this;
    }
    Output &status(const QByteArray &value) { return shown("<status = " + value + ">", value); }
    Output &error(const QByteArray &value)
    {
        if (tagsApply) {
            errors << QString::fromLatin1(value);
            logged.push_back("Server error: " + value.toStdString());
        }
        return shown("<error = " + value + ">", value);
    }
    Output &speedLine(const QByteArray &value)
    {
        const QByteArray l = "<speed = " + value + ">";
        if (!tagsApply)
            return line(l);
        text += l + '\n';
        speed = QString::fromLatin1(value);
        return *this;
    }
    /* The last line, without LF: logged when the output ends. */
    Output &unended(const QByteArray &l)
    {
        text += l;
        logged.push_back(l.toStdString());
        return *this;
    }

private:
    Output &shown(const QByteArray &l, const QByteArray &value)
    {
        if (!tagsApply)
            return line(l);
        text += l + '\n';
        statusBar = ServerOutputBatch::StatusBar::Show;
        statusBarText = QString::fromLatin1(value);
        return *this;
    }
};

/* A short output with every kind of line, and CR LF, an empty line and
 * a tag that is not at a line's start. */
Output shortOutput(bool tagsApply)
{
    Output o;
    o.tagsApply = tagsApply;
    o.line("starting").progress(3).status("loading fonts").line("free <progress = 4> not at its start");
    o.line("").line("ended by CR LF\r").progress(10).speedLine("12 MB/s").error("disk full");
    o.progress(-1).status("ready").line("done");
    o.unended("no LF at the end");
    return o;
}

/* Many lines of random length, about 5 % tagged, and one line longer than
 * the longest. */
Output longOutput(bool tagsApply)
{
    std::mt19937 random(24);
    Output o;
    o.tagsApply = tagsApply;
    for (int i = 0; i < 4000; ++i) {
        const int kind = int(random() % 100);
        const QByteArray n = QByteArray::number(i);
        if (kind == 0)
            o.progress(int(random() % 12) - 1);
        else if (kind == 1)
            o.status("status " + n);
        else if (kind == 2)
            o.speedLine(n + " pages/min");
        else if (kind == 3)
            o.error("error " + n);
        else if (kind == 4)
            o.progress(int(random() % 11));
        else
            o.line("line " + n + ' ' + QByteArray(int(random() % 120), char('a' + i % 26)));
        if (i == 2000)
            o.line(QByteArray(150000, 'L'));
    }
    return o;
}

/* Random cuts: count distinct offsets inside text. */
std::vector<int> randomCuts(const QByteArray &text, int count)
{
    std::mt19937 random(2024);
    std::vector<int> cuts;
    for (int i = 0; i < count; ++i)
        cuts.push_back(1 + int(random() % uint32_t(text.size() - 1)));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

std::vector<int> everyOffset(const QByteArray &text)
{
    std::vector<int> cuts;
    for (int i = 1; i < text.size(); ++i)
        cuts.push_back(i);
    return cuts;
}

/* A log client that holds every line of the server's output while held:
 * a log on a stalled disk. */
class HeldLog {
public:
    HeldLog() : id(LogErrorAddClient(&HeldLog::client, this)) {}
    ~HeldLog()
    {
        release();
        LogErrorRemoveClient(id);
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = false;
        }
        released.notify_all();
    }
    bool entered() { return inside.load(); }
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return logged;
    }

private:
    static int client(void *self, const char *source, const char *, const char *text)
    {
        auto *log = static_cast<HeldLog *>(self);
        if (std::strcmp(source, kServerOutputSource) != 0)
            return 0;
        std::unique_lock<std::mutex> lock(log->mutex);
        log->inside.store(true);
        log->released.wait(lock, [log] { return !log->held; });
        log->logged.push_back(text);
        return 0;
    }

    std::mutex mutex;
    std::condition_variable released;
    bool held = true;
    std::atomic<bool> inside{false};
    std::vector<std::string> logged;
    int id;
};

/* The reader's end of the pipe is closed: it is gone. */
bool readingEndClosed(int serverEnd)
{
    pollfd p{serverEnd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

} // namespace

class TestServerOutputReader : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(installation.enter()); }
    void cleanupTestCase() { installation.leave(); }

    void writtenAtOnceIsOneChunk_data();
    void writtenAtOnceIsOneChunk();
    void cutLineWaitsForItsEnd();
    void lineOfAStalledServerIsLoggedInPieces_data();
    void lineOfAStalledServerIsLoggedInPieces();
    void nulDropsTheRestOfItsReadAndKeepsNothing();
    void lineLongerThanThePipeIsCutAndKept();
    void bothStreamsAtOnceKeepTheirLines();
    void linesStayWholeHoweverWritten_data();
    void linesStayWholeHoweverWritten();
    void batchFoldsTheTaggedLines_data();
    void batchFoldsTheTaggedLines();
    void errorsPastTheBoundAreCounted_data();
    void errorsPastTheBoundAreCounted();
    void notifiedOncePerTake();
    void drainedComesAfterTheLastTag();
    void finishWaitsForNothingWhileTheLogIsHeld();
    void drainLeavesAChildThatGoesOnWriting();
    void retireWaitsForNothingWhileTheLogIsHeld();

private:
    ConsoleInstallation installation;
};

void TestServerOutputReader::writtenAtOnceIsOneChunk_data()
{
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QStringList>("events");

    QTest::newRow("many reads of 100-byte lines") << numberedLines(100, 900000) << QStringList{};
    {
        /* The longest whole lines, in a row: the end of every read cuts one. */
        QByteArray text;
        for (char c = 'a'; c < 'g'; ++c)
            text += QByteArray(int(kServerOutputLineBytes), c) + '\n';
        QTest::newRow("longest whole lines across reads") << text + "last, without LF" << QStringList{};
    }
    {
        /* A tag line across every 64 KiB boundary: across the end of a
         * read, whatever power of two of that size a read takes. */
        QByteArray text;
        QStringList tags;
        for (int boundary = 65536; boundary <= 512 * 1024; boundary += 65536) {
            QByteArray filler = numberedLines(80, boundary - 10 - text.size());
            const int pad = boundary - 10 - int(text.size() + filler.size());
            text += filler + (pad > 0 ? QByteArray(pad - 1, 'p') + '\n' : QByteArray());
            text += "<error = across " + QByteArray::number(boundary) + ">\n";
            tags << QStringLiteral("error across %1").arg(boundary);
        }
        QTest::newRow("tag lines across the ends of reads") << text + "done\n" << tags;
    }
}

/* Written before the reader starts, so that all of it is in the pipe at
 * once: the log holds exactly its lines, whole. */
void TestServerOutputReader::writtenAtOnceIsOneChunk()
{
    QFETCH(QByteArray, written);
    QFETCH(QStringList, events);

    ReaderUnderTest t;
    QVERIFY(t.reader.serverStdout() >= 0);
    if (::fcntl(t.reader.serverStdout(), F_GETPIPE_SZ) < written.size())
        QSKIP("the pipe could not be enlarged to hold the text at once");
    QVERIFY(writeAll(t.reader.serverStdout(), written));
    t.reader.closeServerEnds();
    QVERIFY(t.reader.start());
    QVERIFY(t.drain());

    std::vector<std::string> expected;
    QStringList seen;
    qint64 freeLines = 0;
    for (const std::string &line : linesOf(written)) {
        const bool error = line.rfind("<error = ", 0) == 0;
        freeLines += error ? 0 : 1;
        /* "<error = " + value + ">" */
        expected.push_back(error ? "Server error: " + line.substr(9, line.size() - 10) : line);
    }
    ServerOutputBatch batch;
    if (t.reader.takeBatch(&batch))
        for (const QString &error : std::as_const(batch.errors))
            seen << "error " + error;
    QCOMPARE(seen, events);
    const std::vector<std::string> logged = t.log.messages();
    QCOMPARE(logged.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        if (logged[i] != expected[i])
            QFAIL(qPrintable(QStringLiteral("line %1: %2 bytes logged, %3 written")
                                 .arg(i).arg(logged[i].size()).arg(expected[i].size())));
    }
    QCOMPARE(t.counts->lines.load(), freeLines);
}

/* A server that stops in the middle of a line, just where a full read
 * ends: the piece waits for the rest of its line, which the server writes
 * later; the log holds the line whole. */
void TestServerOutputReader::cutLineWaitsForItsEnd()
{
    ReaderUnderTest t;
    QVERIFY(t.reader.start());
    const QByteArray block = endingInFullReads(numberedLines(100, 512 * 1024 - 100), "piece");
    QVERIFY(writeAll(t.reader.serverStdout(), block));
    const qint64 wholeLines = qint64(linesOf(block).size()) - 1;
    QTRY_COMPARE_WITH_TIMEOUT(t.counts->lines.load(), wholeLines, 5000);
    const std::string cut = linesOf(block).back();
    QTest::qWait(50);
    QVERIFY(t.lastLogged() != cut);

    QVERIFY(writeAll(t.reader.serverStdout(), " and the rest of it\n"));
    QTRY_COMPARE_WITH_TIMEOUT(t.lastLogged(), cut + " and the rest of it", 5000);
    t.reader.closeServerEnds();
    QVERIFY(t.drain());
    QCOMPARE(t.log.messages().size(), linesOf(block).size());
}

void TestServerOutputReader::lineOfAStalledServerIsLoggedInPieces_data()
{
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<std::vector<std::string>>("logged");

    const std::string mark = kServerOutputContinuedMark;
    QTest::newRow("the rest of the line") << QByteArray("the answer\nnext\n")
                                          << std::vector<std::string>{"prompt> ", mark + "the answer", "next"};
    QTest::newRow("its end alone") << QByteArray("\nnext\n") << std::vector<std::string>{"prompt> ", "next"};
}

/* A server silent within a line for long (a prompt): what it wrote is
 * logged while it waits; what follows continues the line, marked. */
void TestServerOutputReader::lineOfAStalledServerIsLoggedInPieces()
{
    QFETCH(QByteArray, after);
    QFETCH(std::vector<std::string>, logged);

    ReaderUnderTest t;
    QVERIFY(t.reader.start());
    QVERIFY(writeAll(t.reader.serverStdout(), "prompt> "));
    QTRY_COMPARE_WITH_TIMEOUT(t.lastLogged(), std::string("prompt> "), 10000);
    QVERIFY(writeAll(t.reader.serverStdout(), after));
    t.reader.closeServerEnds();
    QVERIFY(t.drain());
    QCOMPARE(t.log.messages(), logged);
}

/* A NUL near the end of a full read: what follows it in that read is no
 * text, so the line the read's end cuts is not kept for the next one. */
void TestServerOutputReader::nulDropsTheRestOfItsReadAndKeepsNothing()
{
    ReaderUnderTest t;
    QVERIFY(t.reader.start());
    const QByteArray before = numberedLines(100, 512 * 1024 - 200);
    const QByteArray block = endingInFullReads(before + "lost" + QByteArray(1, '\0') + "lost too\n", "piece");
    QVERIFY(writeAll(t.reader.serverStdout(), block));
    QTRY_COMPARE_WITH_TIMEOUT(t.lastLogged(), std::string("lost"), 5000);
    QVERIFY(writeAll(t.reader.serverStdout(), "next\n"));
    QTRY_COMPARE_WITH_TIMEOUT(t.lastLogged(), std::string("next"), 5000);
    t.reader.closeServerEnds();
    QVERIFY(t.drain());
    const std::vector<std::string> logged = t.log.messages();
    QCOMPARE(logged.size(), linesOf(before).size() + 2);
    QCOMPARE(logged[logged.size() - 3], linesOf(before).back());
}

/* Longer than the pipe holds, so written while the reader reads: logged
 * in pieces of at most the longest line, each after the first marked,
 * and every byte logged in order. */
void TestServerOutputReader::lineLongerThanThePipeIsCutAndKept()
{
    ReaderUnderTest t;
    QVERIFY(t.reader.start());
    QByteArray line(3 << 20, 'z');
    for (int i = 0; i < line.size(); i += 4099)
        line[i] = char('a' + i % 23);   /* pieces out of order would show */
    bool written = false;
    std::thread server([&] {
        written = writeAll(t.reader.serverStdout(), line + "\nnext\n");
        t.reader.closeServerEnds();
    });
    server.join();
    QVERIFY(t.drain());
    QVERIFY(written);

    std::vector<std::string> logged = t.log.messages();
    QCOMPARE(logged.back(), std::string("next"));
    logged.pop_back();
    const std::string mark = kServerOutputContinuedMark;
    QCOMPARE(logged.size(), (size_t(line.size()) - mark.size() - 1) / (kServerOutputLineBytes - mark.size()) + 1);
    std::string joined;
    for (size_t i = 0; i < logged.size(); ++i) {
        const std::string &piece = logged[i];
        QVERIFY2(piece.size() <= kServerOutputLineBytes, qPrintable(QString::number(piece.size())));
        if (i > 0) {
            QVERIFY2(piece.compare(0, mark.size(), mark) == 0, qPrintable(QStringLiteral("piece %1").arg(i)));
            joined += piece.substr(mark.size());
        } else {
            joined += piece;
        }
    }
    QVERIFY(joined == line.toStdString());
}

/* Both streams in their pipes at once, so that the reader takes a read
 * of each in turn: the longest whole line on standard output, while
 * the reads of standard error cut its lines and keep the pieces. Neither
 * stream's kept line may harm the other's. */
void TestServerOutputReader::bothStreamsAtOnceKeepTheirLines()
{
    ReaderUnderTest t;
    LogCapture errors{kServerOutputSource, "stderr"};
    const QByteArray out = QByteArray(int(kServerOutputLineBytes), 'o') + "\nafter the long line\n";
    const QByteArray err = numberedLines(100, 600000);
    if (::fcntl(t.reader.serverStderr(), F_GETPIPE_SZ) < err.size())
        QSKIP("the pipe could not be enlarged to hold the text at once");
    QVERIFY(writeAll(t.reader.serverStdout(), out));
    QVERIFY(writeAll(t.reader.serverStderr(), err));
    t.reader.closeServerEnds();
    QVERIFY(t.reader.start());
    /* Read while running, not finishing, which drains one stream first. */
    const qint64 lines = qint64(linesOf(out).size() + linesOf(err).size());
    QTRY_COMPARE_WITH_TIMEOUT(t.counts->lines.load(), lines, 5000);
    QVERIFY(t.drain());

    QVERIFY(t.log.messages() == linesOf(out));
    const std::vector<std::string> logged = errors.messages(), expected = linesOf(err);
    QCOMPARE(logged.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        QVERIFY2(logged[i] == expected[i], qPrintable(QStringLiteral("standard error, line %1").arg(i)));
}

void TestServerOutputReader::linesStayWholeHoweverWritten_data()
{
    QTest::addColumn<int>("stream");
    QTest::addColumn<bool>("everyByte");   /* else random cuts */
    QTest::addColumn<int>("pauseMs");

    for (int stream : {0, 1}) {
        const char *name = stream == 0 ? "stdout" : "stderr";
        QTest::addRow("%s, cut at every byte", name) << stream << true << 0;
        QTest::addRow("%s, cut at random", name) << stream << false << 0;
        QTest::addRow("%s, cut at random, pauses", name) << stream << false << 15;
    }
}

/* Each cut ends a read of its own (the writer waits until the reader has
 * taken the piece before it): every line is logged and parsed whole. */
void TestServerOutputReader::linesStayWholeHoweverWritten()
{
    QFETCH(int, stream);
    QFETCH(bool, everyByte);
    QFETCH(int, pauseMs);

    const Output o = everyByte ? shortOutput(stream == 0) : longOutput(stream == 0);
    const std::vector<int> cuts = everyByte ? everyOffset(o.text) : randomCuts(o.text, 120);
    LogCapture log{kServerOutputSource, stream == 0 ? "stdout" : "stderr"};
    std::shared_ptr<ServerOutputCounts> counts = std::make_shared<ServerOutputCounts>();
    ServerOutputReader reader{counts, [] {}, [] {}};
    QVERIFY(reader.start());
    QVERIFY(writeInPieces(stream == 0 ? reader.serverStdout() : reader.serverStderr(), o.text, cuts, pauseMs));
    reader.closeServerEnds();
    reader.finish();
    QVERIFY(reader.waitDrained(10000));

    const std::vector<std::string> logged = log.messages();
    for (size_t i = 0; i < std::min(logged.size(), o.logged.size()); ++i)
        QVERIFY2(logged[i] == o.logged[i], qPrintable(QStringLiteral("line %1: \"%2\", expected \"%3\"")
                                                          .arg(i)
                                                          .arg(QString::fromStdString(logged[i].substr(0, 80)))
                                                          .arg(QString::fromStdString(o.logged[i].substr(0, 80)))));
    QCOMPARE(logged.size(), o.logged.size());

    ServerOutputBatch batch;
    QCOMPARE(reader.takeBatch(&batch), stream == 0);
    QCOMPARE(batch.hasStep, o.hasStep);
    QCOMPARE(batch.step, o.step);
    QCOMPARE(batch.statusBar, o.statusBar);
    QCOMPARE(batch.statusBarText, o.statusBarText);
    QCOMPARE(batch.speed, o.speed);
    QCOMPARE(batch.errors, o.errors);
}

void TestServerOutputReader::batchFoldsTheTaggedLines_data()
{
    using Bar = ServerOutputBatch::StatusBar;
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<int>("step");          /* -99: no step */
    QTest::addColumn<bool>("passedComplete");
    QTest::addColumn<bool>("passedUptimeRestart");
    QTest::addColumn<Bar>("statusBar");
    QTest::addColumn<QString>("statusBarText");
    QTest::addColumn<QString>("speed");     /* "-": none */
    QTest::addColumn<QStringList>("errors");

    QTest::newRow("the last step, ten passed")
        << QByteArray("<progress = 3>\n<progress = 10>\n<progress = 5>\n") << 5 << false << true << Bar::Unchanged
        << QString() << "-" << QStringList{};
    QTest::newRow("a step past the bar's range replaces none")
        << QByteArray("<progress = 7>\n<progress = 42>\n<progress = -5>\n<progress = 12>\n") << -5 << true
        << false << Bar::Clear << QString() << "-" << QStringList{};
    QTest::newRow("a step past the bar's range, alone")
        << QByteArray("<progress = 42>\n") << 42 << false << false << Bar::Unchanged << QString() << "-"
        << QStringList{};
    QTest::newRow("completion clears the status before it")
        << QByteArray("<status = loading>\n<progress = -1>\n") << -1 << true << false << Bar::Clear << QString()
        << "-" << QStringList{};
    QTest::newRow("a status after completion shows")
        << QByteArray("<progress = -1>\n<progress = 11>\n<status = up>\n") << 11 << true << false << Bar::Show
        << "up" << "-" << QStringList{};
    QTest::newRow("errors in order, the last status line wins")
        << QByteArray("<error = first>\n<status = between>\n<speed = 1>\n<error = second>\n<speed = 2 MB/s>\n")
        << -99 << false << false << Bar::Show << "second" << "2 MB/s" << QStringList{"first", "second"};
    QTest::newRow("a status after the last error wins")
        << QByteArray("<error = fatal>\n<status = cleaning up>\n") << -99 << false << false << Bar::Show
        << "cleaning up" << "-" << QStringList{"fatal"};
}

/* Written at once, taken once: the state the lines leave. */
void TestServerOutputReader::batchFoldsTheTaggedLines()
{
    QFETCH(QByteArray, written);
    QFETCH(int, step);
    QFETCH(bool, passedComplete);
    QFETCH(bool, passedUptimeRestart);
    QFETCH(ServerOutputBatch::StatusBar, statusBar);
    QFETCH(QString, statusBarText);
    QFETCH(QString, speed);
    QFETCH(QStringList, errors);

    ReaderUnderTest t;
    QVERIFY(writeAll(t.reader.serverStdout(), "free text first\n" + written + "free text last\n"));
    t.reader.closeServerEnds();
    QVERIFY(t.reader.start());
    QVERIFY(t.drain());

    ServerOutputBatch batch;
    QVERIFY(t.reader.takeBatch(&batch));
    QCOMPARE(batch.hasStep, step != -99);
    if (batch.hasStep)
        QCOMPARE(batch.step, step);
    QCOMPARE(batch.passedComplete, passedComplete);
    QCOMPARE(batch.passedUptimeRestart, passedUptimeRestart);
    QCOMPARE(batch.statusBar, statusBar);
    QCOMPARE(batch.statusBarText, statusBarText);
    QCOMPARE(batch.hasSpeed, speed != "-");
    if (batch.hasSpeed)
        QCOMPARE(batch.speed, speed);
    QCOMPARE(batch.errors, errors);
    QCOMPARE(batch.errorsOmitted, qint64(0));
    QVERIFY(!t.reader.takeBatch(&batch));   /* taken: nothing changed since */
}

void TestServerOutputReader::errorsPastTheBoundAreCounted_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("kept");

    QTest::newRow("many short") << kServerOutputErrors + 500 << 20 << kServerOutputErrors;
    QTest::newRow("few long") << 40 << 60000 << int(kServerOutputErrorChars / 60000);
}

/* The batch keeps the first error lines up to its bound and counts the
 * rest; the log has every one; a take starts the bound again. */
void TestServerOutputReader::errorsPastTheBoundAreCounted()
{
    QFETCH(int, lines);
    QFETCH(int, length);
    QFETCH(int, kept);

    ReaderUnderTest t;
    QVERIFY(t.reader.start());
    QByteArray text;
    for (int i = 0; i < lines; ++i) {
        const QByteArray n = QByteArray::number(i) + ' ';
        text += "<error = " + n + QByteArray(length - n.size(), 'e') + ">\n";
    }
    std::thread server([&] { writeAll(t.reader.serverStdout(), text); });
    server.join();
    QTRY_COMPARE_WITH_TIMEOUT(t.log.messages().size(), size_t(lines), 10000);
    ServerOutputBatch batch;
    QVERIFY(t.reader.takeBatch(&batch));
    QCOMPARE(batch.errors.size(), qsizetype(kept));
    QCOMPARE(batch.errorsOmitted, qint64(lines - kept));
    for (int i = 0; i < kept; ++i)
        QVERIFY(batch.errors[i].startsWith(QString::number(i) + ' '));

    QVERIFY(writeAll(t.reader.serverStdout(), "<error = after the take>\n"));
    t.reader.closeServerEnds();
    QVERIFY(t.drain());
    QVERIFY(t.reader.takeBatch(&batch));
    QCOMPARE(batch.errors, QStringList{"after the take"});
    QCOMPARE(batch.errorsOmitted, qint64(0));
}

/* However many tagged lines come, one notification until the window takes
 * the batch; free text alone tells it nothing. */
void TestServerOutputReader::notifiedOncePerTake()
{
    LogCapture log{kServerOutputSource, "stdout"};
    std::shared_ptr<ServerOutputCounts> counts = std::make_shared<ServerOutputCounts>();
    std::atomic<int> notified{0};
    ServerOutputReader reader{counts, [&] { ++notified; }, [] {}};
    QVERIFY(reader.start());
    const int out = reader.serverStdout();
    auto written = [&](const QByteArray &text, const std::string &marker) {
        return writeAll(out, text + QByteArray::fromStdString(marker) + '\n');
    };
    auto logged = [&](const std::string &marker) {
        const std::vector<std::string> m = log.messages();
        return !m.empty() && m.back() == marker;
    };

    QVERIFY(written("<progress = 1>\n", "m1"));
    QTRY_VERIFY_WITH_TIMEOUT(logged("m1"), 5000);
    QVERIFY(written("<progress = 2>\n<status = s>\n", "m2"));
    QTRY_VERIFY_WITH_TIMEOUT(logged("m2"), 5000);
    QCOMPARE(notified.load(), 1);

    ServerOutputBatch batch;
    QVERIFY(reader.takeBatch(&batch));
    QCOMPARE(batch.step, 2);
    QVERIFY(written("", "free text alone"));
    QTRY_VERIFY_WITH_TIMEOUT(logged("free text alone"), 5000);
    QCOMPARE(notified.load(), 1);
    QVERIFY(!reader.takeBatch(&batch));
    QVERIFY(written("<speed = 3>\n", "m3"));
    QTRY_VERIFY_WITH_TIMEOUT(logged("m3"), 5000);
    QCOMPARE(notified.load(), 2);
    reader.closeServerEnds();
    reader.finish();
    QVERIFY(reader.waitDrained(10000));
}

/* An error line then the exit at once, as a server reports a fatal error:
 * when drained is called, the error is in the batch and the reader says
 * it is drained (what the call posts must find it so), every time. */
void TestServerOutputReader::drainedComesAfterTheLastTag()
{
    for (int round = 0; round < 20; ++round) {
        std::shared_ptr<ServerOutputCounts> counts = std::make_shared<ServerOutputCounts>();
        std::atomic<int> drainedCalls{0};
        QStringList errorsAtDrain;
        bool drainedWithin = false;
        std::unique_ptr<ServerOutputReader> reader;
        reader = std::make_unique<ServerOutputReader>(counts, [] {}, [&] {
            drainedWithin = reader->waitDrained(0);
            ServerOutputBatch batch;
            if (reader->takeBatch(&batch))
                errorsAtDrain = batch.errors;
            ++drainedCalls;   /* last: what it set is seen once this is */
        });
        QVERIFY(reader->start());
        QVERIFY(writeAll(reader->serverStdout(), numberedLines(80, 200000) + "<error = fatal>\n"));
        reader->closeServerEnds();
        reader->finish();
        reader->finish();   /* once is enough; twice changes nothing */
        QVERIFY(reader->waitDrained(10000));
        /* Drained is said before the call, which may still run. */
        QTRY_COMPARE_WITH_TIMEOUT(drainedCalls.load(), 1, 10000);
        QVERIFY(drainedWithin);
        QCOMPARE(errorsAtDrain, QStringList{"fatal"});
        reader.reset();   /* a second call under way is waited for */
        QCOMPARE(drainedCalls.load(), 1);
    }
}

/* The log's disk stalls: finish() comes back at once (the test would hang
 * here otherwise), the drain waits for the log, then is reported once
 * with every line logged. */
void TestServerOutputReader::finishWaitsForNothingWhileTheLogIsHeld()
{
    HeldLog held;
    std::shared_ptr<ServerOutputCounts> counts = std::make_shared<ServerOutputCounts>();
    std::atomic<int> drainedCalls{0};
    ServerOutputReader reader{counts, [] {}, [&] { ++drainedCalls; }};
    QVERIFY(writeAll(reader.serverStdout(), "first\nsecond\n<status = last>\n"));
    QVERIFY(reader.start());
    QTRY_VERIFY_WITH_TIMEOUT(held.entered(), 5000);
    reader.finish();
    QVERIFY(!reader.waitDrained(100));
    QCOMPARE(drainedCalls.load(), 0);
    held.release();
    QVERIFY(reader.waitDrained(10000));
    QTRY_COMPARE_WITH_TIMEOUT(drainedCalls.load(), 1, 10000);   /* the call may follow */
    QCOMPARE(held.texts(), (std::vector<std::string>{"first", "second"}));
    ServerOutputBatch batch;
    QVERIFY(reader.takeBatch(&batch));
    QCOMPARE(batch.statusBarText, QStringLiteral("last"));
}

/* A child of the server keeps its output open and goes on writing after
 * the server's exit: the drain takes what was there and ends; the child
 * then finds no reader; every line logged is whole but a last one cut
 * where the drain ended. */
void TestServerOutputReader::drainLeavesAChildThatGoesOnWriting()
{
    TWPlatformIgnoreBrokenPipes();
    ReaderUnderTest t;
    const int child = ::dup(t.reader.serverStdout());
    QVERIFY(child >= 0);
    t.reader.closeServerEnds();
    QVERIFY(t.reader.start());
    std::atomic<bool> childFailed{false};
    /* Without blocking: a reader that kept the pipe open would fail the
     * test, not hang it. */
    QVERIFY(::fcntl(child, F_SETFL, O_NONBLOCK) == 0);
    std::thread writer([&] {
        const QByteArray line = "a line of the child's " + QByteArray(50, 'c') + '\n';
        QElapsedTimer running;
        running.start();
        for (qsizetype done = 0; running.elapsed() < 20000;) {
            const ssize_t n = ::write(child, line.constData() + done, size_t(line.size() - done));
            if (n > 0) {
                done = (done + n) % line.size();
            } else if (errno == EPIPE) {
                childFailed = true;
                return;
            } else {
                pollfd p{child, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    });
    QTRY_VERIFY_WITH_TIMEOUT(t.counts->lines.load() > 1000, 5000);
    const bool drained = t.drain();
    writer.join();
    ::close(child);
    QVERIFY(drained);
    QVERIFY(childFailed.load());
    /* The last may be the start of a line the drain's end cut. */
    const std::string whole = "a line of the child's " + std::string(50, 'c');
    const std::vector<std::string> logged = t.log.messages();
    for (size_t i = 0; i < logged.size(); ++i)
        QVERIFY2(logged[i] == whole || (i + 1 == logged.size() && whole.rfind(logged[i], 0) == 0),
                 qPrintable(QStringLiteral("line %1 of %2").arg(i).arg(logged.size())));
}

/* A restart while the log is stalled: retire() comes back at once, the
 * reader logs what it had read once the log goes on, calls nothing of
 * its owner's any more, and ends by itself. */
void TestServerOutputReader::retireWaitsForNothingWhileTheLogIsHeld()
{
    HeldLog held;
    auto counts = std::make_shared<ServerOutputCounts>();   /* the retired reader keeps its share */
    static std::atomic<int> calls{0};
    auto reader = std::make_unique<ServerOutputReader>(counts, [] { ++calls; }, [] { ++calls; });
    const int serverEnd = ::dup(reader->serverStdout());
    QVERIFY(serverEnd >= 0);
    QVERIFY(writeAll(serverEnd, "first\n<status = after it>\n"));
    QVERIFY(reader->start());
    QTRY_VERIFY_WITH_TIMEOUT(held.entered(), 5000);
    ServerOutputReader::retire(std::move(reader));
    QVERIFY(!reader);
    held.release();
    QTRY_VERIFY_WITH_TIMEOUT(readingEndClosed(serverEnd), 10000);
    ::close(serverEnd);
    QCOMPARE(held.texts(), std::vector<std::string>{"first"});
    QCOMPARE(calls.load(), 0);
}

QTEST_MAIN(TestServerOutputReader)
#include "test_serveroutputreader.moc"
