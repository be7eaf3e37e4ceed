/*
 * test_records.cpp - the stored form of every record type: round trips,
 * and refusal of payloads that are cut short, newer, or damaged, without
 * reading a byte past the payload (each payload sits in a buffer of
 * exactly its size, so the sanitizer build sees any overread).
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "records.h"
#include "test_records_samples.h"

namespace {

// Encodes sample records and checks what the decoder makes of the bytes: whole, cut at each
// length, with altered headers, written by hand, or crafted to need far more memory than they
// store. The RecordType suite starts from encoded() for each type in samples::kAllTypes; the later
// suites bring their own bytes. Small payloads pass through decodeExact(), the crafted ones go
// straight to TWRecordDecode(). Records from samples::make() or a decode are freed through the
// TWPacketFree calls, which need the type. encoded() uses EXPECT because ASSERT cannot be used in
// a function that returns a value.
std::vector<uint8_t> encoded(int type, int variant = 0)
{
    void *record = samples::make(type, variant);
    std::vector<uint8_t> out;
    EXPECT_EQ(TWRecordEncode(type, record, out), 0);
    TWPacketFreeList(&record, type);
    return out;
}

/* Decodes from a heap copy of exactly the given bytes. */
TWRecordDecodeResult decodeExact(int type, const std::vector<uint8_t> &bytes, size_t size, void **out)
{
    // size must not exceed bytes.size(), since that many bytes are copied. A size of 0 gets a
    // one-byte buffer while the decoder is still told 0. The copy is freed on return, so a decoded
    // record that pointed into it would show up when the caller reads it under the sanitizer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    std::copy(bytes.begin(), bytes.begin() + ptrdiff_t(size), copy.get());
    return TWRecordDecode(type, copy.get(), size, out);
}

class RecordType : public ::testing::TestWithParam<int> {};

// Compares the two records as text, because their pointers differ even when the content is equal.
// The second variant gives a value to fields that the first leaves zero, and the reverse.
TEST_P(RecordType, RoundTripKeepsEveryField)
{
    const int type = GetParam();
    for (int variant : {0, 1}) {
        void *record = samples::make(type, variant);
        std::vector<uint8_t> bytes;
        ASSERT_EQ(TWRecordEncode(type, record, bytes), 0);
        void *back = nullptr;
        ASSERT_EQ(decodeExact(type, bytes, bytes.size(), &back), TW_DECODE_OK);
        EXPECT_EQ(samples::describe(type, back), samples::describe(type, record));
        TWPacketFreeList(&record, type);
        TWPacketFreeList(&back, type);
        EXPECT_EQ(back, nullptr);
    }
}

TEST_P(RecordType, EveryShorterPayloadIsRefused)
{
    const int type = GetParam();
    std::vector<uint8_t> bytes = encoded(type);
    for (size_t size = 0; size < bytes.size(); ++size) {
        // A non-null marker that is never dereferenced: the check below passes only if the decoder
        // itself clears out when it refuses.
        void *out = reinterpret_cast<void *>(1);
        EXPECT_EQ(decodeExact(type, bytes, size, &out), TW_DECODE_TRUNCATED) << "size " << size;
        EXPECT_EQ(out, nullptr);
    }
}

TEST_P(RecordType, HeaderIsChecked)
{
    const int type = GetParam();
    std::vector<uint8_t> bytes = encoded(type);
    void *out = nullptr;

    std::vector<uint8_t> newer = bytes;
    newer[2] = TW_RECORD_FORMAT_VERSION + 1;
    EXPECT_EQ(decodeExact(type, newer, newer.size(), &out), TW_DECODE_NEWER_VERSION);

    std::vector<uint8_t> versionZero = bytes;
    versionZero[2] = 0;
    EXPECT_EQ(decodeExact(type, versionZero, versionZero.size(), &out), TW_DECODE_NEWER_VERSION);

    // The stored type must equal the type asked for, whether or not type + 1 is a known type too.
    std::vector<uint8_t> otherType = bytes;
    otherType[0] = uint8_t(type + 1);
    EXPECT_EQ(decodeExact(type, otherType, otherType.size(), &out), TW_DECODE_BAD_HEADER);

    // Every field decodes here and one byte is left over; a payload has to be used up to its end.
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(decodeExact(type, longer, longer.size(), &out), TW_DECODE_MALFORMED);
    EXPECT_EQ(out, nullptr);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, RecordType, ::testing::ValuesIn(samples::kAllTypes));

