// A local folder attached to the cloud, as a user works in it: the dev service, a signed-in core
// with its task processing and the attached-folder engine, and ordinary programs changing the
// folder. What the service holds is read through its own test interface. Each test runs in a
// process of its own (one sign-in per test).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/attached/DropFolder.h"
#include "core/attached/UpwardSync.h"
#include "core/audit/VTAudit.h"
#include "core/cloud/CloudHooks.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/TaskHandlers.h"
#include "drive/VantAlert.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using vt::test::DevCloud;
using vt::test::TempDir;

// The user name is also passed as the password at sign-in. kSyncId is "gsync_" followed by kName,
// the id form the engine gives a folder.
constexpr const char* kUser = "demo";
constexpr const char* kName = "Docs";
constexpr const char* kSyncId = "gsync_Docs";
// kArrivalLimit is the longest any Eventually waits. kPoll is the pause between checks.
constexpr auto kArrivalLimit = std::chrono::seconds(90);
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr uint32_t kTestLatencyMs = 300;

// Alerts from the cloud hooks are collected here. A null text is stored as an empty string. Alerts
// sent through VantAlert go to DropAlert and are discarded.
std::mutex gAlertLock;
std::vector<std::string> gAlerts;
void CollectAlert(const char* text) {
    std::lock_guard<std::mutex> hold(gAlertLock);
    gAlerts.emplace_back(text != nullptr ? text : "");
}
void DropAlert(const char*, const char*) {}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}
// Sets both access and modification time. For example, 1700000000600 ms is split into 1700000000 s
// and 600000000 ns. The ASSERT ends only this helper on failure.
void SetMtimeMs(const std::string& path, int64_t ms) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}
// A 32-bit xorshift stream. The same seed gives the same bytes on every run, and each byte is the
// low 8 bits of the state. A seed of 0 stays 0 and would give only zero bytes.
std::string Binary(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    for (char& c : s) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        c = static_cast<char>(seed);
    }
    return s;
}

// Polls every kPoll until the deadline. One last check after the deadline counts a condition that
// became true during the final sleep.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = kArrivalLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(kPoll);
    }
    return condition();
}

