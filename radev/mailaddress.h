/*
 * mailaddress.h - mail servers as the sender compares them. The checks of
 * addresses and servers are in RAdev.h (TWMailAddressIsPlain,
 * TWMailServerIsValid).
 */
#ifndef RADEV_MAILADDRESS_H
#define RADEV_MAILADDRESS_H

#include <string>
#include <string_view>

/* server (HOST or HOST:PORT) as "host:port": the host in lower case, the
 * port as a plain number, 25 when none is given. "" when server is not
 * HOST or HOST:PORT. Two spellings of one server give the same text. */
std::string twMailServerKey(std::string_view server);

#endif
