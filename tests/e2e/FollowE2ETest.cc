// Following the service through the mounted drive: what other devices and users change shows up
// by itself, a file being written keeps every byte whatever the change feed says meanwhile, the
// client works offline and comes back by itself, and a session the service ends ends cleanly.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "QuickFollow.h"
#include "core/audit/VTAudit.h"
#include "core/cloud/ChangeFeed.h"
#include "core/cloud/CloudHooks.h"
#include "core/filesys/BackgroundLoops.h"
#include "core/filesys/ChangeHandlers.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/LoopbackFS.h"
#include "drive/TaskHandlers.h"
#include "drive/VantAlert.h"
#include "support/AlertLog.h"
#include "support/DevCloud.h"
#include "support/DriveMount.h"
#include "support/TempDir.h"

namespace {
using namespace std::chrono_literals;
using vt::test::DevCloud;
using vt::test::MountedDrive;
using vt::test::TempDir;
using vt::e2e::StartQuickFollowTest;

constexpr const char* kUser = "demo";
// The service's polling interval in these tests, and how long a change may take to show: one
// interval, the re-listing, and slack for a loaded machine.
constexpr int kIntervalMs = 1000;
constexpr auto kShowLimit = 6s;
constexpr auto kArrivalLimit = 90s;

constexpr const char* kConfig = R"({
  "accounts": [
    {"user": "demo", "password": "demo",
     "teamFolders": [{"name": "Marketing", "owner": "alice", "path": "/Teams/Marketing"}],
     "shared": [{"owner": "alice", "path": "/Reports/q1.txt"}]},
    {"user": "alice", "password": "alice"}],
  "pollingInterval": 1000, "nodeHoldMs": 300})";

std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = kArrivalLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

class FollowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!vt::test::FuseAvailable(&why)) GTEST_SKIP() << "cannot mount: " << why;
        setenv("HOME", home_.path().c_str(), 1);
        ASSERT_TRUE(cloud_.ok());
        // The service creates the team folder and the shared file's folder from its
        // configuration.
        ASSERT_TRUE(cloud_.PutFile("alice", "/Reports/q1.txt", "Q1-0"));
        VantAlert_SetSink(vt::test::CollectAlert);
        vt::test::ClearAlerts();
        StartQuickFollowTest(kIntervalMs);
    }
    void TearDown() override {
        Unmount();
        VTFileSys_Shutdown();
        VTFileSys_SetLoopTimings(nullptr);
        VTTS_SetTimings(nullptr);
    }

    ::testing::AssertionResult SignInAndMount() {
        if (VTFileSys_Login(cloud_.baseUrl().c_str(), kUser, kUser) != 0) {
            return ::testing::AssertionFailure() << "sign-in failed";
        }
        return StartAndMount();
    }
    ::testing::AssertionResult StartAndMount() {
        VTTS_StartTaskProcess();
        drive_ = std::make_unique<MountedDrive>(LoopbackFS_Operations(), nullptr);
        if (drive_->error() != 0) {
            return ::testing::AssertionFailure() << "mount failed: " << strerror(drive_->error());
        }
        VTTaskHandlers_SetDrive(&drive_->controller());
        return ::testing::AssertionSuccess();
    }
    void Unmount() {
        VTTaskHandlers_SetDrive(nullptr);
        drive_.reset();
    }
    std::string Host(const std::string& path) const { return drive_->mountPoint() + path; }

    // Waits for a condition on the drive; the time it took goes to the test's output.
    ::testing::AssertionResult Shows(const char* what, const std::function<bool()>& condition) {
        const auto start = std::chrono::steady_clock::now();
        if (!Eventually(condition, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       kShowLimit))) {
            return ::testing::AssertionFailure() << what << " did not show within the limit";
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        printf("%s showed after %lld ms (interval %d ms)\n", what, static_cast<long long>(ms),
               kIntervalMs);
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult Arrives(const std::string& path, const std::string& content) {
        std::optional<std::string> seen;
        if (Eventually([&] {
                seen = cloud_.FileContent(kUser, path);
                return seen && *seen == content;
            })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << path << " holds " << (seen ? "\"" + seen->substr(0, 80) + "\"" : "nothing")
               << ", want \"" << content.substr(0, 80) << "\"";
    }
    // Upload sessions the service opened for a path.
    size_t Uploads(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : cloud_.RequestsTo("jsonsession/altpath")) {
            if (r.value("method", "") == "PUT" &&
                vt::test::DecodedHeader(r["headers"].value("x-vant-altpath", "")) == path.substr(1)) {
                ++n;
            }
        }
        return n;
    }

    TempDir home_;
    DevCloud cloud_{kConfig};
    std::unique_ptr<MountedDrive> drive_;
};

