// The drive and the service meeting: changes made elsewhere show up, previewers do not pull
// whole files down, and the service refusing or failing never costs the user their content.
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "DriveE2EFixture.h"
#include "support/AlertLog.h"
#include "core/cloud/CatalogueSink.h"

namespace {
using vt::e2e::BinaryContent;
using vt::e2e::DriveE2E;
using vt::e2e::kAccount;
using vt::e2e::ServiceGenerated;
using vt::test::AlertSeen;
using vt::test::CollectAlert;

constexpr auto kStaleLimit = std::chrono::seconds(60);
constexpr uint64_t kGiB = 1ull << 30;

class DriveCloudE2E : public DriveE2E {
protected:
    void SetUp() override {
        DriveE2E::SetUp();
        VantAlert_SetSink(CollectAlert);
    }
    void TearDown() override {
        cloud_->ClearFaults();
        VantAlert_SetSink(nullptr);
    }
    // Requests for file content (download transfers) recorded since the last clear.
    static size_t ContentRequests() {
        size_t n = 0;
        for (const auto& r : cloud_->Requests()) {
            if (r["path"].get<std::string>().rfind("/content/", 0) == 0) ++n;
        }
        return n;
    }
    // Runs `program` under the name `name` (a copy of it, so /proc shows that name) with the
    // arguments; its exit status.
    static int RunAs(const std::string& name, const std::string& program,
                     const std::string& args) {
        const std::string copy = home_->path() + "/" + name;
        std::error_code ec;
        std::filesystem::copy_file(program, copy, std::filesystem::copy_options::skip_existing,
                                   ec);
        chmod(copy.c_str(), 0755);
        return std::system(("'" + copy + "' " + args + " >/dev/null 2>&1").c_str());
    }
};

TEST_F(DriveCloudE2E, ChangesMadeElsewhereShowAfterTheFolderGoesStale) {
    ASSERT_EQ(Sh("mkdir -p other && printf 'version one' > other/keep.txt && "
                 "printf 'y' > other/old-name.txt && printf 'x' > other/gone.txt"),
              0);
    ASSERT_TRUE(Arrives("/other/keep.txt", "version one"));
    ASSERT_TRUE(Arrives("/other/old-name.txt", "y"));
    ASSERT_TRUE(Arrives("/other/gone.txt", "x"));
    // Cached here, and held open the way an editor holds a file.
    ASSERT_EQ(ReadHost(Host("/other/keep.txt")), "version one");
    const int held = open(Host("/other/keep.txt").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // Times of items are kept in whole seconds: the other device's change comes in a later one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    // Another device: a new file, the same file with new content of the same length, a rename
    // and a delete.
    ASSERT_TRUE(cloud_->PutFile(kAccount, "/other/new.txt", "created elsewhere"));
    ASSERT_TRUE(cloud_->PutFile(kAccount, "/other/keep.txt", "VERSION TWO"));
    ASSERT_TRUE(cloud_->Act(kAccount, "rename", "/other/old-name.txt", {{"to", "/other/new-name.txt"}})
                    .value("ok", false));
    ASSERT_TRUE(cloud_->Act(kAccount, "delete", "/other/gone.txt").value("ok", false));

    auto names = [] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(Host("/other"))) {
            out.push_back(e.path().filename());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> want = {"keep.txt", "new-name.txt", "new.txt"};
    std::vector<std::string> seen;
    EXPECT_TRUE(Eventually(
        [&] {
            seen = names();
            return seen == want;
        },
        kStaleLimit))
        << "listed: " << ::testing::PrintToString(seen);
    EXPECT_EQ(ReadHost(Host("/other/new.txt")), "created elsewhere");
    EXPECT_EQ(ReadHost(Host("/other/new-name.txt")), "y");
    std::string content;
    EXPECT_TRUE(Eventually(
        [&] {
            content = ReadHost(Host("/other/keep.txt"));
            return content == "VERSION TWO";
        },
        kStaleLimit))
        << "keep.txt reads \"" << content << "\"";
    close(held);
}

TEST_F(DriveCloudE2E, PreviewersDoNotDownloadUncachedFiles) {
    // One file above the preview size (2 MiB by default) and one below it.
    const std::string large = ServiceGenerated(3u << 20);
    const std::string small = ServiceGenerated(100 * 1024);
    ASSERT_TRUE(cloud_->Act(kAccount, "mkdir", "/photos").value("ok", false));
    ASSERT_TRUE(
        cloud_->Act(kAccount, "put", "/photos/large.jpg", {{"size", large.size()}}).value("ok", false));
    ASSERT_TRUE(
        cloud_->Act(kAccount, "put", "/photos/small.jpg", {{"size", small.size()}}).value("ok", false));
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    ASSERT_EQ(Sh("ls -l photos >/dev/null"), 0);
    cloud_->ClearRequests();

    // A thumbnailer and a file manager are turned away from the uncached large file; nothing of
    // it is fetched, now or in the background.
    EXPECT_NE(RunAs("tumblerd", "/bin/cat", "'" + Host("/photos/large.jpg") + "'"), 0);
    EXPECT_NE(RunAs("nautilus", "/bin/cat", "'" + Host("/photos/large.jpg") + "'"), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(ContentRequests(), 0u);

    // The small one is turned away too, but fetched in the background; then previews work.
    EXPECT_NE(RunAs("tumblerd", "/bin/cat", "'" + Host("/photos/small.jpg") + "'"), 0);
    EXPECT_TRUE(Eventually([&] {
        return RunAs("tumblerd", "/bin/cat", "'" + Host("/photos/small.jpg") + "'") == 0;
    }));
    // Any other program reads the large file as usual.
    EXPECT_TRUE(ReadHost(Host("/photos/large.jpg")) == large);
}

TEST_F(DriveCloudE2E, FullQuotaRefusesGrowthWithENOSPCAndKeepsWhatWasWritten) {
    constexpr size_t kRoom = 100 * 1024;
    // The service counts what it stores on top of "used".
    ASSERT_TRUE(cloud_->SetAccount(kAccount, {{"quota", 1}, {"used", 0}}));
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    unsigned long long total = 0, stored = 0;
    VTFileSys_GetQuota(&total, &stored);
    ASSERT_EQ(total, kGiB);
    ASSERT_TRUE(cloud_->SetAccount(kAccount, {{"quota", 1}, {"used", kGiB - kRoom - stored}}));
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(drive_->mountPoint().c_str(), &vfs), 0);
    EXPECT_LE(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize, kRoom);

    const std::string chunk = BinaryContent(32 * 1024);
    const int fd = open(Host("/full.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string accepted;
    int error = 0;
    for (int i = 0; i < 8 && error == 0; ++i) {
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n < 0) {
            error = errno;
        } else {
            accepted.append(chunk.data(), static_cast<size_t>(n));
        }
    }
    close(fd);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_GT(accepted.size(), 0u);
    EXPECT_LE(accepted.size(), kRoom);
    // What fitted is kept and uploaded.
    EXPECT_EQ(ReadHost(Host("/full.bin")), accepted);
    EXPECT_TRUE(Arrives("/full.bin", accepted));
    cloud_->SetAccount(kAccount, {{"quota", 5}, {"used", 0}});
    VTFileSys_RefreshDir("/", 30);
}

TEST_F(DriveCloudE2E, RefusedPermissionGivesEACCESOrKeepsTheContent) {
    // A file the service refuses to take: the upload is dropped with a message, the content
    // stays readable here.
    ASSERT_TRUE(cloud_->Call("POST", "deny", {{"user", kAccount}, {"path", "/locked.txt"}})
                    .value("ok", false));
    WriteHost(Host("/locked.txt"), "mine");
    EXPECT_TRUE(Eventually(
        [] { return AlertSeen("Sorry, you don't have permission to write to file:/locked.txt"); }))
        << "no permission message";
    EXPECT_FALSE(CloudHas("/locked.txt"));
    EXPECT_EQ(ReadHost(Host("/locked.txt")), "mine");

    // An account that may not write at the top: creating there fails with EACCES at once.
    ASSERT_TRUE(cloud_->SetAccount(kAccount, {{"canWrite", false}}));
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    errno = 0;
    const int fd = open(Host("/not-allowed.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    if (fd >= 0) close(fd);
    cloud_->SetAccount(kAccount, {{"canWrite", true}});
    VTFileSys_RefreshDir("/", 30);
}

TEST_F(DriveCloudE2E, ServiceUnreachableMidWriteKeepsTheFileDirtyUntilItIsBack) {
    // The product waits "FailedTaskRetryTimeout" (two minutes) before it retries failed
    // uploads; the test 15 seconds, longer than its outage: a retry that fails again parks the
    // upload for half an hour.
    OnSettingChange(nullptr, "FailedTaskRetryTimeout", 0, "15");
    const std::string content = BinaryContent(2u << 20);
    const size_t half = content.size() / 2;
    const int fd = open(Host("/offline.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), half), static_cast<ssize_t>(half));
    // The service goes away: every call and transfer is dropped without an answer.
    for (const char* prefix : {"/namespace", "/upload", "/filesvr", "/storage", "/content"}) {
        ASSERT_TRUE(cloud_->Fault(prefix, "drop", 100000));
    }
    ASSERT_EQ(write(fd, content.data() + half, content.size() - half),
              static_cast<ssize_t>(content.size() - half));
    EXPECT_EQ(fsync(fd), 0);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(ReadHost(Host("/offline.bin")), content);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_FALSE(CloudHas("/offline.bin"));
    _CLOUDFILEINFO info{};
    ASSERT_EQ(VTFileSys_GetCloudFileInfo("/offline.bin", &info), 0u);
    EXPECT_TRUE(info.dirty != 0 || info.uploading != 0) << "the change is no longer recorded";
    EXPECT_EQ(ReadHost(Host("/offline.bin")), content);
    // Back: the content arrives whole at the next retry of the failed upload.
    cloud_->ClearFaults();
    EXPECT_TRUE(Arrives("/offline.bin", content));
    if (::testing::Test::HasFailure()) {
        VTFileSys_GetCloudFileInfo("/offline.bin", &info);
        char* tasks = VTTS_EnumTasks();
        ADD_FAILURE() << "dirty " << info.dirty << " uploading " << info.uploading << "\n"
                      << (tasks != nullptr ? tasks : "");
        VTMem_Free(tasks);
    }
}

}  // namespace
