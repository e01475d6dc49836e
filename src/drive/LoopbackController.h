#pragma once
// The mount controller: mounts the drive with its options at the mount point, runs the kernel's
// requests on a multi-threaded loop, and unmounts. An unmount from outside (a user running
// `fusermount3 -u`, a file manager's eject) ends the loop; the program waits for that with
// WaitUnmounted and then exits cleanly.

#include <fuse.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Name of the drive when no branded product name is set.
inline constexpr const char* kDriveDefaultName = "Vazar Oraru";
// The drive's FUSE subtype: mount listings show it as "fuse.vantrell".
inline constexpr const char* kDriveSubtype = "vantrell";
// Setting that moves the mount point away from the default (the user's own; the service cannot
// set it).
inline constexpr const char* kMountPointSetting = "MountPoint";
// The user's own setting (default off): let other local users reach the drive at all. Even then
// the kernel checks the owner-only modes and every request of another uid is refused.
inline constexpr const char* kAllowOtherUsersSetting = "AllowOtherUsers";
// Marker file in the user's home folder: the user is a sub-user (never "allow_other").
inline constexpr const char* kSubUserMarker = "subuser.info";

// The volume's name: the setting "BrandingProductName" when it is one plain path component,
// else "Vazar Oraru".
std::string DriveVolumeName();
// The setting "MountPoint" when set, else "$HOME/<volume name>".
std::string DriveDefaultMountPoint();
// Whether "allow_other" may be asked for: root, or "user_allow_other" in `fuseConf`.
bool AllowOtherPermitted(const char* fuseConf = "/etc/fuse.conf");
// Whether the user asked for other users to reach the drive (the setting "AllowOtherUsers").
bool DriveAllowOtherUsers();
// The "-o" values of a mount, in order: names, unmount on process death, and "allow_other"
// (with the kernel's permission checks) only when the user asked for it and is a normal user who
// is permitted to.
std::vector<std::string> BuildMountOptions(const std::string& volumeName, bool subUser,
                                           bool allowOtherPermitted, bool allowOtherWanted);
// True when `path` is a mount point of a FUSE file system now (as /proc/self/mountinfo says).
bool IsFuseMountPoint(const std::string& path);
// Clears a drive left mounted by an earlier run (a crashed one leaves "Transport endpoint is not
// connected" behind): lazily unmounts it, but only a drive of this program's subtype mounted by
// this user whose process is gone (stat answers ENOTCONN). True when nothing is mounted there
// afterwards; false when something (live, or not ours) stays.
bool RecoverStaleMount(const std::string& path);
// Why `mountPoint` may not take the drive, or empty when it may: it must be an empty folder this
// user owns (or be missing, then it is created), nothing may be mounted there, and it must lie
// outside `dataFolder` (and not above it).
std::string DriveMountPointProblem(const std::string& mountPoint, const std::string& dataFolder);

class LoopbackController {
public:
    // `ops` and `userData` must outlive the controller; `userData` reaches every callback as
    // fuse_get_context()->private_data.
    LoopbackController(const fuse_operations& ops, void* userData);
    ~LoopbackController();
    LoopbackController(const LoopbackController&) = delete;
    LoopbackController& operator=(const LoopbackController&) = delete;

    // Recovers a stale mount, checks the mount point (DriveMountPointProblem, with the client's
    // data folder "$HOME/vantrell"), creates it when missing, mounts with `options` and starts the
    // loop. 0, or a positive errno; Refusal() then says why the mount point was refused.
    [[nodiscard]] int Mount(const std::string& mountPoint, const std::vector<std::string>& options);
    // Unmounts (when still mounted) and waits for the loop to end. Safe to call twice.
    void Unmount();
    bool IsMounted() const { return m_Mounted.load(); }
    // Waits until the loop has ended (an unmount from here or from outside); false on time-out.
    bool WaitUnmounted(int timeoutMs);
    const std::string& MountPoint() const { return m_MountPoint; }
    // Why the last Mount refused its mount point; empty otherwise.
    const std::string& Refusal() const { return m_Refusal; }

    // Makes the kernel forget what it cached about `path` (a folder's entries, a file's
    // attributes and pages) so the next access asks the drive again.
    void InvalidatePath(const char* path);

    // The process id of the caller of the current file system request (0 outside one).
    static pid_t currentPID();

private:
    void RunLoop();

    const fuse_operations& m_Ops;
    void* m_UserData;
    fuse* m_Fuse = nullptr;
    std::string m_MountPoint;
    std::string m_Refusal;
    std::thread m_Loop;
    std::atomic<bool> m_Mounted{false};
    std::mutex m_StateLock;
    std::condition_variable m_Ended;
    bool m_LoopEnded = true;
};
