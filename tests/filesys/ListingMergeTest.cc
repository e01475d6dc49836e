// Merging listing pages into the catalogue, without the network.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ListingTestSupport.h"
#include "core/cloud/CloudErrors.h"
#include "core/scheduler/VTTS.h"

namespace vt::test {
namespace {

// Forwards to the catalogue and records every call that could write or open a transaction.
class RecordingSink : public CatalogueSink {
public:
    // Wraps the real FileMgr and passes every call straight through; only the calls that write or
    // open or close a transaction go through Note, so reads and catalogue locking leave `calls`
    // untouched.
    explicit RecordingSink(FileMgr* mgr) : mgr_(mgr) {}
    // Names of the recorded calls in the order they were made, for example "BeginTrans", "Insert",
    // "EndTrans"; a merge that changed nothing leaves it empty.
    std::vector<std::string> calls;

    void LockCatalogue() override { mgr_->LockCatalogue(); }
    void UnlockCatalogue() override { mgr_->UnlockCatalogue(); }
    bool BeginTrans() override { return Note("BeginTrans", mgr_->BeginTrans()); }
    bool EndTrans() override { return Note("EndTrans", mgr_->EndTrans()); }
    _CLOUDFILEINFO* ListDir(const char* folder, uint64_t* count) override {
        return mgr_->ListDir(folder, count);
    }
    bool GetCloudFileInfo(const char* path, _CLOUDFILEINFO* info) override {
        return mgr_->GetCloudFileInfo(path, info);
    }
    bool InsertFileItem(const char* path, uint64_t state, int64_t runtimeData, uint64_t dirty,
                        uint64_t flag, int8_t inTrans, uint64_t attr, uint64_t size) override {
        return Note("Insert", mgr_->InsertFileItem(path, state, runtimeData, dirty, flag, inTrans,
                                                   attr, size));
    }
    bool UpdateFileItem(const char* path, const char* etag, uint64_t createTime,
                        uint64_t lastUpdate, uint64_t attr, uint64_t size, int8_t inTrans,
                        uint64_t tick) override {
        return Note("Update", mgr_->UpdateFileItem(path, etag, createTime, lastUpdate, attr, size,
                                                   inTrans, tick));
    }
    bool UpdateItemStateEx(const char* path, uint64_t state, int8_t inTrans) override {
        return Note("State", mgr_->UpdateItemStateEx(path, state, inTrans));
    }
    bool UpdateItemUploading(const char* path, uint64_t v, int8_t inTrans) override {
        return Note("Uploading", mgr_->UpdateItemUploading(path, v, inTrans));
    }
    bool UpdateItemNewFileFlag(const char* path, uint64_t v, int8_t inTrans) override {
        return Note("NewFile", mgr_->UpdateItemNewFileFlag(path, v, inTrans));
    }
    bool UpdateItemSyncedOffsetEx(const char* path, uint64_t offset, int8_t inTrans,
                                  uint64_t previous) override {
        return Note("SyncedOffset",
                    mgr_->UpdateItemSyncedOffsetEx(path, offset, inTrans, previous));
    }
    bool DeleteItem(const char* path, int8_t inTrans) override {
        return Note("Delete", mgr_->DeleteItem(path, inTrans));
    }

private:
    // Records the call name whatever the forwarded result was, then hands that result back
    // unchanged so the code under test behaves as it would against the plain manager.
    bool Note(const char* call, bool result) {
        calls.emplace_back(call);
        return result;
    }
    FileMgr* mgr_;
};

using ListingMergeTest = CatalogueFixture;

// Three entries that use both listed time forms, so one page exercises both parsers and a folder
// entry.
const std::vector<Entry> kDocs = {
    {"a.txt", false, "2024-03-01 10:00:00", 10},
    {"b.txt", false, "Fri, 01 Mar 2024 10:00:00 GMT", 20},
    {"sub", true, "2024-03-01 09:00:00", 0},
};

TEST_F(ListingMergeTest, UnchangedRelistingOpensNoTransactionAndWritesNothing) {
    // The folder row must exist first so that the merge can mark it complete; the arguments follow
    // InsertFileItem's order of path, state, runtime data, dirty, flag, inTrans, attributes and
    // size.
    ASSERT_TRUE(mgr_->InsertFileItem("/docs", 0, 1, 0, 0, 1, kCloudAttrFolder, 0));
    ASSERT_EQ(Merge("/docs", {Page(kDocs)}), 0u);
    EXPECT_EQ(Info("/docs").state, kItemStateComplete);
    // Snapshot of the whole catalogue after the first merge, compared again at the end.
    std::vector<std::string> before = Dump();

    // The reading taken here must match the one after the second merge, so the database saw no
    // change from an identical relisting.
    CommitWatch watch(DbPath());
    int version = watch.DataVersion();

    RecordingSink recorder(mgr_.get());
    // The sink is swapped only around the second merge and restored right after it, so the setup
    // writes above are not recorded.
    VTCloud_SetCatalogueSink(&recorder);
    EXPECT_EQ(Merge("/docs", {Page(kDocs)}, 2000), 0u);
    VTCloud_SetCatalogueSink(mgr_.get());

    // The streamed front() runs only when the check fails, that is when calls is not empty, and
    // then names the first write that slipped through.
    EXPECT_TRUE(recorder.calls.empty()) << recorder.calls.front();
    EXPECT_EQ(watch.DataVersion(), version);
    EXPECT_EQ(Dump(), before);
}

TEST_F(ListingMergeTest, FolderCountsAsListedOnlyOnceItsLastPageIsIn) {
    ASSERT_TRUE(mgr_->InsertFileItem("/paged", 0, 1, 0, 0, 1, kCloudAttrFolder, 0));
    // The second argument of Page is the marker; a non-empty marker says more pages follow, so
    // after this page alone the folder must not count as listed.
    ASSERT_EQ(Merge("/paged", {Page({{"a.txt"}, {"b.txt"}}, "b.txt")}), 0u);
    EXPECT_NE(Info("/paged").state, kItemStateComplete) << "one page of several";
    // The same first page followed by a page without a marker: only once the last page is merged
    // does the state reach complete.
    ASSERT_EQ(Merge("/paged", {Page({{"a.txt"}, {"b.txt"}}, "b.txt"), Page({{"c.txt"}})}), 0u);
    EXPECT_EQ(Info("/paged").state, kItemStateComplete);
}

TEST_F(ListingMergeTest, ChangedEntriesAreRefreshedAndNewOnesInserted) {
    ASSERT_EQ(Merge("/docs", {Page(kDocs)}), 0u);
    std::vector<Entry> changed = kDocs;
    // Each of the first two entries changes in one field, size or time, so each field alone must
    // trigger a refresh.
    changed[0].size = 11;                             // size changed
    changed[1].lastModified = "2024-03-02 10:00:00";  // time changed
    changed.push_back({"c.txt", false, "2024-03-03 10:00:00", 5});
    ASSERT_EQ(Merge("/docs", {Page(changed)}, 3000), 0u);

    EXPECT_EQ(Info("/docs/a.txt").size, 11u);
    // The refreshed row carries the tick of the merge that changed it.
    EXPECT_EQ(Info("/docs/a.txt").updateTick, 3000u);
    // The changed time, 2024-03-02 10:00:00 read as UTC, gives 1709337600 + 36000 = 1709373600
    // seconds, stored in milliseconds.
    EXPECT_EQ(Info("/docs/b.txt").lastModified, 1709373600000u);
    EXPECT_EQ(Info("/docs/c.txt").cloudSize, 5u);
    // A listed folder without a Perm field ends up with the no-permission bit beside the folder
    // bit.
    EXPECT_EQ(Info("/docs/sub").attributes, kCloudAttrNoPerm | kCloudAttrFolder);
    // The first Merge call used its default tick; the folder entry was the same in both listings,
    // so its tick was not rewritten.
    EXPECT_EQ(Info("/docs/sub").updateTick, 1000u);  // unchanged since the first listing
}

// Two listings of one folder that both read it before either merged.
TEST_F(ListingMergeTest, OverlappingListingsDoNotDuplicateRows) {
    const std::string page = Page({{"one.txt", false, "2024-03-01 10:00:00", 1}, {"Two", true}});
    // Both hashes start from an empty folder, as if both listings had read the catalogue before
    // either wrote, so neither knows about the other's rows.
    TempDirContentHash first("/race", nullptr, 0);
    TempDirContentHash second("/race", nullptr, 0);
    char* marker = nullptr;
    // The third argument receives the next-page marker; these pages carry none. The fourth is the
    // tick, 1 for the first listing and 2 for the second.
    ASSERT_EQ(client_->ParseListDirResult("/race", page.c_str(), &marker, 1, &first), 0u);
    // The second listing spells the folder "TWO" instead of "Two" and reports size 2: the rows
    // must merge by name regardless of case instead of being inserted twice.
    ASSERT_EQ(
        client_->ParseListDirResult(
            "/race", Page({{"one.txt", false, "2024-03-01 10:00:00", 2}, {"TWO", true}}).c_str(),
            &marker, 2, &second),
        0u);
    uint64_t count = 0;
    _CLOUDFILEINFO* rows = mgr_->ListDir("/race", &count);
    std::set<std::string> names;
    for (uint64_t i = 0; i < count; ++i) names.insert(rows[i].name);
    VTMem_Free(rows);
    EXPECT_EQ(count, 2u);
    // The later listing's spelling wins for the folder, and its size wins for the file.
    EXPECT_EQ(names, (std::set<std::string>{"one.txt", "TWO"}));
    EXPECT_EQ(Info("/race/one.txt").size, 2u);
}

TEST_F(ListingMergeTest, CaseOnlyRenameKeepsTheLocalState) {
    ASSERT_EQ(Merge("/d", {Page({{"Report.txt", false, "2024-03-01 10:00:00", 50}})}), 0u);
    // Local work on the row: complete, 50 bytes synced, and an upload in progress; all of it must
    // survive the rename.
    ASSERT_TRUE(mgr_->UpdateItemState("/d/Report.txt", kItemStateComplete, 1));
    ASSERT_TRUE(mgr_->UpdateItemSyncedOffset("/d/Report.txt", 50, 1, 0));
    ASSERT_TRUE(mgr_->UpdateItemUploading("/d/Report.txt", 1, 1));
    // The cache total is taken here so the rename can be shown not to count the cached bytes a
    // second time.
    const uint64_t total = mgr_->GetCacheTotal();

    // Same file and time, only the case of the name differs; the row must be renamed in place, not
    // dropped and inserted anew.
    ASSERT_EQ(Merge("/d", {Page({{"REPORT.txt", false, "2024-03-01 10:00:00", 50}})}), 0u);
    uint64_t count = 0;
    _CLOUDFILEINFO* rows = mgr_->ListDir("/d", &count);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(rows[0].name, "REPORT.txt");
    EXPECT_EQ(rows[0].state, kItemStateComplete);
    EXPECT_EQ(rows[0].syncedOffset, 50u);
    EXPECT_EQ(rows[0].uploading, 1u);
    EXPECT_EQ(rows[0].size, 50u);
    VTMem_Free(rows);
    EXPECT_EQ(mgr_->GetCacheTotal(), total);
}

TEST_F(ListingMergeTest, LocalWorkSurvivesAndCleanLeftOversGoAfterTheLastPage) {
    // The last page's marker is absent, empty or the text "null".
    const std::pair<const char*, std::string> lastPages[] = {
        {"absent", Page({})},
        {"empty", Page({}, "", ",\"Marker\":\"\"")},
        {"null", Page({}, "null")},
        {"NULL", Page({}, "NULL")},
    };
    for (const auto& [what, lastPage] : lastPages) {
        SCOPED_TRACE(what);
        // A separate folder per variant keeps one run's rows out of the next.
        const std::string folder = std::string("/w-") + what;
        auto at = [&](const char* name) { return folder + "/" + name; };
        ASSERT_EQ(
            Merge(folder.c_str(), {Page({{"clean.txt"}, {"dirty.txt"}, {"up.txt"}, {"new.txt"}})}),
            0u);
        // Three of the four files get one kind of local work each; clean.txt gets none and so may
        // be dropped once the listing ends without it.
        ASSERT_TRUE(mgr_->UpdateItemDirty(at("dirty.txt").c_str(), 1, 1));
        ASSERT_TRUE(mgr_->UpdateItemUploading(at("up.txt").c_str(), 1, 1));
        ASSERT_TRUE(mgr_->UpdateItemNewFileFlag(at("new.txt").c_str(), 1, 1));

        uint64_t count = 0;
        _CLOUDFILEINFO* rows = mgr_->ListDir(folder.c_str(), &count);
        // The hash holds the rows as they are now; ParseListDirResult marks in it what each page
        // lists, so after the last page whatever is still unmarked is a left-over.
        TempDirContentHash hash(folder.c_str(), rows, count);
        char* marker = nullptr;
        ASSERT_EQ(client_->ParseListDirResult(folder.c_str(), Page({{"other.txt"}}, "m1").c_str(),
                                              &marker, 5, &hash),
                  0u);
        // A page with a marker hands back a copy of it, which the caller must free.
        ASSERT_NE(marker, nullptr);
        EXPECT_STREQ(marker, "m1");
        VTMem_Free(marker);
        EXPECT_TRUE(Has(at("clean.txt").c_str())) << "left-overs wait for the last page";

        // The same hash carries over from the first page, so other.txt listed earlier still counts
        // as seen.
        ASSERT_EQ(client_->ParseListDirResult(folder.c_str(), lastPage.c_str(), &marker, 5, &hash),
                  0u);
        // None of the last-page forms hands back a marker, whether it is missing, empty or "null"
        // in either case.
        EXPECT_EQ(marker, nullptr);
        VTMem_Free(marker);
        // Only the clean left-over is removed; every row with dirty, uploading or new-file work
        // stays, and the file listed on the first page is kept too.
        EXPECT_FALSE(Has(at("clean.txt").c_str()));
        for (const char* kept : {"dirty.txt", "up.txt", "new.txt", "other.txt"}) {
            EXPECT_TRUE(Has(at(kept).c_str())) << kept;
        }
    }
}

// A file with local work keeps its local size and time while the cloud still lists the old ones.
TEST_F(ListingMergeTest, LocalEditsSurviveAnUnchangedRelisting) {
    // Each case pairs a label with the FileMgr setter that gives the row that kind of local work,
    // so one loop covers all three.
    const struct {
        const char* flag;
        bool (FileMgr::*set)(const char*, uint64_t, int8_t);
    } cases[] = {{"dirty", &FileMgr::UpdateItemDirty},
                 {"uploading", &FileMgr::UpdateItemUploading},
                 {"new", &FileMgr::UpdateItemNewFileFlag}};
    const std::vector<Entry> listed = {{"a.txt", false, "2024-03-01 10:00:00", 10}};
    constexpr uint64_t kLocalSize = 15;
    constexpr uint64_t kLocalTime = 1767323045000ULL;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        const std::string folder = std::string("/e-") + c.flag;
        const std::string file = folder + "/a.txt";
        ASSERT_EQ(Merge(folder.c_str(), {Page(listed)}), 0u);
        // Calls the chosen setter through the member pointer, setting its flag to 1 inside a
        // transaction.
        ASSERT_TRUE((mgr_.get()->*c.set)(file.c_str(), 1, 1));
        ASSERT_TRUE(mgr_->UpdateItemFileSize(file.c_str(), kLocalSize, 1));
        // A local size and time that differ from what the cloud lists, 15 bytes against 10.
        ASSERT_TRUE(mgr_->UpdateFileLastUpdateTime(file.c_str(), kLocalTime));

        // The relisting reports the old size and time, yet the row keeps the local ones because
        // the flag marks work not yet uploaded.
        ASSERT_EQ(Merge(folder.c_str(), {Page(listed)}, 2000), 0u);
        EXPECT_EQ(Info(file.c_str()).size, kLocalSize);
        EXPECT_EQ(Info(file.c_str()).lastModified, kLocalTime);
    }
}

// What the listing hands to the file system after a page, as (hook, path).
std::vector<std::pair<std::string, std::string>>& ChangeCalls() {
    // A function-local static so the capture-free hook lambdas below can reach it; it keeps its
    // contents across tests and so is cleared in SetUp.
    static std::vector<std::pair<std::string, std::string>> calls;
    return calls;
}

class ListingChangeTest : public CatalogueFixture {
protected:
    void SetUp() override {
        CatalogueFixture::SetUp();
        ChangeCalls().clear();
        // Value-initialized so that any hook not set below stays null.
        VTListingChangeHooks hooks{};
        // The lambdas capture nothing, so they can serve as plain function pointers in the hook
        // table.
        hooks.contentChanged = [](const char* path) {
            ChangeCalls().emplace_back("changed", path);
        };
        hooks.busyItemKept = [](const char* path) { ChangeCalls().emplace_back("kept", path); };
        VTCloud_SetListingChangeHooks(&hooks);
    }
    void TearDown() override {
        // Removes the hooks before the fixture is torn down, so other tests merge without
        // recording here.
        VTCloud_SetListingChangeHooks(nullptr);
        CatalogueFixture::TearDown();
    }
    // Says the cache holds the file's first `bytes`.
    void Cache(const std::string& path, uint64_t bytes) {
        // Writes the synced offset, which is what marks the first `bytes` bytes of the file as
        // cached.
        ASSERT_TRUE(mgr_->UpdateItemSyncedOffset(path.c_str(), bytes, 1, 0));
    }
    static std::vector<Entry> Files(const std::vector<std::string>& names, const char* etag) {
        std::vector<Entry> out;
        // Every file gets the same second and size 5 and differs only by name, so between listings
        // only the version passed as etag can change.
        for (const std::string& n : names) out.push_back({n, false, kSecond, 5, "", etag});
        return out;
    }
    static constexpr const char* kSecond = "2024-03-01 10:00:00";
};

// The service rewrote every file at the same size within the same second: only the version
// tells. The cached clean files (idle or open) are handed over to be fetched again; a dirty
// one keeps its edit, an uncached one only records the version, and the same version listed
// again changes nothing.
TEST_F(ListingChangeTest, NewVersionAtSameSizeAndSecondIsSeen) {
    const std::vector<std::string> names = {"idle.txt", "open.txt", "dirty.txt", "bare.txt"};
    ASSERT_EQ(Merge("/v", {Page(Files(names, "$$1"))}), 0u);
    // bare.txt is left uncached, which is why it only records the new version.
    for (const char* cached : {"/v/idle.txt", "/v/open.txt", "/v/dirty.txt"}) Cache(cached, 5);
    // A runtime value from kCloudFirstLiveRuntime upward marks the file as open here.
    ASSERT_TRUE(mgr_->UpdateItemRuntimeData("/v/open.txt", kCloudFirstLiveRuntime + 40, 1));
    ASSERT_TRUE(mgr_->UpdateItemDirty("/v/dirty.txt", 1, 1));
    // Setting up the rows must not fire any hook; only merges do.
    ASSERT_TRUE(ChangeCalls().empty());

    ASSERT_EQ(Merge("/v", {Page(Files(names, "$$2"))}, 2000), 0u);
    using Call = std::pair<std::string, std::string>;
    // Only the two clean cached files are handed over, in listing order; the dirty and the
    // uncached file produce no call.
    EXPECT_EQ(ChangeCalls(),
              (std::vector<Call>{{"changed", "/v/idle.txt"}, {"changed", "/v/open.txt"}}));
    EXPECT_EQ(Info("/v/bare.txt").changeVersion, VTCloud_ListedETag("$$2"));
    // The dirty row keeps the old version, so a later listing can still compare against it.
    EXPECT_EQ(Info("/v/dirty.txt").changeVersion, VTCloud_ListedETag("$$1"));
    EXPECT_EQ(Info("/v/dirty.txt").dirty, 1u);

    ChangeCalls().clear();
    ASSERT_EQ(Merge("/v", {Page(Files(names, "$$2"))}, 3000), 0u);
    EXPECT_TRUE(ChangeCalls().empty());
    // The third merge ran at tick 3000, but the tick stays at 2000 from the merge that saw the new
    // version.
    EXPECT_EQ(Info("/v/idle.txt").updateTick, 2000u) << "an unchanged version writes nothing";
}

// A version the row never compared (rows from before versions were kept, or reset after the
// client's own upload, which the service lists with a version of its own) is recorded, not
// taken for a change made elsewhere.
TEST_F(ListingChangeTest, VersionAfterOwnUploadIsOnlyRecorded) {
    ASSERT_EQ(Merge("/u", {Page(Files({"mine.txt"}, "$$1"))}), 0u);
    Cache("/u/mine.txt", 5);
    ASSERT_TRUE(mgr_->UpdateItemUploading("/u/mine.txt", 1, 1));
    ASSERT_EQ(Merge("/u", {Page(Files({"mine.txt"}, "$$2"))}, 2000), 0u);
    // While the upload is in progress the listed version is not taken over; the row still holds
    // the first one.
    EXPECT_EQ(Info("/u/mine.txt").changeVersion, VTCloud_ListedETag("$$1")) << "uploading";
    ASSERT_TRUE(mgr_->UpdateItemUploading("/u/mine.txt", 0, 1));

    // Once the upload has ended, the newer version listed meanwhile is only recorded: no change
    // hook fires.
    ASSERT_EQ(Merge("/u", {Page(Files({"mine.txt"}, "$$2"))}, 3000), 0u);
    EXPECT_TRUE(ChangeCalls().empty());
    EXPECT_EQ(Info("/u/mine.txt").changeVersion, VTCloud_ListedETag("$$2"));
    // A further version after the recorded one is compared and counts as a change made elsewhere.
    ASSERT_EQ(Merge("/u", {Page(Files({"mine.txt"}, "$$3"))}, 4000), 0u);
    using Call = std::pair<std::string, std::string>;
    EXPECT_EQ(ChangeCalls(), (std::vector<Call>{{"changed", "/u/mine.txt"}}));
}

// The item of an open file vanished from the service: its row stays for the program holding
// it (and is handed over to be settled at its last close); once closed, the next listing drops
// it. An idle left-over goes at once.
TEST_F(ListingChangeTest, OpenRowsOutliveTheirItemUntilClosed) {
    ASSERT_EQ(Merge("/k", {Page(Files({"open.txt", "idle.txt"}, "$$1"))}), 0u);
    // Opened after the listing read the folder: only the row as it is now tells.
    uint64_t count = 0;
    // The rows are read while the file is still closed, so the hash cannot know it is open.
    _CLOUDFILEINFO* rows = mgr_->ListDir("/k", &count);
    TempDirContentHash hash("/k", rows, count);
    // The open mark is written only after the hash was built; the merge must read the row's
    // current runtime value.
    ASSERT_TRUE(mgr_->UpdateItemRuntimeData("/k/open.txt", kCloudFirstLiveRuntime, 1));
    char* marker = nullptr;
    // An empty page with no marker is the last page, so both files are left-overs at tick 2000.
    ASSERT_EQ(client_->ParseListDirResult("/k", Page({}).c_str(), &marker, 2000, &hash), 0u);
    EXPECT_TRUE(Has("/k/open.txt"));
    EXPECT_FALSE(Has("/k/idle.txt"));
    using Call = std::pair<std::string, std::string>;
    // Only the open row is reported, as kept; the idle row is deleted without a hook.
    EXPECT_EQ(ChangeCalls(), (std::vector<Call>{{"kept", "/k/open.txt"}}));

    // Closing the file clears the runtime value, after which the next empty listing drops the row.
    ASSERT_TRUE(mgr_->UpdateItemRuntimeData("/k/open.txt", kNoRuntimeData, 1));
    ASSERT_EQ(Merge("/k", {Page({})}, 3000), 0u);
    EXPECT_FALSE(Has("/k/open.txt"));
}

TEST_F(ListingMergeTest, RootGetsTrashesQuotaAndHomeStorageButNeverTheHiddenKey) {
    // The two bare keys are folders without a time; the third entry gives Work a permission of 48,
    // and the extra text gives quota, usage and CanWrite for the root.
    const std::string page = Page({{"A91B4B1A-E9A5-45B3-BD29-CE7CF649487C", true},
                                   {"69A884C0-9F3B-4736-AF57-CCA7C3CDC1B8", true},
                                   {"Work", true, "2024-03-01 10:00:00", 0, ",\"Perm\":\"48\""}},
                                  "", ",\"Quota\":\"5\",\"Used\":\"1234\",\"CanWrite\":\"false\"");
    // Set true beforehand, so that false afterwards shows the root listing turned it off.
    VTFileSys_SetHasHomeStorage(true);
    ASSERT_EQ(Merge("/", {page}), 0u);

    uint64_t count = 0;
    _CLOUDFILEINFO* rows = mgr_->ListDir("/", &count);
    std::set<std::string> names;
    for (uint64_t i = 0; i < count; ++i) names.insert(rows[i].name);
    VTMem_Free(rows);
    // ".Trashes" was never listed but is added to the root; one listed key comes back under the
    // name "Files shared with me" and the other does not appear at all.
    EXPECT_EQ(names, (std::set<std::string>{".Trashes", "Files shared with me", "Work"}));
    EXPECT_EQ(Info("/.Trashes").attributes, kCloudAttrSystem);
    // The permission sits in the upper 16 bits above the attribute bits, 72 here and 48 for Work
    // below.
    EXPECT_EQ(Info("/Files shared with me").attributes, (72u << 16) | kCloudAttrFolder);
    EXPECT_EQ(Info("/Work").attributes, (48u << 16) | kCloudAttrFolder);
    EXPECT_FALSE(VTFileSys_HasHomeStorage());
    // The listed quota of 5 is scaled by 2^30, while the used figure is kept as given.
    EXPECT_EQ(client_->m_Quota, 5ull << 30);
    EXPECT_EQ(client_->m_Used, 1234u);
}

TEST_F(ListingMergeTest, IncompleteOrFailedResultsChangeNothing) {
    struct Case {
        const char* what;
        std::string response;
        unsigned int rc;
    };
    // Each case pairs a response with the code Merge must return; every one of them must leave the
    // catalogue as it was.
    const Case cases[] = {
        {"refused", "{\"Success\":\"false\",\"Reason\":\"x\"}", vt_err::kGeneric},
        {"no contents", "{\"Success\":\"true\"}", vt_err::kNotFound},
        {"contents not an array", "{\"Success\":\"true\",\"Contents\":\"x\"}", vt_err::kNotFound},
        {"entries without key, IsFolder or LastModified",
         "{\"Success\":\"True\",\"Contents\":[{\"IsFolder\":\"false\",\"LastModified\":\"\"},"
         "{\"key\":\"k\",\"LastModified\":\"\"},{\"key\":\"k\",\"IsFolder\":\"false\"}, 7]}",
         0},
    };
    std::vector<std::string> before = Dump();
    for (const Case& c : cases) {
        EXPECT_EQ(Merge("/q", {c.response}), c.rc) << c.what;
        EXPECT_EQ(Dump(), before) << c.what;
    }
    // Text that does not parse as JSON fails with a non-zero code.
    EXPECT_NE(Merge("/q", {"not json"}), 0u);
}

// Listed names are single components: anything else would reach outside the folder.
TEST_F(ListingMergeTest, HostileNamesLeaveTheCatalogueUntouched) {
    ASSERT_EQ(Merge("/h", {Page({{"keep.txt", false, "2024-03-01 10:00:00", 3}})}), 0u);
    std::vector<std::string> before = Dump();
    // Every name here other than keep.txt must be skipped; keep.txt repeats the stored entry
    // unchanged so the catalogue sees no change.
    const std::vector<Entry> hostile = {
        {"..", true},
        {".", true},
        {"a/b"},
        {"../x"},
        {"/abs"},
        {""},
        // The drive would take these for a command or a status query of the file manager
        // extension once they are looked up.
        {"budget.xlsx^^^link"},
        {"Q3^^^eoff", true},
        {"report~~~"},
        {"keep.txt", false, "2024-03-01 10:00:00", 3},
    };
    // The page itself still succeeds: bad entries are skipped one by one, not refused as a whole.
    ASSERT_EQ(Merge("/h", {Page(hostile)}), 0u);
    EXPECT_EQ(Dump(), before);
    EXPECT_FALSE(Has("/x"));
    EXPECT_FALSE(Has("/h/a/b"));

    // The same rules hold for root entries carrying team-folder data: a bad name registers no team
    // folder and creates no row.
    std::vector<Entry> rootPage = {
        {"../y", true, "2024-03-01 10:00:00", 0, ",\"SPVendorData\":\"TeamFolder:%2Fevil\""},
        {"T^^^eoff", true, "2024-03-01 10:00:00", 0, ",\"SPVendorData\":\"TeamFolder:%2Fevil\""}};
    ASSERT_EQ(Merge("/", {Page(rootPage)}), 0u);
    EXPECT_EQ(client_->m_TeamFolderCount, 0);
    EXPECT_FALSE(Has("/y"));
    EXPECT_FALSE(Has("/T^^^eoff"));
}

TEST_F(ListingMergeTest, FilesOfOfflineFoldersAreQueuedForSync) {
    // The setting holds folder paths one per line; only /Off is listed.
    ASSERT_TRUE(VTSettings_SetString("OfflineFolders", "/Off\n"));
    const std::vector<Entry> entries = {{"a.txt", false}, {"sub", true}};
    ASSERT_EQ(Merge("/Off", {Page(entries)}), 0u);
    ASSERT_EQ(Merge("/On", {Page(entries)}), 0u);
    // Only the file in /Off is queued: not the subfolder, and nothing from /On.
    ASSERT_EQ(QueuedTasks().size(), 1u);
    EXPECT_EQ(QueuedTasks()[0].first, "SYNCFILEITEM");
    EXPECT_EQ(QueuedTasks()[0].second, "/Off/a.txt");
}

// The file system's own hooks hand the task to the scheduler.
TEST_F(ListingMergeTest, OfflineFilesReachTheSchedulerThroughTheFileSystemHooks) {
    // The scheduler must be running before the hooks are registered and the merge hands it the
    // task.
    ASSERT_EQ(VTTS_Initialize(), 0u);
    VTFileSys_RegisterListingHooks();
    ASSERT_TRUE(VTSettings_SetString("OfflineFolders", "/Off\n"));
    ASSERT_EQ(Merge("/Off", {Page({{"a.txt", false}})}), 0u);
    // The listing queued it already: the same task again is refused as a duplicate.
    EXPECT_EQ(VTTS_AddDefaultTask("SYNCFILEITEM", "/Off/a.txt", "", ""), 0);
    EXPECT_EQ(VTTS_AddDefaultTask("SYNCFILEITEM", "/Off/b.txt", "", ""), 1);
    VTTS_Shutdown();
}

TEST_F(ListingMergeTest, TeamFolderTableHoldsFortyNineEntries) {
    std::vector<Entry> entries;
    // Fifty team folders, one more than the table holds, so T49 is the one left out.
    for (int i = 0; i < 50; ++i) {
        entries.push_back(
            {"T" + std::to_string(i), true, "2024-03-01 10:00:00", 0,
             ",\"SPVendorData\":\"TeamFolder:%2Fowner%2Fteam" + std::to_string(i) + "\""});
    }
    ASSERT_EQ(Merge("/", {Page(entries)}), 0u);
    EXPECT_EQ(client_->m_TeamFolderCount, ZOZEvizo::kMaxTeamFolders);
    // The lookup ignores case and takes the name with or without a leading slash.
    EXPECT_TRUE(client_->IsTeamFolder("/t48"));
    EXPECT_TRUE(client_->IsTeamFolder("T0"));
    EXPECT_FALSE(client_->IsTeamFolder("/T49"));
    // Only the team folder itself matches, not a path inside it.
    EXPECT_FALSE(client_->IsTeamFolder("/T0/x"));
    // The table is full, yet the row for T49 is still written.
    EXPECT_TRUE(Has("/T49")) << "the folder itself is still listed";

    struct Case {
        const char* path;
        const char* local;  // null: no mapping
    };
    // Each case maps a service path to the local path, or to null when no team folder in the table
    // owns it.
    const Case cases[] = {
        {"owner/team3/a/b.txt", "/T3/a/b.txt"},
        {"OWNER/TEAM3", "/T3"},
        {"owner/team30", "/T30"},  // not /T3 followed by "0"
        {"owner/team49/x", nullptr},
        {"elsewhere/x", nullptr},
    };
    for (const Case& c : cases) {
        char* local = client_->GetRelativePath(c.path);
        if (c.local == nullptr) {
            EXPECT_EQ(local, nullptr) << c.path;
        } else {
            EXPECT_STREQ(local, c.local) << c.path;
        }
        // Each non-null result is a fresh allocation the caller must free.
        VTMem_Free(local);
    }
    // With the admin flag set, team folders no longer count and a service path maps straight to a
    // local path with a leading slash.
    client_->m_IsAdmin = true;
    EXPECT_FALSE(client_->IsTeamFolder("/T0"));
    char* admin = client_->GetRelativePath("owner/team3");
    EXPECT_STREQ(admin, "/owner/team3");
    VTMem_Free(admin);
}

TEST_F(ListingMergeTest, RootListingTeamFoldersSpanAllPages) {
    auto team = [](const char* name) {
        return Entry{name, true, "2024-03-01 10:00:00", 0,
                     std::string(",\"SPVendorData\":\"TeamFolder:%2F") + name + "\""};
    };
    ASSERT_EQ(Merge("/", {Page({team("A")}, "next"), Page({team("B")})}), 0u);
    EXPECT_EQ(client_->m_TeamFolderCount, 2);
    EXPECT_TRUE(client_->IsTeamFolder("/A"));
}

TEST_F(ListingMergeTest, AttachedFolderTextIsStoredAndAnnouncedWhenItChanges) {
    const std::string hostId = client_->EnsureHostId();
    // The same SPID goes on all three entries, so what sets them apart is the vendor text: host,
    // kind, and the escaped path.
    const std::string spid = ",\"SPID\":\"5F2D946D-EBE5-45ee-8F6E-EC37E9CDFEB5\"";
    std::vector<Entry> entries = {
        {"Proj", true, "2024-03-01 10:00:00", 0,
         spid + ",\"SPVendorData\":\"" + hostId + ":Local:x:\\/home\\/u\\/proj\""},
        {"Old", true, "2024-03-01 10:00:00", 0,
         spid + ",\"SPVendorData\":\"other-host:Versioned:x:C:\\\\\\\\Users\\\\\\\\old\""},
        {"Nas", true, "2024-03-01 10:00:00", 0,
         spid + ",\"SPVendorData\":\"other-host:NAS:x:\\/mnt:server:share\""},
    };
    // The matching host gives column 1 and the other host 0; the NAS entry is left out of the
    // text.
    ASSERT_EQ(Merge("/", {Page(entries)}), 0u);
    const std::string expected =
        "/home/u/proj\tProj\t1\tLocal\n"
        "C:\\Users\\old\tOld\t0\tVersioned\n";
    ASSERT_EQ(AttachedTexts().size(), 1u);
    // Each line is path, name, host match and kind separated by tabs, with the JSON escapes
    // decoded.
    EXPECT_EQ(AttachedTexts()[0], expected);
    // The same text is kept in settings under LocalFoldersEx; the returned copy must be freed.
    char* stored = VTSettings_GetString("LocalFoldersEx");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::string(stored), expected);
    VTMem_Free(stored);

