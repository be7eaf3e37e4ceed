/*
 * logtail.cpp - the log window's reader of the log file.
 *
 * Forward reading follows the open descriptor, not the name: when the
 * library rotates the file, the rest of the old one is still read through
 * it before the new one is opened, so no line falls between the two. A
 * different inode at the name is a rotation when the old inode now sits at
 * ".1", otherwise a replacement; a file shorter than what was read is a
 * truncation.
 */
#include "consoleconstants.h"
#include "logtail.h"
#include "logfiles.h"

#include "RAdev.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kBlockBytes = 64 * 1024;
constexpr qint64 kLongLineBytes = 4 << 20;

/* A level word of the head, or one standing as a word in the server's own
 * text ("stderr: ERROR: media jam", "WARNING low toner"). */
struct LevelWord {
    const char *word;
    LogLine::Level level;
};
const LevelWord kLevelWords[] = {
    {"ERROR", LogLine::Error},   {"FATAL", LogLine::Error},     {"CRITICAL", LogLine::Error},
    {"PANIC", LogLine::Error},   {"WARNING", LogLine::Warning}, {"WARN", LogLine::Warning},
};

bool wordChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

LogLine::Level levelOfHead(QByteArrayView word)
{
    for (const LevelWord &w : kLevelWords)
        if (word == w.word)
            return w.level;
    return LogLine::Info;
}

LogLine::Level levelInText(QByteArrayView text)
{
    LogLine::Level found = LogLine::Info;
    for (const LevelWord &w : kLevelWords) {
        if (w.level <= found)
            continue;
        const QByteArrayView word(w.word);
        for (qsizetype at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1)) {
            const qsizetype end = at + word.size();
            if ((at == 0 || !wordChar(text[at - 1])) && (end == text.size() || !wordChar(text[end]))) {
                found = w.level;
                break;
            }
        }
    }
    return found;
}

ssize_t preadFully(int fd, char *buf, qint64 n, qint64 offset) { return logfiles_detail::readAt(fd, buf, n, offset); }

LogLine longLineNotice()
{
    LogLine notice;
    notice.kind = LogLine::Notice;
    notice.text = QCoreApplication::translate("LogTail", "A line of more than %1 MiB; the lines before it in this "
                                                         "file are left to the filter and find")
                      .arg(kLongLineBytes >> 20);
    return notice;
}

/* Finds line ends backwards through one block held at a time, so that a
 * line of any length costs one block of memory. */
class BackwardReader {
public:
    BackwardReader(int fd, int serial) : fd(fd), serial(serial), block(kBlockBytes) {}

    /* Offset of the last LF before `before`; -1 when there is none. False
     * on a read error. */
    bool findLineEnd(qint64 before, qint64 *found)
    {
        const qint64 origin = before;
        while (before > 0) {
            if (origin - before > kLongLineBytes) {
                /* Reading a line of gigabytes back to its start would hold the
                 * window: it is passed over, and what is before it too. */
                tooLong = true;
                *found = -1;
                return true;
            }
            if (!(from < before && before <= to)) {
                from = std::max<qint64>(0, before - kBlockBytes);
                ssize_t n = preadFully(fd, block.data(), before - from, from);
                if (n < 0)
                    return false;
                to = from + n;
                if (to < before)
                    before = to;   /* the file shrank under us */
                if (before <= from)
                    continue;
            }
            const void *lf = memrchr(block.data(), '\n', static_cast<size_t>(before - from));
            if (lf) {
                *found = from + (static_cast<const char *>(lf) - block.data());
                return true;
            }
            before = from;
            to = from;   /* the next block is read afresh */
        }
        *found = -1;
        return true;
    }

