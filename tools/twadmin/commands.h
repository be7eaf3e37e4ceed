/*
 * commands.h - the subcommands of twadmin and what they share.
 *
 * Adding a subcommand: write a .cpp file in this folder, add it to the
 * list in this folder's CMakeLists.txt, and give it a run function and one
 * registration at file scope, for example
 *
 *     static int runQueue(const TwArgs &args);
 *     static const TwRegistration queueCommand{
 *         {"mail", "queue", "", "list spooled mail with its attempts and last error", runQueue}};
 *
 * `twadmin mail queue ...` then calls runQueue with the words after
 * "queue". A run function checks all its arguments first (twUsageError on
 * a bad one: exit code 2, nothing written), then opens the installation
 * with twOpenInstallation (twOpenInstallationToRead when it only reads),
 * then makes its change in one transaction, and
 * returns the exit code (twFailure for other errors: exit code 1). Help
 * texts come from the registration; `--help` never reaches run.
 */
#ifndef TWADMIN_COMMANDS_H
#define TWADMIN_COMMANDS_H

#include <string>
#include <vector>

#include "RAdev.h"

/* The words after the subcommand's name. */
using TwArgs = std::vector<std::string>;

struct TwCommand {
    const char *group;    /* first word: "mail" */
    const char *name;     /* second word: "show"; "" for a one-word command such as "init" */
    const char *usage;    /* what follows the words, for the help: "--to ADDR" */
    const char *summary;  /* one line for the help */
    int (*run)(const TwArgs &args);
};

/* Registers a command at start-up; commands are listed in the order of
 * their group's first registration, then of registration. */
struct TwRegistration {
    explicit TwRegistration(const TwCommand &command);
};
const std::vector<TwCommand> &twCommands(void);

enum { TW_EXIT_OK = 0, TW_EXIT_FAILURE = 1, TW_EXIT_USAGE = 2 };

/* Print one line "twadmin: <text>" on stderr and return the exit code. */
int twUsageError(const char *format, ...) __attribute__((format(printf, 1, 2)));
int twFailure(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The installation folder chosen in main (--install or the default). */
const std::string &twInstallationDir(void);
/* Enters the installation, reads its configuration and opens its
 * database. 0, or the exit code after a one-line message. */
int twOpenInstallation(void);
/* The same for a command that only reads: the database is opened
 * read-only, so that a user who may read it but not write it (file or
 * folder) can list it. */
int twOpenInstallationToRead(void);
/* The last error the server library logged, for the one-line messages;
 * fallback when it logged none. */
std::string twLibraryError(const char *fallback);

/* Reads the `--option VALUE` pairs of args into values (names given in
 * options, each at most once; a missing one stays empty) and the other
 * words into words. twUsageError's code for anything else, 0 when good. */
int twParseOptions(const char *command, const TwArgs &args, const std::vector<std::string> &options,
                   std::vector<std::string> &values, std::vector<std::string> &words);

#endif
