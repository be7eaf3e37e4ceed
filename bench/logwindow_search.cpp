/*
 * logwindow_search - the log window searching a big log, and going to a
 * time, with the GUI thread's lateness measured meanwhile.
 *
 * Usage: logwindow_search INSTALLATION_DIR TEXT TIME [SCREENSHOT_PREFIX]
 *
 * Opens the console's log window (the server is not started), types TEXT
 * into the filter and times it until the first matching line is painted
 * and until the search of the whole log is done; then goes to TIME. A
 * 10 ms timer meanwhile notes how late each of its ticks came (p99).
 * Prints one line of key=value figures. With SCREENSHOT_PREFIX it grabs
 * the window with find highlights, with the level filter, and scrolled
 * along a long line (PREFIX-find.png, -levels.png, -longline.png).
 */
#include "installed_console.h"
#include "logwindow_bench.h"
#include "logwindow.h"
#include "servermanager.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

namespace {

/* How late a 10 ms timer fires while something runs. */
class Lateness : public QObject {
public:
    Lateness()
    {
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this] {
            const qint64 now = clock.nsecsElapsed();
            if (last > 0)
                late.push_back(std::max<double>(0, (now - last) / 1e6 - 10));
            last = now;
        });
    }
    void start()
    {
        late.clear();
        last = 0;
        clock.start();
        timer.start(10);
    }
    double p99()
    {
        timer.stop();
        if (late.empty())
            return 0;
        std::sort(late.begin(), late.end());
        return late[std::min(late.size() - 1, static_cast<size_t>(late.size() * 0.99))];
    }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    std::vector<double> late;
};


bool until(const std::function<bool()> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    return done();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: logwindow_search INSTALLATION_DIR TEXT TIME [SCREENSHOT_PREFIX]\n");
        return 2;
    }
    InstalledConsole console("logwindow_search", argv[1]);
    if (!console.ok())
        return 2;
    QApplication app(console.argc, console.argv);
    ServerGlobals *globals = console.prepare();
    if (!globals)
        return 1;
    auto *window = new ServerManager(console.argc, console.argv, globals);
    window->show();
    if (!QTest::qWaitForWindowExposed(window))
        return 1;
    ServerManager::findMenuAction(window->fileMenuForTest(), FileShowServerLog)->trigger();
    LogWindow *log = window->logWindowForTest();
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

    printf("first_match_ms=%.1f search_ms=%.1f matches=%s search_p99_late_ms=%.1f go_to_time_ms=%.1f "
           "go_to_time_p99_late_ms=%.1f found_at=\"%s\"\n",
           first ? firstMs : -1, done ? doneMs : -1, qPrintable(matches), searchLate, timeMs, timeLate, qPrintable(at));

    int status = first && done ? 0 : 1;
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
    }
    delete window;
    return status;
}
