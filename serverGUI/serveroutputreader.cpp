/*
 * serveroutputreader.cpp - the reader thread of the image server's output.
 *
 * What the pipe holds (up to 1 MiB) is read 128 KiB at a time straight
 * into one of eight chunks kept for the reader's life: a flood costs no
 * allocation and no copy per read beyond the kernel's. The pages pass
 * through a staging pipe first (twplatform.h), so that the server's
 * writes do not wait on the pipe's lock while a read copies out: with
 * 4 KiB writes the server spent a quarter of its time so. Reads of
 * 256 KiB and more were slower on every write size of the server, and
 * 64 KiB cost more wake-ups of a server waiting for room. A line that a
 * full read cuts is kept for the next read: the pieces of what was
 * available at once are one chunk, and a line the server wrote whole
 * (up to 1 MiB) stays whole.
 *
 * The reader hands each chunk to the logger thread, which parses it,
 * logs its free text and queues its tagged lines while the reader takes
 * the next read (parsing on the reader made it the slowest of the
 * threads); the chunks go back and forth between them, in order. When
 * the log cannot keep up, the logger waits, then the reader, and the
 * server's writes block on the full pipe, while the window goes on.
 */
#include "serveroutputreader.h"

#include "RAdev.h"
#include "consoleconstants.h"
#include "outputparser.h"
#include "twplatform.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr size_t kReadBytes = 128u << 10;
/* A line longer than this (what the pipe holds) is cut where it stands. */
constexpr size_t kWholeLineBytes = 1u << 20;
constexpr int kBatchPauseUs = 200;

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* The logger's side of the protocol: free text into the log, counted;
 * tagged lines queued for the window. */
class LoggerSink : public ServerOutputSink {
public:
    LoggerSink(const char *context, ServerOutputCounts &counts, const std::function<void(ServerOutputEvent)> &push)
        : context(context), counts(counts), push(push)
    {
    }

    void progress(int32_t step) override { push({ServerOutputEvent::Progress, step, QString()}); }
    void status(const QString &value) override { push({ServerOutputEvent::Status, 0, value}); }
    void error(const QString &value) override { push({ServerOutputEvent::Error, 0, value}); }
    void speed(const QString &value) override { push({ServerOutputEvent::Speed, 0, value}); }

    void freeText(char *text, size_t size) override
    {
        const bool lastEndsOpen = text[size - 1] != '\n';   /* read before its LFs become NULs */
        const long lines = TWLogText(kServerOutputSource, context, TW_LOG_INFO, text, size);
        if (lines <= 0)
            return;
        /* The text, each line's LF aside. */
        const int64_t bytes = static_cast<int64_t>(size) - (lines - (lastEndsOpen ? 1 : 0));
        counts.lines.fetch_add(lines, std::memory_order_relaxed);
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
    for (int *pipe : staging)
        if (TWPlatformOpenStagingPipe(pipe) != 0)
            pipe[0] = pipe[1] = -1;
}

ServerOutputReader::~ServerOutputReader()
{
    stopNow.store(true);
    {
        std::lock_guard<std::mutex> lock(chunkMutex);
        loggerStop = true;
    }
    chunkQueued.notify_all();
    chunkFreed.notify_all();
    if (reader.joinable()) {
        TWPlatformWake(wake[1]);
        reader.join();
    }
    if (logger.joinable())
        logger.join();
    closeAll();
}

void ServerOutputReader::closeAll()
{
    closeServerEnds();
    for (int *fd : {&readOut, &readErr, &wake[0], &wake[1], &staging[0][0], &staging[0][1], &staging[1][0],
                    &staging[1][1]}) {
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
    if (readOut < 0 || reader.joinable())
        return false;
    for (Chunk &chunk : chunks) {
        chunk.data.resize(kReadBytes + 1);   /* + the parser's NUL; more for a long kept line */
        freeChunks.push_back(&chunk);
    }
    logger = std::thread(&ServerOutputReader::logMain, this);
    reader = std::thread(&ServerOutputReader::run, this);
    return true;
}

void ServerOutputReader::finish(int waitMs)
{
    if (!reader.joinable())
        return;
    finishBy.store(steadyNs() + int64_t(waitMs) * 1000000);
    TWPlatformWake(wake[1]);
    std::unique_lock<std::mutex> lock(eventMutex);
    if (!readerDone.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return finished; }))
        return;   /* it ends by itself, its deadline being the same */
    lock.unlock();
    reader.join();
    {
        std::lock_guard<std::mutex> chunkLock(chunkMutex);
        loggerStop = true;
    }
    chunkQueued.notify_all();
    logger.join();
    closeAll();   /* a stopped server holds none of the console's descriptors */
}

