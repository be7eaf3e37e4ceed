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
 * 64 KiB cost more wake-ups of a server waiting for room.
 *
 * The end of a read after its last LF is kept and put before the next
 * read of that stream, so that the logger only ever sees whole lines.
 *
 * After a round of small reads the reader pauses for as long as the
 * server, at the rate it wrote since the last round, takes to write
 * about 64 KiB, up to kMaxPauseUs: a steady server is read in batches,
 * not a few KiB per wake-up (at 10 MB/s and 4 KiB writes it woke for
 * every write, with five system calls each). A read that filled its chunk
 * pauses for nothing. The pipe holds sixteen times what a pause waits
 * for, and the longest pause keeps the figures the window shows live.
 *
 * The reader hands each chunk to the logger thread, which parses it,
 * logs its free text and folds its tagged lines into the batch while the
 * reader takes the next read; the chunks go back and forth between them,
 * in order. When the log cannot keep up, the logger waits, then the
 * reader, and the server's writes block on the full pipe, while the
 * window goes on.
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

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr size_t kReadBytes = 128u << 10;
constexpr size_t kMarkBytes = sizeof kServerOutputContinuedMark - 1;
/* What a pause after small reads waits for, at most kMaxPauseUs; pauses
 * shorter than kMinPauseUs are not worth their system call. */
constexpr int64_t kBatchReadBytes = 64 << 10;
constexpr int kMinPauseUs = 50;
constexpr int kMaxPauseUs = 10000;
/* A server silent this long within a line (a prompt, or a line it never
 * ends) has the start of the line logged; the rest, when it comes, is
 * logged with the mark in front. */
constexpr int kStalledLineMs = 2000;
/* What finishing reads of a stream at most: what its pipe and its staging
 * pipe hold, with room; a child of the server that goes on writing is not
 * read to its end. */
constexpr size_t kFinishBytes = 4u << 20;

/* The bar ignores a step past its range: such a step replaces none
 * before it, and stands only alone. */
void foldStep(ServerOutputBatch &batch, int32_t step)
{
    if (!batch.hasStep || step <= kInitComplete)
        batch.step = step;
    batch.hasStep = true;
}

/* Keeps a bounded list of error lines. */
void addError(ServerOutputBatch &batch, qsizetype &chars, const QString &value)
{
    if (batch.errors.size() >= kServerOutputErrors || chars + value.size() > kServerOutputErrorChars) {
        ++batch.errorsOmitted;
        return;
    }
    chars += value.size();
    batch.errors.append(value);
}

qsizetype errorChars(const ServerOutputBatch &batch)
{
    qsizetype chars = 0;
    for (const QString &e : batch.errors)
        chars += e.size();
    return chars;
}

/* The logger's side of the protocol: free text into the log, counted;
 * tagged lines folded into the chunk's batch. */
class LoggerSink : public ServerOutputSink {
public:
    LoggerSink(const char *context, ServerOutputCounts &counts) : context(context), counts(counts) {}

    ServerOutputBatch batch;
    bool tagged = false;

    void progress(int32_t step) override
    {
        tagged = true;
        foldStep(batch, step);
        if (step < 0) {
            batch.passedComplete = true;
            batch.statusBar = ServerOutputBatch::StatusBar::Clear;
            batch.statusBarText.clear();
        }
        if (step == kUptimeRestartStep)
            batch.passedUptimeRestart = true;
    }
    void status(const QString &value) override { show(value); }
    /* Logged too: the batch keeps a bounded number of them. */
    void error(const QString &value) override
    {
        show(value);
        addError(batch, errorCharsKept, value);
        TWLogMessage(kServerOutputSource, context, TW_LOG_ERROR, 1, 1, "Server error: %s", value.toUtf8().constData());
    }
    void speed(const QString &value) override
    {
        tagged = true;
        batch.hasSpeed = true;
        batch.speed = value;
    }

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
    void show(const QString &value)
    {
        tagged = true;
        batch.statusBar = ServerOutputBatch::StatusBar::Show;
        batch.statusBarText = value;
    }

    const char *context;
    ServerOutputCounts &counts;
    qsizetype errorCharsKept = 0;
};

} // namespace