class UpwardSyncE2E : public ::testing::Test {
protected:
    // The home, settings, timings and dev service are built once per suite. Each test signs in by
    // itself. HOME is set before any initializer runs.
    static void SetUpTestSuite() {
        home_ = new TempDir();
        setenv("HOME", home_->path().c_str(), 1);
        // With VT_TEST_TRACE set, an empty trace file is created under the home before start-up.
        // At teardown, the trace folder is copied to the path named by the variable.
        if (getenv("VT_TEST_TRACE") != nullptr) {
            fs::create_directories(home_->path() + "/vantrell/trace");
            Write(home_->path() + "/vantrell/trace/trace", "");
        }
        VTSystemInfo_Initialize("e2e");
        VTSettings_Initialize();
        VTAudit_Initialize();
        VantAlert_SetSink(DropAlert);
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
        WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 0);
        // Short delays keep the tests fast: 200 ms before task processing starts, and 500 ms
        // dispatch waits. The upward side uses 300 ms latency, no start delay and 500 ms fallback
        // scans. The watch-limit test sets its own values before it signs in.
        VTTSTimings timings;
        timings.startDelayMs = 200;
        timings.dispatchWaitMs = 500;
        VTTS_SetTimings(&timings);
        VTUpwardTimings upward;
        upward.latencyMs = kTestLatencyMs;
        upward.startDelayMs = 0;
        upward.fallbackScanMs = 500;
        VTAttachedFolder_SetUpwardTimings(&upward);
        cloud_ = new DevCloud();
        // The attached folder starts out empty, and the tests fill it.
        local_ = home_->path() + "/Docs";
        fs::create_directories(local_);
    }
    static void TearDownTestSuite() {
        StopClient();
        if (const char* keep = getenv("VT_TEST_TRACE")) {
            VTSystemInfo_FlushTrace();
            std::error_code ec;
            fs::copy(home_->path() + "/vantrell/trace", keep, fs::copy_options::recursive, ec);
        }
        delete cloud_;
        cloud_ = nullptr;
        delete home_;
        home_ = nullptr;
    }
    // Stops each test at once if the dev service never came up.
    void SetUp() override { ASSERT_TRUE(cloud_->ok()) << "the dev service did not start"; }

    // Signs in, starts task processing (and with it the engine) and waits until the monitor of
    // the attached folder finished its first scan.
    static ::testing::AssertionResult StartClient() {
        if (VTTS_Initialize() != 0) return ::testing::AssertionFailure() << "task databases";
        VTTaskHandlers_Register();
        VTAttachedFolder_Register();
        // The current hooks are copied and only alert is replaced, so every other hook stays as it
        // was.
        VTCloudHooks hooks = *VTCloud_GetHooks();
        hooks.alert = CollectAlert;
        VTCloud_SetHooks(&hooks);
        if (VTFileSys_Login(cloud_->baseUrl().c_str(), kUser, kUser) != 0) {
            return ::testing::AssertionFailure() << "sign-in failed";
        }
        VTTS_StartTaskProcess();
        running_ = true;
        return ::testing::AssertionSuccess();
    }
    static ::testing::AssertionResult Attach() {
        if (VTFileSys_AttachLocalFolder(kName, local_.c_str()) != 0) {
            return ::testing::AssertionFailure() << "attach refused";
        }
        return WaitReady();
    }
    // Each poll refreshes the root listing so the client sees the attachment, then asks whether
    // kSyncId's monitor is ready. Used alone after a restart, since the attachment already exists.
    static ::testing::AssertionResult WaitReady() {
        if (!Eventually([] {
                VTFileSys_RefreshDir("/", 30);
                return VTAttachedFolder_MonitorReady(kSyncId);
            })) {
            return ::testing::AssertionFailure() << "the folder's monitor never started";
        }
        return ::testing::AssertionSuccess();
    }
    // Does nothing unless a client is running. The engine is shut down before the file system.
    static void StopClient() {
        if (!running_) return;
        VTAttachedFolder_Shutdown();
        VTFileSys_Shutdown();
        running_ = false;
    }

    static std::string L(const std::string& rel) { return local_ + "/" + rel; }
    static std::string C(const std::string& rel) { return std::string("/") + kName + "/" + rel; }
    static std::optional<std::string> Cloud(const std::string& rel) {
        return cloud_->FileContent(kUser, C(rel));
    }
    // The test takes the presence of a "folder" field in the Stat answer to mean the item exists,
    // whatever the field's value.
    static bool CloudHas(const std::string& rel) {
        return cloud_->Stat(kUser, C(rel)).contains("folder");
    }
    // The failure message gives sizes rather than content, so binary files do not flood the
    // output.
    static ::testing::AssertionResult Arrives(const std::string& rel, const std::string& content) {
        std::optional<std::string> seen;
        if (Eventually([&] {
                seen = Cloud(rel);
                return seen && *seen == content;
            })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << rel << " holds " << (seen ? std::to_string(seen->size()) + " bytes" : "nothing")
               << ", want " << content.size() << " bytes";
    }

    // The attached folder's tree as files (content) and folders ("/" for a folder).
    static std::map<std::string, std::string> LocalTree() {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(local_); it != fs::end(it); ++it) {
            const std::string rel = it->path().string().substr(local_.size() + 1);
            out[rel] = it->is_directory() ? "/" : Read(it->path().string());
        }
        return out;
    }
    // Items outside "/Docs/" are skipped, including "/Docs" itself. A file that cannot be read
    // gets a marker, which then shows up as a mismatch.
    static std::map<std::string, std::string> CloudTree() {
        std::map<std::string, std::string> out;
        const std::string prefix = std::string("/") + kName + "/";
        for (const auto& item : cloud_->Tree(kUser, std::string("/") + kName)) {
            std::string path = item.value("path", "");
            if (path.rfind(prefix, 0) != 0) continue;
            const std::string rel = path.substr(prefix.size());
            if (item.value("folder", false)) {
                out[rel] = "/";
            } else {
                out[rel] = cloud_->FileContent(kUser, path).value_or("<unreadable>");
            }
        }
        return out;
    }
    // Waits until the cloud's copy is the local tree, item for item and byte for byte.
    static ::testing::AssertionResult CloudMatchesLocal() {
        std::map<std::string, std::string> cloud;
        std::map<std::string, std::string> local;
        if (Eventually([&] {
                local = LocalTree();
                cloud = CloudTree();
                return cloud == local;
            })) {
            return ::testing::AssertionSuccess();
        }
        auto result = ::testing::AssertionFailure() << "the cloud differs from the local folder:";
        for (const auto& [rel, content] : local) {
            auto c = cloud.find(rel);
            if (c == cloud.end()) {
                result << "\n  missing in the cloud: " << rel;
            } else if (c->second != content) {
                result << "\n  differs: " << rel << " (" << c->second.size() << " vs "
                       << content.size() << " bytes)";
            }
        }
        for (const auto& [rel, content] : cloud) {
            if (local.count(rel) == 0) result << "\n  only in the cloud: " << rel;
        }
        return result;
    }
    // Runs the command in the attached folder and returns the system() status. The folder path is
    // single-quoted for the shell.
    static int Sh(const std::string& command) {
        return std::system(("cd '" + local_ + "' && " + command).c_str());
    }

    // Shared by every test of the suite. running_ keeps StopClient from shutting down a client
    // that never started.
    static inline TempDir* home_ = nullptr;
    static inline DevCloud* cloud_ = nullptr;
    static inline std::string local_;
    static inline bool running_ = false;
};

