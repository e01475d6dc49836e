// The shared block: flag slots, trace level, layout and the trace ring.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/trace/Trace.h"

namespace {

// Every bit set: what a flag slot reads as when there is no block to read from, or the slot is out
// of range.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// Takes the ring's text and frees it with VTMem_Free; an empty ring gives null, shown as "<null>"
// so tests can compare it with plain strings.
std::string TakeRing() {
    char* text = VTSystemInfo_GetTraceString();
    std::string s = text != nullptr ? text : "<null>";
    VTMem_Free(text);
    return s;
}

// Runs before any initialisation in this process. Sets are dropped, the level reads 0, and adding
// or taking ring text does nothing.
TEST(SharedBlockTest, UnattachedBlockReadsAsAllSet) {
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE), kAllOnes);
    WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE), kAllOnes);
    EXPECT_EQ(VTSystemInfo_GetTraceLevel(), 0u);
    EXPECT_EQ(VTSystemInfo_AddTraceString(0, "x"), 0);
    EXPECT_EQ(VTSystemInfo_GetTraceString(), nullptr);
}

// Slot 1006 still holds a value and 1007 is refused, which fixes the last usable slot. The
// 0xFFFFFFFF case checks that a huge index is rejected and does not wrap into range.
TEST(SharedBlockTest, FlagSlotsInAndOutOfRange) {
    ASSERT_EQ(VTSystemInfo_client_Initialize(), 1);
    struct Case {
        DWORD slot;
        uint64_t set;
        uint64_t read;
    };
    const Case cases[] = {
        {0, 1, 1},    {VT_FLAG_OFFLINE, 1, 1}, {VT_FLAG_OFFLINE_FORCED, 0, 0},
        {1006, 5, 5}, {1007, 1, kAllOnes},     {0xFFFFFFFFu, 1, kAllOnes},
    };
    for (const Case& c : cases) {
        WOSTraceCounterSet(c.slot, c.set);
        EXPECT_EQ(WOSTraceCounterGet(c.slot), c.read) << c.slot;
    }
    // The out-of-range sets wrote nothing next to the slots.
    EXPECT_EQ(WOSTraceCounterGet(1006), 5u);
    // The level and the ring sit beside the slots, so a stray out-of-range write would show up
    // here as a level or as ring text.
    EXPECT_EQ(VTSystemInfo_GetTraceLevel(), 0u);
    EXPECT_EQ(VTSystemInfo_GetTraceString(), nullptr);
}

// Runs against a named segment of its own so that a second mapping can look at the layout.
class SharedLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key is derived from the pid, so parallel test processes do not share a segment. A
        // leftover from an earlier run with the same pid is removed first.
        key_ = static_cast<key_t>(0x56540000 | (getpid() & 0xFFFF));
        RemoveSegment();
        char text[32];
        std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(key_));
        setenv(VT_SHM_KEY_ENV, text, 1);
        ASSERT_EQ(VTSystemInfo_client_Initialize(), 1);
        // A second, independent mapping of the block the client attached through the environment
        // key. Offsets read through it show the real layout.
        view_ = static_cast<unsigned char*>(GetSharedMemory(VT_SHM_SIZE, key_, 0));
        ASSERT_NE(view_, nullptr);
    }
    void TearDown() override {
        if (view_ != nullptr) shmdt(view_);
        RemoveSegment();
    }
    void RemoveSegment() {
        int id = shmget(key_, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    uint64_t& At(size_t offset) { return *reinterpret_cast<uint64_t*>(view_ + offset); }

    key_t key_ = 0;
    unsigned char* view_ = nullptr;
};

// The layout shown here is: level at 0, slot n at 8 + 8n (53 is VT_FLAG_OFFLINE), ring read
// position at 8080, write position at 8088, ring text from 8096.
TEST_F(SharedLayoutTest, FieldsSitAtTheirOffsets) {
    WOSTraceCounterSet(VT_FLAG_OFFLINE, 1);
    EXPECT_EQ(At(8 + 8 * 53), 1u);
    At(8 + 8 * VT_FLAG_DELAY_SYNC) = 1;  // another process sets a flag
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_DELAY_SYNC), 1u);
    SetTraceLevel(3);
    EXPECT_EQ(At(0), 3u);
    EXPECT_EQ(VTSystemInfo_GetTraceLevel(), 3u);
    EXPECT_EQ(VTSystemInfo_AddTraceString(3, "abc"), 1);
    // Adding "abc" to an empty ring moves the write position from 0 to 3.
    EXPECT_EQ(At(8088), 3u);
    EXPECT_EQ(std::memcmp(view_ + 8096, "abc", 3), 0);
    EXPECT_EQ(TakeRing(), "abc");
    // Taking the text moves the read position up to the write position, so the ring is empty
    // again.
    EXPECT_EQ(At(8080), 3u);
}

