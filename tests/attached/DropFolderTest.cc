// The attached-folder registry: loading the folder list, lookups, name rules, versions and the
// work it queues.
#include "core/attached/DropFolder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/audit/VTAudit.h"
#include "core/os/OS.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/TempDir.h"

namespace {

using vt::test::TempDir;

class DropFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        VTSystemInfo_Initialize("tester");
        VTSettings_Initialize();
        VTAudit_Initialize();
        ASSERT_EQ(VTTS_Initialize(), 0u);
    }
    void TearDown() override {
        VTAttachedFolder_Shutdown();
        VTTS_Shutdown();
    }

    // Helper: a null list leaves LocalFoldersEx unset in this test's fresh home, so the engine
    // starts with no folder list at all. The ASSERT here ends only this helper on failure, not the
    // calling test.
    void StartWith(const char* list) {
        if (list != nullptr) VTSettings_AddOrUpdate("LocalFoldersEx", VT_SETTING_STRING, list);
        VTAttachedFolder_Start();
        ASSERT_EQ(VTAttachedFolder_Started(), 1);
    }

    // Builds an absolute path under the test's home. Such a path is accepted as a root, unlike the
    // home folder itself, which the list test shows being refused.
    std::string Local(const char* name) const { return home_.path() + "/" + name; }

    // Type and para1 of the default task's rows, in order.
    std::vector<std::string> QueuedRows() {
        std::vector<std::string> rows;
        for (DWORD i = 0;; ++i) {
            DWORD index = 0, state = 0;
            char type[VTTS_TEXT_BUFFER_SIZE] = {};
            char para1[VTTS_TEXT_BUFFER_SIZE] = {};
            if (VTTS_GetSubTask(i, &index, &state, type, para1) == 0) break;
            rows.push_back(std::string(type) + " " + para1);
        }
        return rows;
    }

    // gtest builds a new fixture for each test, so each test gets its own temporary home.
    TempDir home_;
};

// Before VTAttachedFolder_Start, each query through the C interface answers 0. A list-change
// notice neither fails nor starts the engine.
TEST_F(DropFolderTest, InterfaceAnswersNothingBeforeTheEngineStarts) {
    _DROPFOLDERITEM item{};
    EXPECT_EQ(VTAttachedFolder_Started(), 0);
    EXPECT_EQ(VTAttachedFolder_IsLocalAttached("/Docs/a"), 0);
    EXPECT_EQ(VTAttachedFolder_GetDropFolderByUri("/Docs/a", &item), 0);
    EXPECT_EQ(VTAttachedFolder_IsFileVersioned("/Docs"), 0);
    EXPECT_EQ(VTAttachedFolder_OnFileChanged("/Docs"), 0);
    VTAttachedFolder_OnAttachFolderChanged("/tmp/x\tDocs\t1\n");
    EXPECT_EQ(VTAttachedFolder_Started(), 0);
}

// Each line holds a root, a name, a flag and optional extra fields. Only Docs and Pics survive.
// Every other line breaks one rule: a NAS entry, a flag of 0, too few fields, a name that is not
// one folder, a relative root, a system folder, the home folder itself, or "/".
TEST_F(DropFolderTest, ListLinesAreTakenOnlyWhenWholeSafeAndAttachedHere) {
    const std::string list = Local("Docs") + "\tDocs\t1\n" +          // taken
                             Local("Nas") + "\tNas\t1\tNAS\n" +       // NAS: skipped
                             Local("Other") + "\tOther\t0\tVersioned\n" +  // another computer
                             Local("Short") + "\tShort\n" +           // too few fields
                             Local("Up") + "\t..\t1\n" +              // not a folder name
                             Local("Deep") + "\ta/b\t1\n" +           // not a top-level name
                             "relative/path\tRel\t1\n" +              // not an absolute root
                             "/etc\tEtc\t1\n" +                         // a system folder
                             home_.path() + "\tHome\t1\n" +            // the home folder
                             "/\tSlash\t1\n" +                          // the whole disk
                             Local("Pics") + "/\tPics\t1\tVersioned";  // trailing "/" dropped
    StartWith(list.c_str());
    _DROPFOLDERITEM item{};
    ASSERT_EQ(VTAttachedFolder_GetDropFolderByUri("/Docs/x", &item), 1);
    EXPECT_STREQ(item.cloudName, "Docs");
    EXPECT_EQ(std::string(item.localPath), Local("Docs"));
    // The sync id is "gsync_" followed by the cloud name, as the other tests also rely on.
    EXPECT_STREQ(item.syncId, "gsync_Docs");
    EXPECT_EQ(item.syncFlag, 1);
    EXPECT_EQ(item.inUse, 1);
    // The Pics line is last and has no closing newline, so it is still parsed. Its root had a
    // trailing "/", which is dropped, so the stored path equals Local("Pics").
    ASSERT_EQ(VTAttachedFolder_GetDropFolderBySyncId("gsync_Pics", &item), 1);
    EXPECT_EQ(std::string(item.localPath), Local("Pics"));
    // Each refused line is probed through its cloud name. "/../a" and "/a/b/c" look up the names
    // ".." and "a".
    for (const char* missing :
         {"/Nas/a", "/Other/a", "/Short/a", "/../a", "/a/b/c", "/Rel/x", "/Etc/x", "/Home/x",
          "/Slash/x"}) {
        EXPECT_EQ(VTAttachedFolder_IsLocalAttached(missing), 0) << missing;
    }
}

