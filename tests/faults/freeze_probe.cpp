/*
 * freeze_probe.cpp - loaded into the installed console with LD_PRELOAD, it
 * measures how late a 100 ms timer of the GUI thread fires, from the moment
 * the application object exists until the process ends.
 *
 * The file named by TW_FREEZE_REPORT is rewritten once a second and at the
 * end with "ticks N max_late_ms M": how many ticks ran and the worst delay
 * past their due time. The console itself is not changed by it.
 */
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <cstdlib>

namespace {

class FreezeProbe : public QObject {
public:
    explicit FreezeProbe(const char *reportPath) : QObject(QCoreApplication::instance()), path(reportPath)
    {
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this] { tick(); });
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] { report(); });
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
        qint64 late = now - ticks * kPeriodMs - startOffset;
        /* A late tick does not pile up: measure the next one from here. */
        if (late > maxLate)
            maxLate = late;
        if (late > 0)
            startOffset += late;
        if (ticks % 10 == 0)
            report();
    }

    void report()
    {
        QFile f(path + ".tmp");
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        f.write(QByteArray("ticks ") + QByteArray::number(ticks) + " max_late_ms " + QByteArray::number(maxLate) +
                "\n");
        f.close();
        QFile::remove(path);
        f.rename(path);
    }

    QString path;
    QTimer timer;
    QElapsedTimer clock;
    qint64 ticks = 0;
    qint64 maxLate = 0;
    qint64 startOffset = 0;
};

void installProbe()
{
    if (const char *path = std::getenv("TW_FREEZE_REPORT"))
        new FreezeProbe(path);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installProbe)
