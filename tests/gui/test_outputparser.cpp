/*
 * The server's output protocol as one table: a chunk of bytes from one
 * stream and the events it must give, in order. Covers line splitting,
 * NUL bytes, the four prefixes and their exact form, value cleaning, the
 * progress number rules and the Latin-1 decoding of free text.
 */
#include <QtTest>

#include "outputparser.h"

namespace {

/* A byte string with its NUL bytes, without the literal's terminator. */
template <size_t N> QByteArray raw(const char (&s)[N]) { return QByteArray(s, N - 1); }

/* Writes every event as one text, so that a row is a list of strings. */
class RecordingSink : public ServerOutputSink {
public:
    QStringList events;
    void progress(int32_t step) override { events << QStringLiteral("progress %1").arg(step); }
    void status(const QString &value) override { events << QStringLiteral("status [") + value + ']'; }
    void error(const QString &value) override { events << QStringLiteral("error [") + value + ']'; }
    void speed(const QString &value) override { events << QStringLiteral("speed [") + value + ']'; }
    /* Holds the sink's side of the contract: whole lines, no NUL inside,
     * a last line without LF ended by a NUL. */
    void freeText(char *text, size_t size) override
    {
        QVERIFY(size > 0);
        QCOMPARE(std::memchr(text, '\0', size), nullptr);
        if (text[size - 1] != '\n')
            QCOMPARE(text[size], '\0');
        const QList<QByteArray> lines = QByteArray(text, qsizetype(size)).chopped(text[size - 1] == '\n').split('\n');
        for (const QByteArray &line : lines)
            events << QStringLiteral("text [") + QString::fromUtf8(line) + ']';
        std::memset(text, '#', size);   /* the sink may write to it */
    }
};

} // namespace

class TestOutputParser : public QObject {
    Q_OBJECT

private slots:
    void chunkGivesEvents_data();
    void chunkGivesEvents();
    void linesFoundAtEveryPlace();
};

void TestOutputParser::chunkGivesEvents_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<bool>("isStdout");
    QTest::addColumn<QStringList>("expected");

    auto chunks = [](const char *name, QList<QByteArray> parts, bool isStdout, QStringList expected) {
        QTest::newRow(name) << parts << isStdout << expected;
    };
    auto row = [&](const char *name, QByteArray chunk, bool isStdout, QStringList expected) {
        chunks(name, {chunk}, isStdout, expected);
    };

    /* Lines */
    row("empty chunk", "", true, {});
    row("final LF makes no extra line", "one\ntwo\n", true, {"text [one]", "text [two]"});
    row("piece without LF is a line", "one\ntwo", true, {"text [one]", "text [two]"});
    row("two LFs give one empty line", "a\n\nb\n", true, {"text [a]", "text []", "text [b]"});
    row("lone LF is one empty line", "\n", true, {"text []"});
    row("CR stays in free text", "dos line\r\n", true, {"text [dos line\r]"});
    row("NUL drops the rest of the chunk", raw("kept\nalso kept\0<status = lost>\nlost\n"), true,
        {"text [kept]", "text [also kept]"});
    chunks("NUL drops only the rest of its own chunk", {raw("a\0b\n"), "c\n"}, true, {"text [a]", "text [c]"});
    chunks("line split over two chunks is two lines", {"<stat", "us = x>\n"}, true,
           {"text [<stat]", "text [us = x>]"});
    row("NUL first drops everything", raw("\0<status = x>\n"), true, {});
    row("Latin-1 bytes become UTF-8", "caf\xe9 \xff\xa0\x80\n", true,
        {QStringLiteral("text [caf\u00e9 \u00ff\u00a0\u0080]")});
    row("Latin-1 line between ASCII lines keeps its place", "a\n\xe9t\xe9\nb\n\xff", true,
        {"text [a]", QStringLiteral("text [\u00e9t\u00e9]"), "text [b]", QStringLiteral("text [\u00ff]")});
    {
        /* More lines than the parser hands over in one batch, with a tag
         * in the middle of the run. */
        QByteArray many;
        QStringList expected;
        for (int i = 0; i < 2000; ++i) {
            if (i == 1500) {
                many += "<status = halfway>\n";
                expected << "status [halfway]";
            }
            many += "line " + QByteArray::number(i) + '\n';
            expected << QStringLiteral("text [line %1]").arg(i);
        }
        row("thousands of lines stay whole and in order", many, true, expected);
    }

    /* Prefixes: exact, at the first character, in order */
    row("status", "<status = Printing job 4>\n", true, {"status [Printing job 4]"});
    row("error", "<error = Licence expired>\n", true, {"error [Licence expired]"});
    row("speed", "<speed = 12.5 ppm>\n", true, {"speed [12.5 ppm]"});
    row("all four in order", "<progress = 3>\n<status = s>\n<error = e>\n<speed = v>\n", true,
        {"progress 3", "status [s]", "error [e]", "speed [v]"});
    row("blank before the tag", " <status = x>\n", true, {"text [ <status = x>]"});
    row("tag in other case", "<Status = x>\n", true, {"text [<Status = x>]"});
    row("no blank after =", "<status =x>\n", true, {"text [<status =x>]"});
    row("no blank before =", "<status= x>\n", true, {"text [<status= x>]"});
    row("unknown tag", "<speedy = 5>\n", true, {"text [<speedy = 5>]"});
    row("stderr has no tags", "<status = x>\n<progress = 5>\n", false,
        {"text [<status = x>]", "text [<progress = 5>]"});
    row("stderr Latin-1 and CR", "\xe4rger\r\n", false, {QStringLiteral("text [\u00e4rger\r]")});

    /* Value cleaning */
    row("every > removed", "<status = a > b >> c>\n", true, {"status [a  b  c]"});
    row("CR removed from value", "<status = done>\r\n", true, {"status [done]"});
    row("prefix removed everywhere", "<status = x<status = y>\n", true, {"status [xy]"});
    row("other prefix text kept", "<status = see <speed = 3>\n", true, {"status [see <speed = 3]"});
    row("value without closing >", "<status = open\n", true, {"status [open]"});
    row("empty value", "<status = >\n", true, {"status []"});
    row("Latin-1 in value", "<status = \xc5ngstr\xf6m>\n", true, {QStringLiteral("status [\u00c5ngstr\u00f6m]")});

    /* Progress numbers */
    row("progress 5", "<progress = 5>\n", true, {"progress 5"});
    row("progress 10", "<progress = 10>\n", true, {"progress 10"});
    row("progress -1", "<progress = -1>\n", true, {"progress -1"});
    row("progress explicit plus", "<progress = +7>\n", true, {"progress 7"});
    row("progress 42 passes through", "<progress = 42>\n", true, {"progress 42"});
    row("progress white space around", "<progress = \t 8  >\r\n", true, {"progress 8"});
    row("progress not a number", "<progress = five>\n", true, {"progress 0"});
    row("progress trailing junk", "<progress = 5x>\n", true, {"progress 0"});
    row("progress two numbers", "<progress = 1 2>\n", true, {"progress 0"});
    row("progress hex is no number", "<progress = 0x10>\n", true, {"progress 0"});
    row("progress empty", "<progress = >\n", true, {"progress 0"});
    row("progress sign only", "<progress = ->\n", true, {"progress 0"});
    row("progress INT32_MAX", "<progress = 2147483647>\n", true, {"progress 2147483647"});
    row("progress INT32_MIN", "<progress = -2147483648>\n", true, {"progress -2147483648"});
    row("progress above 32 bits", "<progress = 2147483648>\n", true, {"progress 0"});
    row("progress below 32 bits", "<progress = -2147483649>\n", true, {"progress 0"});
    row("progress far out of range", "<progress = 99999999999999999999999>\n", true, {"progress 0"});

    /* Mixed chunk, as a server writes it */
    row("tags and free text interleaved", "starting\n<progress = 0>\nloading fonts\n<progress = 1>\n<status = ready", true,
        {"text [starting]", "progress 0", "text [loading fonts]", "progress 1", "status [ready]"});
}

