/*
 * lists.cpp - twadmin inputs|outputs|destinations add / list (the lists
 * of the console's information dialog) and files list (every database
 * file, by type).
 */
#include <stdio.h>

#include "commands.h"
#include "RAdevTools.h"
#include "twpacket.h"
#include "validate.h"

namespace {

/* Input filters, output drivers and destinations are each a name and a
 * second text; the three records share that shape. */
struct ListKind {
    // The packet type given to the database and list calls. group goes into messages, and fileName
    // is both what runAdd passes as the database file's name and what typeName prints.
    int type;
    const char *group;
    const char *fileName;
};
// These objects need static storage because runAdd and runList take a reference to one as their
// template argument. TwCommand::run is a plain function pointer with no context argument, so each
// kind gets its own instance of the function instead.
constexpr ListKind kInputs{TW_PACKET_INPUT_FILTER, "inputs", "input filters"};
constexpr ListKind kOutputs{TW_PACKET_OUTPUT_DRIVER, "outputs", "output drivers"};
constexpr ListKind kDestinations{TW_PACKET_DESTINATION, "destinations", "destinations"};

// Overlay for the three library records, so that one piece of code can walk and extend each of the
// lists. The members must keep the records' order: link, name, second text.
struct Item {
    Item *next;
    char *name;
    char *second;
};
// This compares sizes only. A record with its two texts swapped would still pass, so compare the
// order of the members by hand when a record changes.
static_assert(sizeof(Item) == sizeof(InputFilter) && sizeof(Item) == sizeof(OutputDriver) &&
                  sizeof(Item) == sizeof(Destination),
              "the three list records are a link and two texts");

// Appends one entry to the list of this kind. The search for a duplicate and the append happen in
// the same edit callback, on the same copy of the list.
template <const ListKind &kind>
int runAdd(const TwArgs &args)
{
    std::string command = std::string(kind.group) + " add";
    if (args.size() != 2)
        return twUsageError("%s: give NAME and VERSION", command.c_str());
    const std::string &name = args[0], &second = args[1];
    if (!twValidLabel(name) || !twValidLabel(second))
        return twUsageError("%s: NAME and VERSION must be %s", command.c_str(), twLabelRule);
    if (int code = twOpenInstallation())
        return code;
    // Must differ from the callback's 0 and -1, so that a duplicate name gets its own message
    // below instead of the library's last error.
    enum { EDIT_DUPLICATE = -10 };
    int rc = TWEditFirstDBFile(kind.type, kind.fileName, [&](void **record) {
        // end points at the link to follow, not at an item. When the loop finishes it is the null
        // link at the tail, or *record itself for an empty list, so both cases append in the same
        // way. Names are compared exactly, including case.
        Item **end = reinterpret_cast<Item **>(record);
        for (; *end; end = &(*end)->next)
            if ((*end)->name && name == (*end)->name)
                return int(EDIT_DUPLICATE);
        // Zeroed, so next is null and ends the list. The item is linked in before its texts are
        // copied, so when a copy fails it can still be reached through *record.
        Item *item = static_cast<Item *>(TW_calloc(1, sizeof(Item)));
        if (!item)
            return -1;
        *end = item;
        item->name = AllocateAndCopyString(name.c_str());
        item->second = AllocateAndCopyString(second.c_str());
        return item->name && item->second ? 0 : -1;
    });
    if (rc == EDIT_DUPLICATE)
        return twFailure("%s: there is already an entry '%s'", command.c_str(), name.c_str());
    if (rc != 0)
        return twFailure("%s", twLibraryError("cannot store the list").c_str());
    return TW_EXIT_OK;
}

template <const ListKind &kind>
int runList(const TwArgs &args)
{
    if (!args.empty())
        return twUsageError("%s list: unexpected argument '%s'", kind.group, args[0].c_str());
    // A nonzero code means that the message is already printed, so it is passed on as the exit
    // code.
    if (int code = twOpenInstallationToRead())
        return code;
    void *list = nullptr;
    if (TWReadWholeDBList(kind.type, &list) != 0)
        return twFailure("%s", twLibraryError("cannot read the list").c_str());
    // One line per entry, name and second text separated by a tab. A missing text prints as "-",
    // which keeps two columns on the line.
    for (Item *item = static_cast<Item *>(list); item; item = item->next)
        printf("%s\t%s\n", item->name ? twShown(item->name).c_str() : "-",
               item->second ? twShown(item->second).c_str() : "-");
    TWPacketFreeList(&list, kind.type);
    return TW_EXIT_OK;
}

const char *typeName(int type)
{
    // The three list kinds reuse their fileName, so the label printed here stays the same as the
    // name given to runAdd's edit.
    switch (type) {
    case TW_PACKET_DBFILE:
        return "file entries";
    case TW_PACKET_OUTPUT_DRIVER:
        return kOutputs.fileName;
    case TW_PACKET_INPUT_FILTER:
        return kInputs.fileName;
    case TW_PACKET_DESTINATION:
        return kDestinations.fileName;
    case TW_PACKET_SYSTEM_SETTINGS:
        return "system settings";
    case TW_PACKET_OEMINFO:
        return "product identity";
    case TW_PACKET_USER:
        return "user list";
    }
    return "unknown";
}

int runFiles(const TwArgs &args)
{
    if (!args.empty())
        return twUsageError("files list: unexpected argument '%s'", args[0].c_str());
    if (int code = twOpenInstallationToRead())
        return code;
    printf("type\tfileId\tfileRef\tname\n");
    // The types are queried one at a time and printed at once, so a failure on a later type
    // returns exit code 1 after the rows of the earlier ones are already out.
    for (int type : {TW_PACKET_DBFILE, TW_PACKET_OUTPUT_DRIVER, TW_PACKET_INPUT_FILTER, TW_PACKET_DESTINATION,
                     TW_PACKET_SYSTEM_SETTINGS, TW_PACKET_OEMINFO, TW_PACKET_USER}) {
        TWPacketList<DbFileEntry> files;
        if (TWGetDBListNonPacket(type, files.out()) != 0)
            return twFailure("%s", twLibraryError("cannot list the database files").c_str());
        for (DbFileEntry *f = files.get(); f; f = f->next)
            printf("%d (%s)\t%d\t%d\t%s\n", type, typeName(type), f->fileId, f->fileRef, twShown(f->name).c_str());
    }
    return TW_EXIT_OK;
}

// Array elements are constructed in order, so the help shows inputs, outputs, destinations and
// files in this sequence, each with its subcommands together.
const TwRegistration commands[] = {
    TwRegistration{{"inputs", "add", "NAME VERSION", "add an input filter", runAdd<kInputs>}},
    TwRegistration{{"inputs", "list", "", "list the input filters", runList<kInputs>}},
    TwRegistration{{"outputs", "add", "NAME VERSION", "add an output driver", runAdd<kOutputs>}},
    TwRegistration{{"outputs", "list", "", "list the output drivers", runList<kOutputs>}},
    TwRegistration{{"destinations", "add", "NAME DESCRIPTION", "add a destination", runAdd<kDestinations>}},
    TwRegistration{{"destinations", "list", "", "list the destinations", runList<kDestinations>}},
    TwRegistration{{"files", "list", "", "list the database files by type", runFiles}},
};

} // namespace
