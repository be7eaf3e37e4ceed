/*
 * validate.h - checks of what an administrator types, before it is
 * stored where the console and the mail sender will use it.
 */
#ifndef TWADMIN_VALIDATE_H
#define TWADMIN_VALIDATE_H

#include <stdint.h>

#include <string>
#include <vector>

/* Mail servers and addresses are checked with the library's own rule
 * (TWMailServerIsValid, TWMailAddressIsPlain), the one mailSend applies. */
/* A name or version shown to the operator: 1-255 bytes, no control
 * characters. */
bool twValidLabel(const std::string &text);
/* "1" or "1,2,...": each 1..4294967295. */
bool twParseCodes(const std::string &text, std::vector<uint32_t> &codes);

#endif
