/*
 * The search of the whole log on its own: what a query matches, and that a
 * search over the current and rotated files finds exactly the lines a
 * plain reading of every file finds, newest first, at their line starts,
 * through chunk edges, very long lines, an unfinished last line and a
 * refused file; capped, started before a position, and cancelled.
 */
#include "logmatches.h"
#include "logsearch.h"

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// Checks the log search by comparing it with a slow reference: everyLine reads each file whole and
// splits it, and the search has to give the same lines at the same positions. Generated logs are
// written under one path in a temporary directory, with file 0 the current log and higher numbers
// older. searchAll gathers what the search hands to its sink in pieces, and compareHits sets it
// against the reference. The match index, the search by time and the cancelling of a threaded
// search are tested on such files too. Each test writes the files it needs before it builds the
// objects that read them.
struct Found {
    std::vector<LogHit> hits;
    std::vector<LogSearchProgress> progress;
};

/* The search to its end, newest first, or from `from` on oldest first. */
Found searchAll(const LogFiles &files, const LogQuery &query, LogPosition from = LogPosition(),
                qint64 most = 1 << 30, bool forward = false)
{
    // The run calls below return when the search has ended, so the local flag and the sink may
    // live on this stack frame. The flag is never set; cancelling has its own test.
    Found f;
    std::atomic<bool> stop{false};
    const LogSearch::Sink sink = [&](std::vector<LogHit> hits, const LogSearchProgress &p) {
        for (LogHit &h : hits)
            f.hits.push_back(std::move(h));
        f.progress.push_back(p);
    };
    if (forward)
        LogSearch::runForward(files, query, from, most, stop, sink);
    else
        LogSearch::run(files, query, from, most, stop, sink);
    return f;
}

// Compares position and text, in order. The size check comes first because a failed QCOMPARE
// returns from this helper, which keeps the loop from indexing past the end of found.
void compareHits(const std::vector<LogHit> &found, const std::vector<LogHit> &expected)
{
    QCOMPARE(found.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        QCOMPARE(found[i].at.file, expected[i].at.file);
        QCOMPARE(found[i].at.offset, expected[i].at.offset);
        QCOMPARE(found[i].line.text, expected[i].line.text);
    }
}

