// Renames through the kernel at the pace programs make them: a rename is done on the drive at
// once and reaches the service later through the queue, in order with the uploads and deletes
// of both names; a folder takes its whole tree along; a rename over an existing name never
// leaves the name missing, for files and folders alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "DriveE2EFixture.h"
#include "QuickFollow.h"
#include "core/filesys/BackgroundLoops.h"

namespace vt::e2e {
namespace {

constexpr int kPollIntervalMs = 1000;
constexpr const char* kConfig = R"({
  "accounts": [{"user": "demo", "password": "demo"}],
  "pollingInterval": 1000})";
// The service holds the rename back this long: far longer than the test needs to look at both
// sides right after the rename returned.
constexpr int kRenameHeldBackMs = 10000;
constexpr const char* kRenameCall = "/namespace/n.svc/jsonrename";

bool Exists(const std::string& hostPath) {
    struct stat st {};
    return stat(hostPath.c_str(), &st) == 0;
}

class DriveRenamesE2E : public DriveE2E {
protected:
    static void SetUpTestSuite() {
        cloudConfig_ = kConfig;
        UseQuickFollowLoops(kPollIntervalMs);
        DriveE2E::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        DriveE2E::TearDownTestSuite();
        VTFileSys_SetLoopTimings(nullptr);
    }
    void TearDown() override {
        if (cloud_ != nullptr) cloud_->ClearFaults();
    }
};

// The program goes on as soon as the drive has the new name: the service may still hold the old
// one for a while, and its echo of the move changes nothing here.
TEST_F(DriveRenamesE2E, ARenameDoesNotWaitForTheService) {
    ASSERT_EQ(Sh("mkdir -p slow && printf 'alpha' > slow/a.txt && mkdir -p slow/dir/in && "
                 "printf 'deep' > slow/dir/in/d.txt"),
              0);
    ASSERT_TRUE(Arrives("/slow/a.txt", "alpha"));
    ASSERT_TRUE(Arrives("/slow/dir/in/d.txt", "deep"));
    ASSERT_TRUE(cloud_->Fault(kRenameCall, "delay", 1, {{"delayMs", kRenameHeldBackMs}}));
    ASSERT_EQ(rename(Host("/slow/a.txt").c_str(), Host("/slow/b.txt").c_str()), 0);
    ASSERT_EQ(rename(Host("/slow/dir").c_str(), Host("/slow/dir2").c_str()), 0);
    // Both renames returned while the service was still holding the first back (the second
    // waits behind it in the queue).
    EXPECT_TRUE(CloudHas("/slow/a.txt"));
    EXPECT_TRUE(CloudHas("/slow/dir"));
    EXPECT_EQ(ReadHost(Host("/slow/b.txt")), "alpha");
    EXPECT_EQ(ReadHost(Host("/slow/dir2/in/d.txt")), "deep");
    EXPECT_FALSE(Exists(Host("/slow/a.txt")));
    EXPECT_FALSE(Exists(Host("/slow/dir")));
    EXPECT_TRUE(Arrives("/slow/b.txt", "alpha"));
    EXPECT_TRUE(Arrives("/slow/dir2/in/d.txt", "deep"));
    EXPECT_TRUE(Disappears("/slow/a.txt"));
    EXPECT_TRUE(Disappears("/slow/dir"));
    ASSERT_TRUE(QueueDrainedNow());
    // Several polls bring the echo of both moves back: the drive keeps what it showed.
    const auto echoes = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < echoes) {
        ASSERT_EQ(ReadHost(Host("/slow/b.txt")), "alpha");
        ASSERT_EQ(ReadHost(Host("/slow/dir2/in/d.txt")), "deep");
        ASSERT_FALSE(Exists(Host("/slow/a.txt")));
        std::this_thread::sleep_for(kPoll);
    }
}

