/*
 * logsearch.cpp - LogQuery and the search of the whole log.
 *
 * A file is read backwards in chunks of whole lines. When the query holds
 * a plain text, a chunk is first searched for its bytes (Boyer-Moore-
 * Horspool, ASCII case folded for a search without case) and only the
 * lines holding them are looked at; otherwise each line is classified
 * from its bytes and only the lines that pass are turned into text.
 */
#include "logsearch.h"

#include "RAdev.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

LogQuery::LogQuery(const QString &text, bool regex, bool caseSensitive, int sources, int levels)
    : text(text), regex(regex), sources(sources), levels(levels), sensitive(caseSensitive)
{
    if (regex)
        pattern = QRegularExpression(text, caseSensitive ? QRegularExpression::NoPatternOption
                                                         : QRegularExpression::CaseInsensitiveOption);
}

void LogQuery::setAlso(const LogQuery &also)
{
    alsoQuery = also.hasText() ? std::make_shared<const LogQuery>(also) : nullptr;
}

bool LogQuery::passesKindAndLevel(const LogLine &line) const
{
    if (line.kind == LogLine::Notice)
        return true;
    if (crashesOnly && !line.crash)
        return false;
    if (sources == ServerOutputOnly && line.kind != LogLine::ServerOutput)
        return false;
    if (sources == ConsoleAndLibraryOnly && line.kind != LogLine::ConsoleOrLibrary)
        return false;
    if ((levels == ErrorsOnly && line.level < LogLine::Error) ||
        (levels == WarningsAndErrors && line.level < LogLine::Warning))
        return false;
    return true;
}

bool LogQuery::matches(const LogLine &line) const
{
    if (line.kind == LogLine::Notice)
        return true;
    return passesKindAndLevel(line) && textMatches(line.text);
}

bool LogQuery::textMatches(const QString &line) const
{
    qsizetype length = 0;
    return (text.isEmpty() || find(line, 0, &length) >= 0) && (!alsoQuery || alsoQuery->textMatches(line));
}

qsizetype LogQuery::find(const QString &in, qsizetype from, qsizetype *length) const
{
    if (text.isEmpty() || !isValid())
        return -1;
    if (!regex) {
        *length = text.size();
        return in.indexOf(text, from, sensitive ? Qt::CaseSensitive : Qt::CaseInsensitive);
    }
    const QRegularExpressionMatch m = pattern.match(in, from);
    if (!m.hasMatch() || m.capturedLength() == 0)
        return -1;
    *length = m.capturedLength();
    return m.capturedStart();
}

QByteArray LogQuery::requiredBytes(bool *sensitiveOut) const
{
    *sensitiveOut = sensitive;
    if (regex || text.isEmpty())
        return alsoQuery ? alsoQuery->requiredBytes(sensitiveOut) : QByteArray();
    /* Only ASCII folds the same in bytes as in text; a control character
     * is shown as its picture, so its bytes are not what is matched. */
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() >= 0x7f)
            return sensitive && c.unicode() >= 0x80 ? text.toUtf8() : QByteArray();
    return sensitive ? text.toLatin1() : text.toLatin1().toLower();
}

/* ---- the search --------------------------------------------------------- */

namespace {

constexpr qint64 kChunk = 1 << 20;
constexpr int kBatchMs = 40;   /* matches are handed over at least this often */

/* Bytes compared with or without ASCII case, for a Boyer-Moore-Horspool
 * search of the raw chunk: it skips up to the needle's length a step, and
 * nothing is copied. */
struct ByteFold {
    bool fold;
    char operator()(char c) const { return fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
};
struct FoldHash {
    ByteFold f;
    size_t operator()(char c) const { return static_cast<unsigned char>(f(c)); }
};
struct FoldEqual {
    ByteFold f;
    bool operator()(char a, char b) const { return f(a) == f(b); }
};
using NeedleSearcher = std::boyer_moore_horspool_searcher<const char *, FoldHash, FoldEqual>;

struct Searcher {
    const LogQuery &query;
    const std::atomic<bool> &stop;
    const LogSearch::Sink &sink;
    qint64 maxMatches;
    QByteArray needle;
    std::optional<NeedleSearcher> finder;
    std::vector<LogHit> batch;
    LogSearchProgress progress;
    QElapsedTimer sinceBatch;

    void flush(bool force)
    {
        if (batch.empty() && !force)
            return;
        sink(std::move(batch), progress);
        batch.clear();
        progress.marks.clear();
        sinceBatch.restart();
    }

    void mark(int file, qint64 before) { progress.marks.push_back({progress.matches, {file, before}}); }