bool ServerOutputReader::takeEvent(ServerOutputEvent *event)
{
    std::lock_guard<std::mutex> lock(eventMutex);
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
        std::lock_guard<std::mutex> lock(eventMutex);
        wasEmpty = events.empty();
        events.push_back(std::move(event));
    }
    if (wasEmpty)
        notify();
}

ServerOutputReader::Chunk *ServerOutputReader::freeChunk()
{
    std::unique_lock<std::mutex> lock(chunkMutex);
    /* Waiting, it waits for half of them: a wake-up per chunk cost the
     * logger about as much as its parsing when the reader is ahead. */
    if (freeChunks.empty())
        chunkFreed.wait(lock, [this] { return freeChunks.size() >= kRefillChunks || stopNow.load(); });
    if (freeChunks.empty())
        return nullptr;
    Chunk *chunk = freeChunks.back();
    freeChunks.pop_back();
    return chunk;
}

void ServerOutputReader::handToLogger(Chunk *chunk)
{
    {
        std::lock_guard<std::mutex> lock(chunkMutex);
        if (chunk->size == 0) {
            freeChunks.push_back(chunk);   /* nothing for the logger: no wake-up */
            return;
        }
        toLog.push_back(chunk);
    }
    chunkQueued.notify_all();
}

void ServerOutputReader::waitForLogger()
{
    std::unique_lock<std::mutex> lock(chunkMutex);
    chunkFreed.wait(lock, [this] { return (toLog.empty() && !logging) || stopNow.load(); });
}

void ServerOutputReader::logMain()
{
    const std::function<void(ServerOutputEvent)> pushEvent = [this](ServerOutputEvent e) { push(std::move(e)); };
    std::unique_lock<std::mutex> lock(chunkMutex);
    for (;;) {
        chunkQueued.wait(lock, [this] { return !toLog.empty() || loggerStop; });
        if (toLog.empty())
            return;
        Chunk *chunk = toLog.front();
        toLog.pop_front();
        logging = true;
        lock.unlock();
        LoggerSink sink(chunk->stream == 0 ? "stdout" : "stderr", counts, pushEvent);
        parseServerOutput(chunk->data.data(), chunk->size, chunk->stream == 0, sink);
        lock.lock();
        logging = false;
        freeChunks.push_back(chunk);
        if (freeChunks.size() == kRefillChunks || toLog.empty())
            chunkFreed.notify_all();
    }
}

size_t ServerOutputReader::beginChunk(Chunk *chunk, int stream)
{
    std::vector<char> &kept = keptLine[stream];
    const size_t keptBytes = kept.size();
    /* A long kept line moves with its buffer, not byte by byte: a line of
     * 1 MiB takes eight reads. The chunk is made large enough first (a
     * chunk that gave its buffer to such a line may hold none). */
    const bool moves = keptBytes > kReadBytes;
    if (moves)
        chunk->data.swap(kept);
    if (chunk->data.size() < keptBytes + kReadBytes + 1)
        chunk->data.resize(keptBytes + kReadBytes + 1);
    if (!moves)
        std::copy(kept.begin(), kept.end(), chunk->data.begin());
    kept.clear();
    return keptBytes;
}

