// Memory, string copies, the intrusive lists and the growable buffers.
#include "RAdev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The link has to stay the first member: the helpers cast a TWListHeader pointer straight back to
// Item, which holds only while both share one address.
struct Item {
    TWListHeader link;
    int value;
};

// The walk stops only at a null next, so the last item must end the chain even though the head's
// prev leads to the tail. A null head gives an empty vector.
std::vector<int> values(Item *head) {
    std::vector<int> out;
    for (TWListHeader *p = head ? &head->link : nullptr; p; p = p->next) out.push_back(reinterpret_cast<Item *>(p)->value);
    return out;
}

class ListTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 5; ++i) {
            items[i].value = i;
            ASSERT_EQ(AddList(&head, &items[i]), 0);
        }
    }
    // The tail is reachable from the head in O(1) and must always be right.
    void expectList(const std::vector<int> &expected) {
        // An empty list is a null head, so this case returns before anything reads head->link.
        if (expected.empty()) {
            EXPECT_EQ(head, nullptr);
            return;
        }
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(values(head), expected);
        // The head's prev holds the last item instead of null: for {1, 3, 4} it is item 4. Walking
        // next alone would not notice a stale tail.
        EXPECT_EQ(reinterpret_cast<Item *>(head->link.prev)->value, expected.back());
    }
    // The fixture owns the items and is built anew for each test, so links never carry over and
    // nothing needs freeing.
    Item items[5] = {};
    Item *head = nullptr;
};

TEST_F(ListTest, AddAppendsAtTheTail) { expectList({0, 1, 2, 3, 4}); }

TEST_F(ListTest, RemoveHeadMiddleAndTail) {
    EXPECT_EQ(RemoveItemFromList(&head, &items[2]), 0);
    expectList({0, 1, 3, 4});
    EXPECT_EQ(RemoveItemFromList(&head, &items[0]), 0);
    expectList({1, 3, 4});
    EXPECT_EQ(RemoveItemFromList(&head, &items[4]), 0);
    expectList({1, 3});
    // Appending after a tail removal links behind the new tail.
    EXPECT_EQ(AddList(&head, &items[4]), 0);
    expectList({1, 3, 4});
    // Each pass removes the current head, and the last one takes the only item left, which must
    // bring head back to null.
    for (int i : {1, 3, 4}) EXPECT_EQ(RemoveItemFromList(&head, &items[i]), 0);
    expectList({});
}

TEST_F(ListTest, DrainingFromTheHeadIsFirstInFirstOut) {
    std::vector<int> order;
    while (head) {
        // Removal moves head on, so the item is remembered first.
        Item *first = head;
        order.push_back(first->value);
        ASSERT_EQ(RemoveItemFromList(&head, first), 0);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(ListTest, RefusesNullsAndItemsNotInTheList) {
    Item stranger = {};
    Item *empty = nullptr;
    EXPECT_EQ(AddList(nullptr, &stranger), -1);
    EXPECT_EQ(AddList(&head, nullptr), -1);
    EXPECT_EQ(RemoveItemFromList(nullptr, &items[0]), -1);
    EXPECT_EQ(RemoveItemFromList(&head, nullptr), -1);
    EXPECT_EQ(RemoveItemFromList(&empty, &items[0]), -1);
    EXPECT_EQ(RemoveItemFromList(&head, &stranger), -1);
    EXPECT_EQ(RemoveItemFromList(&head, &items[1]), 0);
    EXPECT_EQ(RemoveItemFromList(&head, &items[1]), -1);  // already removed
    expectList({0, 2, 3, 4});
}

TEST(StringCopy, CopiesAreIndependentAndNullStaysNull) {
    char original[] = "Corvane";
    char *a = AllocateAndCopyString(original);
    char *b = AllocateAndCopyStringConst("");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Changing the source after the copy would show in a if the two shared memory.
    original[0] = 'X';
    EXPECT_STREQ(a, "Corvane");
    EXPECT_STREQ(b, "");
    EXPECT_EQ(AllocateAndCopyString(nullptr), nullptr);
    EXPECT_EQ(AllocateAndCopyStringConst(nullptr), nullptr);
    TW_free(a);
    TW_free(b);
}

TEST(Calloc, ZeroFilled) {
    auto *p = static_cast<unsigned char *>(TW_calloc(1, 48));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 48; ++i) EXPECT_EQ(p[i], 0) << i;
    TW_free(p);
}

TEST(MemBuf, GrowsAndStaysTerminated) {
    TW_MemBuf *buf = TW_MemBufInit();
    ASSERT_NE(buf, nullptr);
    EXPECT_STREQ(TW_MemBufPtr(buf), "");
    EXPECT_EQ(TW_MemBufLen(buf), 0u);
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        // The fixed part is 13 characters: "line " 5, ": " 2, "text" 4 and "\r\n" 2. With the
        // digits, i = 0 returns 14 and i = 19999 returns 18.
        ASSERT_EQ(TW_MemBufsprintf(buf, "line %d: %s\r\n", i, "text"), static_cast<int>(std::to_string(i).size()) + 13);
        expected += "line " + std::to_string(i) + ": text\r\n";
        ASSERT_EQ(TW_MemBufputc('.', buf), '.');
        expected += '.';
    }
    // One append far bigger than the buffer at that point.
    std::string big(100000, 'x');
    EXPECT_EQ(TW_MemBufsprintf(buf, "%s", big.c_str()), 100000);
    expected += big;
    // The loop leaves 368890 bytes and the big append makes 468890. The length is checked apart
    // from the text because building a string from the pointer stops at the first NUL.
    EXPECT_EQ(TW_MemBufLen(buf), expected.size());
    EXPECT_EQ(std::string(TW_MemBufPtr(buf)), expected);
    EXPECT_EQ(TW_MemBufPtr(buf)[TW_MemBufLen(buf)], '\0');
    TW_MemBufFree(buf);
}

TEST(MemBuf, EightBitBytesAndNullBuffer) {
    TW_MemBuf *buf = TW_MemBufInit();
    ASSERT_NE(buf, nullptr);
    // The byte must come back as 233; passed through a signed char it would be -23.
    EXPECT_EQ(TW_MemBufputc(0xe9, buf), 0xe9);
    EXPECT_EQ(TW_MemBufLen(buf), 1u);
    EXPECT_EQ(static_cast<unsigned char>(TW_MemBufPtr(buf)[0]), 0xe9);
    EXPECT_EQ(TW_MemBufPtr(buf)[1], '\0');
    TW_MemBufFree(buf);
    EXPECT_EQ(TW_MemBufsprintf(nullptr, "x"), -1);
    EXPECT_EQ(TW_MemBufputc('x', nullptr), -1);
    EXPECT_EQ(TW_MemBufPtr(nullptr), nullptr);
    // Length 0 fits an empty buffer too; only the null pointer from TW_MemBufPtr tells the two
    // apart.
    EXPECT_EQ(TW_MemBufLen(nullptr), 0u);
    TW_MemBufFree(nullptr);
}

}  // namespace
