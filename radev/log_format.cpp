/*
 * log_format.cpp - the log's line format:
 * "2024-05-01 12:34:56.789 ERROR [source] context: text".
 *
 * On the path of every line the image server writes: the date and time
 * are formatted once per second per thread, a batch's head once; a block
 * of text is split into its lines sixteen bytes at a time, and each line
 * copied inline (a text that may hold a line break is checked in the same
 * pass as its copy).
 */
#include "log_internal.h"

#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

/* Sixteen bytes at a time, in the vector types GCC and Clang offer on
 * every target; a comparison gives -1 in each byte where it holds. */
typedef unsigned char Bytes16 __attribute__((vector_size(16)));
typedef signed char Mask16 __attribute__((vector_size(16)));

/* Copies n bytes and tells whether any of them is '\n' or '\r'. One pass:
 * each block is checked in the register it is copied through. */
inline bool copyFindingLineBreaks(char *dst, const char *src, size_t n) {
    if (n < 16) {
        bool found = false;
        for (size_t i = 0; i < n; ++i) {
            dst[i] = src[i];
            found |= src[i] == '\n' || src[i] == '\r';
        }
        return found;
    }
    Mask16 found = {};
    auto block = [&](size_t at) {
        Bytes16 v;
        memcpy(&v, src + at, 16);
        memcpy(dst + at, &v, 16);
        found |= (v == '\n') | (v == '\r');
    };
    size_t i = 0;
    for (; i + 16 <= n; i += 16) block(i);
    if (i < n) block(n - 16);  /* the last, overlapping block */
    uint64_t half[2];
    memcpy(half, &found, 16);
    return (half[0] | half[1]) != 0;
}

/* Copies a field and keeps it on one line. */
inline char *putField(char *dst, const char *src, size_t n) {
    if (n == 0) return dst;  /* src may be null */
    if (__builtin_expect(copyFindingLineBreaks(dst, src, n), 0)) {
        for (size_t i = 0; i < n; ++i)
            if (dst[i] == '\n' || dst[i] == '\r') dst[i] = ' ';
    }
    return dst + n;
}

/* Bytes copied in blocks the compiler keeps inline: a call of memcpy per
 * line cost more than the copy of a line's head or of its text. */
inline char *putInline(char *dst, const char *src, size_t n) {
    if (n >= 16) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16) memcpy(dst + i, src + i, 16);
        if (i < n) memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        memcpy(dst, src, 8);
        memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        memcpy(dst, src, 4);
        memcpy(dst + n - 4, src + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
    return dst + n;
}

void refreshPrefix(LogClock &clock, time_t second) {
    struct tm tm;
    localtime_r(&second, &tm);
    clock.prefixLen = strftime(clock.prefix, sizeof clock.prefix, "%Y-%m-%d %H:%M:%S.", &tm);
    clock.second = second;
}

const char *levelName(int level, char *scratch, size_t size) {
    switch (level) {
    case TW_LOG_ERROR: return "ERROR";
    case TW_LOG_WARNING: return "WARNING";
    case TW_LOG_INFO: return "INFO";
    default: snprintf(scratch, size, "LEVEL%d", level); return scratch;
    }
}

} /* namespace */

void twLogFormatHead(LogClock &clock, int level, const char *source, const char *context, std::string &head) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (__builtin_expect(now.tv_sec != clock.second, 0)) refreshPrefix(clock, now.tv_sec);
    unsigned ms = static_cast<unsigned>(now.tv_nsec / 1000000);

    char scratch[24];
    const char *lvl = levelName(level, scratch, sizeof scratch);
    size_t lvlLen = strlen(lvl);
    size_t srcLen = source ? strlen(source) : 0;
    size_t ctxLen = context ? strlen(context) : 0;
    /* prefix ms(3) ' ' level " [" source "] " context ": " */
    head.resize(clock.prefixLen + 3 + 1 + lvlLen + 2 + srcLen + 2 + ctxLen + 2);
    char *p = head.data();
    memcpy(p, clock.prefix, clock.prefixLen);
    p += clock.prefixLen;
    p[0] = static_cast<char>('0' + ms / 100);
    p[1] = static_cast<char>('0' + ms / 10 % 10);
    p[2] = static_cast<char>('0' + ms % 10);
    p[3] = ' ';
    p += 4;
    memcpy(p, lvl, lvlLen);
    p += lvlLen;
    *p++ = ' ';
    *p++ = '[';
    p = putField(p, source, srcLen);
    *p++ = ']';
    *p++ = ' ';
    p = putField(p, context, ctxLen);
    *p++ = ':';
    *p++ = ' ';
}

char *twLogFormatBatch(char *p, const std::string &head, const TWLogLine *lines, size_t count, bool mayBreak) {
    for (size_t i = 0; i < count; ++i) {
        p = putInline(p, head.data(), head.size());
        p = mayBreak ? putField(p, lines[i].text, lines[i].length) : putInline(p, lines[i].text, lines[i].length);
        *p++ = '\n';
    }
    return p;
}

size_t twLogSplitLines(char *text, size_t size, TWLogLine *lines, size_t max, size_t *count, bool *hasCR) {
    size_t n = 0, start = 0, i = 0;
    unsigned cr = 0;
    auto lineEnd = [&](size_t at) {
        text[at] = '\0';  /* the LF; the copy into the log takes the text alone */
        lines[n++] = {text + start, at - start};
        start = at + 1;
        return n == max;
    };
#if defined(__SSE2__)
    /* Sixteen bytes a compare: the line ends of a block come as one mask,
     * where a memchr per line paid its call for each 80 bytes. */
    const __m128i lf = _mm_set1_epi8('\n'), crs = _mm_set1_epi8('\r');
    for (; i + 16 <= size; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        cr |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, crs)));
        for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))); m; m &= m - 1)
            if (lineEnd(i + static_cast<size_t>(__builtin_ctz(m)))) goto full;
    }
#endif
    for (; i < size; ++i) {
        cr |= text[i] == '\r';
        if (text[i] == '\n' && lineEnd(i)) goto full;
    }
    if (start < size) {
        lines[n++] = {text + start, size - start};
        start = size;
    }
full:
    *count = n;
    *hasCR = cr != 0;
    return start;
}
