/*
 * validate.h - checks of what an administrator types, before it is
 * stored where the console and the mail sender will use it, and the safe
 * form of stored text and times for the terminal.
 */
#ifndef TWADMIN_VALIDATE_H
#define TWADMIN_VALIDATE_H

#include <stdint.h>

#include <string>
#include <vector>

/* Mail servers and addresses are checked with the library's own rule
 * (TWMailServerIsValid, TWMailAddressIsPlain), the one mailSend applies. */
/* A name or version shown to the operator: 1-255 bytes of UTF-8, not all
 * blank, without control characters (C0, DEL, C1) or the invisible
 * characters that reorder or hide text (bidirectional controls, line and
 * paragraph separators, zero-width characters). */
bool twValidLabel(const std::string &text);
/* What twValidLabel asks for, for the messages of the commands. */
extern const char twLabelRule[];
/* "1" or "1,2,...": each 1..4294967295. */
bool twParseCodes(const std::string &text, std::vector<uint32_t> &codes);

/* text as it may go to a terminal: what twValidLabel would refuse is
 * written as an escape (\xNN for a byte, \uNNNN for a character) and a
 * backslash as \\, so that a crafted database can neither send control
 * sequences nor hide one name in another. Null gives "". */
std::string twShown(const char *text);

/* A time as the listings show it: local "YYYY-MM-DD HH:MM:SS". */
std::string twLocalTime(int64_t seconds);

#endif
