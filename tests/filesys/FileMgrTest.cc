// The file catalogue on a real database in a temporary home folder.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/cloud/CatalogueSink.h"
#include "core/filesys/FileCtrlBlock.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/settings/VTSettings.h"
#include "core/settings/WOSMemSettings.h"
#include "core/trace/Trace.h"
#include "support/TempDir.h"

namespace {

// Used both for the system-info sign-in and in DbPath, so the two must stay the same.
constexpr const char* kUser = "tester";

class FileMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME points at a fresh temporary folder, so settings and the database start empty for
        // each test.
        setenv("HOME", home_.path().c_str(), 1);
        VTSystemInfo_Initialize(kUser);
        ASSERT_TRUE(VTSettings_Initialize());
        Open();
    }
    // Closes the catalogue before the temporary folder is removed.
    void TearDown() override { mgr_.reset(); }

    void Open() {
        mgr_ = std::make_unique<FileMgr>();
        ASSERT_TRUE(mgr_->Initialize());
    }
    // Closes and opens the catalogue again, as a restart of the client does.
    void Restart() {
        // The old manager is destroyed before the new one opens the same database.
        mgr_.reset();
        Open();
    }

    std::string DbPath() const {
        // Must match the path the manager creates; OperationsJoinTheCallersTransaction opens this
        // file directly.
        return home_.path() + "/vantrell/" + kUser + "/filesys/v20_filesys.db";
    }

    _CLOUDFILEINFO Info(const char* path) {
        _CLOUDFILEINFO info{};
        EXPECT_TRUE(mgr_->GetCloudFileInfo(path, &info)) << path;
        return info;
    }

    std::set<std::string> Names(const char* folder) {
        uint64_t count = 0;
        // The manager returns an array that the caller frees; a set is built so the listing order
        // does not matter.
        _CLOUDFILEINFO* rows = mgr_->ListDir(folder, &count);
        std::set<std::string> names;
        for (uint64_t i = 0; i < count; ++i) names.insert(rows[i].name);
        // Freed only when non-null, since an empty listing may return null.
        if (rows != nullptr) VTMem_Free(rows);
        return names;
    }

    bool Insert(const char* path, uint64_t attr = 0, uint64_t size = 0) {
        // A listed row with no runtime data, and the given attributes and size.
        return mgr_->InsertFileItem(path, kItemStateListed, kNoRuntimeData, 0, 0, 1, attr, size);
    }

    vt::test::TempDir home_;
    std::unique_ptr<FileMgr> mgr_;
};

TEST_F(FileMgrTest, PathKeysIgnoreLetterCase) {
    ASSERT_TRUE(Insert("/Docs/Report.txt", 0, 12));
    // The row stored under "/Docs/Report.txt" is found under other letter case.
    EXPECT_EQ(Info("/docs/REPORT.TXT").size, 12u);

    EXPECT_TRUE(mgr_->UpdateItemDirty("/DOCS/report.txt", 1, 1));
    EXPECT_EQ(Info("/Docs/Report.txt").dirty, 1u);
    // The listing gives the name as it was stored, not as the folder was spelled.
    EXPECT_EQ(Names("/DOCS"), (std::set<std::string>{"Report.txt"}));

    EXPECT_TRUE(mgr_->DeleteItem("/docs/report.TXT", 1));
    _CLOUDFILEINFO gone{};
    EXPECT_FALSE(mgr_->GetCloudFileInfo("/Docs/Report.txt", &gone));
}

TEST_F(FileMgrTest, ListDirBindsTheFolderWithOneTrailingSlash) {
    for (const char* path : {"/x", "/a", "/a/b", "/a/c", "/a/c/d", "noslash"}) {
        // "noslash" has no leading slash, so it is a child of no folder.
        ASSERT_TRUE(Insert(path)) << path;
    }
    // Marks /a/c as being deleted; it is still listed below.
    ASSERT_TRUE(mgr_->UpdateItemDeleting("/a/c", 1, 1));

    struct Case {
        const char* folder;
        std::set<std::string> names;
    };
    const Case cases[] = {
        {"/", {"a", "x"}},   // neither "noslash" nor the bookkeeping row
        {"/a", {"b", "c"}},  // the row being deleted is still listed
        {"/a/", {"b", "c"}}, {"/A/C", {"d"}}, {"/b", {}},
    };
    // Only direct children are listed: "/a/c/d" appears under "/a/c" alone, "/A/C" matches
    // regardless of case, and the unknown "/b" gives an empty set.
    for (const Case& c : cases) EXPECT_EQ(Names(c.folder), c.names) << c.folder;
}

