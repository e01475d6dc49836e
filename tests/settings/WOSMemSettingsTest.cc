// Memory settings: case rules, typed values, tags and walks.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/settings/WOSMemSettings.h"

namespace {

// Returned strings belong to the caller, so Take copies each one and frees it with VTMem_Free; a
// null result becomes "<null>" so a missing setting compares as ordinary text.
std::string Take(char* text) {
    std::string s = text != nullptr ? text : "<null>";
    VTMem_Free(text);
    return s;
}

class MemSettingsTest : public ::testing::Test {
protected:
    // Each test gets a fresh global store. TearDown resets the pointer to null so
    // MemSettingsAbsentTest, which asserts there is no store, does not see one left behind.
    void SetUp() override { gMemSettings = new MemSettings(); }
    void TearDown() override {
        delete gMemSettings;
        gMemSettings = nullptr;
    }
};

TEST_F(MemSettingsTest, LookUpsIgnoreCaseRemovalComparesBytes) {
    struct Step {
        const char* setName;
        const char* setValue;  // null removes
        const char* getName;
        const char* expected;
    };
    // The steps run in order on shared state, so each one depends on the ones before it. Looking
    // up "x" finds "X", but removing "x" leaves "X" in place.
    const Step steps[] = {
        {"X", "1", "x", "1"},
        {"x", nullptr, "X", "1"},  // "x" is not the stored "X"
        {"x", "2", "X", "2"},      // a set finds "X" and replaces its value
        {"X", nullptr, "x", "<null>"},
        {"Path/\xC3\x89t\xC3\xA9", "v", "path/\xC3\x89t\xC3\xA9", "v"},
        {"Path/\xC3\x89t\xC3\xA9", "v", "path/\xC3\xA9t\xC3\xA9", "<null>"},  // ASCII only
    };
    for (const Step& s : steps) {
        // Set returns 1 even when a null value matches nothing to remove.
        EXPECT_EQ(WOSMemSettingsSet(s.setName, s.setValue, "t"), 1);
        EXPECT_EQ(Take(WOSMemSettingsGet(s.getName, "t")), s.expected) << s.setName;
    }
}

TEST_F(MemSettingsTest, TypedValuesAndDefaults) {
    EXPECT_EQ(WOSMemSettingsSetBoolean("X", FALSE, "t"), 1);
    EXPECT_EQ(Take(WOSMemSettingsGet("X", "t")), "FALSE");
    EXPECT_EQ(WOSMemSettingsGetBoolean("x", "t", TRUE), FALSE);
    WOSMemSettingsSetBoolean("Y", TRUE, "t");
    // The stored spellings differ: false is written as "FALSE" and true as "True".
    EXPECT_EQ(Take(WOSMemSettingsGet("Y", "t")), "True");

    struct Case {
        const char* stored;
        BOOL asBoolean;
        DWORD asDword;
        uint64_t asULongLong;
    };
    // Only "true" in any case reads as TRUE. Any other stored text gives FALSE rather than the
    // default. The numeric getters read leading digits ("7abc" gives 7), and "-1" wraps to all
    // ones.
    const Case cases[] = {
        {"TRUE", 1, 0, 0},
        {"true", 1, 0, 0},
        {"yes", 0, 0, 0},
        {"42", 0, 42, 42},
        {"-1", 0, 0xFFFFFFFFu, ~uint64_t{0}},
        {"18446744073709551615", 0, 0xFFFFFFFFu, ~uint64_t{0}},
        {"7abc", 0, 7, 7},
    };
    for (const Case& c : cases) {
        WOSMemSettingsSet("v", c.stored, "typed");
        EXPECT_EQ(WOSMemSettingsGetBoolean("v", "typed", 1), c.asBoolean) << c.stored;
        EXPECT_EQ(WOSMemSettingsGetDWORD("v", "typed", 5), c.asDword) << c.stored;
        EXPECT_EQ(WOSMemSettingsGetULongLong("v", "typed", 5), c.asULongLong) << c.stored;
    }
    EXPECT_EQ(WOSMemSettingsGetBoolean("none", "typed", TRUE), TRUE);
    EXPECT_EQ(WOSMemSettingsGetDWORD("none", "typed", 5), 5u);
    EXPECT_EQ(WOSMemSettingsGetULongLong("none", "typed", 5), 5u);

    // The DWORD 0xFFFFFFFE is written as signed text, "-2".
    WOSMemSettingsSetDWORD("d", static_cast<DWORD>(-2), "typed");
    EXPECT_EQ(Take(WOSMemSettingsGet("d", "typed")), "-2");
    WOSMemSettingsSetULongLong("u", ~uint64_t{0} - 1, "typed");
    // ~0-1 is also stored as "-2". Reading it back wraps the same way "-1" did above and returns
    // ~0-1.
    EXPECT_EQ(Take(WOSMemSettingsGet("u", "typed")), "-2");
    EXPECT_EQ(WOSMemSettingsGetULongLong("u", "typed", 0), ~uint64_t{0} - 1);
}

TEST_F(MemSettingsTest, TagsAreSeparateAndCanBeEmptied) {
    WOSMemSettingsSet("n", "in-a", "a");
    WOSMemSettingsSet("n", "in-b", "b");
    WOSMemSettingsSet("m", "also-a", "A");  // tag names ignore case too
    EXPECT_EQ(Take(WOSMemSettingsGet("n", "a")), "in-a");
    EXPECT_EQ(Take(WOSMemSettingsGet("n", "b")), "in-b");
    // A null name empties the whole tag "a". That includes "m", which was set under "A", while tag
    // "b" is untouched.
    EXPECT_EQ(gMemSettings->DeleteSetting(nullptr, "a"), 1);
    EXPECT_EQ(Take(WOSMemSettingsGet("n", "a")), "<null>");
    EXPECT_EQ(Take(WOSMemSettingsGet("m", "a")), "<null>");
    EXPECT_EQ(Take(WOSMemSettingsGet("n", "b")), "in-b");
    // Removal compares name bytes, so "N" leaves "n" in place, yet the call still returns 1.
    EXPECT_EQ(gMemSettings->DeleteSetting("N", "b"), 1);  // exact bytes: not removed
    EXPECT_EQ(Take(WOSMemSettingsGet("n", "b")), "in-b");
    EXPECT_EQ(gMemSettings->DeleteSetting("n", "b"), 1);
    EXPECT_EQ(Take(WOSMemSettingsGet("n", "b")), "<null>");
}

// The context is the map to fill. Returning TRUE lets the walk go on.
BOOL Collect(void* context, const char* name, const char* value) {
    (*static_cast<std::map<std::string, std::string>*>(context))[name] = value;
    return TRUE;
}

// Counts its calls and returns FALSE, which ends the walk at the first setting.
BOOL StopAtFirst(void* context, const char*, const char*) {
    ++*static_cast<int*>(context);
    return FALSE;
}

TEST_F(MemSettingsTest, WalksVisitEverySettingOrStopEarly) {
    std::map<std::string, std::string> expected;
    // More names than buckets, so chains hold several items.
    for (int i = 0; i < 250; ++i)
        expected[std::string("name").append(std::to_string(i))] =
            std::string("v").append(std::to_string(i));
    for (const auto& [name, value] : expected) WOSMemSettingsSet(name.c_str(), value.c_str(), "w");

    std::map<std::string, std::string> seen;
    // A walk that visits every setting returns 1.
    EXPECT_EQ(WOSMemSettingsGetSettingsByTag("w", Collect, &seen), 1);
    EXPECT_EQ(seen, expected);

    int calls = 0;
    // A walk cut short by the callback returns 0 after exactly one call.
    EXPECT_EQ(WOSMemSettingsGetSettingsByTag("w", StopAtFirst, &calls), 0);
    EXPECT_EQ(calls, 1);

    calls = 0;
    // An unknown tag counts as a complete walk with no calls.
    EXPECT_EQ(WOSMemSettingsGetSettingsByTag("empty", StopAtFirst, &calls), 1);
    EXPECT_EQ(calls, 0);
}

// Without the fixture, gMemSettings stays null. Set and the walk return 0, Get returns null, and
// the typed getters return their defaults.
TEST(MemSettingsAbsentTest, CallsGiveDefaultsWithoutTheStore) {
    ASSERT_EQ(gMemSettings, nullptr);
    EXPECT_EQ(WOSMemSettingsSet("a", "b", "t"), 0);
    EXPECT_EQ(WOSMemSettingsGet("a", "t"), nullptr);
    EXPECT_EQ(WOSMemSettingsGetBoolean("a", "t", TRUE), TRUE);
    EXPECT_EQ(WOSMemSettingsGetDWORD("a", "t", 3), 3u);
    EXPECT_EQ(WOSMemSettingsGetULongLong("a", "t", 3), 3u);
    // The context is null, so StopAtFirst would crash if it were called.
    EXPECT_EQ(WOSMemSettingsGetSettingsByTag("t", StopAtFirst, nullptr), 0);
}

TEST(HashTableTest, HashFoldsCaseAndDropsReleaseValues) {
    EXPECT_EQ(VantMemHashTableClass::Hash("AbC"), VantMemHashTableClass::Hash("abc"));
    // The hash starts at 0 and then multiplies by 33 and adds each lowercased character, so "ab"
    // gives 97*33+98 = 3299.
    EXPECT_EQ(VantMemHashTableClass::Hash("ab"), uint64_t{'a'} * 33 + 'b');
    static int released = 0;
    {
        VantMemHashTableClass table([](void*) { ++released; });
        ASSERT_NE(table.Insert("k", nullptr), nullptr);
        // Insert does not merge keys that differ only in case, so both entries are kept.
        ASSERT_NE(table.Insert("K", nullptr), nullptr);     // the table itself allows both
        EXPECT_EQ(table.Find("k")->key, std::string("K"));  // newest first in its chain
        // Remove matches exact bytes and drops the "k" entry, releasing its value once. The "K"
        // entry stays, so a second Remove("k") fails.
        EXPECT_TRUE(table.Remove("k"));
        EXPECT_EQ(released, 1);
        EXPECT_FALSE(table.Remove("k"));
    }
    // Destroying the table releases the remaining "K" value, which brings the count to 2.
    EXPECT_EQ(released, 2);
}

}  // namespace
