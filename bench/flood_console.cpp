/*
 * flood_console - the console draining a flooding image server.
 *
 * Usage: flood_console INSTALLATION_DIR FLOOD_BYTES [--log-window]
 *
 * Sets the console up as its own entry does (globals, configuration, log,
 * database), opens the window, which starts the server through its
 * "Start server on launch" option, and runs the event loop. The server is
 * bench/flood_writer, put in the installation's place by bench/flood.sh,
 * which writes FLOOD_BYTES of 80-byte lines and exits. A 100 ms timer on
 * the GUI thread measures how late the event loop serves it meanwhile.
 *
 * The drain ends when the window has handled the exit (it reads the
 * server's output to its end first); the log is then flushed, and the time
 * of that flush is counted too, so the figure is "until the log holds
 * every line". Then the flood text of the log and its rotated files is
 * counted to prove none was lost.
 *
 * Where the time goes: the CPU time of the GUI thread and of the
 * console's other threads (the output reader, the logger, the log writer)
 * over the same span, and the CPU time the host took away meanwhile.
 *
 * With --log-window the server log window is open and following the
 * log through the whole flood.
 *
 * Prints one line of key=value figures for the driver.
 */
#include "installed_console.h"
#include "servermanager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QMenu>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace {

/* Bytes of flood text the log holds: the text of every "stdout" line. A
 * flood line that reached the console in two chunks is logged as two
 * lines, so lines are not counted; their text, LF aside, is all there. */
long long countFloodTextBytes(FILE *f) {
    static const char kStdout[] = "[external task] stdout: ";
    std::vector<char> line(1 << 16);
    long long bytes = 0;
    while (fgets(line.data(), static_cast<int>(line.size()), f)) {
        const char *text = strstr(line.data(), kStdout);
        if (!text) continue;
        text += sizeof kStdout - 1;
        size_t n = strlen(text);
        bytes += static_cast<long long>(n) - (n && text[n - 1] == '\n');
    }
    return bytes;
}

/* The same over the log and its rotated files. */
long long countFloodTextBytes(const std::string &path, int backups) {
    long long bytes = 0;
    for (int i = 0; i <= backups; ++i) {
        FILE *f = fopen(i ? (path + "." + std::to_string(i)).c_str() : path.c_str(), "r");
        if (!f) continue;
        bytes += countFloodTextBytes(f);
        fclose(f);
    }
    return bytes;
}

double cpuSeconds(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* The machine's "steal" in ms: CPU time the hypervisor gave to others
 * while this machine's CPUs had work. 0 where /proc/stat has none. */
long long stealMs() {
    long long v[8] = {};
    FILE *f = fopen("/proc/stat", "r");
    if (!f) return 0;
    int n = fscanf(f, "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                   &v[6], &v[7]);
    fclose(f);
    return n == 8 ? v[7] * 1000 / sysconf(_SC_CLK_TCK) : 0;
}

/* CPU seconds of the calling (GUI) thread and of the whole process, and
 * the machine's steal. */
struct CpuSample {
    double gui = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    long long steal = stealMs();
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

} // namespace

int main(int argc, char **argv) {
    const bool logWindow = argc == 4 && strcmp(argv[3], "--log-window") == 0;
    if (argc != 3 && !logWindow) {
        fprintf(stderr, "usage: flood_console INSTALLATION_DIR FLOOD_BYTES [--log-window]\n");
        return 2;
    }
    const long long floodBytes = atoll(argv[2]);
    InstalledConsole console("flood_console", argv[1]);
    if (!console.ok()) return 2;
    QApplication app(console.argc, console.argv);
    ServerGlobals *globals = console.prepare();
    if (!globals) return 1;
    const std::string logPath = globals->config.logFile;
    const int logBackups = globals->config.logBackups;

    /* Lateness of a 100 ms timer: how much later than 100 ms after the
     * previous one each timeout comes. */
    std::vector<double> lateMs;
    QElapsedTimer clock;
    clock.start();
    qint64 lastTickNs = clock.nsecsElapsed();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(100);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        qint64 now = clock.nsecsElapsed();
        lateMs.push_back(std::max(0.0, (now - lastTickNs) / 1e6 - 100.0));
        lastTickNs = now;
    });

    qint64 startedNs = -1, doneNs = -1;
    CpuSample cpuAtStart, cpuAtDone;
    QPointer<ServerManager> window = new ServerManager(console.argc, console.argv, globals);
    QProcess *server = window->process();
    auto begin = [&] {
        if (startedNs >= 0) return;
        startedNs = clock.nsecsElapsed();
        cpuAtStart = CpuSample();
        lastTickNs = startedNs;
        tick.start();
    };
    /* The constructor has launched the server ("Start server on launch"). */
    QObject::connect(server, &QProcess::started, begin);
    if (server->state() == QProcess::Running) begin();
    /* Connected after the window's own handler, which reads the output to
     * its end before it handles the exit. */
    QObject::connect(server, &QProcess::finished, [&] {
        if (doneNs >= 0 || startedNs < 0) return;
        tick.stop();
        TWLogFlush();
        doneNs = clock.nsecsElapsed();
        cpuAtDone = CpuSample();
        /* exit(), not quit(): quit() closes the window first. */
        app.exit(0);
    });
    window->show();
    if (logWindow)
        ServerManager::findMenuAction(window->fileMenuForTest(), FileShowServerLog)->trigger();
    QTimer::singleShot(600000, &app, [&] {
        fprintf(stderr, "flood_console: no end of the flood after 600 s\n");
        app.exit(1);
    });
    app.exec();
    delete window;  /* as on close: stops a restarted server, if the restart came first */
    TWLogFlush();

    if (doneNs < 0 || startedNs < 0) {
        fprintf(stderr, "flood_console: the server did not run to its end\n");
        return 1;
    }
    /* Every flood line has one LF, which the log does not keep. */
    const long long floodLines = (floodBytes + 79) / 80;
    const long long expectedText = floodBytes - floodLines;
    const long long loggedText = countFloodTextBytes(logPath, logBackups);
    const double seconds = (doneNs - startedNs) / 1e9;
    printf("seconds=%.3f mb_per_s=%.1f lines=%lld text_bytes=%lld logged_text_bytes=%lld late_p50_ms=%.1f "
           "late_p99_ms=%.1f late_max_ms=%.1f ticks=%zu gui_cpu_s=%.3f other_cpu_s=%.3f steal_ms=%lld\n",
           seconds, floodBytes / seconds / 1e6, floodLines, expectedText, loggedText, percentile(lateMs, 0.5),
           percentile(lateMs, 0.99), percentile(lateMs, 1.0), lateMs.size(), cpuAtDone.gui - cpuAtStart.gui,
           (cpuAtDone.process - cpuAtDone.gui) - (cpuAtStart.process - cpuAtStart.gui),
           cpuAtDone.steal - cpuAtStart.steal);
    return loggedText == expectedText ? 0 : 1;
}
