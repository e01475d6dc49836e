// Nobody but the signed-in user gets into the drive: another local user is refused by the kernel
// (the default mount has no "allow_other"), by the kernel's permission check and by the drive's
// own check of every request (when the user lets other users reach the drive), and the command
// channel of the file manager extension runs neither for another user nor for a name that came
// from the cloud. The attacker is a throw-away account the test creates (so it runs as root).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QuickFollow.h"
#include "core/cloud/CatalogueSink.h"
#include "core/cloud/ChangeFeed.h"
#include "core/filesys/BackgroundLoops.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/LoopbackController.h"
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
constexpr auto kArrivalLimit = 90s;
constexpr int kIntervalMs = 1000;
constexpr const char* kPublicLinkRequest = "enablefilepubliclink";

constexpr const char* kConfig = R"({
  "accounts": [
    {"user": "demo", "password": "demo",
     "teamFolders": [{"name": "Marketing", "owner": "alice", "path": "/Teams/Marketing"}]},
    {"user": "alice", "password": "alice"}],
  "pollingInterval": 1000, "nodeHoldMs": 300})";

bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kArrivalLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The names of a folder, each looked up as `ls -l` does (that lookup is what fired commands).
std::set<std::string> ListLong(const std::string& folder) {
    std::set<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            out.insert(e->d_name);
            struct stat st {};
            lstat((folder + "/" + e->d_name).c_str(), &st);
        }
        closedir(d);
    }
    return out;
}

// The per-superblock options the kernel shows for the mount at `point` (empty when none).
std::string SuperOptions(const std::string& point) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, mounted;
        fields >> id >> parent >> dev >> root >> mounted;
        if (mounted != point) continue;
        const size_t sep = line.find(" - ");
        if (sep == std::string::npos) continue;
        std::istringstream tail(line.substr(sep + 3));
        std::string type, source, options;
        tail >> type >> source >> options;
        return "," + options + ",";
    }
    return {};
}

bool HasOption(const std::string& superOptions, const std::string& option) {
    return superOptions.find("," + option + ",") != std::string::npos;
}

// ---- The attacker ------------------------------------------------------------------------------
enum class Try { Stat, Read, Write, Create, Unlink, List, Mkdir, Rename };

struct Probe {
    const char* what;
    Try kind;
    std::string path;
    std::string other = {};  // rename target
};

// A local account made for one test and removed after it.
class ThrowAwayUser {
public:
    ThrowAwayUser() {
        if (geteuid() != 0) {
            why_ = "creating a second local user needs root";
            return;
        }
        if (std::system(
                "command -v useradd >/dev/null 2>&1 && command -v userdel >/dev/null 2>&1") != 0) {
            why_ = "useradd/userdel are not installed";
            return;
        }
        static int serial = 0;
        name_ = "vtatk" + std::to_string(getpid()) + "x" + std::to_string(++serial);
        const std::string add = "useradd -M -N -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
        if (std::system(add.c_str()) != 0) {
            why_ = "useradd " + name_ + " failed";
            name_.clear();
            return;
        }
        if (const passwd* pw = getpwnam(name_.c_str())) {
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        } else {
            why_ = "the new user is not in the password database";
        }
    }
    ~ThrowAwayUser() {
        if (name_.empty()) return;
        const std::string del = "userdel " + name_ + " >/dev/null 2>&1";
        if (std::system(del.c_str()) != 0) ADD_FAILURE() << "could not remove user " << name_;
    }
    ThrowAwayUser(const ThrowAwayUser&) = delete;
    ThrowAwayUser& operator=(const ThrowAwayUser&) = delete;

    // Empty when the user exists, else why not.
    const std::string& why() const { return why_; }
    uid_t uid() const { return uid_; }

