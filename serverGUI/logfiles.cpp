/*
 * logfiles.cpp - LogFiles: opening the log's files as the team's data and
 * reading single lines of them.
 */
#include "logfiles.h"

#include "RAdev.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace logfiles_detail {

ssize_t readAt(int fd, char *buf, qint64 n, qint64 offset)
{
    qint64 done = 0;
    while (done < n) {
        const ssize_t r = pread(fd, buf + done, static_cast<size_t>(n - done), offset + done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += r;
    }
    return static_cast<ssize_t>(done);
}

qint64 lineStart(int fd, qint64 at)
{
    char block[4096];
    for (qint64 end = at; end > 0;) {
        const qint64 from = std::max<qint64>(0, end - qint64(sizeof block));
        if (readAt(fd, block, end - from, from) != end - from)
            return -1;
        if (const void *lf = memrchr(block, '\n', static_cast<size_t>(end - from)))
            return from + (static_cast<const char *>(lf) - block) + 1;
        end = from;
    }
    return 0;
}

qint64 lineEnd(int fd, qint64 at, qint64 size)
{
    char block[64 * 1024];
    for (qint64 pos = at; pos < size;) {
        const ssize_t n = readAt(fd, block, std::min<qint64>(sizeof block, size - pos), pos);
        if (n <= 0)
            break;
        if (const void *lf = memchr(block, '\n', static_cast<size_t>(n)))
            return pos + (static_cast<const char *>(lf) - block);
        pos += n;
    }
    return size;
}

bool lineAt(int fd, qint64 start, LogLine *line)
{
    /* The head as the window shows it; the whole length only as far as a
     * bounded look ahead finds the line's end. */
    constexpr qint64 kLookAhead = 1 << 20;
    std::vector<char> buf(64 * 1024);
    qint64 length = 0;
    bool ended = false;
    std::string head;
    while (!ended && length < kLookAhead) {
        const ssize_t n = readAt(fd, buf.data(), qint64(buf.size()), start + length);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        const void *lf = memchr(buf.data(), '\n', static_cast<size_t>(n));
        const qint64 part = lf ? static_cast<const char *>(lf) - buf.data() : n;
        if (qint64(head.size()) < LogTail::kCutBytes)
            head.append(buf.data(), static_cast<size_t>(std::min(part, LogTail::kCutBytes - qint64(head.size()))));
        length += part;
        ended = lf != nullptr;
    }
    *line = LogTail::parseLine(head.data(), qint64(head.size()), length);
    return true;
}

} // namespace logfiles_detail

LogFiles::LogFiles(const QString &path, int backups) : path(QFile::encodeName(path).toStdString()), backupCount(backups)
{
}

std::string LogFiles::fileName(int index) const
{
    return index == 0 ? path : path + "." + std::to_string(index);
}

/* As the log window opens them: the team's file, never a link, FIFO or
 * outsider's file. */
int LogFiles::open(int file, qint64 *size) const
{
    char why[TW_PATH_MAX + 200];
    const int fd = TWOpenTrustedFile(fileName(file).c_str(), O_RDONLY, 0, TW_FILE_DATA, why, sizeof why);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    *size = st.st_size;
    return fd;
}

bool LogFiles::readLine(int file, qint64 offset, LogLine *line) const
{
    qint64 size = 0;
    const int fd = open(file, &size);
    if (fd < 0)
        return false;
    const bool ok = offset < size && logfiles_detail::lineAt(fd, offset, line);
    ::close(fd);
    return ok;
}

