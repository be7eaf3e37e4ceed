/*
 * statuspublisher.cpp - writes the console's status file on a thread of
 * its own, so that the window never waits for the disk: a rename in a
 * folder whose file system is busy writing back can take seconds.
 *
 * Only the newest status matters to a reader, so one handed over while an
 * earlier one still waits replaces it.
 */
#include "RAdev.h"
#include "twstatus.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

struct Publisher {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool pending = false;   /* a status waits to be written */
    bool writing = false;
    std::string path;
    std::string context;
    TWConsoleStatus status{};
    bool failureLogged = false;   /* writer thread only */
};

/* Never destroyed: the writer may still run while the process exits. */
Publisher &publisher()
{
    static Publisher *p = new Publisher;
    return *p;
}

void writerMain()
{
    Publisher &p = publisher();
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        p.changed.wait(lock, [&] { return p.pending; });
        const std::string path = p.path, context = p.context;
        const TWConsoleStatus status = p.status;
        p.pending = false;
        p.writing = true;
        lock.unlock();
        const bool written = TWStatusWrite(path.c_str(), &status) == 0;
        const int error = errno;
        if (!written && !p.failureLogged)
            TWLogMessage("", context.c_str(), TW_LOG_WARNING, 1, 1,
                         "Cannot write the status file %s: %s; twadmin status and the monitoring see no fresh status",
                         path.c_str(), std::strerror(error));
        p.failureLogged = !written;
        lock.lock();
        p.writing = false;
        p.changed.notify_all();
    }
}

} // namespace

int TWStatusPublish(const char *path, const TWConsoleStatus *status, const char *context)
{
    if (!path || !*path || !status)
        return -1;
    Publisher &p = publisher();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.running) {
        try {
            std::thread(writerMain).detach();
        } catch (const std::system_error &) {
            return -1;
        }
        p.running = true;
    }
    p.path = path;
    p.context = context ? context : "";
    p.status = *status;
    p.pending = true;
    p.changed.notify_all();
    return 0;
}

void TWStatusPublishWait(void)
{
    Publisher &p = publisher();
    std::unique_lock<std::mutex> lock(p.mutex);
    p.changed.wait(lock, [&] { return !p.pending && !p.writing; });
}
