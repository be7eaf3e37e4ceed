/*
 * logfiles.cpp - LogFiles: opening the log's files as the team's data and
 * reading single lines of them.
 */
#include "logfiles.h"

#include "RAdev.h"

#include <QFile>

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
