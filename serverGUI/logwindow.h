/*
 * logwindow.h - the server log window: the library's log file, its tail
 * followed live, older lines and rotated files read on demand, a filter,
 * and a jump to the last crash.
 *
 * The window holds a bounded part of the log (LogLineModel's limits);
 * LogTail does the reading.
 */
#ifndef LOGWINDOW_H
#define LOGWINDOW_H

#include <QAbstractListModel>
#include <QSortFilterProxyModel>
#include <QWidget>
#include <deque>
#include <functional>

#include "logfiles.h"
#include "logmatches.h"
#include "logsearch.h"
#include "logtail.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

/* How a line is shown, for a role of the view (colours and fonts by
 * level and kind); DisplayRole is the text as plain text. */
struct LogLineLook {
    QFont errorFont, noticeFont;
    void setBaseFont(const QFont &font);
    QVariant data(const LogLine &line, int role) const;
};

/* The lines the window holds, at most kMaxLines and kMaxChars. */
class LogLineModel : public QAbstractListModel {
    Q_OBJECT

public:
    static constexpr int kMaxLines = 20000;
    static constexpr qint64 kMaxChars = 4000000;

    explicit LogLineModel(QObject *parent = nullptr) : QAbstractListModel(parent) {}
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    const LogLine &line(int row) const { return lines[static_cast<size_t>(row)]; }
    /* Adds after the last line, dropping the first ones beyond the limits. */
    void append(std::vector<LogLine> batch);
    /* Adds before the first line, dropping the last ones beyond the limits;
     * true when any was dropped. */
    bool prepend(std::vector<LogLine> batch);
    bool wouldOverflow(const std::vector<LogLine> &batch) const;
    void clear();
    void setBaseFont(const QFont &font) { look.setBaseFont(font); }

private:
    std::deque<LogLine> lines;
    qint64 chars = 0;
    LogLineLook look;
};

/* The matches of a filter over the whole log, oldest first: those the
 * search found (read again a page at a time as they are shown), then the
 * new lines that match, held, at most LogLineModel::kMaxLines. */
class LogMatchModel : public QAbstractListModel {
    Q_OBJECT

public:
    LogMatchModel(const QString &path, int backups, QObject *parent)
        : QAbstractListModel(parent), all(path, backups) {}
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    void reset(const LogQuery &query);
    /* Older matches, newest first, as the search hands them over. */
    void addFound(std::vector<LogHit> newestFirst, const std::vector<LogSearchMark> &marks);
    /* New lines that match, oldest first; false (nothing taken) when they
     * would pass the limit. */
    bool addNew(std::vector<LogLine> batch);
    void setRotations(int since) { all.setRotations(since); }
    qint64 found() const { return all.size(); }
    /* The line of a row, with its place in the numbering of reset()
     * (for found rows) or its serial (for new ones). */
    LogHit hit(int row) const;
    /* The row of a found match, -1 when it is none. */
    int rowOfFound(LogPosition at) const;
    int rowOfNew(int serial, qint64 offset) const;
    void setBaseFont(const QFont &font) { look.setBaseFont(font); }

private:
    mutable LogMatchIndex all;
    std::vector<LogLine> fresh;
    LogLineLook look;
};

/* Which lines are shown: by a LogQuery (text, sources, levels). The
 * reader's notices are always shown, so that a gap never goes unseen. */
class LogFilterModel : public QSortFilterProxyModel {
    Q_OBJECT

public:
    enum Sources { AllLines = LogQuery::AllLines, ServerOutputOnly = LogQuery::ServerOutputOnly,
                   ConsoleAndLibraryOnly = LogQuery::ConsoleAndLibraryOnly };
    enum Levels { AllLevels = LogQuery::AllLevels, WarningsAndErrors = LogQuery::WarningsAndErrors,
                  ErrorsOnly = LogQuery::ErrorsOnly };

    explicit LogFilterModel(QObject *parent = nullptr) : QSortFilterProxyModel(parent) {}
    void setQuery(const LogQuery &query);
    const LogQuery &currentQuery() const { return query; }
    bool acceptsLine(const LogLine &line) const { return query.matches(line); }

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    LogQuery query;
};

class LogWindow : public QWidget {
    Q_OBJECT

public:
    /* logPath and backups as the configuration names them; the title is
     * the product name followed by " - Server Log". */
    LogWindow(const QString &logPath, int backups, const QString &productName, QWidget *parent);
    ~LogWindow() override;