// Both positions are placed 68 bytes before the ring's end. The 100-byte text then puts bytes 0 to
// 67 at the end and bytes 68 to 99 at the start, leaving the write position at 32.
TEST_F(SharedLayoutTest, RingWrapsAround) {
    SetTraceLevel(2);
    At(8080) = 1048500;
    At(8088) = 1048500;
    std::string text;
    for (int i = 0; i < 100; ++i) text += static_cast<char>('A' + i % 26);
    EXPECT_EQ(VTSystemInfo_AddTraceString(2, text.c_str()), 1);
    EXPECT_EQ(At(8088), 32u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(view_ + 8096 + 1048500), 68), text.substr(0, 68));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(view_ + 8096), 32), text.substr(68));
    EXPECT_EQ(TakeRing(), text);
    // The wrapped text is returned in order once and not again.
    EXPECT_EQ(TakeRing(), "<null>");
}

// At level 1 a level-2 record is dropped and a level-1 record is kept.
TEST_F(SharedLayoutTest, LevelFiltersAndOversizedTextKeepsItsEnd) {
    SetTraceLevel(1);
    EXPECT_EQ(VTSystemInfo_AddTraceString(2, "filtered"), 1);
    EXPECT_EQ(TakeRing(), "<null>");
    EXPECT_EQ(VTSystemInfo_AddTraceString(1, "kept"), 1);
    EXPECT_EQ(TakeRing(), "kept");

    // Text longer than the ring is cut from its front. The kept part is one byte shorter than the
    // ring and ends with the text's last byte, 'Z'.
    std::string huge(VT_TRACE_RING_SIZE + 10, 'h');
    huge.back() = 'Z';
    EXPECT_EQ(VTSystemInfo_AddTraceString(1, huge.c_str()), 1);
    const std::string ring = TakeRing();
    EXPECT_EQ(ring.size(), VT_TRACE_RING_SIZE - 1);
    EXPECT_EQ(ring.back(), 'Z');
}

TEST(SharedMemoryTest, CreateClearsAndGetFindsOnlyExisting) {
    const key_t key = static_cast<key_t>(0x56550000 | (getpid() & 0xFFFF));
    constexpr size_t kSize = 4096;
    int stale = shmget(key, 0, 0);
    if (stale >= 0) shmctl(stale, IPC_RMID, nullptr);
    // With the last argument 0, Get only attaches an existing segment and does not create one.
    EXPECT_EQ(GetSharedMemory(kSize, key, 0), nullptr);
    auto* a = static_cast<unsigned char*>(CreateSharedMemory(kSize, key));
    ASSERT_NE(a, nullptr);
    a[10] = 7;
    auto* b = static_cast<unsigned char*>(GetSharedMemory(kSize, key, 0));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[10], 7);
    // With the last argument 1, Get clears the segment. The byte written through a is 0
    // afterwards.
    auto* c = static_cast<unsigned char*>(GetSharedMemory(kSize, key, 1));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(a[10], 0);
    shmdt(a);
    shmdt(b);
    shmdt(c);
    // Removes the segment by key, since the three mappings above were only detached.
    shmctl(shmget(key, 0, 0), IPC_RMID, nullptr);
}

}  // namespace