    // Runs each probe as this user in a child process; the errno of each (0: it worked).
    std::vector<int> Run(const std::vector<Probe>& probes) const {
        std::vector<int> results(probes.size(), -1);
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return results;
        const pid_t child = fork();
        if (child == 0) {
            // Only plain system calls from here: the parent has other threads.
            close(pipeFds[0]);
            if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0 ||
                getuid() != uid_) {
                _exit(2);
            }
            for (const Probe& p : probes) {
                int err = 0;
                char buf[512];
                const char* path = p.path.c_str();
                int fd = -1;
                switch (p.kind) {
                    case Try::Stat: {
                        struct stat st {};
                        err = stat(path, &st) == 0 ? 0 : errno;
                        break;
                    }
                    case Try::Read:
                        fd = open(path, O_RDONLY);
                        err = fd < 0 ? errno : (read(fd, buf, sizeof(buf)) < 0 ? errno : 0);
                        break;
                    case Try::Write:
                        fd = open(path, O_WRONLY);
                        err = fd < 0 ? errno : (write(fd, "owned", 5) < 0 ? errno : 0);
                        break;
                    case Try::Create:
                        fd = open(path, O_CREAT | O_EXCL | O_WRONLY, 0666);
                        err = fd < 0 ? errno : 0;
                        break;
                    case Try::Unlink:
                        err = unlink(path) == 0 ? 0 : errno;
                        break;
                    case Try::List:
                        fd = open(path, O_RDONLY | O_DIRECTORY);
                        err = fd < 0
                                  ? errno
                                  : (syscall(SYS_getdents64, fd, buf, sizeof(buf)) < 0 ? errno : 0);
                        break;
                    case Try::Mkdir:
                        err = mkdir(path, 0777) == 0 ? 0 : errno;
                        break;
                    case Try::Rename:
                        err = rename(path, p.other.c_str()) == 0 ? 0 : errno;
                        break;
                }
                if (fd >= 0) close(fd);
                if (write(pipeFds[1], &err, sizeof(err)) != sizeof(err)) _exit(3);
            }
            _exit(0);
        }
        close(pipeFds[1]);
        for (int& r : results) {
            if (read(pipeFds[0], &r, sizeof(r)) != sizeof(r)) break;
        }
        close(pipeFds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        return results;
    }

private:
    std::string name_;
    std::string why_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

class DriveAccessE2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!vt::test::FuseAvailable(&why)) GTEST_SKIP() << "cannot mount: " << why;
        setenv("HOME", home_.path().c_str(), 1);
        ASSERT_TRUE(cloud_.ok());
        VantAlert_SetSink(vt::test::CollectAlert);
        StartQuickFollowTest(kIntervalMs);
    }
    void TearDown() override {
        Unmount();
        VTFileSys_Shutdown();
        VTFileSys_SetLoopTimings(nullptr);
        VTTS_SetTimings(nullptr);
    }

    ::testing::AssertionResult SignIn() {
        if (VTFileSys_Login(cloud_.baseUrl().c_str(), kUser, kUser) != 0) {
            return ::testing::AssertionFailure() << "sign-in failed";
        }
        VTTS_StartTaskProcess();
        return ::testing::AssertionSuccess();
    }
    // Mounts with `options`; the folder holding the mount point is opened to everyone, so that
    // whatever refuses another user is the drive's mount and nothing on the way to it.
    ::testing::AssertionResult Mount(const std::vector<std::string>& options) {
        drive_ = std::make_unique<MountedDrive>(LoopbackFS_Operations(), nullptr, options);
        if (drive_->error() != 0) {
            return ::testing::AssertionFailure() << "mount failed: " << strerror(drive_->error());
        }
        VTTaskHandlers_SetDrive(&drive_->controller());
        const std::string parent = drive_->mountPoint().substr(0, drive_->mountPoint().rfind('/'));
        if (chmod(parent.c_str(), 0755) != 0) return ::testing::AssertionFailure() << "chmod";
        return ::testing::AssertionSuccess();
    }
    // The options the client mounts with, for the user's current setting.
    static std::vector<std::string> ProductOptions() {
        return BuildMountOptions(DriveVolumeName(), false, AllowOtherPermitted(),
                                 DriveAllowOtherUsers());
    }
    void Unmount() {
        VTTaskHandlers_SetDrive(nullptr);
        drive_.reset();
    }
    std::string Host(const std::string& path) const { return drive_->mountPoint() + path; }
    std::string Parent() const {
        return drive_->mountPoint().substr(0, drive_->mountPoint().rfind('/'));
    }
    size_t PublicLinkRequests() const { return cloud_.RequestsTo(kPublicLinkRequest).size(); }
    static bool InCatalogue(const std::string& path) {
        _CLOUDFILEINFO info{};
        return VTFileSys_GetCloudFileInfo(path.c_str(), &info) == 0;
    }

    // What another user tries on the drive, each of which must be refused.
    std::vector<Probe> Attack() const {
        return {
            {"stat of a file", Try::Stat, Host("/doc.txt")},
            {"read", Try::Read, Host("/doc.txt")},
            {"write", Try::Write, Host("/doc.txt")},
            {"create", Try::Create, Host("/planted.txt")},
            {"create in a folder", Try::Create, Host("/proj/planted.txt")},
            {"mkdir", Try::Mkdir, Host("/planted-dir")},
            {"rename", Try::Rename, Host("/doc.txt"), Host("/moved.txt")},
            {"delete", Try::Unlink, Host("/doc.txt")},
            {"listing of the root", Try::List, Host("")},
            {"listing of a folder", Try::List, Host("/proj")},
            {"offline command", Try::Stat, Host("/proj^^^eoff")},
            {"public link command", Try::Stat, Host("/doc.txt^^^link")},
            {"status query", Try::Stat, Host("/doc.txt~~~")},
        };
    }
    // Runs the attack as `attacker` and checks that every step was refused and nothing changed.
    void ExpectRefused(const ThrowAwayUser& attacker, const std::string& how) {
        // The way to the drive is open: a refusal below comes from the drive's mount.
        ASSERT_EQ(attacker.Run({{"stat of the mount's folder", Try::Stat, Parent()}})[0], 0) << how;
        const size_t linksBefore = PublicLinkRequests();
        const auto probes = Attack();
        const auto results = attacker.Run(probes);
        for (size_t i = 0; i < probes.size(); ++i) {
            EXPECT_EQ(results[i], EACCES)
                << how << ": " << probes[i].what << " gave " << strerror(results[i]);
        }
        EXPECT_FALSE(VTFileSys_IsOfflined("/proj")) << how << ": another user's command ran";
        EXPECT_EQ(PublicLinkRequests(), linksBefore) << how << ": another user's command ran";
        EXPECT_FALSE(InCatalogue("/planted.txt")) << how;
        EXPECT_FALSE(InCatalogue("/proj/planted.txt")) << how;
        EXPECT_FALSE(InCatalogue("/planted-dir")) << how;
        EXPECT_TRUE(InCatalogue("/doc.txt")) << how;
        // The owner still has everything, unchanged.
        EXPECT_EQ(ReadHost(Host("/doc.txt")), "owner's secret") << how;
        EXPECT_EQ(cloud_.FileContent(kUser, "/doc.txt").value_or(""), "owner's secret") << how;
    }

    TempDir home_;
    DevCloud cloud_{kConfig};
    std::unique_ptr<MountedDrive> drive_;
};

