#include "drive/LoopbackFS.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/cloud/CatalogueSink.h"
#include "core/cloud/ChannelNames.h"
#include "core/cloud/CloudErrors.h"
#include "core/cloud/FileCacheName.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/HandleMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/settings/WOSMemSettings.h"
#include "core/trace/Trace.h"
#include "drive/CallerGuard.h"
#include "drive/ExtCommand.h"
#include "drive/LoopbackController.h"
#include "drive/NodeHandles.h"
#include "drive/PathConvert.h"
#include "drive/ProcessName.h"
#include "drive/VantAlert.h"

namespace {

// ---- Constants the kernel is told ------------------------------------------------------------
// Larger requests mean fewer trips through the core's locks for big files.
constexpr unsigned kMaxWrite = 1u << 20;
constexpr unsigned kMaxReadahead = 1u << 20;
// The block size files report: cat, cp and most programs read and write in units of it, so a
// large one means few requests per file (each request crosses into this process and back).
constexpr blksize_t kIoBlockSize = 1 << 20;
// The cloud changes behind our back; a cloud change also invalidates entries at once, so a
// short trust keeps `ls -l` cheap without hiding other devices' edits for long.
constexpr double kEntryTimeoutSec = 1.0;
constexpr double kAttrTimeoutSec = 1.0;
// A name that was missing may appear from a listing at any moment.
constexpr double kNegativeTimeoutSec = 0.0;

// ---- Values of the drive ---------------------------------------------------------------------
constexpr time_t kFixedDate = 1398784781;
constexpr uint64_t kMsPerSecond = 1000;
constexpr long kNsPerMs = 1000000;
constexpr int kReadAttempts = 3;
constexpr uint64_t kStatusEntrySize = 99;
constexpr uint64_t kUnlimitedExtra = 0x50000000000ULL;  // 5 TiB when the quota says nothing
constexpr unsigned long kStatfsBlock = 4096;
constexpr uint64_t kBytesPerNode = 256;
constexpr unsigned long kFsid = 4283467011UL;
constexpr unsigned long kNameMax = 255;
// Longest path the host accepts for a file (the cache copy lives at the cache folder followed
// by the volume path), and room kept for the suffixes of upload snapshots and copies.
constexpr size_t kHostPathMax = PATH_MAX;
constexpr size_t kCacheSuffixRoom = 40;
// Largest file the cloud keeps: the smallest limit among its storage back-ends (an S3 object).
constexpr uint64_t kLargestCloudFile = 5ULL << 40;
// Modes items show. Without "allow_other" the kernel lets no one but the owner in whatever the
// modes say, and ordinary modes keep tools that compare them (rsync -a, cp -a) quiet. With it,
// owner-only modes let the kernel's own check keep others out as well.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kOwnerOnlyFolderMode = 0700;
constexpr mode_t kOwnerOnlyFileMode = 0600;
constexpr uint64_t kMbShift = 20;
constexpr DWORD kDefaultThumbNailMb = 2;

// Open arguments of the core.
constexpr uint64_t kAccessReadWrite = 3;
constexpr uint64_t kShareAll = 7;

constexpr const char* kPreviewExtensions = ".bmp;.gif;.png;.jpg;.tiff;.ico;.psd;.jpeg";

const char* const kHiddenNames[] = {"69A884C0-9F3B-4736-AF57-CCA7C3CDC1B8",
                                    "43811DCD-8C5A-4EF9-B903-2EEA9CE88487",
                                    "091306a3-3cb9-4778-b990-6efd84ed4bb5",
                                    "A91B4B1A-E9A5-45B3-BD29-CE7CF649487C", "$DeviceBackup"};

// One open file of the kernel: the core's handle, whether this descriptor wrote, and the size
// as this descriptor last saw it (the answer for a file deleted while open, which has no path).
struct DriveFile {
    DWORD handle = 0;
    std::string path;  // as opened
    std::atomic<bool> written{false};
    // A time was set through this descriptor (futimens) since its last flush.
    std::atomic<bool> timeSet{false};
    std::atomic<uint64_t> size{0};
    uint64_t sizeAtOpen = 0;  // growth beyond it counts against the quota
    // Whether the opening process reads for a preview: reads by that process need not look
    // its name up again.
    pid_t opener = 0;
    bool previewReader = false;
};

uint64_t NewDriveFile(DWORD handle, const std::string& path, const std::string& process) {
    auto* file = new DriveFile;
    file->handle = handle;
    file->path = path;
    file->opener = LoopbackController::currentPID();
    file->previewReader = IsPreviewReader(process);
    _CLOUDFILEINFO info{};
    if (VTFileSys_GetCloudFileInfo(path.c_str(), &info) == 0) file->size = info.size;
    file->sizeAtOpen = file->size.load();
    return reinterpret_cast<uint64_t>(file);
}

DriveFile* FileOf(fuse_file_info* fi) {
    return fi != nullptr ? reinterpret_cast<DriveFile*>(fi->fh) : nullptr;
}

bool CatalogueHas(const std::string& path) {
    _CLOUDFILEINFO info{};
    return VTFileSys_GetCloudFileInfo(path.c_str(), &info) == 0;
}

std::string VolumePath(const char* kernelPath) {
    return GetStringData(kernelPath != nullptr ? kernelPath : "/", CatalogueHas);
}

std::string Leaf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string CallerName() {
    std::string name;
    GetCurrentProcessName(name);
    return name;
}

bool IsHiddenName(const char* name) {
    if (name[0] == '\0') return true;
    for (const char* hidden : kHiddenNames) {
        if (strcasecmp(name, hidden) == 0) return true;
    }
    return false;
}

bool IsFolder(const _CLOUDFILEINFO& info) {
    return (info.attributes & kCloudAttrFolder) != 0;
}

// The core's failure codes as the errno a program understands.
int ErrnoOf(unsigned int code, int fallback) {
    switch (code) {
        case 0:
            return 0;
        case vt_err::kAccessDenied:
        case vt_err::kNotAllowed:
            return EACCES;
        case vt_err::kNotFound:
            return ENOENT;
        default:
            return fallback;
    }
}

// Milliseconds since 1970 as the three times of an entry, in whole seconds: the cloud keeps
// seconds, and a time must not change when the cloud's copy of it comes back in a listing.
void SetTimes(struct stat* st, uint64_t ms) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ms / kMsPerSecond);
    st->st_mtim = st->st_ctim = st->st_atim = t;
}

