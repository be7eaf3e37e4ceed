/*
 * validate.cpp - checks of administrator input.
 */
#include "validate.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

/* Decimal digits only, value in lo..hi. */
bool parseNumber(const std::string &text, uint64_t lo, uint64_t hi, uint64_t &value)
{
    // Ten digits are enough for 4294967295, and even 9999999999 fits in 64 bits, so the sum below
    // cannot overflow before the range check. Leading zeros count towards the length.
    if (text.empty() || text.size() > 10)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + uint64_t(c - '0');
    }
    return value >= lo && value <= hi;
}

/* The code point that starts at text[i] and its length in bytes; false
 * for a byte that starts no well-formed UTF-8 sequence (stray, truncated,
 * overlong, surrogate or beyond U+10FFFF). */
bool decodeUtf8(const std::string &text, size_t i, uint32_t &cp, size_t &len)
{
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t min;
    if (c < 0x80) {
        cp = c, len = 1;
        return true;
    }
    // The bytes c0 and c1 are left out because they could only start overlong forms, and f5
    // upwards would lie beyond U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf)
        cp = c & 0x1f, len = 2, min = 0x80;
    else if (c >= 0xe0 && c <= 0xef)
        cp = c & 0x0f, len = 3, min = 0x800;
    else if (c >= 0xf0 && c <= 0xf4)
        cp = c & 0x07, len = 4, min = 0x10000;
    else
        return false;
    if (i + len > text.size())
        return false;
    for (size_t k = 1; k < len; ++k) {
        unsigned char t = static_cast<unsigned char>(text[i + k]);
        if ((t & 0xc0) != 0x80)
            return false;
        // Each continuation byte adds six bits: e2 80 8b gives 0x2, then 0x80, then 0x200b.
        cp = cp << 6 | (t & 0x3f);
    }
    // min catches overlong forms: e0 80 af decodes to 0x2f, below the 0x800 that three bytes must
    // reach.
    return cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
}

/* Control characters, and the invisible ones that reorder, hide or break
 * the text around them on a terminal. */
bool isHidden(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
           (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xfeff;
}

bool isBlank(uint32_t cp)
{
    return cp == ' ' || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x202f ||
           cp == 0x205f || cp == 0x3000;
}

} // namespace

const char twLabelRule[] = "1-255 bytes of UTF-8 text, not blank, without control characters";

bool twValidLabel(const std::string &text)
{
    if (text.empty() || text.size() > 255)
        return false;
    bool blank = true;
    uint32_t cp;
    // decodeUtf8 sets len before the step uses it; when it fails the function returns, so an unset
    // len is never added.
    for (size_t i = 0, len; i < text.size(); i += len) {
        if (!decodeUtf8(text, i, cp, len) || isHidden(cp))
            return false;
        // One character that is not blank is enough to make the whole text acceptable.
        blank = blank && isBlank(cp);
    }
    return !blank;
}

std::string twShown(const char *text)
{
    std::string in = text ? text : "", out;
    uint32_t cp;
    char esc[12];
    for (size_t i = 0, len; i < in.size(); i += len) {
        if (!decodeUtf8(in, i, cp, len) || (cp < 0x80 && isHidden(cp))) {
            // Moves on by a single byte, so decoding resumes right after a bad one and the valid
            // text behind it is kept. An escape byte comes out as \x1b.
            len = 1;
            snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(in[i]));
            out += esc;
        } else if (isHidden(cp)) {
            snprintf(esc, sizeof esc, "\\u%04x", unsigned(cp));
            out += esc;
        } else if (cp == '\\') {
            // Doubling keeps the output unambiguous: a stored backslash followed by x1b shows as
            // \\x1b, a real escape byte as \x1b.
            out += "\\\\";
        } else {
            out.append(in, i, len);
        }
    }
    return out;
}

bool twParseCodes(const std::string &text, std::vector<uint32_t> &codes)
{
    codes.clear();
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        uint64_t code;
        // An empty piece is refused by parseNumber, so "1,,2", a trailing comma and an empty text
        // all fail.
        if (!parseNumber(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), 1,
                         UINT32_MAX, code))
            return false;
        // Codes are kept in the order typed, repeats included. After a failure the vector still
        // holds those before the bad piece: "5,x" leaves 5.
        codes.push_back(uint32_t(code));
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

std::string twLocalTime(int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    // With a four-digit year the result takes 19 characters and the final null.
    char buf[32];
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}