// By default the drive is the owner's alone: no "allow_other", so the kernel refuses every other
// user (root included, unless root owns it). The owner works as before.
TEST_F(DriveAccessE2E, OtherUsersAreKeptOutByDefault) {
    ThrowAwayUser attacker;
    if (!attacker.why().empty()) GTEST_SKIP() << attacker.why();
    ASSERT_TRUE(cloud_.PutFile(kUser, "/doc.txt", "owner's secret"));
    ASSERT_TRUE(cloud_.Act(kUser, "mkdir", "/proj").value("ok", false));
    ASSERT_TRUE(SignIn());
    VTSettings_DelSetting(kAllowOtherUsersSetting);
    ASSERT_TRUE(Mount(ProductOptions()));
    const std::string options = SuperOptions(drive_->mountPoint());
    ASSERT_FALSE(options.empty()) << "the drive is not in mountinfo";
    EXPECT_FALSE(HasOption(options, "allow_other")) << options;

    ASSERT_EQ(ListLong(Host("")).count("doc.txt"), 1u);
    ExpectRefused(attacker, "default mount");

    // The owner reads, writes, creates, lists and deletes.
    {
        std::ofstream out(Host("/proj/mine.txt"), std::ios::binary);
        out << "mine";
    }
    EXPECT_EQ(ReadHost(Host("/proj/mine.txt")), "mine");
    EXPECT_EQ(ListLong(Host("/proj")).count("mine.txt"), 1u);
    EXPECT_TRUE(Eventually([&] { return cloud_.FileContent(kUser, "/proj/mine.txt") == "mine"; }));
    EXPECT_EQ(unlink(Host("/proj/mine.txt").c_str()), 0) << strerror(errno);
}

