#include "drive/LoopbackController.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/os/OS.h"
#include "core/settings/ServiceSettings.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/NodeHandles.h"
#include "drive/Spawn.h"

namespace {
// How long an unmount waits for the kernel to end the session before aborting the connection
// (a process that keeps a file open holds a lazily unmounted drive alive).
constexpr int kUnmountGraceMs = 2000;
constexpr int kAbortGraceMs = 5000;
// Wakes the loop's main thread so that it notices the session was told to end.
constexpr int kWakeSignal = SIGUSR1;

void IgnoreWake(int) {}

void InstallWakeHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = IgnoreWake;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no restart: the loop's wait must return
        sigaction(kWakeSignal, &sa, nullptr);
    });
}
constexpr const char* kFuseConnections = "/sys/fs/fuse/connections/";
constexpr mode_t kMountPointMode = 0700;

// mountinfo escapes blanks, tabs, newlines and backslashes as octal.
std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string oct = field.substr(i + 1, 3);
            if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The absolute form of a path whose last component may be a dead mount (realpath fails there).
std::string CanonicalMountPath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
    std::filesystem::path parent = std::filesystem::weakly_canonical(p.parent_path(), ec);
    if (ec) parent = p.parent_path();
    std::string leaf = p.filename().string();
    if (leaf.empty()) leaf = p.parent_path().filename().string();
    return (parent / leaf).string();
}
}  // namespace

std::string DriveVolumeName() {
    char* brand = VTSettings_GetString("BrandingProductName");
    std::string name = brand != nullptr ? brand : "";
    VTMem_Free(brand);
    // The name becomes a folder in the user's home: one plain component, never a way out of it.
    if (!VTSettings_IsPlainPathComponent(name)) {
        if (!name.empty())
            TracePrintf(1, "[Drive]product name unfit for a folder: %s\n", name.c_str());
        name = kDriveDefaultName;
    }
    return name;
}

std::string DriveDefaultMountPoint() {
    char* configured = VTSettings_GetString(kMountPointSetting);
    std::string path = configured != nullptr ? configured : "";
    VTMem_Free(configured);
    if (!path.empty()) return path;
    const char* home = getenv("HOME");
    return std::string(home != nullptr ? home : "/tmp") + "/" + DriveVolumeName();
}

bool AllowOtherPermitted(const char* fuseConf) {
    if (geteuid() == 0) return true;
    std::ifstream in(fuseConf);
    std::string line;
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        if (line.compare(start, strlen("user_allow_other"), "user_allow_other") == 0) return true;
    }
    return false;
}

bool DriveAllowOtherUsers() {
    return VTSettings_GetBoolean(kAllowOtherUsersSetting, FALSE) != 0;
}

std::vector<std::string> BuildMountOptions(const std::string& volumeName, bool subUser,
                                           bool allowOtherPermitted, bool allowOtherWanted) {
    // A comma would end the option; the kernel shows the name in mount listings only.
    std::string fsname = volumeName;
    for (char& c : fsname) {
        if (c == ',' || c == '\\') c = '_';
    }
    std::vector<std::string> options = {
        "fsname=" + fsname,
        "subtype=vantrell",
        // The kernel drops the mount when this process dies, even by kill -9.
        "auto_unmount",
    };
    if (!subUser && allowOtherPermitted && allowOtherWanted) {
        options.push_back("allow_other");
        // Others reach the drive, so the kernel holds them to the owner-only modes.
        options.push_back("default_permissions");
    }
    return options;
}

namespace {
// One line of /proc/self/mountinfo.
struct MountEntry {
    std::string point, fstype, source, superOptions;
};

// The mount on top at `path`, if any (the last line for that point is the one seen there).
std::optional<MountEntry> MountAt(const std::string& path) {
    const std::string want = CanonicalMountPath(path);
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::optional<MountEntry> found;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        const size_t sep = line.find(" - ");
        if (sep == std::string::npos) continue;
        if (UnescapeMountField(point) != want) continue;
        std::istringstream tail(line.substr(sep + 3));
        MountEntry entry;
        entry.point = want;
        tail >> entry.fstype >> entry.source >> entry.superOptions;
        entry.source = UnescapeMountField(entry.source);
        found = entry;
    }
    return found;
}

