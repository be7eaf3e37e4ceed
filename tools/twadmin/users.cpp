/*
 * users.cpp - twadmin user add / list / remove: the user list (the first
 * database file of type 80), whose users with notification code 1 get the
 * crash notices.
 */
#include <stdio.h>
#include <string.h>

#include "commands.h"
#include "RAdevTools.h"
#include "twpacket.h"
#include "validate.h"

namespace {

// Adds, removes and lists the records of the user list. Adding and removing check their arguments
// first, then hand TWEditFirstDBFile a callback that changes the linked list in place through the
// head pointer it receives; editResult turns the outcome into a message and an exit code. Listing
// opens the installation for reading and walks the records it fetched.
const char *const kUserListName = "user list";

/* Edit results beyond the library's -1. */
enum { EDIT_DUPLICATE = -10, EDIT_MISSING = -11 };

// Returns the link that leads to the record, not the record itself, so one search serves both
// edits: a match can be unlinked through it, and without a match it is the final null link, where
// a new record is appended. For an empty list that is the head. Names compare byte for byte;
// records without a name are passed over.
UserRecord **findUser(UserRecord **link, const std::string &name)
{
    for (; *link; link = &(*link)->next)
        if ((*link)->name && name == (*link)->name)
            return link;
    return link;
}

UserRecord *newUser(const std::string &name, const std::string &email, const std::vector<uint32_t> &codes)
{
    // The holder owns the half-built record until release(), so the early return below does not
    // leak it. The zeroed memory also leaves next null, as the new tail of the list needs.
    TWPacketItem<UserRecord> user(static_cast<UserRecord *>(TW_calloc(1, sizeof(UserRecord))));
    if (!user)
        return nullptr;
    user->name = AllocateAndCopyString(name.c_str());
    user->email = email.empty() ? nullptr : AllocateAndCopyString(email.c_str());
    if (!codes.empty()) {
        user->notifications.codes = static_cast<uint32_t *>(TW_calloc(codes.size(), sizeof(uint32_t)));
        if (user->notifications.codes) {
            // The count is set only once the array exists, so a failed allocation never leaves a
            // count without codes behind it.
            user->notifications.count = uint32_t(codes.size());
            memcpy(user->notifications.codes, codes.data(), codes.size() * sizeof(uint32_t));
        }
    }
    // A null email or code array is fine when none was asked for; otherwise it means a failed
    // allocation, and no partial user is stored.
    if (!user->name || (!email.empty() && !user->email) || (!codes.empty() && !user->notifications.codes))
        return nullptr;
    return user.release();
}

int editResult(int rc, const std::string &name)
{
    switch (rc) {
    case 0:
        return TW_EXIT_OK;
    case EDIT_DUPLICATE:
        return twFailure("user add: there is already a user '%s'", name.c_str());
    case EDIT_MISSING:
        // Unlike the name in user add, this one has not passed twValidLabel, so it is escaped
        // before it reaches the terminal.
        return twFailure("user remove: there is no user '%s'", twShown(name.c_str()).c_str());
    }
    return twFailure("%s", twLibraryError("cannot store the user list").c_str());
}

int runAdd(const TwArgs &args)
{
    std::vector<std::string> values, words;
    if (int code = twParseOptions("user add", args, {"--email", "--notify"}, values, words))
        return code;
    // Values come in the order of the option names passed above. An empty value is treated like an
    // option that was not given.
    const std::string &email = values[0], &notify = values[1];
    std::vector<uint32_t> codes;
    if (words.size() != 1)
        return twUsageError("user add: give exactly one NAME");
    const std::string &name = words[0];
    if (!twValidLabel(name))
        return twUsageError("user add: NAME must be %s", twLabelRule);
    if (!email.empty() && !TWMailAddressIsPlain(email.c_str()))
        return twUsageError("user add: --email must be an address local@domain");
    if (!notify.empty() && !twParseCodes(notify, codes))
        return twUsageError("user add: --notify must be codes 1-4294967295 separated by commas");
    if (int code = twOpenInstallation())
        return code;
    // The duplicate check runs inside the edit, on the same list that is then extended.
    int rc = TWEditFirstDBFile(TW_PACKET_USER, kUserListName, [&](void **record) {
        UserRecord **end = findUser(reinterpret_cast<UserRecord **>(record), name);
        if (*end)
            return int(EDIT_DUPLICATE);
        *end = newUser(name, email, codes);
        // When newUser fails, the link still holds null, so the list is unchanged and -1 reports
        // the failure.
        return *end ? 0 : -1;
    });
    return editResult(rc, name);
}

int runRemove(const TwArgs &args)
{
    if (args.size() != 1)
        return twUsageError("user remove: give exactly one NAME");
    // The name is not checked against the label rule, so a stored name that breaks it can still be
    // removed.
    const std::string &name = args[0];
    if (int code = twOpenInstallation())
        return code;
    int rc = TWEditFirstDBFile(TW_PACKET_USER, kUserListName, [&](void **record) {
        UserRecord **link = findUser(reinterpret_cast<UserRecord **>(record), name);
        UserRecord *user = *link;
        if (!user)
            return int(EDIT_MISSING);
        *link = user->next;
        // Takes ownership of the record only after the list has been joined around it, and
        // disposes of it at the end of the callback. Only the first match goes; a second record of
        // the same name would stay.
        TWPacketItem<UserRecord> removed(user);
        return 0;
    });
    return editResult(rc, name);
}

int runList(const TwArgs &args)
{
    if (!args.empty())
        return twUsageError("user list: unexpected argument '%s'", args[0].c_str());
    if (int code = twOpenInstallationToRead())
        return code;
    TWPacketList<DbFileEntry> files;
    if (TWGetDBListNonPacket(TW_PACKET_USER, files.out()) != 0)
        return twFailure("%s", twLibraryError("cannot read the user list").c_str());
    TWPacketList<UserRecord> users;
    // Without a file of this type rc is 0 and users stays empty, so the command prints nothing and
    // succeeds.
    int rc = files ? TWGetDBFile(files->fileId, TW_PACKET_USER, files->fileRef, storageclassFlags(TW_PACKET_USER),
                                 users.out())
                   : 0;
    files.reset();
    if (rc != 0)
        return twFailure("%s", twLibraryError("cannot read the user list").c_str());
    for (UserRecord *u = users.get(); u; u = u->next) {
        std::string codes;
        for (uint32_t i = 0; i < u->notifications.count; ++i)
            codes += (i ? "," : "") + std::to_string(u->notifications.codes[i]);
        // Tabs separate the columns and "-" marks a missing address or code list. twShown writes a
        // stored tab as \x09, so a name cannot shift the columns.
        printf("%s\t%s\t%s\n", twShown(u->name).c_str(), u->email ? twShown(u->email).c_str() : "-",
               codes.empty() ? "-" : codes.c_str());
    }
    return TW_EXIT_OK;
}

const TwRegistration addCommand{{"user", "add", "NAME [--email ADDR] [--notify CODE[,CODE...]]",
                                 "add a user (notification code 1: crash notices)", runAdd}};
const TwRegistration listCommand{{"user", "list", "", "list the users: name, address, notification codes", runList}};
const TwRegistration removeCommand{{"user", "remove", "NAME", "remove a user", runRemove}};

} // namespace