// When the user lets other users reach the drive, they still get nothing: the product's options
// add the kernel's permission check over owner-only modes, and with "allow_other" alone (no
// permission check by the kernel) the drive's own check of each request refuses them, commands
// and status queries included. The owner's own command still runs.
TEST_F(DriveAccessE2E, WithOtherUsersAllowedTheyStillGetNothing) {
    ThrowAwayUser attacker;
    if (!attacker.why().empty()) GTEST_SKIP() << attacker.why();
    ASSERT_TRUE(cloud_.PutFile(kUser, "/doc.txt", "owner's secret"));
    ASSERT_TRUE(cloud_.Act(kUser, "mkdir", "/proj").value("ok", false));
    ASSERT_TRUE(SignIn());
    ASSERT_TRUE(VTSettings_SetBoolean(kAllowOtherUsersSetting, TRUE));
    struct Case {
        const char* how;
        std::vector<std::string> options;
        bool kernelChecks;
    } cases[] = {
        {"the product's options", ProductOptions(), true},
        {"allow_other without the kernel's check",
         {"fsname=vt-test", "subtype=vantrell", "auto_unmount", "allow_other"},
         false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Mount(c.options)) << c.how;
        const std::string options = SuperOptions(drive_->mountPoint());
        EXPECT_TRUE(HasOption(options, "allow_other")) << c.how << ": " << options;
        EXPECT_EQ(HasOption(options, "default_permissions"), c.kernelChecks)
            << c.how << ": " << options;
        // The attack comes first: without the kernel's check, attributes the kernel still
        // holds from the owner's own look (for a second) are shown to anyone; every request
        // that reaches the drive is refused.
        ExpectRefused(attacker, c.how);

        struct stat st {};
        ASSERT_EQ(stat(Host("/doc.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.how;
        EXPECT_EQ(st.st_uid, getuid()) << c.how;
        ASSERT_EQ(stat(Host("/proj").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.how;
        Unmount();
    }

    // The owner's command still runs.
    ASSERT_TRUE(Mount(ProductOptions()));
    struct stat st {};
    EXPECT_NE(stat(Host("/proj^^^eoff").c_str(), &st), 0);
    EXPECT_TRUE(VTFileSys_IsOfflined("/proj"));
    VTFileSys_DeleteOfflineFolder("/proj");
}

// Names from the cloud are never commands: a team member who uploads "budget.xlsx^^^link" next
// to "budget.xlsx" (or names a folder "Q3^^^eoff", or renames a file to such a name later) gets
// no public link made and no folder taken offline when the user lists the folder with `ls -l`;
// such names are neither listed nor kept in the catalogue.
TEST_F(DriveAccessE2E, CommandLikeNamesFromTheCloudNeverRun) {
    const std::string team = "/Teams/Marketing";
    ASSERT_TRUE(cloud_.PutFile("alice", team + "/budget.xlsx", "numbers"));
    ASSERT_TRUE(cloud_.PutFile("alice", team + "/budget.xlsx^^^link", "x"));
    ASSERT_TRUE(cloud_.PutFile("alice", team + "/budget.xlsx~~~", "x"));
    ASSERT_TRUE(cloud_.Act("alice", "mkdir", team + "/Q3^^^eoff").value("ok", false));
    ASSERT_TRUE(cloud_.PutFile("alice", team + "/plan.txt", "plan"));
    ASSERT_TRUE(cloud_.PutFile(kUser, "/mine.txt^^^link", "x"));
    ASSERT_TRUE(cloud_.PutFile(kUser, "/mine.txt", "mine"));
    ASSERT_TRUE(SignIn());
    ASSERT_TRUE(Mount({"fsname=vt-test", "subtype=vantrell", "auto_unmount"}));

    const auto root = ListLong(Host(""));
    EXPECT_EQ(root.count("mine.txt"), 1u);
    EXPECT_EQ(root.count("mine.txt^^^link"), 0u);
    const auto listed = ListLong(Host("/Marketing"));
    EXPECT_EQ(listed.count("budget.xlsx"), 1u);
    EXPECT_EQ(listed.count("plan.txt"), 1u);
    for (const char* name : {"budget.xlsx^^^link", "budget.xlsx~~~", "Q3^^^eoff"}) {
        EXPECT_EQ(listed.count(name), 0u) << name;
        EXPECT_FALSE(InCatalogue(std::string("/Marketing/") + name)) << name;
    }
    EXPECT_FALSE(InCatalogue("/mine.txt^^^link"));
    EXPECT_EQ(PublicLinkRequests(), 0u);
    EXPECT_FALSE(VTFileSys_IsOfflined("/Marketing/Q3"));

    // A feed entry renaming a listed file to such a name while the service's listings fail (so
    // no re-listing can put things right afterwards): the file keeps its row, under its name.
    ASSERT_TRUE(cloud_.Fault("/namespace/n.svc/jsondir", "status", 100, {{"status", 500}}));
    const VTChangeHooks* feed = VTCloud_GetChangeHooks();
    ASSERT_NE(feed->fileChange, nullptr);
    feed->fileChange("rename", "/Marketing/plan.txt", "^^plan.txt^^^link", GetTickCount(), false);
    EXPECT_FALSE(InCatalogue("/Marketing/plan.txt^^^link"));
    EXPECT_EQ(ListLong(Host("/Marketing")).count("plan.txt^^^link"), 0u);
    ASSERT_TRUE(cloud_.ClearFaults());
    EXPECT_EQ(PublicLinkRequests(), 0u);

    // Through the change feed: a new such name, and a listed file renamed to one. A plain file
    // uploaded after them shows that the feed got that far.
    ASSERT_TRUE(cloud_.PutFile("alice", team + "/later.xlsx^^^link", "x"));
    ASSERT_TRUE(
        cloud_.Act("alice", "rename", team + "/plan.txt", {{"to", team + "/plan.txt^^^link"}})
            .value("ok", false));
    ASSERT_TRUE(cloud_.PutFile("alice", team + "/after.txt", "after"));
    EXPECT_TRUE(Eventually([&] { return ListLong(Host("/Marketing")).count("after.txt") == 1; }));
    const auto later = ListLong(Host("/Marketing"));
    EXPECT_EQ(later.count("plan.txt"), 0u) << "the renamed file kept its old name";
    for (const char* name : {"later.xlsx^^^link", "plan.txt^^^link", "budget.xlsx^^^link"}) {
        EXPECT_EQ(later.count(name), 0u) << name;
        EXPECT_FALSE(InCatalogue(std::string("/Marketing/") + name)) << name;
    }
    EXPECT_EQ(PublicLinkRequests(), 0u);

    // The owner's own lookup of the same name is a command, as the file manager sends it: this
    // is what a listed name would have set off.
    struct stat st {};
    EXPECT_NE(stat(Host("/Marketing/budget.xlsx^^^link").c_str(), &st), 0);
    EXPECT_EQ(PublicLinkRequests(), 1u);
}

}  // namespace
