// Path conversion: blanks trimmed where a name cannot carry them, and a name typed in another
// Unicode normal form resolved to the form the catalogue holds.
#include <gtest/gtest.h>

#include <set>

#include "drive/PathConvert.h"
#include "drive/ProcessName.h"

namespace {

TEST(TrimeUri, RemovesBlanksAtNameEdgesOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a b /c d ", "/a b/c d"}, {" /x", "/x"}, {"/  lead/trail  ", "/lead/trail"},
        {"/in  ner", "/in  ner"},   {"/", "/"},    {"/ ", "/"},
    };
    for (const auto& c : cases) {
        std::string p = c.in;
        TrimeUri(p);
        EXPECT_EQ(p, c.out) << "'" << c.in << "'";
    }
}

TEST(GetStringData, ResolvesTheStoredNormalForm) {
    const std::string nfc = "/Caf\xC3\xA9/r\xC3\xA9sum\xC3\xA9.txt";     // precomposed
    const std::string nfd = "/Cafe\xCC\x81/re\xCC\x81sume\xCC\x81.txt";  // decomposed
    // Stored decomposed, asked for precomposed.
    std::set<std::string> stored = {"/Cafe\xCC\x81", nfd};
    auto exists = [&](const std::string& p) { return stored.count(p) > 0; };
    EXPECT_EQ(GetStringData(nfc, exists), nfd);
    // Stored precomposed, asked for decomposed.
    stored = {"/Caf\xC3\xA9", nfc};
    EXPECT_EQ(GetStringData(nfd, exists), nfc);
    // A compatibility form is tried too: a ligature typed where the catalogue holds letters.
    stored = {"/file.txt"};
    EXPECT_EQ(GetStringData("/\xEF\xAC\x81le.txt", exists), "/file.txt");
    // A new name keeps the bytes the program gave, even where a compatibility form differs.
    stored.clear();
    EXPECT_EQ(GetStringData("/x\xC2\xB2", exists), "/x\xC2\xB2");
    // "?" cannot reach the service; ASCII paths are trimmed without asking the catalogue.
    EXPECT_EQ(GetStringData("/what? ", [](const std::string&) -> bool { return false; }), "/what_");
    // The status suffix stays behind the resolved name.
    stored = {nfd.substr(0, nfd.find('/', 1))};
    EXPECT_EQ(GetStringData("/Caf\xC3\xA9~~~", exists), "/Cafe\xCC\x81~~~");
}

TEST(ProcessName, NamesThisProcessAndKnowsTheSpecialOnes) {
    EXPECT_EQ(InternalGetCurrentProcessName(getpid()), "vt_drive_mount_test");
    EXPECT_TRUE(IsPreviewProcess("nautilus"));
    EXPECT_TRUE(IsPreviewProcess("tumblerd"));
    EXPECT_TRUE(IsPreviewProcess("quicklookd"));
    EXPECT_FALSE(IsPreviewProcess("cat"));
    EXPECT_TRUE(IsScannerProcess("clamd"));
    EXPECT_TRUE(IsIgnoredDaemon("BDLDaemon"));
    EXPECT_FALSE(IsIgnoredDaemon("cp"));
}

}  // namespace