// Items present before the attachment go up with the first scan, including a 300000-byte binary
// file. The changes that follow come without waits, and the deletes leave tree empty, which must
// stay in the cloud as a folder.
TEST_F(UpwardSyncE2E, NewChangedRenamedMovedAndDeletedItemsGoUpByteExact) {
    // Present before the folder is attached: taken up by the first scan.
    fs::create_directories(L("sub/deeper"));
    fs::create_directories(L("empty folder"));
    Write(L("a.txt"), "alpha");
    Write(L("sub/b.bin"), Binary(300000, 7));
    Write(L("sub/deeper/c.txt"), "gamma");
    ASSERT_TRUE(StartClient());
    ASSERT_TRUE(Attach());
    ASSERT_TRUE(CloudMatchesLocal());

    // Then the way programs work in it, without pauses.
    Write(L("new.txt"), "new file");
    { std::ofstream(L("a.txt"), std::ios::app) << " and more"; }
    ASSERT_EQ(Sh("mv sub/b.bin sub/b-renamed.bin"), 0);
    ASSERT_EQ(Sh("mv sub/deeper/c.txt c-moved.txt"), 0);
    ASSERT_EQ(Sh("mkdir -p tree/x/y && printf deep > tree/x/y/deep.txt && cp a.txt tree/x/"), 0);
    // The folder is renamed right after files inside it were renamed and moved out.
    ASSERT_EQ(Sh("mv sub sub-renamed"), 0);
    ASSERT_EQ(Sh("cp -r sub-renamed copied"), 0);
    ASSERT_EQ(Sh("rm -r 'empty folder'"), 0);
    EXPECT_TRUE(CloudMatchesLocal());

    // Deletes of files and of whole folders.
    ASSERT_EQ(Sh("rm new.txt && rm -r copied tree/x"), 0);
    EXPECT_TRUE(CloudMatchesLocal());
}

// Both saves are 5 bytes long and fall in second 1700000000, at 100 ms and 600 ms. Their versions
// in whole seconds are therefore equal.
TEST_F(UpwardSyncE2E, ASecondSaveWithinTheSameSecondReachesTheCloud) {
    ASSERT_TRUE(StartClient());
    ASSERT_TRUE(Attach());
    // Two saves of the same size, 500 ms apart within one second: only the time in milliseconds
    // tells them apart.
    const int64_t second = 1700000000;
    Write(L("report.txt"), "first");
    SetMtimeMs(L("report.txt"), second * 1000 + 100);
    ASSERT_TRUE(Arrives("report.txt", "first"));
    Write(L("report.txt"), "later");
    SetMtimeMs(L("report.txt"), second * 1000 + 600);
    EXPECT_TRUE(Arrives("report.txt", "later"));

    // And two saves in a row, as an editor makes them: the last one wins.
    Write(L("notes.txt"), "draft one");
    Write(L("notes.txt"), "draft two, longer");
    EXPECT_TRUE(Arrives("notes.txt", "draft two, longer"));
}

// An empty new file must arrive. A file cut down to nothing must also become empty in the cloud.
TEST_F(UpwardSyncE2E, EmptyFilesArriveAndAFileEmptiedIsEmptiedInTheCloud) {
    ASSERT_TRUE(StartClient());
    ASSERT_TRUE(Attach());
    fs::create_directories(L("pkg"));
    Write(L("pkg/__init__.py"), "");
    Write(L("was-full.txt"), "some content");
    ASSERT_TRUE(Arrives("was-full.txt", "some content"));
    EXPECT_TRUE(Arrives("pkg/__init__.py", ""));
    Write(L("was-full.txt"), "");
    EXPECT_TRUE(Arrives("was-full.txt", ""));
}

