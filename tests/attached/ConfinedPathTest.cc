// Paths from the cloud stay inside the attached folder: unsafe names are refused before anything
// is touched, and a symbolic link inside the folder never leads a write outside.
#include "core/attached/ConfinedPath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

using vt::test::TempDir;
namespace fs = std::filesystem;

// SplitInnerPath takes the path and whether it must begin with a slash, and fills the parts on
// success or a reason on refusal. A path needs exactly one leading slash when one is expected and
// none otherwise, and no part may be empty, "." or "..", hold a backslash, NUL, CR or LF, or be
// 256 characters long.
TEST(ConfinedPath, HostileInnerPathsAreRefused) {
    struct Case {
        std::string path;
        bool leadingSlash;
        std::vector<std::string> parts;  // empty: refused
    } cases[] = {
        {"a.txt", false, {"a.txt"}},
        {"sub dir/b c.docx", false, {"sub dir", "b c.docx"}},
        {"/a/b", true, {"a", "b"}},
        {"..", false, {}},
        {"../../.bashrc", false, {}},
        {"a/../../b", false, {}},
        {"a/..", false, {}},
        {"/../x", true, {}},
        {"/etc/passwd", false, {}},
        {"a/b", true, {}},
        {"//a", true, {}},
        {"", false, {}},
        {"/", true, {}},
        {".", false, {}},
        {"./a", false, {}},
        {"a/./b", false, {}},
        {"a//b", false, {}},
        {"a/", false, {}},
        {"a\\..\\..\\b", false, {}},
        {std::string("a\0/../../b", 10), false, {}},
        {"a\nb", false, {}},
        {"a\rb", false, {}},
        {std::string(256, 'x'), false, {}},
    };
    for (const Case& c : cases) {
        // Seeded with a stale entry so each case proves the output is replaced: a refusal must
        // leave it empty, not holding the old parts.
        std::vector<std::string> parts{"stale"};
        std::string why;
        const bool ok = SplitInnerPath(c.path, c.leadingSlash, &parts, &why);
        EXPECT_EQ(ok, !c.parts.empty()) << "[" << c.path << "] " << why;
        EXPECT_EQ(parts, c.parts) << "[" << c.path << "]";
        if (!ok) {
            EXPECT_FALSE(why.empty()) << c.path;
        }
    }
}

// Two links lead outside, one straight under the root and one under a real folder, so both the
// first step and a deeper step are tried.
TEST(ConfinedPath, LinksInsideTheFolderAreNeverFollowed) {
    TempDir dir;
    const std::string root = dir / "root";
    const std::string outside = dir / "outside";
    fs::create_directories(root + "/real");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, root + "/link");
    fs::create_directory_symlink(outside, root + "/real/deeper");
    UniqueFd rootFd = OpenLocalRoot(root.c_str());
    ASSERT_TRUE(rootFd.valid());

    // Each path reaches a link pointing outside, at the first level or below a real folder;
    // opening fails with ELOOP or ENOTDIR whether or not missing levels may be created.
    for (const std::vector<std::string>& parts :
         std::vector<std::vector<std::string>>{{"link"}, {"link", "new"}, {"real", "deeper", "x"}}) {
        for (bool create : {false, true}) {
            errno = 0;
            UniqueFd fd = OpenDirBeneath(rootFd.get(), parts, parts.size(), create);
            EXPECT_FALSE(fd.valid()) << JoinParts(parts, parts.size());
            EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
        }
    }
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing was made through a link";

    // With create, each missing level is made; without it, a missing first level fails with ENOENT
    // and nothing is created.
    UniqueFd made = OpenDirBeneath(rootFd.get(), {"real", "a", "b"}, 3, true);
    ASSERT_TRUE(made.valid());
    EXPECT_TRUE(fs::is_directory(root + "/real/a/b"));
    UniqueFd missing = OpenDirBeneath(rootFd.get(), {"nope", "x"}, 2, false);
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(root + "/nope"));

    // The root itself must be a folder, not a link to one.
    fs::create_directory_symlink(root, dir / "rootlink");
    EXPECT_FALSE(OpenLocalRoot((dir / "rootlink").c_str()).valid());
    // A relative root path is refused as well.
    EXPECT_FALSE(OpenLocalRoot("relative").valid());
}

}  // namespace
