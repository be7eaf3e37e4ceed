/*
 * mailmessage.cpp - builds the text of an outgoing mail.
 *
 * The body goes out quoted-printable: it keeps 8-bit text intact through
 * any relay, keeps every line under the 998-byte limit and still reads as
 * text. A body that does not end with a line end gets a closing soft line
 * break, so that decoding gives back exactly the caller's bytes.
 */
#include "mailmessage.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <unistd.h>

namespace {

// Upper case because quoted-printable defines its escapes with upper-case hex digits.
const char kHex[] = "0123456789ABCDEF";
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Longest encoded line of the body before a soft break ("=" excluded). */
const size_t kQpLineMax = 75;
/* The header line limit of RFC 5322, CR LF excluded. */
const size_t kHeaderLineMax = 998;
/* UTF-8 bytes per encoded word: 45 bytes give 60 base64 characters, and
 * with "=?UTF-8?B?" and "?=" the word stays within 75 characters. */
const size_t kEncodedWordBytes = 45;

// Each full group of three bytes gives four characters. A tail of one or two bytes is padded with
// "=", so the length is a multiple of four: "Ma" gives "TWE=". Empty input gives "".
std::string base64(std::string_view in) {
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += kBase64[v >> 18 & 63];
        out += kBase64[v >> 12 & 63];
        out += kBase64[v >> 6 & 63];
        out += kBase64[v & 63];
    }
    if (i < in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size())
            v |= (unsigned char)in[i + 1] << 8;
        out += kBase64[v >> 18 & 63];
        out += kBase64[v >> 12 & 63];
        out += i + 1 < in.size() ? kBase64[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Control characters, tab, CR, LF and DEL all fail, as does any byte above 0x7e. Empty text
// passes.
bool isPlainHeaderText(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

/* Length of the UTF-8 sequence starting at s[i], at least 1. */
size_t utf8SequenceLength(std::string_view s, size_t i) {
    size_t n = 1;
    // Counts continuation bytes (10xxxxxx) instead of reading the lead byte, so the length is
    // right only for well-formed UTF-8. The bound keeps it inside s.
    while (i + n < s.size() && ((unsigned char)s[i + n] & 0xc0) == 0x80)
        ++n;
    return n;
}

} // namespace

bool twMailIsUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        // cp starts with the payload bits of the lead byte; min is the smallest code point that
        // needs n bytes. The bytes C0 AF decode to 0x2f, below min 0x80, and are refused as
        // overlong.
        unsigned cp, min;
        if ((c & 0xe0) == 0xc0) { n = 2; cp = c & 0x1f; min = 0x80; }
        else if ((c & 0xf0) == 0xe0) { n = 3; cp = c & 0x0f; min = 0x800; }
        else if ((c & 0xf8) == 0xf0) { n = 4; cp = c & 0x07; min = 0x10000; }
        else return false;
        // Must come before the loop below, which reads s[i + 1] to s[i + n - 1] unchecked.
        if (i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k) {
            unsigned char cc = s[i + k];
            if ((cc & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (cc & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n;
    }
    return true;
}

std::string twMailToUtf8(std::string_view s) {
    if (twMailIsUtf8(s))
        return std::string(s);
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += (char)c;
        } else {
            // A Latin-1 byte is its own code point and fits two UTF-8 bytes: 0xe9 becomes c3 a9.
            // That is also why twice the input size is reserved.
            out += (char)(0xc0 | c >> 6);
            out += (char)(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::string twMailFormatDate(time_t when) {
    // Own tables, since the names strftime gives follow the locale.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    localtime_r(&when, &tm);
    long offset = tm.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first because / and % keep it: -210 minutes must print as -0330, not
    // with a minus in both halves.
    if (offset < 0)
        offset = -offset;
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday], tm.tm_mday,
             months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, offset / 60,
             offset % 60);
    return buf;
}

std::string twMailDomainOf(const char *host) {
    std::string domain;
    for (const char *p = host ? host : ""; *p; ++p)
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-' ||
            *p == '.')
            domain += *p;
    return domain.empty() ? "localhost" : domain;
}

std::string twMailMakeMessageId(const char *host) {
    // The counter separates ids made in the same millisecond by one process; the salt, drawn once
    // per process, separates processes whose time and pid coincide.
    static std::atomic<unsigned> counter{0};
    static const uint64_t processSalt = std::random_device{}() | (uint64_t)std::random_device{}() << 32;
    std::string domain = twMailDomainOf(host);
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    char buf[128];
    snprintf(buf, sizeof buf, "<%lld.%ld.%u.%016llx@", ms, (long)getpid(), counter.fetch_add(1),
             (unsigned long long)processSalt);
    // The domain is appended outside buf, so a long host name cannot cut off the closing ">".
    return buf + domain + ">";
}

std::string twMailEncodeSubject(std::string_view s) {
    // sizeof counts the terminating NUL, hence the - 1: the prefix takes 9 bytes, leaving 989 for
    // the text. Longer plain text is encoded too, because that lets it be folded.
    if (isPlainHeaderText(s) && s.size() + sizeof "Subject: " - 1 <= kHeaderLineMax)
        return std::string(s);
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        size_t end = i;
        while (end < s.size()) {
            size_t n = utf8SequenceLength(s, end);
            // A word ends before a character that would not fit, since each word must decode on
            // its own: after 44 bytes a two-byte character starts the next word. The end > i test
            // accepts at least one sequence, so the outer loop always advances.
            if (end + n - i > kEncodedWordBytes && end > i)
                break;
            end += n;
        }
        if (!out.empty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + base64(s.substr(i, end - i)) + "?=";
        i = end;
    }
    return out;
}

std::string twMailEncodeBody(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    size_t lineLen = 0;
    // Takes a token whole, so a soft break never splits an escape: at lineLen 73 a three-byte
    // escape goes to the next line. With its "=" a line reaches at most 76 characters.
    auto put = [&](const char *token, size_t n) {
        if (lineLen + n > kQpLineMax) {
            out += "=\r\n";
            lineLen = 0;
        }
        out.append(token, n);
        lineLen += n;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = s[i];
        if (c == '\r' || c == '\n') {
            // Skips the LF of a CR LF pair, which would otherwise count as a second line end.
            if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
            out += "\r\n";
            lineLen = 0;
            continue;
        }
        // A space or tab at the end of a line is escaped (=20, =09), because relays may strip
        // trailing white space.
        bool lineEndFollows = i + 1 == s.size() || s[i + 1] == '\r' || s[i + 1] == '\n';
        bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEndFollows);
        if (literal) {
            char ch = (char)c;
            put(&ch, 1);
        } else {
            char esc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
            put(esc, 3);
        }
    }
    if (!s.empty() && s.back() != '\n' && s.back() != '\r')
        out += "=\r\n";
    return out;
}

std::string twMailBuildMessage(const TWMailMessageParts &m) {
    std::string out;
    out += "Date: " + twMailFormatDate(m.date) + "\r\n";
    out += "From: " + m.from + "\r\n";
    out += "To: " + m.to + "\r\n";
    out += "Subject: " + twMailEncodeSubject(m.subject) + "\r\n";
    out += "Message-ID: " + m.messageId + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=UTF-8\r\n";
    out += "Content-Transfer-Encoding: quoted-printable\r\n";
    // The empty line ends the headers; without it the body would be read as more header fields.
    out += "\r\n";
    out += twMailEncodeBody(m.body);
    return out;
}