// "~$report.docx" stays local while "report.docx" goes up, so the prefix decides, not the
// extension. A dot-folder and everything in it stay local too.
TEST_F(UpwardSyncE2E, IgnoredNamesNeverGoUp) {
    ASSERT_TRUE(StartClient());
    ASSERT_TRUE(Attach());
    const char* ignored[] = {"~$report.docx", "~$sheet.xlsx", "draft.bqxapply", ".hidden",
                             "Thumbs.db",     "scratch.tmp",  "f.txt_$gtu123"};
    for (const char* name : ignored) Write(L(name), "ignored");
    fs::create_directories(L(".dotfolder"));
    Write(L(".dotfolder/inner.txt"), "ignored");
    // Scanned in the same pass as the ignored names: once it is up, they were passed over.
    Write(L("report.docx"), "an Office document");
    ASSERT_TRUE(Arrives("report.docx", "an Office document"));
    Write(L("last.txt"), "last");
    ASSERT_TRUE(Arrives("last.txt", "last"));
    for (const char* name : ignored) EXPECT_FALSE(CloudHas(name)) << name;
    EXPECT_FALSE(CloudHas(".dotfolder"));
}

// Links to a folder, to a file and to "/" are all passed over. real.txt arriving marks the point
// by which the links were seen.
TEST_F(UpwardSyncE2E, LinksAreNotFollowed) {
    ASSERT_TRUE(StartClient());
    ASSERT_TRUE(Attach());
    TempDir outside;
    Write(outside.path() + "/secret.txt", "outside");
    fs::create_directory_symlink(outside.path(), L("link-to-folder"));
    fs::create_symlink(outside.path() + "/secret.txt", L("link-to-file"));
    fs::create_directory_symlink("/", L("root"));
    Write(L("real.txt"), "real");
    ASSERT_TRUE(Arrives("real.txt", "real"));
    EXPECT_FALSE(CloudHas("link-to-folder"));
    EXPECT_FALSE(CloudHas("link-to-file"));
    EXPECT_FALSE(CloudHas("root"));
}

// Items missing locally: the cloud copy goes only when it was handled here. Checked on the
// queue, without task processing, so no download by the other direction can bring the file
// down meanwhile.
TEST_F(UpwardSyncE2E, ACloudFileNeverSyncedFromHereIsNotDeleted) {
    ASSERT_TRUE(cloud_->PutFile(kUser, C("from-elsewhere.txt"), "elsewhere"));
    ASSERT_TRUE(cloud_->PutFile(kUser, C("sent-from-here.txt"), "mine"));
    ASSERT_TRUE(cloud_->PutFile(kUser, C("folder-elsewhere/x.txt"), "x"));
    ASSERT_TRUE(cloud_->PutFile(kUser, C("folder-from-here/y.txt"), "y"));
    ASSERT_TRUE(cloud_->PutFile(kUser, C("folder-from-here/z-elsewhere.txt"), "z"));
    ASSERT_EQ(VTTS_Initialize(), 0u);
    VTTaskHandlers_Register();
    ASSERT_EQ(VTFileSys_Login(cloud_->baseUrl().c_str(), kUser, kUser), 0u);
    running_ = true;
    VTAttachedFolder_Start();
    _DROPFOLDERITEM item{};
    snprintf(item.cloudName, sizeof(item.cloudName), "%s", kName);
    snprintf(item.localPath, sizeof(item.localPath), "%s", local_.c_str());
    snprintf(item.syncId, sizeof(item.syncId), "%s", kSyncId);
    item.syncFlag = 1;
    item.inUse = 1;
    const uint64_t ms = 1700000000123;
    // Records two files as sent from here; the sizes 4 and 1 are the lengths of "mine" and "y".
    // folder-from-here is entered in the processed tree under kSyncId.
    ASSERT_TRUE(VTAttachedFolder_RecordProcessed(item, "sent-from-here.txt", 4, ms));
    ASSERT_TRUE(VTAttachedFolder_RecordProcessed(item, "folder-from-here/y.txt", 1, ms));
    ASSERT_TRUE(VTFileSys_AddOrUpdateFileItem(
        (std::string(kProcessedTreeRoot) + "/" + kSyncId + "/folder-from-here").c_str(), nullptr,
        ms, ms, 2, 0));

    // The attached folder is empty in this process, so every cloud item is missing locally. Only
    // those recorded as handled here may get a delete.
    ScanForFileDelete(local_.c_str(), item, local_.c_str());
    // What is queued for each path (all kinds of deletes count).
    std::map<std::string, std::string> queued;
    for (DWORD i = 0;; ++i) {
        DWORD index = 0, state = 0;
        char type[VTTS_TEXT_BUFFER_SIZE] = {};
        char para1[VTTS_TEXT_BUFFER_SIZE] = {};
        if (VTTS_GetSubTask(i, &index, &state, type, para1) == 0) break;
        // Types are appended per path, so every task queued for a path is seen. find("DELETE")
        // accepts any kind of delete.
        queued[para1] += type;
    }
    EXPECT_NE(queued[C("sent-from-here.txt")].find("DELETE"), std::string::npos);
    EXPECT_NE(queued[C("folder-from-here/y.txt")].find("DELETE"), std::string::npos);
    for (const char* kept : {"from-elsewhere.txt", "folder-elsewhere", "folder-elsewhere/x.txt",
                             "folder-from-here/z-elsewhere.txt", "folder-from-here"}) {
        EXPECT_EQ(queued[C(kept)], "") << kept << " never came from here, or holds what did not";
    }
}