// A drive of this program (its subtype) that this user mounted.
bool IsOwnDrive(const MountEntry& entry) {
    if (entry.fstype != std::string("fuse.") + kDriveSubtype) return false;
    const std::string mine = "user_id=" + std::to_string(getuid());
    std::istringstream options(entry.superOptions);
    std::string option;
    while (std::getline(options, option, ',')) {
        if (option == mine) return true;
    }
    return false;
}

std::string DataFolder() {
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/vantrell";
    const passwd* pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? std::string(pw->pw_dir) + "/vantrell" : "";
}

bool Inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}
}  // namespace

bool IsFuseMountPoint(const std::string& path) {
    const std::optional<MountEntry> entry = MountAt(path);
    return entry && entry->fstype.rfind("fuse", 0) == 0;
}

bool RecoverStaleMount(const std::string& path) {
    const std::optional<MountEntry> entry = MountAt(path);
    if (!entry) return true;
    // Only our own drive, and only when its process is gone: a live drive (ours or anyone's)
    // and any other file system are left as they are, and the mount is refused.
    if (!IsOwnDrive(*entry)) {
        TracePrintf(0, "[Drive]%s holds another file system (%s %s); left alone\n", path.c_str(),
                    entry->fstype.c_str(), entry->source.c_str());
        return false;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 || errno != ENOTCONN) {
        TracePrintf(0, "[Drive]a live drive is mounted at %s; left alone\n", path.c_str());
        return false;
    }
    TracePrintf(0, "[Drive]unmounting a drive left at %s\n", path.c_str());
    if (DriveRunQuiet({"fusermount3", "-u", "-z", path}) != 0 && geteuid() == 0) {
        umount2(path.c_str(), MNT_DETACH);
    }
    return !MountAt(path);
}

std::string DriveMountPointProblem(const std::string& mountPoint, const std::string& dataFolder) {
    if (mountPoint.empty()) return "no mount point given";
    std::error_code ec;
    const std::filesystem::path target =
        std::filesystem::weakly_canonical(std::filesystem::absolute(mountPoint, ec), ec);
    if (ec) return "the mount point cannot be resolved: " + ec.message();
    if (!dataFolder.empty()) {
        std::error_code dataEc;
        std::filesystem::path data = std::filesystem::weakly_canonical(dataFolder, dataEc);
        if (dataEc) data = std::filesystem::path(dataFolder).lexically_normal();
        if (Inside(target, data) || Inside(data, target)) {
            return "the mount point must lie outside the client's data folder " + data.string();
        }
    }
    if (MountAt(target.string())) return "something else is mounted there";
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0) {
        // Missing: created, with its parents, for this user alone.
        return errno == ENOENT ? "" : std::string("cannot look at it: ") + strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != geteuid()) return "the folder belongs to another user";
    std::filesystem::directory_iterator entries(target, ec);
    if (ec) return "cannot list the folder: " + ec.message();
    if (entries != std::filesystem::directory_iterator()) {
        return "the folder is not empty (the drive would hide what is in it)";
    }
    return "";
}

LoopbackController::LoopbackController(const fuse_operations& ops, void* userData)
    : m_Ops(ops), m_UserData(userData) {}

LoopbackController::~LoopbackController() {
    Unmount();
}

pid_t LoopbackController::currentPID() {
    fuse_context* ctx = fuse_get_context();
    return ctx != nullptr ? ctx->pid : 0;
}