// A cloud path names the folder whose name equals its whole first component, compared without
// regard to case. A leading or trailing "/" is optional, and names may contain spaces.
TEST_F(DropFolderTest, FolderOfACloudPathIsTheWholeFirstComponentInAnyCase) {
    StartWith((Local("Docs") + "\tDocs\t1\n" + Local("Archive") + "\tDocs Archive\t1\n").c_str());
    struct Case {
        const char* path;
        const char* folder;  // null: none
    } cases[] = {
        {"/Docs", "Docs"},
        {"/Docs/", "Docs"},
        {"/docs/report.txt", "Docs"},
        {"/DOCS/a/b/c", "Docs"},
        {"Docs/a", "Docs"},
        {"/Docs Archive/a", "Docs Archive"},
        {"/docs archive", "Docs Archive"},
        {"/DocsX/a", nullptr},
        {"/Doc/a", nullptr},
        {"/Docs Archive2/a", nullptr},
        {"/", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        _DROPFOLDERITEM item{};
        const int found = VTAttachedFolder_GetDropFolderByUri(c.path, &item);
        if (c.folder == nullptr) {
            EXPECT_EQ(found, 0) << c.path;
        } else {
            ASSERT_EQ(found, 1) << c.path;
            EXPECT_STREQ(item.cloudName, c.folder) << c.path;
        }
    }
    // Both lines carry flag 1. IsFileVersioned answers 1 for the folder itself or anything in it,
    // and 0 for an unknown name or "/".
    EXPECT_EQ(VTAttachedFolder_IsFileVersioned("/Docs/a"), 1);
    EXPECT_EQ(VTAttachedFolder_IsFileVersioned("/Docs Archive"), 1);
    EXPECT_EQ(VTAttachedFolder_IsFileVersioned("/Doc"), 0);
    EXPECT_EQ(VTAttachedFolder_IsFileVersioned("/"), 0);
    // OnFileChanged reports 1 only when the path falls in an attached folder.
    EXPECT_EQ(VTAttachedFolder_OnFileChanged("/Docs/x"), 1);
    EXPECT_EQ(VTAttachedFolder_OnFileChanged("/Nope/x"), 0);
}

// AddDropFolder compares names without regard to case. The table holds kMaxDropFolders entries,
// and any further add is refused.
TEST_F(DropFolderTest, KnownNamesAndTheFiftyFirstFolderAreRefused) {
    StartWith(nullptr);
    DropFolder* engine = VTAttachedFolder_Engine();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->AddDropFolder("Docs", Local("Docs").c_str(), 1), 1);
    // "DOCS" collides with "Docs", so the add returns 0 and the first attachment keeps its path.
    EXPECT_EQ(engine->AddDropFolder("DOCS", Local("Other").c_str(), 1), 0);
    _DROPFOLDERITEM item{};
    ASSERT_EQ(engine->GetDropFolderByUri("/docs", &item), 1);
    EXPECT_EQ(std::string(item.localPath), Local("Docs")) << "the first attachment stays";
    // With Docs already attached, F1 to F(kMaxDropFolders-1) fill the table exactly. Extra is then
    // one too many.
    for (int i = 1; i < kMaxDropFolders; ++i) {
        const std::string name = "F" + std::to_string(i);
        ASSERT_EQ(engine->AddDropFolder(name.c_str(), Local(name.c_str()).c_str(), 1), 1) << i;
    }
    EXPECT_EQ(engine->AddDropFolder("Extra", Local("Extra").c_str(), 1), 0);
    EXPECT_EQ(VTAttachedFolder_IsLocalAttached("/F49/a"), 1);
    EXPECT_EQ(VTAttachedFolder_IsLocalAttached("/Extra/a"), 0);
    // A new list text from the service: what is attached stays as it is, what the text no
    // longer names is let go, and its name may be attached again.
    VTAttachedFolder_OnAttachFolderChanged(
        (Local("x") + "\tDocs\t1\n" + Local("F1") + "\tF1\t1\n").c_str());
    ASSERT_EQ(engine->GetDropFolderByUri("/docs", &item), 1);
    EXPECT_EQ(std::string(item.localPath), Local("Docs"));
    EXPECT_EQ(VTAttachedFolder_IsLocalAttached("/F1/a"), 1);
    EXPECT_EQ(VTAttachedFolder_IsLocalAttached("/F2/a"), 0);
    EXPECT_EQ(engine->AddDropFolder("F2", Local("F2b").c_str(), 1), 1);
    ASSERT_EQ(engine->GetDropFolderByUri("/F2", &item), 1);
    EXPECT_EQ(std::string(item.localPath), Local("F2b"));
}