// While events are dropped, a new file, a new nested tree and an edit all happen. Only the rescan
// after the overflow can find them.
TEST_F(UpwardSyncE2E, AnOverflowRescansAndMissesNothing) {
    ASSERT_TRUE(StartClient());
    ASSERT_TRUE(Attach());
    Write(L("before.txt"), "before");
    ASSERT_TRUE(Arrives("before.txt", "before"));
    // While events are lost (as the kernel drops them when its queue is full), changes happen
    // everywhere; then the overflow is reported.
    ASSERT_TRUE(VTAttachedFolder_LoseEvents(kSyncId, true));
    Write(L("lost-1.txt"), "one");
    ASSERT_EQ(Sh("mkdir -p n1/n2 && printf two > n1/n2/lost-2.txt"), 0);
    Write(L("before.txt"), "changed");
    ASSERT_TRUE(VTAttachedFolder_InjectOverflow(kSyncId));
    EXPECT_TRUE(CloudMatchesLocal());
}

// The limit of 2 must be set before the client starts. Three folder levels exceed it, so writes in
// unwatched folders go up through the fallback scans. The lock is held while gAlerts is read.
TEST_F(UpwardSyncE2E, ChangesInFoldersBeyondTheWatchLimitStillGoUpAndTheUserIsToldOnce) {
    VTUpwardTimings upward;
    upward.latencyMs = kTestLatencyMs;
    upward.startDelayMs = 0;
    upward.fallbackScanMs = 500;
    upward.watchLimit = 2;
    VTAttachedFolder_SetUpwardTimings(&upward);
    for (const char* d : {"w1", "w2", "w3/w4"}) fs::create_directories(L(d));
    ASSERT_TRUE(StartClient());
    ASSERT_TRUE(Attach());
    EXPECT_EQ(VTAttachedFolder_WatchCount(kSyncId), 2u);
    for (const char* f : {"w1/f.txt", "w2/f.txt", "w3/w4/f.txt"}) Write(L(f), f);
    EXPECT_TRUE(CloudMatchesLocal());
    std::lock_guard<std::mutex> hold(gAlertLock);
    size_t told = 0;
    for (const std::string& a : gAlerts) told += a.find("fs.inotify.max_user_watches") != std::string::npos;
    EXPECT_EQ(told, 1u);
}

// Versions of unchanged files are read before the stop and compared after the restart. The restart
// waits with WaitReady instead of Attach, since the attachment already exists.
TEST_F(UpwardSyncE2E, ARestartSendsWhatChangedMeanwhileAndNothingTwice) {
    Write(L("stays.txt"), "unchanged");
    Write(L("edited.txt"), "old");
    fs::create_directories(L("kept"));
    Write(L("kept/k.txt"), "kept");
    ASSERT_TRUE(StartClient());
    ASSERT_TRUE(Attach());
    ASSERT_TRUE(CloudMatchesLocal());
    const auto versionOf = [](const std::string& rel) {
        // Stat is expected to carry a version. -1 stands in when it does not, which can never
        // equal a real version.
        return cloud_->Stat(kUser, C(rel)).value("version", -1);
    };
    const int stays = versionOf("stays.txt");
    const int kept = versionOf("kept/k.txt");

    // Changes made while stopped: an edit, a new file and a new folder with a file. The restart
    // must find all three by scanning.
    StopClient();
    Write(L("edited.txt"), "new content");
    Write(L("added.txt"), "added while stopped");
    ASSERT_EQ(Sh("mkdir -p later && printf l > later/l.txt"), 0);

    ASSERT_TRUE(StartClient());
    ASSERT_TRUE(WaitReady());
    EXPECT_TRUE(CloudMatchesLocal());
    EXPECT_EQ(versionOf("stays.txt"), stays);
    EXPECT_EQ(versionOf("kept/k.txt"), kept);
}

}  // namespace
