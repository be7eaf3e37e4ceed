/*
 * settings.cpp - the records the console reads by purpose rather than by
 * database file: system settings, product identity and the three lists of
 * the information dialog.
 */
#include "database.h"
#include "records.h"
#include "twpacket.h"

namespace {

/* Settings of a fresh database: mail is off, no sender. */
SystemSettings *emptySettings()
{
    return static_cast<SystemSettings *>(TW_calloc(1, sizeof(SystemSettings)));
}

// The handle is not dereferenced: it must be the address of the source object itself, so a handle
// belonging to another list gives null. For a matching handle the list stays null unless the read
// fills it in.
template <typename T>
T *readList(const void *handle, const TWListSource &source)
{
    if (handle != &source)
        return nullptr;
    void *list = nullptr;
    TWReadWholeDBList(source.type, &list);
    return static_cast<T *>(list);
}

} // namespace

// A failed listing returns -1, while an empty one counts as a fresh database and yields a zeroed
// record with result 0. With several files, only the first entry of the list is read.
int TWGetSystemSettings(SystemSettings **settings)
{
    if (!settings)
        return -1;
    *settings = nullptr;
    TWPacketList<DbFileEntry> files;
    if (TWGetDBListNonPacket(TW_PACKET_SYSTEM_SETTINGS, files.out()) != 0)
        return -1;
    if (!files) {
        *settings = emptySettings();
        return *settings ? 0 : -1;
    }
    return TWGetDBFile(files->fileId, TW_PACKET_SYSTEM_SETTINGS, files->fileRef,
                       storageclassFlags(TW_PACKET_SYSTEM_SETTINGS), settings);
}

// The caller's record is only read. The edit callback builds a separate copy, so the strings
// stored in the edited record are not shared with settings.
int TWPutSystemSettings(const SystemSettings *settings)
{
    if (!settings)
        return -1;
    return TWEditFirstDBFile(TW_PACKET_SYSTEM_SETTINGS, "system settings", [&](void **record) {
        TWPacketItem<SystemSettings> copy(emptySettings());
        if (!copy)
            return -1;
        copy->mailServer = AllocateAndCopyString(settings->mailServer);
        copy->mailSender = AllocateAndCopyString(settings->mailSender);
        // A null copy means failure only when the source string was not null; a null sender is a
        // valid setting.
        bool copied = (copy->mailServer || !settings->mailServer) && (copy->mailSender || !settings->mailSender);
        // The old record is taken over before the pointer is overwritten, or nothing would refer
        // to it any more. The swap happens even after a failed string copy, and -1 then reports
        // the failure.
        TWPacketItem<SystemSettings> old(static_cast<SystemSettings *>(*record));
        *record = copy.release();
        return copied ? 0 : -1;
    });
}

// Unlike the system settings, product identity has no default: an empty list is a failure here,
// and *info stays null.
int TWGetOEMInfo(OemInfo **info)
{
    if (!info)
        return -1;
    *info = nullptr;
    TWPacketList<DbFileEntry> files;
    if (TWGetDBListNonPacket(TW_PACKET_OEMINFO, files.out()) != 0 || !files)
        return -1;
    return TWGetDBFile(files->fileId, TW_PACKET_OEMINFO, files->fileRef, storageclassFlags(TW_PACKET_OEMINFO), info);
}

InputFilter *TWGetInputFilterList(void *inputFilters)
{
    return readList<InputFilter>(inputFilters, twInputFilterSource);
}

OutputDriver *TWGetOutputDriverList(void *outputDrivers)
{
    return readList<OutputDriver>(outputDrivers, twOutputDriverSource);
}

Destination *TWGetDestinationList(void *destinations)
{
    return readList<Destination>(destinations, twDestinationSource);
}