    /* One line of file at start, length bytes long, of which the first
     * `held` are at p. */
    bool take(int file, qint64 start, const char *p, qint64 held, qint64 length)
    {
        const qint64 shown = std::min({held, length, LogTail::kCutBytes});
        LogLine probe;
        LogTail::classify(QByteArrayView(p, static_cast<qsizetype>(shown)), probe);
        if (!query.passesKindAndLevel(probe))
            return true;
        LogHit hit;
        hit.line = LogTail::parseLine(p, shown, length);
        if (!query.matches(hit.line))
            return true;
        hit.at = {file, start};
        hit.line.offset = start;
        batch.push_back(std::move(hit));
        if (++progress.matches >= maxMatches) {
            progress.capped = true;
            return false;
        }
        /* The first match at once, later ones in batches. */
        if (progress.matches == 1 || sinceBatch.elapsed() >= kBatchMs)
            flush(false);
        return true;
    }

    /* The lines of file before end (a line's start), newest first. False
     * once stopped or capped. */
    bool file(int index, int fd, qint64 end)
    {
        std::vector<char> buf(static_cast<size_t>(kChunk));
        std::vector<qint64> hits;
        while (end > 0 && !stop.load(std::memory_order_relaxed)) {
            const qint64 at = std::max<qint64>(0, end - kChunk);
            if (logfiles_detail::readAt(fd, buf.data(), end - at, at) != end - at)
                return true;   /* shrank or unreadable: on to the next file */
            const char *base = buf.data();
            /* The chunk without its LF at the end: an unfinished last line
             * of the current file counts as a line. */
            const qint64 limit = base[end - at - 1] == '\n' ? end - at - 1 : end - at;
            qint64 from = 0;   /* the chunk's first whole line */
            if (at > 0) {
                const void *lf = memchr(base, '\n', static_cast<size_t>(limit));
                if (!lf) {
                    /* A line longer than a chunk: its head, from its start. */
                    const qint64 start = logfiles_detail::lineStart(fd, at);
                    std::vector<char> head(static_cast<size_t>(LogTail::kCutBytes));
                    const ssize_t n = start < 0 ? -1 : logfiles_detail::readAt(fd, head.data(), LogTail::kCutBytes, start);
                    if (n < 0)
                        return true;
                    if (!take(index, start, head.data(), n, at + limit - start))
                        return false;
                    end = start;
                    mark(index, end);   /* a page read again never walks it back */
                    continue;
                }
                from = static_cast<const char *>(lf) - base + 1;
            }
            if (needle.isEmpty()) {
                for (qint64 cursor = limit; cursor >= from;) {
                    const void *lf = memrchr(base + from, '\n', static_cast<size_t>(cursor - from));
                    const qint64 start = lf ? static_cast<const char *>(lf) - base + 1 : from;
                    if (!take(index, at + start, base + start, cursor - start, cursor - start))
                        return false;
                    cursor = start - 1;
                }
            } else {
                hits.clear();
                for (const char *p = base + from, *last = base + limit;;) {
                    const char *m = (*finder)(p, last).first;
                    if (m == last)
                        break;
                    hits.push_back(m - base);
                    p = m + 1;
                }
                qint64 cursor = limit;   /* lines from here on are done */
                for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
                    if (*it >= cursor)
                        continue;
                    const void *lf = memchr(base + *it, '\n', static_cast<size_t>(limit - *it));
                    const qint64 lineEnd = lf ? static_cast<const char *>(lf) - base : limit;
                    const void *before = memrchr(base + from, '\n', static_cast<size_t>(*it - from));
                    const qint64 start = before ? static_cast<const char *>(before) - base + 1 : from;
                    if (!take(index, at + start, base + start, lineEnd - start, lineEnd - start))
                        return false;
                    cursor = start;
                }
            }
            end = at + from;
            mark(index, end);
        }
        return !stop.load();
    }

