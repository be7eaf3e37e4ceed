/*
 * database.h - what the database unit offers the other units of the server
 * library beyond RAdev.h and RAdevTools.h.
 */
#ifndef RADEV_DATABASE_H
#define RADEV_DATABASE_H

#include <stdint.h>

#include "RAdevTools.h"

/* The opaque list handles of ServerVariables point at one of these: the
 * record type whose database files hold the list. */
struct TWListSource {
    int32_t type;
};
extern const TWListSource twInputFilterSource;
extern const TWListSource twOutputDriverSource;
extern const TWListSource twDestinationSource;

#endif
