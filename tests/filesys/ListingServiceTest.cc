// Folder listings against the dev service: paging, re-listing, renames and file information.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "ListingTestSupport.h"
#include "core/cloud/CloudErrors.h"
#include "support/DevCloud.h"

namespace vt::test {
namespace {

using nlohmann::json;

// Exercises the client's folder listing against a local dev service set to serve three entries per
// page, checking what ends up in the local catalogue. Each test seeds the service through its test
// interface, calls the client's ListDir or GetCloudFileInfo, and then reads catalogue rows back
// with Names, Info, Has and Dump. SetUp must start the service and sign in before any test runs,
// and tests are skipped when either fails.
constexpr const char* kAccount = "demo";
constexpr int kPageSize = 3;

class ListingServiceTest : public CatalogueFixture {
protected:
    void SetUp() override {
        CatalogueFixture::SetUp();
        if (HasFatalFailure()) return;
        // The page size is handed to the service as JSON, so with eight files a full listing takes
        // three requests.
        cloud_ = std::make_unique<DevCloud>("{\"pageSize\":" + std::to_string(kPageSize) + "}");
        if (!cloud_->ok()) GTEST_SKIP() << "the dev service did not start";
        // Set before the sign-in and cleared in TearDown before the service is destroyed.
        gZOZEvizo = client_.get();
        unsigned int rc =
            client_->LoginToVantrellCloud(cloud_->baseUrl().c_str(), kAccount, kAccount);
        if (rc != 0) GTEST_SKIP() << "the client cannot sign in to the dev service: " << rc;
    }
    void TearDown() override {
        gZOZEvizo = nullptr;
        cloud_.reset();
        CatalogueFixture::TearDown();
    }

    // A call of the service's test interface; its "ok" member.
    bool Control(const std::string& op, const json& body) {
        return cloud_->Call("POST", op, body).value("ok", false);
    }
    bool Fs(const json& body) { return Control("fs", body); }
    void Put(const std::string& path, const std::string& content, int64_t mtime = 1709287200) {
        ASSERT_TRUE(Fs({{"op", "put"}, {"path", path}, {"content", content}, {"mtime", mtime}}))
            << path;
    }
    void Mkdir(const std::string& path) { ASSERT_TRUE(Fs({{"op", "mkdir"}, {"path", path}})); }

    // Reads the local catalogue rows for the folder rather than asking the service, so it shows
    // only what a listing has stored.
    std::set<std::string> Names(const char* folder) {
        uint64_t count = 0;
        _CLOUDFILEINFO* rows = mgr_->ListDir(folder, &count);
        std::set<std::string> names;
        for (uint64_t i = 0; i < count; ++i) names.insert(rows[i].name);
        VTMem_Free(rows);
        return names;
    }

    std::unique_ptr<DevCloud> cloud_;
};

TEST_F(ListingServiceTest, MultiPageListingIsMergedCompletely) {
    Mkdir("/big");
    std::set<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        std::string name = "f" + std::to_string(i) + ".txt";
        // File i holds i + 1 bytes, so f7.txt is 8 bytes long.
        Put("/big/" + name, std::string(i + 1, 'x'));
        expected.insert(name);
    }
    ASSERT_EQ(client_->ListDir("/big", 30), 0u);
    EXPECT_EQ(Names("/big"), expected);
    // Three pages: the later two name the marker of the page before.
    json pages = cloud_->RequestsTo("jsondir/altpath");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_FALSE(pages[0]["headers"].contains("key-marker"));
    EXPECT_EQ(pages[1]["headers"].value("key-marker", ""), "f2.txt");
    EXPECT_EQ(pages[2]["headers"].value("key-marker", ""), "f5.txt");
    EXPECT_EQ(Info("/big/f7.txt").size, 8u);
    EXPECT_EQ(Info("/big/f7.txt").cloudSize, 8u);

