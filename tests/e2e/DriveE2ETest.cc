// The drive through the kernel: the dev service, a signed-in client with its task processing,
// the drive mounted in a temporary folder, ordinary programs working on it, and the service's
// own view of the files checked through its test interface.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/audit/VTAudit.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/LoopbackFS.h"
#include "drive/TaskHandlers.h"
#include "drive/VantAlert.h"
#include "support/DevCloud.h"
#include "support/DriveMount.h"
#include "support/TempDir.h"

namespace {
using vt::test::DevCloud;
using vt::test::MountedDrive;
using vt::test::TempDir;

constexpr const char* kAccount = "demo";
// Uploads run on the scheduler's passes after the last close: generous under a loaded machine.
constexpr auto kArrivalLimit = std::chrono::seconds(90);
constexpr auto kPoll = std::chrono::milliseconds(200);

void DropAlert(const char*, const char*) {}

class DriveE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        if (!vt::test::FuseAvailable(&why)) {
            skipReason_ = "cannot mount: " + why;
            return;
        }
        home_ = new TempDir();
        setenv("HOME", home_->path().c_str(), 1);
        VTSystemInfo_Initialize("e2e");
        VTSettings_Initialize();
        VTAudit_Initialize();
        VantAlert_SetSink(DropAlert);
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
        WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 0);
        cloud_ = new DevCloud();
        if (!cloud_->ok()) {
            setupError_ = "the dev service did not start";
            return;
        }
        if (VTTS_Initialize() != 0) {
            setupError_ = "task databases";
            return;
        }
        VTTaskHandlers_Register();
        if (VTFileSys_Login(cloud_->baseUrl().c_str(), kAccount, kAccount) != 0) {
            setupError_ = "sign-in failed";
            return;
        }
        VTTS_StartTaskProcess();
        drive_ = new MountedDrive(LoopbackFS_Operations(), nullptr);
        if (drive_->error() != 0) {
            setupError_ = std::string("mount failed: ") + strerror(drive_->error());
            return;
        }
        VTTaskHandlers_SetDrive(&drive_->controller());
    }
    static void TearDownTestSuite() {
        VTTaskHandlers_SetDrive(nullptr);
        delete drive_;  // unmounts
        drive_ = nullptr;
        VTFileSys_Shutdown();
        delete cloud_;
        cloud_ = nullptr;
        delete home_;
        home_ = nullptr;
    }
    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        ASSERT_TRUE(setupError_.empty()) << setupError_;
    }

    static std::string Host(const std::string& volumePath) {
        return drive_->mountPoint() + volumePath;
    }
    static int Sh(const std::string& command) {
        const std::string full = "cd '" + drive_->mountPoint() + "' && " + command;
        return std::system(full.c_str());
    }
    static std::optional<std::string> Cloud(const std::string& path) {
        return cloud_->FileContent(kAccount, path);
    }
    static bool CloudHas(const std::string& path) {
        return cloud_->Stat(kAccount, path).contains("folder");
    }
    static bool Eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + kArrivalLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(kPoll);
        }
        return condition();
    }
    // Waits until the cloud holds exactly `content` at `path`; the last content seen on failure.
    static ::testing::AssertionResult Arrives(const std::string& path, const std::string& content) {
        std::optional<std::string> seen;
        if (Eventually([&] {
                seen = Cloud(path);
                return seen && *seen == content;
            })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << path << " holds " << (seen ? "\"" + seen->substr(0, 80) + "\"" : "nothing")
               << " (" << (seen ? seen->size() : 0) << " bytes), want " << content.size()
               << " bytes";
    }
    static ::testing::AssertionResult Disappears(const std::string& path) {
        if (Eventually([&] { return !CloudHas(path); })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << path << " is still on the service";
    }
    static std::string ReadHost(const std::string& hostPath) {
        std::ifstream in(hostPath, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void WriteHost(const std::string& hostPath, const std::string& content) {
        std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
        out << content;
    }

    static inline TempDir* home_ = nullptr;
    static inline DevCloud* cloud_ = nullptr;
    static inline MountedDrive* drive_ = nullptr;
    static inline std::string skipReason_;
    static inline std::string setupError_;
};

std::string BinaryContent(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

TEST_F(DriveE2E, CreateWriteCloseArrivesByteExact) {
    const std::string content = BinaryContent(300 * 1024 + 7);
    WriteHost(Host("/blob.bin"), content);
    EXPECT_TRUE(Arrives("/blob.bin", content));
    EXPECT_EQ(ReadHost(Host("/blob.bin")), content);
    struct stat st {};
    ASSERT_EQ(stat(Host("/blob.bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), content.size());
}

TEST_F(DriveE2E, OverwritesKeepNoOldTail) {
    WriteHost(Host("/notes.txt"), "a long first version of the notes\n");
    ASSERT_TRUE(Arrives("/notes.txt", "a long first version of the notes\n"));
    // The shell opens with O_TRUNC.
    ASSERT_EQ(Sh("echo x > notes.txt"), 0);
    EXPECT_EQ(ReadHost(Host("/notes.txt")), "x\n");
    EXPECT_TRUE(Arrives("/notes.txt", "x\n"));
    // cp over an existing file, shorter again.
    WriteHost(home_->path() + "/short.txt", "ab");
    ASSERT_EQ(Sh("cp '" + home_->path() + "/short.txt' notes.txt"), 0);
    EXPECT_TRUE(Arrives("/notes.txt", "ab"));
    // Overwrite in place without truncation keeps what lies beyond.
    ASSERT_EQ(Sh("printf '123456' > notes.txt && printf 'ab' | dd of=notes.txt bs=1 seek=2 "
                 "conv=notrunc status=none"),
              0);
    EXPECT_TRUE(Arrives("/notes.txt", "12ab56"));
}

TEST_F(DriveE2E, AppendTruncateAndEmpty) {
    ASSERT_EQ(Sh("printf 'line1\\n' > log.txt && printf 'line2\\n' >> log.txt"), 0);
    EXPECT_TRUE(Arrives("/log.txt", "line1\nline2\n"));
    ASSERT_EQ(Sh("truncate -s 3 log.txt"), 0);
    EXPECT_EQ(ReadHost(Host("/log.txt")), "lin");
    EXPECT_TRUE(Arrives("/log.txt", "lin"));
    ASSERT_EQ(Sh("truncate -s 0 log.txt"), 0);
    EXPECT_TRUE(Arrives("/log.txt", ""));
    struct stat st {};
    ASSERT_EQ(stat(Host("/log.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(DriveE2E, FoldersAndRmdirOfANonEmptyFolder) {
    ASSERT_EQ(Sh("mkdir -p proj/sub && printf 'keep' > proj/sub/k.txt"), 0);
    ASSERT_TRUE(Arrives("/proj/sub/k.txt", "keep"));
    errno = 0;
    EXPECT_EQ(rmdir(Host("/proj/sub").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(ReadHost(Host("/proj/sub/k.txt")), "keep");
    // Nothing was deleted on the service either.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(Cloud("/proj/sub/k.txt").value_or("<missing>"), "keep");
    // Emptied, it goes.
    ASSERT_EQ(Sh("rm proj/sub/k.txt && rmdir proj/sub"), 0);
    EXPECT_TRUE(Disappears("/proj/sub"));
    EXPECT_TRUE(CloudHas("/proj"));
}

TEST_F(DriveE2E, RenamesWithinAcrossAndOverAFile) {
    ASSERT_EQ(Sh("mkdir -p ren/a ren/b && printf 'one' > ren/a/f1.txt"), 0);
    ASSERT_TRUE(Arrives("/ren/a/f1.txt", "one"));
    ASSERT_EQ(Sh("mv ren/a/f1.txt ren/a/f2.txt"), 0);
    EXPECT_TRUE(Arrives("/ren/a/f2.txt", "one"));
    EXPECT_TRUE(Disappears("/ren/a/f1.txt"));
    ASSERT_EQ(Sh("mv ren/a/f2.txt ren/b/f3.txt"), 0);
    EXPECT_TRUE(Arrives("/ren/b/f3.txt", "one"));
    EXPECT_TRUE(Disappears("/ren/a/f2.txt"));
    // An editor's save: new content in a temporary file, renamed over the original.
    ASSERT_EQ(Sh("printf 'saved' > ren/b/.f3.txt.swp && mv ren/b/.f3.txt.swp ren/b/f3.txt"), 0);
    EXPECT_EQ(ReadHost(Host("/ren/b/f3.txt")), "saved");
    EXPECT_TRUE(Arrives("/ren/b/f3.txt", "saved"));
}

TEST_F(DriveE2E, DeleteWhileAnotherDescriptorHoldsTheFile) {
    WriteHost(Host("/held.txt"), "held content");
    ASSERT_TRUE(Arrives("/held.txt", "held content"));
    const int fd = open(Host("/held.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(Host("/held.txt").c_str()), 0);
    struct stat st {};
    EXPECT_EQ(stat(Host("/held.txt").c_str(), &st), -1);
    char buf[32] = {};
    EXPECT_EQ(pread(fd, buf, sizeof(buf), 0), 12);
    EXPECT_STREQ(buf, "held content");
    close(fd);
    EXPECT_TRUE(Disappears("/held.txt"));
    // It stays gone, and a new file of that name is a new file.
    WriteHost(Host("/held.txt"), "new");
    EXPECT_TRUE(Arrives("/held.txt", "new"));
}

TEST_F(DriveE2E, OrdinaryNamesArriveTemporaryNamesStayLocal) {
    WriteHost(Host("/Makefile"), "all:\n\ttrue\n");
    WriteHost(Host("/2A3F9C10"), "scratch");
    EXPECT_TRUE(Arrives("/Makefile", "all:\n\ttrue\n"));
    char value[16] = {};
    EXPECT_GT(getxattr(Host("/2A3F9C10").c_str(), kLocalOnlyXattr, value, sizeof(value)), 0);
    errno = 0;
    EXPECT_EQ(getxattr(Host("/Makefile").c_str(), kLocalOnlyXattr, value, sizeof(value)), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(ReadHost(Host("/2A3F9C10")), "scratch");
    EXPECT_FALSE(CloudHas("/2A3F9C10"));
}

TEST_F(DriveE2E, FsyncAndExtendedAttributes) {
    const int fd = open(Host("/synced.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "durable", 7), 7);
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
    EXPECT_TRUE(Arrives("/synced.txt", "durable"));
    ASSERT_EQ(setxattr(Host("/synced.txt").c_str(), "user.tag", "blue", 4, 0), 0);
    char value[8] = {};
    EXPECT_EQ(getxattr(Host("/synced.txt").c_str(), "user.tag", value, sizeof(value)), 4);
    EXPECT_STREQ(value, "blue");
    // Links do not exist in the cloud.
    EXPECT_NE(link(Host("/synced.txt").c_str(), Host("/hard").c_str()), 0);
    EXPECT_NE(symlink("synced.txt", Host("/soft").c_str()), 0);
}

}  // namespace

namespace {
// A file another device puts on the service shows in the drive once the folder is stale.
TEST_F(DriveE2E, AFileAddedElsewhereShowsUp) {
    ASSERT_EQ(Sh("mkdir -p elsewhere && ls elsewhere > /dev/null"), 0);
    ASSERT_TRUE(cloud_->PutFile(kAccount, "/elsewhere/remote.txt", "from another device"));
    // As a user would: list the folder until the file is there.
    EXPECT_TRUE(Eventually([] {
        return Sh("ls elsewhere | grep -q remote.txt") == 0 &&
               ReadHost(Host("/elsewhere/remote.txt")) == "from another device";
    }));
}
}  // namespace

namespace {
// A folder too large for one listing request of the kernel: every name comes exactly once, with
// the attributes a lookup gives, also while the listing continues across requests.
TEST_F(DriveE2E, ALargeFolderListsEveryNameOnceWithItsAttributes) {
    constexpr int kEntries = 700;
    ASSERT_EQ(Sh("mkdir -p wide"), 0);
    for (int i = 0; i < kEntries; ++i) {
        ASSERT_TRUE(cloud_->PutFile(kAccount, "/wide/n" + std::to_string(i) + ".txt",
                                    std::string(static_cast<size_t>(i % 50), 'w')));
    }
    ASSERT_TRUE(Eventually(
        [] { return Sh("test \"$(ls wide | wc -l)\" -eq " + std::to_string(kEntries)) == 0; }));
    EXPECT_EQ(Sh("test -z \"$(ls wide | sort | uniq -d)\""), 0);
    // A file deleted while open is gone from the listing at once, as from lookups.
    const int fd = open(Host("/wide/n7.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(Host("/wide/n7.txt").c_str()), 0);
    EXPECT_NE(Sh("ls wide | grep -qx n7.txt"), 0);
    EXPECT_NE(Sh("ls -l wide | grep -q ' n7.txt$'"), 0);
    close(fd);
    // Sizes as listed with the names agree with each file's own.
    for (int i : {0, 1, 49, 351, kEntries - 1}) {
        const std::string name = "wide/n" + std::to_string(i) + ".txt";
        EXPECT_EQ(Sh("ls -l wide | grep -q ' " + std::to_string(i % 50) + " [A-Z][a-z][a-z] .* n" +
                     std::to_string(i) + "\\.txt$'"),
                  0)
            << name;
    }
}

// A file open for writing keeps the size written so far when its folder is listed meanwhile:
// the catalogue's older size must not reach the kernel with the listing.
TEST_F(DriveE2E, ListingAFolderKeepsTheSizeOfAFileBeingWritten) {
    ASSERT_EQ(Sh("mkdir -p growing && printf 'old' > growing/g.txt"), 0);
    ASSERT_TRUE(Arrives("/growing/g.txt", "old"));
    const int fd = open(Host("/growing/g.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string more(5000, 'n');
    ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    // Past the kernel's trust in the attributes, so the listing's are taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_EQ(Sh("ls -l growing > /dev/null"), 0);
    struct stat st {};
    ASSERT_EQ(stat(Host("/growing/g.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5003);
    close(fd);
    EXPECT_TRUE(Arrives("/growing/g.txt", "old" + more));
    ASSERT_EQ(stat(Host("/growing/g.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5003);
}
}  // namespace
