/*
 * flood_writer - an image server that does nothing but log, the way real
 * ones write their standard output.
 *
 * Usage: flood_writer WRITE_SIZE BYTES
 *
 * Writes BYTES bytes of 80-byte lines (79 characters and LF) to standard
 * output and exits 0. WRITE_SIZE is how much each write(2) hands over:
 * "line" (one line per write, as a server that flushes every log line),
 * or a number of bytes with an optional K or M suffix (4K is stdio's
 * block on a pipe). Lines run on across the writes' boundaries, as a
 * buffered stream's do. Further arguments (the console passes the
 * configuration file) are ignored.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr size_t kLine = 80;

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
    if (writeSize == 0 || bytes <= 0) {
        fprintf(stderr, "usage: flood_writer line|SIZE[K|M] BYTES\n");
        return 2;
    }
    /* Enough whole lines that a write may start at any column. */
    std::string line(kLine - 1, 'x');
    memcpy(line.data(), "flood line of eighty bytes: ", 28);
    line += '\n';
    std::vector<char> lines;
    for (size_t i = 0; i < writeSize / kLine + 2; ++i)
        lines.insert(lines.end(), line.begin(), line.end());

    for (long long done = 0; done < bytes;) {
        size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(writeSize), bytes - done));
        if (!writeAll(lines.data() + done % kLine, n)) {
            fprintf(stderr, "flood_writer: %s\n", strerror(errno));
            return 1;
        }
        done += static_cast<long long>(n);
    }
    return 0;
}
