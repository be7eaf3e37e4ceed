/*
 * freeze_probe.cpp - loaded into the installed console with LD_PRELOAD, it
 * measures how late a 100 ms timer of the GUI thread fires while a window
 * of the console is shown, from the moment the application object exists
 * until the process ends.
 *
 * The file named by TW_FREEZE_REPORT is rewritten once a second and at the
 * end with "ticks N max_late_ms M p99_late_ms P at TIME": how many ticks
 * ran, the worst delay past their due time, the delay 99 % of the ticks
 * stayed within, and when the worst tick came. Delays count from
 * the first shown window at the earliest: start-up before it (waiting for
 * a locked database, say) freezes no window. The console itself is not
 * changed by it.
 *
 * A slow disk, for the console's process alone (it starts once the
 * application object exists, so the image server, which inherits
 * LD_PRELOAD, writes at full speed): with TW_SLOW_WRITE_PATH (a path
 * suffix, "/log/server.log") and TW_SLOW_WRITE_RATE (bytes a second) set,
 * write(), writev() and pwrite() to a file whose path ends in the suffix
 * take as long as a device of that rate would, one write after another.
 * With TW_STALL_WRITE_FILE as well (the rate may then be left out), such
 * a write first waits for as long as that file exists: a device that
 * stalls, for as long as the case keeps the file.
 */
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

class FreezeProbe : public QObject {
public:
    explicit FreezeProbe(const char *reportPath) : QObject(QCoreApplication::instance()), path(reportPath)
    {
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this] { tick(); });
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] { report(); });
        QCoreApplication::instance()->installEventFilter(this);
        clock.start();
        timer.start(kPeriodMs);
    }
    ~FreezeProbe() override { report(); }

private:
    static constexpr qint64 kPeriodMs = 100;

    void tick()
    {
        ++ticks;
        qint64 now = clock.elapsed();
        qint64 due = ticks * kPeriodMs + startOffset;
        qint64 late = now - due;
        /* A window waits only from the moment it was first shown. */
        if (firstShownAt >= 0) {
            const qint64 shownLate = std::max<qint64>(0, now - std::max(due, firstShownAt));
            lateMs.push_back(shownLate);
            if (shownLate > maxLate) {
                maxLate = shownLate;
                maxLateAt = QDateTime::currentDateTime();
            }
        }
        /* A late tick does not pile up: measure the next one from here. */
        if (late > 0)
            startOffset += late;
        if (ticks % 10 == 0)
            report();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (firstShownAt < 0 && event->type() == QEvent::Show && watched->isWindowType())
            firstShownAt = clock.elapsed();
        return false;
    }

    qint64 p99() const
    {
        if (lateMs.empty())
            return 0;
        std::vector<qint64> sorted(lateMs);
        const size_t at = (sorted.size() - 1) * 99 / 100;
        std::nth_element(sorted.begin(), sorted.begin() + at, sorted.end());
        return sorted[at];
    }

    void report()
    {
        QFile f(path + ".tmp");
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        f.write(QByteArray("ticks ") + QByteArray::number(ticks) + " max_late_ms " + QByteArray::number(maxLate) +
                " p99_late_ms " + QByteArray::number(p99()) + " at " + maxLateAt.toString(Qt::ISODateWithMs).toLatin1() + "\n");
        f.close();
        /* Over the last one in one step: a reader never finds none. */
        std::rename(QFile::encodeName(f.fileName()).constData(), QFile::encodeName(path).constData());
    }

    QString path;
    QTimer timer;
    QElapsedTimer clock;
    qint64 ticks = 0;
    qint64 maxLate = 0;
    std::vector<qint64> lateMs;   /* of every tick since the first shown window */
    QDateTime maxLateAt;   /* when the worst tick came, to find it in the log */
    qint64 startOffset = 0;
    qint64 firstShownAt = -1;
};

/* ---- the slow disk --------------------------------------------------- */

std::atomic<bool> slowing{false};
const char *slowSuffix = nullptr;
double slowRate = 0;          /* bytes a second; 0: only the stall */
const char *stallFile = nullptr;
std::mutex deviceMutex;
timespec deviceFreeAt{};      /* when the device has written what it was given */

bool isSlowFile(int fd)
{
    if (!slowing.load(std::memory_order_acquire))
        return false;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    const size_t suffix = std::strlen(slowSuffix);
    return n >= static_cast<ssize_t>(suffix) && std::memcmp(target + n - suffix, slowSuffix, suffix) == 0;
}

/* Waits until the device would have written bytes more, after what it
 * was given before. */
void deviceWrites(ssize_t bytes)
{
    timespec done;
    {
        std::lock_guard<std::mutex> lock(deviceMutex);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const bool busy = deviceFreeAt.tv_sec > now.tv_sec ||
                          (deviceFreeAt.tv_sec == now.tv_sec && deviceFreeAt.tv_nsec > now.tv_nsec);
        done = busy ? deviceFreeAt : now;
        const long long ns = done.tv_nsec + static_cast<long long>(bytes / slowRate * 1e9);
        done.tv_sec += static_cast<time_t>(ns / 1000000000);
        done.tv_nsec = static_cast<long>(ns % 1000000000);
        deviceFreeAt = done;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &done, nullptr) != 0) {
    }
}

/* n, once the device would have written the n bytes just written to fd. */
ssize_t slowed(int fd, ssize_t n)
{
    /* A failed write's errno is the caller's to see. */
    if (n > 0 && slowRate > 0 && isSlowFile(fd)) {
        const int error = errno;
        deviceWrites(n);
        errno = error;
    }
    return n;
}

/* Before a write to the slow file: waits while the device stalls. */
void stalled(int fd)
{
    if (!stallFile || !isSlowFile(fd))
        return;
    const int error = errno;
    while (access(stallFile, F_OK) == 0)
        usleep(10000);
    errno = error;
}

template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void installProbe()
{
    if (const char *path = std::getenv("TW_FREEZE_REPORT"))
        new FreezeProbe(path);
    const char *suffix = std::getenv("TW_SLOW_WRITE_PATH");
    const char *rate = std::getenv("TW_SLOW_WRITE_RATE");
    const char *stall = std::getenv("TW_STALL_WRITE_FILE");
    if (suffix && *suffix && ((rate && std::atof(rate) > 0) || (stall && *stall))) {
        slowSuffix = suffix;
        slowRate = rate ? std::atof(rate) : 0;
        stallFile = stall && *stall ? stall : nullptr;
        slowing.store(true, std::memory_order_release);
    }
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installProbe)

extern "C" {

ssize_t write(int fd, const void *buf, size_t count)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    stalled(fd);
    return slowed(fd, real(fd, buf, count));
}

ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
    static const auto real = next<ssize_t (*)(int, const struct iovec *, int)>("writev");
    stalled(fd);
    return slowed(fd, real(fd, iov, iovcnt));
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    stalled(fd);
    return slowed(fd, real(fd, buf, count, offset));
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    stalled(fd);
    return slowed(fd, real(fd, buf, count, offset));
}

} // extern "C"