    /* Lines ending before end (just after an LF, or 0), newest first, up to
     * maxLines more in out; *start becomes the offset of the oldest one. */
    bool scan(qint64 end, size_t maxLines, std::vector<LogLine> &out, qint64 *start)
    {
        *start = end;
        if (end <= 0)
            return true;
        qint64 lineEnd = end - 1;
        while (out.size() < maxLines) {
            qint64 lf;
            if (!findLineEnd(lineEnd, &lf))
                return false;
            if (tooLong) {
                out.push_back(longLineNotice());
                *start = 0;
                return true;
            }
            qint64 lineStart = lf + 1;
            if (!appendLine(lineStart, lineEnd, out))
                return false;
            *start = lineStart;
            if (lf < 0)
                break;
            lineEnd = lf;
        }
        return true;
    }

private:
    bool appendLine(qint64 start, qint64 end, std::vector<LogLine> &out)
    {
        qint64 length = end - start, shown = std::min(length, LogTail::kCutBytes);
        if (start >= from && start + shown <= to) {
            out.push_back(LogTail::parseLine(block.data() + (start - from), shown, length));
        } else {
            std::string head(static_cast<size_t>(shown), '\0');
            ssize_t n = preadFully(fd, head.data(), shown, start);
            if (n < 0)
                return false;
            out.push_back(LogTail::parseLine(head.data(), n, length));
        }
        out.back().offset = start;
        out.back().serial = serial;
        return true;
    }

public:
    bool tooLong = false;   /* a line longer than kLongLineBytes was met */

private:
    int fd;
    int serial;
    std::vector<char> block;
    qint64 from = 0, to = 0;   /* the file range the block holds */
};

/* A control character shown as its picture (U+2400 and on), so that NUL
 * bytes and terminal escapes appear as themselves and change nothing. */
QChar visible(QChar c)
{
    ushort u = c.unicode();
    if (u < 0x20 && u != '\t')
        return QChar(0x2400 + u);
    if (u == 0x7f)
        return QChar(0x2421);
    return c;
}

/* Combining marks kept on one character; more only slow the shaping. */
constexpr int kMarksKept = 2;

/* Text that would change the line's look without being seen: bidi
 * controls (U+202E turns the rest round), zero-width and other format
 * characters and line separators are shown by their code; a pile of
 * combining marks by the first ones and their count. */
QString shownText(QString text)
{
    bool plain = true;
    for (QChar &c : text) {
        c = visible(c);
        if (c.unicode() >= 0x300)
            plain = false;
    }
    if (plain)
        return text;
    QString out;
    out.reserve(text.size());
    int marks = 0, dropped = 0;
    auto endRun = [&] {
        if (dropped > 0)
            out += QStringLiteral("\u27e8+%1 marks\u27e9").arg(dropped);
        marks = dropped = 0;
    };
    for (QChar c : text) {
        const QChar::Category category = c.category();
        if (c.isMark()) {
            if (++marks > kMarksKept)
                ++dropped;
            else
                out += c;
            continue;
        }
        endRun();
        if (category == QChar::Other_Format || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            out += QStringLiteral("\u27e8U+%1\u27e9").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper();
        else
            out += c;
    }
    endRun();
    return out;
}

} // namespace

LogTail::LogTail(const QString &path, int backups) : path(QFile::encodeName(path).toStdString()), backups(backups)
{
}

LogTail::~LogTail() { closeFile(); }

std::string LogTail::fileName(int index) const
{
    return index == 0 ? path : path + "." + std::to_string(index);
}

LogLine LogTail::notice(const QString &text) const
{
    LogLine line;
    line.text = text;
    line.kind = LogLine::Notice;
    return line;
}

