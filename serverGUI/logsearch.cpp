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

bool LogQuery::passesKindAndLevel(const LogLine &line) const
{
    if (line.kind == LogLine::Notice)
        return true;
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
    if (!passesKindAndLevel(line))
        return false;
    qsizetype length = 0;
    return text.isEmpty() || find(line.text, 0, &length) >= 0;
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

QByteArray LogQuery::requiredBytes() const
{
    if (regex || text.isEmpty())
        return QByteArray();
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
        sinceBatch.restart();
    }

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
        }
        return !stop.load();
    }
};

} // namespace

void LogSearch::run(const LogFiles &files, const LogQuery &query, LogPosition before, qint64 maxMatches,
                    const std::atomic<bool> &stop, const Sink &sink)
{
    Searcher s{query, stop, sink, std::max<qint64>(maxMatches, 1), query.requiredBytes(), {}, {}, {}, {}};
    if (!s.needle.isEmpty()) {
        const ByteFold fold{!query.caseSensitive()};
        s.finder.emplace(s.needle.constData(), s.needle.constData() + s.needle.size(), FoldHash{fold}, FoldEqual{fold});
    }
    s.sinceBatch.start();
    bool going = query.isValid();
    for (int file = before.valid() ? before.file : 0; going && file <= files.backups(); ++file) {
        char why[TW_PATH_MAX + 200];
        const int fd = TWOpenTrustedFile(files.fileName(file).c_str(), O_RDONLY, 0, TW_FILE_DATA, why, sizeof why);
        if (fd < 0) {
            /* A link, FIFO or outsider's file is said, as the tail says it. */
            if (errno != ENOENT)
                s.progress.refused << QString::fromLocal8Bit(why);
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) == 0) {
            s.progress.file = QFile::decodeName(files.fileName(file).c_str());
            s.flush(true);
            const qint64 end = before.valid() && file == before.file ? std::min<qint64>(before.offset, st.st_size)
                                                                      : st.st_size;
            going = s.file(file, fd, end);
        }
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

void LogSearch::cancel()
{
    stop = true;
    if (worker.joinable())
        worker.join();
}