// Away is added with a third argument of 0, unlike every other folder here. AddSyncTask returns 0
// for it and queues nothing, so the queue holds only the Docs row.
TEST_F(DropFolderTest, WorkIsQueuedOnlyForFoldersAttachedHere) {
    StartWith((Local("Docs") + "\tDocs\t1\n").c_str());
    DropFolder* engine = VTAttachedFolder_Engine();
    ASSERT_EQ(engine->AddDropFolder("Away", "/elsewhere/Away", 0), 1);
    _DROPFOLDERITEM here{}, away{};
    ASSERT_EQ(VTAttachedFolder_GetDropFolderByUri("/Docs", &here), 1);
    ASSERT_EQ(VTAttachedFolder_GetDropFolderByUri("/Away", &away), 1);
    // para1 of the queued row is the file argument "a.txt", as QueuedRows shows.
    EXPECT_EQ(VTAttachedFolder_AddSyncTask(here, "DROPSYNC", "a.txt", "m", "gsync_Docs"), 1);
    EXPECT_EQ(VTAttachedFolder_AddSyncTask(away, "DROPSYNC", "b.txt", "m", "gsync_Away"), 0);
    EXPECT_EQ(QueuedRows(), std::vector<std::string>{"DROPSYNC a.txt"});
}

// The id is 36 characters long. Shutting down and starting again in the same home must read the
// stored id back rather than make a new one.
TEST_F(DropFolderTest, LocalIdIsMadeOnceAndKept) {
    StartWith(nullptr);
    const std::string first = VTAttachedFolder_Engine()->LocalId();
    EXPECT_EQ(first.size(), 36u);
    VTAttachedFolder_Shutdown();
    StartWith(nullptr);
    EXPECT_EQ(VTAttachedFolder_Engine()->LocalId(), first);
}

TEST_F(DropFolderTest, ExcludedFoldersMatchWholeComponents) {
    // The list mixes a plain path, an empty line, and a path written with backslashes and a
    // trailing "/". All separators are treated alike, and the empty entry matches nothing.
    VTSettings_AddOrUpdate("ExcludedFolderList", VT_SETTING_STRING,
                           "/home/u/Docs/build\n\n\\home\\u\\Docs\\cache/\n");
    StartWith(nullptr);
    struct Case {
        const char* name;
        const char* parent;
        bool excluded;
    } cases[] = {
        {"build", "/home/u/Docs", true},
        {"x.o", "/home/u/Docs/build", true},
        {"build2", "/home/u/Docs", false},
        {"cache", "/home/u/Docs", true},
        {"notes.txt", "/home/u/Docs", false},  // the empty line excludes nothing
        {"C:\\other", "/home/u/Docs", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VTAttachedFolder_IgnoreExcludedFolder(c.name, c.parent), c.excluded ? 1 : 0)
            << c.parent << "/" << c.name;
    }
    // A changed list takes effect only after VTAttachedFolder_SettingChanged. It then replaces the
    // old list rather than adding to it, so "build" is no longer excluded.
    VTSettings_AddOrUpdate("ExcludedFolderList", VT_SETTING_STRING, "/home/u/Docs/notes.txt");
    VTAttachedFolder_SettingChanged();
    EXPECT_EQ(VTAttachedFolder_IgnoreExcludedFolder("notes.txt", "/home/u/Docs"), 1);
    EXPECT_EQ(VTAttachedFolder_IgnoreExcludedFolder("build", "/home/u/Docs"), 0);
}