// Another device of the same account creates, changes (keeping the size, so only fresh content
// tells), renames, moves and deletes; each shows in the drive within about one interval.
TEST_F(FollowE2E, OtherDevicesChangesShowInTheDrive) {
    ASSERT_TRUE(cloud_.Act(kUser, "mkdir", "/f").value("ok", false));
    ASSERT_TRUE(cloud_.Act(kUser, "mkdir", "/g").value("ok", false));
    ASSERT_TRUE(cloud_.PutFile(kUser, "/f/a.txt", "first"));
    ASSERT_TRUE(SignInAndMount());
    ASSERT_EQ(Names(Host("/f")).count("a.txt"), 1u);
    ASSERT_EQ(ReadHost(Host("/f/a.txt")), "first");
    Names(Host("/g"));

    ASSERT_TRUE(cloud_.PutFile(kUser, "/f/a.txt", "FIRST"));
    EXPECT_TRUE(Shows("a changed file", [&] { return ReadHost(Host("/f/a.txt")) == "FIRST"; }));

    ASSERT_TRUE(cloud_.PutFile(kUser, "/f/new.txt", "new"));
    EXPECT_TRUE(Shows("a new file", [&] { return Names(Host("/f")).count("new.txt") == 1; }));
    EXPECT_EQ(ReadHost(Host("/f/new.txt")), "new");

    ASSERT_TRUE(cloud_.Act(kUser, "rename", "/f/a.txt", {{"to", "/f/b.txt"}}).value("ok", false));
    EXPECT_TRUE(Shows("a rename", [&] {
        const auto names = Names(Host("/f"));
        return names.count("b.txt") == 1 && names.count("a.txt") == 0;
    }));
    EXPECT_EQ(ReadHost(Host("/f/b.txt")), "FIRST");

    ASSERT_TRUE(cloud_.Act(kUser, "move", "/f/b.txt", {{"to", "/g/b.txt"}}).value("ok", false));
    EXPECT_TRUE(Shows("a move", [&] {
        return Names(Host("/g")).count("b.txt") == 1 && Names(Host("/f")).count("b.txt") == 0;
    }));
    EXPECT_EQ(ReadHost(Host("/g/b.txt")), "FIRST");

    ASSERT_TRUE(cloud_.Act(kUser, "delete", "/g/b.txt").value("ok", false));
    EXPECT_TRUE(Shows("a delete", [&] { return Names(Host("/g")).count("b.txt") == 0; }));
    EXPECT_FALSE(Exists(Host("/g/b.txt")));
}

TEST_F(FollowE2E, TeamFolderAndSharedFilesFollowTheirOwner) {
    ASSERT_TRUE(cloud_.PutFile("alice", "/Teams/Marketing/plan.txt", "plan-1"));
    ASSERT_TRUE(SignInAndMount());
    ASSERT_EQ(Names(Host("/Marketing")).count("plan.txt"), 1u);
    ASSERT_EQ(ReadHost(Host("/Marketing/plan.txt")), "plan-1");
    ASSERT_EQ(Names(Host("/Files shared with me")).count("q1.txt"), 1u);
    ASSERT_EQ(ReadHost(Host("/Files shared with me/q1.txt")), "Q1-0");

    ASSERT_TRUE(cloud_.PutFile("alice", "/Teams/Marketing/plan.txt", "plan-2"));
    EXPECT_TRUE(Shows("a team member's change",
                      [&] { return ReadHost(Host("/Marketing/plan.txt")) == "plan-2"; }));
    ASSERT_TRUE(cloud_.PutFile("alice", "/Teams/Marketing/brief.txt", "brief"));
    EXPECT_TRUE(Shows("a team member's new file",
                      [&] { return Names(Host("/Marketing")).count("brief.txt") == 1; }));
    ASSERT_TRUE(cloud_.Act("alice", "rename", "/Teams/Marketing/plan.txt",
                           {{"to", "/Teams/Marketing/plan-final.txt"}})
                    .value("ok", false));
    EXPECT_TRUE(Shows("a team member's rename", [&] {
        const auto names = Names(Host("/Marketing"));
        return names.count("plan-final.txt") == 1 && names.count("plan.txt") == 0;
    }));
    ASSERT_TRUE(cloud_.Act("alice", "delete", "/Teams/Marketing/brief.txt").value("ok", false));
    EXPECT_TRUE(Shows("a team member's delete",
                      [&] { return Names(Host("/Marketing")).count("brief.txt") == 0; }));

    ASSERT_TRUE(cloud_.PutFile("alice", "/Reports/q1.txt", "Q1-1"));
    EXPECT_TRUE(Shows("a change to a shared file", [&] {
        return ReadHost(Host("/Files shared with me/q1.txt")) == "Q1-1";
    }));
}

