/*
 * records.cpp - stored form of the record types and their release.
 */
#include "records.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>

/* The console builds OemInfo itself with TW_calloc(1, 48) and hands it to
 * the library, so the layout is part of the contract. */
static_assert(sizeof(OemInfo) == 48, "OemInfo must keep its 48-byte layout");
// The offsets assume 8-byte pointers: four texts fill bytes 0 to 31, the two masks 32 to 39, and
// reserved the last eight. A build with another pointer size stops here.
static_assert(offsetof(OemInfo, company) == 0 && offsetof(OemInfo, productName) == 8 &&
                  offsetof(OemInfo, logoName) == 16 && offsetof(OemInfo, shortName) == 24 &&
                  offsetof(OemInfo, featureMask) == 32 && offsetof(OemInfo, featureMask2) == 36 &&
                  offsetof(OemInfo, reserved) == 40,
              "OemInfo field offsets are fixed");

/* Output drivers, input filters and destinations are the same shape: a link
 * and two texts. One codec serves all three. */
struct TextPairItem {
    // Stays first, because TWPacketFreeList reads the link from the first bytes of an item
    // whatever its type.
    TextPairItem *next;
    char *first;
    char *second;
};
// encodeBody, decodeBody and TWPacketFreeItem cast the three types to TextPairItem, so a change to
// the size or the text offsets of one of them has to stop the build.
static_assert(sizeof(OutputDriver) == sizeof(TextPairItem) && offsetof(OutputDriver, name) == offsetof(TextPairItem, first) &&
                  offsetof(OutputDriver, version) == offsetof(TextPairItem, second),
              "OutputDriver is a text pair");
static_assert(sizeof(InputFilter) == sizeof(TextPairItem) && offsetof(InputFilter, name) == offsetof(TextPairItem, first) &&
                  offsetof(InputFilter, version) == offsetof(TextPairItem, second),
              "InputFilter is a text pair");
static_assert(sizeof(Destination) == sizeof(TextPairItem) && offsetof(Destination, name) == offsetof(TextPairItem, first) &&
                  offsetof(Destination, description) == offsetof(TextPairItem, second),
              "Destination is a text pair");
/* Every list type is linked through its first member. */
static_assert(offsetof(DbFileEntry, next) == 0 && offsetof(UserRecord, next) == 0, "lists link through their first member");

namespace {

// Appends to the caller's vector, which must outlive the Writer. Integers go out byte by byte,
// lowest first, so the stored form does not depend on the machine's byte order: u16(0x0102)
// appends 02 01.
class Writer {
public:
    explicit Writer(std::vector<uint8_t> &out) : out_(out) {}
    void u16(uint16_t v)
    {
        out_.push_back(uint8_t(v));
        out_.push_back(uint8_t(v >> 8));
    }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out_.push_back(uint8_t(v >> (8 * i)));
    }
    // The presence byte keeps a null text apart from an empty one: null is 00, "" is 01 00 00 00
    // 00, and "ab" is 01 02 00 00 00 61 62. The NUL is not stored; Reader::text puts it back.
    void text(const char *s)
    {
        out_.push_back(s ? 1 : 0);
        if (!s)
            return;
        size_t len = strlen(s);
        u32(uint32_t(len));
        out_.insert(out_.end(), s, s + len);
    }

private:
    std::vector<uint8_t> &out_;
};

/* What the allocator takes for a block of n bytes: its header, rounded up
 * to its 16-byte granule, 32 bytes at least. */
uint64_t blockCost(uint64_t n)
{
    // Adding 8 for the header and 15 before clearing the low four bits rounds up: n = 40 gives 63,
    // then 48. n = 1 gives 16, which the minimum raises to 32.
    return std::max<uint64_t>(32, (n + 8 + 15) & ~uint64_t(15));
}

