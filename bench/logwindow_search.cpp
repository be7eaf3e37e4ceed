/*
 * logwindow_search - the log window searching a big log, and going to a
 * time, with the GUI thread's lateness measured meanwhile.
 *
 * Usage: logwindow_search INSTALLATION_DIR TEXT TIME [SCREENSHOT_PREFIX]
 *
 * Opens the console's log window (the server is not started), types TEXT
 * into the filter and times it until the first matching line is painted
 * and until the search of the whole log is done, then scrolls about the
 * matches; then goes to TIME, then
 * "Last crash" (timed until the crash line is selected). A
 * 10 ms timer meanwhile notes how late each of its ticks came (p99).
 * Prints one line of key=value figures. With SCREENSHOT_PREFIX it grabs
 * the window with find highlights, with the level filter, scrolled along
 * a long line, and with that line wrapped and its find matches marked
 * (PREFIX-find.png, -levels.png, -longline.png, -wrapped.png).
 */
#include "logwindow_bench.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: logwindow_search INSTALLATION_DIR TEXT TIME [SCREENSHOT_PREFIX]\n");
        return 2;
    }
    BenchConsole bench("logwindow_search", argv[1]);
    if (!bench.start())
        return 1;
    LogWindow *log = bench.openLog();
    if (!log || !QTest::qWaitForWindowExposed(log))
        return 1;
    log->resize(1000, 560);
    log->move(12, 12);
    QTest::qWait(500);
    auto *view = log->findChild<QTableView *>(QStringLiteral("log_view"));
    auto *progress = log->findChild<QLabel *>(QStringLiteral("search_label"));
    auto *filter = log->findChild<QLineEdit *>(QStringLiteral("filter_edit"));
    const QString text = QString::fromLocal8Bit(argv[2]);

    /* The whole-log filter. */
    Lateness lateness;
    PaintWatch watch;
    view->viewport()->installEventFilter(&watch);
    lateness.start();
    QElapsedTimer clock;
    clock.start();
    filter->setText(text);
    const bool first = until([&] {
        if (!watch.painted || view->model()->rowCount() == 0)
            return false;
        const QString top = view->model()->index(0, 0).data().toString();
        return top.contains(text, Qt::CaseInsensitive);
    }, 30000);
    const double firstMs = clock.nsecsElapsed() / 1e6;
    const bool done = until([&] { return progress->text().endsWith(QStringLiteral("in the whole log")); }, 120000);
    const double doneMs = clock.nsecsElapsed() / 1e6;
    const double searchLate = lateness.p99();
    const QString matches = progress->text().section(QLatin1Char(' '), 0, 0);
    /* Scrolled about the matches: each page shown is read again from the
     * files as it comes into view. */
    QScrollBar *bar = view->verticalScrollBar();
    lateness.start();
    for (int i = 0; i <= 40; ++i) {
        bar->setValue(int(qint64(bar->maximum()) * (i * 17 % 41) / 40));
        QTest::qWait(20);
    }
    const double scrollLate = lateness.p99();
    filter->clear();
    QTest::qWait(300);

    /* Go to time. */
    auto *time = log->findChild<QLineEdit *>(QStringLiteral("time_edit"));
    time->setText(QString::fromLocal8Bit(argv[3]));
    lateness.start();
    clock.restart();
    QTest::keyClick(time, Qt::Key_Return);
    const double timeMs = clock.nsecsElapsed() / 1e6;
    QTest::qWait(100);
    const double timeLate = lateness.p99();
    const QString at = view->selectionModel()->currentIndex().data().toString().left(23);

    /* Last crash: a search of the whole log, newest first, to the crash
     * line the log holds. */
    log->setFollowing(true);
    QTest::qWait(300);
    lateness.start();
    clock.restart();
    log->findChild<QPushButton *>(QStringLiteral("last_crash_button"))->click();
    const bool crash = until([&] {
        const QModelIndexList rows = view->selectionModel()->selectedRows();
        return rows.size() == 1 && rows.first().data().toString().contains(QStringLiteral("Server Manager: Unexpected"));
    }, 60000);
    const double crashMs = clock.nsecsElapsed() / 1e6;
    const double crashLate = lateness.p99();
    const QString crashAt = view->selectionModel()->currentIndex().data().toString().left(23);

    printf("first_match_ms=%.1f search_ms=%.1f matches=%s search_p99_late_ms=%.1f go_to_time_ms=%.1f "
           "go_to_time_p99_late_ms=%.1f found_at=\"%s\" last_crash_ms=%.1f last_crash_p99_late_ms=%.1f "
           "crash_at=\"%s\" scroll_p99_late_ms=%.1f\n",
           first ? firstMs : -1, done ? doneMs : -1, qPrintable(matches), searchLate, timeMs, timeLate, qPrintable(at),
           crash ? crashMs : -1, crashLate, qPrintable(crashAt), scrollLate);

    int status = first && done && crash ? 0 : 1;
    if (argc == 5) {
        const std::string prefix = argv[4];
        auto *find = log->findChild<QLineEdit *>(QStringLiteral("find_edit"));
        find->setText(QStringLiteral("page 3"));
        QTest::keyClick(find, Qt::Key_Return);
        status |= !grabWindow(log, prefix + "-find.png");
        find->clear();
        log->findChild<QComboBox *>(QStringLiteral("level_combo"))->setCurrentIndex(LogFilterModel::WarningsAndErrors);
        until([&] { return progress->text().contains(QStringLiteral("matches")) &&
                           !progress->text().startsWith(QStringLiteral("Searching")); }, 60000);
        status |= !grabWindow(log, prefix + "-levels.png");
        log->findChild<QComboBox *>(QStringLiteral("level_combo"))->setCurrentIndex(LogFilterModel::AllLevels);
        log->setFollowing(true);
        QTest::qWait(600);
        view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->maximum());
        status |= !grabWindow(log, prefix + "-longline.png");
        find->setText(QStringLiteral("diagnostic"));
        log->setWrapLines(true);
        status |= !grabWindow(log, prefix + "-wrapped.png");
        log->setWrapLines(false);   /* the next run starts unwrapped */
    }
    return status;
}