TEST_F(FileMgrTest, RestartResetsEveryRuntimeDataAndRebuildsBlocks) {
    ASSERT_TRUE(mgr_->InsertFileItem("/a.txt", kItemStateComplete, 4242, 1, 0, 1, 0, 9));
    ASSERT_TRUE(Insert("/b.txt"));
    FileCtrlBlock* first = mgr_->GetExistingFCB("/b.txt");
    ASSERT_NE(first, nullptr);
    // A live block's identity is stored in the row's runtime data, and each identity is at least
    // kFirstBlockIdentity.
    EXPECT_GE(Info("/b.txt").runtimeData, static_cast<uintptr_t>(kFirstBlockIdentity));

    Restart();
    for (const char* path : {"/a.txt", "/b.txt", kTotalSizeKey}) {
        // Every row, the bookkeeping row included, is reset to 1 at start-up.
        EXPECT_EQ(Info(path).runtimeData, 1u) << path;
    }
    FileCtrlBlock* rebuilt = mgr_->GetExistingFCB("/a.txt");
    ASSERT_NE(rebuilt, nullptr);
    // The block is built from the row's stored dirty flag, state and size, not from any block that
    // existed before the restart.
    EXPECT_TRUE(rebuilt->m_FoundNotCreated);
    EXPECT_EQ(rebuilt->m_Dirty, 1u);
    EXPECT_EQ(rebuilt->m_State, kItemStateComplete);
    EXPECT_EQ(rebuilt->m_FileSize, 9u);
    rebuilt->Release();
    first->Release();
}

TEST_F(FileMgrTest, GetExistingFCBHandsOutOnlyLiveBlocks) {
    ASSERT_TRUE(Insert("/live"));
    ASSERT_TRUE(Insert("/gone"));
    ASSERT_TRUE(Insert("/stale"));
    ASSERT_TRUE(mgr_->UpdateItemDeleting("/gone", 1, 1));
    // An identity whose block no longer exists (no such block was ever made here).
    ASSERT_TRUE(mgr_->UpdateItemRuntimeData("/stale", 900000, 1));

    FileCtrlBlock* created = mgr_->GetExistingFCB("/live");
    ASSERT_NE(created, nullptr);
    EXPECT_TRUE(created->m_FoundNotCreated);
    // A newly made block's identity is written into its row.
    EXPECT_EQ(Info("/live").runtimeData, static_cast<uintptr_t>(created->Identity()));

    // The same block is returned under any letter case, and it is marked as found.
    FileCtrlBlock* again = mgr_->GetExistingFCB("/LIVE");
    EXPECT_EQ(again, created);
    EXPECT_FALSE(again->m_FoundNotCreated);

    // A row being deleted gets no block, just like a missing row.
    EXPECT_EQ(mgr_->GetExistingFCB("/gone"), nullptr);
    EXPECT_EQ(mgr_->GetExistingFCB("/missing"), nullptr);

    FileCtrlBlock* fresh = mgr_->GetExistingFCB("/stale");
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->m_FoundNotCreated);
    // A stale identity is replaced by a new block with its own identity.
    EXPECT_NE(fresh->Identity(), 900000);
    fresh->Release();
    created->Release();
}

