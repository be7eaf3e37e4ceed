/*
 * logwindow_open - the console opening its server log window on a big log.
 *
 * Usage: logwindow_open [--watch SECONDS] INSTALLATION_DIR [SCREENSHOT_PREFIX]
 *
 * Sets the console up as its own entry does, shows the main window (the
 * server is not started), samples the resident memory, then triggers
 * "Show server &log" as Ctrl+L does and times it until the log view has
 * painted its first lines. One second later the memory is sampled again.
 * Prints one line of key=value figures.
 *
 * With --watch, a 10 ms timer notes how late it fires from the trigger
 * until SECONDS after it, while the window follows whatever is written to
 * the log meanwhile (p99 and the worst).
 *
 * With SCREENSHOT_PREFIX the window is then grabbed from the screen three
 * times: following, filtered to the server's output with a text, and
 * after "Last crash" (PREFIX-following.png, -filtered.png, -lastcrash.png).
 */
#include "logwindow_bench.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTableView>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long residentKb()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1)
            break;
    fclose(f);
    return kb;
}

} // namespace

int main(int argc, char **argv)
{
    int watchSeconds = 0;
    if (argc >= 3 && strcmp(argv[1], "--watch") == 0) {
        watchSeconds = atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if ((argc != 2 && argc != 3) || watchSeconds < 0) {
        fprintf(stderr, "usage: logwindow_open [--watch SECONDS] INSTALLATION_DIR [SCREENSHOT_PREFIX]\n");
        return 2;
    }
    BenchConsole bench("logwindow_open", argv[1]);
    if (!bench.start())
        return 1;
    QTest::qWait(1000);
    const long rssBefore = residentKb();

    Lateness lateness;
    PaintWatch watch;
    lateness.start();
    QElapsedTimer clock;
    clock.start();
    LogWindow *log = bench.openLog();
    QTableView *view = log->findChild<QTableView *>(QStringLiteral("log_view"));
    view->viewport()->installEventFilter(&watch);
    until([&] { return watch.painted; }, 10000);
    const double openMs = clock.nsecsElapsed() / 1e6;
    const int rows = view->model()->rowCount();
    QTest::qWait(1000);
    const long rssAfter = residentKb();
    printf("open_ms=%.1f rows=%d rss_before_kb=%ld rss_after_kb=%ld rss_growth_kb=%ld", openMs, rows, rssBefore,
           rssAfter, rssAfter - rssBefore);
    if (watchSeconds > 0) {
        QTest::qWait(std::max(0, watchSeconds * 1000 - int(clock.elapsed())));
        printf(" watched_s=%d rows_then=%d p99_late_ms=%.1f", watchSeconds, view->model()->rowCount(), lateness.p99());
    }
    printf("\n");

    int status = watch.painted ? 0 : 1;
    if (argc == 3) {
        const std::string prefix = argv[2];
        log->resize(1000, 560);
        log->move(12, 12);
        status |= !grabWindow(log, prefix + "-following.png");
        log->findChild<QComboBox *>(QStringLiteral("source_combo"))->setCurrentIndex(LogFilterModel::ServerOutputOnly);
        log->findChild<QLineEdit *>(QStringLiteral("filter_edit"))->setText(QStringLiteral("job 28"));
        status |= !grabWindow(log, prefix + "-filtered.png");
        log->findChild<QLineEdit *>(QStringLiteral("filter_edit"))->clear();
        log->showLastCrash();
        until([&] { return !view->selectionModel()->selectedRows().isEmpty(); }, 30000);
        status |= !grabWindow(log, prefix + "-lastcrash.png");
    }
    return status;
}
