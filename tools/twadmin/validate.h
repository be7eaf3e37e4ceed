/*
 * validate.h - checks of what an administrator types, before it is
 * stored where the console and the mail sender will use it.
 */
#ifndef TWADMIN_VALIDATE_H
#define TWADMIN_VALIDATE_H

#include <stdint.h>

#include <string>
#include <vector>

/* HOST or HOST:PORT: a host name or IPv4 address of letters, digits,
 * hyphens and dots, and a port 1-65535. */
bool twValidMailServer(const std::string &text);
/* local@domain, with no blank, control character or angle bracket. */
bool twValidAddress(const std::string &text);
/* A name or version shown to the operator: 1-255 bytes, no control
 * characters. */
bool twValidLabel(const std::string &text);
/* "1" or "1,2,...": each 1..4294967295. */
bool twParseCodes(const std::string &text, std::vector<uint32_t> &codes);

#endif