// IgoreSysTempFile and IgoreTempFile overlap without being equal. "~$" Office names and dot-names
// are both. "~$notes.txt" and ".tmp" are temporary only. Names with "bqx" extensions in any case,
// "_$gtu" and a dot-name after a backslash are system only. Thumbs.db counts in any case.
TEST(DropFolderNames, SystemAndTemporaryFiles) {
    struct Case {
        const char* name;
        bool system;
        bool temp;
    } cases[] = {
        {"~$report.docx", true, true},
        {"~$Budget.XLSX", true, true},
        {"~$notes.txt", false, true},  // not an Office lock file, but local to the drive
        {".DS_Store", true, true},  // the drive keeps dot-names local
        {".hidden.txt", true, true},
        {"file.bqxapply", true, false},
        {"file.BQX123", true, false},
        {"Thumbs.db", true, true},
        {"THUMBS.DB", true, true},
        {"a_$gtu1.txt", true, false},
        {"dir\\.secret", true, false},
        {"scratch.tmp", false, true},
        {"README", false, false},
        {"report.docx", false, false},
        {"photo.jpg", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IgoreSysTempFile(c.name), c.system) << c.name;
        EXPECT_EQ(IgoreTempFile(c.name), c.temp) << c.name;
    }
}

// A version is the count of whole seconds since 1291169200 seconds. Example: 1291169200999 ms
// still gives 0, and one more millisecond gives 1. GetVersionTime maps back to seconds. Versions
// from 2^31 upward are taken as wrapped by 2^32 - 1, so 4294967295 lands on the base again.
TEST(DropFolderNames, VersionsAndPathHash) {
    EXPECT_EQ(GetFileTimeVer(1291169200000ull), 0);
    EXPECT_EQ(GetFileTimeVer(1291169200999ull), 0);
    EXPECT_EQ(GetFileTimeVer(1291169201000ull), 1);
    // 1800000000123 ms is 1800000000 s, so the version is 1800000000 - 1291169200 = 508830800. The
    // 123 ms are dropped.
    EXPECT_EQ(GetFileTimeVer(1800000000123ull), 1800000000 - 1291169200);
    EXPECT_EQ(GetVersionTime(0), 1291169200);
    EXPECT_EQ(GetVersionTime(GetFileTimeVer(1800000000123ull)), 1800000000);
    EXPECT_EQ(GetVersionTime(4294967295LL), 1291169200);  // wrapped back by 2^32 - 1
    EXPECT_EQ(GetVersionTime(2147483648LL), 1291169200 + 2147483648LL - 4294967295LL);
    // GetTickCount is treated as wall-clock milliseconds here. The difference may be 1 because a
    // second can end between the two calls. A value above 500000000 puts "now" more than about
    // 15.8 years past the base.
    const int64_t now = DropFolder::GetCurrentVer();
    EXPECT_GT(now, 500000000);
    EXPECT_LE(now - GetFileTimeVer(GetTickCount()), 1);

    // The values fit h = h*33 + lowercase character, starting at 0, with the leading "/" skipped.
    // "/a" gives 97, and "/AB" gives 97*33 + 98 = 3299.
    EXPECT_EQ(GetVDirNameHash(""), 0u);
    EXPECT_EQ(GetVDirNameHash("/"), 0u);
    EXPECT_EQ(GetVDirNameHash("/a"), 97u);
    EXPECT_EQ(GetVDirNameHash("/AB"), 3299u);
    EXPECT_EQ(GetVDirNameHash("/Docs/Reports/2026/Annual Report Final.docx"), 16344955u);
    // Dropping the leading "/" and changing the case do not change the hash.
    EXPECT_EQ(GetVDirNameHash("Docs/Reports/2026/annual report final.DOCX"), 16344955u);
}

}  // namespace