namespace {

constexpr qsizetype kStampBytes = 23;   /* "2024-05-01 12:34:56.789" */
/* How far a look for the next line or the next head goes at most: a line
 * longer than this is passed over as if it had no head. */
constexpr qint64 kLookBytes = 1 << 20;

bool isStamp(const char *p)
{
    return p[4] == '-' && p[7] == '-' && p[10] == ' ' && p[13] == ':' && p[16] == ':' && p[19] == '.';
}

/* The first line at or after x (a line start: 0 or just after an LF) that
 * has a head: its start and its stamp. False when none within reach. */
bool nextStamp(int fd, qint64 x, qint64 size, qint64 *start, QByteArray *stamp)
{
    char block[4096];
    qint64 pos = x;
    bool atStart = x == 0;
    if (!atStart)
        pos = x - 1;   /* an LF just before x makes x a line start */
    const qint64 limit = std::min(size, x + kLookBytes);
    while (pos < limit) {
        const qint64 n = logfiles_detail::readAt(fd, block, std::min<qint64>(sizeof block, size - pos), pos);
        if (n <= 0)
            return false;
        qint64 i = 0;
        while (i < n) {
            if (atStart) {
                const qint64 lineAt = pos + i;
                char head[kStampBytes];
                if (logfiles_detail::readAt(fd, head, kStampBytes, lineAt) == kStampBytes && isStamp(head)) {
                    *start = lineAt;
                    *stamp = QByteArray(head, kStampBytes);
                    return true;
                }
                atStart = false;
            }
            const void *lf = memchr(block + i, '\n', static_cast<size_t>(n - i));
            if (!lf)
                break;
            i = static_cast<const char *>(lf) - block + 1;
            atStart = true;
            if (pos + i >= size)
                return false;
        }
        pos += n;
    }
    return false;
}

} // namespace

LogHit LogFiles::findTime(const QByteArray &stamp) const
{
    for (int file = backupCount; file >= 0; --file) {
        qint64 size = 0;
        const int fd = open(file, &size);
        if (fd < 0)
            continue;
        /* Smallest x whose next stamped line is at or after stamp. */
        qint64 lo = 0, hi = size;
        while (lo < hi) {
            const qint64 mid = lo + (hi - lo) / 2;
            qint64 start = 0;
            QByteArray found;
            if (!nextStamp(fd, mid, size, &start, &found) || found >= stamp)
                hi = mid;
            else
                lo = mid + 1;
        }
        qint64 start = 0;
        QByteArray found;
        LogHit hit;
        const bool ok = nextStamp(fd, lo, size, &start, &found) && found >= stamp &&
                        logfiles_detail::lineAt(fd, start, &hit.line);
        ::close(fd);
        if (ok) {
            hit.at = {file, start};
            return hit;
        }
    }
    return LogHit();
}

QByteArray LogFiles::lastStamp() const
{
    qint64 size = 0;
    const int fd = open(0, &size);
    if (fd < 0)
        return QByteArray();
    /* Back from the end, a block at a time, to the last line with a head. */
    QByteArray stamp;
    for (qint64 end = size; end > 0 && size - end < kLookBytes && stamp.isEmpty();) {
        const qint64 start = logfiles_detail::lineStart(fd, end - 1);
        char head[kStampBytes];
        if (start < 0)
            break;
        if (logfiles_detail::readAt(fd, head, kStampBytes, start) == kStampBytes && isStamp(head))
            stamp = QByteArray(head, kStampBytes);
        end = start;
    }
    ::close(fd);
    return stamp;
}

QByteArray logStampFor(const QString &input, const QByteArray &latest)
{
    static const QRegularExpression form(
        QStringLiteral("^\\s*(?:(\\d{4}-\\d{2}-\\d{2})[ T])?(\\d{1,2}):(\\d{2})(?::(\\d{2})(?:\\.(\\d{1,3}))?)?\\s*$"));
    const QRegularExpressionMatch m = form.match(input);
    if (!m.hasMatch())
        return QByteArray();
    QString date = m.captured(1);
    if (date.isEmpty())
        date = latest.size() >= 10 ? QString::fromLatin1(latest.left(10)) : QDate::currentDate().toString(Qt::ISODate);
    const QString ms = (m.captured(5) + QStringLiteral("000")).left(3);
    const QString text = QStringLiteral("%1 %2:%3:%4.%5")
                             .arg(date)
                             .arg(m.captured(2).toInt(), 2, 10, QLatin1Char('0'))
                             .arg(m.captured(3), m.captured(4).isEmpty() ? QStringLiteral("00") : m.captured(4), ms);
    if (!QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).isValid())
        return QByteArray();
    return text.toLatin1();
}