// A file open and being written while the feed brings its own upload's echo, a rename of it on
// another device and a copy of it: every byte the program wrote survives, in the drive and on
// the service.
TEST_F(FollowE2E, OpenFileKeepsEveryByteWhateverTheFeedSays) {
    ASSERT_TRUE(cloud_.Act(kUser, "mkdir", "/s").value("ok", false));
    ASSERT_TRUE(SignInAndMount());
    Names(Host("/s"));
    const std::string path = Host("/s/doc.txt");
    { std::ofstream(path, std::ios::binary) << "version one;"; }
    ASSERT_TRUE(Arrives("/s/doc.txt", "version one;"));

    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    std::string written = "version one;";
    auto put = [&](const std::string& piece) {
        ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        written += piece;
    };
    put(" second part;");
    // The echo of the first upload arrives while the file is open and dirty.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kIntervalMs));
    put(" third part;");
    ASSERT_TRUE(cloud_.Act(kUser, "copy", "/s/doc.txt", {{"to", "/s/copy.txt"}}).value("ok", false));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kIntervalMs));
    put(" fourth part;");
    ASSERT_TRUE(
        cloud_.Act(kUser, "rename", "/s/doc.txt", {{"to", "/s/moved.txt"}}).value("ok", false));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kIntervalMs));
    put(" last part.");
    ASSERT_EQ(close(fd), 0);

    // (The drive may report the size from before the appends for a moment after the close.)
    EXPECT_TRUE(Eventually([&] { return ReadHost(path) == written; }, 10s)) << ReadHost(path);
    EXPECT_TRUE(Arrives("/s/doc.txt", written));
    EXPECT_EQ(ReadHost(path), written);
    // The copy and the renamed file hold what the service had when they were made.
    EXPECT_EQ(ReadHost(Host("/s/copy.txt")), "version one;");
    EXPECT_EQ(ReadHost(Host("/s/moved.txt")), "version one;");
}

// Waits until the status poll has handed over everything the service had when this was
// called: the first poll sent after the call brings it, and the next one goes out only once the
// answer was handled.
::testing::AssertionResult FeedHandled(const DevCloud& cloud) {
    const size_t seen = cloud.RequestsTo("pollsysstatus").size();
    if (Eventually([&] { return cloud.RequestsTo("pollsysstatus").size() >= seen + 2; })) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the status poll stopped";
}

// Makes the feed quiet: the service asks for a poll a minute from now, so that whatever
// happens next is not the work of a later poll. Waits until a poll was answered so.
::testing::AssertionResult QuietFeed(const DevCloud& cloud) {
    constexpr int kQuietIntervalMs = 60000;
    if (!cloud.Settings({{"pollingInterval", kQuietIntervalMs}})) {
        return ::testing::AssertionFailure() << "the service took no settings";
    }
    const size_t seen = cloud.RequestsTo("pollsysstatus").size();
    if (Eventually([&] { return cloud.RequestsTo("pollsysstatus").size() >= seen + 1; })) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the status poll stopped";
}

// Another device deletes a file a program holds open: the program keeps its file (the name
// still answers, the content reads whole) until it closes it; then the file goes by itself,
// with no poll coming meanwhile.
TEST_F(FollowE2E, OpenFileOutlivesItsRemoteDeleteUntilClosed) {
    ASSERT_TRUE(cloud_.Act(kUser, "mkdir", "/o").value("ok", false));
    const std::string content = "held by a program";
    ASSERT_TRUE(cloud_.PutFile(kUser, "/o/held.txt", content));
    ASSERT_TRUE(SignInAndMount());
    const std::string path = Host("/o/held.txt");
    ASSERT_EQ(ReadHost(path), content);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    ASSERT_TRUE(cloud_.Act(kUser, "delete", "/o/held.txt").value("ok", false));
    ASSERT_TRUE(FeedHandled(cloud_));
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));
    std::string back(content.size(), '\0');
    EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(content.size()));
    EXPECT_EQ(back, content);

    ASSERT_TRUE(QuietFeed(cloud_));
    ASSERT_EQ(close(fd), 0);
    EXPECT_TRUE(Shows("the file gone after its close", [&] {
        return !Exists(path) && Names(Host("/o")).count("held.txt") == 0;
    }));
}