// A cursor over the payload, which it does not copy, so the bytes must stay in place while it is
// used. Each read returns false on failure and records the reason, which lets callers chain reads
// with && and look at result() once at the end.
class Reader {
public:
    Reader(const uint8_t *data, size_t size)
        : p_(data), left_(size), budget_(uint64_t(size) * TW_DECODE_MEMORY_PER_BYTE + TW_DECODE_MEMORY_SLACK)
    {
    }
    TWRecordDecodeResult result() const { return result_; }
    bool ok() const { return result_ == TW_DECODE_OK; }
    bool atEnd() const { return left_ == 0; }
    size_t left() const { return left_; }
    // Only the first failure is kept, since it names the cause; later ones may just follow from
    // it.
    void fail(TWRecordDecodeResult r)
    {
        if (result_ == TW_DECODE_OK)
            result_ = r;
    }
    /* Books count blocks of n bytes against the memory the payload may
     * decode into, before they are allocated. count is at most 2^32 and n
     * small, or count 1 and n at most 2^34: the product fits. */
    bool reserve(uint64_t count, uint64_t n)
    {
        uint64_t cost = count * blockCost(n);
        // Compared before subtracting, because budget_ is unsigned and would wrap to a huge
        // allowance. Nothing is ever given back, so the budget covers all blocks of one decode
        // together.
        if (cost > budget_) {
            fail(TW_DECODE_TOO_LARGE);
            return false;
        }
        budget_ -= cost;
        return true;
    }

    bool u8(uint8_t &v)
    {
        if (!take(1))
            return false;
        // take has already moved p_ past the bytes, so the value just read lies at negative
        // offsets. The wider reads do the same.
        v = p_[-1];
        return true;
    }
    bool u16(uint16_t &v)
    {
        if (!take(2))
            return false;
        v = uint16_t(p_[-2] | (p_[-1] << 8));
        return true;
    }
    bool u32(uint32_t &v)
    {
        if (!take(4))
            return false;
        // Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or
        // more would be shifted into the sign bit.
        v = uint32_t(p_[-4]) | uint32_t(p_[-3]) << 8 | uint32_t(p_[-2]) << 16 | uint32_t(p_[-1]) << 24;
        return true;
    }
    bool i32(int32_t &v)
    {
        uint32_t u;
        if (!u32(u))
            return false;
        // Undoes the cast to uint32_t made in encodeBody: a field of -1 is stored as FF FF FF FF
        // and comes back as -1.
        v = int32_t(u);
        return true;
    }
    /* Reads an optional text into *out (allocated with TW_malloc). */
    bool text(char **out)
    {
        uint8_t present;
        if (!u8(present))
            return false;
        if (present > 1) {
            fail(TW_DECODE_MALFORMED);
            return false;
        }
        // An absent text leaves *out untouched; it reads as null because the records come zeroed
        // from allocRecord.
        if (!present)
            return true;
        uint32_t len;
        if (!u32(len))
            return false;
        // Checked before anything is allocated, so a false length costs no memory, and the memchr
        // and memcpy below stay inside the payload.
        if (len > left_) {
            fail(TW_DECODE_TRUNCATED);
            return false;
        }
        // A zero byte inside the text would make the C string end before its stored length, and
        // encoding it again would lose the rest.
        if (memchr(p_, 0, len)) {
            fail(TW_DECODE_MALFORMED);
            return false;
        }
        if (!reserve(1, uint64_t(len) + 1))
            return false;
        char *s = static_cast<char *>(TW_malloc(size_t(len) + 1));
        if (!s) {
            fail(TW_DECODE_MALFORMED);
            return false;
        }
        memcpy(s, p_, len);
        s[len] = 0;
        p_ += len;
        left_ -= len;
        *out = s;
        return true;
    }
    /* Reads a count of 32-bit codes and the codes. */
    bool codes(TWNotificationList &list)
    {
        uint32_t count;
        if (!u32(count))
            return false;
        // Dividing the bytes left avoids a product that could overflow: with 10 bytes left, at
        // most 2 codes are accepted.
        if (count > left_ / 4) {
            fail(TW_DECODE_TRUNCATED);
            return false;
        }
        if (count == 0)
            return true;
        if (!reserve(1, uint64_t(count) * sizeof(uint32_t)))
            return false;
        list.codes = static_cast<uint32_t *>(TW_calloc(count, sizeof(uint32_t)));
        if (!list.codes) {
            fail(TW_DECODE_MALFORMED);
            return false;
        }
        // Set only once the array exists, so a failed read leaves the zeroed record with a count
        // of 0 and no codes.
        list.count = count;
        // These reads cannot run short: the count was held against the bytes left above.
        for (uint32_t i = 0; i < count; ++i)
            u32(list.codes[i]);
        return true;
    }

private:
    bool take(size_t n)
    {
        // A failed take moves nothing, so p_ and left_ go on describing the same unread bytes.
        if (left_ < n) {
            fail(TW_DECODE_TRUNCATED);
            return false;
        }
        p_ += n;
        left_ -= n;
        return true;
    }

