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
    if (holdsLineEnd(value))
        return refuse(field, "address holds a line end");
    if (!TWMailAddressIsPlain(value))
        return refuse(field, "address is not a plain local@domain address");
    return true;
}

bool checkServer(const char *value) {
    if (!value || !*value)
        return refuse("mail server", "is missing");
    if (holdsLineEnd(value))
        return refuse("mail server", "holds a line end");
    if (!TWMailServerIsValid(value))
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