    // The same listing again produces the same text, so no second announcement is made.
    ASSERT_EQ(Merge("/", {Page(entries)}), 0u);
    EXPECT_EQ(AttachedTexts().size(), 1u) << "an unchanged text is not announced again";
}

// Both forms of a listed time are UTC, whatever the machine's zone.
TEST_F(ListingMergeTest, ListedTimeFormsGiveTheSameInstantInAnyZone) {
    constexpr uint64_t kInstant = 784887151000ULL;  // 1994-11-15 08:12:31 UTC
    for (const char* zone : {"UTC0", "JST-9", "EST5EDT,M3.2.0,M11.1.0"}) {
        // The zone applies only for this loop pass; ScopedTimeZone is destroyed at its end.
        ScopedTimeZone scoped(zone);
        // The first letter of each zone name gives each pass its own folder: U, J and E.
        const std::string folder = std::string("/tz") + zone[0];
        ASSERT_EQ(Merge(folder.c_str(), {Page({{"http", false, "Tue, 15 Nov 1994 08:12:31 GMT", 1},
                                               {"iso", false, "1994-11-15 08:12:31", 1}})}),
                  0u);
        EXPECT_EQ(Info((folder + "/http").c_str()).lastModified, kInstant) << zone;
        EXPECT_EQ(Info((folder + "/iso").c_str()).lastModified, kInstant) << zone;
    }
}

