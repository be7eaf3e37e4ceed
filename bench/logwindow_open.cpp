/*
 * logwindow_open - the console opening its server log window on a big log.
 *
 * Usage: logwindow_open INSTALLATION_DIR [SCREENSHOT_PREFIX]
 *
 * Sets the console up as its own entry does, shows the main window (the
 * server is not started), samples the resident memory, then triggers
 * "Show server &log" as Ctrl+L does and times it until the log view has
 * painted its first lines. One second later the memory is sampled again.
 * Prints one line of key=value figures.
 *
 * With SCREENSHOT_PREFIX the window is then grabbed from the screen three
 * times: following, filtered to the server's output with a text, and
 * after "Last crash" (PREFIX-following.png, -filtered.png, -lastcrash.png).
 */
#include "installed_console.h"
#include "logwindow_bench.h"
#include "logwindow.h"
#include "servermanager.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QTableView>
#include <QTest>

#include <cstdio>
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
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: logwindow_open INSTALLATION_DIR [SCREENSHOT_PREFIX]\n");
        return 2;
    }
    InstalledConsole console("logwindow_open", argv[1]);
    if (!console.ok())
        return 2;
    QApplication app(console.argc, console.argv);
    ServerGlobals *globals = console.prepare();
    if (!globals)
        return 1;
    {
        /* No server: the figure is the window's alone. */
        TWRegistry registry;
        std::string dir = std::string(argv[1]) + "/bin", base = "kxserver_manager";
        std::string name = TWRegistry::getregname(dir, base), section = "ServerManager", key = "Autostart";
        registry.open(name);
        registry.putbool(section, key, false);
        registry.save(name);
    }

    auto *window = new ServerManager(console.argc, console.argv, globals);
    window->show();
    if (!QTest::qWaitForWindowExposed(window))
        return 1;
    QTest::qWait(1000);
    const long rssBefore = residentKb();

    QAction *entry = ServerManager::findMenuAction(window->fileMenuForTest(), FileShowServerLog);
    PaintWatch watch;
    QElapsedTimer clock;
    clock.start();
    entry->trigger();
    LogWindow *log = window->logWindowForTest();
    QTableView *view = log->findChild<QTableView *>(QStringLiteral("log_view"));
    view->viewport()->installEventFilter(&watch);
    while (!watch.painted && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double openMs = clock.nsecsElapsed() / 1e6;
    const int rows = view->model()->rowCount();
    QTest::qWait(1000);
    const long rssAfter = residentKb();
    printf("open_ms=%.1f rows=%d rss_before_kb=%ld rss_after_kb=%ld rss_growth_kb=%ld\n", openMs, rows, rssBefore,
           rssAfter, rssAfter - rssBefore);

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
        status |= !grabWindow(log, prefix + "-lastcrash.png");
    }
    delete window;
    return status;
}
