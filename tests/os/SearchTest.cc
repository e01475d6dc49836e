// Directory searches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/os/OS.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

struct Entry {
    uint64_t attributes;
    uint64_t size;
};

// Walks a folder from FindFirstFile, whose first entry is already in data, through FindNextFile
// until it returns 0, keyed by name; a null handle yields an empty map.
std::map<std::string, Entry> List(const std::string& directory) {
    std::map<std::string, Entry> found;
    _tagFINDDATA data{};
    HANDLE h = FindFirstFile(directory.c_str(), &data);
    if (h == nullptr) return found;
    do {
        found[data.cFileName] = Entry{data.dwFileAttributes, data.nFileSize};
    } while (FindNextFile(h, &data));
    EXPECT_EQ(FindClose(h), 1);
    return found;
}

// Five entries are expected: ".", "..", the file, the folder and the full-width name, which is
// listed in its shorter form as two plain letters.
TEST(SearchTest, ListsEveryEntryWithItsAttributes) {
    vt::test::TempDir dir;
    std::ofstream(dir / "a.txt") << "abc";
    fs::create_directory(dir / "sub");
    // Full-width letters: the listing shows their shorter compatibility form.
    std::ofstream(dir / "\xEF\xBC\xA1\xEF\xBC\xA2") << "12345";
    auto found = List(dir.path());
    ASSERT_EQ(found.size(), 5u);
    EXPECT_TRUE(found.count("."));
    EXPECT_EQ(found[".."].attributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(found["a.txt"].attributes, 0u);
    EXPECT_EQ(found["a.txt"].size, 3u);
    EXPECT_EQ(found["sub"].attributes, FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_TRUE(found.count("AB"));
    EXPECT_EQ(found["AB"].size, 5u);
}

// A dangling link cannot be examined; it is left out and the listing goes on, giving twenty files
// plus the two dot entries.
TEST(SearchTest, EntriesThatCannotBeExaminedDoNotEndTheListing) {
    vt::test::TempDir dir;
    constexpr int kFiles = 20;
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(dir / std::string("f").append(std::to_string(i))) << i;
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    auto found = List(dir.path());
    EXPECT_EQ(found.size(), static_cast<size_t>(kFiles) + 2);  // the files, "." and ".."
    EXPECT_FALSE(found.count("dangling"));
}

// FindFirstFile needs a folder: a missing path or a plain file gives null, and the later calls
// fail on a null handle.
TEST(SearchTest, NoSearchOnMissingDirectoryOrFile) {
    vt::test::TempDir dir;
    std::ofstream(dir / "file") << "x";
    _tagFINDDATA data{};
    EXPECT_EQ(FindFirstFile((dir / "missing").c_str(), &data), nullptr);
    EXPECT_EQ(FindFirstFile((dir / "file").c_str(), &data), nullptr);
    EXPECT_EQ(FindNextFile(nullptr, &data), 0);
    EXPECT_EQ(FindClose(nullptr), 0);
}

}  // namespace
