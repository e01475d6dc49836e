// GUIDs, times and name normalisation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/os/OS.h"

namespace {

// Converts through GetStringFromGUID, frees the returned buffer with VTMem_Free, and maps a null
// result to an empty string.
std::string Text(const GUID& g) {
    char* s = GetStringFromGUID(&g);
    std::string text = s != nullptr ? s : "";
    VTMem_Free(s);
    return text;
}

// Version-4 layout: the high nibble of byte 6 is 4 and the top two bits of byte 8 are 10, and in
// the text byte 6 shows at position 14, after the second hyphen. Two calls must differ, parsing
// the text must restore the same bytes, and GUID2String must give the same text in a buffer the
// caller frees.
TEST(GuidTest, RandomVersionFourRoundTrips) {
    GUID a, b;
    UuidCreate(&a);
    UuidCreate(&b);
    EXPECT_NE(std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)), 0);
    EXPECT_EQ(a.bytes[6] >> 4, 4);
    EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);
    const std::string text = Text(a);
    ASSERT_EQ(text.size(), VT_GUID_STRING_SIZE - 1);
    for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(text[i], '-');
    EXPECT_EQ(text[14], '4');
    GUID back{};
    EXPECT_EQ(GetGUIDFromString(text.c_str(), &back), 0);
    EXPECT_EQ(std::memcmp(a.bytes, back.bytes, sizeof(a.bytes)), 0);
    char* second = GUID2String(&a);
    EXPECT_STREQ(second, text.c_str());
    VTMem_Free(second);
}

// Only the 36-character hyphenated form parses, in either case, with 0 meaning success; printing
// the result gives upper case either way.
TEST(GuidTest, ParsesTheHyphenatedFormOnly) {
    struct Case {
        const char* text;
        int result;
    };
    const Case cases[] = {
        {"43811DCD-8C5A-4EF9-B903-2EEA9CE88487", 0},
        {"43811dcd-8c5a-4ef9-b903-2eea9ce88487", 0},
        {"43811DCD-8C5A-4EF9-B903-2EEA9CE8848", -1},    // short
        {"43811DCD-8C5A-4EF9-B903-2EEA9CE884870", -1},  // long
        {"43811DCD8-C5A-4EF9-B903-2EEA9CE88487", -1},   // hyphen misplaced
        {"43811DCG-8C5A-4EF9-B903-2EEA9CE88487", -1},   // not hexadecimal
        {"", -1},
    };
    for (const Case& c : cases) {
        GUID g{};
        EXPECT_EQ(GetGUIDFromString(c.text, &g), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(Text(g), "43811DCD-8C5A-4EF9-B903-2EEA9CE88487");
        }
    }
    GUID g{};
    EXPECT_EQ(GetGUIDFromString(nullptr, &g), -1);
}

// GetTickCount is wall-clock milliseconds since 1970 here, so it is compared with time() times
// 1000 with some slack. SYSTEMTIME is the same plain count, so adding 5 seconds to 1000 gives 6000
// and taking 2 away gives 4000.
TEST(TimeTest, MillisecondsSince1970AndLocalText) {
    const uint64_t before = static_cast<uint64_t>(std::time(nullptr)) * 1000;
    const uint64_t now = GetTickCount();
    EXPECT_GE(now + 1000, before);
    EXPECT_LE(now, before + 2000);

    SYSTEMTIME t = 0;
    GetSystemTime(&t);
    EXPECT_GE(t, now);
    t = 1000;
    AddSecondsToSystemTime(&t, 5);
    EXPECT_EQ(t, 6000u);
    ReduceSecondsFromSystemTime(&t, 2);
    EXPECT_EQ(t, 4000u);

    // TZ is forced to UTC so that the local text is fixed; the trailing 999 milliseconds are
    // dropped, not rounded up into the next second.
    setenv("TZ", "UTC", 1);
    tzset();
    char buffer[VT_LOCAL_TIME_STRING_SIZE];
    SystemTimeToLocalString(1764960336999u, buffer);
    EXPECT_STREQ(buffer, "2025-12-05 18:45:36");
    SystemTimeToLocalString(0, buffer);
    EXPECT_STREQ(buffer, "1970-01-01 00:00:00");
}

// The buffer is rewritten in place with the compatibility form, but only when that form is
// shorter; input that is not UTF-8 stays as it is.
TEST(NormalizeTest, CompatibilityFormReplacesOnlyWhenShorter) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3", "ABC"},  // full-width letters
        {"\xEF\xAC\x81le", "file"},                       // ligature
        {"e\xCC\x81", "\xC3\xA9"},                        // decomposed to composed
        {"\xC3\xA9", "\xC3\xA9"},                         // already composed
        {"\xE2\x91\xA0", "1"},                            // circled digit
        {"bad\xFF", "bad\xFF"},                           // not UTF-8: untouched
        {"", ""},
    };
    for (const Case& c : cases) {
        char buffer[64];
        std::strcpy(buffer, c.in);
        Vant_NormallizeString(buffer);
        EXPECT_STREQ(buffer, c.out) << c.in;
    }
}

}  // namespace
