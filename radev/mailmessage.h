/*
 * mailmessage.h - the text of one outgoing mail: UTF-8 handling, header
 * encoding and the complete RFC 5322 message. Plain functions without
 * state, so that tests can call them directly.
 */
#ifndef RADEV_MAILMESSAGE_H
#define RADEV_MAILMESSAGE_H

#include <ctime>
#include <string>
#include <string_view>

/* True when text is well-formed UTF-8 (no overlong forms, no surrogates). */
bool twMailIsUtf8(std::string_view text);
/* text as UTF-8: returned unchanged when it already is, otherwise taken as
 * Latin-1 and converted. */
std::string twMailToUtf8(std::string_view text);

/* "Thu, 06 Mar 2025 14:05:09 +0100" in local time, independent of the
 * process's locale. */
std::string twMailFormatDate(time_t when);
/* host reduced to the characters a domain name may hold ("localhost"
 * when nothing is left): the name this computer gives itself in mail. */
std::string twMailDomainOf(const char *host);
/* A Message-ID value, "<unique@domain>", unique within and across
 * processes, with twMailDomainOf(host) as its domain. */
std::string twMailMakeMessageId(const char *host);

/* The Subject field body: as it is when plain printable ASCII that fits a
 * header line, otherwise RFC 2047 encoded words (UTF-8, base64), folded. */
std::string twMailEncodeSubject(std::string_view utf8);
/* The body in quoted-printable with CR LF line ends; every line end of
 * the input (CR LF, LF or a lone CR) becomes one CR LF. Decoding the
 * result gives the input with that conversion and nothing else. */
std::string twMailEncodeBody(std::string_view utf8);

struct TWMailMessageParts {
    std::string from;        /* plain local@domain */
    std::string to;          /* plain local@domain */
    std::string subject;     /* UTF-8 */
    std::string body;        /* UTF-8 */
    time_t date;
    std::string messageId;   /* "<...@...>" */
};

/* The complete message, headers and body, with CR LF line ends. The
 * parts are taken as already checked (no CR or LF in the header parts). */
std::string twMailBuildMessage(const TWMailMessageParts &parts);

#endif
