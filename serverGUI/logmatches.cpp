/*
 * logmatches.cpp - LogMatchIndex.
 *
 * The search goes newest first and marks where it could go on from; a
 * page is the matches from one mark to the next that holds more, so that
 * reading one again costs at most a chunk of bytes and kPage matches,
 * however sparse the matches are.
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
    for (const LogHit &hit : newestFirst) {
        const qint64 n = count++;
        if ((n + 1) % kPage == 0)
            marks.push_back({n + 1, hit.at});
    }
    std::sort(marks.begin() + static_cast<std::ptrdiff_t>(old), marks.end(), markBefore);
    std::inplace_merge(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(old), marks.end(), markBefore);
    /* A page read before the newest marks may end short of them. */
    pages.remove_if([this](const Page &p) { return p.first + qint64(p.hits.size()) < pageEnd(p.first); });
}

void LogMatchIndex::keep(Page page)
{
    pages.push_front(std::move(page));
    if (pages.size() > size_t(kPagesKept))
        pages.pop_back();
}

/* The last mark at or before match n: the one the least is read from. */
std::vector<LogSearchMark>::const_iterator LogMatchIndex::markAtOrBefore(qint64 n) const
{
    return std::prev(std::upper_bound(marks.begin(), marks.end(), n,
                                      [](qint64 value, const LogSearchMark &m) { return value < m.matches; }));
}

qint64 LogMatchIndex::pageEnd(qint64 first) const
{
    const auto next = std::upper_bound(marks.begin(), marks.end(), first,
                                       [](qint64 value, const LogSearchMark &m) { return value < m.matches; });
    return next == marks.end() ? count : next->matches;
}

/* The matches from mark m to the next mark that holds more: never more
 * than a chunk of bytes nor a page of matches to read. */
LogMatchIndex::Page LogMatchIndex::readPage(std::vector<LogSearchMark>::const_iterator m)
{
    Page page{m->matches, {}};
    LogPosition before = m->before;
    before.file += rotations;
    const qint64 wanted = pageEnd(m->matches) - m->matches;
    if (before.file > files.backups() || wanted <= 0)
        return page;
    std::atomic<bool> stop{false};
    LogSearch::run(files, query, before, wanted, stop, [&](std::vector<LogHit> hits, const LogSearchProgress &) {
        for (LogHit &h : hits) {
            h.at.file -= rotations;   /* in the numbering of reset() */
            page.hits.push_back(std::move(h));
        }
    });
    return page;
}

LogHit LogMatchIndex::at(qint64 n)
{
    auto page = std::find_if(pages.begin(), pages.end(),
                             [&](const Page &p) { return p.first <= n && n < p.first + qint64(p.hits.size()); });
    if (page != pages.end()) {
        pages.splice(pages.begin(), pages, page);
    } else if (!marks.empty() && marks.front().matches <= n && n < count) {
        keep(readPage(markAtOrBefore(n)));
    } else {
        keep(Page{n, {}});
    }
    const Page &p = pages.front();
    if (n - p.first < qint64(p.hits.size()))
        return p.hits[static_cast<size_t>(n - p.first)];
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
    /* The next mark no longer reaches it: it lies in this mark's page. */
    const Page page = readPage(std::prev(it));
    for (size_t i = 0; i < page.hits.size(); ++i)
        if (page.hits[i].at.file == position.file && page.hits[i].at.offset == position.offset)
            return page.first + qint64(i);
    return -1;
}
