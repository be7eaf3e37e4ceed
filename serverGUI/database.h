/*
 * database.h - the server database and this installation's product
 * identity, set up once at start-up before the window opens.
 */
#ifndef SERVERGUI_DATABASE_H
#define SERVERGUI_DATABASE_H

#include "RAdev.h"

/* Initialises the storage classes and the database, waits until it is
 * ready and stores the product identity as the only "oem configuration"
 * database file. 0 on success, -1 on any failure (after at most one log
 * line, two when memory runs out). */
int InitialiseDatabase(ServerGlobals *globals);

/* A new identity record of this product (release with
 * TWPacketFreeItem(record, 40)); null when memory runs out. */
OemInfo *createOemInfo();

#endif
