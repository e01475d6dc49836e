// Only the drive's owner gets in: every request of another uid is refused before a callback
// runs, whatever the mount let through; the kernel's own requests (releases) always pass.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "drive/CallerGuard.h"
#include "drive/LoopbackFS.h"

namespace {

std::atomic<int> gCalls{0};

int CountGetattr(const char*, struct stat*, fuse_file_info*) {
    ++gCalls;
    return 0;
}
int CountOpen(const char*, fuse_file_info*) {
    ++gCalls;
    return 0;
}
int CountRead(const char*, char*, size_t size, off_t, fuse_file_info*) {
    ++gCalls;
    return static_cast<int>(size);
}
int CountUnlink(const char*) {
    ++gCalls;
    return 0;
}
int CountRelease(const char*, fuse_file_info*) {
    ++gCalls;
    return 0;
}

constexpr fuse_operations CountingOps() {
    fuse_operations ops{};
    ops.getattr = CountGetattr;
    ops.open = CountOpen;
    ops.read = CountRead;
    ops.unlink = CountUnlink;
    ops.release = CountRelease;
    ops.releasedir = CountRelease;
    return ops;
}
constexpr fuse_operations kCounting = CountingOps();

// Sets the caller of the requests made on this test's thread.
class Caller {
public:
    explicit Caller(uid_t uid) { CallerGuard_SetCallerForTest(&uid); }
    ~Caller() { CallerGuard_SetCallerForTest(nullptr); }
};

uid_t SomeoneElse() {
    return DriveOwnerUid() == 0 ? 4242 : 0;
}

TEST(CallerGuard, OnlyTheOwnerReachesTheCallbacks) {
    const fuse_operations ops = GuardOperations<&kCounting>();
    // An operation the inner table lacks stays absent: the kernel answers it as before.
    EXPECT_EQ(ops.write, nullptr);
    EXPECT_EQ(ops.init, nullptr);
    struct stat st {};
    fuse_file_info fi{};
    char buf[8];
    struct Case {
        uid_t uid;
        bool owner;
    } cases[] = {{DriveOwnerUid(), true},
                 {SomeoneElse(), false},  // root, when the owner is not root; else another uid
                 {DriveOwnerUid() + 1, false}};
    for (const auto& c : cases) {
        Caller as(c.uid);
        gCalls = 0;
        const int denied = c.owner ? 0 : -EACCES;
        EXPECT_EQ(ops.getattr("/a", &st, nullptr), denied) << c.uid;
        EXPECT_EQ(ops.open("/a", &fi), denied) << c.uid;
        EXPECT_EQ(ops.read("/a", buf, sizeof(buf), 0, &fi), c.owner ? 8 : -EACCES) << c.uid;
        EXPECT_EQ(ops.unlink("/a"), denied) << c.uid;
        EXPECT_EQ(gCalls.load(), c.owner ? 4 : 0) << c.uid;
        // Closing is the kernel's own request (no caller): never refused, or handles leak.
        EXPECT_EQ(ops.release("/a", &fi), 0) << c.uid;
        EXPECT_EQ(ops.releasedir("/a", &fi), 0) << c.uid;
        EXPECT_EQ(gCalls.load(), c.owner ? 6 : 2) << c.uid;
    }
}

// The drive's own table: a request of another uid gets EACCES from every callback that acts for
// a caller. None of them reaches the core (which this test never starts).
TEST(CallerGuard, EveryCallbackOfTheDriveRefusesAnotherUser) {
    const fuse_operations& ops = LoopbackFS_Operations();
    Caller as(DriveOwnerUid() + 1);
    struct stat st {};
    struct statvfs vfs {};
    fuse_file_info fi{};
    char buf[16];
    const timespec times[2] = {};
    auto filler = [](void*, const char*, const struct stat*, off_t, fuse_fill_dir_flags) {
        return 0;
    };
    const struct {
        const char* what;
        int rc;
    } calls[] = {
        {"getattr", ops.getattr("/a", &st, nullptr)},
        {"command", ops.getattr("/a^^^eoff", &st, nullptr)},
        {"status", ops.getattr("/a~~~", &st, nullptr)},
        {"opendir", ops.opendir("/", &fi)},
        {"readdir", ops.readdir("/", nullptr, filler, 0, &fi, static_cast<fuse_readdir_flags>(0))},
        {"open", ops.open("/a", &fi)},
        {"create", ops.create("/b", 0600, &fi)},
        {"read", ops.read("/a", buf, sizeof(buf), 0, &fi)},
        {"write", ops.write("/a", buf, sizeof(buf), 0, &fi)},
        {"fsync", ops.fsync("/a", 0, &fi)},
        {"mkdir", ops.mkdir("/d", 0700)},
        {"rmdir", ops.rmdir("/d")},
        {"unlink", ops.unlink("/a")},
        {"rename", ops.rename("/a", "/c", 0)},
        {"truncate", ops.truncate("/a", 0, nullptr)},
        {"utimens", ops.utimens("/a", times, nullptr)},
        {"chmod", ops.chmod("/a", 0777, nullptr)},
        {"chown", ops.chown("/a", 0, 0, nullptr)},
        {"statfs", ops.statfs("/", &vfs)},
        {"getxattr", ops.getxattr("/a", "user.x", buf, sizeof(buf))},
        {"listxattr", ops.listxattr("/a", buf, sizeof(buf))},
        {"setxattr", ops.setxattr("/a", "user.x", "1", 1, 0)},
        {"removexattr", ops.removexattr("/a", "user.x")},
        {"link", ops.link("/a", "/e")},
        {"symlink", ops.symlink("/a", "/e")},
    };
    for (const auto& c : calls) EXPECT_EQ(c.rc, -EACCES) << c.what;
}

}  // namespace