void LogTail::classify(QByteArrayView raw, LogLine &line)
{
    /* "2024-05-01 12:34:56.789 LEVEL [source] context: text" */
    if (raw.size() > 26 && raw[4] == '-' && raw[10] == ' ' && raw[23] == ' ') {
        qsizetype levelEnd = raw.indexOf(' ', 24);
        if (levelEnd > 0) {
            line.level = levelOfHead(raw.sliced(24, levelEnd - 24));
            qsizetype sourceEnd = raw.indexOf("] ", levelEnd);
            if (levelEnd + 1 < raw.size() && raw[levelEnd + 1] == '[' && sourceEnd > levelEnd) {
                const QByteArrayView source = raw.sliced(levelEnd + 2, sourceEnd - levelEnd - 2);
                const QByteArrayView message = raw.sliced(sourceEnd + 2);
                if (source == kServerOutputSource) {
                    line.kind = LogLine::ServerOutput;
                    line.level = std::max(line.level, levelInText(message));
                } else if (const qsizetype colon = message.indexOf(": ");
                           colon >= 0 && message.sliced(colon + 2).startsWith(kUnexpectedShutdownText)) {
                    line.crash = true;
                    line.level = LogLine::Error;
                } else if (message.indexOf("Crash loop") >= 0 || message.indexOf("restart") >= 0) {
                    line.level = std::max(line.level, LogLine::Warning);
                }
            }
        }
    }
}

LogLine LogTail::parseLine(const char *data, qint64 length, qint64 fullLength)
{
    const bool cut = fullLength > length;
    if (!cut && length > 0 && data[length - 1] == '\r')
        --length;
    LogLine line;
    const QByteArrayView raw(data, static_cast<qsizetype>(length));
    classify(raw, line);
    /* Bytes that are not UTF-8 become U+FFFD. */
    line.text = shownText(QString::fromUtf8(raw));
    if (cut)
        line.text += tr(" [... line cut, %1 bytes in all]").arg(fullLength);
    return line;
}

void LogTail::closeFile()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    resetPartial();
}

void LogTail::resetPartial()
{
    partial.clear();
    partialLength = 0;
    discardToLineEnd = false;
}

void LogTail::olderFromRotatedFiles()
{
    if (olderFile == 0) {
        olderFile = 1;
        olderEnd = -1;
    }
}

void LogTail::reportError(std::vector<LogLine> &out, const QString &what, int err)
{
    const QString text = err ? what + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(err)) : what;
    if (text == shownError)
        return;
    shownError = text;
    out.push_back(notice(text));
}

/* The log is the team's data: a link, FIFO or device planted in a log
 * file's place, or a file of someone outside the group, is shown as
 * refused, never read (it would show another user's file). Never blocks.
 * A missing or unreadable file is the caller's to report (errno). */
int LogTail::openTrusted(const std::string &file, std::vector<LogLine> &out)
{
    char why[TW_PATH_MAX + 200];
    int f = TWOpenTrustedFile(file.c_str(), O_RDONLY, 0, TW_FILE_DATA, why, sizeof why);
    if (f < 0 && errno != ENOENT && errno != EACCES) {
        reportError(out, tr("Refused: %1").arg(QString::fromLocal8Bit(why)), 0);
        errno = EPERM;
    }
    return f;
}

bool LogTail::openCurrent(std::vector<LogLine> &out)
{
    const QString name = QFile::decodeName(path.c_str());
    int f = openTrusted(path, out);
    if (f < 0) {
        if (errno != EPERM)
            reportError(out, tr("Cannot read %1").arg(name), errno);
        return false;
    }
    struct stat st;
    if (fstat(f, &st) != 0) {
        const int err = errno;
        ::close(f);
        reportError(out, tr("Cannot read %1").arg(name), err);
        return false;
    }
    fd = f;
    dev = st.st_dev;
    ino = st.st_ino;
    readPos = 0;
    if (!shownError.isEmpty()) {
        shownError.clear();
        out.push_back(notice(tr("Reading %1 again").arg(name)));
    }
    return true;
}