TEST_F(FileMgrTest, SyncedOffsetUpdatesKeepTheCacheTotal) {
    ASSERT_TRUE(Insert("/f"));
    struct Step {
        const char* path;
        uint64_t offset;
        uint64_t previous;
        uint64_t total;
    };
    // The total moves by offset minus previous: 0 to 100 adds 100, 100 to 40 subtracts 60, and 40
    // to 40 adds nothing.
    const Step steps[] = {
        {"/f", 100, 0, 100},
        {"/f", 40, 100, 40},  // a smaller offset subtracts
        {"/f", 40, 40, 40},
        {kTotalSizeKey, 5000, 0, 40},  // the bookkeeping row is not counted
        {"##totalsize##", 7000, 5000, 40},
    };
    for (const Step& s : steps) {
        EXPECT_TRUE(mgr_->UpdateItemSyncedOffset(s.path, s.offset, 1, s.previous));
        EXPECT_EQ(mgr_->GetCacheTotal(), s.total) << s.path << " " << s.offset;
    }
    EXPECT_EQ(Info("/f").syncedOffset, 40u);
    // The total read at start-up is the bookkeeping row's value.
    Restart();
    // The total is reloaded from the bookkeeping row, which last held 7000, not recomputed from
    // /f's 40.
    EXPECT_EQ(mgr_->GetCacheTotal(), 7000u);
}

TEST_F(FileMgrTest, ListingRefreshLeavesLocalStateAlone) {
    ASSERT_TRUE(mgr_->InsertFileItem("/w.doc", kItemStatePartial, kNoRuntimeData, 1, 0, 1, 0, 3));
    ASSERT_TRUE(mgr_->UpdateItemUploading("/w.doc", 1, 1));
    ASSERT_TRUE(mgr_->UpdateItemNewFileFlag("/w.doc", 1, 1));
    ASSERT_TRUE(mgr_->UpdateItemSyncedOffsetEx("/w.doc", 77, 1, 0));

    // A listing refresh rewrites only what the service lists: version, times, attributes, size and
    // update tick.
    ASSERT_TRUE(mgr_->UpdateFileItem("/w.doc", "etag", 1000, 2000, 0x80000000, 555, 1, 31));
    _CLOUDFILEINFO info = Info("/w.doc");
    EXPECT_EQ(info.state, kItemStatePartial);
    EXPECT_EQ(info.dirty, 1u);
    EXPECT_EQ(info.uploading, 1u);
    EXPECT_EQ(info.newFile, 1u);
    EXPECT_EQ(info.syncedOffset, 77u);
    // The listed version is kept (tagged apart from the local markers); a listing without one
    // leaves the plain marker 10.
    EXPECT_EQ(info.changeVersion, VTCloud_ListedETag("etag"));
    EXPECT_TRUE(VTCloud_IsListedETag(info.changeVersion));
    EXPECT_EQ(info.createTime, 1000u);
    EXPECT_EQ(info.lastModified, 2000u);
    EXPECT_EQ(info.attributes, 0x80000000u);
    EXPECT_EQ(info.size, 555u);
    // The listed size is written both as the size and as the cloud size.
    EXPECT_EQ(info.cloudSize, 555u);
    EXPECT_EQ(info.updateTick, 31u);
    ASSERT_TRUE(mgr_->UpdateFileItem("/w.doc", nullptr, 1000, 2000, 0x80000000, 555, 1, 32));
    EXPECT_EQ(Info("/w.doc").changeVersion, 10u);
}

TEST_F(FileMgrTest, UploadingClearedAlsoClearsNewFileAndMovesTheVersion) {
    ASSERT_TRUE(Insert("/n"));
    ASSERT_TRUE(mgr_->UpdateItemNewFileFlag("/n", 1, 1));
    uint32_t before = VTFileSys_GetChangeVer();
    // Clearing uploading also clears the new-file flag and moves the file system's change version.
    ASSERT_TRUE(mgr_->UpdateItemUploading("/n", 0, 1));
    EXPECT_EQ(Info("/n").newFile, 0u);
    EXPECT_NE(VTFileSys_GetChangeVer(), before);

    // The change-version column does not exist: the call fails and changes nothing.
    EXPECT_FALSE(mgr_->UpdateItemChangeVer("/n", 99, 1));
}