// Uploads and deletes queued for either name keep their order with the move: content written
// before a rename goes to the new name, a delete after it deletes the new name, and nothing is
// ever sent under a name the drive no longer shows.
TEST_F(DriveRenamesE2E, QueuedUploadsAndDeletesFollowTheMove) {
    ASSERT_EQ(Sh("mkdir -p order"), 0);
    WriteHost(Host("/order/kept.txt"), "v1");
    WriteHost(Host("/order/gone.txt"), "doomed");
    WriteHost(Host("/order/swap.txt"), "old");
    ASSERT_TRUE(Arrives("/order/kept.txt", "v1"));
    ASSERT_TRUE(Arrives("/order/gone.txt", "doomed"));
    ASSERT_TRUE(Arrives("/order/swap.txt", "old"));
    // Everything below happens faster than any upload: the renames meet waiting uploads.
    const auto at = [](const char* name) { return Host(std::string("/order/") + name); };
    WriteHost(at("fresh.txt"), "never uploaded under this name");
    ASSERT_EQ(rename(at("fresh.txt").c_str(), at("moved.txt").c_str()), 0);
    WriteHost(at("kept.txt"), "v2");
    ASSERT_EQ(rename(at("kept.txt").c_str(), at("kept2.txt").c_str()), 0);
    ASSERT_EQ(rename(at("kept2.txt").c_str(), at("kept3.txt").c_str()), 0);
    ASSERT_EQ(rename(at("gone.txt").c_str(), at("gone2.txt").c_str()), 0);
    ASSERT_EQ(unlink(at("gone2.txt").c_str()), 0);
    ASSERT_EQ(rename(at("swap.txt").c_str(), at("swap2.txt").c_str()), 0);
    WriteHost(at("swap.txt"), "new");

    EXPECT_TRUE(Arrives("/order/moved.txt", "never uploaded under this name"));
    EXPECT_TRUE(Arrives("/order/kept3.txt", "v2"));
    EXPECT_TRUE(Arrives("/order/swap2.txt", "old"));
    EXPECT_TRUE(Arrives("/order/swap.txt", "new"));
    EXPECT_TRUE(Disappears("/order/gone.txt"));
    ASSERT_TRUE(QueueDrainedNow());
    for (const char* name : {"fresh.txt", "kept.txt", "kept2.txt", "gone.txt", "gone2.txt"}) {
        EXPECT_FALSE(CloudHas(std::string("/order/") + name)) << name;
        EXPECT_FALSE(Exists(at(name))) << name;
    }
    EXPECT_EQ(ReadHost(at("kept3.txt")), "v2");
    EXPECT_EQ(ReadHost(at("swap.txt")), "new");
    EXPECT_EQ(ReadHost(at("swap2.txt")), "old");
}

// A folder renamed over an empty folder (a build swapping in its new output): a program looking
// at the name all the while always finds a folder there, then the new one with its tree.
TEST_F(DriveRenamesE2E, FolderOverAnEmptyFolderNeverLeavesTheNameMissing) {
    ASSERT_EQ(Sh("mkdir -p out.new/sub out && printf 'A' > out.new/a.txt && "
                 "printf 'B' > out.new/sub/b.txt"),
              0);
    ASSERT_TRUE(Arrives("/out.new/a.txt", "A"));
    ASSERT_TRUE(Arrives("/out.new/sub/b.txt", "B"));
    ASSERT_TRUE(Eventually([] { return CloudHas("/out"); }));
    std::atomic<bool> stop{false};
    std::atomic<int> looks{0};
    std::atomic<int> missing{0};
    std::thread watcher([&] {
        const std::string out = Host("/out");
        while (!stop) {
            struct stat st {};
            if (stat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) ++missing;
            ++looks;
        }
    });
    while (looks == 0) std::this_thread::yield();
    const int renamed = rename(Host("/out.new").c_str(), Host("/out").c_str());
    const int before = looks;
    while (looks < before + 10) std::this_thread::yield();
    stop = true;
    watcher.join();
    ASSERT_EQ(renamed, 0) << strerror(errno);
    EXPECT_EQ(missing, 0) << "of " << looks << " looks";
    EXPECT_EQ(ReadHost(Host("/out/a.txt")), "A");
    EXPECT_EQ(ReadHost(Host("/out/sub/b.txt")), "B");
    EXPECT_FALSE(Exists(Host("/out.new")));
    EXPECT_TRUE(Arrives("/out/a.txt", "A"));
    EXPECT_TRUE(Arrives("/out/sub/b.txt", "B"));
    EXPECT_TRUE(Disappears("/out.new"));
    // A folder with content is not replaced.
    ASSERT_EQ(Sh("mkdir -p other && printf 'o' > other/o.txt"), 0);
    errno = 0;
    EXPECT_EQ(rename(Host("/other").c_str(), Host("/out").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(ReadHost(Host("/out/a.txt")), "A");
}

}  // namespace
}  // namespace vt::e2e