// Another device rewrites a file (same size, same time) while a program has it open: the
// change is put off, and looked at again when the program closes the file, with no poll
// coming meanwhile.
TEST_F(FollowE2E, ChangePutOffWhileOpenIsTakenAtTheClose) {
    constexpr int64_t kSecond = 1767323045;
    ASSERT_TRUE(cloud_.Act(kUser, "mkdir", "/p").value("ok", false));
    auto put = [&](const char* text) {
        return cloud_.Act(kUser, "put", "/p/doc.txt", {{"content", text}, {"mtime", kSecond}})
            .value("ok", false);
    };
    ASSERT_TRUE(put("draft AAAA"));
    ASSERT_TRUE(SignInAndMount());
    const std::string path = Host("/p/doc.txt");
    ASSERT_EQ(ReadHost(path), "draft AAAA");
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    ASSERT_TRUE(put("draft BBBB"));
    ASSERT_TRUE(FeedHandled(cloud_));
    ASSERT_TRUE(QuietFeed(cloud_));
    ASSERT_EQ(close(fd), 0);
    EXPECT_TRUE(Shows("the new content after the close",
                      [&] { return ReadHost(path) == "draft BBBB"; }));
}

// An editor's save: rename the file to a backup name, write a new file under the old name. The
// echo of that rename must not carry the new content onto the backup.
TEST_F(FollowE2E, EditorSaveWithBackupKeepsBothFiles) {
    ASSERT_TRUE(SignInAndMount());
    { std::ofstream(Host("/essay.txt"), std::ios::binary) << "draft one"; }
    ASSERT_TRUE(Arrives("/essay.txt", "draft one"));
    for (int round = 2; round <= 4; ++round) {
        const std::string previous = ReadHost(Host("/essay.txt"));
        ASSERT_EQ(rename(Host("/essay.txt").c_str(), Host("/essay.txt~").c_str()), 0);
        const std::string next = "draft " + std::to_string(round) + " is longer than before";
        { std::ofstream(Host("/essay.txt"), std::ios::binary) << next; }
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * kIntervalMs));
        EXPECT_EQ(ReadHost(Host("/essay.txt")), next) << "round " << round;
        EXPECT_EQ(ReadHost(Host("/essay.txt~")), previous) << "round " << round;
        EXPECT_TRUE(Arrives("/essay.txt", next));
        EXPECT_TRUE(Arrives("/essay.txt~", previous));
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * kIntervalMs));
        EXPECT_EQ(ReadHost(Host("/essay.txt")), next) << "round " << round;
        EXPECT_EQ(ReadHost(Host("/essay.txt~")), previous) << "round " << round;
    }
    // The echoes of this client's own saves are no news to its user.
    EXPECT_FALSE(vt::test::AlertSeen("essay.txt"));
}

// The service goes away while the client runs: after a few failed polls the client is offline,
// cached files still read, writes land in the cache and queue; when the service is back the
// client is online again by itself and every change reaches it once, byte-exact.
TEST_F(FollowE2E, OfflineWhileRunningAndBack) {
    ASSERT_TRUE(cloud_.PutFile(kUser, "/kept.txt", "cached before"));
    ASSERT_TRUE(SignInAndMount());
    ASSERT_EQ(ReadHost(Host("/kept.txt")), "cached before");

    cloud_.Stop();
    ASSERT_TRUE(Eventually([] { return WOSTraceCounterGet(VT_FLAG_OFFLINE) == 1; }, 30s));
    EXPECT_EQ(ReadHost(Host("/kept.txt")), "cached before");
    { std::ofstream(Host("/kept.txt"), std::ios::binary) << "changed offline"; }
    { std::ofstream(Host("/offline.txt"), std::ios::binary) << "written offline"; }
    EXPECT_EQ(ReadHost(Host("/offline.txt")), "written offline");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE), 1u);

    ASSERT_TRUE(cloud_.StartAgain());
    EXPECT_TRUE(Eventually([] { return WOSTraceCounterGet(VT_FLAG_OFFLINE) == 0; }, 30s));
    EXPECT_TRUE(Arrives("/kept.txt", "changed offline"));
    EXPECT_TRUE(Arrives("/offline.txt", "written offline"));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(Uploads("/kept.txt"), 1u);
    EXPECT_EQ(Uploads("/offline.txt"), 1u);
}

