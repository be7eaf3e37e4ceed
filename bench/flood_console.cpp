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
 * FLOOD_KIND (flood_lines.h) tells which lines are free text, which the
 * log must hold. A flood larger than the log keeps (its rotation deletes
 * the oldest files) is counted as it is logged instead, by a log client,
 * when FLOOD_COUNT_LOGGED is set: one more call per line. The peak RSS of
 * the process is printed too.
 *
 * With FLOOD_SIGTERM_MS set, the console ends as on a termination signal
 * sent that many ms into the flood (as its own entry sets it up), and
 * sigterm_ms says how long after the signal the event loop ended; the
 * log is then not checked.
 *
 * Prints one line of key=value figures for the driver.
 */
#include "endrequests.h"
#include "flood_lines.h"
#include "installed_console.h"
#include "servermanager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QMenu>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

/* The flood text the log is given, counted as it is logged. */
std::atomic<long long> loggedFloodText{0};
int countLoggedFloodText(void *, const char *source, const char *context, const char *text) {
    if (strcmp(source, "external task") == 0 && strcmp(context, "stdout") == 0)
        loggedFloodText.fetch_add(static_cast<long long>(strlen(text)), std::memory_order_relaxed);
    return 0;
}

/* A line of /proc/self/status in kB ("VmHWM", "VmRSS"). */
long long statusKb(const char *key) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long long kb = 0;
    const size_t n = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, n) == 0 && line[n] == ':') kb = atoll(line + n + 1);
    fclose(f);
    return kb;
}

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
    const FloodKind kind = floodKind(getenv("FLOOD_KIND"));
    const char *sigtermText = getenv("FLOOD_SIGTERM_MS");
    const int sigtermMs = sigtermText && *sigtermText ? atoi(sigtermText) : -1;
    if (kind == FloodKind::Invalid) {
        fprintf(stderr, "flood_console: FLOOD_KIND is text, tags or progress\n");
        return 2;
    }
    InstalledConsole console("flood_console", argv[1]);
    if (!console.ok()) return 2;
    QApplication app(console.argc, console.argv);
    ServerGlobals *globals = console.prepare();
    if (!globals) return 1;
    const bool countLogged = getenv("FLOOD_COUNT_LOGGED") && *getenv("FLOOD_COUNT_LOGGED");
    if (countLogged) LogErrorAddClient(&countLoggedFloodText, nullptr);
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
    std::atomic<qint64> signalledNs{-1};
    std::thread signaller;
    if (sigtermMs >= 0)
        endEventLoopOnEndRequest();
    QPointer<ServerManager> window = new ServerManager(console.argc, console.argv, globals);
    QProcess *server = window->process();
    auto begin = [&] {
        if (startedNs >= 0) return;
        startedNs = clock.nsecsElapsed();
        cpuAtStart = CpuSample();
        lastTickNs = startedNs;
        tick.start();
        if (sigtermMs >= 0)
            signaller = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(sigtermMs));
                signalledNs = clock.nsecsElapsed();
                kill(getpid(), SIGTERM);
            });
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
    const qint64 loopEndedNs = clock.nsecsElapsed();
    const long long rssPeakKb = statusKb("VmHWM");
    if (signaller.joinable()) signaller.join();
    delete window;  /* as on close: stops a restarted server, if the restart came first */
    TWLogFlush();

    if (sigtermMs >= 0) {
        /* Ended by the signal, or by the end of a flood shorter than the wait. */
        if (doneNs >= 0 && doneNs < signalledNs)
            printf("sigterm_ms=na\n");
        else
            printf("sigterm_ms=%.1f\n", (loopEndedNs - signalledNs) / 1e6);
        return 0;
    }
    if (doneNs < 0 || startedNs < 0) {
        fprintf(stderr, "flood_console: the server did not run to its end\n");
        return 1;
    }
    const long long floodLines = (floodBytes + 79) / 80;
    const long long expectedText = floodFreeTextBytes(kind, floodBytes);
    const long long loggedText = countLogged ? loggedFloodText.load() : countFloodTextBytes(logPath, logBackups);
    const double seconds = (doneNs - startedNs) / 1e9;
    printf("seconds=%.3f mb_per_s=%.1f lines=%lld text_bytes=%lld logged_text_bytes=%lld late_p50_ms=%.1f "
           "late_p99_ms=%.1f late_max_ms=%.1f ticks=%zu gui_cpu_s=%.3f other_cpu_s=%.3f steal_ms=%lld "
           "rss_peak_kb=%lld\n",
           seconds, floodBytes / seconds / 1e6, floodLines, expectedText, loggedText, percentile(lateMs, 0.5),
           percentile(lateMs, 0.99), percentile(lateMs, 1.0), lateMs.size(), cpuAtDone.gui - cpuAtStart.gui,
           (cpuAtDone.process - cpuAtDone.gui) - (cpuAtStart.process - cpuAtStart.gui),
           cpuAtDone.steal - cpuAtStart.steal, rssPeakKb);
    return loggedText == expectedText ? 0 : 1;
}
