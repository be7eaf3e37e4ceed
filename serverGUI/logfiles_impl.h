/*
 * logfiles_impl.h - the search templates of LogFiles.
 */
#ifndef LOGFILES_IMPL_H
#define LOGFILES_IMPL_H

#include <algorithm>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace logfiles_detail {
constexpr qint64 kChunkBytes = 1 << 20;
/* Offset of the start of the line holding offset at, reading back from it. */
qint64 lineStart(int fd, qint64 at);
/* The line starting at start (up to its LF or the file's end). */
bool lineAt(int fd, qint64 start, LogLine *line);
ssize_t readAt(int fd, char *buf, qint64 n, qint64 offset);
} // namespace logfiles_detail

template <typename Accept>
qint64 LogFiles::scan(int fd, qint64 from, qint64 to, const QByteArray &needle, bool backward, Accept accept,
                      LogLine *line) const
{
    using namespace logfiles_detail;
    const qint64 overlap = std::max<qint64>(needle.size() - 1, 0);
    std::vector<char> buf(static_cast<size_t>(kChunkBytes + overlap));
    qint64 lastLine = -1;   /* a line already tried, not tried again */
    for (qint64 done = 0; from + done < to;) {
        /* Chunks overlap by the needle's length less one, so that no match
         * falls between two of them. */
        const qint64 len = std::min(kChunkBytes + overlap, to - from - done);
        const qint64 at = backward ? to - done - len : from + done;
        const ssize_t n = readAt(fd, buf.data(), len, at);
        if (n != len)
            return -1;
        std::vector<qint64> hits;
        for (const char *p = buf.data(), *end = p + n;;) {
            const void *m = memmem(p, static_cast<size_t>(end - p), needle.constData(), static_cast<size_t>(needle.size()));
            if (!m)
                break;
            hits.push_back(at + (static_cast<const char *>(m) - buf.data()));
            p = static_cast<const char *>(m) + 1;
        }
        if (backward)
            std::reverse(hits.begin(), hits.end());
        for (qint64 hit : hits) {
            const qint64 start = lineStart(fd, hit);
            if (start < 0)
                return -1;
            if (start == lastLine || (!backward && start < from) || (backward && start >= to))
                continue;
            lastLine = start;
            if (lineAt(fd, start, line) && accept(*line))
                return start;
        }
        done += std::max<qint64>(len - overlap, 1);
        if (len < kChunkBytes + overlap)
            break;
    }
    return -1;
}

template <typename Accept>
LogHit LogFiles::findBackward(const QByteArray &needle, LogPosition before, Accept accept) const
{
    LogHit hit;
    int file = before.valid() ? before.file : 0;
    for (; file <= backupCount; ++file) {
        qint64 size = 0;
        const int fd = open(file, &size);
        if (fd < 0)
            continue;
        const qint64 end = before.valid() && file == before.file ? std::min(before.offset, size) : size;
        const qint64 found = scan(fd, 0, end, needle, true, accept, &hit.line);
        ::close(fd);
        if (found >= 0) {
            hit.at = {file, found};
            return hit;
        }
    }
    return LogHit();
}

template <typename Accept>
LogHit LogFiles::findForward(const QByteArray &needle, LogPosition after, Accept accept) const
{
    LogHit hit;
    for (int file = after.valid() ? after.file : backupCount; file >= 0; --file) {
        qint64 size = 0;
        const int fd = open(file, &size);
        if (fd < 0)
            continue;
        const qint64 begin = after.valid() && file == after.file ? after.offset + 1 : 0;
        const qint64 found = begin < size ? scan(fd, begin, size, needle, false, accept, &hit.line) : -1;
        ::close(fd);
        if (found >= 0) {
            hit.at = {file, found};
            return hit;
        }
    }
    return LogHit();
}

#endif