ServerOutputReader::ServerOutputReader(std::shared_ptr<ServerOutputCounts> counts, std::function<void()> notify,
                                       std::function<void()> drained)
    : counts(std::move(counts)), notify(std::move(notify)), drained(std::move(drained))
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

void ServerOutputReader::stop()
{
    stopNow.store(true);
    /* A callback that saw stopNow unset may still be running: it ends
     * soon (the callbacks only post), and none starts after this. */
    while (callbacksRunning.load() != 0)
        std::this_thread::yield();
    {
        std::lock_guard<std::mutex> lock(chunkMutex);
        loggerStop = true;
    }
    chunkQueued.notify_all();
    chunkFreed.notify_all();
    if (wake[1] >= 0)
        TWPlatformWake(wake[1]);
}

ServerOutputReader::~ServerOutputReader()
{
    stop();
    if (reader.joinable())
        reader.join();
    if (logger.joinable())
        logger.join();
    closeAll();
}

void ServerOutputReader::retire(std::unique_ptr<ServerOutputReader> reader)
{
    if (!reader)
        return;
    reader->stop();
    std::thread([doomed = std::move(reader)]() mutable { doomed.reset(); }).detach();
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
    if (readOut < 0 || reader.joinable() || finishing.load())
        return false;
    for (Chunk &chunk : chunks) {
        /* A kept line, a full read after it and the parser's NUL. */
        chunk.data.resize(kServerOutputLineBytes + kReadBytes + 1);
        freeChunks.push_back(&chunk);
    }
    for (std::vector<char> &kept : keptLine)
        kept.reserve(kServerOutputLineBytes);
    logger = std::thread(&ServerOutputReader::logMain, this);
    reader = std::thread(&ServerOutputReader::run, this);
    return true;
}

void ServerOutputReader::finish()
{
    if (finishing.exchange(true))
        return;
    if (reader.joinable()) {
        TWPlatformWake(wake[1]);
        return;
    }
    reportDrained();
}

void ServerOutputReader::reportDrained()
{
    /* Drained before the call, so that what the call posts finds the
     * reader drained, whichever thread gets there first. Counted as
     * running from before that, so that an owner who sees it drained and
     * retires the reader at once waits for the call, not cancels it. */
    callbacksRunning.fetch_add(1);
    const bool call = !stopNow.load() && drained;
    {
        std::lock_guard<std::mutex> lock(drainMutex);
        isDrained = true;
    }
    drainedCondition.notify_all();
    if (call)
        drained();
    callbacksRunning.fetch_sub(1);
}

bool ServerOutputReader::waitDrained(int waitMs)
{
    std::unique_lock<std::mutex> lock(drainMutex);
    return drainedCondition.wait_for(lock, std::chrono::milliseconds(std::max(waitMs, 0)),
                                     [this] { return isDrained; });
}

bool ServerOutputReader::takeBatch(ServerOutputBatch *batch)
{
    std::lock_guard<std::mutex> lock(batchMutex);
    notified = false;
    if (!changed)
        return false;
    *batch = std::move(pending);
    pending = ServerOutputBatch();
    changed = false;
    return true;
}

void ServerOutputReader::mergeBatch(ServerOutputBatch &&later)
{
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(batchMutex);
        ServerOutputBatch &b = pending;
        if (later.hasStep)
            foldStep(b, later.step);
        b.passedComplete = b.passedComplete || later.passedComplete;
        b.passedUptimeRestart = b.passedUptimeRestart || later.passedUptimeRestart;
        if (later.statusBar != ServerOutputBatch::StatusBar::Unchanged) {
            b.statusBar = later.statusBar;
            b.statusBarText = std::move(later.statusBarText);
        }
        if (later.hasSpeed) {
            b.hasSpeed = true;
            b.speed = std::move(later.speed);
        }
        if (b.errors.isEmpty()) {
            b.errors = std::move(later.errors);
        } else {
            qsizetype chars = errorChars(b);
            for (const QString &e : std::as_const(later.errors))
                addError(b, chars, e);
        }
        b.errorsOmitted += later.errorsOmitted;
        changed = true;
        tell = !notified;
        notified = true;
    }
    if (tell)
        callBack(notify);
}

