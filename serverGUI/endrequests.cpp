/*
 * endrequests.cpp - termination signals and exit() under the window.
 *
 * A signal only writes into a pipe (twplatform.h); the event loop reads it
 * on the GUI thread and ends, so the window goes the ordinary way, from
 * main. A lost display is different: Qt calls exit(1) from inside the
 * event loop with the window alive and the display dead, so the window's
 * end runs there, without running events, and the process ends at once.
 */
#include "endrequests.h"
#include "servermanager.h"
#include "twplatform.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

QPointer<ServerManager> windowAtExit;

void endWindowAtExit()
{
    if (!windowAtExit)
        return;   /* the normal end: the window went first */
    TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 0,
                 "Ending with the window open (display lost?): stopping the image server");
    windowAtExit->endWithoutEventLoop();
    TWMailShutdown();   /* a notice handed over last goes into the spool */
    TWLogFlush();
    std::fflush(stdout);
    std::fflush(stderr);
    /* Not back into exit(): the rest of the program's teardown would run
     * against a dead display, and its exit code would say failure. */
    _exit(0);
}

} // namespace

void endEventLoopOnEndRequest()
{
    int fd = TWPlatformCatchEndRequests();
    if (fd < 0)
        return;
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, fd] {
        int sig = TWPlatformTakeEndRequests(fd);
        /* Once: the end is under way, and a further request changes nothing. */
        notifier->setEnabled(false);
        TWLogMessage("", "Server Manager", TW_LOG_INFO, 1, 0, "Asked to end (signal %d): stopping the image server",
                     sig);
        QCoreApplication::exit(0);
    });
}

void endWindowWhenExitIsCalled(ServerManager *window)
{
    windowAtExit = window;
    std::atexit(endWindowAtExit);
}
