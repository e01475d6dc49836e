// The mount controller against a one-file drive: options, mounting through the kernel, an
// unmount from outside, and recovery of a mount a killed process left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/DriveMount.h"
#include "support/TempDir.h"

namespace {
using vt::test::MountedDrive;

constexpr const char* kHelloText = "hello from the drive\n";

int HelloGetattr(const char* path, struct stat* st, fuse_file_info*) {
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/hello") == 0) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(strlen(kHelloText));
        return 0;
    }
    return -ENOENT;
}

int HelloRead(const char* path, char* buf, size_t size, off_t off, fuse_file_info*) {
    if (strcmp(path, "/hello") != 0) return -ENOENT;
    const size_t len = strlen(kHelloText);
    if (static_cast<size_t>(off) >= len) return 0;
    const size_t n = std::min(size, len - static_cast<size_t>(off));
    memcpy(buf, kHelloText + off, n);
    return static_cast<int>(n);
}

fuse_operations HelloOps() {
    fuse_operations ops{};
    ops.getattr = HelloGetattr;
    ops.read = HelloRead;
    return ops;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(MountOptions, AllowOtherOnlyWhenAskedForByAPermittedNormalUser) {
    struct Case {
        bool subUser, permitted, wanted, allowOther;
    } cases[] = {{false, true, true, true},  {false, true, false, false},
                 {true, true, true, false},  {false, false, true, false},
                 {true, false, true, false}, {false, false, false, false}};
    for (const auto& c : cases) {
        auto o = BuildMountOptions("Vazar Oraru", c.subUser, c.permitted, c.wanted);
        const std::string which =
            std::to_string(c.subUser) + std::to_string(c.permitted) + std::to_string(c.wanted);
        EXPECT_EQ(Has(o, "allow_other"), c.allowOther) << which;
        // Whoever else is let in meets the kernel's own permission check.
        EXPECT_EQ(Has(o, "default_permissions"), c.allowOther) << which;
        EXPECT_TRUE(Has(o, "fsname=Vazar Oraru"));
        EXPECT_TRUE(Has(o, "auto_unmount"));
    }
    // A comma in a branded name must not split the option list.
    EXPECT_TRUE(Has(BuildMountOptions("Acme, Inc", false, false, false), "fsname=Acme_ Inc"));
}

TEST(MountOptions, OtherUsersStayOutUnlessTheUserSaysSo) {
    vt::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    VTSystemInfo_Initialize("mountopts");
    ASSERT_TRUE(VTSettings_Initialize());
    EXPECT_FALSE(DriveAllowOtherUsers());
    ASSERT_TRUE(VTSettings_SetBoolean(kAllowOtherUsersSetting, TRUE));
    EXPECT_TRUE(DriveAllowOtherUsers());
    ASSERT_TRUE(VTSettings_SetBoolean(kAllowOtherUsersSetting, FALSE));
    EXPECT_FALSE(DriveAllowOtherUsers());
}

TEST(MountPoint, DefaultsUnderHomeWithTheVolumeName) {
    vt::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    EXPECT_EQ(DriveDefaultMountPoint(), home.path() + "/Vazar Oraru");
}

TEST(LoopbackController, MountsServesAndUnmounts) {
    VT_SKIP_WITHOUT_FUSE();
    const fuse_operations ops = HelloOps();
    MountedDrive drive(ops, nullptr);
    ASSERT_EQ(drive.error(), 0) << strerror(drive.error());
    EXPECT_TRUE(IsFuseMountPoint(drive.mountPoint()));
    EXPECT_EQ(ReadAll(drive / "hello"), kHelloText);
    struct stat st {};
    EXPECT_EQ(stat((drive / "missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    const std::string point = drive.mountPoint();
    drive.Unmount();
    EXPECT_FALSE(IsFuseMountPoint(point));
}

TEST(LoopbackController, UnmountWithAFileStillOpenEnds) {
    VT_SKIP_WITHOUT_FUSE();
    const fuse_operations ops = HelloOps();
    MountedDrive drive(ops, nullptr);
    ASSERT_EQ(drive.error(), 0) << strerror(drive.error());
    const int fd = open((drive / "hello").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::string point = drive.mountPoint();
    drive.controller().Unmount();
    EXPECT_FALSE(drive.controller().IsMounted());
    EXPECT_FALSE(IsFuseMountPoint(point));
    close(fd);
}

TEST(LoopbackController, AnUnmountFromOutsideEndsTheLoop) {
    VT_SKIP_WITHOUT_FUSE();
    const fuse_operations ops = HelloOps();
    MountedDrive drive(ops, nullptr);
    ASSERT_EQ(drive.error(), 0) << strerror(drive.error());
    EXPECT_FALSE(drive.controller().WaitUnmounted(0));
    const std::string cmd = "fusermount3 -u '" + drive.mountPoint() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(drive.controller().WaitUnmounted(10000));
    EXPECT_FALSE(drive.controller().IsMounted());
}

TEST(LoopbackController, RecoversAMountLeftByAKilledProcess) {
    VT_SKIP_WITHOUT_FUSE();
    vt::test::TempDir dir;
    const std::string point = dir / "drive";
    const fuse_operations ops = HelloOps();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Without auto_unmount the kernel keeps the dead mount: what a crash used to leave.
        LoopbackController c(ops, nullptr);
        const char ok = c.Mount(point, {"fsname=vt-stale"}) == 0 ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    close(ready[1]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(ok, 1);
    struct stat st {};
    EXPECT_EQ(stat(point.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOTCONN);

    LoopbackController again(ops, nullptr);
    ASSERT_EQ(again.Mount(point, {"fsname=vt-test"}), 0);
    EXPECT_EQ(ReadAll(point + "/hello"), kHelloText);
    again.Unmount();
    EXPECT_FALSE(IsFuseMountPoint(point));
}

}  // namespace
