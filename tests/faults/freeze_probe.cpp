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
 */
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <vector>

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
        QFile::remove(path);
        f.rename(path);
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

void installProbe()
{
    if (const char *path = std::getenv("TW_FREEZE_REPORT"))
        new FreezeProbe(path);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installProbe)
