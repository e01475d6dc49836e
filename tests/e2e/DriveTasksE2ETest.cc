// The task handlers against the dev service: deleting a folder the cloud holds more of than the
// drive knows, expanding a folder delete into its files, a rename the cloud refuses leaving
// both sides as they were, and a folder queued for a full sync being fetched.
#include <strings.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "DriveE2EFixture.h"
#include "support/AlertLog.h"
#include "core/cloud/CatalogueSink.h"

namespace {
using vt::e2e::DriveE2E;
using vt::e2e::kAccount;
using vt::test::AlertSeen;
using vt::test::CollectAlert;

class DriveTasksE2E : public DriveE2E {
protected:
    void SetUp() override {
        DriveE2E::SetUp();
        VantAlert_SetSink(CollectAlert);
    }
    void TearDown() override {
        cloud_->ClearFaults();
        VantAlert_SetSink(nullptr);
    }
    // A folder tree made on the service by another device: two files at the top, a sub-folder
    // with a file and an empty sub-sub-folder.
    static void MakeTree(const std::string& root) {
        ASSERT_TRUE(cloud_->PutFile(kAccount, root + "/one.txt", "1"));
        ASSERT_TRUE(cloud_->PutFile(kAccount, root + "/two.txt", "2"));
        ASSERT_TRUE(cloud_->PutFile(kAccount, root + "/sub/three.txt", "3"));
        ASSERT_TRUE(cloud_->Act(kAccount, "mkdir", root + "/sub/deeper").value("ok", false));
    }
};

TEST_F(DriveTasksE2E, DeleteOfAFolderTheCloudHoldsMoreOfGoesWithItsContent) {
    MakeTree("/bulky");
    // The drive knows the folder only, not its content: the service answers "not empty".
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    ASSERT_EQ(VTTS_AddDefaultTask("DELETE", "/bulky", nullptr, nullptr), 1);
    EXPECT_TRUE(Disappears("/bulky"));
    EXPECT_FALSE(CloudHas("/bulky/sub/three.txt"));
}

TEST_F(DriveTasksE2E, FolderDeleteExpandsIntoFilesBeforeTheirFolders) {
    MakeTree("/expand");
    ASSERT_TRUE(cloud_->PutFile(kAccount, "/expand-sibling/keep.txt", "stays"));
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    cloud_->ClearRequests();
    ASSERT_EQ(VTTS_AddDefaultTask("CreateDelete", "/expand", nullptr, nullptr), 1);
    EXPECT_TRUE(Disappears("/expand"));
    EXPECT_EQ(Cloud("/expand-sibling/keep.txt").value_or("<missing>"), "stays");
    // Every file went by its own delete, and each folder after what it held.
    std::vector<std::string> deleted;
    for (const auto& r : cloud_->Requests()) {
        if (r.value("method", "") != "DELETE") continue;
        for (const auto& [name, value] : r["headers"].items()) {
            if (strcasecmp(name.c_str(), "x-vant-altpath") == 0) deleted.push_back(vt::test::DecodedHeader(value));
        }
    }
    auto at = [&](const std::string& p) {
        return std::find(deleted.begin(), deleted.end(), p) - deleted.begin();
    };
    const long n = static_cast<long>(deleted.size());
    for (const char* file : {"expand/one.txt", "expand/two.txt", "expand/sub/three.txt"}) {
        EXPECT_LT(at(file), n) << file << " not deleted on its own: "
                               << ::testing::PrintToString(deleted);
    }
    EXPECT_LT(at("expand/sub/three.txt"), at("expand/sub"));
    EXPECT_LT(at("expand/sub/deeper"), at("expand/sub"));
    EXPECT_LT(at("expand/sub"), at("expand"));
    EXPECT_LT(at("expand/one.txt"), at("expand"));
}

TEST_F(DriveTasksE2E, RenameTheCloudRefusesLeavesEverythingAsItWas) {
    ASSERT_EQ(Sh("mkdir -p moves && printf 'shared' > moves/shared.txt"), 0);
    ASSERT_TRUE(Arrives("/moves/shared.txt", "shared"));
    // The service refuses: the file is shared with other people.
    for (const char* call : {"/namespace/n.svc/jsonrename", "/namespace/n.svc/jsonmove"}) {
        ASSERT_TRUE(cloud_->Fault(call, "status", 5,
                                  {{"status", 200}, {"reason", "OPERATION_NOT_ALLOWED_AS_SHARE_FILE"}}));
    }
    errno = 0;
    EXPECT_EQ(rename(Host("/moves/shared.txt").c_str(), Host("/moves/renamed.txt").c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(AlertSeen("Sorry, It is not allowed to move/rename a file/folder that is being "
                          "shard with other people:/moves/shared.txt"))
        << ::testing::PrintToString(vt::test::AlertTexts());
    // The drive shows the old name with its content; the cloud kept it too.
    EXPECT_EQ(ReadHost(Host("/moves/shared.txt")), "shared");
    EXPECT_NE(access(Host("/moves/renamed.txt").c_str(), F_OK), 0);
    cloud_->ClearFaults();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(Cloud("/moves/shared.txt").value_or("<missing>"), "shared");
    EXPECT_FALSE(CloudHas("/moves/renamed.txt"));
    // Allowed again, the same rename goes through.
    ASSERT_EQ(rename(Host("/moves/shared.txt").c_str(), Host("/moves/renamed.txt").c_str()), 0);
    EXPECT_TRUE(Arrives("/moves/renamed.txt", "shared"));
}

TEST_F(DriveTasksE2E, SyncTaskFetchesEveryFileOfAFolder) {
    ASSERT_TRUE(cloud_->PutFile(kAccount, "/offline/a.txt", "alpha"));
    ASSERT_TRUE(cloud_->PutFile(kAccount, "/offline/deep/b.txt", "beta"));
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    ASSERT_EQ(VTTS_AddDefaultTask("CREATESYNCTASK", "/offline", nullptr, nullptr), 1);
    auto cached = [](const char* path) {
        _CLOUDFILEINFO info{};
        return VTFileSys_GetCloudFileInfo(path, &info) == 0 && info.size != 0 &&
               info.syncedOffset == info.size;
    };
    EXPECT_TRUE(Eventually([&] { return cached("/offline/a.txt") && cached("/offline/deep/b.txt"); }));
}

}  // namespace
