/*
 * main.cpp - twadmin: chooses the installation, finds the subcommand and
 * runs it; the help texts; what all subcommands share.
 */
#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "commands.h"
#include "RAdev.h"

namespace {

std::vector<TwCommand> &registry()
{
    // Built on first use. The registrations are file-scope objects in several files, whose
    // construction order across files is not fixed, so a plain global vector might be used before
    // it was constructed.
    static std::vector<TwCommand> commands;
    return commands;
}

// Set once in main before dispatch and kept exactly as given; a relative folder is not made
// absolute.
std::string installationDir;

// Guards lastLibraryError, which the log callback writes and twLibraryError reads, possibly on
// different threads.
std::mutex libraryErrorMutex;
std::string lastLibraryError;

int rememberLibraryError(void *, const char *, const char *, const char *text)
{
    // Each logged error replaces the one before, so a command's one-line message shows the latest,
    // which need not be the first cause.
    std::lock_guard<std::mutex> lock(libraryErrorMutex);
    lastLibraryError = text;
    return 0;
}

int report(int code, const char *format, va_list ap)
{
    // Passing code through lets a caller print and leave in one statement, such as return
    // twFailure(...). The caller owns ap and ends it.
    fputs("twadmin: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    return code;
}

bool isHelp(const std::string &word)
{
    return word == "--help" || word == "-h";
}

std::string words(const TwCommand &c)
{
    // A one-word command has an empty name, so "init" comes out without a trailing blank.
    return *c.name ? std::string(c.group) + " " + c.name : std::string(c.group);
}

void printCommandLine(const TwCommand &c)
{
    // The column is 56 wide but cuts nothing. The words and usage of "mail set" take 47 characters
    // and are padded with 9 blanks; a line above 56 would shift its summary to the right.
    std::string line = words(c) + (*c.usage ? std::string(" ") + c.usage : "");
    printf("  %-56s %s\n", line.c_str(), c.summary);
}

void printMainHelp()
{
    printf("Usage: twadmin [--install DIR] COMMAND [ARGUMENTS]\n"
           "Administers an installation: its folders, its configuration etc/tw.conf and its\n"
           "server database. Without --install the installation is the parent of the folder\n"
           "that holds this program (DIR/bin/twadmin administers DIR).\n\n"
           "Commands:\n");
    for (const TwCommand &c : registry())
        printCommandLine(c);
    printf("\n'twadmin COMMAND --help' describes one command. Exit codes: 0 done, 1 failed,\n"
           "2 bad arguments (nothing was changed).\n");
}

void printGroupHelp(const std::string &group)
{
    printf("Usage: twadmin [--install DIR] %s SUBCOMMAND [ARGUMENTS]\n\nSubcommands:\n", group.c_str());
    for (const TwCommand &c : registry())
        if (group == c.group)
            printCommandLine(c);
}

void printCommandHelp(const TwCommand &c)
{
    printf("Usage: twadmin [--install DIR] %s%s%s\n%s\n", words(c).c_str(), *c.usage ? " " : "", c.usage, c.summary);
}

const TwCommand *findCommand(const std::string &group, const std::string &name)
{
    // The result points into the registry's vector, where an insertion could move the elements. It
    // stays valid because registration happens at start-up, before main looks anything up.
    for (const TwCommand &c : registry())
        if (group == c.group && name == c.name)
            return &c;
    return nullptr;
}

bool groupExists(const std::string &group)
{
    for (const TwCommand &c : registry())
        if (group == c.group)
            return true;
    return false;
}

int dispatch(const std::vector<std::string> &argv)
{
    if (argv.empty())
        return twUsageError("no command given (try twadmin --help)");
    const std::string &group = argv[0];
    if (isHelp(group)) {
        printMainHelp();
        return TW_EXIT_OK;
    }
    // Tested first, so that an unknown word is not reported as a group that lacks its subcommand.
    if (!groupExists(group))
        return twUsageError("unknown command '%s' (try twadmin --help)", group.c_str());
    size_t first = 1;
    // A command with an empty name takes the whole group: the words after it are its arguments and
    // no subcommand is looked for. "init foo" therefore hands "foo" to runInit, which refuses it.
    const TwCommand *command = findCommand(group, "");
    if (!command) {
        // This test must come before argv[1] is read below.
        if (argv.size() < 2)
            return twUsageError("%s: no subcommand given (try twadmin %s --help)", group.c_str(), group.c_str());
        if (isHelp(argv[1])) {
            printGroupHelp(group);
            return TW_EXIT_OK;
        }
        command = findCommand(group, argv[1]);
        if (!command)
            return twUsageError("unknown subcommand '%s %s' (try twadmin %s --help)", group.c_str(), argv[1].c_str(),
                                group.c_str());
        first = 2;
    }
    // first skips the command's own words: for "mail queue x" it is 2 and args holds just "x"; for
    // "init x" it is 1.
    TwArgs args(argv.begin() + ptrdiff_t(first), argv.end());
    // Help is recognised at any position, even where an option's value would stand: "mail test
    // --to -h" prints the help and does not run the test.
    for (const std::string &a : args)
        if (isHelp(a)) {
            printCommandHelp(*command);
            return TW_EXIT_OK;
        }
    return command->run(args);
}

} // namespace

TwRegistration::TwRegistration(const TwCommand &command)
{
    auto &commands = registry();
    /* Keep a group together: insert after the group's last command. */
    auto at = commands.end();
    // With init, mail test, files list registered, adding mail queue leaves at just behind mail
    // test, so it lands before files list. A group not seen yet keeps at at the end.
    for (auto it = commands.begin(); it != commands.end(); ++it)
        if (strcmp(it->group, command.group) == 0)
            at = it + 1;
    // This copies the structure but not its texts. The pointers must stay valid for the whole run,
    // as string literals do.
    commands.insert(at, command);
}

const std::vector<TwCommand> &twCommands(void)
{
    return registry();
}

int twUsageError(const char *format, ...)
{
    // This only prints and returns 2; the run ends because the caller returns that code up to
    // main.
    va_list ap;
    va_start(ap, format);
    int code = report(TW_EXIT_USAGE, format, ap);
    va_end(ap);
    return code;
}

int twFailure(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int code = report(TW_EXIT_FAILURE, format, ap);
    va_end(ap);
    return code;
}

const std::string &twInstallationDir(void)
{
    return installationDir;
}

std::string twLibraryError(const char *fallback)
{
    // The text is returned as a copy made under the lock, so an error logged later cannot change
    // it in the caller's hands.
    std::lock_guard<std::mutex> lock(libraryErrorMutex);
    return lastLibraryError.empty() ? fallback : lastLibraryError;
}

namespace {

/* A shared installation closes etc/ and db/ to users outside its group:
 * such a user is told so, by the folder's group, instead of "not an
 * installation". A folder that no group of operators shares (root's
 * group, the owner's own, a group the mode keeps out) is named with its
 * owner, group and mode. 0 when both may be entered or are missing. */
int refuseClosedFolders(const char *dir)
{
    // Relative names, so the caller must already have entered the installation. The first closed
    // folder ends the check with its message.
    for (const char *folder : {"etc", "db"}) {
        struct stat st;
        // Only a refused permission counts here. A missing folder is passed over and left for
        // later steps to report. stat still works on a closed folder, because it needs access to
        // the parent only.
        if (access(folder, X_OK) == 0 || errno != EACCES || stat(folder, &st) != 0)
            continue;
        const struct passwd *owner = getpwuid(st.st_uid);
        std::string ownerName = owner ? owner->pw_name : "uid " + std::to_string(st.st_uid);
        // First half of the test for an owner's own group: the folder's group is the owner's
        // primary one.
        bool personal = owner && owner->pw_gid == st.st_gid;
        const struct group *group = getgrgid(st.st_gid);
        std::string groupName = group ? group->gr_name : "gid " + std::to_string(st.st_gid);
        // Listed members make it a shared group after all. With alice:alice and no other members
        // it stays personal; once bob is listed in group alice it does not.
        personal = personal && !(group && group->gr_mem && group->gr_mem[0]);
        /* The system applies a group's bits to its members: a group that
         * may enter keeps out only a user outside it. */
        if (st.st_gid == 0 || !(st.st_mode & S_IXGRP) || st.st_uid == geteuid() || personal)
            return twFailure("Permission denied: %s/%s belongs to %s:%s (mode %04o): the installation is not shared "
                             "with a group of operators",
                             dir, folder, ownerName.c_str(), groupName.c_str(),
                             static_cast<unsigned>(st.st_mode & 07777));
        // A process keeps the groups it got at login. Someone already in the group's list but
        // still refused needs a new login, not another adduser.
        std::string how = TWIsGroupMember(geteuid(), st.st_gid)
                              ? "you were added after you logged in: it counts from your next login"
                              : "an administrator adds one with: adduser NAME " + groupName;
        return twFailure("Permission denied: only members of the group %s may administer %s (%s/%s is closed to "
                         "others); %s",
                         groupName.c_str(), dir, dir, folder, how.c_str());
    }
    return TW_EXIT_OK;
}

int openInstallation(bool readOnly)
{
    const char *dir = installationDir.c_str();
    // The paths below are relative to this folder. After this call a relative installationDir no
    // longer resolves as it did before, so use it only in messages from here on.
    if (chdir(dir) != 0)
        return twFailure("cannot enter installation %s: %s", dir, strerror(errno));
    // Must precede the test for etc/tw.conf: in a closed etc/ that test fails too, and the user
    // would be told that this is not an installation.
    if (int code = refuseClosedFolders(dir))
        return code;
    if (access("etc/tw.conf", F_OK) != 0)
        return twFailure("%s is not an installation (no etc/tw.conf); run twadmin init", dir);
    ServerGlobals *globals = TWInitGlobals();
    if (!globals)
        return twFailure("out of memory");
    if (TWReadConfiguration(&globals->config, "etc/tw.conf") != 0)
        return twFailure("cannot read %s/etc/tw.conf: %s", dir, twLibraryError("unreadable").c_str());
    TWCheckAndUpdateConfig(&globals->config);
    // The steps run in this order and stop at the first failure. A read-only opening skips the
    // wait for the database to become ready. Nothing is closed here on failure, as main calls
    // TWCloseDB whatever the command returned.
    if (TWInitStorageClasses(globals) != 0 ||
        TWInitDB(globals, globals->config.databasePath, readOnly ? TW_DB_READ_ONLY : 0) != 0 ||
        (!readOnly && TWWaitTillDatabaseReady(globals) != 0))
        return twFailure("%s", twLibraryError("cannot open the server database").c_str());
    return TW_EXIT_OK;
}

} // namespace

int twOpenInstallation(void)
{
    return openInstallation(false);
}

int twOpenInstallationToRead(void)
{
    return openInstallation(true);
}

int twParseOptions(const char *command, const TwArgs &args, const std::vector<std::string> &options,
                   std::vector<std::string> &values, std::vector<std::string> &words)
{
    // values is reset to one empty text per option, in the order of options, so callers read it by
    // index. words is only appended to, so it should be passed in empty.
    values.assign(options.size(), "");
    std::vector<bool> seen(options.size(), false);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // True unless the word begins with "--". A word with a single dash, such as -x, therefore
        // goes to words, and it is up to the caller to refuse it.
        if (a.rfind("--", 0) != 0) {
            words.push_back(a);
            continue;
        }
        size_t k = 0;
        while (k < options.size() && options[k] != a)
            ++k;
        if (k == options.size())
            return twUsageError("%s: unknown option %s", command, a.c_str());
        if (seen[k])
            return twUsageError("%s: %s given twice", command, a.c_str());
        if (i + 1 >= args.size() || args[i + 1].empty())
            return twUsageError("%s: %s needs a value", command, a.c_str());
        seen[k] = true;
        // Advancing i here makes the loop step over the value, which would otherwise be read as a
        // word of its own.
        values[k] = args[++i];
    }
    return TW_EXIT_OK;
}

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Recognised only as the first argument. Further on it belongs to the subcommand and is
    // treated like its other words.
    if (!args.empty() && args[0] == "--install") {
        if (args.size() < 2 || args[1].empty())
            return twUsageError("--install needs a folder");
        installationDir = args[1];
        // Removes the option and its folder, so dispatch finds the command at index 0 in both
        // cases.
        args.erase(args.begin(), args.begin() + 2);
    } else {
        char dir[PATH_MAX];
        if (TWProgramInstallation(dir, sizeof dir) != 0)
            return twFailure("cannot find the folder of this program; give --install DIR");
        installationDir = dir;
    }
    TW_InitSubSystems(0);
    // Registered before dispatch, so that the library's errors during the command are there for
    // twLibraryError.
    int client = LogErrorAddClient(rememberLibraryError, nullptr);
    int code = dispatch(args);
    // Reached after each outcome of dispatch, because commands return their exit code instead of
    // calling exit. These calls also run when no database or mail service was opened, as after
    // --help, and a second time for mail after "mail test".
    TWCloseDB();
    TWMailShutdown();
    LogErrorRemoveClient(client);
    return code;
}
