// How many uploads a program's files cost: a time set on a file after its close (tar x, touch -d,
// rsync) travels with the upload that is queued or already done, never as a second upload of the
// same content; the service ends with the content and the time the program set.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DriveE2EFixture.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/FileMgr.h"

namespace vt::e2e {
namespace {

// A whole-second time in the past, as archives carry them.
constexpr time_t kOldTime = 1500000000;
constexpr time_t kOtherTime = 1400000000;
constexpr int kTarFiles = 40;

// A path header as the client encodes it ("%XX" escapes), decoded.
std::string Decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

class DriveUploadsE2E : public DriveE2E {
protected:
    // Content uploads (whole-file calls and upload sessions) the service received, by path.
    static std::map<std::string, int> UploadsByPath() {
        std::map<std::string, int> out;
        for (const auto& r : cloud_->Requests()) {
            const std::string path = r.value("path", "");
            const std::string method = r.value("method", "");
            if (method != "PUT" || path.find("jsonsession") == std::string::npos) continue;
            // A session's later steps (parts, the end) carry the session, not a new upload.
            const auto& h = r["headers"];
            if (!h.contains("x-vant-altpath")) continue;
            if (r.value("target", "").find("part") != std::string::npos) continue;
            const std::string name = Decoded(h["x-vant-altpath"].get<std::string>());
            ++out[name.rfind('/', 0) == 0 ? name : "/" + name];
        }
        return out;
    }
    static bool HasTime(const std::string& path, time_t when) {
        const auto st = cloud_->Stat(kAccount, path);
        return st.contains("mtime") && st["mtime"].get<int64_t>() == when;
    }
    // Every queued sub-task is done (uploads and time calls alike): nothing more can reach the
    // service for the files of a test.
    static bool QueueIdle() {
        DWORD state = 0, ignored = 0, total = 0, pending = 0, inProgress = 0, failed = 0, done = 0;
        const bool exists = VTTS_GetDefaultTaskStateEx(&state, &ignored, &total, &pending,
                                                       &inProgress, &failed, &done) != 0;
        return !exists || total == 0;
    }
};

// tar x sets each file's time by path right after its close; touch -d does the same to a file a
// shell just wrote. Each file reaches the service once, with its content and that time.
TEST_F(DriveUploadsE2E, TimeSetAfterCloseCostsNoSecondUpload) {
    TempDir source;
    const std::string tree = source.path() + "/tree";
    ASSERT_EQ(Sh("mkdir -p '" + tree + "' && cd '" + tree + "' && for i in $(seq 1 " +
                 std::to_string(kTarFiles) + "); do echo \"file $i\" > t$i; done && touch -d @" +
                 std::to_string(kOldTime) + " t*"),
              0);
    const std::string tarball = source.path() + "/tree.tar";
    ASSERT_EQ(Sh("tar -C '" + tree + "' -cf '" + tarball + "' ."), 0);
    cloud_->ClearRequests();
    ASSERT_EQ(Sh("mkdir '" + Host("/untar") + "' && tar -C '" + Host("/untar") + "' -xf '" +
                 tarball + "'"),
              0);
    ASSERT_EQ(Sh("mkdir '" + Host("/touched") + "' && cd '" + Host("/touched") +
                 "' && for i in 1 2 3 4 5; do echo \"touched $i\" > w$i; touch -d @" +
                 std::to_string(kOtherTime) + " w$i; done"),
              0);

    std::vector<std::pair<std::string, std::string>> files;  // path, content
    for (int i = 1; i <= kTarFiles; ++i)
        files.emplace_back("/untar/t" + std::to_string(i), "file " + std::to_string(i) + "\n");
    for (int i = 1; i <= 5; ++i)
        files.emplace_back("/touched/w" + std::to_string(i), "touched " + std::to_string(i) + "\n");
    for (const auto& [path, content] : files) {
        ASSERT_TRUE(Arrives(path, content));
        const time_t want = path.rfind("/untar/", 0) == 0 ? kOldTime : kOtherTime;
        EXPECT_TRUE(Eventually([&] { return HasTime(path, want); }))
            << path << " holds " << cloud_->Stat(kAccount, path).dump();
    }
    ASSERT_TRUE(Eventually(QueueIdle));
    const std::map<std::string, int> uploads = UploadsByPath();
    for (const auto& [path, content] : files) {
        const auto it = uploads.find(path);
        EXPECT_EQ(it != uploads.end() ? it->second : 0, 1)
            << path << " (uploads seen: " << uploads.size() << ", first "
            << (uploads.empty() ? "none" : uploads.begin()->first) << ")";
    }
}

// A new time on a file the service already holds, unchanged, is a time call only.
TEST_F(DriveUploadsE2E, TimeOnUploadedFileIsATimeCallOnly) {
    ASSERT_EQ(Sh("echo kept > '" + Host("/kept.txt") + "'"), 0);
    ASSERT_TRUE(Arrives("/kept.txt", "kept\n"));
    ASSERT_TRUE(Eventually(QueueIdle));
    cloud_->ClearRequests();
    ASSERT_EQ(Sh("touch -d @" + std::to_string(kOldTime) + " '" + Host("/kept.txt") + "'"), 0);
    EXPECT_TRUE(Eventually([] { return HasTime("/kept.txt", kOldTime); }))
        << cloud_->Stat(kAccount, "/kept.txt").dump();
    ASSERT_TRUE(Eventually(QueueIdle));
    EXPECT_TRUE(UploadsByPath().empty());
    EXPECT_EQ(Cloud("/kept.txt"), std::optional<std::string>("kept\n"));
}


std::mutex gAlertLock;
std::vector<std::string> gAlerts;
void KeepAlert(const char*, const char* text) {
    std::lock_guard<std::mutex> lock(gAlertLock);
    gAlerts.push_back(text);
}
// How many alerts so far name `leaf`.
size_t AlertsNaming(const std::string& leaf) {
    std::lock_guard<std::mutex> lock(gAlertLock);
    size_t n = 0;
    for (const auto& a : gAlerts) n += a.find(leaf) != std::string::npos ? 1 : 0;
    return n;
}

uint64_t UploadingMark(const std::string& path) {
    _CLOUDFILEINFO info{};
    return VTFileSys_GetCloudFileInfo(path.c_str(), &info) == 0 ? info.uploading : ~uint64_t{0};
}

// The service refuses writes into a folder: a file saved there keeps its content on the drive,
// is marked refused rather than waiting as an upload for ever, and the user is told once which
// file and why. It goes when the service says the folder's permissions changed, or when it is
// saved again; nothing tries it in between.
TEST_F(DriveUploadsE2E, RefusedUploadIsKeptToldOnceAndGoesWhenAllowedOrSavedAgain) {
    VantAlert_SetSink(KeepAlert);
    struct RestoreSink {
        ~RestoreSink() { VantAlert_SetSink(DropAlert); }
    } restore;
    ASSERT_EQ(mkdir(Host("/Locked").c_str(), 0755), 0);
    ASSERT_TRUE(Eventually([] { return CloudHas("/Locked"); }));
    const auto deny = [](const char* reason) {
        return cloud_->Call("POST", "deny",
                            {{"user", kAccount}, {"path", "/Locked"}, {"reason", reason}})
            .value("ok", false);
    };
    ASSERT_TRUE(deny("ACCESS_DENIED"));
    WriteHost(Host("/Locked/report.txt"), "first draft");
    ASSERT_TRUE(Eventually([] { return UploadingMark("/Locked/report.txt") == kUploadRefused; }));
    ASSERT_TRUE(Eventually([] { return QueueIdle(); })) << "a refusal is settled, not retried";
    EXPECT_EQ(AlertsNaming("report.txt"), 1u);
    EXPECT_FALSE(Cloud("/Locked/report.txt"));
    EXPECT_EQ(ReadHost(Host("/Locked/report.txt")), "first draft");
    struct stat st {};
    ASSERT_EQ(stat(Host("/Locked/report.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 11);

    // The service says the folder's permissions changed: the kept content is tried again.
    int changeId = 900000;
    const auto permissionsChanged = [&changeId] {
        const nlohmann::json change = {
            {"user", kAccount},
            {"FileChanges",
             {{{"ResolvedFileName", "%2FLocked"},
               {"ChangeId", std::to_string(++changeId)},
               {"ResolvedUserId", gZOZEvizo->m_UserId},
               {"UserEmail", kAccount},
               {"Action", "setperm"},
               {"Trace", ""}}}}};
        ASSERT_TRUE(cloud_->Call("POST", "changes", change).value("ok", false));
        gZOZEvizo->PollSysStatus();
    };
    // Still refused: tried, refused again, and the user is not told a second time.
    const size_t triesBefore = UploadsByPath()["/Locked/report.txt"];
    permissionsChanged();
    ASSERT_TRUE(Eventually([&] { return UploadsByPath()["/Locked/report.txt"] > triesBefore; }));
    ASSERT_TRUE(Eventually([] {
        return QueueIdle() && UploadingMark("/Locked/report.txt") == kUploadRefused;
    }));
    EXPECT_EQ(AlertsNaming("report.txt"), 1u);
    // Allowed now: it goes.
    ASSERT_TRUE(deny("none"));
    permissionsChanged();
    EXPECT_TRUE(Arrives("/Locked/report.txt", "first draft"));
    EXPECT_TRUE(Eventually([] { return UploadingMark("/Locked/report.txt") == 0; }));
    EXPECT_EQ(AlertsNaming("report.txt"), 1u);

    // Refused again; then the user saves it again (the folder allowed by now): it goes.
    ASSERT_TRUE(deny("ACCESS_DENIED"));
    WriteHost(Host("/Locked/report.txt"), "second draft");
    ASSERT_TRUE(Eventually([] { return UploadingMark("/Locked/report.txt") == kUploadRefused; }));
    EXPECT_EQ(AlertsNaming("report.txt"), 2u) << "a new save that is refused is told again";
    ASSERT_TRUE(deny("none"));
    WriteHost(Host("/Locked/report.txt"), "third draft");
    EXPECT_TRUE(Arrives("/Locked/report.txt", "third draft"));
    EXPECT_TRUE(Eventually([] { return UploadingMark("/Locked/report.txt") == 0; }));
}

}  // namespace
}  // namespace vt::e2e