// Started while the service is down, with a saved token and no password: cached files read,
// writes queue, and once the service is back the client signs in again with the token.
TEST_F(FollowE2E, StartedOfflineWithTokenOnly) {
    ASSERT_TRUE(cloud_.PutFile(kUser, "/kept.txt", "from last time"));
    ASSERT_TRUE(SignInAndMount());
    ASSERT_EQ(ReadHost(Host("/kept.txt")), "from last time");
    char* token = VTFileSys_GetToken();
    ASSERT_NE(token, nullptr);
    const std::string saved = token;
    VTMem_Free(token);
    Unmount();
    VTFileSys_Shutdown();

    cloud_.Stop();
    ASSERT_EQ(VTFileSys_ASyncLoginByToken(cloud_.baseUrl().c_str(), kUser, saved.c_str()), 0u);
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE), 1u);
    ASSERT_TRUE(StartAndMount());
    EXPECT_EQ(ReadHost(Host("/kept.txt")), "from last time");
    { std::ofstream(Host("/queued.txt"), std::ios::binary) << "queued while offline"; }
    EXPECT_EQ(ReadHost(Host("/queued.txt")), "queued while offline");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE), 1u);

    ASSERT_TRUE(cloud_.StartAgain());
    EXPECT_TRUE(Eventually([] { return WOSTraceCounterGet(VT_FLAG_OFFLINE) == 0; }, 30s));
    EXPECT_TRUE(Arrives("/queued.txt", "queued while offline"));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(Uploads("/queued.txt"), 1u);
}

#ifdef VT_APP_BIN
// The program as a user runs it: the service expires the token; the program unmounts the drive,
// says why and ends; the change it could not send goes out at the next sign-in.
TEST(FollowApp, ExpiredTokenEndsTheSessionAndNothingIsLost) {
    std::string why;
    if (!vt::test::FuseAvailable(&why)) GTEST_SKIP() << "cannot mount: " << why;
    DevCloud cloud(R"({"pollingInterval": 1000})");
    ASSERT_TRUE(cloud.ok());
    TempDir dir;
    const std::string home = dir / "home";
    const std::string mount = dir / "drive";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    auto run = [&](const std::string& out) {
        const pid_t child = fork();
        if (child == 0) {
            setenv("HOME", home.c_str(), 1);
            setenv("VANTRELL_SHM_KEY", "private", 1);
            if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(127);
            execl(VT_APP_BIN, VT_APP_BIN, "--access-point", cloud.baseUrl().c_str(), "--user",
                  kUser, "--password", kUser, "--mount", mount.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return child;
    };
    auto waitExit = [](pid_t child, std::chrono::seconds limit) {
        int status = -1;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(child, &status, WNOHANG) == child) return status;
            std::this_thread::sleep_for(100ms);
        }
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    };
    const std::string out1 = dir / "out1.txt";
    const pid_t first = run(out1);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(Eventually([&] { return ReadHost(out1).find("drive mounted at") != std::string::npos; },
                           60s))
        << ReadHost(out1);
    { std::ofstream(mount + "/unsent.txt", std::ios::binary) << "written before the expiry"; }
    ASSERT_TRUE(cloud.ExpireTokens(kUser));
    const int status = waitExit(first, 60s);
    ASSERT_NE(status, -1) << "the program did not end: " << ReadHost(out1);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(ReadHost(out1).find("expired"), std::string::npos) << ReadHost(out1);
    EXPECT_NE(ReadHost(out1).find("sent at the next sign-in"), std::string::npos);
    // Unmounted: the mount point is an empty local folder again.
    EXPECT_FALSE(Exists(mount + "/unsent.txt"));
    // The scheduler waits before its first pass, so the file cannot have gone out already.
    EXPECT_FALSE(cloud.FileContent(kUser, "/unsent.txt").has_value());

    const std::string out2 = dir / "out2.txt";
    const pid_t second = run(out2);
    ASSERT_GT(second, 0);
    std::optional<std::string> seen;
    EXPECT_TRUE(Eventually([&] {
        seen = cloud.FileContent(kUser, "/unsent.txt");
        return seen && *seen == "written before the expiry";
    }));
    kill(second, SIGTERM);
    waitExit(second, 60s);
}
#endif

}  // namespace
