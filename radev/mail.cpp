/*
 * mail.cpp - mailSend: checks what it is given, builds the message and
 * hands it to the spool. Nothing here touches the network.
 *
 * Addresses, sender and subject come from the user list and the settings,
 * which other people edit; a line end in any of them would let them add
 * header fields or SMTP commands, so such input is refused outright.
 */
#include "internal.h"
#include "mailmessage.h"
#include "mailspool.h"
#include "twplatform.h"

#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

const char kSource[] = "mail.cpp";
const char kContext[] = "mailSend";

/* RFC 5321 limits. */
const size_t kLocalPartMax = 64;
const size_t kAddressMax = 254;
const size_t kLabelMax = 63;

bool isAtext(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c && strchr("!#$%&'*+/=?^_`{|}~-", c));
}

bool isLetterOrDigit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/* A dot-atom local part: atext runs joined by single dots. */
bool isPlainLocalPart(std::string_view s) {
    if (s.empty() || s.size() > kLocalPartMax || s.front() == '.' || s.back() == '.')
        return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '.' ? s[i + 1] == '.' : !isAtext((unsigned char)s[i]))
            return false;
    return true;
}

/* Host name labels of letters, digits and inner hyphens, joined by dots. */
bool isDomainName(std::string_view s) {
    if (s.empty())
        return false;
    size_t start = 0;
    while (start <= s.size()) {
        size_t dot = s.find('.', start);
        std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > kLabelMax || label.front() == '-' || label.back() == '-')
            return false;
        for (unsigned char c : label)
            if (!isLetterOrDigit(c) && c != '-')
                return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
    return false;
}

bool holdsLineEnd(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

/* Logs why field is refused and returns false. */
bool refuse(const char *field, const char *why) {
    TWLogMessage(kSource, kContext, 2, 1, 1, "Mail not sent: the %s %s", field, why);
    return false;
}

bool checkAddress(const char *field, const char *value) {
    if (!value || !*value)
        return refuse(field, "address is missing");
    std::string_view s(value);
    if (holdsLineEnd(s))
        return refuse(field, "address holds a line end");
    size_t at = s.rfind('@');
    if (s.size() > kAddressMax || at == std::string_view::npos || !isPlainLocalPart(s.substr(0, at)) ||
        !isDomainName(s.substr(at + 1)))
        return refuse(field, "address is not a plain local@domain address");
    return true;
}

/* HOST or HOST:PORT, with HOST a domain name or IPv4 address. */
bool checkServer(const char *value) {
    if (!value || !*value)
        return refuse("mail server", "is missing");
    std::string_view s(value);
    if (holdsLineEnd(s))
        return refuse("mail server", "holds a line end");
    size_t colon = s.find(':');
    bool portOk = true;
    if (colon != std::string_view::npos) {
        std::string_view port = s.substr(colon + 1);
        long n = 0;
        portOk = !port.empty() && port.size() <= 5;
        for (unsigned char c : port) {
            portOk = portOk && c >= '0' && c <= '9';
            n = n * 10 + (c - '0');
        }
        portOk = portOk && n >= 1 && n <= 65535;
    }
    if (!portOk || !isDomainName(s.substr(0, colon)))
        return refuse("mail server", "is not HOST or HOST:PORT");
    return true;
}

bool checkInput(const char *server, const char *from, const char *to, const char *subject) {
    if (!checkServer(server) || !checkAddress("sender", from) || !checkAddress("recipient", to))
        return false;
    if (subject && holdsLineEnd(subject))
        return refuse("subject", "holds a line end");
    return true;
}

int spool(const char *server, const char *from, const char *to, const char *subject, const char *body,
          int64_t *id) {
    if (!checkInput(server, from, to, subject))
        return -1;
    char host[TW_HOSTNAME_MAX];
    TWPlatformGetComputerName(host, sizeof host);
    TWMailMessageParts parts{from, to, twMailToUtf8(subject ? subject : ""), twMailToUtf8(body ? body : ""),
                             time(nullptr), twMailMakeMessageId(host)};
    TWSpoolMessage msg{server, from, to, twMailBuildMessage(parts)};
    return twMailSpoolInsert(msg, kContext, id);
}

} // namespace

int mailSend(const char *server, const char *from, const char *to, const char *cc, const char *subject,
             const char *body, int flags) {
    if (cc || flags) {
        TWLogMessage(kSource, kContext, 2, 1, 1, "Mail not sent: copies and flags are not supported");
        return -1;
    }
    return spool(server, from, to, subject, body, nullptr);
}

int TWMailSpool(const char *server, const char *from, const char *to, const char *subject, const char *body,
                int64_t *id) {
    return spool(server, from, to, subject, body, id);
}