// Set at mount from the user's choice to let other users reach the drive.
std::atomic<bool> gOwnerOnlyModes{false};

mode_t FolderMode() {
    return gOwnerOnlyModes.load() ? kOwnerOnlyFolderMode : kFolderMode;
}

mode_t FileMode() {
    return gOwnerOnlyModes.load() ? kOwnerOnlyFileMode : kFileMode;
}

void FillAttributes(const _CLOUDFILEINFO& info, struct stat* st) {
    memset(st, 0, sizeof(*st));
    // The root's ".Trashes" entry is a system folder, not an empty file.
    const bool folder = IsFolder(info) || (info.attributes & kCloudAttrSystem) != 0;
    st->st_mode = folder ? (S_IFDIR | FolderMode()) : (S_IFREG | FileMode());
    st->st_nlink = folder ? 2 : 1;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_size = static_cast<off_t>(info.size);
    st->st_blocks = static_cast<blkcnt_t>((info.size + 511) / 512);
    st->st_blksize = kIoBlockSize;
    SetTimes(st, info.lastModified);
}

void FillFixed(struct stat* st, mode_t mode, uint64_t size) {
    memset(st, 0, sizeof(*st));
    st->st_mode = mode;
    st->st_nlink = S_ISDIR(mode) ? 2 : 1;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_size = static_cast<off_t>(size);
    st->st_mtime = st->st_ctime = st->st_atime = kFixedDate;
}

// The badge value the status query answers for a path.
mode_t StatusOf(const std::string& path) {
    if (path.find("vantrootver") != std::string::npos) return VTFileSys_GetChangeVer() & 07777;
    if (path.find("/._") != std::string::npos || path == "/") return 0;
    _CLOUDFILEINFO info{};
    if (VTFileSys_GetCloudFileInfo(path.c_str(), &info) != 0) {
        TracePrintf(2, "[finder]: get attr:%s, not our file, not find the object\n", path.c_str());
        return 0;
    }
    if (IsFolder(info)) return VTFileSys_IsOfflined(path.c_str()) ? 1004 : 4;
    if (info.uploading != 0) return 1;
    return info.syncedOffset == info.size ? 2 : 0;
}

// The root's time: when the drive was mounted (the cloud keeps no time for it).
std::atomic<time_t> gMountTime{0};

// ENAMETOOLONG for a name or path the drive cannot keep: a name longer than a host file name may
// be, or a path whose cache copy would not fit a host path. 0 otherwise.
int CheckNameLength(const std::string& path) {
    if (Leaf(path).size() > kNameMax) return -ENAMETOOLONG;
    static const size_t cacheRootLength = [] {
        char home[VT_HOME_PATH_SIZE];
        VTSystemInfo_GetHomePath(home, kFileCacheFolder, FALSE);
        return strlen(home);
    }();
    if (cacheRootLength + path.size() + kCacheSuffixRoom >= kHostPathMax) return -ENAMETOOLONG;
    return 0;
}

// ---- Extended attributes: in memory, for the life of the process -----------------------------
std::mutex gXattrLock;
std::map<std::string, std::map<std::string, std::string>> gXattrs;

bool IsLocalOnlyFile(const std::string& path) {
    return FileMgr::Tier1OnlyFile(path.c_str());
}

// ---- Callbacks -------------------------------------------------------------------------------

void* DriveInit(fuse_conn_info* conn, fuse_config* cfg) {
    conn->max_write = kMaxWrite;
    conn->max_readahead = kMaxReadahead;
    // Data is written through to the core at once, so an upload after close has every byte and
    // a read on a write-only handle is never needed.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // Requests are read into memory, where the drive's request hooks can see them whole.
    conn->want &= ~FUSE_CAP_SPLICE_READ;
    cfg->entry_timeout = kEntryTimeoutSec;
    cfg->attr_timeout = kAttrTimeoutSec;
    cfg->negative_timeout = kNegativeTimeoutSec;
    // Cached pages stay valid across opens unless the size or time changed meanwhile.
    cfg->auto_cache = 1;
    // A file deleted while open is deleted at once (the core defers the cloud delete to the
    // last close); the hidden rename libfuse would do instead gives it a local-only name that
    // never reaches the cloud, and the file comes back.
    cfg->hard_remove = 1;
    cfg->use_ino = 0;
    gMountTime = time(nullptr);
    gOwnerOnlyModes = DriveAllowOtherUsers();
    return fuse_get_context()->private_data;
}