void TestOutputParser::chunkGivesEvents()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(bool, isStdout);
    QFETCH(QStringList, expected);

    RecordingSink sink;
    for (const QByteArray &chunk : chunks)
        parseServerOutput(chunk, isStdout, sink);
    QCOMPARE(sink.events, expected);
}

/* The line scan takes the bytes in blocks: every line end, NUL and
 * Latin-1 byte is tried at every place in and across a block, two of them
 * at a time, against what the protocol says of the chunk. */
void TestOutputParser::linesFoundAtEveryPlace()
{
    const char specials[] = {'\n', '\0', '\xe9'};
    for (int length = 1; length <= 70; ++length) {
        for (int first = 0; first < length; ++first) {
            for (int second : {-1, first + 1, first + 15, first + 16, first + 33}) {
                if (second >= length)
                    continue;
                for (char a : specials) {
                    for (char b : specials) {
                        QByteArray chunk(length, 'x');
                        chunk[first] = a;
                        if (second >= 0)
                            chunk[second] = b;
                        QByteArray kept = chunk.left(chunk.indexOf('\0') < 0 ? length : chunk.indexOf('\0'));
                        QStringList expected;
                        if (!kept.isEmpty()) {
                            QList<QByteArray> lines = kept.split('\n');
                            if (kept.endsWith('\n'))
                                lines.removeLast();
                            for (const QByteArray &line : lines)
                                expected << QStringLiteral("text [") + QString::fromLatin1(line) + ']';
                        }
                        RecordingSink sink;
                        parseServerOutput(chunk, true, sink);
                        if (sink.events != expected)
                            QFAIL(qPrintable(QStringLiteral("chunk %1: %2 instead of %3")
                                                 .arg(QString::fromLatin1(chunk.toHex()),
                                                      sink.events.join('|'), expected.join('|'))));
                    }
                }
            }
        }
    }
}

QTEST_APPLESS_MAIN(TestOutputParser)
#include "test_outputparser.moc"
