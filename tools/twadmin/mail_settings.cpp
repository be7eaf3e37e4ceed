/*
 * mail_settings.cpp - twadmin mail show / mail set: the mail server and
 * sender of the system settings, which the crash notices use.
 */
#include <stdio.h>

#include "commands.h"
#include "RAdevTools.h"
#include "twpacket.h"
#include "validate.h"

namespace {

int runShow(const TwArgs &args)
{
    if (!args.empty())
        return twUsageError("mail show: unexpected argument '%s'", args[0].c_str());
    // Opened read-only, so a user without write access to the database can still look at the
    // settings.
    if (int code = twOpenInstallationToRead())
        return code;
    TWPacketItem<SystemSettings> settings;
    if (TWGetSystemSettings(settings.out()) != 0)
        return twFailure("%s", twLibraryError("cannot read the mail settings").c_str());
    printf("server: %s\nsender: %s\n", settings->mailServer ? twShown(settings->mailServer).c_str() : "(not set)",
           settings->mailSender ? twShown(settings->mailSender).c_str() : "(not set)");
    return TW_EXIT_OK;
}

/* Replaces *field with a copy of value when one was given. */
bool replace(char **field, const std::string &value)
{
    // Empty means that the option was not given, since twParseOptions refuses an empty value. It
    // also means that this command can change a setting but not clear it.
    if (value.empty())
        return true;
    // The copy is made before the old text is freed, so when memory runs out *field still holds
    // its former, valid text.
    char *copy = AllocateAndCopyString(value.c_str());
    if (!copy)
        return false;
    TW_free(*field);
    *field = copy;
    return true;
}

int runSet(const TwArgs &args)
{
    std::vector<std::string> values, words;
    if (int code = twParseOptions("mail set", args, {"--server", "--sender"}, values, words))
        return code;
    const std::string &server = values[0], &sender = values[1];
    if (!words.empty())
        return twUsageError("mail set: unexpected argument '%s'", words[0].c_str());
    // All arguments are checked before the installation is opened, so a bad --sender also keeps a
    // good --server from being stored.
    if (server.empty() && sender.empty())
        return twUsageError("mail set: give --server HOST[:PORT], --sender ADDR or both");
    if (!server.empty() && !TWMailServerIsValid(server.c_str()))
        return twUsageError("mail set: --server must be HOST or HOST:PORT with a port 1-65535");
    if (!sender.empty() && !TWMailAddressIsPlain(sender.c_str()))
        return twUsageError("mail set: --sender must be an address local@domain");
    if (int code = twOpenInstallation())
        return code;
    // Both fields are changed in one edit. With --sender alone, server is empty and replace leaves
    // mailServer as it is.
    int rc = TWEditFirstDBFile(TW_PACKET_SYSTEM_SETTINGS, "system settings", [&](void **record) {
        // With no settings record yet, a zeroed one is started; a field not given then stays null,
        // which mail show prints as "(not set)". If this allocation fails, settings is null and
        // the callback returns -1.
        if (!*record)
            *record = TW_calloc(1, sizeof(SystemSettings));
        auto settings = static_cast<SystemSettings *>(*record);
        return settings && replace(&settings->mailServer, server) && replace(&settings->mailSender, sender) ? 0 : -1;
    });
    if (rc != 0)
        return twFailure("%s", twLibraryError("cannot store the mail settings").c_str());
    return TW_EXIT_OK;
}

const TwRegistration showCommand{{"mail", "show", "", "show the mail server and sender of crash notices", runShow}};
const TwRegistration setCommand{
    {"mail", "set", "[--server HOST[:PORT]] [--sender ADDR]", "set the mail server and/or the sender", runSet}};

} // namespace
