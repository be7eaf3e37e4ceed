/*
 * serveroutputreader.cpp - the reader thread of the image server's output.
 *
 * One read takes up to 1 MiB (what the enlarged pipe holds), into one
 * buffer kept for the reader's life: a flood costs no allocation per
 * chunk. The free text goes to the log from this thread, so when the log
 * cannot keep up, this thread waits and the server's writes block on the
 * full pipe, while the window goes on.
 */
#include "serveroutputreader.h"

#include "RAdev.h"
#include "consoleconstants.h"
#include "outputparser.h"
#include "twplatform.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr size_t kReadBytes = 1u << 20;
constexpr long kBatchBytes = 64 << 10;
constexpr int kBatchPauseUs = 200;

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* The reader's side of the protocol: free text logged and counted here,
 * tagged lines queued for the window. */
class ReaderSink : public ServerOutputSink {
public:
    ReaderSink(const char *context, ServerOutputCounts &counts,
               const std::function<void(ServerOutputEvent)> &push)
        : context(context), counts(counts), push(push)
    {
    }

    void progress(int32_t step) override { push({ServerOutputEvent::Progress, step, QString()}); }
    void status(const QString &value) override { push({ServerOutputEvent::Status, 0, value}); }
    void error(const QString &value) override { push({ServerOutputEvent::Error, 0, value}); }
    void speed(const QString &value) override { push({ServerOutputEvent::Speed, 0, value}); }

    void freeText(const TWLogLine *lines, size_t count) override
    {
        TWLogLines(kServerOutputSource, context, TW_LOG_INFO, lines, count);
        int64_t bytes = 0;
        for (size_t i = 0; i < count; ++i)
            bytes += static_cast<int64_t>(lines[i].length);
        counts.lines.fetch_add(static_cast<int64_t>(count), std::memory_order_relaxed);
        counts.bytes.fetch_add(bytes, std::memory_order_relaxed);
    }

private:
    const char *context;
    ServerOutputCounts &counts;
    const std::function<void(ServerOutputEvent)> &push;
};

} // namespace

ServerOutputReader::ServerOutputReader(ServerOutputCounts &counts, std::function<void()> notify)
    : counts(counts), notify(std::move(notify))
{
    int out[2], err[2];
    if (TWPlatformOpenOutputPipe(out) != 0)
        return;
    if (TWPlatformOpenOutputPipe(err) != 0 || TWPlatformOpenWakePipe(wake) != 0) {
        for (int fd : {out[0], out[1], err[0], err[1]})
            TWPlatformCloseFd(fd);
        wake[0] = wake[1] = -1;
        return;
    }
    readOut = out[0];
    serverOut = out[1];
    readErr = err[0];
    serverErr = err[1];
}

ServerOutputReader::~ServerOutputReader()
{
    stopNow.store(true);
    if (thread.joinable()) {
        TWPlatformWake(wake[1]);
        thread.join();
    }
    closeAll();
}

void ServerOutputReader::closeAll()
{
    closeServerEnds();
    for (int *fd : {&readOut, &readErr, &wake[0], &wake[1]}) {
        TWPlatformCloseFd(*fd);
        *fd = -1;
    }
}

void ServerOutputReader::closeServerEnds()
{
    TWPlatformCloseFd(serverOut);
    TWPlatformCloseFd(serverErr);
    serverOut = serverErr = -1;
}

bool ServerOutputReader::start()
{
    if (readOut < 0 || thread.joinable())
        return false;
    buffer.resize(kReadBytes + 1);   /* + the parser's NUL */
    thread = std::thread(&ServerOutputReader::run, this);
    return true;
}

void ServerOutputReader::finish(int waitMs)
{
    if (!thread.joinable())
        return;
    finishBy.store(steadyNs() + int64_t(waitMs) * 1000000);
    TWPlatformWake(wake[1]);
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return finished; }))
        return;   /* it ends by itself, its deadline being the same */
    lock.unlock();
    thread.join();
    closeAll();   /* a stopped server holds none of the console's descriptors */
}

bool ServerOutputReader::takeEvent(ServerOutputEvent *event)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (events.empty())
        return false;
    *event = std::move(events.front());
    events.pop_front();
    return true;
}

void ServerOutputReader::push(ServerOutputEvent event)
{
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(mutex);
        wasEmpty = events.empty();
        events.push_back(std::move(event));
    }
    if (wasEmpty)
        notify();
}

bool ServerOutputReader::readAvailable(int fd, bool isStdout)
{
    const std::function<void(ServerOutputEvent)> pushEvent = [this](ServerOutputEvent e) { push(std::move(e)); };
    ReaderSink sink(isStdout ? "stdout" : "stderr", counts, pushEvent);
    /* While running, one read per wake-up, so that neither stream starves
     * the other; when finishing, until the pipe is empty. */
    do {
        long n = TWPlatformReadSome(fd, buffer.data(), kReadBytes);
        lastRead = std::max(lastRead, n);
        if (n == 0)
            return false;
        if (n < 0)
            return true;
        buffer[static_cast<size_t>(n)] = '\0';
        parseServerOutput(buffer.data(), static_cast<size_t>(n), isStdout, sink);
        if (stopNow.load(std::memory_order_relaxed))
            return true;
    } while (finishBy.load(std::memory_order_relaxed) != 0 && steadyNs() < finishBy.load());
    return true;
}

void ServerOutputReader::run()
{
    while (!stopNow.load()) {
        const bool finishing = finishBy.load() != 0;
        int fds[3] = {readOut, readErr, wake[0]};
        int ready[3];
        TWPlatformWaitReadable(fds, 3, finishing ? 0 : -1, ready);
        if (ready[2]) {
            char drop[64];
            while (TWPlatformReadSome(wake[0], drop, sizeof drop) > 0) {
            }
        }
        int *streams[2] = {&readOut, &readErr};
        lastRead = 0;
        for (int i = 0; i < 2; ++i) {
            if ((ready[i] || finishing) && *streams[i] >= 0 && !readAvailable(*streams[i], i == 0)) {
                TWPlatformCloseFd(*streams[i]);
                *streams[i] = -1;
            }
        }
        if (finishing)
            break;
        /* A server writing a line at a time would wake this thread for
         * every line: after a small read, a short pause lets the pipe
         * gather a batch (it holds 1 MiB, far more than a pause brings). */
        if (lastRead < kBatchBytes && !stopNow.load() && finishBy.load() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(kBatchPauseUs));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    done.notify_all();
}
