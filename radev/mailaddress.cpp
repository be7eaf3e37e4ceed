/*
 * mailaddress.cpp - what counts as a mail address and a mail server. One
 * rule for mailSend and for the admin tool, so nothing can be stored that
 * the sender would later refuse.
 */
#include "mailaddress.h"

#include "RAdev.h"

#include <stdio.h>
#include <string.h>

#include <string_view>

namespace {

/* RFC 5321 limits. */
const size_t kLocalPartMax = 64;
const size_t kAddressMax = 254;
const size_t kLabelMax = 63;
const size_t kDomainMax = 253;

bool isLetterOrDigit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isAtext(unsigned char c) {
    return isLetterOrDigit(c) || (c && strchr("!#$%&'*+/=?^_`{|}~-", c));
}

/* A dot-atom local part: atext runs joined by single dots. */
bool isPlainLocalPart(std::string_view s) {
    if (s.empty() || s.size() > kLocalPartMax || s.front() == '.' || s.back() == '.')
        return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '.' ? i + 1 < s.size() && s[i + 1] == '.' : !isAtext((unsigned char)s[i]))
            return false;
    return true;
}

/* Labels of letters, digits and inner hyphens, joined by single dots (an
 * IPv4 address is such a name too). */
bool isDomainName(std::string_view s) {
    if (s.empty() || s.size() > kDomainMax)
        return false;
    size_t start = 0;
    for (;;) {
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
}

/* The port's number, or 0 when s is not a port. */
long portNumber(std::string_view s) {
    if (s.empty() || s.size() > 5)
        return 0;
    long n = 0;
    for (unsigned char c : s) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + (c - '0');
    }
    return n <= 65535 ? n : 0;
}

/* SMTP's port, which the sender's URL gets when the server names none. */
const long kSmtpPort = 25;

} // namespace

int TWMailAddressIsPlain(const char *address) {
    if (!address)
        return 0;
    std::string_view s(address);
    size_t at = s.rfind('@');
    return s.size() <= kAddressMax && at != std::string_view::npos && isPlainLocalPart(s.substr(0, at)) &&
           isDomainName(s.substr(at + 1));
}

int TWMailDefaultSender(const SystemSettings *settings, char *buf, size_t size) {
    if (settings->mailSender) return snprintf(buf, size, "%s", settings->mailSender);
    /* The port is no part of a mail domain, and an address holding it
     * would be refused. */
    const char *server = settings->mailServer ? settings->mailServer : "";
    const char *colon = strrchr(server, ':');
    bool portOnly = colon && colon[1] && strchr(server, ':') == colon &&
                    strspn(colon + 1, "0123456789") == strlen(colon + 1);
    int length = portOnly ? int(colon - server) : int(strlen(server));
    return snprintf(buf, size, "nobody@%.*s", length, server);
}

int TWMailServerIsValid(const char *server) {
    return server && !twMailServerKey(server).empty();
}

std::string twMailServerKey(std::string_view server) {
    size_t colon = server.find(':');
    std::string_view host = server.substr(0, colon);
    long port = colon == std::string_view::npos ? kSmtpPort : portNumber(server.substr(colon + 1));
    if (!isDomainName(host) || port == 0)
        return "";
    std::string key(host);
    for (char &c : key)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return key + ":" + std::to_string(port);
}
