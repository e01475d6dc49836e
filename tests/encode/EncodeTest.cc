/*
 * Unit tests of the encoding helpers: URL, XML and HTML escaping, HTML-entity and backslash-escape
 * decoding done in place, base64 with its line breaks, wide text to UTF-8, MIME types by
 * extension, and the bounded look-ahead scanners. The encoders return heap strings that must be
 * released with VTMem_Free. Take wraps each result in an owning pointer, copies it into a
 * std::string and frees it in one step, so every expectation compares plain strings. Most tests
 * are tables whose loops stream the input after a failure, so the report names the failing case.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/encode/Encode.h"
#include "core/os/OS.h"

namespace {

// Deleter for unique_ptr, so buffers from the encoders are released through VTMem_Free rather than
// delete.
struct MemFree {
    void operator()(void* p) const { VTMem_Free(p); }
};
using Owned = std::unique_ptr<char, MemFree>;

// The owner exists before the copy is made, so p is freed on return in every case; a null result
// becomes "<null>" because building a std::string from a null pointer is undefined.
std::string Take(char* p) {
    Owned owner(p);
    return p == nullptr ? std::string("<null>") : std::string(p);
}

// One input and its exact expected output, shared by the encode and decode tables.
struct EncodeCase {
    const char* input;
    const char* expected;
};

TEST(UrlEncode, TableOfCases) {
    // The second argument 0 makes the encoder read up to the terminator. Letters and digits pass
    // through; everything else, including '/', '-', '_', '.' and '~', becomes a lowercase %xx
    // escape, and empty input gives an empty string.
    const EncodeCase wos[] = {
        {"a b/c", "a%20b%2fc"},
        {"\xC3\xA9", "%c3%a9"},
        {"-_.~", "%2d%5f%2e%7e"},
        {"AZaz09", "AZaz09"},
        {"", ""},
    };
    for (const auto& c : wos) EXPECT_EQ(Take(WOSUrlEncodeUTF8(c.input, 0)), c.expected) << c.input;

    // This encoder keeps '/' as the separator and swaps any component that begins with "Files
    // shared with me" for the fixed token shown, whether it is the first or the last component.
    const EncodeCase sd[] = {
        {"a b/c", "a%20b/c"},
        {"/Files shared with me/x", "/69A884C0%2d9F3B%2d4736%2dAF57%2dCCA7C3CDC1B8/x"},
        // The rest of the component goes with the folder name.
        {"/Files shared with me (2)/y", "/69A884C0%2d9F3B%2d4736%2dAF57%2dCCA7C3CDC1B8/y"},
        {"/a/Files shared with me", "/a/69A884C0%2d9F3B%2d4736%2dAF57%2dCCA7C3CDC1B8"},
    };
    for (const auto& c : sd) EXPECT_EQ(Take(SDUrlEncodeUTF8(c.input, 0)), c.expected) << c.input;
}

// With length 3, only "a b" is read, giving "a%20b". For the three encoders that take a length,
// null input yields an empty string; WOSXmlEncode returns null, which Take shows as "<null>".
TEST(UrlEncode, ExplicitLengthAndNullInput) {
    // Only the given bytes are processed; the result is still terminated.
    EXPECT_EQ(Take(WOSUrlEncodeUTF8("a b c", 3)), "a%20b");
    EXPECT_EQ(Take(WOSUrlEncodeUTF8(nullptr, 0)), "");
    EXPECT_EQ(Take(SDUrlEncodeUTF8(nullptr, 0)), "");
    EXPECT_EQ(Take(GHTMLEncodeUTF8(nullptr, 0)), "");
    EXPECT_EQ(Take(WOSXmlEncode(nullptr)), "<null>");
}

TEST(MarkupEncode, XmlAndHtml) {
    // The XML encoder uses numeric references for '&', '<' and '>' but leaves double quotes and
    // apostrophes; the HTML encoder uses named entities for all five.
    EXPECT_EQ(Take(WOSXmlEncode("a<b&c")), "a&#60;b&#38;c");
    EXPECT_EQ(Take(WOSXmlEncode("\"q'>")), "\"q'&#62;");
    EXPECT_EQ(Take(GHTMLEncodeUTF8("<\"&'>x", 0)), "&lt;&quot;&amp;&apos;&gt;x");
}

// Inputs made only of the characters that expand most fill each encoder's output to the last
// byte, so a buffer sized even one byte short overflows (AddressSanitizer reports it).
TEST(Encoders, WorstCaseInputsEncodeExactly) {
    // One input character and its encoded form, repeated to build the worst case.
    struct Expansion {
        char in;
        const char* out;
    };
    struct Case {
        const char* what;
        // Captureless lambdas convert to this pointer type, which lets encoders with different
        // signatures share one table.
        char* (*encode)(const char*);
        std::vector<Expansion> worst;
    };
    const Case cases[] = {
        {"xml",
         [](const char* t) { return WOSXmlEncode(t); },
         {{'&', "&#38;"}, {'<', "&#60;"}, {'>', "&#62;"}}},
        {"html",
         [](const char* t) { return GHTMLEncodeUTF8(t, 0); },
         {{'"', "&quot;"}, {'\'', "&apos;"}}},
        {"url",
         [](const char* t) { return WOSUrlEncodeUTF8(t, 0); },
         {{'/', "%2f"}, {'\xff', "%ff"}, {' ', "%20"}}},
        {"url path",
         [](const char* t) { return SDUrlEncodeUTF8(t, 0); },
         {{'\x80', "%80"}, {'&', "%26"}}},
    };
    for (const Case& c : cases) {
        // The sizes cover one, two and three characters, which meet the ends of a short buffer,
        // and 1000, which makes a long one. With n = 3, the xml input "&<>" must give
        // "&#38;&#60;&#62;": 15 bytes from 3.
        for (size_t n : {1, 2, 3, 1000}) {
            std::string input, expected;
            for (size_t i = 0; i < n; i++) {
                // The input cycles through the worst-case list, so every expanding character
                // appears next to every other.
                const Expansion& e = c.worst[i % c.worst.size()];
                input += e.in;
                expected += e.out;
            }
            EXPECT_EQ(Take(c.encode(input.c_str())), expected) << c.what << " " << n;
        }
    }
}

TEST(HtmlDecode, TableOfCases) {
    // Only lowercase named entities and complete decimal or hex references (&#x or &#X) are
    // replaced. A missing semicolon, empty digits, an unknown name or a bare '&' leaves the text
    // as it is. Decoding takes a single pass, so "&amp;lt;" becomes "&lt;" and not "<".
    const EncodeCase cases[] = {
        {"&lt;a&gt; &amp; &#65;&#x42;", "<a> & AB"},
        {"&#233;", "\xC3\xA9"},
        {"&#x20AC;", "\xE2\x82\xAC"},
        {"&#X1F600;", "\xF0\x9F\x98\x80"},
        {"&quot;x&apos;", "\"x'"},
        {"AT&T", "AT&T"},
        {"&#12", "&#12"},
        {"&#;", "&#;"},
        {"&#x;", "&#x;"},
        {"&LT;", "&LT;"},
        {"&unknown;", "&unknown;"},
        {"&", "&"},
        {"a&l", "a&l"},
        {"&amp;lt;", "&lt;"},
        // No character has these codes; the reference stays.
        {"&#xD800;", "&#xD800;"},
        {"&#99999999999999999999;", "&#99999999999999999999;"},
    };
    for (const auto& c : cases) {
        // A std::string copy gives the decoder a writable, terminated buffer; length 0 means it
        // reads up to the terminator.
        std::string buf = c.input;
        HtmlDecode_Inplace(buf.data(), 0);
        EXPECT_STREQ(buf.c_str(), c.expected) << c.input;
    }
}

TEST(HtmlDecode, ExplicitLengthStopsAtTheGivenBytes) {
    // Length 4 covers only "&lt;". It becomes "<" plus a terminator, and bytes from offset 4 are
    // left untouched, so text + 4 still reads "&gt;".
    char text[] = "&lt;&gt;";
    HtmlDecode_Inplace(text, 4);
    EXPECT_STREQ(text, "<");
    EXPECT_STREQ(text + 4, "&gt;");
}

TEST(UDecode, TableOfCases) {
    const EncodeCase cases[] = {
        {"a\\/b\\\\c\\u0041", "a/b\\cA"},
        {"\\u00e9", "\xC3\xA9"},
        {"\\u20ac", "\xE2\x82\xAC"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        // Ordinary characters of two, three and four bytes, at the edges of each length too.
        {"\\u4e2d\\u6587", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"\\u3042", "\xE3\x81\x82"},
        {"\\u07FF\\u0800", "\xDF\xBF\xE0\xA0\x80"},
        {"\\uD834\\uDD1E", "\xF0\x9D\x84\x9E"},
        {"\\ud842\\udfb7", "\xF0\xA0\xAE\xB7"},
        {"\\ud800\\udc00\\udbff\\udfff", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        // Lone or reversed surrogates cannot be encoded; they become U+FFFD.
        {"\\ud83dx", "\xEF\xBF\xBDx"},
        {"\\ude00\\ud83d", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\\n\\t\\\"", "\\n\\t\\\""},
        {"\\u12", "\\u12"},
        {"\\u12G4", "\\u12G4"},
        {"\\\\u0041", "\\u0041"},
        {"end\\", "end\\"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string buf = c.input;
        InplaceUDecode(buf.data());
        EXPECT_STREQ(buf.c_str(), c.expected) << c.input;
    }
}

TEST(Base64, EncodeLineBreaks) {
    // Each result ends with a newline. The 3 bytes of "abc" give 4 characters with no padding; the
    // 2 bytes of "ab" give one '='.
    EXPECT_EQ(Take(WOSBase64EncodeNoCRLF(reinterpret_cast<const unsigned char*>("abc"), 3)),
              "YWJj\n");
    EXPECT_EQ(Take(WOSBase64EncodeNoCRLF(reinterpret_cast<const unsigned char*>("ab"), 2)),
              "YWI=\n");
    EXPECT_EQ(Take(WOSBase64EncodeNoCRLF(reinterpret_cast<const unsigned char*>("12345678"), 8)),
              "MTIzNDU2Nzg=\n");
    EXPECT_EQ(Take(WOSBase64EncodeNoCRLF(nullptr, 0)), "\n");

    // Zeroed bytes encode as runs of 'A'. 54 bytes fill exactly one 72-character line, and that
    // line is followed by an empty final line. 57 bytes give 76 characters, so 4 spill onto a
    // second line.
    unsigned char data[57];
    memset(data, 0, sizeof data);
    std::string out = Take(WOSBase64EncodeNoCRLF(data, 54));
    EXPECT_EQ(out, std::string(72, 'A') + "\n\n");
    out = Take(WOSBase64EncodeNoCRLF(data, 57));
    EXPECT_EQ(out, std::string(72, 'A') + "\nAAAA\n");
}

TEST(Base64, DecodeSkipsForeignCharactersAndRoundTrips) {
    // n starts at 99 to show that each decode overwrites it.
    unsigned long n = 99;
    std::unique_ptr<unsigned char, MemFree> out(WOSBase64Decode("YWJj\n", &n));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(memcmp(out.get(), "abc", 3), 0);

    // Spaces, CR and LF between the characters are skipped; "YWI=" decodes to 2 bytes.
    out.reset(WOSBase64Decode(" Y W\r\nI=", &n));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(memcmp(out.get(), "ab", 2), 0);

    out.reset(WOSBase64Decode("", &n));
    EXPECT_EQ(n, 0u);

    unsigned char bytes[256];
    // The bytes run from 255 down to 0. Their 344 base64 characters span five lines, so the round
    // trip also passes through the line breaks.
    for (int i = 0; i < 256; i++) bytes[i] = static_cast<unsigned char>(255 - i);
    Owned text(WOSBase64EncodeNoCRLF(bytes, sizeof bytes));
    out.reset(WOSBase64Decode(text.get(), &n));
    ASSERT_EQ(n, sizeof bytes);
    EXPECT_EQ(memcmp(out.get(), bytes, sizeof bytes), 0);
}

TEST(WideText, ConvertsToUtf8) {
    // Characters of one to four UTF-8 bytes are converted, including one beyond the 16-bit range;
    // null input returns null.
    EXPECT_EQ(Take(WOSUnicodeToUTF8(L"a\u00e9\u20ac\U0001F600")),
              "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(Take(WOSUnicodeToUTF8(L"")), "");
    EXPECT_EQ(Take(WOSUnicodeToUTF8(nullptr)), "<null>");
}

TEST(MimeType, TableOfCases) {
    // The extension is matched case-insensitively. Text after '?' is ignored, even when it holds
    // another extension, but a trailing '#' spoils the match. Only the last extension counts, so
    // "tar.gz" is unknown, and unknown extensions give application/binary.
    const EncodeCase cases[] = {
        {"Report.PDF?x=1", "application/pdf"},
        {"movie.mp4", "video/MP4"},
        {"README", "application/binary"},
        {"sheet.ods", "application/vnd.ms-excel"},
        {"text.odt", "application/vnd.oasis.opendocument.text"},
        {"odd.ods#", "application/binary"},
        {"a.b/c.JPEG", "image/jpeg"},
        {"archive.tar.gz", "application/binary"},
        {"https://h/x.mp3?name=a.pdf", "audio/mp3"},
        {"noext?a.pdf", "application/binary"},
    };
    for (const auto& c : cases) EXPECT_STREQ(WOSGetMimeType(c.input), c.expected) << c.input;
    // Only the first 510 bytes of a name are looked at.
    std::string longName = std::string(506, 'x') + ".pdf";
    EXPECT_STREQ(WOSGetMimeType(longName.c_str()), "application/pdf");
    longName = std::string(507, 'x') + ".pdf";
    EXPECT_STREQ(WOSGetMimeType(longName.c_str()), "application/binary");
}

TEST(ScanHelpers, StopAtTheLength) {
    // The scanners take text, start index and length, and check the bound before reading: "&lt;"
    // at 0 needs a length of at least 4, and index 6 with length 6 is refused even though the byte
    // there is '\0'.
    const char text[] = "&lt;9f";
    EXPECT_TRUE(LookAhead_4C(text, 0, 6, "&lt;"));
    EXPECT_FALSE(LookAhead_4C(text, 0, 3, "&lt;"));
    EXPECT_TRUE(LookAhead_1C_IsDigit(text, 4, 6));
    EXPECT_FALSE(LookAhead_1C_IsDigit(text, 4, 4));
    EXPECT_TRUE(LookAhead_1C_IsHex(text, 5, 6));
    EXPECT_FALSE(LookAhead_1C(text, 6, 6, '\0'));
    // Non-hex characters give 0, so 0 cannot tell 'g' from '0'.
    EXPECT_EQ(GetHexValueFromChar('F'), 15);
    EXPECT_EQ(GetHexValueFromChar('g'), 0);
    EXPECT_EQ(GetTimeFromZString("2026-01-01T00:00:00Z"), 0u);
}

}  // namespace