// Small folders are searched by scanning, larger ones through the index; both ignore case.
TEST(TempDirContentHashTest, ScanUpToTenIndexFromElevenBothCaseBlind) {
    for (uint64_t n : {10u, 11u}) {
        // Zeroing the records leaves every field but the name at zero, including mark.
        auto* records = static_cast<_CLOUDFILEINFO*>(VTMem_Allocate(n * sizeof(_CLOUDFILEINFO)));
        memset(records, 0, n * sizeof(_CLOUDFILEINFO));
        for (uint64_t i = 0; i < n; ++i) {
            snprintf(records[i].name, sizeof(records[i].name), "File%llu.txt",
                     static_cast<unsigned long long>(i));
        }
        TempDirContentHash hash("/f", records, n);
        // Ten records are still scanned, eleven switch to the index; the loop checks both sides of
        // that boundary.
        EXPECT_EQ(hash.UsesIndex(), n >= 11) << n;
        for (uint64_t i = 0; i < n; ++i) {
            std::string upper = "FILE" + std::to_string(i) + ".TXT";
            // Looking up the upper-case form must find the very record with the mixed-case name.
            _CLOUDFILEINFO* found = hash.GetRecord(upper.c_str());
            ASSERT_NE(found, nullptr) << n << " " << upper;
            EXPECT_EQ(found, &records[i]);
            // A successful lookup also marks the record as seen, which is how left-overs are told
            // apart later.
            EXPECT_EQ(found->mark, kMarkSeen);
        }
        // A name that is a prefix-like near miss of the stored ones finds nothing.
        EXPECT_EQ(hash.GetRecord("File.txt"), nullptr);
    }
}

TEST(ETagValueTest, NumericMarkersAndHashes) {
    struct Case {
        const char* text;
        unsigned long long value;
    };
    // "$$" followed by digits gives the number; any other text is hashed as value × 33 + byte
    // starting from 0, so "a" is 97, "ab" is 97 × 33 + 98, and "$$" with no digits hashes as 36 ×
    // 33 + 36.
    const Case cases[] = {
        {nullptr, 0},
        {"", 0},
        {"$$123", 123},
        {"$$", (36ull * 33) + 36},
        {"a", 97},
        {"ab", 97ull * 33 + 98},
        {"\xff", 0xFFFFFFFFFFFFFFFFull},  // bytes count as signed
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetETagValue(c.text), c.value) << (c.text ? c.text : "null");
}

}  // namespace
}  // namespace vt::test
