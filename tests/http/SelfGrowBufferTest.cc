/*
 * Tests a growable byte buffer and a name/value pair list by their visible results: capacity after
 * appends and reserves, handing ownership out with Detach, removing byte ranges, and the C-style
 * wrappers, then the pair list's case-insensitive replacement, packed record layout, iteration and
 * removal. Each test builds its own objects, so no state carries between tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/http/SelfGrowBuffer.h"
#include "core/os/OS.h"

namespace {

TEST(SelfGrowBuffer, AppendGrowth) {
    SelfGrowBuffer b(512, 512);
    struct Step {
        uint64_t append;
        uint64_t capacity;
    };
    // Doubling, or length + n + 2 when that is more.
    const Step steps[] = {{10, 512}, {600, 1024}, {2000, 2612}, {0, 2612}, {1, 5224}};
    std::string expect;
    // Traced: 10 fits in 512; at 610 doubling to 1024 is enough; at 2610, 10+2000+2=2012 is not
    // the rule's input but 610+2000+2=2612 beats 2048; appending 0 changes nothing; at 2611,
    // 2610+1+2=2613 exceeds 2612, so doubling gives 5224.
    for (const auto& s : steps) {
        // The fill letter depends on the length so far, so a misplaced piece changes the compared
        // text.
        std::string piece(s.append, static_cast<char>('a' + expect.size() % 26));
        ASSERT_EQ(b.Append(piece.data(), piece.size()), 1);
        expect += piece;
        EXPECT_EQ(b.GetCapacity(), s.capacity) << "after " << expect.size();
    }
    uint64_t n = 0;
    unsigned char* data = b.GetBuffer(&n);
    ASSERT_EQ(n, expect.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), n), expect);
    // Zero-filled growth keeps appended text terminated.
    EXPECT_EQ(strlen(reinterpret_cast<char*>(data)), expect.size());
}

TEST(SelfGrowBuffer, ReserveUsesTheGrowthStep) {
    SelfGrowBuffer b(512, 512);
    ASSERT_NE(b.Reserve(512), nullptr);
    EXPECT_EQ(b.GetCapacity(), 512u);
    // 512 used up the first reserve exactly; 100 more grows by the 512 step to 1024, returns the
    // old end, and raises the length to 612.
    unsigned char* p = b.Reserve(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b.GetCapacity(), 1024u);
    EXPECT_EQ(b.GetLength(), 612u);
    memset(p, 'x', 100);
    // Needing 5612 outgrows a 512 step, so capacity lands exactly on the need and the returned
    // pointer is the previous end.
    unsigned char* tail = b.Reserve(5000);
    EXPECT_EQ(tail, b.GetBuffer(nullptr) + 612);
    EXPECT_EQ(b.GetCapacity(), 5612u);
}

TEST(SelfGrowBuffer, DetachLeavesAnEmptyBufferThatRefills) {
    SelfGrowBuffer b(512, 512);
    ASSERT_EQ(b.Append("hello", 5), 1);
    uint64_t n = 0;
    unsigned char* taken = b.Detach(&n);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(reinterpret_cast<char*>(taken), "hello");
    VTMem_Free(taken);
    EXPECT_EQ(b.GetCapacity(), 0u);
    EXPECT_EQ(b.GetBuffer(&n), nullptr);
    EXPECT_EQ(n, 0u);

    // After Detach the capacity is 0, so doubling gives nothing and the length + n + 2 rule gives
    // 0+2+2=4.
    ASSERT_EQ(b.Append("ab", 2), 1);
    EXPECT_EQ(b.GetCapacity(), 4u);
    EXPECT_STREQ(reinterpret_cast<char*>(b.GetBuffer(&n)), "ab");
}

TEST(SelfGrowBuffer, RemoveDataBlock) {
    struct Case {
        uint64_t offset, n;
        int result;
        const char* left;
    };
    // A range past the 12 bytes, such as 10+5 or offset 13, is refused and leaves the data as it
    // was; a zero-length removal at offset 12, the very end, succeeds.
    const Case cases[] = {
        {10, 5, 0, "0123456789ab"}, {0, 12, 1, ""},
        {2, 3, 1, "0156789ab"},     {12, 0, 1, "0123456789ab"},
        {13, 0, 0, "0123456789ab"},
    };
    for (const auto& c : cases) {
        SelfGrowBuffer b(512, 512);
        ASSERT_EQ(b.Append("0123456789ab", 12), 1);
        EXPECT_EQ(b.RemoveDataBlock(c.offset, c.n), c.result) << c.offset << "+" << c.n;
        uint64_t n = 0;
        unsigned char* data = b.GetBuffer(&n);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), n), c.left);
    }
}

// The default object starts at 512 bytes, and destroying null is accepted.
TEST(SelfGrowBuffer, CStyleWrappers) {
    SelfGrowBuffer* b = WOSHttpCreateSelfGrowBuffer();
    EXPECT_EQ(b->GetCapacity(), 512u);
    EXPECT_EQ(WOSHttpSelfGrowBufferAppendStr(b, "abc"), 1);
    EXPECT_EQ(WOSHttpSelfGrowBufferAppend(b, "de", 2), 1);
    EXPECT_EQ(WOSHttpSelfGrowBufferRemoveBlock(b, 0, 1), 1);
    uint64_t n = 0;
    auto* data = reinterpret_cast<char*>(WOSHttpSelfGrowBufferGetBuffer(b, &n));
    EXPECT_EQ(std::string(data, n), "bcde");
    unsigned char* taken = WOSHttpSelfGrowBufferDetach(b, &n);
    EXPECT_EQ(n, 4u);
    VTMem_Free(taken);
    WOSHttpDestroySelfGrowBuffer(b);
    WOSHttpDestroySelfGrowBuffer(nullptr);
}

TEST(NameValuePairArray, NamesAreUniqueIgnoringCase) {
    NameValuePairArray list;
    list.AddValuePair_UTF8("Name", "a");
    list.AddValuePair_UTF8("Other", "o");
    list.AddValuePair_UTF8("NAME", "b");
    list.AddValuePair_UTF8(nullptr, "x");
    list.AddValuePair_UTF8("x", nullptr);

    // A missed lookup must leave the length out-parameter untouched, hence the 99 sentinel.
    uint64_t n = 99;
    EXPECT_EQ(list.GetValue_UTF8("missing", &n), nullptr);
    EXPECT_EQ(n, 99u);
    // The value size is 2 for one character, so it counts the terminator.
    EXPECT_STREQ(list.GetValue_UTF8("name", &n), "b");
    EXPECT_EQ(n, 2u);

    // The re-added pair moves to the end and keeps the new spelling.
    std::vector<std::string> order;
    const char* name = nullptr;
    const char* value = nullptr;
    uint64_t cursor = 0;
    // The pairs with a null name or a null value are absent from the walk, so neither was stored.
    for (int more = list.GetFirstPair(&name, &value, &n, &cursor); more;
         more = list.GetNextPair(&name, &value, &n, &cursor)) {
        order.push_back(std::string(name) + "=" + value);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Other=o", "NAME=b"}));
}

TEST(NameValuePairArray, RecordLayout) {
    NameValuePairArray list;
    const unsigned char bin[3] = {0, 1, 2};
    list.AddBinValuePair_UTF8("bin", bin, sizeof bin);
    list.AddValuePair_UTF8_Ex("t", "v", "extra");

    uint64_t length = 0;
    const unsigned char* data = list.GetBuffer(&length);
    // Each record starts with four 64-bit fields: record size, name size, value size and extra
    // size, sizes including terminators except the raw binary value.
    uint64_t h[4];
    memcpy(h, data, sizeof h);
    EXPECT_EQ(h[0], 32u + 4 + 3);
    EXPECT_EQ(h[1], 4u);
    EXPECT_EQ(h[2], 3u);
    EXPECT_EQ(h[3], 0u);
    EXPECT_EQ(memcmp(data + 32, "bin\0\0\1\2", 7), 0);
    // The second record begins at 39, right after the first's 32+4+3 bytes; its 42 bytes make the
    // total 81.
    memcpy(h, data + 39, sizeof h);
    EXPECT_EQ(h[0], 32u + 2 + 2 + 6);
    EXPECT_EQ(h[3], 6u);
    EXPECT_EQ(memcmp(data + 39 + 32, "t\0v\0extra\0", 10), 0);
    EXPECT_EQ(length, 39u + 42);

    uint64_t offset = 0;
    // The name lookup ignores case and reports the record's byte offset.
    EXPECT_EQ(list.GetItemOfffsetByName("T", &offset), 1);
    EXPECT_EQ(offset, 39u);

    const char *name, *value, *extra;
    uint64_t n, cursor;
    ASSERT_EQ(list.GetFirstPairEx(&name, &value, &n, &extra, &cursor), 1);
    EXPECT_EQ(extra, nullptr);
    ASSERT_EQ(list.GetNextPairEx(&name, &value, &n, &extra, &cursor), 1);
    EXPECT_STREQ(extra, "extra");
    EXPECT_EQ(list.GetNextPairEx(&name, &value, &n, &extra, &cursor), 0);
}

TEST(NameValuePairArray, RemoveAndEmptyList) {
    NameValuePairArray list;
    uint64_t offset = 0, cursor = 0;
    EXPECT_EQ(list.GetItemOfffsetByName("a", &offset), 0);
    EXPECT_EQ(list.GetFirstPair(nullptr, nullptr, nullptr, &cursor), 0);
    EXPECT_EQ(list.RemovePair_UTF8("a"), 0);

    list.AddValuePair_UTF8("a", "1");
    list.AddValuePair_UTF8("b", "2");
    // Removing "a" compacts the list, so "b" then starts at offset 0.
    EXPECT_EQ(list.RemovePair_UTF8("A"), 1);
    EXPECT_EQ(list.RemovePair_UTF8("a"), 0);
    EXPECT_EQ(list.GetValue_UTF8("a", nullptr), nullptr);
    EXPECT_STREQ(list.GetValue_UTF8("b", nullptr), "2");
    EXPECT_EQ(list.GetItemOfffsetByName("b", &offset), 1);
    EXPECT_EQ(offset, 0u);
}

}  // namespace
