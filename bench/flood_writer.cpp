/*
 * flood_writer - an image server that does nothing but log, the way real
 * ones write their standard output.
 *
 * Usage: flood_writer WRITE_SIZE BYTES [KIND [MB_PER_S]]
 *
 * Writes BYTES bytes of 80-byte lines (79 characters and LF) to standard
 * output and exits 0. WRITE_SIZE is how much each write(2) hands over:
 * "line" (one line per write, as a server that flushes every log line),
 * or a number of bytes with an optional K or M suffix (4K is stdio's
 * block on a pipe). Lines run on across the writes' boundaries, as a
 * buffered stream's do. KIND is the lines' pattern (flood_lines.h: text,
 * tags, progress; default text); MB_PER_S, when above 0, paces the writes
 * to that many 10^6 bytes a second, as a steady server writes.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "flood_lines.h"

namespace {

constexpr size_t kLine = kFloodLine;

/* 0 when the text is no size. */
size_t parseWriteSize(const char *text)
{
    if (strcmp(text, "line") == 0)
        return kLine;
    char *end = nullptr;
    unsigned long long n = strtoull(text, &end, 10);
    if (end == text)
        return 0;
    if (*end == 'K' || *end == 'k')
        n <<= 10, ++end;
    else if (*end == 'M' || *end == 'm')
        n <<= 20, ++end;
    return *end || n > (256u << 20) ? 0 : static_cast<size_t>(n);
}

bool writeAll(const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    size_t writeSize = argc >= 3 ? parseWriteSize(argv[1]) : 0;
    long long bytes = argc >= 3 ? atoll(argv[2]) : 0;
    const FloodKind kind = floodKind(argc >= 4 ? argv[3] : nullptr);
    const double rate = argc >= 5 ? atof(argv[4]) * 1e6 : 0;
    if (writeSize == 0 || bytes <= 0 || kind == FloodKind::Invalid || rate < 0) {
        fprintf(stderr, "usage: flood_writer line|SIZE[K|M] BYTES [text|tags|progress [MB_PER_S]]\n");
        return 2;
    }
    /* Whole periods of the pattern, enough that a write may start at any
     * line of one. */
    const size_t period = floodPeriod(kind) * kLine;
    std::vector<char> lines;
    for (long long i = 0; lines.size() < writeSize + 2 * period || lines.size() % period != 0; ++i) {
        const std::string line = floodLine(kind, i);
        lines.insert(lines.end(), line.begin(), line.end());
    }

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long long done = 0; done < bytes;) {
        size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(writeSize), bytes - done));
        if (!writeAll(lines.data() + done % static_cast<long long>(period), n)) {
            fprintf(stderr, "flood_writer: %s\n", strerror(errno));
            return 1;
        }
        done += static_cast<long long>(n);
        if (rate > 0) {
            /* On a fixed schedule, so that a late write does not slow the rest. */
            const double due = static_cast<double>(done) / rate;
            struct timespec at = start;
            at.tv_sec += static_cast<time_t>(due);
            at.tv_nsec += static_cast<long>((due - static_cast<double>(static_cast<time_t>(due))) * 1e9);
            if (at.tv_nsec >= 1000000000L)
                ++at.tv_sec, at.tv_nsec -= 1000000000L;
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
        }
    }
    return 0;
}
