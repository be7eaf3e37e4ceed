/*
 * mail_spool_helper - spools one message into a server database and exits,
 * as a console does that is closed while the mail server is down.
 * Usage: mail_spool_helper DATABASE SERVER FROM TO SUBJECT BODY
 * Exit code 0 when mailSend accepted the message.
 */
#include "RAdev.h"
#include "internal.h"

int main(int argc, char **argv) {
    if (argc != 7)
        return 2;
    ServerGlobals *globals = TWInitGlobals();
    if (!globals || TWInitDB(globals, argv[1], 0) != 0 || TWMailStart() != 0)
        return 3;
    int rc = mailSend(argv[2], argv[3], argv[4], nullptr, argv[5], argv[6], 0);
    TWMailShutdown();
    TWCloseDB();
    return rc == 0 ? 0 : 1;
}