int DriveGetattr(const char* kernelPath, struct stat* st, fuse_file_info* fi) {
    if (kernelPath == nullptr) {
        // An open file already deleted: it is still a regular file to its holder, with the
        // size and time its content has, and no name left (as a local disk reports it).
        DriveFile* file = FileOf(fi);
        if (file == nullptr) return -ENOENT;
        uint64_t size = file->size.load();
        uint64_t modified = 0;
        if (gHandleMgr != nullptr) gHandleMgr->GetFileSizeAndTime(file->handle, &size, &modified);
        FillFixed(st, S_IFREG | FileMode(), size);
        st->st_nlink = 0;
        SetTimes(st, modified != 0 ? modified : static_cast<uint64_t>(time(nullptr)) * kMsPerSecond);
        return 0;
    }
    const std::string path = VolumePath(kernelPath);
    const std::string leaf = Leaf(path);
    if (leaf.rfind("._", 0) == 0 || path.find("~~~") != std::string::npos ||
        path.find("^^^") != std::string::npos) {
        const std::string process = CallerName();
        if (leaf.rfind("._", 0) == 0 && IsBrowserProcess(process)) return -ENOENT;
    }
    // The channels answer the owner alone, whatever let the caller in.
    if (IsDriveChannelName(path) && !CallerIsOwner()) return -EACCES;
    if (path.find("^^^") != std::string::npos) {
        HandleExtCmd(path);
        return -ENOENT;
    }
    const size_t status = path.find("~~~");
    if (status != std::string::npos) {
        FillFixed(st, S_IFREG | StatusOf(path.substr(0, status)), kStatusEntrySize);
        return 0;
    }
    if (path.find("vantrootver") != std::string::npos) return -ENOENT;
    if (path == "/") {
        FillFixed(st, S_IFDIR | FolderMode(), 0);
        const time_t mounted = gMountTime.load();
        if (mounted != 0) st->st_mtime = st->st_ctime = st->st_atime = mounted;
        return 0;
    }
    _CLOUDFILEINFO info{};
    // Missing here is not missing: the service may hold it in a folder not yet listed in full.
    if (VTFileSys_GetCloudFileInfoEx(path.c_str(), &info) != 0 &&
        VTFileSys_LookUpCloudItem(path.c_str(), &info) != 0) {
        return -ENOENT;
    }
    if (info.deleting != 0 || path.find(info.name) == std::string::npos) return -ENOENT;
    if (IsScannerProcess(CallerName())) return -EACCES;
    FillAttributes(info, st);
    return 0;
}

// ---- Folder listings ---------------------------------------------------------------------
// One open folder of the kernel: its names as listed when reading began. The kernel reads a
// large folder in many requests, each continuing at an offset into this snapshot, so the
// catalogue is listed once per pass instead of once per request. Names go without attributes:
// with them the kernel would keep a name a listing just refreshed for its entry time-out even
// after another device deleted it, until the folder's change reaches the kernel.
struct DriveDir {
    std::mutex lock;
    std::vector<std::string> names;
};

DriveDir* DirOf(fuse_file_info* fi) {
    return fi != nullptr ? reinterpret_cast<DriveDir*>(fi->fh) : nullptr;
}

int DriveOpendir(const char*, fuse_file_info* fi) {
    fi->fh = reinterpret_cast<uint64_t>(new DriveDir);
    return 0;
}

int DriveReleasedir(const char*, fuse_file_info* fi) {
    delete DirOf(fi);
    fi->fh = 0;
    return 0;
}

// Fills the snapshot; a negative errno when the folder is gone.
int ListInto(const std::string& path, std::vector<std::string>& names) {
    if (path != "/") {
        _CLOUDFILEINFO self{};
        if ((VTFileSys_GetCloudFileInfoEx(path.c_str(), &self) != 0 &&
             VTFileSys_LookUpCloudItem(path.c_str(), &self) != 0) ||
            self.deleting != 0) {
            return -ENOENT;
        }
    }
    names.clear();
    names.push_back(".");
    names.push_back("..");
    uint64_t count = 0;
    _CLOUDFILEINFO* items = VTFileSys_ListDir(path.c_str(), &count, 0);
    names.reserve(count + 2);
    for (uint64_t i = 0; i < count; ++i) {
        if (items[i].deleting != 0 || IsHiddenName(items[i].name)) continue;
        // A looked-up listed name must never be taken for a command or a status query.
        if (IsDriveChannelName(items[i].name)) continue;
        names.emplace_back(items[i].name);
    }
    VTMem_Free(items);
    return 0;
}

