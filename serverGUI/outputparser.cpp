/*
 * outputparser.cpp - chunk -> lines -> events for the image server's output.
 *
 * Works on the raw bytes: a flooding server writes millions of free-text
 * lines. Only a '<' at a line's start can begin a tag, so the chunk is
 * searched for those alone, and the ASCII lines between two tagged lines
 * (the usual kind) go to the sink as one run, not looked at one by one.
 */
#include "outputparser.h"

#include <cstring>
#include <string>

namespace {

enum class Tag { Progress, Status, Error, Speed };

struct Prefix {
    template <size_t N>
    constexpr Prefix(const char (&text)[N], Tag tag) : text(text), length(N - 1), tag(tag) {}
    const char *text;
    size_t length;
    Tag tag;
};

/* Tested in this order; the first that matches wins. */
constexpr Prefix prefixes[] = {
    {"<progress = ", Tag::Progress},
    {"<status = ", Tag::Status},
    {"<error = ", Tag::Error},
    {"<speed = ", Tag::Speed},
};

const Prefix *matchPrefix(const char *line, size_t length)
{
    if (length == 0 || line[0] != '<')
        return nullptr;
    for (const Prefix &p : prefixes)
        if (length >= p.length && std::memcmp(line, p.text, p.length) == 0)
            return &p;
    return nullptr;
}

/* The value: the line without any occurrence of the prefix, without any
 * ">", CR or LF, into value (a buffer reused from line to line: a flood
 * of progress lines is millions of them). The prefix holds none of those
 * characters, so one pass over the line gives the same as removing them
 * one kind after another; only a '<' can begin the prefix. */
void cleanValue(const char *line, size_t length, const Prefix &p, std::string &value)
{
    value.resize(length);   /* the most it can be; cut to size below */
    char *out = value.data();
    for (size_t i = 0; i < length;) {
        const char c = line[i];
        if (c == '<' && length - i >= p.length && std::memcmp(line + i, p.text, p.length) == 0) {
            i += p.length;
            continue;
        }
        ++i;
        if (c != '>' && c != '\r' && c != '\n')
            *out++ = c;
    }
    value.resize(size_t(out - value.data()));
}

/* White space as the Latin-1 characters count it. */
bool isLatin1Space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
}

/* Sixteen bytes at a time (the vector type GCC and Clang offer on every
 * target): a flood's chunks are checked whole. */
bool isAscii(const char *s, size_t length)
{
    typedef unsigned char Bytes16 __attribute__((vector_size(16)));
    Bytes16 any = {};
    size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        Bytes16 block;
        std::memcpy(&block, s + i, 16);
        any |= block;
    }
    unsigned char rest = 0;
    for (; i < length; ++i)
        rest |= static_cast<unsigned char>(s[i]);
    uint64_t half[2];
    std::memcpy(half, &any, 16);
    return ((half[0] | half[1]) & 0x8080808080808080ull) == 0 && rest < 0x80;
}

/* Latin-1 line (with a byte >= 0x80) -> NUL-terminated UTF-8 in out. */
void latin1ToUtf8(const char *line, size_t length, std::string &out)
{
    out.clear();
    out.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

void handleTagged(const char *line, size_t length, const Prefix &p, std::string &value, ServerOutputSink &sink)
{
    cleanValue(line, length, p, value);
    switch (p.tag) {
    case Tag::Progress:
        sink.progress(readProgressNumber(value.data(), value.size()));
        break;
    case Tag::Status:
        sink.status(QString::fromLatin1(value.data(), qsizetype(value.size())));
        break;
    case Tag::Error:
        sink.error(QString::fromLatin1(value.data(), qsizetype(value.size())));
        break;
    case Tag::Speed:
        sink.speed(QString::fromLatin1(value.data(), qsizetype(value.size())));
        break;
    }
}

/* The first line from line (the start of one) up to end that begins with
 * a tag, with its prefix; null when there is none. A tag is looked for
 * only where a '<' is, which free text seldom holds at a line's start. */
char *findTaggedLine(char *line, char *end, const Prefix **prefix)
{
    for (char *at = line; (at = static_cast<char *>(std::memchr(at, '<', size_t(end - at)))); ++at) {
        /* A prefix holds no LF: matching against the rest of the chunk is
         * matching against the line. */
        if ((at == line || at[-1] == '\n') && (*prefix = matchPrefix(at, size_t(end - at))))
            return at;
    }
    return nullptr;
}

/* The free-text lines from begin to end (which is a line's start, or the
 * chunk's end and a NUL): ASCII lines as they stand, in runs; a line with
 * other bytes converted on its own. */
void logFreeText(char *begin, char *end, std::string &utf8, ServerOutputSink &sink)
{
    if (begin == end)
        return;
    if (isAscii(begin, size_t(end - begin))) {
        sink.freeText(begin, size_t(end - begin));
        return;
    }
    char *run = begin;   /* ASCII lines not yet handed over */
    for (char *line = begin; line < end;) {
        char *lf = static_cast<char *>(std::memchr(line, '\n', size_t(end - line)));
        char *next = lf ? lf + 1 : end;
        const size_t length = size_t((lf ? lf : end) - line);
        if (!isAscii(line, length)) {
            if (line > run)
                sink.freeText(run, size_t(line - run));
            latin1ToUtf8(line, length, utf8);
            sink.freeText(utf8.data(), utf8.size());
            run = next;
        }
        line = next;
    }
    if (end > run)
        sink.freeText(run, size_t(end - run));
}

} // namespace

int32_t readProgressNumber(const char *text, size_t length)
{
    size_t i = 0;
    while (i < length && isLatin1Space(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    size_t firstDigit = i;
    int64_t magnitude = 0;
    constexpr int64_t limit = int64_t(INT32_MAX) + 1;   /* |INT32_MIN| */
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
        if (magnitude <= limit)   /* stop growing once out of range */
            magnitude = magnitude * 10 + (text[i] - '0');
    if (i == firstDigit)
        return 0;
    while (i < length && isLatin1Space(static_cast<unsigned char>(text[i])))
        ++i;
    if (i != length)
        return 0;
    int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX)
        return 0;
    return static_cast<int32_t>(value);
}

void parseServerOutput(QByteArray chunk, bool tagsApply, ServerOutputSink &sink)
{
    /* data() gives no copy when the caller moved the chunk in; the array's
     * own NUL is the byte behind it. */
    parseServerOutput(chunk.data(), static_cast<size_t>(chunk.size()), tagsApply, sink);
}

void parseServerOutput(char *data, size_t size, bool tagsApply, ServerOutputSink &sink)
{
    if (const void *nul = std::memchr(data, '\0', size))
        size = static_cast<size_t>(static_cast<const char *>(nul) - data);
    char *end = data + size;   /* *end is a NUL: the cut-off one or the caller's */
    std::string utf8;   /* scratch: a converted line, or a tagged line's value */
    for (char *run = data; run < end;) {
        const Prefix *prefix = nullptr;
        char *tagged = tagsApply ? findTaggedLine(run, end, &prefix) : nullptr;
        logFreeText(run, tagged ? tagged : end, utf8, sink);
        if (!tagged)
            break;
        char *lf = static_cast<char *>(std::memchr(tagged, '\n', size_t(end - tagged)));
        handleTagged(tagged, size_t((lf ? lf : end) - tagged), *prefix, utf8, sink);
        if (!lf)
            break;
        run = lf + 1;   /* a final LF leaves nothing behind: the loop ends */
    }
}