    const uint8_t *p_;
    size_t left_;
    uint64_t budget_;
    TWRecordDecodeResult result_ = TW_DECODE_OK;
};

/* A zeroed record whose memory is already reserved. */
template <typename T>
T *allocRecord(Reader &in)
{
    // The zeroing matters for cleanup: fields that a failed decode never reached stay null, and
    // TWPacketFreeItem can release a half-filled record.
    T *r = static_cast<T *>(TW_calloc(1, sizeof(T)));
    if (!r)
        in.fail(TW_DECODE_MALFORMED);
    return r;
}

// For single records, which book their own memory. readList books all its items at once and calls
// allocRecord directly, so that nothing is counted twice.
template <typename T>
T *newRecord(Reader &in)
{
    return in.reserve(1, sizeof(T)) ? allocRecord<T>(in) : nullptr;
}

/* Reads a counted list; readItem fills one zeroed item. An item takes at
 * least minItemBytes of the payload, so a count the bytes left cannot hold
 * is refused before the first item is allocated. The items read so far
 * stay linked, so the caller can release a partial list. */
template <typename T, typename ReadItem>
T *readList(Reader &in, size_t minItemBytes, ReadItem readItem)
{
    uint32_t count;
    T *head = nullptr;
    if (!in.u32(count))
        return nullptr;
    // For DbFileEntry an item takes at least 13 bytes, so 100 bytes left allow a count of up to 7.
    // minItemBytes must not be zero.
    if (count > in.left() / minItemBytes) {
        in.fail(TW_DECODE_TRUNCATED);
        return nullptr;
    }
    if (!in.reserve(count, sizeof(T)))
        return nullptr;
    // tail points at the link to fill next, first head and then the next field of the last item,
    // so the stored order is kept without a special case for the first item.
    T **tail = &head;
    for (uint32_t i = 0; i < count && in.ok(); ++i) {
        T *item = allocRecord<T>(in);
        if (!item)
            break;
        *tail = item;
        // The item is linked before readItem fills it, so texts read before a failure inside this
        // very item can still be reached and freed.
        tail = &item->next;
        readItem(item);
    }
    // Null can mean an empty list or a failure, and a non-null list may be partial; only the
    // Reader's result tells them apart.
    return head;
}

template <typename T>
uint32_t listLength(const T *head)
{
    uint32_t n = 0;
    for (; head; head = head->next)
        ++n;
    return n;
}

// The order of the writes here is the format: decodeBody reads the same fields in the same order,
// and a change to one needs the same change in the other. Lists are walked twice, for the count
// and then for the items, so they must not change during the call.
void encodeBody(int type, const void *record, Writer &w)
{
    switch (type) {
    case TW_PACKET_DBFILE: {
        auto head = static_cast<const DbFileEntry *>(record);
        w.u32(listLength(head));
        for (auto e = head; e; e = e->next) {
            w.u32(uint32_t(e->fileId));
            w.u32(uint32_t(e->type));
            w.u32(uint32_t(e->fileRef));
            w.text(e->name);
        }
        break;
    }
    case TW_PACKET_OUTPUT_DRIVER:
    case TW_PACKET_INPUT_FILTER:
    case TW_PACKET_DESTINATION: {
        auto head = static_cast<const TextPairItem *>(record);
        w.u32(listLength(head));
        for (auto e = head; e; e = e->next) {
            w.text(e->first);
            w.text(e->second);
        }
        break;
    }
    case TW_PACKET_SYSTEM_SETTINGS: {
        auto s = static_cast<const SystemSettings *>(record);
        w.text(s->mailServer);
        w.text(s->mailSender);
        break;
    }
    case TW_PACKET_OEMINFO: {
        auto o = static_cast<const OemInfo *>(record);
        w.text(o->company);
        w.text(o->productName);
        w.text(o->logoName);
        w.text(o->shortName);
        w.u32(o->featureMask);
        w.u32(o->featureMask2);
        // The reserved words are stored too, so whatever they hold survives a round trip.
        w.u32(o->reserved[0]);
        w.u32(o->reserved[1]);
        break;
    }
    case TW_PACKET_USER: {
        auto head = static_cast<const UserRecord *>(record);
        w.u32(listLength(head));
        for (auto u = head; u; u = u->next) {
            w.text(u->name);
            w.text(u->email);
            // A count without an array is written as 0, which keeps the loop from reading through
            // a null pointer.
            uint32_t count = u->notifications.codes ? u->notifications.count : 0;
            w.u32(count);
            for (uint32_t i = 0; i < count; ++i)
                w.u32(u->notifications.codes[i]);
        }
        break;
    }
    }
}