int DriveReaddir(const char* kernelPath, void* buf, fuse_fill_dir_t filler, off_t offset,
                 fuse_file_info* fi, fuse_readdir_flags) {
    DriveDir* dir = DirOf(fi);
    if (dir == nullptr) return -EBADF;
    std::lock_guard<std::mutex> hold(dir->lock);
    // Offset 0 is a new pass (a first read or a rewind): the folder is listed afresh.
    if (offset == 0 || dir->names.empty()) {
        const int rc = ListInto(VolumePath(kernelPath), dir->names);
        if (rc != 0) return rc;
    }
    for (size_t i = static_cast<size_t>(std::max<off_t>(offset, 0)); i < dir->names.size(); ++i) {
        // The offset given with a name is where the next request continues.
        if (filler(buf, dir->names[i].c_str(), nullptr, static_cast<off_t>(i + 1),
                   static_cast<fuse_fill_dir_flags>(0))) {
            break;
        }
    }
    return 0;
}

// Whether a previewer may open the file: not when that would download a file not yet cached.
bool PreviewMayOpen(const std::string& path, const _CLOUDFILEINFO& info) {
    if (info.uploading != 0 || info.dirty != 0 || info.size == 0 ||
        info.size == info.syncedOffset) {
        return true;
    }
    if (WOSMemSettingsGetBoolean("AlwaysAllowPicPreview", VT_CACHED_SETTINGS_TAG, FALSE)) {
        std::string name = info.name;
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos) {
            std::string ext = name.substr(dot);
            for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            const std::string list = kPreviewExtensions;
            size_t at = list.find(ext);
            while (at != std::string::npos) {
                const size_t end = at + ext.size();
                if (end == list.size() || list[end] == ';') return true;
                at = list.find(ext, end);
            }
        }
    }
    const uint64_t maxPreview =
        static_cast<uint64_t>(VTSettings_GetDWORD("ThumbNailSize", kDefaultThumbNailMb))
        << kMbShift;
    TracePrintf(2, "openfile ignored %s, %llu, %llu\n", path.c_str(),
                static_cast<unsigned long long>(info.size),
                static_cast<unsigned long long>(info.syncedOffset));
    if (WOSTraceCounterGet(VT_FLAG_OFFLINE) == 0 &&
        WOSTraceCounterGet(VT_FLAG_OFFLINE_FORCED) == 0 && info.size < maxPreview) {
        VTTS_AddAsyncTask("FINDERPRELOAD", path.c_str(), nullptr, nullptr);
    }
    return false;
}

int DriveOpen(const char* kernelPath, fuse_file_info* fi) {
    const std::string path = VolumePath(kernelPath);
    const std::string process = CallerName();
    const std::string leaf = Leaf(path);
    const pid_t pid = LoopbackController::currentPID();
    TracePrintf(2, "openfile (xxx) called %s %d, %s\n", path.c_str(), fi->flags, process.c_str());
    if (const int tooLong = CheckNameLength(path); tooLong != 0) return tooLong;
    if (process == "DesktopServicesHelper" && leaf.rfind('.', 0) == 0) return -EACCES;
    if (IsIgnoredDaemon(process)) return -EACCES;
    if (IsScannerProcess(process)) return -EACCES;
    if (IsBrowserProcess(process) && leaf.rfind("._", 0) == 0) return -ENOENT;
    if (IsPreviewProcess(process)) {
        _CLOUDFILEINFO info{};
        if (VTFileSys_GetCloudFileInfo(path.c_str(), &info) != 0) return -ENOENT;
        if (!PreviewMayOpen(path, info)) return -EAGAIN;
    }
    if (!VTFileSys_GrabFileLock(path.c_str(), static_cast<uint32_t>(pid))) {
        TracePrintf(1, "openfile called %s %d, %d, failed, no lock\n", path.c_str(), fi->flags,
                    pid);
        return -EACCES;
    }
    const int accmode = fi->flags & O_ACCMODE;
    if ((accmode == O_WRONLY || accmode == O_RDWR) && !VTFileSys_FileHasWriteLock(path.c_str())) {
        TracePrintf(1, "openfile called %s %d, %d, failed, no wite lock\n", path.c_str(), fi->flags,
                    pid);
        return -EACCES;
    }
    int created = 0;
    const DWORD handle = VTFileSys_CreateFile(path.c_str(), kAccessReadWrite, kShareAll,
                                              kDispOpenExisting, 0, &created, 0, 1);
    if (handle == 0) {
        TracePrintf(1, "open file called %s, failed\n", path.c_str());
        return CatalogueHas(path) ? -EIO : -ENOENT;
    }
    // The kernel passes O_TRUNC inside the open: without emptying the file here, shorter new
    // content would keep the old tail.
    if ((fi->flags & O_TRUNC) != 0 && accmode != O_RDONLY &&
        !VTFileSys_SetAllocationSize(handle, 0)) {
        VTFileSys_CloseFile(handle);
        return -EIO;
    }
    fi->fh = NewDriveFile(handle, path, process);
    // An emptied file is a change its close settles, like a write.
    if ((fi->flags & O_TRUNC) != 0 && accmode != O_RDONLY) FileOf(fi)->written = true;
    return 0;
}

