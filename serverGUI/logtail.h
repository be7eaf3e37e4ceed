/*
 * logtail.h - reads the library's log file for the log window: its tail,
 * what is appended to it, and the lines before, into the rotated files
 * (".1" and on), read on demand.
 *
 * No widgets here, so that a test can drive it on its own. Nothing is ever
 * read whole: the tail is found by reading backwards from the end, a line
 * is kept only up to kCutBytes, and when more than kFloodBytes arrived
 * since the last read the reader skips to the last kSkipTailBytes. What it
 * cannot show (a skip, a cut, a rotation, a file it cannot read) comes back
 * as a notice line, never as a failure.
 */
#ifndef LOGTAIL_H
#define LOGTAIL_H

#include <QCoreApplication>
#include <QByteArrayView>
#include <QString>
#include <string>
#include <sys/types.h>
#include <vector>

struct LogLine {
    enum Kind {
        ServerOutput,       /* logged under the source "external task" */
        ConsoleOrLibrary,   /* every other source, and text of no known form */
        Notice              /* the reader's own word: skipped, cut off, rotated, unreadable */
    };
    /* From the head's level, and for the server's lines also from their
     * own words; the console's crash line is an error. */
    enum Level { Info = 0, Warning = 1, Error = 2 };
    QString text;
    Kind kind = ConsoleOrLibrary;
    Level level = Info;
    bool crash = false;   /* the console's line for an unexpected shutdown */
    /* Where the line starts: offset in the file of that serial (the
     * reader's rotations seen less the file's index when it was read, so
     * that it holds across rotations); -1 for a notice. */
    qint64 offset = -1;
    int serial = 0;
};

class LogTail {
    Q_DECLARE_TR_FUNCTIONS(LogTail)

public:
    static constexpr qint64 kCutBytes = 2000;
    static constexpr qint64 kFloodBytes = 256 * 1024;
    static constexpr qint64 kSkipTailBytes = 32 * 1024;

    /* path: the log file; backups: how many rotated files may exist. */
    LogTail(const QString &path, int backups);
    ~LogTail();
    LogTail(const LogTail &) = delete;
    LogTail &operator=(const LogTail &) = delete;

    /* (Re)opens the file and returns its last lines, at most maxLines. New
     * lines are read from there on, older ones before them. */
    std::vector<LogLine> openAtEnd(int maxLines);
    /* Lines written since the last call, after the rest of a file that was
     * rotated away, with notices for rotation, truncation, replacement,
     * skips and read errors. */
    std::vector<LogLine> readNew();
    /* Up to maxLines lines before the first one read so far, oldest first,
     * going on into the rotated files; empty once the oldest is read. */
    std::vector<LogLine> readOlder(int maxLines);
    bool atOldest() const { return olderFile > backups; }
    /* The lines around the one starting at offset of file (0 the current
     * file, n ".n"): up to `before` lines before it, then it and up to
     * `after` lines after it in the same file. *at is its index in the
     * result. Older lines are read before these from then on. */
    std::vector<LogLine> readAround(int file, qint64 offset, int before, int after, size_t *at);
    /* Rotations seen so far: a file index found earlier is this much less
     * than the same file's index now. */
    int rotationsSeen() const { return rotations; }
    /* The index now of the file a line of that serial was read from. */
    int fileOfSerial(int serial) const { return rotations - serial; }

    /* One raw line (without its LF) as the window shows it; fullLength is
     * the length the line had in the file, longer when it was cut. */
    static LogLine parseLine(const char *data, qint64 length, qint64 fullLength);
    /* Sets line's kind, level and crash mark from a raw line. */
    static void classify(QByteArrayView raw, LogLine &line);
    /* Where readOlder() goes on: file index, and the offset lines before
     * which are unread (-1: the file's end). */
    int olderFileIndex() const { return olderFile; }
    /* Where the line that readNew() returns next starts in the current file. */
    qint64 newLineStart() const { return readPos - partialLength; }
    qint64 olderOffset() const { return olderEnd; }

private:
    std::string fileName(int index) const;
    LogLine notice(const QString &text) const;
    void closeFile();
    /* Forgets the line begun but not ended. */
    void resetPartial();
    /* The current file no longer holds what was read of it: older lines
     * come from the rotated files on. */
    void olderFromRotatedFiles();
    int openTrusted(const std::string &file, std::vector<LogLine> &out);
    bool openCurrent(std::vector<LogLine> &out);
    void readForward(std::vector<LogLine> &out);
    void flushPartial(std::vector<LogLine> &out);
    void reportError(std::vector<LogLine> &out, const QString &what, int err);

    std::string path;
    int backups;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    qint64 readPos = 0;
    std::string partial;        /* head of the line not ended yet, at most kCutBytes */
    qint64 partialLength = 0;   /* its whole length so far */
    qint64 partialStart = 0;    /* where it starts */
    bool discardToLineEnd = false;   /* after a skip, the rest of a cut line */
    int olderFile = 0;          /* 0 the current file, n the file ".n" */
    qint64 olderEnd = -1;       /* lines before this offset are unread; -1 the file's end */
    int rotations = 0;
    QString shownError;         /* said once, until the file can be read again or fails otherwise */
};

#endif
