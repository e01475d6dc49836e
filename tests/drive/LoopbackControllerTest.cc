// The mount controller against a one-file drive: options, mounting through the kernel, an
// unmount from outside, recovery of a mount a killed process left behind, and the mount points it
// refuses (another file system, a live drive, a folder with content or of another user, the
// client's own data folder).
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

// The drive's only file. Its length (21 bytes) is the size getattr reports, so a read through the
// kernel returns the whole text.
constexpr const char* kHelloText = "hello from the drive\n";

// Knows only the root folder and /hello; any other path is ENOENT. The stat is zeroed first so the
// fields not set here read as 0.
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

// Serves /hello from any offset. An offset at or past the end gives 0 (end of file); otherwise it
// copies min(size, len - off). With off 16 and size 4096, for example, it copies the last 5 bytes.
int HelloRead(const char* path, char* buf, size_t size, off_t off, fuse_file_info*) {
    if (strcmp(path, "/hello") != 0) return -ENOENT;
    const size_t len = strlen(kHelloText);
    if (static_cast<size_t>(off) >= len) return 0;
    const size_t n = std::min(size, len - static_cast<size_t>(off));
    memcpy(buf, kHelloText + off, n);
    return static_cast<int>(n);
}

// Only getattr and read are set: a read-only drive holding one file.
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