int DriveCreate(const char* kernelPath, mode_t, fuse_file_info* fi) {
    const std::string path = VolumePath(kernelPath);
    const std::string process = CallerName();
    const size_t blank = path.rfind(' ');
    if (blank != std::string::npos && strcasecmp(path.c_str() + blank + 1, "alias") == 0) {
        return -EPERM;
    }
    TracePrintf(2, "create file called %s %s\n", path.c_str(), process.c_str());
    if (const int tooLong = CheckNameLength(path); tooLong != 0) return tooLong;
    if (process == "Preview" && path.find("/._") != std::string::npos) return -EPERM;
    const std::string parent = Parent(path);
    if (parent != "/") {
        _CLOUDFILEINFO folder{};
        if (VTFileSys_GetCloudFileInfo(parent.c_str(), &folder) != 0 || folder.deleting != 0) {
            TracePrintf(1, "create file called %s, failed, no container\n", path.c_str());
            return -ENOENT;
        }
    }
    if (!VTFileSys_GrabFileLock(path.c_str(),
                                static_cast<uint32_t>(LoopbackController::currentPID()))) {
        return -EACCES;
    }
    int created = 0;
    const DWORD handle = VTFileSys_CreateFile(path.c_str(), kAccessReadWrite, kShareAll,
                                              kDispCreateNew, 0, &created, 0, 0);
    if (handle == 0) {
        TracePrintf(1, "create file called %s, failed\n", path.c_str());
        if (CatalogueHas(path)) return -EEXIST;
        return VTFileSys_TestContainerPerm(path.c_str(), kPermCreateInside, false) != 0 ? -EACCES
                                                                                        : -EINVAL;
    }
    fi->fh = NewDriveFile(handle, path, process);
    return 0;
}

int DriveRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    DriveFile* file = FileOf(fi);
    if (file == nullptr) return -EBADF;
    // A descriptor passed on to another process (or inherited) reads as that process.
    const bool preview = LoopbackController::currentPID() == file->opener
                             ? file->previewReader
                             : IsPreviewReader(CallerName());
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        DWORD read = 0;
        if (VTFileSys_ReadFile(file->handle, buf, static_cast<DWORD>(size), &read,
                               static_cast<uint64_t>(offset), preview)) {
            return static_cast<int>(read);
        }
    }
    TracePrintf(1, "read file called, failed\n");
    return -EIO;
}

// Bytes the quota still allows; all ones when the account has no quota.
uint64_t QuotaLeft() {
    unsigned long long total = 0;
    unsigned long long used = 0;
    VTFileSys_GetQuota(&total, &used);
    if (total == 0) return UINT64_MAX;
    return total > used ? total - used : 0;
}

int DriveWrite(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    DriveFile* file = FileOf(fi);
    if (file == nullptr) return -EBADF;
    // Growth the service would refuse is refused here, while the program can still tell its
    // user; what was written before stays in the cache and is uploaded.
    const uint64_t end = static_cast<uint64_t>(offset) + size;
    if (end > kLargestCloudFile) return -EFBIG;
    if (end > file->size.load() && end > file->sizeAtOpen &&
        end - file->sizeAtOpen > QuotaLeft()) {
        return -ENOSPC;
    }
    DWORD written = 0;
    if (!VTFileSys_WriteFile(file->handle, buf, static_cast<DWORD>(size), &written,
                             static_cast<uint64_t>(offset))) {
        TracePrintf(1, "writeFile called, failed\n");
        return -EIO;
    }
    file->written = true;
    const uint64_t reached = static_cast<uint64_t>(offset) + written;
    uint64_t seen = file->size.load();
    while (reached > seen && !file->size.compare_exchange_weak(seen, reached)) {
    }
    return static_cast<int>(written);
}

// Runs at every close() of a descriptor, before close() returns; the release that follows the
// last one is sent without waiting. The file's size and time reach the catalogue here, so the
// next stat, open, read or append in any process sees what was written.
int DriveFlush(const char*, fuse_file_info* fi) {
    DriveFile* file = FileOf(fi);
    if (file == nullptr) return 0;
    if (!file->written.load() && !file->timeSet.load()) return 0;
    if (gHandleMgr == nullptr || !gHandleMgr->SettleFile(file->handle)) {
        TracePrintf(1, "flush called, failed to settle the file\n");
        return -EIO;
    }
    file->timeSet = false;
    return 0;
}

int DriveRelease(const char*, fuse_file_info* fi) {
    DriveFile* file = FileOf(fi);
    if (file == nullptr) return 0;
    // No attribute request may borrow the handle once it is closed.
    NodeHandles_Forget(fi->fh);
    VTFileSys_CloseFile(file->handle);
    delete file;
    fi->fh = 0;
    return 0;
}

// Success only once the written bytes are on the local disk and the catalogue records the file
// as changed: after that a crash loses nothing, the next start uploads it.
int DriveFsync(const char* kernelPath, int, fuse_file_info* fi) {
    DriveFile* file = FileOf(fi);
    if (file == nullptr) return -EBADF;
    // Nothing written through this descriptor: nothing of it can be lost.
    if (!file->written.load()) return 0;
    // Deleted meanwhile: its content has nowhere to go.
    if (kernelPath == nullptr) return 0;
    const std::string path = VolumePath(kernelPath);
    char* cacheName = WOSGetFileCacheName(path.c_str(), FALSE);
    if (cacheName == nullptr) return -EIO;
    const int fd = open(cacheName, O_RDONLY | O_CLOEXEC);
    VTMem_Free(cacheName);
    if (fd < 0) return -EIO;
    const bool onDisk = fsync(fd) == 0;
    close(fd);
    if (!onDisk) return -EIO;
    if (gFileMgr == nullptr || !gFileMgr->UpdateItemDirty(path.c_str(), 1, 1)) return -EIO;
    _CLOUDFILEINFO info{};
    if (VTFileSys_GetCloudFileInfo(path.c_str(), &info) != 0 || info.dirty == 0) return -EIO;
    return 0;
}

