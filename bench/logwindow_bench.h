/*
 * logwindow_bench.h - what the log window benchmarks share: the console
 * started in an installation with its main window shown, noting a
 * widget's paint, the GUI thread's lateness, and grabbing a window from
 * the screen.
 */
#ifndef LOGWINDOW_BENCH_H
#define LOGWINDOW_BENCH_H

#include "installed_console.h"
#include "logwindow.h"
#include "servermanager.h"
#include "twapp.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/* The console of an installation, its main window shown and the server
 * not started (the figures are the window's alone). */
class BenchConsole {
public:
    BenchConsole(const char *tool, const char *dir) : console(tool, dir), dir(dir) {}
    ~BenchConsole() { delete window; }

    /* False (said on standard error where the console says why) when the
     * console cannot start. */
    bool start()
    {
        if (!console.ok())
            return false;
        app = std::make_unique<QApplication>(console.argc, console.argv);
        ServerGlobals *globals = console.prepare();
        if (!globals)
            return false;
        TWRegistry registry;
        std::string bin = dir + "/bin", base = "kxserver_manager";
        std::string name = TWRegistry::getregname(bin, base), section = "ServerManager", key = "Autostart";
        registry.open(name);
        registry.putbool(section, key, false);
        registry.save(name);
        window = new ServerManager(console.argc, console.argv, globals);
        window->show();
        return QTest::qWaitForWindowExposed(window);
    }

    /* "Show server &log", as Ctrl+L does. */
    LogWindow *openLog()
    {
        ServerManager::findMenuAction(window->fileMenuForTest(), FileShowServerLog)->trigger();
        return window->logWindowForTest();
    }

    ServerManager *window = nullptr;

private:
    InstalledConsole console;
    std::string dir;
    std::unique_ptr<QApplication> app;
};

/* Notes when the watched widget has finished a paint. */
struct PaintWatch : QObject {
    bool painted = false;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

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

/* Runs the event loop until done() or ms have passed; done() then. */
inline bool until(const std::function<bool()> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    return done();
}

inline bool grabWindow(QWidget *w, const std::string &path)
{
    QTest::qWait(400);   /* let the view settle and the display catch up */
    QPixmap shot = w->screen()->grabWindow(w->winId());
    return !shot.isNull() && shot.save(QString::fromStdString(path));
}

#endif