TEST_F(FileMgrTest, SyncOnCloseWritesBackAndGrowsTheSize) {
    ASSERT_TRUE(mgr_->InsertFileItem("/c", kItemStateCreated, 4000, 1, 0, 1, 0, 10));
    // Writes the synced offset 64, uploading 1, dirty 0 and the complete state; the size grows
    // from 10 to 64 because the offset passed it.
    EXPECT_TRUE(mgr_->SyncOnClose("/c", 64, 1, 0, kItemStateComplete, 10));
    _CLOUDFILEINFO info = Info("/c");
    EXPECT_EQ(info.syncedOffset, 64u);
    EXPECT_EQ(info.uploading, 1u);
    EXPECT_EQ(info.dirty, 0u);
    EXPECT_EQ(info.state, kItemStateComplete);
    EXPECT_EQ(info.runtimeData, 1u);
    EXPECT_EQ(info.size, 64u);

    // Marking an item uncached keeps its size.
    EXPECT_TRUE(mgr_->SyncOnClose("/c", 0, 0, 0, 0, 0));
    EXPECT_EQ(Info("/c").size, 64u);
    // A path with no row fails.
    EXPECT_FALSE(mgr_->SyncOnClose("/none", 1, 0, 0, 0, 0));
}

TEST_F(FileMgrTest, RowChangesDropTheCachedItemInformation) {
    ASSERT_TRUE(Insert("/a/b"));
    ASSERT_TRUE(Insert("/top"));
    // Cached item information is keyed by name with its folder as the tag.
    WOSMemSettingsSet("b", "cached", "/a");
    WOSMemSettingsSet("top", "cached", "/");
    ASSERT_TRUE(mgr_->UpdateFileItem("/a/b", "", 1, 2, 0, 3, 1, 4));
    ASSERT_TRUE(mgr_->UpdateItemState("/top", 2, 1));
    // Both row changes removed their item's cached entry, so each lookup returns null.
    for (auto [name, tag] : {std::pair{"b", "/a"}, std::pair{"top", "/"}}) {
        char* value = WOSMemSettingsGet(name, tag);
        EXPECT_EQ(value, nullptr) << name;
        VTMem_Free(value);
    }
}

// An operation that asks for its own transaction inside a caller's transaction joins it, so
// the caller's rows become visible only at its EndTrans.
TEST_F(FileMgrTest, OperationsJoinTheCallersTransaction) {
    // The catalogue lock is held across the caller's BeginTrans..EndTrans.
    mgr_->LockCatalogue();
    ASSERT_TRUE(mgr_->BeginTrans());
    ASSERT_TRUE(mgr_->InsertFileItem("/t1", 0, 1, 0, 0, 0, 0, 0));
    // Each insert would otherwise open its own transaction, but it joins the caller's.
    ASSERT_TRUE(mgr_->InsertFileItem("/t2", 0, 1, 0, 0, 1, 0, 0));

    sqlite3* other = nullptr;
    // A second connection opened straight on the database file sees only committed rows.
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &other), SQLITE_OK);
    auto visibleRows = [other] {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(other, "SELECT count(*) FROM FileSysFiles WHERE FileName LIKE '/t%'", -1,
                           &s, nullptr);
        // -1 marks a query that returned no row, so it cannot pass as a count.
        int rows = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
        sqlite3_finalize(s);
        return rows;
    };
    // Neither insert is visible before EndTrans.
    EXPECT_EQ(visibleRows(), 0);
    EXPECT_TRUE(mgr_->EndTrans());
    mgr_->UnlockCatalogue();
    EXPECT_EQ(visibleRows(), 2);
    sqlite3_close(other);
}

TEST_F(FileMgrTest, OfflineFoldersArePrefixesOfTheSetting) {
    // Entries are separated by newlines; the empty line between them is skipped.
    ASSERT_TRUE(VTSettings_SetString("OfflineFolders", "/Photos\n\n/Music/Live\n"));
    struct Case {
        const char* path;
        bool offline;
    };
    const Case cases[] = {
        {"/Photos", true},    {"/photos/2014/a.jpg", true},
        {"/PhotosOld", true}, {"/Music/Live/x", true},
        {"/Music", false},    {"/Other", false},
        {"/", false},         {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(VTFileSys_IsOfflined(c.path), c.offline) << c.path;
}

}  // namespace
