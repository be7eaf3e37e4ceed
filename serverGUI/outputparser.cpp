/*
 * outputparser.cpp - chunk -> lines -> events for the image server's output.
 *
 * Works on the raw bytes: a flooding server writes millions of free-text
 * lines, and each of them costs one scan and one copy here, no QString.
 */
#include "outputparser.h"

#include <cstring>
#include <string>

namespace {

enum class Tag { Progress, Status, Error, Speed };

struct Prefix {
    const char *text;
    size_t length;
    Tag tag;
};

/* Tested in this order; the first that matches wins. */
constexpr Prefix prefixes[] = {
    {"<progress = ", 12, Tag::Progress},
    {"<status = ", 10, Tag::Status},
    {"<error = ", 9, Tag::Error},
    {"<speed = ", 9, Tag::Speed},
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
 * ">", CR or LF. The prefix holds none of those characters, so one pass
 * over the line gives the same as removing them one kind after another. */
std::string cleanValue(const char *line, size_t length, const Prefix &p)
{
    std::string value;
    value.reserve(length);
    for (size_t i = 0; i < length;) {
        if (length - i >= p.length && std::memcmp(line + i, p.text, p.length) == 0) {
            i += p.length;
            continue;
        }
        char c = line[i++];
        if (c != '>' && c != '\r' && c != '\n')
            value.push_back(c);
    }
    return value;
}

/* White space as the Latin-1 characters count it. */
bool isLatin1Space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
}

/* Eight bytes at a time: free text is checked on every line of a flood. */
bool isAscii(const char *s, size_t length)
{
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, s + i, 8);
        any |= word;
    }
    for (; i < length; ++i)
        any |= static_cast<unsigned char>(s[i]);
    return (any & 0x8080808080808080ull) == 0;
}

/* Latin-1 line -> NUL-terminated UTF-8 in out (reused across lines). */
void toUtf8(const char *line, size_t length, std::string &out)
{
    if (isAscii(line, length)) {
        out.assign(line, length);
        return;
    }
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

void handleTagged(const char *line, size_t length, const Prefix &p, ServerOutputSink &sink)
{
    std::string value = cleanValue(line, length, p);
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

void parseServerOutput(const QByteArray &chunk, bool tagsApply, ServerOutputSink &sink)
{
    const char *data = chunk.constData();
    size_t size = static_cast<size_t>(chunk.size());
    if (const void *nul = std::memchr(data, '\0', size))
        size = static_cast<size_t>(static_cast<const char *>(nul) - data);

    std::string utf8;
    const char *end = data + size;
    for (const char *line = data; line < end;) {
        const char *lf = static_cast<const char *>(std::memchr(line, '\n', size_t(end - line)));
        size_t length = size_t((lf ? lf : end) - line);
        const Prefix *p = tagsApply ? matchPrefix(line, length) : nullptr;
        if (p) {
            handleTagged(line, length, *p, sink);
        } else {
            toUtf8(line, length, utf8);
            sink.freeText(utf8.c_str(), utf8.size());
        }
        if (!lf)
            break;
        line = lf + 1;   /* a final LF leaves nothing behind: the loop ends */
    }
}