    // Items gone from any page are removed once the last page is in.
    ASSERT_TRUE(Fs({{"op", "delete"}, {"path", "/big/f0.txt"}}));
    ASSERT_TRUE(Fs({{"op", "delete"}, {"path", "/big/f7.txt"}}));
    ASSERT_EQ(client_->ListDir("/big", 30), 0u);
    expected.erase("f0.txt");
    expected.erase("f7.txt");
    EXPECT_EQ(Names("/big"), expected);
}

TEST_F(ListingServiceTest, UnchangedRelistingWritesNothing) {
    Mkdir("/same");
    for (int i = 0; i < 5; ++i) Put("/same/s" + std::to_string(i), "abc");
    // The folder's own row is inserted first so that the relisting has a parent row to update.
    ASSERT_TRUE(mgr_->InsertFileItem("/same", 0, 1, 0, 0, 1, kCloudAttrFolder, 0));
    ASSERT_EQ(client_->ListDir("/same", 30), 0u);
    std::vector<std::string> before = Dump();

    // Both the data version and a full dump must stay equal, so the second listing may not commit
    // even a rewrite of identical values.
    CommitWatch watch(DbPath());
    int version = watch.DataVersion();
    ASSERT_EQ(client_->ListDir("/same", 30), 0u);
    EXPECT_EQ(watch.DataVersion(), version);
    EXPECT_EQ(Dump(), before);
}

TEST_F(ListingServiceTest, CaseOnlyRenameKeepsLocalStateAndDirtyFilesSurvive) {
    Mkdir("/d");
    Put("/d/report.txt", "0123456789");
    Put("/d/draft.txt", "d");
    Put("/d/clean.txt", "c");
    ASSERT_EQ(client_->ListDir("/d", 30), 0u);
    ASSERT_TRUE(mgr_->UpdateItemState("/d/report.txt", kItemStateComplete, 1));
    // An offset of 10 matches the full ten-byte content.
    ASSERT_TRUE(mgr_->UpdateItemSyncedOffset("/d/report.txt", 10, 1, 0));
    ASSERT_TRUE(mgr_->UpdateItemDirty("/d/draft.txt", 1, 1));

    // After the case-only rename, the synced state must follow the new name. draft.txt is dirty
    // locally, so it must outlive its deletion on the service, while clean.txt must go.
    ASSERT_TRUE(Fs({{"op", "rename"}, {"path", "/d/report.txt"}, {"to", "/d/Report.TXT"}}));
    ASSERT_TRUE(Fs({{"op", "delete"}, {"path", "/d/draft.txt"}}));
    ASSERT_TRUE(Fs({{"op", "delete"}, {"path", "/d/clean.txt"}}));
    ASSERT_EQ(client_->ListDir("/d", 30), 0u);

    EXPECT_EQ(Names("/d"), (std::set<std::string>{"Report.TXT", "draft.txt"}));
    _CLOUDFILEINFO renamed = Info("/d/Report.TXT");
    EXPECT_EQ(renamed.state, kItemStateComplete);
    EXPECT_EQ(renamed.syncedOffset, 10u);
    EXPECT_EQ(Info("/d/draft.txt").dirty, 1u);
}

TEST_F(ListingServiceTest, RootShowsTrashesButNeverTheHiddenEntry) {
    Mkdir("/Top");
    ASSERT_EQ(client_->ListDir("/", 30), 0u);
    std::set<std::string> names = Names("/");
    EXPECT_TRUE(names.count(".Trashes"));
    EXPECT_TRUE(names.count("Top"));
    EXPECT_TRUE(names.count("Files shared with me"));
    // Only the presence or absence of each name is checked here.
    EXPECT_FALSE(names.count("A91B4B1A-E9A5-45B3-BD29-CE7CF649487C"));
    EXPECT_TRUE(VTFileSys_HasHomeStorage());
}

TEST_F(ListingServiceTest, FileInformationReadsBothTimeFormsAsUtc) {
    constexpr int64_t kSeconds = 784887151;  // 1994-11-15 08:12:31 UTC
    Put("/t.bin", "12345", kSeconds);
    // A POSIX zone twelve hours ahead of UTC is used to show that the result does not shift with
    // the local zone.
    for (const char* zone : {"UTC0", "NZST-12"}) {
        ScopedTimeZone scoped(zone);
        for (const char* style : {"iso", "http"}) {
            ASSERT_TRUE(Control("settings", {{"lastModifiedStyle", style}}));
            _CLOUDFILEINFO info{};
            ASSERT_EQ(client_->GetCloudFileInfo("/t.bin", &info), 0u) << style;
            EXPECT_EQ(info.size, 5u);
            // lastModified is in milliseconds, hence the product with 1000.
            EXPECT_EQ(info.lastModified, static_cast<uint64_t>(kSeconds) * 1000) << zone << style;
        }
    }
    _CLOUDFILEINFO missing{};
    EXPECT_EQ(client_->GetCloudFileInfo("/none.bin", &missing), vt_err::kNotFound);
}

TEST_F(ListingServiceTest, ListingCutShortLeavesTheFolderUnlistedAndItsRowsInPlace) {
    Mkdir("/cut");
    for (int i = 0; i < 8; ++i) Put("/cut/f" + std::to_string(i) + ".txt", "abc");
    ASSERT_TRUE(mgr_->InsertFileItem("/cut", 0, 1, 0, 0, 1, kCloudAttrFolder, 0));
    // A row the service no longer has: only a listing that saw every page may remove it.
    ASSERT_TRUE(mgr_->InsertFileItem("/cut/zz-gone.txt", 0, 1, 0, 0, 1, 0, 3));
    const std::set<std::string> firstPage = {"f0.txt", "f1.txt", "f2.txt", "zz-gone.txt"};

    // A deadline already passed: the first page is still taken, then the listing stops.
    bool complete = true;
    // Passing the current tick as the deadline means it has already been reached by the time the
    // first page returns.
    ASSERT_EQ(client_->ListDir("/cut", 30, GetTickCount(), &complete), 0u);
    EXPECT_FALSE(complete);
    EXPECT_EQ(Names("/cut"), firstPage);
    EXPECT_NE(Info("/cut").state, kItemStateComplete);
    // Only the first request was made, and it carried no marker.
    EXPECT_EQ(cloud_->RequestsTo("jsondir/altpath").size(), 1u);

    // The connection lost on a later page: success for what came, the folder still unlisted.
    ASSERT_TRUE(cloud_->Fault("/namespace/n.svc/jsondir", "drop", 1, {{"header", "key-marker"}}));
    complete = true;
    ASSERT_EQ(client_->ListDir("/cut", 30, 0, &complete), 0u);
    EXPECT_FALSE(complete);
    EXPECT_NE(Info("/cut").state, kItemStateComplete);
    EXPECT_TRUE(Has("/cut/zz-gone.txt"));

    // With the fault used up, this run sees every page, so the stale row is removed and the folder
    // is marked complete.
    ASSERT_EQ(client_->ListDir("/cut", 30, 0, &complete), 0u);
    EXPECT_TRUE(complete);
    EXPECT_EQ(Info("/cut").state, kItemStateComplete);
    EXPECT_EQ(Names("/cut").size(), 8u);
    EXPECT_FALSE(Has("/cut/zz-gone.txt"));
}

TEST_F(ListingServiceTest, DeadlineCutsAStalledRequestShort) {
    Mkdir("/slow");
    Put("/slow/a.txt", "a");
    // The service holds back its reply to one listing request for 30 s, far past the 500 ms
    // deadline below.
    ASSERT_TRUE(cloud_->Fault("/namespace/n.svc/jsondir", "delay", 1, {{"delayMs", 30000}}));
    const auto start = std::chrono::steady_clock::now();
    bool complete = true;
    EXPECT_NE(client_->ListDir("/slow", 30, GetTickCount() + 500, &complete), 0u);
    EXPECT_FALSE(complete);
    // Not the 30 s the service holds the answer back: about the page's own minimum.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ListingServiceTest, OfflineClientDoesNotList) {
    // Reset afterwards, since a failed EXPECT does not stop the test before the reset line.
    WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 1);
    EXPECT_EQ(client_->ListDir("/", 30), vt_err::kOffline);
    WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 0);
}

}  // namespace
}  // namespace vt::test
