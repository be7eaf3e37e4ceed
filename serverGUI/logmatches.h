/*
 * logmatches.h - every match of a filter over the whole log, reachable by
 * its number, in bounded memory: the search's marks (where it could go on
 * from, at least one a chunk and one every kPage matches) are kept, not
 * the matches; a page of them is read again from the nearest mark when it
 * is wanted. No widgets: tests drive it directly.
 */
#ifndef LOGMATCHES_H
#define LOGMATCHES_H

#include "logsearch.h"

#include <list>
#include <vector>

class LogMatchIndex {
public:
    static constexpr qint64 kPage = 256;
    static constexpr int kPagesKept = 16;

    LogMatchIndex(const QString &path, int backups) : files(path, backups) {}

    /* A new search of query: its matches are handed to add() as found. */
    void reset(const LogQuery &query);
    /* The next matches, newest first, and the marks that came with them. */
    void add(std::vector<LogHit> newestFirst, const std::vector<LogSearchMark> &marks);
    /* The files moved on by this many rotations since reset(). */
    void setRotations(int since) { rotations = since; }

    qint64 size() const { return count; }
    /* Match n, 0 the newest; an empty notice when the file holding it has
     * since been rotated away or changed. */
    LogHit at(qint64 n);
    /* The number of the match at position (in the files' numbering at
     * reset()); -1 when it is none of them. */
    qint64 indexOf(LogPosition position);
    /* Marks and pages held (for the tests: it stays bounded). */
    size_t marksHeld() const { return marks.size(); }

private:
    struct Page {
        qint64 first;
        std::vector<LogHit> hits;
    };
    std::vector<LogSearchMark>::const_iterator markAtOrBefore(qint64 n) const;
    /* The number of the first match after those from first on that the
     * mark holding first covers. */
    qint64 pageEnd(qint64 first) const;
    Page readPage(std::vector<LogSearchMark>::const_iterator mark);
    void keep(Page page);

    LogFiles files;
    LogQuery query;
    qint64 count = 0;
    int rotations = 0;
    std::vector<LogSearchMark> marks;   /* by matches, rising */
    std::list<Page> pages;              /* the most recently used first */
};

#endif
