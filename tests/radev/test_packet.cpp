/*
 * test_packet.cpp - the owners of twpacket.h release what they hold, once,
 * on every way out of a scope (an early return, a move, a reset, an
 * out-parameter filled twice), and nothing they gave up. The heap in use
 * is measured around each case; the records are large, so a leak or a
 * record released twice (the sanitizer builds stop at it) cannot hide.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <cctype>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_records_samples.h"
#include "twpacket.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
/* The sanitizer's allocator replaces malloc; GCC ships no header for it. */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
size_t heapInUse() { return __sanitizer_get_current_allocated_bytes(); }
#else
/* Large blocks are mapped on their own: hblkhd counts them. */
size_t heapInUse()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}
#endif

namespace {

const std::string kBig(256 << 10, 'n');
/* What one record of the cases takes, and the most the heap may drift by
 * meanwhile (the test framework's own allocations). */
constexpr size_t kRecordBytes = 256 << 10;
constexpr size_t kDrift = 64 << 10;

/* A list of two users, each with a large name. */
UserRecord *bigUsers() { return samples::user(kBig.c_str(), "a@example.org", {1}, samples::user(kBig.c_str(), nullptr, {})); }
OemInfo *bigIdentity()
{
    auto info = samples::alloc<OemInfo>();
    info->productName = AllocateAndCopyString(kBig.c_str());
    return info;
}

/* As a library call with an out-parameter fills it. */
void fill(UserRecord **out) { *out = bigUsers(); }

/* Stands for a routine that leaves early with its packets held. */
int readsThenGivesUp(bool early)
{
    TWPacketList<UserRecord> users(bigUsers());
    TWPacketItem<OemInfo> identity(bigIdentity());
    if (early)
        return -1;
    return users->next && identity->productName ? 0 : -2;
}

struct Case {
    const char *name;
    /* Records still held by the caller afterwards (given up by release()). */
    size_t kept;
    /* Runs the case; returns what it gave up, for the test to release. */
    std::function<std::vector<void *>()> run;
};

const Case kCases[] = {
    {"scope end releases a list and an item", 0,
     [] {
         TWPacketList<UserRecord> users(bigUsers());
         TWPacketItem<OemInfo> identity(bigIdentity());
         EXPECT_TRUE(users && identity);
         return std::vector<void *>{};
     }},
    {"early return", 0,
     [] {
         EXPECT_EQ(readsThenGivesUp(true), -1);
         EXPECT_EQ(readsThenGivesUp(false), 0);
         return std::vector<void *>{};
     }},
    {"move construction hands over, released once", 0,
     [] {
         TWPacketList<UserRecord> first(bigUsers());
         UserRecord *held = first.get();
         TWPacketList<UserRecord> second(std::move(first));
         EXPECT_EQ(first.get(), nullptr);
         EXPECT_EQ(second.get(), held);
         return std::vector<void *>{};
     }},
    {"move assignment releases what the target held", 0,
     [] {
         TWPacketList<UserRecord> first(bigUsers()), second(bigUsers());
         UserRecord *held = first.get();
         second = std::move(first);
         EXPECT_EQ(first.get(), nullptr);
         EXPECT_EQ(second.get(), held);
         std::vector<TWPacketItem<OemInfo>> many;
         for (int i = 0; i < 4; ++i)
             many.emplace_back(bigIdentity());   /* the vector moves them as it grows */
         return std::vector<void *>{};
     }},
    {"reset releases the old packet", 0,
     [] {
         TWPacketItem<OemInfo> identity(bigIdentity());
         identity.reset(bigIdentity());
         identity.reset(identity.get());   /* the packet held: kept */
         EXPECT_NE(identity->productName, nullptr);
         identity.reset();
         EXPECT_FALSE(identity);
         identity.reset(bigIdentity());
         return std::vector<void *>{};
     }},
    {"out releases before it is filled again", 0,
     [] {
         TWPacketList<UserRecord> users;
         fill(users.out());
         fill(users.out());
         EXPECT_NE(users->next, nullptr);
         return std::vector<void *>{};
     }},
    {"release gives the packet up", 2,
     [] {
         TWPacketList<UserRecord> users(bigUsers());
         UserRecord *given = users.release();
         EXPECT_FALSE(users);
         return std::vector<void *>{given};
     }},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class PacketOwner : public ::testing::TestWithParam<Case> {};

TEST_P(PacketOwner, ReleasesWhatItHoldsOnce)
{
    const Case &c = GetParam();
    const size_t before = heapInUse();
    std::vector<void *> given = c.run();
    const size_t after = heapInUse();
    EXPECT_GE(after + kDrift, before + c.kept * kRecordBytes);
    EXPECT_LE(after, before + c.kept * kRecordBytes + kDrift) << "a packet was not released";
    for (void *users : given)
        TWPacketFreeList(&users, TW_PACKET_USER);
    EXPECT_LE(heapInUse(), before + kDrift);
}

INSTANTIATE_TEST_SUITE_P(Cases, PacketOwner, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<Case> &info) {
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

static_assert(!std::is_copy_constructible_v<TWPacketList<UserRecord>> && std::is_nothrow_move_constructible_v<TWPacketList<UserRecord>>,
              "movable, not copyable");

} // namespace
