/*
 * The log window's reader on its own: the tail found backwards, older
 * lines on into the rotated files, following across rotation, truncation
 * and replacement, floods skipped to the tail, and what it makes of bad
 * content and of a file it cannot read.
 */
#include "logtail.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray logLine(int i, const char *level = "INFO", const char *source = "external task")
{
    return QStringLiteral("2024-05-01 12:00:00.000 %1 [%2] stdout: line %3")
        .arg(QLatin1String(level), QLatin1String(source))
        .arg(i, 6, 10, QLatin1Char('0'))
        .toLatin1();
}

// Writes the lines from up to, but not including, to, so consecutive calls can share a bound: (0,
// 10) and then (10, 510) leave no gap and no repeat. The file is closed as f goes out of scope,
// which flushes Qt's buffer, so a tail that reads after the call finds the bytes in the file.
bool writeLines(const QString &path, int from, int to, QIODevice::OpenMode mode = QIODevice::Append)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | mode))
        return false;
    QByteArray all;
    for (int i = from; i < to; ++i)
        all += logLine(i) + '\n';
    return f.write(all) == all.size();
}

// Appends the bytes just as given and adds no newline, so a case can leave a line unfinished,
// finish it in a second call, or write content that is no log line at all.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Append) && f.write(bytes) == bytes.size();
}

/* The numbers of the log lines among lines, notices left out. */
QList<int> numbers(const std::vector<LogLine> &lines)
{
    QList<int> n;
    for (const LogLine &l : lines)
        if (l.kind != LogLine::Notice)
            n << l.text.section(QLatin1Char(' '), -1).toInt();
    return n;
}

QStringList notices(const std::vector<LogLine> &lines)
{
    QStringList n;
    for (const LogLine &l : lines)
        if (l.kind == LogLine::Notice)
            n << l.text;
    return n;
}

/* Lines whose recorded place, in the files as the tail now numbers them,
 * does not hold their text. */
QStringList misplaced(const LogTail &tail, const QString &log, const std::vector<LogLine> &lines)
{
    QStringList wrong;
    for (const LogLine &l : lines) {
        if (l.kind == LogLine::Notice)
            continue;
        // The serial was recorded when the line was read, but the file number is asked for now. A
        // line read from the current file and rotated since then resolves to 1 and is looked for
        // in ".1".
        const int file = tail.fileOfSerial(l.serial);
        QFile f(file == 0 ? log : QStringLiteral("%1.%2").arg(log).arg(file));
        // Reads as many bytes as the text has characters, which fits ASCII lines shown uncut; a
        // text with replaced characters or a cut note would be reported as misplaced. The offset
        // is tested first, so a negative one does not reach seek().
        if (l.offset < 0 || !f.open(QIODevice::ReadOnly) || !f.seek(l.offset) ||
            f.read(l.text.size()) != l.text.toLatin1())
            wrong << QStringLiteral("%1 at %2:%3").arg(l.text).arg(file).arg(l.offset);
    }
    return wrong;
}

QList<int> range(int from, int to)
{
    QList<int> r;
    for (int i = from; i < to; ++i)
        r << i;
    return r;
}

} // namespace

// QtTest runs init() before each case and each data row, so a case finds an empty folder, writes
// its files and then builds its own LogTail. The cases change the files behind the tail's back and
// compare what its next call returns.
class TestLogTail : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString log;

