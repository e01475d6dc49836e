/*
 * Exercises the JSON reader by parsing literal texts with WOSParseJSONObject and checking both the
 * result code and the tree reached through the object, array and value interfaces. The Parsed
 * helper holds the root for one test and releases it when it goes out of scope, so getter results
 * are read while that root is alive; the last test shows that a result kept past the root needs
 * its own AddRef. The cases pin down lenient behaviour: text before the first brace is skipped,
 * scalars come back as raw text, names match without regard to case, empty array elements are
 * dropped, and decoding unicode escapes is left to InplaceUDecode.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/encode/Encode.h"
#include "core/json/WOSJSON.h"

namespace {

// Owns a parsed root for the length of a test.
struct Parsed {
    // Stores the result code; root stays null unless the parse succeeds, as the ResultCodes loop
    // checks for each case.
    explicit Parsed(const char* text) { rc = WOSParseJSONObject(text, &root); }
    // Releasing only a non-null root lets a failed parse, which leaves root at nullptr, destruct
    // without any call.
    ~Parsed() {
        if (root != nullptr) root->Release();
    }
    uint32_t rc = 0;
    WOSJSONObjectInterface* root = nullptr;
};

// Each case maps an input to its exact code; the second check ties success to a non-null root, so
// no failing case may hand back a partial tree.
TEST(JsonReader, ResultCodes) {
    struct Case {
        const char* text;
        uint32_t rc;
    };
    // Leading junk and a doubled comma still parse. Text that ends inside an object, array or
    // string gives UNEXPECTED_END. A bare name gives NO_MEMBER_NAME, and a name cut off before its
    // closing quote gives NO_COLON. A blank between array elements is accepted as a separator.
    const Case cases[] = {
        {"junk {\"a\":\"x\"}", WOS_JSON_OK},
        {"{\"a\":\"x\",,}", WOS_JSON_OK},
        {"{}", WOS_JSON_OK},
        {"{\"a\":\"x\"", WOS_JSON_UNEXPECTED_END},
        {"{\"a\":", WOS_JSON_UNEXPECTED_END},
        {"{\"a\":[\"x\"", WOS_JSON_UNEXPECTED_END},
        {"{\"a\":\"unterminated", WOS_JSON_UNEXPECTED_END},
        {"{a:1}", WOS_JSON_NO_MEMBER_NAME},
        {"{\"a\" 1}", WOS_JSON_NO_COLON},
        {"{\"a\" 1, \"b\": 2}", WOS_JSON_OK},  // lenient: the next ":" in the text is used
        {"{\"a", WOS_JSON_NO_COLON},
        {"no braces", WOS_JSON_NO_OBJECT},
        {"", WOS_JSON_NO_OBJECT},
        {"{]", WOS_JSON_BAD_OBJECT_CHAR},
        {"{\"a\":]}", WOS_JSON_BAD_OBJECT_CHAR},
        {"{\"a\":[}]}", WOS_JSON_BAD_OBJECT_CHAR},
        {"{\"a\":[1 2]}", WOS_JSON_OK},
    };
    for (const auto& c : cases) {
        Parsed p(c.text);
        EXPECT_EQ(p.rc, c.rc) << c.text;
        EXPECT_EQ(p.root != nullptr, c.rc == WOS_JSON_OK) << c.text;
    }
}

// The marker is a sentinel pointer that is never dereferenced; finding it unchanged after a
// failure several levels down shows that *out is written only on success.
TEST(JsonReader, FailureLeavesTheResultUntouched) {
    auto* marker = reinterpret_cast<WOSJSONObjectInterface*>(0x1);
    WOSJSONObjectInterface* out = marker;
    EXPECT_EQ(WOSParseJSONObject("{\"a\":[{\"b\":", &out), WOS_JSON_UNEXPECTED_END);
    EXPECT_EQ(out, marker);
}

// The leading junk is skipped. Numbers, booleans and null come back as text, not typed values. "e"
// has nothing before the closing brace and yields an empty string, while a missing name yields
// null.
TEST(JsonReader, ScalarsAreTextAndNamesIgnoreCase) {
    Parsed p("junk {\"a\":\"x\", \"n\": 42, \"b\": true , \"z\":null, \"e\":}");
    ASSERT_EQ(p.rc, WOS_JSON_OK);
    EXPECT_STREQ(p.root->GetStringValueByName("A"), "x");
    EXPECT_STREQ(p.root->GetStringValueByName("n"), "42");
    // Bare tokens keep their trailing blanks.
    EXPECT_STREQ(p.root->GetStringValueByName("b"), "true ");
    EXPECT_STREQ(p.root->GetStringValueByName("z"), "null");
    EXPECT_STREQ(p.root->GetStringValueByName("e"), "");
    EXPECT_EQ(p.root->GetStringValueByName("missing"), nullptr);
    EXPECT_EQ(p.root->GetValueCount(), 5u);
}

// A comma straight after the colon makes a member of type WOS_JSON_EMPTY with no value pointer, so
// the string getter gives null for it, unlike the empty string that "e" got before a closing
// brace.
TEST(JsonReader, EmptyValueFromALoneComma) {
    Parsed p("{\"a\":,\"b\":\"y\"}");
    ASSERT_EQ(p.rc, WOS_JSON_OK);
    WOSJSONValueInterface* a = p.root->GetValueByName("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetValueType(), WOS_JSON_EMPTY);
    EXPECT_EQ(a->GetValue(), nullptr);
    EXPECT_EQ(p.root->GetStringValueByName("a"), nullptr);
    EXPECT_STREQ(p.root->GetStringValueByName("b"), "y");
}

// Array "a" drops the empty slot between its commas, so "y" moves to index 1. Array "s" shows a
// lone blank separating "1" from "2", and the bare 3 keeping its trailing blank. Indexes out of
// range on either side give null, and elements carry no name.
TEST(JsonReader, ArraysSkipEmptyElements) {
    Parsed p("{\"a\":[\"x\",,\"y\"], \"s\":[ \"1\" \"2\" ,3 ]}");
    ASSERT_EQ(p.rc, WOS_JSON_OK);
    WOSJSONArrayInterface* a = p.root->GetArrayValueByName("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->GetValueCount(), 2u);
    EXPECT_STREQ(a->GetStringValue(0), "x");
    EXPECT_STREQ(a->GetStringValue(1), "y");
    EXPECT_EQ(a->GetStringValue(2), nullptr);
    EXPECT_EQ(a->GetStringValue(-1), nullptr);
    EXPECT_EQ(a->GetValueArray()[0]->GetValueName(), nullptr);

    WOSJSONArrayInterface* s = p.root->GetArrayValueByName("s");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->GetValueCount(), 3u);
    EXPECT_STREQ(s->GetStringValue(1), "2");
    EXPECT_STREQ(s->GetStringValue(2), "3 ");
    // A typed getter returns null when the member holds another type.
    EXPECT_EQ(p.root->GetStringValueByName("a"), nullptr);  // wrong type
}

// Typed getters check the element type. Element 0 of "a" is an object, so the string and array
// getters both return null for it, and the object is reached through GetValue and a cast. Object
// lookups also ignore case, so "K" finds "k". Dump is called only to show that printing a nested
// tree completes.
TEST(JsonReader, NestedContainers) {
    Parsed p("{\"a\":[{\"b\":\"1\"}, [\"c\"]], \"o\":{\"k\":{\"deep\":\"v\"}}}");
    ASSERT_EQ(p.rc, WOS_JSON_OK);
    WOSJSONArrayInterface* a = p.root->GetArrayValueByName("a");
    ASSERT_NE(a, nullptr);
    WOSJSONValueInterface* first = a->GetValueArray()[0];
    EXPECT_EQ(first->GetValueType(), WOS_JSON_OBJECT);
    EXPECT_EQ(a->GetStringValue(0), nullptr);
    EXPECT_EQ(a->GetArrayValue(0), nullptr);
    auto* inner = static_cast<WOSJSONObjectInterface*>(first->GetValue());
    EXPECT_STREQ(inner->GetStringValueByName("b"), "1");
    ASSERT_NE(a->GetArrayValue(1), nullptr);
    EXPECT_STREQ(a->GetArrayValue(1)->GetStringValue(0), "c");

    WOSJSONObjectInterface* o = p.root->GetObjectValueByName("o");
    ASSERT_NE(o, nullptr);
    ASSERT_NE(o->GetObjectValueByName("K"), nullptr);
    EXPECT_STREQ(o->GetObjectValueByName("K")->GetStringValueByName("deep"), "v");
    EXPECT_EQ(p.root->GetObjectValueByName("a"), nullptr);
    p.root->Dump();
}

// The reader undoes only escaped quotes and escaped backslashes, in names as well as values; an
// escaped slash and a unicode escape stay as written.
TEST(JsonReader, QuotedStringEscapes) {
    Parsed p("{\"a\":\"x\\\"y\", \"p\":\"a\\/b\", \"u\":\"\\u00e9\\\\\", \"n\\\"m\":\"1\"}");
    ASSERT_EQ(p.rc, WOS_JSON_OK);
    EXPECT_STREQ(p.root->GetStringValueByName("a"), "x\"y");
    EXPECT_STREQ(p.root->GetStringValueByName("p"), "a\\/b");
    EXPECT_STREQ(p.root->GetStringValueByName("u"), "\\u00e9\\");
    EXPECT_STREQ(p.root->GetStringValueByName("n\"m"), "1");

    // The caller finishes the decoding.
    std::string u = p.root->GetStringValueByName("u");
    // Six escape characters become two UTF-8 bytes here, so the text shrinks and decoding fits
    // within the string's own storage.
    InplaceUDecode(u.data());
    EXPECT_STREQ(u.c_str(), "\xC3\xA9\\");
}

// Both members are kept in order. A case-insensitive lookup stops at the first match, so "k"
// returns "1", while GetValues still reaches the second member by index with its original
// spelling.
TEST(JsonReader, DuplicateNamesFindTheFirst) {
    Parsed p("{\"k\":\"1\",\"K\":\"2\"}");
    ASSERT_EQ(p.rc, WOS_JSON_OK);
    EXPECT_STREQ(p.root->GetStringValueByName("k"), "1");
    EXPECT_EQ(p.root->GetValueCount(), 2u);
    EXPECT_STREQ(p.root->GetValues()[1]->GetValueName(), "K");
}

// Both 100000-level inputs are left unclosed, yet the result is TOO_DEEP rather than
// UNEXPECTED_END, so the depth check fires first. One hundred nested arrays stay under the limit.
TEST(JsonReader, DeepNestingIsRefused) {
    std::string arrays = "{\"a\":" + std::string(100000, '[');
    EXPECT_EQ(Parsed(arrays.c_str()).rc, WOS_JSON_TOO_DEEP);
    std::string objects;
    for (int i = 0; i < 100000; i++) objects += "{\"a\":";
    EXPECT_EQ(Parsed(objects.c_str()).rc, WOS_JSON_TOO_DEEP);
    std::string fine = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_EQ(Parsed(fine.c_str()).rc, WOS_JSON_OK);
}

// The root is released on another thread while the array taken from it holds an extra reference,
// so the array and its element stay usable until the final Release here.
TEST(JsonReader, ReleasedFromAnotherThread) {
    WOSJSONObjectInterface* root = nullptr;
    ASSERT_EQ(WOSParseJSONObject("{\"a\":[{\"b\":\"1\"}]}", &root), WOS_JSON_OK);
    WOSJSONArrayInterface* a = root->GetArrayValueByName("a");
    a->AddRef();  // a getter's result kept past the root
    std::thread([root] { root->Release(); }).join();
    EXPECT_EQ(a->GetValueCount(), 1u);
    a->Release();
}

}  // namespace
