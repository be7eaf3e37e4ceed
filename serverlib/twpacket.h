/*
 * twpacket.h - owners for the server library's packets in C++ code.
 *
 * A packet handed out by the library belongs to the caller, who must
 * release it with TWPacketFreeItem or TWPacketFreeList and its type on
 * every path. TWPacketItem<T> and TWPacketList<T> do that when they go out
 * of scope; the type comes from the record's struct, so a record is never
 * released as another type. Both are movable and not copyable, like
 * std::unique_ptr.
 *
 *     TWPacketList<DbFileEntry> files;
 *     if (TWGetDBListNonPacket(TW_PACKET_USER, files.out()) != 0 || !files)
 *         return 0;                      // released here too
 *     TWPacketList<UserRecord> users;
 *     TWGetDBFile(files->fileId, TW_PACKET_USER, files->fileRef, flags, users.out());
 *
 * The C interface of RAdev.h is unchanged; release() hands a packet back
 * to code that releases it itself (or to the library, which then owns it).
 */
#ifndef TWPACKET_H
#define TWPACKET_H

#include "RAdev.h"

/* The packet type of each record struct. */
template <typename T>
struct TWPacketTypeOf;
template <> struct TWPacketTypeOf<DbFileEntry> { static constexpr int value = TW_PACKET_DBFILE; };
template <> struct TWPacketTypeOf<OutputDriver> { static constexpr int value = TW_PACKET_OUTPUT_DRIVER; };
template <> struct TWPacketTypeOf<InputFilter> { static constexpr int value = TW_PACKET_INPUT_FILTER; };
template <> struct TWPacketTypeOf<Destination> { static constexpr int value = TW_PACKET_DESTINATION; };
template <> struct TWPacketTypeOf<SystemSettings> { static constexpr int value = TW_PACKET_SYSTEM_SETTINGS; };
template <> struct TWPacketTypeOf<OemInfo> { static constexpr int value = TW_PACKET_OEMINFO; };
template <> struct TWPacketTypeOf<UserRecord> { static constexpr int value = TW_PACKET_USER; };

/* Owns one record (whole list: the head and every record after it). */
template <typename T, bool WholeList>
class TWPacketOwner {
public:
    static constexpr int type = TWPacketTypeOf<T>::value;

    TWPacketOwner() = default;
    explicit TWPacketOwner(T *packet) : packet_(packet) {}
    ~TWPacketOwner() { dispose(packet_); }
    TWPacketOwner(TWPacketOwner &&other) noexcept : packet_(other.release()) {}
    TWPacketOwner &operator=(TWPacketOwner &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    TWPacketOwner(const TWPacketOwner &) = delete;
    TWPacketOwner &operator=(const TWPacketOwner &) = delete;

    T *get() const { return packet_; }
    T *operator->() const { return packet_; }
    T &operator*() const { return *packet_; }
    explicit operator bool() const { return packet_ != nullptr; }

    /* Gives the packet up without releasing it. */
    T *release()
    {
        T *p = packet_;
        packet_ = nullptr;
        return p;
    }
    /* Releases the packet held (unless it is the one given) and takes packet. */
    void reset(T *packet = nullptr)
    {
        if (packet == packet_)
            return;
        T *old = packet_;
        packet_ = packet;
        dispose(old);
    }
    /* For the library's out-parameters: releases what is held and gives the
     * address of the (now null) head for the call to fill. */
    T **out()
    {
        reset();
        return &packet_;
    }

private:
    static void dispose(T *packet)
    {
        if (WholeList)
            TWPacketFreeList(&packet, type);
        else
            TWPacketFreeItem(packet, type);
    }

    T *packet_ = nullptr;
};

/* A record released with TWPacketFreeItem: an item type, or one entry. */
template <typename T>
using TWPacketItem = TWPacketOwner<T, false>;
/* A list released with TWPacketFreeList: every record linked by next. */
template <typename T>
using TWPacketList = TWPacketOwner<T, true>;

#endif