// May return a partly filled record after a failed read, so the caller has to check the Reader
// before using it and release it on failure. The && chains stop at the first read that fails.
void *decodeBody(int type, Reader &in)
{
    switch (type) {
    case TW_PACKET_DBFILE:
        /* three integers and a presence byte */
        return readList<DbFileEntry>(in, 13, [&](DbFileEntry *e) {
            in.i32(e->fileId) && in.i32(e->type) && in.i32(e->fileRef) && in.text(&e->name);
        });
    case TW_PACKET_OUTPUT_DRIVER:
    case TW_PACKET_INPUT_FILTER:
    case TW_PACKET_DESTINATION:
        /* two presence bytes */
        return readList<TextPairItem>(in, 2, [&](TextPairItem *e) { in.text(&e->first) && in.text(&e->second); });
    case TW_PACKET_SYSTEM_SETTINGS: {
        auto s = newRecord<SystemSettings>(in);
        if (s)
            in.text(&s->mailServer) && in.text(&s->mailSender);
        return s;
    }
    case TW_PACKET_OEMINFO: {
        auto o = newRecord<OemInfo>(in);
        if (o)
            in.text(&o->company) && in.text(&o->productName) && in.text(&o->logoName) && in.text(&o->shortName) &&
                in.u32(o->featureMask) && in.u32(o->featureMask2) && in.u32(o->reserved[0]) && in.u32(o->reserved[1]);
        return o;
    }
    case TW_PACKET_USER:
        /* two presence bytes and a count */
        return readList<UserRecord>(in, 6, [&](UserRecord *u) {
            in.text(&u->name) && in.text(&u->email) && in.codes(u->notifications);
        });
    }
    return nullptr;
}

} // namespace

// TWRecordEncode and TWRecordDecode ask this before they touch a body. A new type also needs its
// case in encodeBody, decodeBody and TWPacketFreeItem.
bool TWRecordTypeKnown(int type)
{
    switch (type) {
    case TW_PACKET_DBFILE:
    case TW_PACKET_OUTPUT_DRIVER:
    case TW_PACKET_INPUT_FILTER:
    case TW_PACKET_DESTINATION:
    case TW_PACKET_SYSTEM_SETTINGS:
    case TW_PACKET_OEMINFO:
    case TW_PACKET_USER:
        return true;
    }
    return false;
}

// Types that are not lists must be excluded here by name; a known type left out of the condition
// is walked through its first member as a list.
bool TWRecordTypeIsList(int type)
{
    return TWRecordTypeKnown(type) && type != TW_PACKET_SYSTEM_SETTINGS && type != TW_PACKET_OEMINFO;
}

int TWRecordEncode(int type, const void *record, std::vector<uint8_t> &out)
{
    // A null record is an empty list for the list types and an error for the single ones. The
    // check comes before the first write, so -1 leaves out unchanged.
    if (!TWRecordTypeKnown(type) || (!record && !TWRecordTypeIsList(type)))
        return -1;
    // Appends behind whatever out already holds. The header is type and version, two bytes each,
    // so an empty list takes 8 bytes with its count of 0.
    Writer w(out);
    w.u16(uint16_t(type));
    w.u16(TW_RECORD_FORMAT_VERSION);
    encodeBody(type, record, w);
    return 0;
}