std::vector<LogLine> LogTail::openAtEnd(int maxLines)
{
    closeFile();
    std::vector<LogLine> newestFirst;
    olderFile = 1;
    olderEnd = -1;
    if (openCurrent(newestFirst)) {
        struct stat st;
        BackwardReader reader(fd, rotations);
        qint64 lastLineEnd = -1, start = 0;
        if (fstat(fd, &st) == 0 && reader.findLineEnd(st.st_size, &lastLineEnd)) {
            /* An unfinished last line is read once it is finished. */
            readPos = lastLineEnd + 1;
            if (reader.tooLong) {
                readPos = st.st_size;
                discardToLineEnd = true;
                newestFirst.push_back(notice(tr("The last line of %1 is longer than %2 MiB and not ended; it is "
                                                "passed over").arg(QFile::decodeName(path.c_str())).arg(kLongLineBytes >> 20)));
            } else if (reader.scan(readPos, static_cast<size_t>(std::max(maxLines, 0)), newestFirst, &start)) {
                if (start > 0) {
                    olderFile = 0;
                    olderEnd = start;
                } else if (!reader.tooLong) {
                    newestFirst.push_back(notice(tr("Start of %1").arg(QFile::decodeName(path.c_str()))));
                }
            }
        } else {
            reportError(newestFirst, tr("Cannot read %1").arg(QFile::decodeName(path.c_str())), errno);
        }
    }
    std::reverse(newestFirst.begin(), newestFirst.end());
    return newestFirst;
}

std::vector<LogLine> LogTail::readNew()
{
    std::vector<LogLine> out;
    const QString name = QFile::decodeName(path.c_str());
    struct stat st;
    const bool present = ::stat(path.c_str(), &st) == 0;
    const int statError = errno;

    if (fd >= 0 && (!present || st.st_dev != dev || st.st_ino != ino)) {
        readForward(out);   /* the rest of the old file first */
        if (partialLength > 0)
            flushPartial(out);
        struct stat first;
        const bool rotated = ::stat(fileName(1).c_str(), &first) == 0 && first.st_dev == dev && first.st_ino == ino;
        if (rotated) {
            ++rotations;
            if (olderFile <= backups)
                ++olderFile;   /* the same offsets, now in the next older file */
            out.push_back(notice(tr("%1 was rotated; following the new file").arg(name)));
        } else {
            olderFromRotatedFiles();
            out.push_back(notice(tr("%1 was replaced or removed").arg(name)));
        }
        closeFile();
    }
    if (!present) {
        reportError(out, tr("Cannot read %1").arg(name), statError);
        return out;
    }
    if (fd < 0) {
        if (!openCurrent(out))
            return out;
    } else if (st.st_size < readPos) {
        out.push_back(notice(tr("%1 was truncated; reading it from its start").arg(name)));
        readPos = 0;
        resetPartial();
        olderFromRotatedFiles();
    }
    readForward(out);
    return out;
}

void LogTail::readForward(std::vector<LogLine> &out)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return;
    const qint64 size = st.st_size;
    if (size - readPos > kFloodBytes) {
        const qint64 skipped = size - kSkipTailBytes - readPos + partialLength;
        out.push_back(notice(tr("... %1 bytes skipped to keep up; the file holds them all").arg(skipped)));
        readPos = size - kSkipTailBytes;
        resetPartial();
        discardToLineEnd = true;
    }
    if (readPos >= size)
        return;
    std::vector<char> buf(static_cast<size_t>(kBlockBytes));
    while (readPos < size) {
        ssize_t n = pread(fd, buf.data(), static_cast<size_t>(std::min(kBlockBytes, size - readPos)), readPos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reportError(out, tr("Cannot read %1").arg(QFile::decodeName(path.c_str())), errno);
            return;
        }
        if (n == 0)
            break;
        const qint64 blockAt = readPos;
        readPos += n;
        const char *p = buf.data(), *end = p + n;
        while (p < end) {
            const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char *stop = lf ? lf : end;
            if (discardToLineEnd) {
                discardToLineEnd = !lf;
            } else {
                if (partialLength == 0)
                    partialStart = blockAt + (p - buf.data());
                size_t room = static_cast<size_t>(kCutBytes) - partial.size();
                partial.append(p, std::min(room, static_cast<size_t>(stop - p)));
                partialLength += stop - p;
                if (lf)
                    flushPartial(out);
            }
            p = lf ? lf + 1 : end;
        }
    }
}

