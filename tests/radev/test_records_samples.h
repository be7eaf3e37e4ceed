/*
 * test_records_samples.h - sample records of every type for the record and
 * database tests, and a text form of a record that shows every field, so
 * that two records compare by their text.
 */
#ifndef TEST_RECORDS_SAMPLES_H
#define TEST_RECORDS_SAMPLES_H

#include <initializer_list>
#include <string>
#include <vector>

#include "RAdev.h"
#include "twpacket.h"

namespace samples {

// Builds heap records with fixed contents and turns records back into text, so that a test can
// send one through storage and compare both ends. make() picks the contents by type number, using
// alloc(), pair() and user(); describe() walks the same types and prints their fields. The caller
// owns what make() returns, either freeing it by type or holding it through item() or list().
// Tests loop over this array, so a type added here also needs a case in make() and in describe().
inline const int kAllTypes[] = {TW_PACKET_DBFILE,          TW_PACKET_OUTPUT_DRIVER, TW_PACKET_INPUT_FILTER,
                                TW_PACKET_DESTINATION,     TW_PACKET_SYSTEM_SETTINGS, TW_PACKET_OEMINFO,
                                TW_PACKET_USER};

// Starts from zeroed memory, so links, texts and counts that a builder leaves alone read as null
// or 0.
template <typename T>
T *alloc()
{
    return static_cast<T *>(TW_calloc(1, sizeof(T)));
}

/* The two texts of output drivers, input filters and destinations. */
template <typename T>
struct PairFields;
template <>
struct PairFields<OutputDriver> {
    // One auto covers both names, so the two members must have the same type. PairFields has no
    // general definition, so pair() and pairs() fail to compile for a type not listed here.
    static constexpr auto first = &OutputDriver::name, second = &OutputDriver::version;
};
template <>
struct PairFields<InputFilter> {
    static constexpr auto first = &InputFilter::name, second = &InputFilter::version;
};
template <>
struct PairFields<Destination> {
    static constexpr auto first = &Destination::name, second = &Destination::description;
};

// Takes next over as the tail. In nested calls the inner one runs first, so a list is built from
// its end.
template <typename T>
T *pair(const char *a, const char *b, T *next = nullptr)
{
    T *item = alloc<T>();
    item->next = next;
    item->*PairFields<T>::first = AllocateAndCopyStringConst(a);
    item->*PairFields<T>::second = AllocateAndCopyStringConst(b);
    return item;
}

inline UserRecord *user(const char *name, const char *email, std::initializer_list<uint32_t> codes,
                        UserRecord *next = nullptr)
{
    UserRecord *u = alloc<UserRecord>();
    u->next = next;
    u->name = AllocateAndCopyStringConst(name);
    u->email = AllocateAndCopyStringConst(email);
    // Without codes the count stays 0 and the array null, instead of depending on what an
    // allocation of zero elements returns.
    if (codes.size()) {
        u->notifications.count = uint32_t(codes.size());
        u->notifications.codes = static_cast<uint32_t *>(TW_calloc(codes.size(), sizeof(uint32_t)));
        uint32_t i = 0;
        for (uint32_t c : codes)
            u->notifications.codes[i++] = c;
    }
    return u;
}

/* Variant 0 and 1 differ in every field, so an update shows. Strings
 * include null, empty and 8-bit text where the type allows them. */
inline void *make(int type, int variant = 0)
{
    bool v = variant != 0;
    switch (type) {
    case TW_PACKET_DBFILE: {
        DbFileEntry *b = alloc<DbFileEntry>();
        *b = {nullptr, v ? 9 : 7, 40, 123456, AllocateAndCopyStringConst(v ? "second" : "")};
        // The head of the list. -1 and 0x7fffffff would expose a lost sign or a field stored too
        // narrow.
        DbFileEntry *a = alloc<DbFileEntry>();
        *a = {b, -1, 80, 0x7fffffff, AllocateAndCopyStringConst("oem configuration")};
        return a;
    }
    case TW_PACKET_OUTPUT_DRIVER:
        return pair<OutputDriver>(v ? "pdf" : "postscript", "3.1", pair<OutputDriver>("tiff", nullptr));
    case TW_PACKET_INPUT_FILTER:
        // The bytes c3 a9 are one letter in UTF-8 and both lie above 127. The blank after them
        // also ends the hex escape. The last filter has no text at all, which must stay distinct
        // from two empty ones.
        return pair<InputFilter>("jpeg", v ? "9e" : "8d",
                                 pair<InputFilter>("Caf\xc3\xa9 raw", "1.0", pair<InputFilter>(nullptr, nullptr)));
    case TW_PACKET_DESTINATION:
        return pair<Destination>(v ? "hot folder" : "printer 1", v ? "" : "Hall B, second floor");
    case TW_PACKET_SYSTEM_SETTINGS: {
        SystemSettings *s = alloc<SystemSettings>();
        s->mailServer = AllocateAndCopyStringConst(v ? "mail.example.org:2525" : "smtp.example.org");
        s->mailSender = v ? nullptr : AllocateAndCopyStringConst("console@example.org");
        return s;
    }
    case TW_PACKET_OEMINFO: {
        /* Built as the console builds it: 48 zeroed bytes. */
        OemInfo *o = static_cast<OemInfo *>(TW_calloc(1, 48));
        o->company = AllocateAndCopyStringConst("Tallowmere Software Pty Ltd");
        o->productName = AllocateAndCopyStringConst(v ? "Other" : "Corvane");
        o->logoName = v ? nullptr : AllocateAndCopyStringConst("corvane");
        o->shortName = AllocateAndCopyStringConst("corvane");
        // Each mask has its top bit set in one variant, which would show a value that passed
        // through a signed or narrower type.
        o->featureMask = v ? 0 : 0xdeadbeef;
        o->featureMask2 = v ? 0xffffffff : 1;
        o->reserved[0] = v ? 5 : 0;
        o->reserved[1] = v ? 0 : 6;
        return o;
    }
    case TW_PACKET_USER:
        // The codes 3, 1 are out of order on purpose of comparison, since describe() prints them
        // as they stand; 4294967295 is the largest 32-bit code. The middle user has neither
        // address nor codes.
        return user("alice", "alice@example.org", {3, 1},
                    user("bob", nullptr, {}, user(v ? "carol" : "dave", "c@example.org", {v ? 7u : 2u, 4294967295u})));
    }
    return nullptr;
}

// The quotes keep three cases apart: a null pointer, an empty text, and a text that reads null.
inline std::string text(const char *s)
{
    return s ? "\"" + std::string(s) + "\"" : "null";
}

template <typename T>
std::string pairs(const T *item)
{
    std::string out;
    for (; item; item = item->next)
        out += "[" + text(item->*PairFields<T>::first) + " " + text(item->*PairFields<T>::second) + "]";
    return out;
}

/* Every field of a record (or list), in order. */
inline std::string describe(int type, const void *record)
{
    std::string out;
    switch (type) {
    case TW_PACKET_DBFILE:
        for (auto e = static_cast<const DbFileEntry *>(record); e; e = e->next)
            out += "[" + std::to_string(e->fileId) + " " + std::to_string(e->type) + " " + std::to_string(e->fileRef) + " " +
                   text(e->name) + "]";
        return out;
    case TW_PACKET_OUTPUT_DRIVER:
        return pairs(static_cast<const OutputDriver *>(record));
    case TW_PACKET_INPUT_FILTER:
        return pairs(static_cast<const InputFilter *>(record));
    case TW_PACKET_DESTINATION:
        return pairs(static_cast<const Destination *>(record));
    case TW_PACKET_SYSTEM_SETTINGS: {
        auto s = static_cast<const SystemSettings *>(record);
        return s ? text(s->mailServer) + " " + text(s->mailSender) : "none";
    }
    case TW_PACKET_OEMINFO: {
        auto o = static_cast<const OemInfo *>(record);
        if (!o)
            return "none";
        return text(o->company) + " " + text(o->productName) + " " + text(o->logoName) + " " + text(o->shortName) + " " +
               std::to_string(o->featureMask) + " " + std::to_string(o->featureMask2) + " " +
               std::to_string(o->reserved[0]) + " " + std::to_string(o->reserved[1]);
    }
    case TW_PACKET_USER:
        for (auto u = static_cast<const UserRecord *>(record); u; u = u->next) {
            out += "[" + text(u->name) + " " + text(u->email) + " {";
            for (uint32_t i = 0; i < u->notifications.count; ++i)
                out += std::to_string(u->notifications.codes[i]) + ",";
            out += "}]";
        }
        return out;
    }
    return "unknown type";
}

/* A sample of T's type, owned: a record of an item type, a whole list. */
template <typename T>
TWPacketItem<T> item(int variant = 0)
{
    // The type number comes from the owner's own template, so make() returns a T and the cast
    // holds.
    return TWPacketItem<T>(static_cast<T *>(make(TWPacketItem<T>::type, variant)));
}
template <typename T>
TWPacketList<T> list(int variant = 0)
{
    return TWPacketList<T>(static_cast<T *>(make(TWPacketList<T>::type, variant)));
}

} // namespace samples

#endif
