/*
 * control_host.cpp - the control socket in a process of its own, for the
 * tests that attack it from other users' processes: a stand-in owner that
 * keeps a running/stopped flag and answers every command at once, and a
 * 10 ms timer that measures how late its event loop runs.
 *
 * control_host DIR SOCKET: works in DIR (lock/ gives the group), logs to
 * log/control.log, prints "listening" once the socket is there. Standard
 * input takes "figures" (prints late_max_ms= rss_kb= clients= buffered=),
 * "reset" (the lateness afresh) and "events N" (N events of 1000 bytes to
 * the watchers, one a millisecond; prints "sent" when done). Ends at EOF.
 * TW_CONTROL_LOG_WINDOW_MS shortens the window of the refusals' sums.
 */
#include "RAdev.h"
#include "controlsocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

long rssKb()
{
    long kb = -1;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmRSS: %ld", &kb) == 1)
                break;
        std::fclose(f);
    }
    return kb;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || chdir(argv[1]) != 0) {
        std::fprintf(stderr, "usage: control_host DIR SOCKET\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    TWLogOpen("log/control.log", 1 << 24, 1);

    ControlSocket::Limits limits;
    if (const char *window = std::getenv("TW_CONTROL_LOG_WINDOW_MS"))
        limits.logWindowMs = std::atoi(window);
    ControlSocket socket(limits);
    QString why;
    if (!socket.listen(QString::fromLocal8Bit(argv[2]), TWInstallationGroup(), &why)) {
        std::printf("failed: %s\n", qPrintable(why));
        return 1;
    }

    bool running = false;
    long changes = 0;
    auto publish = [&] {
        socket.setState(QByteArray("server=") + (running ? "running" : "stopped") + " changes=" +
                        QByteArray::number(static_cast<qlonglong>(changes)));
    };
    publish();
    QObject::connect(&socket, &ControlSocket::commandReceived, &socket,
                     [&](uint64_t request, ControlCommand command, const QString &) {
                         if (command == ControlCommand::Stop && !running) {
                             socket.reply(request, ControlOutcome::NotRunning, "the server is not running");
                             return;
                         }
                         running = command != ControlCommand::Stop;
                         ++changes;
                         publish();
                         socket.reply(request, ControlOutcome::Done, running ? "running" : "stopped");
                     });

    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, lateMax = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        lateMax = std::max(lateMax, now - last - 10);
        last = now;
    });
    last = clock.elapsed();
    tick.start(10);

    int eventsLeft = 0;
    QTimer events;
    QObject::connect(&events, &QTimer::timeout, [&] {
        socket.sendEvent(QByteArray(1000, 'x'));
        if (--eventsLeft <= 0) {
            events.stop();
            std::printf("sent\n");
            std::fflush(stdout);
        }
    });

    QSocketNotifier input(0, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buf, static_cast<size_t>(n));
        for (size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
            const std::string line = pending.substr(0, lf);
            if (line == "figures")
                std::printf("late_max_ms=%lld rss_kb=%ld clients=%d buffered=%lld\n",
                            static_cast<long long>(lateMax), rssKb(), socket.clientCount(),
                            static_cast<long long>(socket.bufferedBytes()));
            else if (line == "reset")
                lateMax = 0;
            else if (line.rfind("events ", 0) == 0 && (eventsLeft = std::atoi(line.c_str() + 7)) > 0)
                events.start(1);
            std::fflush(stdout);
        }
    });

    std::printf("listening\n");
    std::fflush(stdout);
    const int code = app.exec();
    socket.close();
    TWLogClose();
    return code;
}
