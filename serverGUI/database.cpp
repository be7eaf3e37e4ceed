/*
 * database.cpp - start-up's steps, the database's above all: the storage
 * classes, the database and the product identity the rest of the console
 * reads back (window title, logo, information dialog, crash mail).
 */
#include "database.h"
#include "twpacket.h"

static_assert(sizeof(OemInfo) == 48, "the library stores and frees the identity with this layout");

namespace {

const char kCompany[] = "Tallowmere Software Pty Ltd";
const char kProductName[] = "Corvane";
const char kLogoName[] = "corvane";
const char kShortName[] = "corvane";

/* Feature words for the image server: the standard server with its
 * input, output and destination modules (bits 0-2), cluster operation
 * (bit 3); no options in the second word. The console never tests them. */
constexpr uint32_t kFeatureMask = 0x0000000Fu;
constexpr uint32_t kFeatureMask2 = 0x00000000u;

const char kOemFileName[] = "oem configuration";

void logStartupError(const char *text)
{
    TWLogMessage("database.c", "InitialiseDatabase", 0, 1, 1, "%s", text);
}

void logOperatorError(const char *text)
{
    TWLogMessage("", "Server Manager", 2, 1, 1, "%s", text);
}

} // namespace

OemInfo *createOemInfo()
{
    TWPacketItem<OemInfo> record(static_cast<OemInfo *>(TW_calloc(1, sizeof(OemInfo))));
    if (!record) {
        logOperatorError("Cannot allocate memory");
        return nullptr;
    }
    record->company = AllocateAndCopyStringConst(kCompany);
    record->productName = AllocateAndCopyStringConst(kProductName);
    record->logoName = AllocateAndCopyStringConst(kLogoName);
    record->shortName = AllocateAndCopyStringConst(kShortName);
    if (!record->company || !record->productName || !record->logoName || !record->shortName) {
        logOperatorError("Cannot allocate memory");
        return nullptr;
    }
    record->featureMask = kFeatureMask;
    record->featureMask2 = kFeatureMask2;
    record->reserved[0] = 0;
    return record.release();
}

int InitialiseDatabase(ServerGlobals *globals)
{
    ServerVariables *variables = TWGetVariables();
    if (!variables) {
        logStartupError("Panic: NULL variables passed");
        return -1;
    }
    if (TWInitStorageClasses(globals) != 0) {
        logStartupError("Failed To Initialse Storage Classes");
        return -1;
    }
    if (TWInitDB(globals, variables->databasePath, 0) != 0) {
        logStartupError("Failed To Initialse Database");
        return -1;
    }
    TWWaitTillDatabaseReady(globals);

    TWPacketItem<OemInfo> identity(createOemInfo());
    if (!identity) {
        logOperatorError("Failed to create OEMInfo");
        return -1;
    }

    {
        TWPacketList<DbFileEntry> earlier;
        if (TWGetDBListNonPacket(TW_PACKET_OEMINFO, earlier.out()) != 0)
            return -1;
        for (DbFileEntry *entry = earlier.get(); entry; entry = entry->next)
            TWDeleteDBFile(entry->fileId, TW_PACKET_OEMINFO, entry->fileRef);
    }

    TWPacketItem<DbFileEntry> stored;
    int result = TWPutNewDBFile(TW_PACKET_OEMINFO, kOemFileName, 0, identity.get(), stored.out());
    /* Both go before the failure is logged. */
    identity.reset();
    stored.reset();
    if (result != 0) {
        logOperatorError("Failed to create database file for config");
        return -1;
    }
    return 0;
}

StartUpFailure startUp(ServerGlobals *globals, const char *configPath, const std::function<void()> &logOpen)
{
    struct stat st;
    if (TW_stat(configPath, &st) != 0 && TWCreateDefaultConfigFile(configPath) != 0)
        return StartUpFailure::ConfigurationNotCreated;
    TWReadConfiguration(&globals->config, configPath);
    TWCheckAndUpdateConfig(&globals->config);
    TW_InitSubSystems2();
    if (logOpen)
        logOpen();
    return InitialiseDatabase(globals) < 0 ? StartUpFailure::Database : StartUpFailure::None;
}