// Checks the header, decodes the body and hands the record over only if every byte was used
// without an error. On success the caller owns *out and releases it with TWPacketFreeList; it is
// null after a failure, but also for an empty list, so the result has to be checked.
TWRecordDecodeResult TWRecordDecode(int type, const uint8_t *data, size_t size, void **out)
{
    *out = nullptr;
    if (!TWRecordTypeKnown(type))
        return TW_DECODE_UNKNOWN_TYPE;
    Reader in(data, size);
    uint16_t storedType, version;
    if (!in.u16(storedType) || !in.u16(version))
        return in.result();
    if (storedType != type)
        return TW_DECODE_BAD_HEADER;
    // Versions from 1 up to the current one all go through the same decodeBody, which is not told
    // the version.
    if (version == 0 || version > TW_RECORD_FORMAT_VERSION)
        return TW_DECODE_NEWER_VERSION;
    void *record = decodeBody(type, in);
    // Bytes left after a complete body mean that the payload does not match its type's layout, so
    // it is refused rather than cut.
    if (in.ok() && !in.atEnd())
        in.fail(TW_DECODE_MALFORMED);
    if (!in.ok()) {
        // Releases whatever was read before the failure; a null record is accepted as well.
        TWPacketFreeList(&record, type);
        return in.result();
    }
    *out = record;
    return TW_DECODE_OK;
}

const char *TWRecordDecodeResultText(TWRecordDecodeResult result)
{
    switch (result) {
    case TW_DECODE_OK:
        return "ok";
    case TW_DECODE_UNKNOWN_TYPE:
        return "unknown record type";
    case TW_DECODE_TRUNCATED:
        return "record is truncated";
    case TW_DECODE_BAD_HEADER:
        return "record header names another type";
    case TW_DECODE_NEWER_VERSION:
        return "record was written in an unknown format version";
    case TW_DECODE_MALFORMED:
        return "record is malformed";
    case TW_DECODE_TOO_LARGE:
        return "record would take more memory than its size allows";
    }
    return "unknown decode result";
}

// Frees the texts and arrays the item owns, then the item itself. It does not unlink the item, so
// a caller walking a list must fetch the next link beforehand.
void TWPacketFreeItem(void *item, int type)
{
    if (!item)
        return;
    switch (type) {
    case TW_PACKET_DBFILE:
        TW_free(static_cast<DbFileEntry *>(item)->name);
        break;
    case TW_PACKET_OUTPUT_DRIVER:
    case TW_PACKET_INPUT_FILTER:
    case TW_PACKET_DESTINATION: {
        auto e = static_cast<TextPairItem *>(item);
        TW_free(e->first);
        TW_free(e->second);
        break;
    }
    case TW_PACKET_SYSTEM_SETTINGS: {
        auto s = static_cast<SystemSettings *>(item);
        TW_free(s->mailServer);
        TW_free(s->mailSender);
        break;
    }
    case TW_PACKET_OEMINFO: {
        auto o = static_cast<OemInfo *>(item);
        TW_free(o->company);
        TW_free(o->productName);
        TW_free(o->logoName);
        TW_free(o->shortName);
        break;
    }
    case TW_PACKET_USER: {
        auto u = static_cast<UserRecord *>(item);
        TW_free(u->name);
        TW_free(u->email);
        TW_free(u->notifications.codes);
        break;
    }
    default:
        /* Freeing a record of unknown shape could free what it does not
         * own; a leak is the lesser harm. */
        TWLogMessage("records.cpp", "TWPacketFreeItem", TW_LOG_ERROR, 1, 1, "Cannot release a record of unknown type %d",
                     type);
        return;
    }
    TW_free(item);
}

// listAddr is the address of the head pointer, not the head itself. The head is set to null, so a
// second call on the same variable does nothing.
void TWPacketFreeList(void *listAddr, int type)
{
    if (!listAddr)
        return;
    void **head = static_cast<void **>(listAddr);
    // Single records have no link to follow: OemInfo begins with its company text, which the loop
    // below would take for the next item.
    if (!TWRecordTypeIsList(type)) {
        TWPacketFreeItem(*head, type);
        *head = nullptr;
        return;
    }
    void *item = *head;
    *head = nullptr;
    while (item) {
        // Read before the item is freed, since the link lies inside it.
        void *next = *static_cast<void **>(item);
        TWPacketFreeItem(item, type);
        item = next;
    }
}
