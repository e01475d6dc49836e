// Which local folders may be attached, and what the user is told when one may not.
#include "core/attached/AttachRules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The context holds a home folder, the drive's mount point and two attached folders; each case
// either expects no refusal or names a word the refusal message must contain, so the wording
// around that word can change.
TEST(AttachRules, FoldersThatMustNotBeSyncedAreRefusedWithAReason) {
    AttachContext ctx;
    ctx.home = "/home/ann";
    ctx.mountPoints = {"/home/ann/Vazar Oraru"};
    ctx.attachedPaths = {"/home/ann/Docs", "/srv/share/team"};
    struct Case {
        const char* path;
        const char* reason;  // a word of the message; null: allowed
    } cases[] = {
        {"/home/ann/Photos", nullptr},
        {"/home/ann/Docs2", nullptr},           // not inside "Docs"
        {"/home/ann/Vazar Oraru2", nullptr},    // not inside the drive
        {"/data/projects", nullptr},
        {"/tmp/scratch", nullptr},
        {"/", "root folder"},
        {"/home/ann", "home folder itself"},
        {"/home", "contains your home folder"},
        {"/home/ann/vantrell", "own data folder"},
        {"/home/ann/vantrell/ann/filesys_cache", "own data folder"},
        {"/home/ann/Vazar Oraru", "the drive"},
        {"/home/ann/Vazar Oraru/Docs", "the drive"},
        {"/home/ann/Docs", "attached already"},
        {"/home/ann/Docs/sub", "inside the attached folder"},
        {"/etc", "system folder"},
        {"/usr/share/doc", "system folder"},
        {"/var/lib", "system folder"},
        {"/media/ann/USB", "/media"},
        {"/mnt", "/mnt"},
        {"/run/media/ann/disk", "/run/media"},
        {"relative/path", "full path"},
        {"", "full path"},
    };
    // An empty string means the folder may be attached; any other text is the refusal shown to the
    // user.
    for (const Case& c : cases) {
        const std::string why = VTAttachedFolder_AttachRefusal(c.path, ctx);
        if (c.reason == nullptr) {
            EXPECT_EQ(why, "") << c.path;
        } else {
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.path << ": " << why;
        }
    }
    // Around an attached folder or the drive.
    ctx.mountPoints = {"/data/drive/Vazar Oraru"};
    // With the drive mounted deeper, a parent of its mount point is refused as containing it, just
    // as a parent of an attached folder is below.
    EXPECT_NE(VTAttachedFolder_AttachRefusal("/data/drive", ctx).find("contains the drive"),
              std::string::npos);
    ctx.attachedPaths = {"/data/work/Docs"};
    EXPECT_NE(VTAttachedFolder_AttachRefusal("/data/work", ctx).find("contains the attached"),
              std::string::npos);
    // A home folder inside a system folder still holds the user's own folders.
    ctx.home = "/var/home/ann";
    // With home at /var/home/ann, its sub-folders are allowed while /var/lib, beside it, is still
    // refused.
    EXPECT_EQ(VTAttachedFolder_AttachRefusal("/var/home/ann/Docs", ctx), "");
    EXPECT_NE(VTAttachedFolder_AttachRefusal("/var/lib", ctx), "");
}

// Cloud-side names: spaces, digits and non-ASCII letters pass; refused are the empty name, dot
// names, either slash, a control character, a 256-character name and the folder name that
// processed markers are kept under.
TEST(AttachRules, CloudNames) {
    for (const char* good : {"Docs", "Docs Archive", "Fotos 2026", "ü-name"}) {
        EXPECT_EQ(VTAttachedFolder_NameRefusal(good), "") << good;
    }
    for (const std::string& bad :
         {std::string(), std::string("."), std::string(".."), std::string("a/b"),
          std::string("a\\b"), std::string("a\tb"), std::string(256, 'n'),
          std::string("43811DCD-8C5A-4EF9-B903-2EEA9CE88487_Processed")}) {
        EXPECT_NE(VTAttachedFolder_NameRefusal(bad), "") << bad;
    }
}

}  // namespace