int LoopbackController::Mount(const std::string& mountPoint,
                              const std::vector<std::string>& options) {
    if (m_Fuse != nullptr) return EBUSY;
    m_Refusal.clear();
    TracePrintf(0, "[Login]step a-1\n");
    if (!RecoverStaleMount(mountPoint)) {
        m_Refusal = "something is mounted there already (left alone)";
        TracePrintf(0, "[Login]step failed: %s stays mounted\n", mountPoint.c_str());
        return EBUSY;
    }
    m_Refusal = DriveMountPointProblem(mountPoint, DataFolder());
    if (!m_Refusal.empty()) {
        TracePrintf(0, "[Login]step failed: %s: %s\n", mountPoint.c_str(), m_Refusal.c_str());
        return EPERM;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(mountPoint, ec)) {
        std::filesystem::create_directories(mountPoint, ec);
        if (ec) return ec.value();
        chmod(mountPoint.c_str(), kMountPointMode);
    }
    std::string joined;
    for (const auto& o : options) joined += (joined.empty() ? "" : ",") + o;
    std::vector<std::string> argvText = {"vantrell"};
    if (!joined.empty()) {
        argvText.push_back("-o");
        argvText.push_back(joined);
    }
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    m_Fuse = fuse_new(&args, &m_Ops, sizeof(m_Ops), m_UserData);
    fuse_opt_free_args(&args);
    if (m_Fuse == nullptr) {
        TracePrintf(0, "[Login]step failed: options refused: %s\n", joined.c_str());
        return EINVAL;
    }
    TracePrintf(0, "[Login]step a-5\n");
    if (fuse_mount(m_Fuse, mountPoint.c_str()) != 0) {
        const int err = errno != 0 ? errno : EIO;
        fuse_destroy(m_Fuse);
        m_Fuse = nullptr;
        TracePrintf(0, "[Login]step failed: mount at %s, %d\n", mountPoint.c_str(), err);
        return err;
    }
    TracePrintf(0, "[Login]step a-6\n");
    // fstat of a file deleted while open reaches the drive with the file's handle.
    if (!NodeHandles_Install(fuse_get_session(m_Fuse))) {
        TracePrintf(1, "[Drive]fstat of a deleted open file will answer ESTALE\n");
    }
    m_MountPoint = CanonicalMountPath(mountPoint);
    {
        std::lock_guard<std::mutex> lock(m_StateLock);
        m_LoopEnded = false;
    }
    m_Mounted = true;
    m_Loop = std::thread(&LoopbackController::RunLoop, this);
    TracePrintf(0, "[Login]did mountn %s\n", m_MountPoint.c_str());
    return 0;
}

void LoopbackController::RunLoop() {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    const int rc = fuse_loop_mt(m_Fuse, config);
    fuse_loop_cfg_destroy(config);
    TracePrintf(0, "[Login]step did umount %d\n", rc);
    m_Mounted = false;
    std::lock_guard<std::mutex> lock(m_StateLock);
    m_LoopEnded = true;
    m_Ended.notify_all();
}

void LoopbackController::InvalidatePath(const char* path) {
    if (m_Fuse == nullptr || !m_Mounted.load()) return;
    const int rc = fuse_invalidate_path(m_Fuse, path);
    // ENOENT: the kernel had nothing cached there.
    if (rc != 0 && rc != -ENOENT) TracePrintf(2, "[Drive]invalidate %s: %d\n", path, rc);
}

bool LoopbackController::WaitUnmounted(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_StateLock);
    return m_Ended.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [this] { return m_LoopEnded; });
}

void LoopbackController::Unmount() {
    if (m_Fuse == nullptr) return;
    if (!WaitUnmounted(0)) {
        struct stat st {};
        const bool haveDev = stat(m_MountPoint.c_str(), &st) == 0;
        // A plain unmount first; a busy drive is detached lazily and ends once its files close.
        if (DriveRunQuiet({"fusermount3", "-u", m_MountPoint}) != 0) {
            DriveRunQuiet({"fusermount3", "-u", "-z", m_MountPoint});
        }
        if (!WaitUnmounted(kUnmountGraceMs)) {
            // Someone still holds the detached drive: end the session without them. Their
            // descriptors answer "not connected" from now on.
            TracePrintf(0, "[Drive]files still open after the unmount; ending the session\n");
            if (haveDev) {
                std::ofstream abort(kFuseConnections + std::to_string(minor(st.st_dev)) + "/abort");
                abort << "1";
            }
            if (!WaitUnmounted(0)) {
                fuse_exit(m_Fuse);
                InstallWakeHandler();
                pthread_kill(m_Loop.native_handle(), kWakeSignal);
            }
            if (!WaitUnmounted(kAbortGraceMs)) {
                TracePrintf(0, "[Drive]the loop did not end after the unmount\n");
            }
        }
    }
    if (m_Loop.joinable()) m_Loop.join();
    // Usually already unmounted above; this closes the device and frees the session's copy of
    // the mount point.
    fuse_unmount(m_Fuse);
    fuse_destroy(m_Fuse);
    m_Fuse = nullptr;
}