// allow_other appears only when the user is not a sub-user, is permitted, and wants it, so only
// the first case yields it. default_permissions must always go with it.
TEST(MountOptions, AllowOtherOnlyWhenAskedForByAPermittedNormalUser) {
    struct Case {
        bool subUser, permitted, wanted, allowOther;
    } cases[] = {{false, true, true, true},  {false, true, false, false},
                 {true, true, true, false},  {false, false, true, false},
                 {true, false, true, false}, {false, false, false, false}};
    for (const auto& c : cases) {
        auto o = BuildMountOptions("Vazar Oraru", c.subUser, c.permitted, c.wanted);
        // Labels a failing case by its three flags, e.g. "011".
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
    // Off until the setting turns it on, and turning it off again takes effect.
    EXPECT_FALSE(DriveAllowOtherUsers());
    ASSERT_TRUE(VTSettings_SetBoolean(kAllowOtherUsersSetting, TRUE));
    EXPECT_TRUE(DriveAllowOtherUsers());
    ASSERT_TRUE(VTSettings_SetBoolean(kAllowOtherUsersSetting, FALSE));
    EXPECT_FALSE(DriveAllowOtherUsers());
}

// The default mount point is HOME followed by the volume name.
TEST(MountPoint, DefaultsUnderHomeWithTheVolumeName) {
    vt::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    EXPECT_EQ(DriveDefaultMountPoint(), home.path() + "/Vazar Oraru");
}

TEST(LoopbackController, MountsServesAndUnmounts) {
    VT_SKIP_WITHOUT_FUSE();
    const fuse_operations ops = HelloOps();
    // Mounts the given operations at a mount point of its own; error() is 0 on success and
    // otherwise an errno value, hence strerror.
    MountedDrive drive(ops, nullptr);
    ASSERT_EQ(drive.error(), 0) << strerror(drive.error());
    EXPECT_TRUE(IsFuseMountPoint(drive.mountPoint()));
    EXPECT_EQ(ReadAll(drive / "hello"), kHelloText);
    struct stat st {};
    // getattr's -ENOENT reaches the caller as errno ENOENT.
    EXPECT_EQ(stat((drive / "missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    const std::string point = drive.mountPoint();
    drive.Unmount();
    EXPECT_FALSE(IsFuseMountPoint(point));
}

// An unmount while a descriptor is still open on the drive must finish rather than wait for it.
// The descriptor is closed only afterwards.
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
    // A zero wait returns at once, false while still mounted. After the external fusermount3 -u,
    // the loop must notice within the 10000 wait.
    EXPECT_FALSE(drive.controller().WaitUnmounted(0));
    const std::string cmd = "fusermount3 -u '" + drive.mountPoint() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(drive.controller().WaitUnmounted(10000));
    EXPECT_FALSE(drive.controller().IsMounted());
}

// A child mounts without auto_unmount, reports over a pipe, and is killed with SIGKILL, so it runs
// no cleanup. The point is left with a dead mount (ENOTCONN), and a new controller must still
// mount there.
TEST(LoopbackController, RecoversAMountLeftByAKilledProcess) {
    VT_SKIP_WITHOUT_FUSE();
    vt::test::TempDir dir;
    const std::string point = dir / "drive";
    const fuse_operations ops = HelloOps();
    int ready[2];
    // The parent blocks on this pipe, so the kill comes only after the child's mount attempt has
    // finished.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Without auto_unmount the kernel keeps the dead mount: what a crash used to leave.
        LoopbackController c(ops, nullptr);
        const char ok = c.Mount(point, {"fsname=vt-stale", "subtype=vantrell"}) == 0 ? 1 : 0;
        // _exit skips atexit handlers and static destructors, which must not run in the forked
        // copy of the test process.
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
    // Checked only after the child is reaped, so a failed mount cannot leave the child paused
    // forever.
    ASSERT_EQ(ok, 1);
    struct stat st {};
    EXPECT_EQ(stat(point.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOTCONN);

    LoopbackController again(ops, nullptr);
    // The stale mount was one of this client's own (subtype vantrell); a foreign dead mount is
    // refused in the test below.
    ASSERT_EQ(again.Mount(point, {"fsname=vt-test"}), 0);
    EXPECT_EQ(ReadAll(point + "/hello"), kHelloText);
    again.Unmount();
    EXPECT_FALSE(IsFuseMountPoint(point));
}

// Mounts `ops` at `point` in a child that is then killed: without auto_unmount the kernel keeps
// a dead mount there (stat answers ENOTCONN). True when the child had mounted.
bool LeaveDeadMount(const std::string& point, const std::vector<std::string>& options) {
    // Same fork, pipe and kill pattern as the recovery test. It gives false when the pipe or fork
    // fails, or when the child reports a failed mount.
    const fuse_operations ops = HelloOps();
    int ready[2];
    if (pipe(ready) != 0) return false;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        LoopbackController c(ops, nullptr);
        const char ok = c.Mount(point, options) == 0 ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char ok = 0;
    const bool told = read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return told && ok == 1;
}

void ForceUnmount(const std::string& point) {
    // -z detaches the mount lazily even while it is busy. Output is discarded, and a failure is
    // recorded without stopping the test.
    const std::string cmd = "fusermount3 -u -z '" + point + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not clear " << point;
}

// Another program's drive, live or dead, and our own live drive are never unmounted to make
// room: the mount is refused and what was there stays.
TEST(LoopbackController, LeavesWhatIsMountedAtTheMountPointAlone) {
    VT_SKIP_WITHOUT_FUSE();
    const fuse_operations ops = HelloOps();
    // A foreign sshfs drive, then a live drive with this client's own fsname and subtype: both
    // must be refused.
    for (const auto& options : std::vector<std::vector<std::string>>{
             {"fsname=backup", "subtype=sshfs", "auto_unmount"},
             {"fsname=Vazar Oraru", "subtype=vantrell", "auto_unmount"}}) {
        MountedDrive other(ops, nullptr, options);
        ASSERT_EQ(other.error(), 0) << options[1];
        LoopbackController second(ops, nullptr);
        // EBUSY, with a reason in Refusal(), and nothing mounted by the second controller.
        EXPECT_EQ(second.Mount(other.mountPoint(), {"fsname=vt-test", "subtype=vantrell"}), EBUSY)
            << options[1];
        EXPECT_FALSE(second.Refusal().empty());
        EXPECT_FALSE(second.IsMounted());
        // Still the first drive, still alive.
        EXPECT_EQ(ReadAll(other / "hello"), kHelloText) << options[1];
        EXPECT_TRUE(other.controller().IsMounted());
    }

    vt::test::TempDir dir;
    const std::string point = dir / "dead-sshfs";
    // A dead foreign mount is refused too, and left mounted.
    ASSERT_TRUE(LeaveDeadMount(point, {"fsname=backup", "subtype=sshfs"}));
    LoopbackController again(ops, nullptr);
    EXPECT_EQ(again.Mount(point, {"fsname=vt-test", "subtype=vantrell"}), EBUSY);
    EXPECT_TRUE(IsFuseMountPoint(point)) << "a foreign dead mount was unmounted";
    // Lazily unmounts the dead mount before the temporary folder is removed.
    ForceUnmount(point);
}

TEST(LoopbackController, RefusesAMountPointThatIsNotAnEmptyFolderOfTheUser) {
    VT_SKIP_WITHOUT_FUSE();
    const fuse_operations ops = HelloOps();
    vt::test::TempDir dir;
    const std::string full = dir / "full";
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    std::ofstream(full + "/authorized_keys") << "ssh-ed25519 AAAA me\n";
    const std::string file = dir / "plain-file";
    std::ofstream(file) << "x";

    // A folder with content and a plain file are both refused with EPERM, and the folder's file is
    // intact afterwards.
    for (const std::string& point : {full, file}) {
        LoopbackController c(ops, nullptr);
        EXPECT_EQ(c.Mount(point, {"fsname=vt-test", "subtype=vantrell"}), EPERM) << point;
        EXPECT_FALSE(c.Refusal().empty()) << point;
        EXPECT_FALSE(IsFuseMountPoint(point)) << point;
    }
    EXPECT_EQ(ReadAll(full + "/authorized_keys"), "ssh-ed25519 AAAA me\n");

    // Only the foreign-folder part is skipped; the checks above have already run.
    if (geteuid() != 0) {
        GTEST_SKIP() << "a folder of another user needs root to make (chown)";
    }
    const std::string foreign = dir / "foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0777), 0);
    // Gives the empty, world-writable folder to another uid and gid; it is refused for its owner
    // alone, with "another user" in the reason.
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    LoopbackController c(ops, nullptr);
    EXPECT_EQ(c.Mount(foreign, {"fsname=vt-test", "subtype=vantrell"}), EPERM);
    EXPECT_NE(c.Refusal().find("another user"), std::string::npos) << c.Refusal();
    EXPECT_FALSE(IsFuseMountPoint(foreign));
}

TEST(LoopbackController, RefusesTheClientsDataFolderAndWhatHoldsIt) {
    VT_SKIP_WITHOUT_FUSE();
    const fuse_operations ops = HelloOps();
    vt::test::TempDir home;
    // HOME is saved and restored at the end; an unset HOME comes back as an empty value.
    const char* saved = getenv("HOME");
    const std::string savedHome = saved != nullptr ? saved : "";
    setenv("HOME", home.path().c_str(), 1);
    ASSERT_EQ(mkdir((home / "vantrell").c_str(), 0700), 0);
    // The data folder $HOME/vantrell and a path beneath it that does not exist yet are both
    // refused, with "data folder" in the reason.
    for (const std::string& point : {home / "vantrell", home / "vantrell/demo/filesys_cache"}) {
        LoopbackController c(ops, nullptr);
        EXPECT_EQ(c.Mount(point, {"fsname=vt-test", "subtype=vantrell"}), EPERM) << point;
        EXPECT_NE(c.Refusal().find("data folder"), std::string::npos) << c.Refusal();
        EXPECT_FALSE(IsFuseMountPoint(point));
    }
    // An empty folder above it would hide it: the home folder is refused whatever it holds.
    EXPECT_NE(DriveMountPointProblem(home.path(), home / "vantrell").find("data folder"),
              std::string::npos);
    // A missing folder elsewhere is fine: it is created.
    EXPECT_EQ(DriveMountPointProblem(home / "drive", home / "vantrell"), "");
    // Restores HOME for the tests that follow.
    setenv("HOME", savedHome.c_str(), 1);
}

// The product name the service brands the drive with becomes a folder name under $HOME: only a
// plain name is taken, anything that could point elsewhere gives the default name.
TEST(MountPoint, ProductNameIsOnlyEverOnePlainFolderName) {
    vt::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    VTSystemInfo_Initialize("brand");
    ASSERT_TRUE(VTSettings_Initialize());
    const struct {
        const char* product;
        const char* folder;
    } cases[] = {{"Acme Drive", "Acme Drive"},  {"../.ssh", "Vazar Oraru"},
                 {".ssh", "Vazar Oraru"},       {"..", "Vazar Oraru"},
                 {"a/b", "Vazar Oraru"},        {"/etc/cron.d", "Vazar Oraru"},
                 {"line\nbreak", "Vazar Oraru"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(VTSettings_SetString("BrandingProductName", c.product));
        EXPECT_EQ(DriveVolumeName(), c.folder) << c.product;
        EXPECT_EQ(DriveDefaultMountPoint(), home.path() + "/" + c.folder) << c.product;
    }
    // Clears the branding name so later tests see the default.
    VTSettings_SetString("BrandingProductName", nullptr);
}

}  // namespace
