// The home folder holds the user's cached files and their names: it and everything below it are
// private to the user, also when an earlier version left it open.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/trace/Trace.h"
#include "support/TempDir.h"

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A permissive umask, so the modes below come from the code, not from the environment.
class HomeFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldMask_ = umask(0);
        setenv("HOME", home_.path().c_str(), 1);
    }
    void TearDown() override { umask(oldMask_); }

    vt::test::TempDir home_;
    mode_t oldMask_ = 0;
};

TEST_F(HomeFolderTest, NewFoldersArePrivate) {
    VTSystemInfo_Initialize("alice");
    char path[VT_HOME_PATH_SIZE];
    VTSystemInfo_GetHomePath(path, "filesys_cache", TRUE);
    const std::string client = home_.path() + "/vantrell";
    for (const std::string& folder :
         {client, client + "/trace", client + "/alice", client + "/alice/filesys_cache"}) {
        EXPECT_EQ(ModeOf(folder), 0700u) << folder;
    }
}

TEST_F(HomeFolderTest, AnOpenHomeFolderIsTightenedAtStart) {
    const std::string client = home_.path() + "/vantrell";
    std::filesystem::create_directories(client + "/bob/filesys_cache/docs");
    std::ofstream(client + "/bob/filesys_cache/docs/a.txt") << "secret";
    std::ofstream(home_.path() + "/outside.txt") << "not ours";
    chmod((home_.path() + "/outside.txt").c_str(), 0644);
    std::filesystem::create_symlink(home_.path() + "/outside.txt", client + "/bob/link");
    for (const char* p : {"", "/bob", "/bob/filesys_cache", "/bob/filesys_cache/docs"}) {
        chmod((client + p).c_str(), 0777);
    }
    chmod((client + "/bob/filesys_cache/docs/a.txt").c_str(), 0666);

    VTSystemInfo_Initialize("bob");
    for (const char* p : {"", "/bob", "/bob/filesys_cache", "/bob/filesys_cache/docs"}) {
        EXPECT_EQ(ModeOf(client + p), 0700u) << p;
    }
    EXPECT_EQ(ModeOf(client + "/bob/filesys_cache/docs/a.txt"), 0600u);
    // A link is not followed out of the home folder.
    EXPECT_EQ(ModeOf(home_.path() + "/outside.txt"), 0644u);
}

}  // namespace
