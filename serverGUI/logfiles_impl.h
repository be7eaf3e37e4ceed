/*
 * logfiles_impl.h - reading lines of the log's files, for LogFiles and
 * the search.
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
/* Offset of the LF ending the line that holds offset at (size when the
 * file ends first), reading on from it. */
qint64 lineEnd(int fd, qint64 at, qint64 size);
/* The line starting at start (up to its LF or the file's end). */
bool lineAt(int fd, qint64 start, LogLine *line);
ssize_t readAt(int fd, char *buf, qint64 n, qint64 offset);
} // namespace logfiles_detail

#endif
