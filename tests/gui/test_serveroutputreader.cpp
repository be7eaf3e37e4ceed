/*
 * The reader thread on a real pipe: what the server wrote at once is one
 * chunk however many reads it takes, so that no line written whole is cut
 * where a read ends; a line cut by the end of what was available is still
 * logged at once, and what follows it is a line of its own; a line longer
 * than the pipe holds is cut, and nothing of it is lost.
 */
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "console_installation.h"
#include "consoleconstants.h"
#include "log_capture.h"
#include "serveroutputreader.h"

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
    ServerOutputCounts counts;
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

} // namespace

class TestServerOutputReader : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(installation.enter()); }
    void cleanupTestCase() { installation.leave(); }

    void writtenAtOnceIsOneChunk_data();
    void writtenAtOnceIsOneChunk();
    void cutLineWaitsForItsEnd();
    void nulDropsTheRestOfItsReadAndKeepsNothing();
    void lineLongerThanThePipeIsCutAndKept();
    void bothStreamsAtOnceKeepTheirLines();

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
    for (const std::string &line : linesOf(written)) {
        if (line.rfind("<error = ", 0) != 0)
            expected.push_back(line);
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
    QCOMPARE(t.counts.lines.load(), qint64(expected.size()));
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
    QTRY_COMPARE_WITH_TIMEOUT(t.counts.lines.load(), wholeLines, 5000);
    const std::string cut = linesOf(block).back();
    QTest::qWait(50);
    QVERIFY(t.lastLogged() != cut);

    QVERIFY(writeAll(t.reader.serverStdout(), " and the rest of it\n"));
    QTRY_COMPARE_WITH_TIMEOUT(t.lastLogged(), cut + " and the rest of it", 5000);
    t.reader.closeServerEnds();
    QVERIFY(t.drain());
    QCOMPARE(t.log.messages().size(), linesOf(block).size());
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
    QTRY_COMPARE_WITH_TIMEOUT(t.counts.lines.load(), lines, 5000);
    QVERIFY(t.drain());

    QVERIFY(t.log.messages() == linesOf(out));
    const std::vector<std::string> logged = errors.messages(), expected = linesOf(err);
    QCOMPARE(logged.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        QVERIFY2(logged[i] == expected[i], qPrintable(QStringLiteral("standard error, line %1").arg(i)));
}

QTEST_MAIN(TestServerOutputReader)
#include "test_serveroutputreader.moc"