/* Hand-made payloads that claim more than they hold, or hold what a text
 * cannot: each must be refused before anything is allocated for it. */
struct BadPayload {
    // Also becomes the test's name, so two rows must not differ in punctuation alone.
    const char *what;
    int type;
    std::vector<uint8_t> bytes;
    TWRecordDecodeResult expected;
};

class BadPayloads : public ::testing::TestWithParam<BadPayload> {};

TEST_P(BadPayloads, AreRefused)
{
    const BadPayload &c = GetParam();
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(decodeExact(c.type, c.bytes, c.bytes.size(), &out), c.expected);
    EXPECT_EQ(out, nullptr);
}

// Numbers are little-endian, and a text is a presence byte, a 4-byte length and its letters
// without a terminator. The overflow row claims 0x40000001 codes: times 4 bytes that is
// 0x100000004, which 32 bits would shrink to 4, exactly the bytes left. The row of two users
// leaves 6 bytes, enough for just one user with two absent texts and no codes. The NUL row gives
// length 3 to a, NUL, b, which a C string would end after one letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadPayloads,
    ::testing::Values(
        BadPayload{"huge list count", TW_PACKET_USER, {80, 0, 1, 0, 0xff, 0xff, 0xff, 0xff}, TW_DECODE_TRUNCATED},
        BadPayload{"huge code count",
                   TW_PACKET_USER,
                   {80, 0, 1, 0, 1, 0, 0, 0, /*name*/ 1, 1, 0, 0, 0, 'a', /*email*/ 0, /*codes*/ 0xff, 0xff, 0xff, 0x3f, 1, 0, 0, 0},
                   TW_DECODE_TRUNCATED},
        BadPayload{"more users than the bytes left hold", TW_PACKET_USER, {80, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                   TW_DECODE_TRUNCATED},
        BadPayload{"more files than the bytes left hold", TW_PACKET_DBFILE,
                   {8, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, TW_DECODE_TRUNCATED},
        BadPayload{"code count overflowing a 32-bit size", TW_PACKET_USER,
                   {80, 0, 1, 0, 1, 0, 0, 0, 0, 0, /*codes*/ 0x01, 0, 0, 0x40, 1, 0, 0, 0}, TW_DECODE_TRUNCATED},
        BadPayload{"huge text length", TW_PACKET_SYSTEM_SETTINGS, {29, 0, 1, 0, 1, 0xff, 0xff, 0xff, 0xff, 'x'}, TW_DECODE_TRUNCATED},
        BadPayload{"NUL inside a text", TW_PACKET_SYSTEM_SETTINGS, {29, 0, 1, 0, 1, 3, 0, 0, 0, 'a', 0, 'b', 0}, TW_DECODE_MALFORMED},
        BadPayload{"presence byte not 0 or 1", TW_PACKET_SYSTEM_SETTINGS, {29, 0, 1, 0, 2, 0}, TW_DECODE_MALFORMED},
        BadPayload{"unknown record type", 99, {99, 0, 1, 0}, TW_DECODE_UNKNOWN_TYPE}),
    [](const ::testing::TestParamInfo<BadPayload> &info) {
        // The test framework takes only letters, digits and underscores in a name. The cast is
        // needed because isalnum() is undefined for negative char values.
        std::string name = info.param.what;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

/* Crafted records of 24 MB: what each decodes into may take at most the
 * bound of records.h, measured as the growth of the process's peak
 * resident memory. Shapes with more memory per stored byte than the bound
 * allows are refused, before their items are allocated where a count
 * already shows it. */
struct CraftedRecord {
    const char *what;
    int type;
    // Both the stored list count and the number of repeats, so the count is true and a refusal
    // cannot come from missing bytes.
    uint32_t count;
    std::vector<uint8_t> item; /* repeated count times after the count */
    TWRecordDecodeResult expected;
};

void PrintTo(const CraftedRecord &c, std::ostream *os) { *os << c.what; }

// Writes the type, format 1 and the count with its low byte first: 1600000 is 0x186a00 and becomes
// 00 6a 18 00.
std::vector<uint8_t> craft(const CraftedRecord &c)
{
    std::vector<uint8_t> bytes = {uint8_t(c.type), 0, 1, 0, uint8_t(c.count), uint8_t(c.count >> 8),
                                  uint8_t(c.count >> 16), uint8_t(c.count >> 24)};
    bytes.reserve(bytes.size() + c.item.size() * c.count);
    for (uint32_t i = 0; i < c.count; ++i)
        bytes.insert(bytes.end(), c.item.begin(), c.item.end());
    return bytes;
}

// Finds the line that starts with field and reads the number behind it; stol() skips the blanks
// and stops at the unit. field must include the colon. Without a matching line the result is -1.
long statusKb(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(strlen(field)));
    return -1;
}

/* Resets the peak resident memory to the present one (Linux 4.0 on). */
bool resetPeak()
{
    // Gives free heap pages back first; otherwise a decode could reuse pages left resident by
    // earlier tests, and its growth would not be seen.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKb("VmHWM:") <= statusKb("VmRSS:") + 64;
}

class CraftedRecords : public ::testing::TestWithParam<CraftedRecord> {};

TEST_P(CraftedRecords, DecodeWithinTheMemoryBound)
{
    const CraftedRecord &c = GetParam();
    // Built before the peak is reset, so the payload belongs to the starting figure and does not
    // count as growth.
    const std::vector<uint8_t> bytes = craft(c);
    void *out = nullptr;
    bool measured = resetPeak();
    const long before = statusKb("VmRSS:");
    EXPECT_EQ(TWRecordDecode(c.type, bytes.data(), bytes.size(), &out), c.expected);
    // Taking the peak rather than the present size also counts memory that the decoder releases
    // again before it refuses.
    const long grownKb = statusKb("VmHWM:") - before;
    TWPacketFreeList(&out, c.type);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    measured = false; /* the sanitizer allocator's own bookkeeping would be counted */
#endif
    if (!measured)
        GTEST_SKIP() << "no peak memory to measure here";
    const long boundKb = long((bytes.size() * TW_DECODE_MEMORY_PER_BYTE + TW_DECODE_MEMORY_SLACK) / 1024);
    EXPECT_LE(grownKb, boundKb + 4096) << c.what << ": " << bytes.size() / 1024 << " kB stored";
    printf("FIGURE %s: %zu kB stored, peak grew %ld kB (bound %ld kB)\n", c.what, bytes.size() / 1024, grownKb, boundKb);
}

const std::vector<uint8_t> kOrdinaryUser = {1, 5, 0, 0, 0, 'a', 'l', 'i', 'c', 'e', 1, 17, 0, 0, 0, 'a', 'l', 'i', 'c',
                                            'e', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 1, 0, 0, 0,
                                            1, 0, 0, 0};

// Small items cost the most: an empty user stores 6 bytes and an empty filter 2, yet each needs a
// list node of its own. Long names and one big code array stay near their stored size and pass.
// The 40-byte ordinary user is refused 600000 times over (24 MB) but accepted 50000 times over (2
// MB), where the fixed slack weighs more.
INSTANTIATE_TEST_SUITE_P(
    Cases, CraftedRecords,
    ::testing::Values(
        CraftedRecord{"empty users", TW_PACKET_USER, 4u << 20, {0, 0, 0, 0, 0, 0}, TW_DECODE_TOO_LARGE},
        CraftedRecord{"users with one letter and one code", TW_PACKET_USER, 1600000,
                      {1, 1, 0, 0, 0, 'a', 0, 1, 0, 0, 0, 1, 0, 0, 0}, TW_DECODE_TOO_LARGE},
        CraftedRecord{"ordinary users", TW_PACKET_USER, 600000, kOrdinaryUser, TW_DECODE_TOO_LARGE},
        CraftedRecord{"empty input filters", TW_PACKET_INPUT_FILTER, 12u << 20, {0, 0}, TW_DECODE_TOO_LARGE},
        CraftedRecord{"input filters of empty texts", TW_PACKET_INPUT_FILTER, 2400000,
                      {1, 0, 0, 0, 0, 1, 0, 0, 0, 0}, TW_DECODE_TOO_LARGE},
        CraftedRecord{"input filters of 1000-byte names", TW_PACKET_INPUT_FILTER, 24000,
                      [] {
                          std::vector<uint8_t> item = {1, 0xe8, 0x03, 0, 0};
                          item.resize(item.size() + 1000, 'n');
                          item.push_back(0);
                          return item;
                      }(),
                      TW_DECODE_OK},
        CraftedRecord{"one user of six million codes", TW_PACKET_USER, 1,
                      [] {
                          // Two absent texts, then the code count 0x5b8d80, which is 6000000; the
                          // codes follow at 4 bytes each.
                          std::vector<uint8_t> item = {0, 0, 0x80, 0x8d, 0x5b, 0};
                          item.resize(item.size() + 6000000 * 4, 1);
                          return item;
                      }(),
                      TW_DECODE_OK},
        CraftedRecord{"50000 ordinary users", TW_PACKET_USER, 50000, kOrdinaryUser, TW_DECODE_OK}),
    [](const ::testing::TestParamInfo<CraftedRecord> &info) {
        std::string name = info.param.what;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// Null stands for an empty list only where the type is a list; for a single record it is an error.
// A failed call must leave no bytes in out.
TEST(RecordEncode, RefusesWhatItCannotStore)
{
    std::vector<uint8_t> out;
    EXPECT_EQ(TWRecordEncode(99, nullptr, out), -1);
    EXPECT_EQ(TWRecordEncode(TW_PACKET_SYSTEM_SETTINGS, nullptr, out), -1);
    EXPECT_EQ(TWRecordEncode(TW_PACKET_OEMINFO, nullptr, out), -1);
    EXPECT_TRUE(out.empty());
}

TEST(RecordEncode, EmptyListIsStoredAndReadBackAsNull)
{
    std::vector<uint8_t> out;
    ASSERT_EQ(TWRecordEncode(TW_PACKET_USER, nullptr, out), 0);
    void *back = reinterpret_cast<void *>(1);
    EXPECT_EQ(decodeExact(TW_PACKET_USER, out, out.size(), &back), TW_DECODE_OK);
    EXPECT_EQ(back, nullptr);
}

TEST(PacketFree, ToleratesNullAndNullsTheHead)
{
    TWPacketFreeItem(nullptr, TW_PACKET_USER);
    TWPacketFreeList(nullptr, TW_PACKET_USER);
    for (int type : samples::kAllTypes) {
        void *record = samples::make(type);
        TWPacketFreeList(&record, type);
        EXPECT_EQ(record, nullptr) << "type " << type;
        TWPacketFreeList(&record, type);
    }
}

TEST(PacketFree, ItemLeavesTheRestOfTheList)
{
    auto list = static_cast<UserRecord *>(samples::make(TW_PACKET_USER));
    // Taken before the free, since the link is lost with its node. The sample's second user must
    // stay "bob" for this test.
    UserRecord *rest = list->next;
    TWPacketFreeItem(list, TW_PACKET_USER);
    EXPECT_STREQ(rest->name, "bob");
    TWPacketFreeList(&rest, TW_PACKET_USER);
}

TEST(StorageClass, ListTypesAndUnknownTypes)
{
    // A positive result marks a list type, 0 a single record and a negative one an unknown type.
    for (int type : samples::kAllTypes)
        EXPECT_EQ(storageclassFlags(type) > 0, TWRecordTypeIsList(type)) << "type " << type;
    EXPECT_EQ(storageclassFlags(TW_PACKET_OEMINFO), 0);
    EXPECT_LT(storageclassFlags(99), 0);
}

} // namespace