int DriveMkdir(const char* kernelPath, mode_t) {
    const std::string path = VolumePath(kernelPath);
    if (path.empty() || path == "/") return 0;
    if (const int tooLong = CheckNameLength(path); tooLong != 0) return tooLong;
    if (Leaf(path).find(':') != std::string::npos) {
        VantAlertPrintf("create folder failed, folder name contains special character: / or :");
        return -EINVAL;
    }
    const unsigned int rc = VTFileSys_CreateDir(path.c_str(), 0);
    if (rc == 0) return 0;
    TracePrintf(1, "[createDirectoryAtPath]:%s, failed:%x\n", path.c_str(), rc);
    if (rc == vt_err::kConflictOperation) return -EEXIST;
    return rc == vt_err::kNotAllowed ? -EACCES : -EINVAL;
}

int DriveRmdir(const char* kernelPath) {
    const std::string path = VolumePath(kernelPath);
    // Removing a folder removes it alone: one with content answers ENOTEMPTY and stays whole.
    // The folder is re-listed first so that content added elsewhere counts too.
    uint64_t count = 0;
    _CLOUDFILEINFO* items = VTFileSys_ListDir(path.c_str(), &count, kListRefreshFirst);
    bool empty = true;
    for (uint64_t i = 0; i < count && empty; ++i) {
        if (items[i].deleting == 0) empty = false;
    }
    VTMem_Free(items);
    if (!empty) return -ENOTEMPTY;
    const unsigned int rc = VTFileSys_Delete(path.c_str(), 0);
    if (rc != 0) TracePrintf(1, "remove dir called %s, failed %x\n", path.c_str(), rc);
    if (rc == vt_err::kFolderNotEmpty) return -ENOTEMPTY;
    return -ErrnoOf(rc, EINVAL);
}

int DriveUnlink(const char* kernelPath) {
    const std::string path = VolumePath(kernelPath);
    // The name is free at once; a descriptor still open keeps the old content to itself.
    const unsigned int rc = VTFileSys_Delete(path.c_str(), 0);
    if (rc != 0) {
        TracePrintf(1, "remkve file called %s, failed %x\n", path.c_str(), rc);
        return -ErrnoOf(rc, EINVAL);
    }
    std::lock_guard<std::mutex> lock(gXattrLock);
    gXattrs.erase(path);
    return 0;
}

// The item a rename would replace, when the name is taken (a deleted item's name is free).
bool LiveItem(const std::string& path, _CLOUDFILEINFO* info) {
    return VTFileSys_GetCloudFileInfo(path.c_str(), info) == 0 && info->deleting == 0;
}

int DriveRename(const char* kernelFrom, const char* kernelTo, unsigned int flags) {
    if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
    const std::string from = VolumePath(kernelFrom);
    const std::string to = VolumePath(kernelTo);
    TracePrintf(2, "move called %s, %s\n", from.c_str(), to.c_str());
    if (const int tooLong = CheckNameLength(to); tooLong != 0) return tooLong;
    _CLOUDFILEINFO target{};
    const bool replacing = LiveItem(to, &target) && strcasecmp(from.c_str(), to.c_str()) != 0;
    if ((flags & RENAME_NOREPLACE) != 0 && replacing) return -EEXIST;
    if (Leaf(to).find(':') != std::string::npos) {
        VantAlertPrintf("rename failed, new name contains special character: / or :");
        return -EINVAL;
    }
    if (replacing) {
        _CLOUDFILEINFO source{};
        if (!LiveItem(from, &source)) return -ENOENT;
        if (IsFolder(target) && !IsFolder(source)) return -EISDIR;
        if (!IsFolder(target) && IsFolder(source)) return -ENOTDIR;
        if (!IsFolder(target)) {
            // A file over a file: the name holds the old content or the new, never nothing (a
            // save through a temporary file relies on it).
            bool handled = false;
            const unsigned int rc = VTFileSys_ReplaceFile(from.c_str(), to.c_str(), &handled);
            if (handled) {
                TracePrintf(2, "move called %s, %s, replaced:%x\n", from.c_str(), to.c_str(),
                            rc);
                return rc == 0 ? 0 : -EIO;
            }
        }
        if (IsFolder(target)) {
            // A folder over an empty folder: the name shows the old folder or the new one.
            bool handled = false;
            const unsigned int rc =
                VTFileSys_ReplaceEmptyFolder(from.c_str(), to.c_str(), &handled);
            if (handled) {
                TracePrintf(2, "move called %s, %s, replaced:%x\n", from.c_str(), to.c_str(), rc);
                if (rc == vt_err::kFolderNotEmpty) return -ENOTEMPTY;
                return rc == 0 ? 0 : -ErrnoOf(rc, EIO);
            }
        }
        // Otherwise the old item goes first (a folder only when empty), then the move.
        if (IsFolder(target)) {
            const int rc = DriveRmdir(kernelTo);
            if (rc != 0) return rc;
        } else if (const unsigned int rc = VTFileSys_Delete(to.c_str(), 0); rc != 0) {
            return -ErrnoOf(rc, EINVAL);
        }
    }
    const unsigned int rc = VTFileSys_Move(from.c_str(), to.c_str());
    switch (rc) {
        case 0:
            TracePrintf(2, "move called %s, %s, succeed\n", from.c_str(), to.c_str());
            return 0;
        case vt_err::kConflictOperation:
            Vant_Alert("Failed: Folder is not empty");
            return -ENOTSUP;
        case vt_err::kCantRenameSpecialFolder:
            Vant_Alert("Failed: can not rename/move a special folder.");
            return -ENODEV;
        case vt_err::kNotAllowed:
            return -EACCES;
        default:
            return -ErrnoOf(rc, EINVAL);
    }
}

