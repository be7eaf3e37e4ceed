/*
 * validate.cpp - checks of administrator input.
 */
#include "validate.h"

#include <string.h>

namespace {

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