private slots:
    void init()
    {
        QVERIFY(dir.isValid());
        log = dir.filePath("server.log");
        // QDir::System is needed to list a FIFO that a case left behind, and QDir::Dirs to list a
        // folder. QFile::remove() fails on a folder, and removeRecursively() then takes it.
        for (const QString &name : QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Dirs |
                                                              QDir::NoDotAndDotDot))
            QVERIFY(QFile::remove(dir.filePath(name)) || QDir(dir.filePath(name)).removeRecursively());
    }

    // The numbers run on through the three files, oldest file first, so a line skipped, repeated
    // or taken from the wrong file shows up as a break in the range.
    void tailThenOlderIntoRotatedFiles()
    {
        /* .2 holds 0..9, .1 10..509, the current file 510..3509 */
        QVERIFY(writeLines(log + ".2", 0, 10));
        QVERIFY(writeLines(log + ".1", 10, 510));
        QVERIFY(writeLines(log, 510, 3510));
        LogTail tail(log, 10);
        std::vector<LogLine> lines = tail.openAtEnd(1000);
        QCOMPARE(numbers(lines), range(2510, 3510));
        QCOMPARE(misplaced(tail, log, lines), QStringList());
        QVERIFY(notices(lines).isEmpty());
        QVERIFY(!tail.atOldest());

        QCOMPARE(numbers(tail.readOlder(1500)), range(1010, 2510));
        /* The rest of the current file, its start, then the end of .1: 600 lines, the notice one of them. */
        std::vector<LogLine> across = tail.readOlder(600);
        // 500 lines are left in the current file (510 to 1009); with the notice that leaves 99 for
        // ".1", and 510 - 99 = 411.
        QCOMPARE(numbers(across), range(411, 1010));
        QCOMPARE(misplaced(tail, log, across), QStringList());
        QCOMPARE(notices(across), QStringList{QStringLiteral("Start of %1").arg(log)});
        /* The notice stands where the current file begins. */
        auto at = std::find_if(across.begin(), across.end(), [](const LogLine &l) { return l.kind == LogLine::Notice; });
        QCOMPARE((at + 1)->text, QString::fromLatin1(logLine(510)));

        std::vector<LogLine> rest = tail.readOlder(5000);
        // Asks for more than is left and gets the remaining 411 lines. The notices come oldest
        // file first, and the one for the current file is not repeated, because the call before
        // has given it.
        QCOMPARE(numbers(rest), range(0, 411));
        QCOMPARE(notices(rest), (QStringList{QStringLiteral("Start of %1.2").arg(log),
                                             QStringLiteral("Start of %1.1").arg(log)}));
        QVERIFY(tail.atOldest());   /* no .3: nothing older */
        QVERIFY(tail.readOlder(10).empty());
    }

    void followsAppendedLinesOnlyWhenFinished()
    {
        QVERIFY(writeLines(log, 0, 5));
        QVERIFY(writeBytes(log, logLine(5).left(30)));   /* unfinished when opened */
        LogTail tail(log, 10);
        QCOMPARE(numbers(tail.openAtEnd(100)), range(0, 5));
        QVERIFY(tail.readNew().empty());
        QVERIFY(writeBytes(log, logLine(5).mid(30) + '\n' + logLine(6)));
        QCOMPARE(numbers(tail.readNew()), QList<int>{5});
        QVERIFY(writeBytes(log, "\n"));
        QCOMPARE(numbers(tail.readNew()), QList<int>{6});
        QVERIFY(tail.readNew().empty());
    }

    void rotationKeepsEveryLineAndOlderGoesOn()
    {
        QVERIFY(writeLines(log, 0, 100));
        QFile writer(log);   /* the library's descriptor, as it rotates */
        QVERIFY(writer.open(QIODevice::WriteOnly | QIODevice::Append));
        LogTail tail(log, 10);
        QCOMPARE(numbers(tail.openAtEnd(50)), range(50, 100));

        writer.write(logLine(100) + '\n');
        writer.flush();
        QVERIFY(QFile::rename(log, log + ".1"));
        writer.write(logLine(101) + '\n');   /* after the rename, before the new file */
        writer.close();
        QVERIFY(writeLines(log, 102, 105));

        std::vector<LogLine> lines = tail.readNew();
        QCOMPARE(numbers(lines), range(100, 105));
        QCOMPARE(notices(lines), QStringList{QStringLiteral("%1 was rotated; following the new file").arg(log)});
        /* Their places hold across the rotation: 100 and 101 now in .1. */
        QCOMPARE(misplaced(tail, log, lines), QStringList());
        /* Older lines: the rotated file before line 50. */
        const std::vector<LogLine> older = tail.readOlder(10);
        QCOMPARE(numbers(older), range(40, 50));
        QCOMPARE(misplaced(tail, log, older), QStringList());
        size_t at = 0;
        const std::vector<LogLine> around = tail.readAround(1, older.front().offset, 5, 5, &at);
        QCOMPARE(numbers(around), range(35, 46));
        QCOMPARE(misplaced(tail, log, around), QStringList());
    }

    void truncationAndReplacement_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("notice");
        QTest::newRow("truncated") << "truncate" << "%1 was truncated; reading it from its start";
        QTest::newRow("replaced") << "replace" << "%1 was replaced or removed";
        QTest::newRow("removed, then made anew") << "remove" << "%1 was replaced or removed";
    }

    void truncationAndReplacement()
    {
        QFETCH(QString, change);
        QFETCH(QString, notice);
        QVERIFY(writeLines(log, 0, 50));
        LogTail tail(log, 10);
        QCOMPARE(numbers(tail.openAtEnd(10)), range(40, 50));
        // The file stays the same one but gets shorter than what was read from it: 50 lines of 65
        // bytes are 3250 bytes, and the three new lines are 195.
        if (change == "truncate") {
            QVERIFY(QFile::resize(log, 0));
            QVERIFY(writeLines(log, 200, 203));
        } else if (change == "replace") {
            QVERIFY(writeLines(log + ".new", 200, 203));
            // ::rename() puts the new file in place of the existing one in one step, where
            // QFile::rename() would refuse to overwrite it. The tail then finds a different file
            // under the same name.
            QVERIFY(::rename(QFile::encodeName(log + ".new"), QFile::encodeName(log)) == 0);
        } else {
            QVERIFY(QFile::remove(log));
            std::vector<LogLine> gone = tail.readNew();
            QCOMPARE(notices(gone).value(0), notice.arg(log));
            QVERIFY(notices(gone).value(1).startsWith(QStringLiteral("Cannot read %1: ").arg(log)));
            QVERIFY(tail.readNew().empty());   /* said once */
            QVERIFY(writeLines(log, 200, 203));
            // The removal has been reported by now, so the shared checks below expect the message
            // for a file that has come back.
            notice = QStringLiteral("Reading %1 again");
        }
        std::vector<LogLine> lines = tail.readNew();
        QCOMPARE(numbers(lines), range(200, 203));
        QCOMPARE(notices(lines), QStringList{notice.arg(log)});
        /* The lines shown before are gone from the file: older ones come from .1, here none. */
        QVERIFY(tail.readOlder(10).empty());
        QVERIFY(tail.atOldest());
    }

    void unreadableFileIsSaidNotFatal_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("notice");
        QTest::newRow("missing") << "missing" << "Cannot read %1: No such file or directory";
        QTest::newRow("a folder") << "folder" << "Refused: %1 is not a regular file; not used";
        QTest::newRow("a FIFO, which must not block") << "fifo" << "Refused: %1 is not a regular file; not used";
        /* Planted to show another operator's file in the window. */
        QTest::newRow("a link to someone's file") << "link" << "Refused: %1 is a symbolic link, which is not "
                                                                "followed; not used";
    }

    void unreadableFileIsSaidNotFatal()
    {
        QFETCH(QString, kind);
        QFETCH(QString, notice);
        if (kind == "folder")
            QVERIFY(QDir().mkdir(log));
        // Nobody writes to the FIFO, and a plain blocking open for reading waits for a writer, so
        // a tail that opened it that way would hang here.
        if (kind == "fifo")
            QCOMPARE(mkfifo(QFile::encodeName(log), 0600), 0);
        if (kind == "link") {
            const QString theirs = log + QStringLiteral(".theirs");
            QVERIFY(writeLines(theirs, 1, 5));
            QVERIFY(QFile::link(theirs, log));
        }
        LogTail tail(log, 10);
        std::vector<LogLine> lines = tail.openAtEnd(100);
        QCOMPARE(notices(lines), QStringList{notice.arg(log)});
        QVERIFY(numbers(lines).isEmpty());
        QVERIFY(tail.readNew().empty());
        QVERIFY(tail.readOlder(100).empty());
    }

    void floodSkipsToTheTail()
    {
        QVERIFY(writeLines(log, 0, 10));
        LogTail tail(log, 10);
        QCOMPARE(numbers(tail.openAtEnd(100)), range(0, 10));
        const int floodLines = 20000;   /* about 1.4 MB */
        QVERIFY(writeLines(log, 10, 10 + floodLines));
        std::vector<LogLine> lines = tail.readNew();
        QCOMPARE(lines.front().kind, LogLine::Notice);
        QVERIFY2(lines.front().text.contains(QStringLiteral("bytes skipped to keep up; the file holds them all")),
                 qPrintable(lines.front().text));
        const QList<int> shown = numbers(lines);
        QCOMPARE(shown.last(), 9 + floodLines);
        QVERIFY(shown.size() * logLine(0).size() <= LogTail::kSkipTailBytes);
        QCOMPARE(shown, range(shown.first(), 10 + floodLines));   /* whole lines, none torn */
        QVERIFY(writeLines(log, 10 + floodLines, 11 + floodLines));
        // After the skip the tail stands at the end of the file, so one more line comes alone and
        // none of the skipped ones turn up late.
        QCOMPARE(numbers(tail.readNew()), QList<int>{10 + floodLines});
    }

    void hugeLineIsCutNotReadWhole()
    {
        const qint64 huge = 100LL * 1024 * 1024;
        QVERIFY(writeLines(log, 0, 3));
        {
            QFile f(log);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Append));
            QByteArray block(1 << 20, 'x');
            // No newline is written between the blocks, so the file gets one line of 104857600
            // bytes while the test itself holds a single block of 1 MiB.
            for (qint64 done = 0; done < huge; done += block.size())
                QCOMPARE(f.write(block), qint64(block.size()));
            f.write("\n");
        }
        QVERIFY(writeLines(log, 3, 4));

        LogTail tail(log, 10);
        /* Backwards: not read back to its start (that would hold the
         * window); said, and the lines before it are left to the search. */
        QElapsedTimer clock;
        clock.start();
        std::vector<LogLine> lines = tail.openAtEnd(3);
        // The time limit stands in for a check on how much is read: the two lines returned would
        // not show whether the whole huge line had been gone through to find them.
        QVERIFY(clock.elapsed() < 1000);
        QCOMPARE(lines.size(), size_t(2));
        QCOMPARE(int(lines[0].kind), int(LogLine::Notice));
        QVERIFY(lines[0].text.startsWith(QStringLiteral("A line of more than 4 MiB")));
        QCOMPARE(numbers({lines[1]}), QList<int>{3});
        QVERIFY(tail.readOlder(10).empty());

        /* Forwards: a long line below the flood size is cut as well. */
        QVERIFY(writeBytes(log, QByteArray(100000, 'y') + '\n'));
        std::vector<LogLine> next = tail.readNew();
        QCOMPARE(next.size(), size_t(1));
        QCOMPARE(next[0].text, QString(LogTail::kCutBytes, QLatin1Char('y')) +
                                   QStringLiteral(" [... line cut, 100000 bytes in all]"));
    }

    void badContentShownSafely_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("shown");
        // The explicit length keeps the NUL bytes; without it QByteArray would stop at the first
        // one and the row would test "a" alone.
        QTest::newRow("NUL bytes") << QByteArray("a\0b\0", 4) << QStringLiteral("a\u2400b\u2400");
        // 0xE9 opens a three-byte sequence in UTF-8, but a space follows, so it becomes one U+FFFD
        // and the space is kept. 0xFF and 0xFE cannot occur in UTF-8 and give one each.
        QTest::newRow("not UTF-8") << QByteArray("caf\xe9 \xff\xfe") << QStringLiteral("caf\ufffd \ufffd\ufffd");
        QTest::newRow("UTF-8") << QByteArray("caf\xc3\xa9") << QStringLiteral("caf\u00e9");
        QTest::newRow("terminal escape") << QByteArray("\x1b[31mred") << QStringLiteral("\u241b[31mred");
        QTest::newRow("CR LF end") << QByteArray("text\r") << QStringLiteral("text");
        QTest::newRow("CR inside") << QByteArray("a\rb") << QStringLiteral("a\u240db");
        QTest::newRow("tab kept") << QByteArray("a\tb") << QStringLiteral("a\tb");
        QTest::newRow("empty") << QByteArray() << QString();
        // The literal is split because a hex escape takes in as many hex digits as follow it:
        // joined to "def", the last escape would be read as one long number.
        QTest::newRow("bidi override") << QByteArray("abc\xe2\x80\xae" "def") << QStringLiteral("abc\u27e8U+202E\u27e9def");
        QTest::newRow("zero width") << QByteArray("a\xe2\x80\x8b" "b\xef\xbb\xbf") << QStringLiteral("a\u27e8U+200B\u27e9b\u27e8U+FEFF\u27e9");
        QTest::newRow("line separator") << QByteArray("a\xe2\x80\xa8" "b") << QStringLiteral("a\u27e8U+2028\u27e9b");
        // Ten marks follow one letter: two are kept and the other 8 are replaced by their count.
        QTest::newRow("marks piled up") << QByteArray("e") + QByteArray("\xcc\x81").repeated(10) + "x"
                                        << QStringLiteral("e\u0301\u0301\u27e8+8 marks\u27e9x");
        QTest::newRow("marks kept") << QByteArray("e\xcc\x81") << QStringLiteral("e\u0301");
    }

    void badContentShownSafely()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, shown);
        QCOMPARE(LogTail::parseLine(raw.constData(), raw.size(), raw.size()).text, shown);
        /* The same through the file, backwards and forwards. */
        QVERIFY(writeBytes(log, raw + '\n'));
        LogTail tail(log, 10);
        std::vector<LogLine> lines = tail.openAtEnd(5);
        QCOMPARE(lines.size(), size_t(2));   /* the line and the start-of-file notice */
        QCOMPARE(lines[1].text, shown);
        QVERIFY(writeBytes(log, raw + '\n'));
        std::vector<LogLine> next = tail.readNew();
        QCOMPARE(next.size(), size_t(1));
        QCOMPARE(next[0].text, shown);
    }

    void binaryGarbageNeverStops()
    {
        QByteArray garbage(1 << 20, '\0');
        // The fixed start gives the same bytes on each run, so a failure can be repeated. The
        // unsigned product wraps at 32 bits by definition, and the top byte is taken because the
        // low bits of such a generator repeat quickly.
        quint32 x = 12345;
        for (char &c : garbage)
            c = char((x = x * 1103515245u + 12345u) >> 24);
        QVERIFY(writeBytes(log, garbage + '\n'));
        QVERIFY(writeLines(log, 0, 1));
        LogTail tail(log, 10);
        std::vector<LogLine> lines = tail.openAtEnd(100000);
        QCOMPARE(numbers({lines.back()}), QList<int>{0});
        for (const LogLine &l : lines)
            QVERIFY(l.text.size() <= LogTail::kCutBytes + 64);
    }

    void classification_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("crash");
        const QByteArray head = "2024-05-01 12:00:00.000 ";
        auto server = [&](const char *text, const char *level = "INFO") {
            return head + level + " [external task] stderr: " + text;
        };
        auto console = [&](const char *text, const char *level = "INFO") {
            return head + level + " [] Server Manager: " + text;
        };
        const int so = LogLine::ServerOutput, cl = LogLine::ConsoleOrLibrary;
        const int info = LogLine::Info, warning = LogLine::Warning, error = LogLine::Error;
        QTest::newRow("server output") << logLine(1) << so << info << false;
        QTest::newRow("server output at error level") << logLine(1, "ERROR") << so << error << false;
        QTest::newRow("console") << console("Unexpected") << cl << info << false;
        QTest::newRow("library error") << logLine(1, "ERROR", "database.c") << cl << error << false;
        QTest::newRow("library warning") << logLine(1, "WARNING", "mail") << cl << warning << false;
        QTest::newRow("library fatal") << logLine(1, "FATAL", "mail") << cl << error << false;
        QTest::newRow("source only starts alike") << logLine(1, "INFO", "external task2") << cl << info << false;
        QTest::newRow("no known form") << QByteArray("ERROR [external task] x") << cl << info << false;
        QTest::newRow("server's own error") << server("ERROR: tray 2 media jam") << so << error << false;
        QTest::newRow("server's own fatal") << server("FATAL out of memory") << so << error << false;
        QTest::newRow("server's own warning") << server("WARNING: low toner") << so << warning << false;
        QTest::newRow("server's WARN") << server("[WARN] slow disk") << so << warning << false;
        QTest::newRow("error beats warning") << server("WARNING then ERROR") << so << error << false;
        // Level words count as whole words: neither "ERRORS" nor the letters inside
        // "TERRORFATALITY" raise the level.
        QTest::newRow("a word, not a part") << server("ERRORS=0 TERRORFATALITY") << so << info << false;
        QTest::newRow("lower case is text") << server("no error here") << so << info << false;
        QTest::newRow("the crash line") << console("Unexpected image server shutdown restarting it in 10 seconds")
                                        << cl << error << true;
        QTest::newRow("crash without restart") << console("Unexpected image server shutdown") << cl << error << true;
        // The same words as in the crash line, but from the server's own output: the crash mark
        // depends on the source as well as on the text.
        QTest::newRow("the server quoting it is no crash")
            << server("Unexpected image server shutdown") << so << info << false;
        QTest::newRow("crash loop") << console("Crash loop: 3 unexpected shutdowns within 60 s") << cl << warning
                                    << false;
    }

    void classification()
    {
        QFETCH(QByteArray, raw);
        QFETCH(int, kind);
        QFETCH(int, level);
        QFETCH(bool, crash);
        LogLine line = LogTail::parseLine(raw.constData(), raw.size(), raw.size());
        QCOMPARE(int(line.kind), kind);
        QCOMPARE(int(line.level), level);
        QCOMPARE(line.crash, crash);
    }
};

// Gives the cases a QCoreApplication, which is enough for a reader without widgets, so they run
// without a display.
QTEST_GUILESS_MAIN(TestLogTail)
#include "test_logtail.moc"
