// Cache names of volume paths: the spelling rules, the names that must never reach the file
// system, and the permissions of what the cache creates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/cloud/FileCacheName.h"
#include "core/os/OS.h"
#include "core/trace/Trace.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

class CacheName : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        VTSystemInfo_Initialize("tester");
        root_ = home_.path() + "/vantrell/tester/filesys_cache";
    }

    // The name, or "<refused>" with the last error checked.
    std::string Name(const char* path, bool isFolder) {
        SetLastError(0);
        char* name = WOSGetFileCacheName(path, isFolder);
        if (name == nullptr) {
            EXPECT_NE(GetLastError(), 0u) << path;
            return "<refused>";
        }
        std::string s = name;
        VTMem_Free(name);
        return s;
    }

    // Entries below the home folder other than the client's own fixed folders.
    size_t EntriesOutsideCache() {
        size_t n = 0;
        for (auto& e : fs::recursive_directory_iterator(home_.path())) {
            const std::string p = e.path().string();
            if (p.rfind(root_, 0) != 0 && p.find("/vantrell") == std::string::npos) ++n;
        }
        return n;
    }

    vt::test::TempDir home_;
    std::string root_;
};

TEST_F(CacheName, SpellingAndRefusals) {
    struct Case {
        const char* path;
        bool isFolder;
        const char* expected;  // below the cache root, or "<refused>"
    } cases[] = {
        {"/a.txt", false, "/a.txt"},
        {"/docs/sub/a.txt", false, "/docs/sub/a.txt"},
        {"/docs/new", true, "/docs/new"},
        {"/", true, "/"},
        {"/x/.DS_Store", false, "/x/PDS_Store"},
        {"/.DS_Store/.DS_Store", false, "/PDS_Store/.DS_Store"},  // first only
        {"/a|b/c|d|e", false, "/a+b/c+d+e"},
        {"/..a/b..", false, "/..a/b.."},  // dots inside names are plain names
        {"/../escape", false, "<refused>"},
        {"/a/../../escape", false, "<refused>"},
        {"/a/..", true, "<refused>"},
        {"/a/./b", false, "<refused>"},
        {"relative", false, "<refused>"},
        {"", false, "<refused>"},
        {"/", false, "<refused>"},
    };
    for (const Case& c : cases) {
        const std::string got = Name(c.path, c.isFolder);
        const std::string want =
            std::string(c.expected) == "<refused>" ? c.expected : root_ + c.expected;
        EXPECT_EQ(got, want) << c.path;
    }
    EXPECT_EQ(EntriesOutsideCache(), 0u);
    EXPECT_FALSE(fs::exists(home_.path() + "/vantrell/tester/escape"));
    EXPECT_FALSE(fs::exists(home_.path() + "/vantrell/escape"));
    // A file's parents are made, the file is not; a folder is made itself.
    EXPECT_TRUE(fs::is_directory(root_ + "/docs/sub"));
    EXPECT_FALSE(fs::exists(root_ + "/docs/sub/a.txt"));
    EXPECT_TRUE(fs::is_directory(root_ + "/docs/new"));
    EXPECT_TRUE(fs::is_directory(root_ + "/a+b"));
}

TEST_F(CacheName, PlantedLinksAreRefused) {
    const std::string outside = home_ / "outside";
    fs::create_directories(outside);
    ASSERT_EQ(Name("/f", true), root_ + "/f");
    ASSERT_EQ(symlink(outside.c_str(), (root_ + "/f/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/target").c_str(), (root_ + "/f/leaf").c_str()), 0);

    EXPECT_EQ(Name("/f/link/a.txt", false), "<refused>");
    EXPECT_EQ(Name("/f/link/deeper/a.txt", false), "<refused>");
    EXPECT_EQ(Name("/f/link", true), "<refused>");
    EXPECT_EQ(Name("/f/leaf", false), "<refused>");  // opening the leaf would follow it
    // The "|" spelling must not open a way around the check.
    EXPECT_EQ(Name("/f/link|/x", false), root_ + "/f/link+/x");
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(CacheName, FoldersArePrivate) {
    const mode_t old = umask(0);  // the folders must not rely on the umask for privacy
    const std::string name = Name("/p/q/r.txt", false);
    umask(old);
    ASSERT_EQ(name, root_ + "/p/q/r.txt");
    for (const std::string& folder : {root_ + "/p", root_ + "/p/q"}) {
        struct stat st;
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    HANDLE h = CreateFile(name.c_str(), VT_ACCESS_READWRITE, 3, nullptr, VT_OPEN_ALWAYS_SYNC);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(WOSMakeCacheFilePrivate(h));
    CloseHandle(h);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