// EFBIG past what the cloud keeps, ENOSPC when the growth does not fit the quota, before a byte
// of the cache is allocated; 0 otherwise.
int CheckNewSize(uint64_t size, uint64_t current) {
    if (size > kLargestCloudFile) return -EFBIG;
    if (size > current && size - current > QuotaLeft()) return -ENOSPC;
    return 0;
}

int SetSize(const std::string& path, off_t size, fuse_file_info* fi) {
    if (DriveFile* file = FileOf(fi)) {
        if (const int refused = CheckNewSize(static_cast<uint64_t>(size), file->size.load());
            refused != 0) {
            return refused;
        }
        if (!VTFileSys_SetAllocationSize(file->handle, static_cast<uint64_t>(size))) return -EIO;
        file->size = static_cast<uint64_t>(size);
        file->written = true;
        return 0;
    }
    _CLOUDFILEINFO info{};
    if (VTFileSys_GetCloudFileInfo(path.c_str(), &info) != 0) return -ENOENT;
    if (const int refused = CheckNewSize(static_cast<uint64_t>(size), info.size); refused != 0) {
        return refused;
    }
    int created = 0;
    const DWORD handle = VTFileSys_CreateFile(path.c_str(), kAccessReadWrite, kShareAll,
                                              kDispOpenExisting, 0, &created, 0, 1);
    if (handle == 0) return CatalogueHas(path) ? -EIO : -ENOENT;
    const bool ok = VTFileSys_SetAllocationSize(handle, static_cast<uint64_t>(size));
    // Settled before the close returns, like any other change.
    if (ok && gHandleMgr != nullptr) gHandleMgr->SettleFile(handle);
    VTFileSys_CloseFile(handle);
    return ok ? 0 : -EIO;
}

int DriveTruncate(const char* kernelPath, off_t size, fuse_file_info* fi) {
    if (size < 0) return -EINVAL;
    return SetSize(VolumePath(kernelPath), size, fi);
}

// The time the service is told for an item: UTC seconds.
std::string CloudTimeText(uint64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / kMsPerSecond);
    struct tm utc {};
    char text[64] = "";
    if (gmtime_r(&seconds, &utc) == nullptr ||
        strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%SZ", &utc) == 0) {
        return {};
    }
    return text;
}

int DriveUtimens(const char* kernelPath, const struct timespec tv[2], fuse_file_info* fi) {
    if (tv != nullptr && tv[1].tv_nsec == UTIME_OMIT) return 0;
    uint64_t ms = 0;
    if (tv == nullptr || tv[1].tv_nsec == UTIME_NOW) {
        GetSystemTime(&ms);
    } else if (tv[1].tv_sec > 0) {
        ms = static_cast<uint64_t>(tv[1].tv_sec) * kMsPerSecond +
             static_cast<uint64_t>(tv[1].tv_nsec) / static_cast<uint64_t>(kNsPerMs);
    }
    DriveFile* file = FileOf(fi);
    // The open file's block keeps the time through its last close, which would otherwise
    // record the time of the last write instead.
    bool live = false;
    if (gHandleMgr != nullptr) {
        live = file != nullptr ? gHandleMgr->SetFileTime(file->handle, ms)
                               : kernelPath != nullptr &&
                                     gHandleMgr->SetLiveFileTime(VolumePath(kernelPath).c_str(), ms);
    }
    if (file != nullptr) file->timeSet = true;
    if (kernelPath == nullptr) return live ? 0 : -ENOENT;  // deleted while open
    const std::string path = VolumePath(kernelPath);
    const bool ok = VTFileSys_SetLastModifyTime(path.c_str(), ms);
    TracePrintf(2,
                ok ? "setAttributes file called %s, set time correct:%lld\n"
                   : "setAttributes file called %s, failded set time %lld\n",
                path.c_str(), static_cast<long long>(ms / kMsPerSecond));
    if (!ok) return CatalogueHas(path) ? 0 : -ENOENT;
    // A file the cloud already holds, with no upload queued to carry the time: the time goes to
    // the cloud on its own. (An upload sets the cloud's time from the catalogue when it ends.)
    // (A block still live but already past its close, whose upload has ended, cannot carry it
    // either: the row then shows no upload and no change.)
    _CLOUDFILEINFO info{};
    if (VTFileSys_GetCloudFileInfo(path.c_str(), &info) == 0 && !IsFolder(info) &&
        info.uploading == 0 && info.dirty == 0 && info.newFile == 0 && !IsLocalOnlyFile(path)) {
        const std::string text = CloudTimeText(ms);
        if (!text.empty()) VTTS_AddDefaultTask("SETFILETIME", path.c_str(), text.c_str(), "");
    }
    return 0;
}