    bool isFollowing() const { return following; }
    bool wrapsLines() const;
    /* The texts of the shown lines, top to bottom (for the tests). */
    QStringList shownTexts() const;

public slots:
    void showLastCrash();
    void showPreviousCrash();
    void showNextCrash();
    void findNext();
    void findPrevious();
    /* On: the view stays at the newest line; off: it stays where it is. */
    void setFollowing(bool on);
    /* Writes the selected lines (all lines shown when none is selected),
     * one a line; false with *error set when the file cannot be written. */
    bool saveLines(const QString &path, QString *error);
    void saveWithDialog();
    /* Shows the first line at or after a time the operator typed. */
    void goToTime(const QString &text);
    void copySelection();
    /* Long lines wrapped at the window's edge, or one row each with a
     * horizontal scroll bar; remembered for the next window. */
    void setWrapLines(bool on);

signals:
    /* Emitted as the window closes, so that its owner keeps the geometry. */
    void closing();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void readNewLines();
    void scrolled(int value);
    void catchUp();
    void filtersChanged();
    void takeSearchBatch(quint64 generation, std::vector<LogHit> hits, LogSearchProgress progress);
    void takeFindHit(quint64 generation, LogHit hit, bool found, bool wrapped);
    void takeCrashHit(quint64 generation, LogHit hit, bool found);
    void quitFromHere();

private:
    void reloadTail();
    void loadOlder();
    void addOlder(std::vector<LogLine> batch);
    void scrollToEndIfFollowing();
    void updateState();
    void findCrash(bool forward, LogPosition from, const QString &none);
    /* The operator has moved the view since a crash or find search
     * began: its answer, when it comes, is dropped. */
    void abandonPendingJumps();
    /* The operator has gone to the end of the log, by Follow, End or the
     * scroll bar. */
    void cameToTheEnd();
    /* Runs search (a search of one match) and hands its hit to the
     * window's thread; a search of generation older than *current is
     * dropped there. */
    void searchOne(LogSearch &search, const LogQuery &query, bool forward, LogPosition from, quint64 generation,
                   std::function<void(quint64, LogHit, bool)> take);
    void find(bool forward);
    /* The place of a row shown, in today's file numbering; invalid for a
     * notice. */
    LogPosition positionOfRow(int row) const;
    /* Shows a line found in the files: its row when shown, else the
     * lines around it. */
    void showFound(const LogHit &hit);
    bool showingMatches() const;
    void useModel(QAbstractItemModel *model);
    void resizeVisibleRows();
    void showAround(const LogHit &hit);
    void startFilterSearch();
    void selectViewRow(int row);
    LogQuery findQuery() const;
    LogPosition currentCrash() const;
    void widenColumn(const std::vector<LogLine> &batch);

    LogTail tail;
    LogFiles files;
    LogSearch filterSearch, findSearch, crashSearch;
    quint64 searchGeneration = 0, findGeneration = 0, crashGeneration = 0;
    bool findPending = false;   /* the search label says "Finding" */
    int searchRotations = 0;   /* rotations seen when the filter search began */
    QString crashNone;         /* what to say when the crash search finds none */
    bool jumping = false;    /* showAround() sets the filters for the line it shows */
    bool searched = false;   /* the held lines are the matches of a search of the whole log */
    LogPosition crashAt;
    int crashRotations = 0;
    LogLineModel *lines;
    LogFilterModel *filter;
    LogMatchModel *matches;
    QLineEdit *filterEdit;
    QComboBox *sourceCombo;
    QComboBox *levelCombo;
    QPushButton *lastCrashButton;
    QPushButton *previousCrashButton;
    QPushButton *nextCrashButton;
    QLineEdit *findEdit;
    QCheckBox *findCase, *findRegex;
    QPushButton *findPreviousButton, *findNextButton;
    QLabel *searchLabel;
    QPushButton *followButton;
    QLineEdit *timeEdit;
    QPushButton *goToTimeButton;
    QPushButton *saveButton;
    QCheckBox *wrapCheck;
    bool resizePending = false;
    qsizetype lastSavedLines = 0;
    QTableView *view;
    QLabel *stateLabel;
    bool following = true;
    bool detached = false;   /* the held lines no longer reach the file's end */
    bool adjusting = false;  /* scrolling done by the window, not the operator */
    bool catchUpPending = false;
    int columnWidth = 0;
    /* The longest Latin-1 line measured so far, in characters: in the
     * fixed font a Latin-1 line no longer than it is no wider. */
    qsizetype measuredLatin1Chars = 0;
};

#endif
