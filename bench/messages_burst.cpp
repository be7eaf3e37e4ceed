/*
 * messages_burst: 10,000 messages logged in one burst reach the operator.
 *
 * Prints the time of the tick that takes them all over, the growth of the
 * console's peak resident memory (VmHWM) while they wait, whether the
 * window repainted between every two boxes, and whether every message was
 * shown once and in order. The boxes are ended as their display timers
 * would end them, without waiting for the timers.
 *
 *   build/bench/messages_burst [COUNT]
 */
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QTimerEvent>
#include <cstdio>
#include <memory>

#include "../tests/gui/console_installation.h"
#include "servermessage.h"

namespace {

/* Peak resident set size of this process so far, in kB. */
long peakResidentKb()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

struct PaintCounter : QObject {
    long paints = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

void tick(QWidget *window)
{
    QTimerEvent event(0x7fffffff);   /* any id but QMainWindow's idle 0 */
    QCoreApplication::sendEvent(window, &event);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings.path()));
    QApplication app(argc, argv);
    const int count = argc > 1 ? atoi(argv[1]) : 10000;

    ConsoleInstallation install;
    if (!install.enter()) {
        fprintf(stderr, "cannot lay out the installation\n");
        return 1;
    }
    std::unique_ptr<ServerManager> window(install.makeWindow());
    window->show();
    tick(window.get());   /* tick 0 and whatever construction logged */
    while (ServerMessageBox *head = ServerMessageBox::queueHead())
        QMetaObject::invokeMethod(head, "timed_close");
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    const long peakBefore = peakResidentKb();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i)
        TWLogMessage("bench", "burst", TW_LOG_INFO, 1, 1, "message %06d", i);
    const double logMs = clock.nsecsElapsed() / 1e6;

    clock.restart();
    tick(window.get());
    const double tickMs = clock.nsecsElapsed() / 1e6;
    const long peakWaiting = peakResidentKb();
    const int queued = ServerMessageBox::queueLength();

    PaintCounter counter;
    window->installEventFilter(&counter);
    int shownInOrder = 0, repaintedBetween = 0;
    clock.restart();
    while (ServerMessageBox *head = ServerMessageBox::queueHead()) {
        if (head->informativeText() == QString::asprintf("message %06d", shownInOrder))
            ++shownInOrder;
        QMetaObject::invokeMethod(head, "timed_close");
        const long paintsBefore = counter.paints;
        window->update();
        QCoreApplication::processEvents();
        if (counter.paints > paintsBefore)
            ++repaintedBetween;
    }
    const double drainMs = clock.nsecsElapsed() / 1e6;
    window->removeEventFilter(&counter);
    const long peakAfter = peakResidentKb();
    window.reset();
    install.leave();

    const double growthMb = (peakWaiting - peakBefore) / 1024.0;
    printf("messages logged:             %d in %.1f ms\n", count, logMs);
    printf("tick taking them over:       %.1f ms (target < 2000 ms)\n", tickMs);
    printf("boxes queued by that tick:   %d\n", queued);
    printf("peak RSS before / waiting:   %ld kB / %ld kB (after drain %ld kB)\n", peakBefore, peakWaiting,
           peakAfter);
    printf("peak memory growth:          %.1f MB (target < 200 MB)\n", growthMb);
    printf("shown once, in order:        %d of %d\n", shownInOrder, count);
    printf("window repainted between:    %d of %d boxes\n", repaintedBetween, queued);
    printf("draining all boxes took:     %.0f ms\n", drainMs);

    const bool met = tickMs < 2000 && growthMb < 200 && shownInOrder == count && queued == count &&
                     repaintedBetween == queued;
    printf("%s\n", met ? "targets met" : "TARGETS MISSED");
    return met ? 0 : 1;
}
