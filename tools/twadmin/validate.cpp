/*
 * validate.cpp - checks of administrator input.
 */
#include "validate.h"

#include <string.h>

namespace {

bool isAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/* Dot-separated labels of letters, digits and inner hyphens. */
bool validHost(const std::string &host)
{
    if (host.empty() || host.size() > 253)
        return false;
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        std::string label = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!isAlnum(c) && c != '-')
                return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

/* Decimal digits only, value in lo..hi. */
bool parseNumber(const std::string &text, uint64_t lo, uint64_t hi, uint64_t &value)
{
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

} // namespace

bool twValidMailServer(const std::string &text)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return validHost(text);
    uint64_t port;
    return validHost(text.substr(0, colon)) && parseNumber(text.substr(colon + 1), 1, 65535, port);
}

bool twValidAddress(const std::string &text)
{
    size_t at = text.find('@');
    if (at == std::string::npos || at == 0 || at > 64 || text.find('@', at + 1) != std::string::npos)
        return false;
    const std::string local = text.substr(0, at);
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string::npos)
        return false;
    for (char c : local)
        if (!isAlnum(c) && (c == 0 || !strchr(".!#$%&'*+/=?^_`{|}~-", c)))
            return false;
    return validHost(text.substr(at + 1));
}

bool twValidLabel(const std::string &text)
{
    if (text.empty() || text.size() > 255)
        return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool twParseCodes(const std::string &text, std::vector<uint32_t> &codes)
{
    codes.clear();
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        uint64_t code;
        if (!parseNumber(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), 1,
                         UINT32_MAX, code))
            return false;
        codes.push_back(uint32_t(code));
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}