/* Every line of every file, newest first, as a plain reading finds them. */
std::vector<LogHit> everyLine(const QString &path, int backups)
{
    std::vector<LogHit> all;
    // Goes from the current file to the oldest backup, the order in which the search reports.
    // Links and files that cannot be opened are passed over, as they give the search no lines
    // either.
    for (int file = 0; file <= backups; ++file) {
        QFile f(file == 0 ? path : QStringLiteral("%1.%2").arg(path).arg(file));
        if (QFileInfo(f.fileName()).isSymLink() || !f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = f.readAll();
        std::vector<LogHit> lines;
        for (qint64 start = 0; start < bytes.size();) {
            // Without a further line feed the rest of the file is the last, unfinished line. For
            // "a\nb" the lines start at 0 and 2; a file that ends in a line feed gets no empty
            // line after it.
            qint64 lf = bytes.indexOf('\n', start);
            const qint64 end = lf < 0 ? bytes.size() : lf;
            LogHit h;
            h.at = {file, start};
            // Hands over at most kCutBytes of the line together with its full length, so a match
            // lying beyond the cut does not belong to the reference.
            h.line = LogTail::parseLine(bytes.constData() + start, std::min<qint64>(end - start, LogTail::kCutBytes),
                                        end - start);
            lines.push_back(h);
            start = end + 1;
        }
        // Lines are collected from the start of the file and appended backwards, which makes the
        // whole list newest first.
        all.insert(all.end(), lines.rbegin(), lines.rend());
    }
    return all;
}

// The start of a log line, up to where the message begins. The stamp is the same each time, so
// here order rests on file and offset, not on time.
QByteArray head(const char *level, const char *source)
{
    return QByteArray("2024-05-01 12:00:00.000 ") + level + " [" + source + "] ctx: ";
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, and the log files of one stay
// in the directory for the next. Each test therefore overwrites the files it reads.
class TestLogSearch : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // The current log; rotated files have the same name with .1, .2 and so on added.
    QString path;

    /* File n of the log (0 the current one) made to hold bytes alone. */
    QString logFile(int n) const { return n == 0 ? path : QStringLiteral("%1.%2").arg(path).arg(n); }
    // Replaces the whole file and gives false when it cannot be opened or takes fewer bytes than
    // given, so callers wrap it in QVERIFY.
    bool writeLogFile(int n, const QByteArray &bytes) const
    {
        QFile f(logFile(n));
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        path = dir.filePath(QStringLiteral("server.log"));
    }

    // In the number columns 0 means no restriction. Source 1 selects server output and 2 the
    // console's own lines; level 1 selects warnings and 2 errors.
    void query_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("regex");
        QTest::addColumn<bool>("caseSensitive");
        QTest::addColumn<int>("sources");
        QTest::addColumn<int>("levels");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("matches");
        // The head says INFO, but the server's message itself begins with ERROR. The errors row
        // further down expects this line to count as an error, so the level does not come from the
        // head alone.
        const QString server = QStringLiteral("2024-05-01 12:00:00.000 INFO [external task] stderr: ERROR: Media Jam");
        const QString console = QStringLiteral("2024-05-01 12:00:00.000 WARNING [] Server Manager: slow mail");
        QTest::newRow("plain, any case") << "media jam" << false << false << 0 << 0 << server << true;
        QTest::newRow("plain, case") << "media jam" << false << true << 0 << 0 << server << false;
        // The dot has to be taken literally; as a pattern it would match the space in "Media Jam".
        QTest::newRow("plain is not a pattern") << "Media.Jam" << false << false << 0 << 0 << server << false;
        QTest::newRow("regex") << "M[a-z]+ J" << true << true << 0 << 0 << server << true;
        QTest::newRow("regex without case") << "m[a-z]+ j" << true << false << 0 << 0 << server << true;
        QTest::newRow("server only: console line") << "" << false << false << 1 << 0 << console << false;
        QTest::newRow("console only: console line") << "" << false << false << 2 << 0 << console << true;
        QTest::newRow("errors: the server's own") << "" << false << false << 0 << 2 << server << true;
        QTest::newRow("errors: a warning") << "" << false << false << 0 << 2 << console << false;
        QTest::newRow("warnings: a warning") << "slow" << false << false << 0 << 1 << console << true;
        // An expression that does not compile must give no hits, rather than act like an empty
        // text and match each line.
        QTest::newRow("bad regex matches nothing") << "(" << true << false << 0 << 0 << server << false;
    }

    void query()
    {
        QFETCH(QString, text);
        QFETCH(bool, regex);
        QFETCH(bool, caseSensitive);
        QFETCH(int, sources);
        QFETCH(int, levels);
        QFETCH(QString, line);
        QFETCH(bool, matches);
        const LogQuery q(text, regex, caseSensitive, sources, levels);
        const QByteArray raw = line.toUtf8();
        // The two equal sizes say that the line was not cut.
        QCOMPARE(q.matches(LogTail::parseLine(raw.constData(), raw.size(), raw.size())), matches);
        LogLine notice;
        notice.kind = LogLine::Notice;
        // A notice passes each query in the table, even the one with the broken expression,
        // whatever the filters say.
        QVERIFY(q.matches(notice));
    }

    /* The search against a plain reading of every file, for queries with
     * and without a text to go by. */
    void findsWhatAPlainReadingFinds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("regex");
        QTest::addColumn<bool>("caseSensitive");
        QTest::addColumn<int>("sources");
        QTest::addColumn<int>("levels");
        QTest::newRow("plain text") << "needle" << false << false << 0 << 0;
        QTest::newRow("plain text, case") << "Needle" << false << true << 0 << 0;
        QTest::newRow("text and source") << "needle" << false << false << 2 << 0;
        QTest::newRow("regex") << "ne+dle [0-9]+5\\b" << true << false << 0 << 0;
        QTest::newRow("errors only") << "" << false << false << 0 << 2;
        QTest::newRow("server output, warnings") << "" << false << false << 1 << 1;
        // Needs case folding beyond ASCII: the generated lines hold the word in both cases, and
        // the accented letter has different bytes in each.
        QTest::newRow("non-ASCII text") << QStringLiteral("caf\u00e9") << false << false << 0 << 0;
    }

    void findsWhatAPlainReadingFinds()
    {
        QFETCH(QString, text);
        QFETCH(bool, regex);
        QFETCH(bool, caseSensitive);
        QFETCH(int, sources);
        QFETCH(int, levels);
        const int backups = 4;
        // A fixed seed gives each row and each run the same files, so a failure can be repeated.
        QRandomGenerator random(23);
        const char *levelNames[] = {"INFO", "WARNING", "ERROR"};
        const char *sourceNames[] = {"external task", "", "mail"};
        for (int file = 0; file <= backups; ++file) {
            // Files differ in size, from about 1.5 to 1.9 million bytes, so that chunk edges do
            // not fall alike in each of them.
            QByteArray bytes;
            /* More than a chunk per file, so that lines and matches fall on chunk edges. */
            for (int i = 0; bytes.size() < 1500000 + file * 100000; ++i) {
                bytes += head(levelNames[random.bounded(3)], sourceNames[random.bounded(3)]);
                const int what = random.bounded(10);
                if (what == 0)
                    bytes += "a Needle " + QByteArray::number(i);
                else if (what == 1)
                    bytes += "the needle " + QByteArray::number(i) + " and NEEDLE";
                else if (what == 2)
                    bytes += "caf\xc3\xa9 CAF\xc3\x89";
                else if (what == 3 && i % 97 == 0)
                    bytes += QByteArray(random.bounded(3000, 1300000), 'x') + "needle";
                else
                    bytes += "WARNING: plain " + QByteArray::number(i);
                bytes += '\n';
            }
            if (file == 0)
                bytes += head("ERROR", "") + "needle unfinished";   /* no LF yet */
            QVERIFY(writeLogFile(file, bytes));
        }
        /* A link in a rotated file's place is refused, not read. */
        QFile::remove(QStringLiteral("%1.%2").arg(path).arg(backups + 1));
        const LogFiles files(path, backups + 1);
        // The link leads to a real log, so following it would report the lines of file 1 a second
        // time and spoil the comparison.
        QVERIFY(QFile::link(QStringLiteral("%1.1").arg(path), QStringLiteral("%1.%2").arg(path).arg(backups + 1)));

        const LogQuery query(text, regex, caseSensitive, sources, levels);
        std::vector<LogHit> expected;
        for (LogHit &h : everyLine(path, backups + 1))
            if (query.matches(h.line))
                expected.push_back(h);
        // Guards the index arithmetic below, which needs a middle, a third and more than 7
        // matches, and keeps a row from passing with next to nothing found.
        QVERIFY(expected.size() > 20);
        const Found found = searchAll(files, query);
        compareHits(found.hits, expected);
        QVERIFY(found.progress.back().done);
        QCOMPARE(found.progress.back().matches, qint64(expected.size()));
        // The first report must name the current log, as the search begins with the newest file.
        QVERIFY(found.progress.front().file.endsWith(QStringLiteral("server.log")));
        // Refusing the link is reported once and by name, while the search still runs to its end.
        QCOMPARE(found.progress.back().refused.size(), 1);
        QVERIFY2(found.progress.back().refused.first().contains(QStringLiteral("server.log.%1").arg(backups + 1)),
                 qPrintable(found.progress.back().refused.first()));

        /* From a position on: only what lies before it. */
        const LogPosition middle = expected[expected.size() / 2].at;
        const Found before = searchAll(files, query, middle);
        // The start position itself is left out. With 21 matches the middle is number 10, and 21 -
        // 10 - 1 = 10 older ones remain, beginning with number 11.
        QCOMPARE(before.hits.size(), expected.size() - expected.size() / 2 - 1);
        QCOMPARE(before.hits.front().at.offset, expected[expected.size() / 2 + 1].at.offset);

        /* Capped. */
        const Found capped = searchAll(files, query, LogPosition(), 7);
        QCOMPARE(capped.hits.size(), size_t(7));
        QVERIFY(capped.progress.back().capped);

        /* Forward: the same lines, oldest first; from a line on, those after it. */
        const std::vector<LogHit> oldestFirst(expected.rbegin(), expected.rend());
        compareHits(searchAll(files, query, LogPosition(), 1 << 30, true).hits, oldestFirst);
        const size_t third = oldestFirst.size() / 3;
        // Forward too the given line is left out, hence the + 1: the expected list begins right
        // after it.
        compareHits(searchAll(files, query, oldestFirst[third].at, 1 << 30, true).hits,
                    std::vector<LogHit>(oldestFirst.begin() + std::ptrdiff_t(third) + 1, oldestFirst.end()));

        /* Every match reachable by its number through the index, which
         * holds marks, not matches: at most one a chunk and one a page. */
        LogMatchIndex index(path, backups + 1);
        // The index has to know the query before the first add, as it keeps marks and must find
        // the matches between them again by itself. The log files therefore have to stay unchanged
        // until the checks below are through.
        index.reset(query);
        std::atomic<bool> stop{false};
        qint64 bytes = 0;
        for (int file = 0; file <= backups; ++file)
            bytes += QFileInfo(logFile(file)).size();
        // The same search as before, but its hits go straight to the index together with the marks
        // of that report.
        LogSearch::run(files, query, LogPosition(), 1 << 30, stop, [&](std::vector<LogHit> hits, const LogSearchProgress &p) {
            index.add(std::move(hits), p.marks);
        });
        QCOMPARE(index.size(), qint64(expected.size()));
        // One mark for each 1 << 20 bytes of log, one for each page of matches, and a slack of 4
        // for each of the 6 file places, which is 24. An index that kept a mark for every match
        // would break this bound when matches are many.
        QVERIFY2(index.marksHeld() <= size_t(bytes / (1 << 20) + qint64(expected.size()) / LogMatchIndex::kPage + 4 * (backups + 2)),
                 qPrintable(QString::number(index.marksHeld())));
        for (int i = 0; i < 60; ++i) {
            // The first three probes are the edges: the first match, the last, and the first of
            // the second page. The rest are random. Number kPage must exist, so a new row needs
            // more than kPage matches.
            const qint64 n = i < 3 ? (i == 0 ? 0 : i == 1 ? index.size() - 1 : LogMatchIndex::kPage)
                                   : random.bounded(index.size());
            const LogHit &want = expected[size_t(n)];
            const LogHit got = index.at(n);
            QCOMPARE(got.at.file, want.at.file);
            QCOMPARE(got.at.offset, want.at.offset);
            QCOMPARE(got.line.text, want.line.text);
            // The way back: the position of a match must lead to its number again.
            QCOMPARE(index.indexOf(want.at), n);
        }
        // Offset 1 lies inside the first line of the current file, so it is no line start and
        // cannot be a match.
        QCOMPARE(index.indexOf(LogPosition{0, 1}), qint64(-1));
        QFile::remove(QStringLiteral("%1.%2").arg(path).arg(backups + 1));
    }

    // An empty stamp in the second column means that the text is refused. Missing seconds and
    // fractions are filled with zeros, and a missing day is taken from the last line of the log.
    void stampFor_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("stamp");
        QTest::newRow("full") << "2024-05-01 12:34:56.789" << "2024-05-01 12:34:56.789";
        QTest::newRow("seconds") << "2024-05-01 12:34:56" << "2024-05-01 12:34:56.000";
        QTest::newRow("minutes") << " 2024-05-01T07:05 " << "2024-05-01 07:05:00.000";
        QTest::newRow("time only: the last line's day") << "9:30" << "2024-06-02 09:30:00.000";
        // The digit is a fraction, not a number of milliseconds: .5 becomes .500, not .005.
        QTest::newRow("tenths") << "09:30:01.5" << "2024-06-02 09:30:01.500";
        QTest::newRow("no such hour") << "25:00" << "";
        QTest::newRow("no such day") << "2024-02-30 10:00" << "";
        QTest::newRow("words") << "yesterday" << "";
        QTest::newRow("empty") << "" << "";
    }

    void stampFor()
    {
        QFETCH(QString, text);
        QFETCH(QString, stamp);
        // The second argument is the stamp of the last log line; its day is used when the text
        // gives none, its time of day is not.
        QCOMPARE(QString::fromLatin1(logStampFor(text, "2024-06-02 23:59:59.999")), stamp);
    }

    /* Go to time finds what a reading from the oldest line on finds: the
     * first line at or after the time, lines without a head passed over. */
    void timeBisection()
    {
        const int backups = 3;
        QDateTime t = QDateTime::fromString(QStringLiteral("2024-05-01 10:00:00.000"), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        QRandomGenerator random(7);
        // Written from the oldest file to the current one with t carried on, so stamps never go
        // back across the whole log. The bisection depends on that order.
        for (int file = backups; file >= 0; --file) {
            QByteArray bytes;
            for (int i = 0; i < 20000; ++i) {
                t = t.addMSecs(random.bounded(0, 400));   /* equal stamps too */
                bytes += t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1() + " INFO [] ctx: line\n";
                // Lines without a stamp lie between the others, so a probe into the middle of a
                // file may land on one and has to find a stamped line from there.
                if (random.bounded(50) == 0)
                    bytes += "  a continuation without a head\n";
                // A few lines without a stamp are 70000 bytes long or more, so the next stamped
                // line may be far from where a probe lands.
                if (random.bounded(3000) == 0)
                    bytes += QByteArray(random.bounded(70000, 200000), 'y') + "\n";
            }
            QVERIFY(writeLogFile(file, bytes));
        }
        const LogFiles files(path, backups);
        std::vector<LogHit> all = everyLine(path, backups);
        std::reverse(all.begin(), all.end());   /* oldest first */
        // Continuations and the long lines carry no stamp and cannot be an answer. The steps add
        // up to a few hours, so each stamped line begins with 2024.
        all.erase(std::remove_if(all.begin(), all.end(), [](const LogHit &h) { return !h.line.text.startsWith("2024"); }),
                  all.end());
        // The current file may end in a line without a stamp; the last stamped line counts then. A
        // stamp is 23 characters long.
        QCOMPARE(files.lastStamp(), all.back().line.text.left(23).toLatin1());
        // The edges: a time before the first line, the last stamp itself, and a time after all
        // lines, for which nothing may be found.
        QStringList probes = {"2000-01-01 00:00:00.000", all.back().line.text.left(23), "2030-01-01 00:00:00.000"};
        for (int i = 0; i < 40; ++i)
            probes << all[static_cast<size_t>(random.bounded(int(all.size())))].line.text.left(23);
        for (int i = 0; i < 20; ++i) {
            QString p = all[static_cast<size_t>(random.bounded(int(all.size())))].line.text.left(23);
            // Character 22 is the last digit of the milliseconds. Changing it gives times that
            // mostly fall between two lines, where the next later line is the answer.
            p[22] = QLatin1Char('5');   /* between stamps, mostly */
            probes << p;
        }
        for (const QString &probe : probes) {
            const QByteArray stamp = probe.toLatin1();
            // Stamps have a fixed width with the largest unit first, so comparing bytes compares
            // times. Among equal stamps the oldest line is taken, and findTime must choose the
            // same one.
            const auto expected = std::find_if(all.begin(), all.end(),
                                               [&](const LogHit &h) { return h.line.text.left(23).toLatin1() >= stamp; });
            const LogHit found = files.findTime(stamp);
            if (expected == all.end()) {
                // No line at or after the time is told by an invalid position, not by the last
                // line.
                QVERIFY2(!found.at.valid(), qPrintable(probe));
                continue;
            }
            QVERIFY2(found.at.valid(), qPrintable(probe));
            QCOMPARE(found.at.file, expected->at.file);
            QCOMPARE(found.at.offset, expected->at.offset);
        }
    }

    /* A search on its thread hands nothing over once cancel() returned,
     * and a new one replaces a running one. */
    void cancelStopsHandingOver()
    {
        // 200000 lines of 69 bytes, about 13.8 MB, all matching, so that the search has many
        // chunks to go through and is not over before it is cancelled.
        QVERIFY(writeLogFile(0, (head("INFO", "external task") + "every line matches\n").repeated(200000)));
        std::atomic<int> calls{0};
        // The sink runs on the search's thread while the test sets and reads these, hence atomics.
        // They stand outside the block below so that they outlive the search and its thread.
        std::atomic<bool> cancelled{false}, lateCall{false};
        {
            LogSearch search(path, 0);
            search.start(LogQuery("matches", false, false), LogPosition(), 1 << 30,
                         [&](std::vector<LogHit>, const LogSearchProgress &) {
                             // Only a call that begins after cancel() has returned counts as late,
                             // because the flag is set after that return.
                             if (cancelled)
                                 lateCall = true;
                             ++calls;
                             // Slows each handover, which keeps the search running when cancel()
                             // is called.
                             usleep(2000);
                         });
            // Waits until the search has handed something over; cancelling before that would prove
            // nothing.
            QTRY_VERIFY(calls > 0);
            search.cancel();
            cancelled = true;
            // Gives a late call time to show itself before the search is destroyed.
            usleep(50000);
        }
        QVERIFY(!lateCall);
    }
};

// The core application without a GUI is enough, and QTRY_VERIFY has an event loop to wait on.
QTEST_GUILESS_MAIN(TestLogSearch)
#include "test_logsearch.moc"