void ServerOutputReader::callBack(const std::function<void()> &callback)
{
    callbacksRunning.fetch_add(1);
    if (!stopNow.load() && callback)
        callback();
    callbacksRunning.fetch_sub(1);
}

ServerOutputReader::Chunk *ServerOutputReader::freeChunk()
{
    std::unique_lock<std::mutex> lock(chunkMutex);
    /* Waiting, it waits for half of them: a wake-up per chunk cost the
     * logger about as much as its parsing when the reader is ahead. */
    if (freeChunks.empty())
        chunkFreed.wait(lock, [this] { return freeChunks.size() >= kRefillChunks || stopNow.load(); });
    if (freeChunks.empty() || stopNow.load())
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
    std::unique_lock<std::mutex> lock(chunkMutex);
    for (;;) {
        /* What it was handed is logged even when stopping: it was read. */
        chunkQueued.wait(lock, [this] { return !toLog.empty() || loggerStop; });
        if (toLog.empty())
            return;
        Chunk *chunk = toLog.front();
        toLog.pop_front();
        logging = true;
        lock.unlock();
        LoggerSink sink(chunk->stream == 0 ? "stdout" : "stderr", *counts);
        parseServerOutput(chunk->data.data(), chunk->size, chunk->stream == 0, sink);
        if (sink.tagged)
            mergeBatch(std::move(sink.batch));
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
    std::copy(kept.begin(), kept.end(), chunk->data.begin());
    kept.clear();
    return keptBytes;
}

void ServerOutputReader::handOver(Chunk *chunk, int stream, size_t keptBytes, size_t n, bool final)
{
    char *data = chunk->data.data();
    char *read = data + keptBytes;
    if (continues[stream] && n > 0) {
        /* The start of this line was logged when the server paused in it. */
        continues[stream] = false;
        if (read[0] == '\n') {
            std::memmove(read, read + 1, --n);   /* it ends here: nothing to mark */
        } else {
            std::memmove(read + kMarkBytes, read, n);
            std::memcpy(read, kServerOutputContinuedMark, kMarkBytes);
            n += kMarkBytes;
        }
    }
    size_t size = keptBytes + n;
    /* A NUL ends the text of its read: what follows it there is dropped,
     * and the line it cuts ends at it. */
    if (const void *nul = std::memchr(read, '\0', n)) {
        size = static_cast<size_t>(static_cast<const char *>(nul) - data);
        final = true;
    }
    /* The kept line holds no LF: the last one is in the read, if any. */
    const char *lf = size > keptBytes ? static_cast<const char *>(memrchr(read, '\n', size - keptBytes)) : nullptr;
    const size_t lastLine = lf ? static_cast<size_t>(lf - data) + 1 : 0;
    size_t end = lastLine;   /* what goes to the logger now */
    std::vector<char> &kept = keptLine[stream];
    if (size - lastLine > kServerOutputLineBytes) {
        /* Too long to keep: its first piece ends the chunk. */
        end = lastLine + kServerOutputLineBytes;
        kept.assign(kServerOutputContinuedMark, kServerOutputContinuedMark + kMarkBytes);
        kept.insert(kept.end(), data + end, data + size);
    } else if (final) {
        end = size;
    } else {
        kept.assign(data + lastLine, data + size);
    }
    data[end] = '\0';
    chunk->size = end;   /* 0: all of it kept, the chunk goes back */
    if (!kept.empty())
        keptSinceNs[stream] = steadyNs();
    chunk->stream = stream;
    handToLogger(chunk);
    handKeptPieces(stream, final);
}

void ServerOutputReader::handKeptPieces(int stream, bool final)
{
    std::vector<char> &kept = keptLine[stream];
    while (!kept.empty() && (final || kept.size() > kServerOutputLineBytes)) {
        Chunk *chunk = freeChunk();
        if (!chunk)
            return;   /* stopping */
        const size_t piece = std::min(kept.size(), kServerOutputLineBytes);
        std::copy(kept.begin(), kept.begin() + long(piece), chunk->data.begin());
        chunk->data[piece] = '\0';
        chunk->size = piece;
        chunk->stream = stream;
        if (piece == kept.size())
            kept.clear();
        else
            kept.erase(kept.begin() + long(kMarkBytes), kept.begin() + long(piece));   /* the mark stays in front */
        handToLogger(chunk);
    }
}

bool ServerOutputReader::readAvailable(int fd, int stream)
{
    /* While running, one read per wake-up, so that neither stream starves
     * the other; when finishing, until the pipe is empty. */
    size_t finished = 0;
    for (;;) {
        Chunk *chunk = freeChunk();
        if (!chunk)
            return true;
        const size_t kept = beginChunk(chunk, stream);
        const long n = TWPlatformReadOutput(fd, staging[stream], chunk->data.data() + kept, kReadBytes);
        roundBytes += std::max(n, 0L);
        handOver(chunk, stream, kept, static_cast<size_t>(std::max(n, 0L)), n == 0);
        if (n == 0)
            return false;
        if (n < 0 || stopNow.load(std::memory_order_relaxed) || !finishing.load(std::memory_order_relaxed))
            return true;
        finished += size_t(n);
        if (finished >= kFinishBytes)
            return true;
    }
}

int ServerOutputReader::keptLineWaitMs() const
{
    int64_t dueNs = INT64_MAX;
    for (int i = 0; i < 2; ++i)
        if (!keptLine[i].empty())
            dueNs = std::min(dueNs, keptSinceNs[i] + int64_t(kStalledLineMs) * 1000000);
    if (dueNs == INT64_MAX)
        return -1;
    return int(std::clamp<int64_t>((dueNs - steadyNs()) / 1000000 + 1, 0, kStalledLineMs));
}

void ServerOutputReader::flushStalledLines()
{
    const int64_t nowNs = steadyNs();
    for (int i = 0; i < 2; ++i) {
        if (keptLine[i].empty() || nowNs - keptSinceNs[i] < int64_t(kStalledLineMs) * 1000000)
            continue;
        handKeptPieces(i, true);
        continues[i] = true;
    }
}

void ServerOutputReader::run()
{
    int64_t lastRoundNs = steadyNs();   /* the end of the last round that read */
    while (!stopNow.load()) {
        const bool finishingNow = finishing.load();
        /* With both streams ended it waits for finish() on the wake pipe. */
        int fds[3] = {readOut, readErr, wake[0]};
        int ready[3];
        TWPlatformWaitReadable(fds, 3, finishingNow ? 0 : keptLineWaitMs(), ready);
        if (ready[2]) {
            char drop[64];
            while (TWPlatformReadSome(wake[0], drop, sizeof drop) > 0) {
            }
        }
        int *streams[2] = {&readOut, &readErr};
        roundBytes = 0;
        for (int i = 0; i < 2; ++i) {
            if ((ready[i] || finishingNow) && *streams[i] >= 0 && !readAvailable(*streams[i], i)) {
                TWPlatformCloseFd(*streams[i]);
                *streams[i] = -1;
            }
        }
        if (finishingNow)
            break;
        flushStalledLines();
        /* Small reads: wait for about a batch, at the rate the server
         * writes now; a read that filled its chunk waits for nothing. */
        const int64_t nowNs = steadyNs();
        int pauseUs = 0;
        if (roundBytes > 0 && roundBytes < long(kReadBytes)) {
            const int64_t sinceUs = (nowNs - lastRoundNs) / 1000;
            pauseUs = int(std::min<int64_t>(kBatchReadBytes * sinceUs / roundBytes, kMaxPauseUs));
        }
        if (roundBytes > 0)
            lastRoundNs = nowNs;
        if (pauseUs >= kMinPauseUs && !stopNow.load() && !finishing.load())
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    }
    if (stopNow.load())
        return;
    /* The output ends here: a line without its LF is a line. */
    for (int i = 0; i < 2; ++i)
        handKeptPieces(i, true);
    continues[0] = continues[1] = false;
    /* A child of the server that still writes finds no reader now. */
    for (int *fd : {&readOut, &readErr}) {
        TWPlatformCloseFd(*fd);
        *fd = -1;
    }
    /* Drained means logged: the window handles the exit after this. */
    waitForLogger();
    if (stopNow.load())
        return;
    reportDrained();
}