    /* The lines of file from begin (a line's start) to its end, oldest
     * first; an unfinished last line counts. False once stopped or capped. */
    bool fileForward(int index, int fd, qint64 begin, qint64 size)
    {
        std::vector<char> buf(static_cast<size_t>(kChunk));
        std::vector<qint64> hits;
        for (qint64 pos = begin; pos < size && !stop.load(std::memory_order_relaxed);) {
            const qint64 len = std::min(kChunk, size - pos);
            if (logfiles_detail::readAt(fd, buf.data(), len, pos) != len)
                return true;
            const char *base = buf.data();
            const void *lastLf = memrchr(base, '\n', static_cast<size_t>(len));
            qint64 limit = pos + len == size ? len : lastLf ? static_cast<const char *>(lastLf) - base + 1 : -1;
            if (limit < 0) {
                /* A line longer than a chunk: its head, and on to its end. */
                qint64 lineEnd = logfiles_detail::lineEnd(fd, pos + len, size);
                if (!take(index, pos, base, len, lineEnd - pos))
                    return false;
                pos = lineEnd + 1;
                continue;
            }
            auto lineEndIn = [&](qint64 from) {
                const void *lf = memchr(base + from, '\n', static_cast<size_t>(limit - from));
                return lf ? static_cast<const char *>(lf) - base : limit;
            };
            if (needle.isEmpty()) {
                for (qint64 start = 0; start < limit;) {
                    const qint64 e = lineEndIn(start);
                    if (!take(index, pos + start, base + start, e - start, e - start))
                        return false;
                    start = e + 1;
                }
            } else {
                qint64 cursor = 0;   /* lines before here are done */
                for (const char *p = base, *last = base + limit;;) {
                    const char *m = (*finder)(p, last).first;
                    if (m == last)
                        break;
                    const void *before = memrchr(base + cursor, '\n', static_cast<size_t>(m - base - cursor));
                    const qint64 start = before ? static_cast<const char *>(before) - base + 1 : cursor;
                    const qint64 e = lineEndIn(m - base);
                    if (!take(index, pos + start, base + start, e - start, e - start))
                        return false;
                    cursor = e + 1;
                    if (cursor >= limit)
                        break;
                    p = base + cursor;
                }
            }
            pos += limit;
        }
        return !stop.load();
    }
};

Searcher makeSearcher(const LogQuery &query, const std::atomic<bool> &stop, const LogSearch::Sink &sink,
                      qint64 maxMatches)
{
    bool sensitive = false;
    Searcher s{query, stop, sink, std::max<qint64>(maxMatches, 1), query.requiredBytes(&sensitive), {}, {}, {}, {}};
    if (!s.needle.isEmpty()) {
        const ByteFold fold{!sensitive};
        s.finder.emplace(s.needle.constData(), s.needle.constData() + s.needle.size(), FoldHash{fold}, FoldEqual{fold});
    }
    s.sinceBatch.start();
    return s;
}

/* A log file as the search reads it: the team's file, else said refused. */
int openForSearch(const LogFiles &files, int file, Searcher &s, qint64 *size)
{
    char why[TW_PATH_MAX + 200];
    const int fd = TWOpenTrustedFile(files.fileName(file).c_str(), O_RDONLY, 0, TW_FILE_DATA, why, sizeof why);
    if (fd < 0) {
        /* A link, FIFO or outsider's file is said, as the tail says it. */
        if (errno != ENOENT)
            s.progress.refused << QString::fromLocal8Bit(why);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    *size = st.st_size;
    s.progress.file = QFile::decodeName(files.fileName(file).c_str());
    return fd;
}

} // namespace

void LogSearch::run(const LogFiles &files, const LogQuery &query, LogPosition before, qint64 maxMatches,
                    const std::atomic<bool> &stop, const Sink &sink)
{
    Searcher s = makeSearcher(query, stop, sink, maxMatches);
    bool going = query.isValid();
    for (int file = before.valid() ? before.file : 0; going && file <= files.backups(); ++file) {
        qint64 size = 0;
        const int fd = openForSearch(files, file, s, &size);
        if (fd < 0)
            continue;
        const qint64 end = before.valid() && file == before.file ? std::min<qint64>(before.offset, size) : size;
        s.mark(file, end);
        s.flush(true);
        going = s.file(file, fd, end);
        ::close(fd);
    }
    if (stop.load())
        return;
    s.progress.done = true;
    s.flush(true);
}

void LogSearch::runForward(const LogFiles &files, const LogQuery &query, LogPosition after, qint64 maxMatches,
                           const std::atomic<bool> &stop, const Sink &sink)
{
    Searcher s = makeSearcher(query, stop, sink, maxMatches);
    bool going = query.isValid();
    for (int file = after.valid() ? after.file : files.backups(); going && file >= 0; --file) {
        qint64 size = 0;
        const int fd = openForSearch(files, file, s, &size);
        if (fd < 0)
            continue;
        const qint64 begin = after.valid() && file == after.file ? logfiles_detail::lineEnd(fd, after.offset, size) + 1 : 0;
        s.flush(true);
        going = s.fileForward(file, fd, begin, size);
        ::close(fd);
    }
    if (stop.load())
        return;
    s.progress.done = true;
    s.flush(true);
}

LogSearch::LogSearch(const QString &path, int backups) : files(path, backups) {}

LogSearch::~LogSearch() { cancel(); }

void LogSearch::start(const LogQuery &query, LogPosition before, qint64 maxMatches, Sink sink)
{
    cancel();
    stop = false;
    worker = std::thread([this, query, before, maxMatches, sink = std::move(sink)] {
        run(files, query, before, maxMatches, stop, sink);
    });
}

void LogSearch::startForward(const LogQuery &query, LogPosition after, qint64 maxMatches, Sink sink)
{
    cancel();
    stop = false;
    worker = std::thread([this, query, after, maxMatches, sink = std::move(sink)] {
        runForward(files, query, after, maxMatches, stop, sink);
    });
}

void LogSearch::cancel()
{
    stop = true;
    if (worker.joinable())
        worker.join();
}
