/*
 * logmatches.cpp - LogMatchIndex.
 *
 * The search goes newest first and marks where it could go on from; a
 * mark every kPage matches and one a chunk bound the work of reading a
 * page again to one chunk and two pages of matches.
 */
#include "logmatches.h"

#include <QCoreApplication>

#include <algorithm>

namespace {

/* a lies after b in the log. */
bool newer(const LogPosition &a, const LogPosition &b)
{
    return a.file < b.file || (a.file == b.file && a.offset > b.offset);
}

bool markBefore(const LogSearchMark &a, const LogSearchMark &b)
{
    return a.matches < b.matches || (a.matches == b.matches && newer(a.before, b.before));
}

} // namespace

void LogMatchIndex::reset(const LogQuery &newQuery)
{
    query = newQuery;
    count = 0;
    rotations = 0;
    marks.clear();
    pages.clear();
}

void LogMatchIndex::add(std::vector<LogHit> newestFirst, const std::vector<LogSearchMark> &found)
{
    const size_t old = marks.size();
    marks.insert(marks.end(), found.begin(), found.end());
    for (LogHit &hit : newestFirst) {
        const qint64 n = count++;
        if ((n + 1) % kPage == 0)
            marks.push_back({n + 1, hit.at});
        if (n % kPage == 0)
            keep(Page{n, {}});
        /* The page being found stays the first one kept. */
        if (!pages.empty() && pages.front().first == n - n % kPage &&
            qint64(pages.front().hits.size()) == n - pages.front().first)
            pages.front().hits.push_back(std::move(hit));
    }
    std::sort(marks.begin() + static_cast<std::ptrdiff_t>(old), marks.end(), markBefore);
    std::inplace_merge(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(old), marks.end(), markBefore);
}

void LogMatchIndex::keep(Page page)
{
    pages.push_front(std::move(page));
    if (pages.size() > size_t(kPagesKept))
        pages.pop_back();
}

const LogSearchMark &LogMatchIndex::markAtOrBefore(qint64 n) const
{
    auto it = std::upper_bound(marks.begin(), marks.end(), n,
                               [](qint64 value, const LogSearchMark &m) { return value < m.matches; });
    return *std::prev(it);
}

std::vector<LogHit> LogMatchIndex::readFrom(qint64 first, qint64 wanted, qint64 *from)
{
    std::vector<LogHit> out;
    *from = first;
    if (marks.empty() || first >= count || marks.front().matches > first)
        return out;
    const LogSearchMark &m = markAtOrBefore(first);
    LogPosition before = m.before;
    before.file += rotations;
    if (before.file > files.backups())
        return out;
    const qint64 skip = first - m.matches;
    std::atomic<bool> stop{false};
    LogSearch::run(files, query, before, skip + wanted, stop, [&](std::vector<LogHit> hits, const LogSearchProgress &) {
        for (LogHit &h : hits)
            out.push_back(std::move(h));
    });
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min<qint64>(skip, qint64(out.size()))));
    for (LogHit &h : out)
        h.at.file -= rotations;   /* in the numbering of reset() */
    return out;
}

LogHit LogMatchIndex::at(qint64 n)
{
    const qint64 first = n - n % kPage;
    auto page = std::find_if(pages.begin(), pages.end(), [&](const Page &p) { return p.first == first; });
    if (page != pages.end() && n - first < qint64(page->hits.size())) {
        pages.splice(pages.begin(), pages, page);
    } else {
        if (page != pages.end())
            pages.erase(page);
        qint64 from = 0;
        keep(Page{first, readFrom(first, kPage, &from)});
    }
    const Page &p = pages.front();
    if (n - first < qint64(p.hits.size()))
        return p.hits[static_cast<size_t>(n - first)];
    LogHit gone;
    gone.line.kind = LogLine::Notice;
    gone.line.text = QCoreApplication::translate("LogMatchIndex", "(this match is no longer in the log)");
    return gone;
}

qint64 LogMatchIndex::indexOf(LogPosition position)
{
    /* The last mark the search from which still reaches position. */
    auto it = std::partition_point(marks.begin(), marks.end(),
                                   [&](const LogSearchMark &m) { return newer(m.before, position); });
    if (it == marks.begin())
        return -1;
    const LogSearchMark &m = *std::prev(it);
    qint64 from = 0;
    const std::vector<LogHit> hits = readFrom(m.matches, 2 * kPage + 1, &from);
    for (size_t i = 0; i < hits.size(); ++i)
        if (hits[i].at.file == position.file && hits[i].at.offset == position.offset)
            return from + qint64(i);
    return -1;
}
