/*
 * logsearch.h - what the log window filters and finds by, and the search
 * of the whole log (the current file and every rotated one, newest first)
 * on a thread of its own, its matches handed over in batches as they are
 * found. No widgets: tests drive both directly.
 */
#ifndef LOGSEARCH_H
#define LOGSEARCH_H

#include "logfiles.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

/* Which lines are wanted: a text (plain or a regular expression, with or
 * without case), the sources and the levels. */
class LogQuery {
public:
    enum Sources { AllLines = 0, ServerOutputOnly = 1, ConsoleAndLibraryOnly = 2 };
    enum Levels { AllLevels = 0, WarningsAndErrors = 1, ErrorsOnly = 2 };

    LogQuery() = default;
    LogQuery(const QString &text, bool regex, bool caseSensitive, int sources = AllLines, int levels = AllLevels);

    /* Nothing asked: every line passes. */
    bool isEmpty() const
    {
        return text.isEmpty() && sources == AllLines && levels == AllLevels && !crashesOnly && !alsoQuery;
    }
    bool hasText() const { return !text.isEmpty(); }
    /* False for a regular expression that does not compile; errorText says why. */
    bool isValid() const { return (!regex || pattern.isValid()) && (!alsoQuery || alsoQuery->isValid()); }
    QString errorText() const { return pattern.errorString(); }
    /* The reader's notices always pass, so that a gap never goes unseen. */
    bool matches(const LogLine &line) const;
    /* Kind and level alone, on a line classified from its bytes. */
    bool passesKindAndLevel(const LogLine &line) const;
    /* The first match in text at or after from; -1 when none. */
    qsizetype find(const QString &text, qsizetype from, qsizetype *length) const;
    /* A byte string each matching line holds, for a fast first pass over
     * a file (empty when there is none to go by); *sensitive says whether
     * its case counts. */
    QByteArray requiredBytes(bool *sensitive) const;
    bool caseSensitive() const { return sensitive; }
    /* Also the text of `also` (for find within a filter): its own text,
     * case and expression; its sources and levels are not used. */
    void setAlso(const LogQuery &also);

    QString text;
    bool crashesOnly = false;   /* only the console's crash lines */
    bool regex = false;
    int sources = AllLines;
    int levels = AllLevels;

private:
    bool textMatches(const QString &line) const;

    bool sensitive = false;
    QRegularExpression pattern;
    std::shared_ptr<const LogQuery> alsoQuery;
};

/* The search from before finds the matches after the first `matches`. */
struct LogSearchMark {
    qint64 matches = 0;
    LogPosition before;
};

struct LogSearchProgress {
    QString file;          /* the file being read */
    qint64 matches = 0;    /* found so far */
    bool done = false;
    bool capped = false;   /* stopped at the most matches asked for */
    QStringList refused;   /* files not read, as the trust rules say why */
    /* Backward only: where a search could go on from, at least one a
     * chunk read, since the last hand-over. */
    std::vector<LogSearchMark> marks;
};

class LogSearch {
public:
    /* Matches newest first, with the progress; called on the search's
     * thread, never after cancel() or the destructor returned. */
    using Sink = std::function<void(std::vector<LogHit> newestFirst, const LogSearchProgress &)>;

    LogSearch(const QString &path, int backups);
    ~LogSearch();
    LogSearch(const LogSearch &) = delete;
    LogSearch &operator=(const LogSearch &) = delete;

    /* Searches the lines before `before` (from the end of the current
     * file when it is not valid), newest first, up to maxMatches; a search
     * running is cancelled first. */
    void start(const LogQuery &query, LogPosition before, qint64 maxMatches, Sink sink);
    /* The lines after the one at `after` (from the oldest line when it is
     * not valid), oldest first, into the newer files. */
    void startForward(const LogQuery &query, LogPosition after, qint64 maxMatches, Sink sink);
    void cancel();

    /* The same, on the caller's thread, to the end (for the tests, the
     * benchmark and short reads of found matches). */
    static void run(const LogFiles &files, const LogQuery &query, LogPosition before, qint64 maxMatches,
                    const std::atomic<bool> &stop, const Sink &sink);
    static void runForward(const LogFiles &files, const LogQuery &query, LogPosition after, qint64 maxMatches,
                           const std::atomic<bool> &stop, const Sink &sink);

private:
    LogFiles files;
    std::thread worker;
    std::atomic<bool> stop{false};
};

#endif