// Owners and modes are not kept by the cloud; accepting them keeps `cp -p` and editors quiet.
int DriveChmod(const char*, mode_t, fuse_file_info*) {
    return 0;
}
int DriveChown(const char*, uid_t, gid_t, fuse_file_info*) {
    return 0;
}

int DriveStatfs(const char*, struct statvfs* st) {
    unsigned long long total = 0;
    unsigned long long used = 0;
    VTFileSys_GetQuota(&total, &used);
    // No quota: the volume looks large. A full quota shows as full, so programs that check the
    // free space before writing give up with a clear message.
    if (total == 0) total = used + kUnlimitedExtra;
    const unsigned long long freeBytes = total > used ? total - used : 0;
    memset(st, 0, sizeof(*st));
    st->f_bsize = kStatfsBlock;
    st->f_frsize = kStatfsBlock;
    st->f_blocks = total / kStatfsBlock;
    st->f_bfree = st->f_bavail = freeBytes / kStatfsBlock;
    st->f_files = total / kBytesPerNode;
    st->f_ffree = st->f_favail = freeBytes / kBytesPerNode;
    st->f_fsid = kFsid;
    st->f_namemax = kNameMax;
    return 0;
}

int CopyOut(const std::string& value, char* out, size_t size) {
    if (size == 0) return static_cast<int>(value.size());
    if (size < value.size()) return -ERANGE;
    memcpy(out, value.data(), value.size());
    return static_cast<int>(value.size());
}

int DriveGetxattr(const char* kernelPath, const char* name, char* value, size_t size) {
    const std::string path = VolumePath(kernelPath);
    if (path.ends_with("~~~")) return -ENODATA;
    // Answers why a file is never uploaded.
    if (strcmp(name, kLocalOnlyXattr) == 0 && IsLocalOnlyFile(path)) {
        return CopyOut("1", value, size);
    }
    std::lock_guard<std::mutex> lock(gXattrLock);
    auto item = gXattrs.find(path);
    if (item == gXattrs.end()) return -ENODATA;
    auto entry = item->second.find(name);
    if (entry == item->second.end()) return -ENODATA;
    return CopyOut(entry->second, value, size);
}

int DriveListxattr(const char* kernelPath, char* list, size_t size) {
    const std::string path = VolumePath(kernelPath);
    if (IsBrowserProcess(CallerName())) return 0;
    std::string names;
    if (IsLocalOnlyFile(path)) names.append(kLocalOnlyXattr).push_back('\0');
    {
        std::lock_guard<std::mutex> lock(gXattrLock);
        auto item = gXattrs.find(path);
        if (item != gXattrs.end()) {
            for (const auto& [key, data] : item->second) names.append(key).push_back('\0');
        }
    }
    return CopyOut(names, list, size);
}

int DriveSetxattr(const char* kernelPath, const char* name, const char* value, size_t size, int) {
    const std::string path = VolumePath(kernelPath);
    if (strcmp(name, kLocalOnlyXattr) == 0) return -EPERM;
    std::lock_guard<std::mutex> lock(gXattrLock);
    gXattrs[path][name] = std::string(value, size);
    return 0;
}

int DriveRemovexattr(const char* kernelPath, const char* name) {
    const std::string path = VolumePath(kernelPath);
    std::lock_guard<std::mutex> lock(gXattrLock);
    auto item = gXattrs.find(path);
    if (item == gXattrs.end() || item->second.erase(name) == 0) return -ENODATA;
    return 0;
}

// The cloud has no links.
int DriveLink(const char*, const char*) {
    return -EPERM;
}
int DriveSymlink(const char*, const char*) {
    return -EPERM;
}

constexpr fuse_operations MakeOperations() {
    fuse_operations ops{};
    ops.init = DriveInit;
    ops.getattr = DriveGetattr;
    ops.opendir = DriveOpendir;
    ops.readdir = DriveReaddir;
    ops.releasedir = DriveReleasedir;
    ops.open = DriveOpen;
    ops.create = DriveCreate;
    ops.read = DriveRead;
    ops.write = DriveWrite;
    ops.flush = DriveFlush;
    ops.release = DriveRelease;
    ops.fsync = DriveFsync;
    ops.mkdir = DriveMkdir;
    ops.rmdir = DriveRmdir;
    ops.unlink = DriveUnlink;
    ops.rename = DriveRename;
    ops.truncate = DriveTruncate;
    ops.utimens = DriveUtimens;
    ops.chmod = DriveChmod;
    ops.chown = DriveChown;
    ops.statfs = DriveStatfs;
    ops.getxattr = DriveGetxattr;
    ops.listxattr = DriveListxattr;
    ops.setxattr = DriveSetxattr;
    ops.removexattr = DriveRemovexattr;
    ops.link = DriveLink;
    ops.symlink = DriveSymlink;
    return ops;
}

constexpr fuse_operations kDriveOperations = MakeOperations();

}  // namespace

const fuse_operations& LoopbackFS_Operations() {
    // Every request is checked for its caller before a callback sees it.
    static const fuse_operations ops = GuardOperations<&kDriveOperations>();
    return ops;
}
