/*
 * database.h - start-up: the configuration, the server library and the
 * server database with this installation's product identity, set up once
 * before the window opens or the supervisor runs.
 */
#ifndef SERVERGUI_DATABASE_H
#define SERVERGUI_DATABASE_H

#include "RAdev.h"

#include <functional>

/* The start-up steps after the globals, by the first that failed. */
enum class StartUpFailure {
    None,
    ConfigurationNotCreated,   /* configPath was missing and could not be made */
    Database,                  /* InitialiseDatabase */
};

/* Start-up after the globals, as every program that runs the server
 * does it: configPath is made with the defaults when it is missing, read
 * and checked into globals->config; the log and the mail sender start
 * (TW_InitSubSystems2); logOpen is called, when given (a client of the
 * log added there hears the database's failures, not the
 * configuration's); then InitialiseDatabase. Ends at the first step that
 * fails. Reading the configuration does not fail: what is wrong in it is
 * logged, and the defaults stand. */
StartUpFailure startUp(ServerGlobals *globals, const char *configPath, const std::function<void()> &logOpen = {});

/* Initialises the storage classes and the database, waits until it is
 * ready and stores the product identity as the only "oem configuration"
 * database file. 0 on success, -1 on any failure (after at most one log
 * line, two when memory runs out). */
int InitialiseDatabase(ServerGlobals *globals);

/* A new identity record of this product (release with
 * TWPacketFreeItem(record, 40)); null when memory runs out. */
OemInfo *createOemInfo();

#endif