void ServerOutputReader::handOver(Chunk *chunk, int stream, size_t keptBytes, size_t n, bool goesOn)
{
    char *data = chunk->data.data();
    const char *read = data + keptBytes;
    const size_t size = keptBytes + n;
    size_t end = size;   /* what goes to the logger now */
    /* A NUL ends the text of the chunk: then nothing waits. */
    if (goesOn && !std::memchr(read, '\0', n)) {
        const char *lf = static_cast<const char *>(memrchr(read, '\n', n));
        const size_t lastLine = lf ? keptBytes + static_cast<size_t>(lf - read) + 1 : 0;
        if (size - lastLine < kWholeLineBytes)
            end = lastLine;
    }
    std::vector<char> &kept = keptLine[stream];
    if (end == 0 && size > kReadBytes) {
        chunk->data.swap(kept);   /* the buffer holds the line: no copy */
        kept.resize(size);
    } else {
        kept.assign(data + end, data + size);
        data[end] = '\0';
    }
    chunk->size = end;   /* 0: all of it kept, the chunk goes back */
    chunk->stream = stream;
    handToLogger(chunk);
}

bool ServerOutputReader::readAvailable(int fd, int stream)
{
    /* While running, one read per wake-up, so that neither stream starves
     * the other; when finishing, until the pipe is empty. */
    do {
        Chunk *chunk = freeChunk();
        if (!chunk)
            return true;
        const size_t kept = beginChunk(chunk, stream);
        const long n = TWPlatformReadOutput(fd, staging[stream], chunk->data.data() + kept, kReadBytes);
        lastRead = std::max(lastRead, n);
        /* Only a full read may have left the rest of its chunk in the pipe;
         * otherwise the pipe was empty, and its last line ends the chunk. */
        handOver(chunk, stream, kept, static_cast<size_t>(std::max(n, 0L)), n == long(kReadBytes));
        if (n == 0)
            return false;
        if (n < 0 || stopNow.load(std::memory_order_relaxed))
            return true;
    } while (finishBy.load(std::memory_order_relaxed) != 0 && steadyNs() < finishBy.load());
    return true;
}

void ServerOutputReader::run()
{
    while (!stopNow.load()) {
        const bool finishing = finishBy.load() != 0;
        /* A kept line waits for no more than one look at its pipe. */
        const bool kept = !keptLine[0].empty() || !keptLine[1].empty();
        int fds[3] = {readOut, readErr, wake[0]};
        int ready[3];
        TWPlatformWaitReadable(fds, 3, finishing || kept ? 0 : -1, ready);
        if (ready[2]) {
            char drop[64];
            while (TWPlatformReadSome(wake[0], drop, sizeof drop) > 0) {
            }
        }
        int *streams[2] = {&readOut, &readErr};
        lastRead = 0;
        for (int i = 0; i < 2; ++i) {
            const bool look = ready[i] || finishing || !keptLine[i].empty();
            if (look && *streams[i] >= 0 && !readAvailable(*streams[i], i)) {
                TWPlatformCloseFd(*streams[i]);
                *streams[i] = -1;
            }
        }
        if (finishing)
            break;
        /* A server writing a line at a time would wake this thread for
         * every line: after a read that emptied the pipe, a short pause
         * lets it gather a batch (it holds 1 MiB, far more than a pause
         * brings). */
        if (lastRead < long(kReadBytes) && !stopNow.load() && finishBy.load() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(kBatchPauseUs));
    }
    /* Past the deadline of finishing, a kept line is the end of its chunk. */
    for (int i = 0; i < 2; ++i) {
        if (keptLine[i].empty())
            continue;
        if (Chunk *chunk = freeChunk())
            handOver(chunk, i, beginChunk(chunk, i), 0, false);
    }
    /* Finished means logged: the window handles the exit after this. */
    waitForLogger();
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        finished = true;
    }
    readerDone.notify_all();
}