void LogTail::flushPartial(std::vector<LogLine> &out)
{
    out.push_back(parseLine(partial.data(), static_cast<qint64>(partial.size()), partialLength));
    out.back().offset = partialStart;
    out.back().serial = rotations;
    partial.clear();
    partialLength = 0;
}

std::vector<LogLine> LogTail::readOlder(int maxLines)
{
    std::vector<LogLine> newestFirst;
    const size_t wanted = static_cast<size_t>(std::max(maxLines, 0));
    while (newestFirst.size() < wanted && !atOldest()) {
        const std::string file = fileName(olderFile);
        const QString name = QFile::decodeName(file.c_str());
        /* The current file through the descriptor that follows it. */
        const bool own = olderFile == 0 && fd >= 0;
        int f = own ? fd : openTrusted(file, newestFirst);
        struct stat st;
        if (f < 0 || fstat(f, &st) != 0) {
            if (f >= 0 || errno == EACCES)
                newestFirst.push_back(notice(tr("Cannot read %1").arg(name)));
            if (f >= 0 && !own)
                ::close(f);
            olderFile = backups + 1;   /* nothing older can be reached */
            break;
        }
        BackwardReader reader(f, rotations - olderFile);
        qint64 end = olderEnd, start = 0, lastLineEnd = -1;
        bool ok = true;
        if (end < 0) {
            ok = reader.findLineEnd(st.st_size, &lastLineEnd);
            end = reader.tooLong ? 0 : lastLineEnd + 1;
            if (reader.tooLong)
                newestFirst.push_back(longLineNotice());
        }
        ok = ok && reader.scan(end, wanted, newestFirst, &start);
        if (!own)
            ::close(f);
        if (!ok) {
            newestFirst.push_back(notice(tr("Cannot read %1").arg(name)));
            olderFile = backups + 1;
            break;
        }
        if (start > 0) {
            olderEnd = start;
        } else {
            if (!reader.tooLong)
                newestFirst.push_back(notice(tr("Start of %1").arg(name)));
            ++olderFile;
            olderEnd = -1;
        }
    }
    std::reverse(newestFirst.begin(), newestFirst.end());
    return newestFirst;
}

std::vector<LogLine> LogTail::readAround(int file, qint64 offset, int before, int after, size_t *at)
{
    olderFile = std::clamp(file, 0, backups + 1);
    olderEnd = offset;
    std::vector<LogLine> out = readOlder(before);
    *at = out.size();
    const bool own = file == 0 && fd >= 0;
    std::vector<LogLine> ignored;
    const int f = own ? fd : openTrusted(fileName(file), ignored);
    if (f < 0)
        return out;
    std::vector<char> buf(static_cast<size_t>(kBlockBytes));
    std::string head;
    qint64 length = 0, pos = offset, lineAt = offset;
    const size_t wanted = out.size() + static_cast<size_t>(std::max(after, 0)) + 1;
    while (out.size() < wanted) {
        const ssize_t n = preadFully(f, buf.data(), kBlockBytes, pos);
        if (n <= 0)
            break;   /* a last line not ended yet is read when it is */
        const qint64 blockAt = pos;
        pos += n;
        for (const char *p = buf.data(), *end = p + n; p < end && out.size() < wanted;) {
            const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char *stop = lf ? lf : end;
            head.append(p, std::min(static_cast<size_t>(stop - p), static_cast<size_t>(kCutBytes) - head.size()));
            length += stop - p;
            if (lf) {
                out.push_back(parseLine(head.data(), qint64(head.size()), length));
                out.back().offset = lineAt;
                out.back().serial = rotations - file;
                lineAt = blockAt + (lf + 1 - buf.data());
                head.clear();
                length = 0;
            }
            p = lf ? lf + 1 : end;
        }
    }
    if (!own)
        ::close(f);
    return out;
}
