// Upward sync: one monitor thread per folder attached on this computer watches the local tree
// and turns what changed into sub-tasks of the default task ("PUT" for new or changed files,
// "MKCOL" for folders) and into cloud deletes for what vanished locally.
//
// What has been handled is recorded as processed markers in the catalogue: a file's marker holds
// its size and modification time in milliseconds, and a file is handled again whenever either
// differs, so a second save within the same second still reaches the cloud. Markers are
// recorded only once the upload is queued.
//
// The local tree is read without following symbolic links: every folder is opened relative to
// its parent with O_NOFOLLOW, links are skipped with a trace, and only regular files go up.
#include "core/attached/UpwardSync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/attached/DropFolder.h"
#include "core/attached/FolderWatcher.h"
#include "core/cloud/CatalogueSink.h"
#include "core/cloud/CloudHooks.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/scheduler/VTTS.h"
#include "core/trace/Trace.h"

using vt::attached::FolderEvent;
using vt::attached::FolderWatcher;
using vt::attached::kFolderItemCreated;
using vt::attached::kFolderItemModified;
using vt::attached::kFolderItemRemoved;
using vt::attached::kFolderItemRenamed;
using vt::attached::kFolderMustScanSubDirs;

namespace {

constexpr uint32_t kEventKinds = kFolderItemCreated | kFolderItemRemoved | kFolderItemRenamed |
                                 kFolderItemModified | kFolderMustScanSubDirs;
constexpr uint64_t kCreateNow = 1;         // VTFileSys_CreateDir: create in the cloud at once
constexpr uint64_t kMsPerSecond = 1000;
constexpr DWORD kFolderAttribute = 2;
constexpr const char* kBqxTemp = "/bqxtemp";
constexpr const char* kTempFolder = "TempFiles";
// Names with this tag are upload copies: the scheduler does not copy them again.
constexpr const char* kSnapshotTag = "_$gtu";
constexpr size_t kCopyBufferSize = 64 * 1024;

std::mutex gTimingsLock;
VTUpwardTimings gTimings;

VTUpwardTimings Timings() {
    std::lock_guard<std::mutex> hold(gTimingsLock);
    return gTimings;
}

struct Monitor {
    _DROPFOLDERITEM item{};
    std::unique_ptr<FolderWatcher> watcher;
    std::thread thread;
    std::mutex lock;  // the monitor lock: guards stop and the delay wait
    std::condition_variable wake;
    bool stop = false;
    std::atomic<bool> ready{false};
};

std::mutex gMonitorsLock;
std::map<std::string, std::shared_ptr<Monitor>> gMonitors;  // by sync id

std::shared_ptr<Monitor> FindMonitor(const char* syncId) {
    std::lock_guard<std::mutex> hold(gMonitorsLock);
    auto it = gMonitors.find(syncId != nullptr ? syncId : "");
    return it != gMonitors.end() ? it->second : nullptr;
}

uint64_t MtimeMs(const struct stat& st) {
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * kMsPerSecond +
           static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}
uint64_t CtimeMs(const struct stat& st) {
    return static_cast<uint64_t>(st.st_ctim.tv_sec) * kMsPerSecond +
           static_cast<uint64_t>(st.st_ctim.tv_nsec) / 1000000;
}
uint64_t WallMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

bool Known(const std::string& path) {
    _CLOUDFILEINFO info{};
    return VTFileSys_GetCloudFileInfo(path.c_str(), &info) == 0 && info.deleting == 0;
}

// `base` followed by "/" + `rel` unless `rel` is empty (the folder itself).
std::string Join(const std::string& base, const std::string& rel) {
    return rel.empty() ? base : base + "/" + rel;
}
// A relative path one level down.
std::string Child(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "/" + name;
}

// The relative path of `dir` below `root` ("" for the root); false when it is not below it.
bool RelativeOf(const std::string& dir, const std::string& root, std::string* rel) {
    if (dir == root) {
        rel->clear();
        return true;
    }
    if (dir.size() <= root.size() + 1 || dir.compare(0, root.size(), root) != 0 ||
        dir[root.size()] != '/') {
        return false;
    }
    *rel = dir.substr(root.size() + 1);
    return true;
}

std::string VersionFolder(const _DROPFOLDERITEM& item, const std::string& rel) {
    return Join(std::string(kVersionTreeRoot) + "/" + item.syncId, rel);
}
std::string ProcessedFolder(const _DROPFOLDERITEM& item, const std::string& rel) {
    return Join(std::string(kProcessedTreeRoot) + "/" + item.syncId, rel);
}
std::string CloudPathOf(const _DROPFOLDERITEM& item, const std::string& rel) {
    return Join(std::string("/") + item.cloudName, rel);
}

// Opens `rel` below the root folder one component at a time, never through a link.
int OpenBeneath(const std::string& root, const std::string& rel) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    size_t at = 0;
    while (fd >= 0 && at < rel.size()) {
        size_t slash = rel.find('/', at);
        if (slash == std::string::npos) slash = rel.size();
        const std::string part = rel.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == "." || part == "..") {
            close(fd);
            return -1;
        }
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    return fd;
}

std::vector<std::string> EntryNames(int dirFd) {
    std::vector<std::string> names;
    const int dup = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return names;
    DIR* d = fdopendir(dup);
    if (d == nullptr) {
        close(dup);
        return names;
    }
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

struct ScanContext {
    const _DROPFOLDERITEM& item;
    const std::string& root;
    bool eventFlag;
    uint32_t latencyMs;
};

struct MarkerRecord {
    uint64_t size = 0;
    uint64_t lastModified = 0;
    bool folder = false;
};
// The processed markers of one folder, by leaf name: read once per folder scanned, so a scan
// costs one catalogue query per folder rather than one per file.
using MarkerMap = std::map<std::string, MarkerRecord>;

MarkerMap ReadMarkers(const std::string& processedFolder) {
    MarkerMap out;
    uint64_t count = 0;
    _CLOUDFILEINFO* items = VTFileSys_ListDir(processedFolder.c_str(), &count, kListCatalogueOnly);
    for (uint64_t i = 0; i < count; ++i) {
        if (items[i].name[0] == '\0' || items[i].deleting != 0) continue;
        out[items[i].name] = MarkerRecord{items[i].size, items[i].lastModified,
                                          (items[i].attributes & kCloudAttrFolder) != 0};
    }
    VTMem_Free(items);
    return out;
}

std::string Leaf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

void ScanOpenFolder(int dirFd, const std::string& dir, const std::string& rel, bool recursive,
                    const ScanContext& cx);

// The content to send, copied into the client's own temporary folder: what is sent cannot
// change under the upload, and nothing of the client's is left in the user's folder when the
// file is renamed or its folder moved before the upload ran. Opened without following a link
// and only as a regular file. Empty when it could not be copied.
std::string Snapshot(int dirFd, const std::string& name, const std::string& cloudPath) {
    static std::atomic<uint64_t> counter{0};
    char temp[VT_HOME_PATH_SIZE] = {};
    VTSystemInfo_GetHomePath(temp, kTempFolder, 1);
    const std::string target = std::string(temp) + "/up" +
                               std::to_string(GetVDirNameHash(cloudPath.c_str())) + "-" +
                               std::to_string(++counter) + kSnapshotTag +
                               std::to_string(GetTickCount());
    const int in = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return "";
    struct stat st{};
    int out = -1;
    bool ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ok = ok && out >= 0;
    char buffer[kCopyBufferSize];
    while (ok) {
        const ssize_t n = read(in, buffer, sizeof(buffer));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
    }
    close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    if (!ok) {
        TracePrintf(1, "[UpScan]Cannot copy %s for upload: %d\n", name.c_str(), errno);
        if (out >= 0) unlink(target.c_str());
        return "";
    }
    return target;
}

// A regular file of the tree: queued for upload unless this size and modification time were
// handled before.
void ScanFile(int dirFd, const std::string& dir, const std::string& rel, const std::string& name,
              const struct stat& st, const MarkerMap& markers, const ScanContext& cx) {
    const std::string full = dir + "/" + name;
    const uint64_t mtime = MtimeMs(st);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size == 0) {
        // A file is often created empty and written a moment later: an empty one goes up only
        // once it stayed empty for the coalescing interval.
        const uint64_t now = WallMs();
        const uint64_t age = now > mtime ? now - mtime : 0;
        if (age < cx.latencyMs) {
            TracePrintf(3, "[UpScan]Empty File:%s\n", full.c_str());
            if (auto m = FindMonitor(cx.item.syncId)) {
                if (m->watcher) m->watcher->RescanLater(dir, static_cast<uint32_t>(cx.latencyMs - age + 1));
            }
            return;
        }
    }
    if (IgoreSysTempFile(name.c_str()) || IgoreTempFile(name.c_str())) {
        TracePrintf(3, "[UpScan]hidden file:%s\n", full.c_str());
        return;
    }
    const std::string relFile = Child(rel, name);
    const std::string marker = VTAttachedFolder_ProcessedMarkerPath(cx.item, relFile, mtime);
    auto done = markers.find(Leaf(marker));
    if (done != markers.end() && !done->second.folder && done->second.size == size &&
        done->second.lastModified == mtime) {
        return;
    }

    const int64_t version = GetFileTimeVer(mtime);
    char* userId = VTFileSys_GetCurrentUserId();
    const std::string versionRecord = std::string(kVersionTreeRoot) + "/" + cx.item.syncId + "/" +
                                      relFile + "@m#" + std::to_string(version) + "^" +
                                      (userId != nullptr ? userId : "");
    VTMem_Free(userId);
    _CLOUDFILEINFO known{};
    if (VTFileSys_GetCloudFileInfo(versionRecord.c_str(), &known) == 0 && known.deleting == 0 &&
        known.size == size && known.lastModified == mtime) {
        VTAttachedFolder_RecordProcessed(cx.item, relFile, size, mtime);
        return;
    }
    TracePrintf(3, "[UpScan]Add entry:%s,%s\n", versionRecord.c_str(), full.c_str());
    const std::string cloudPath = CloudPathOf(cx.item, relFile);
    const std::string snapshot = Snapshot(dirFd, name, cloudPath);
    if (snapshot.empty() ||
        VTAttachedFolder_AddSyncTask(cx.item, "PUT", cloudPath.c_str(), snapshot.c_str(),
                                     nullptr) == 0) {
        // Not queued: nothing is recorded, so the next scan tries again.
        TracePrintf(1, "[Attach]ScanForFileChange:queue failed:%s\n", full.c_str());
        if (!snapshot.empty()) unlink(snapshot.c_str());
        return;
    }
    VTFileSys_AddOrUpdateFileItem(versionRecord.c_str(), nullptr, CtimeMs(st), mtime, 0, size);
    VTAttachedFolder_RecordProcessed(cx.item, relFile, size, mtime);
    TracePrintf(2, "[Attach]ScanForFileChange:Upload new file:%s,%s\n", cloudPath.c_str(),
                full.c_str());
}

void ScanEntry(int dirFd, const std::string& dir, const std::string& rel, const std::string& name,
               bool recursive, const MarkerMap& markers, const ScanContext& cx) {
    const std::string full = dir + "/" + name;
    if (IgoreSysTempFile(name.c_str())) {
        TracePrintf(3, "[Attach]ScanForFileChange:process entry:%s/%s, ignored system fole\n",
                    dir.c_str(), name.c_str());
        return;
    }
    if (VTAttachedFolder_IgnoreExcludedFolder(name.c_str(), dir.c_str())) {
        TracePrintf(3, "[Attach]ScanForFileChange:process entry:%s/%s, ignored excluded\n",
                    dir.c_str(), name.c_str());
        return;
    }
    if (name.find('\\') != std::string::npos) {
        // It would name another path in the cloud, where "\" separates folders.
        TracePrintf(2, "[UpScan]name with a backslash skipped:%s\n", full.c_str());
        return;
    }
    TracePrintf(3, "[UpScan]items:%s\n", full.c_str());
    struct stat st{};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        TracePrintf(2, "[UpScan]Failed to get file attr:%s, %d\n", full.c_str(), errno);
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        TracePrintf(2, "[UpScan]symbolic link skipped:%s\n", full.c_str());
        return;
    }
    const std::string relChild = Child(rel, name);
    if (S_ISDIR(st.st_mode)) {
        const std::string marker = ProcessedFolder(cx.item, relChild);
        bool scan = recursive;
        if (markers.count(name) == 0) {
            VTFileSys_AddOrUpdateFileItem(marker.c_str(), nullptr, CtimeMs(st), MtimeMs(st),
                                          kFolderAttribute, 0);
            const std::string versionFolder = VersionFolder(cx.item, relChild);
            VTAttachedFolder_AddSyncTask(cx.item, "MKCOL", versionFolder.c_str(), nullptr, nullptr);
            // The folder itself appears in the cloud too, also while it is empty.
            const std::string cloudFolder = CloudPathOf(cx.item, relChild);
            VTAttachedFolder_AddSyncTask(cx.item, "MKCOL", cloudFolder.c_str(), nullptr, nullptr);
            scan = true;
        }
        if (!scan) return;
        const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            TracePrintf(2, "[UpScan]Failed to open folder:%s, %d\n", full.c_str(), errno);
            return;
        }
        ScanOpenFolder(fd, full, relChild, recursive, cx);
        close(fd);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        // Pipes, sockets and devices have no content to send (reading a pipe would block).
        TracePrintf(3, "[UpScan]not a regular file:%s\n", full.c_str());
        return;
    }
    ScanFile(dirFd, dir, rel, name, st, markers, cx);
}

void ScanOpenFolder(int dirFd, const std::string& dir, const std::string& rel, bool recursive,
                    const ScanContext& cx) {
    const std::string versionFolder = VersionFolder(cx.item, rel);
    if (!Known(versionFolder)) {
        // Recorded, and created in the cloud by the queued "MKCOL" (its parents are queued
        // before it).
        const uint64_t now = WallMs();
        VTFileSys_AddOrUpdateFileItem(versionFolder.c_str(), nullptr, now, now, kFolderAttribute,
                                      0);
        VTAttachedFolder_AddSyncTask(cx.item, "MKCOL", versionFolder.c_str(), nullptr, nullptr);
        TracePrintf(3, "[Attach]ScanForFileChange:Create dir:%s\n", versionFolder.c_str());
    }
    TracePrintf(3, "[UpScan]Base:%s\n", dir.c_str());
    const MarkerMap markers = ReadMarkers(ProcessedFolder(cx.item, rel));
    for (const std::string& name : EntryNames(dirFd)) {
        ScanEntry(dirFd, dir, rel, name, recursive, markers, cx);
    }
    if (cx.eventFlag) ScanForFileDelete(dir.c_str(), cx.item, cx.root.c_str());
}

// ---- Vanished items ------------------------------------------------------------------------

// The names handled here in a processed folder: a file's marker name cut at its last "@", a
// folder's name as it is. Marker names with an "@" are files.
struct ProcessedNames {
    std::map<std::string, std::vector<std::string>> markers;  // name -> marker leaf names
};

ProcessedNames ReadProcessed(const std::string& processedFolder) {
    ProcessedNames out;
    uint64_t count = 0;
    _CLOUDFILEINFO* items = VTFileSys_ListDir(processedFolder.c_str(), &count, kListCatalogueOnly);
    for (uint64_t i = 0; i < count; ++i) {
        const std::string leaf = items[i].name;
        if (leaf.empty() || items[i].deleting != 0) continue;
        const size_t at = leaf.rfind('@');
        const bool file = (items[i].attributes & kCloudAttrFolder) == 0;
        const std::string name = file && at != std::string::npos ? leaf.substr(0, at) : leaf;
        out.markers[name].push_back(leaf);
    }
    VTMem_Free(items);
    return out;
}

void ForgetMarkers(const std::string& processedFolder, const std::vector<std::string>& leaves) {
    if (gFileMgr == nullptr) return;
    for (const std::string& leaf : leaves) {
        gFileMgr->DeleteItem((processedFolder + "/" + leaf).c_str(), 1);
    }
}

bool MissingLocally(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void DeleteVanishedFolder(const std::string& cloudFolder, const std::string& processedFolder);

// Deletes in the cloud the entries of a cloud folder that are missing locally and were handled
// here (they have a processed marker); `localDir` empty: the local folder itself is gone. The
// names the cloud folder holds are returned.
std::set<std::string> DeleteVanishedItems(const std::string& cloudFolder,
                                          const std::string& processedFolder,
                                          const ProcessedNames& handled,
                                          const std::string& localDir) {
    std::set<std::string> inCloud;
    uint64_t count = 0;
    _CLOUDFILEINFO* items = VTFileSys_ListDir(cloudFolder.c_str(), &count, kListRefreshFirst);
    for (uint64_t i = 0; i < count; ++i) {
        const std::string name = items[i].name;
        if (name.empty()) continue;
        inCloud.insert(name);
        if (items[i].deleting != 0) continue;
        if (!localDir.empty() && !MissingLocally(localDir + "/" + name)) continue;
        auto it = handled.markers.find(name);
        TracePrintf(3, "[ScanForFileDelete]check if file has been processed:%s, %s, ignore\n",
                    cloudFolder.c_str(), name.c_str());
        if (it == handled.markers.end()) {
            // Never came from here: someone else's file this computer has not received yet.
            TracePrintf(2, "[ScanForFileDelete]file has been processed:%s, %s, ignore\n",
                        cloudFolder.c_str(), name.c_str());
            continue;
        }
        const std::string child = cloudFolder + "/" + name;
        if ((items[i].attributes & kCloudAttrFolder) != 0) {
            DeleteVanishedFolder(child, processedFolder + "/" + name);
        } else if (VTFileSys_Delete(child.c_str(), 0) == 0) {
            ForgetMarkers(processedFolder, it->second);
        }
    }
    VTMem_Free(items);
    return inCloud;
}

// Deletes in the cloud what of a vanished folder was handled here; content that never came from
// here keeps the folder.
void DeleteVanishedFolder(const std::string& cloudFolder, const std::string& processedFolder) {
    DeleteVanishedItems(cloudFolder, processedFolder, ReadProcessed(processedFolder), "");
    const unsigned int rc = VTFileSys_Delete(cloudFolder.c_str(), 0);
    if (rc == 0) {
        const size_t slash = processedFolder.rfind('/');
        ForgetMarkers(processedFolder.substr(0, slash), {processedFolder.substr(slash + 1)});
    } else {
        TracePrintf(2, "[ScanForFileDelete]folder kept:%s, %x\n", cloudFolder.c_str(), rc);
    }
}

// ---- The monitor ---------------------------------------------------------------------------

void OnBatch(Monitor& m, const std::vector<FolderEvent>& batch) {
    TracePrintf(3, "[Attach]FSChangeCallback\n");
    const std::string root = m.item.localPath;
    for (const FolderEvent& e : batch) {
        {
            std::lock_guard<std::mutex> hold(m.lock);
            if (m.stop) return;
        }
        // A must-scan alone (an overflow, a folder left to periodic scans) is never skipped.
        if (e.flags != 0 && (e.flags & kEventKinds) == 0) continue;
        TracePrintf(3, "Change %llu in %s, flags %lu, %s\n", static_cast<unsigned long long>(e.id),
                    e.path.c_str(), static_cast<unsigned long>(e.flags), root.c_str());
        std::string path = e.path;
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        ScanForFileChange(path.c_str(), m.item, root.c_str(),
                          (e.flags & kFolderMustScanSubDirs) != 0 ? 1 : 0, 1);
    }
}

void MonitorThread(std::shared_ptr<Monitor> m) {
    const _DROPFOLDERITEM& item = m->item;
    const VTUpwardTimings timings = Timings();
    TracePrintf(2, "[Attach]UpMon Start:%s, %s\n", item.cloudName, item.localPath);
    if (!Known(kVersionTreeRoot)) VTFileSys_CreateDir(kVersionTreeRoot, kCreateNow);
    std::string root = item.localPath;
    EnsureDirectoryExist(root.data());

    // The watch is in place before the first scan, so nothing changed during the scan is lost.
    const bool watching = m->watcher->Start();
    ScanForFileChange(item.localPath, item, item.localPath, 1, 0);
    m->ready = true;
    {
        std::unique_lock<std::mutex> hold(m->lock);
        m->wake.wait_for(hold, std::chrono::milliseconds(timings.startDelayMs),
                         [&] { return m->stop; });
        if (m->stop) return;
    }
    if (!watching) {
        TracePrintf(1, "[Attach]UpMon cannot watch %s\n", item.localPath);
        return;
    }
    m->watcher->Run();
    TracePrintf(2, "[Attach]UpMon End:%s\n", item.cloudName);
}

}  // namespace

void VTAttachedFolder_SetUpwardTimings(const VTUpwardTimings* timings) {
    std::lock_guard<std::mutex> hold(gTimingsLock);
    gTimings = timings != nullptr ? *timings : VTUpwardTimings{};
}

void VTAttachedFolder_StartMonitor(const _DROPFOLDERITEM& item) {
    if (item.syncFlag == 0 || item.localPath[0] != '/') return;
    std::lock_guard<std::mutex> hold(gMonitorsLock);
    if (gMonitors.count(item.syncId) != 0) return;
    auto m = std::make_shared<Monitor>();
    m->item = item;
    const VTUpwardTimings timings = Timings();
    FolderWatcher::Options options;
    options.latencyMs = timings.latencyMs;
    options.fallbackScanMs = timings.fallbackScanMs;
    options.watchLimit = timings.watchLimit;
    options.alert = [](const std::string& text) { VTCloud_Alert("%s", text.c_str()); };
    Monitor* raw = m.get();
    m->watcher = std::make_unique<FolderWatcher>(
        item.localPath, options, [raw](const std::vector<FolderEvent>& batch) { OnBatch(*raw, batch); });
    gMonitors[item.syncId] = m;
    m->thread = std::thread(MonitorThread, m);
}

void VTAttachedFolder_StopMonitor(const _DROPFOLDERITEM& item) {
    std::shared_ptr<Monitor> m;
    {
        std::lock_guard<std::mutex> hold(gMonitorsLock);
        auto it = gMonitors.find(item.syncId);
        if (it == gMonitors.end()) return;
        m = it->second;
        gMonitors.erase(it);
    }
    {
        std::lock_guard<std::mutex> hold(m->lock);
        m->stop = true;
    }
    m->wake.notify_all();
    m->watcher->Stop();
    if (m->thread.joinable()) m->thread.join();
}

bool VTAttachedFolder_InjectOverflow(const char* syncId) {
    auto m = FindMonitor(syncId);
    if (!m) return false;
    m->watcher->InjectOverflow();
    return true;
}

bool VTAttachedFolder_LoseEvents(const char* syncId, bool lose) {
    auto m = FindMonitor(syncId);
    if (!m) return false;
    m->watcher->LoseEvents(lose);
    return true;
}

size_t VTAttachedFolder_WatchCount(const char* syncId) {
    auto m = FindMonitor(syncId);
    return m ? m->watcher->WatchCount() : 0;
}

bool VTAttachedFolder_MonitorReady(const char* syncId) {
    auto m = FindMonitor(syncId);
    return m && m->ready;
}

void ScanForFileChange(const char* dir, const _DROPFOLDERITEM& item, const char* root,
                       int recursiveFlag, int eventFlag) {
    if (dir == nullptr || root == nullptr) return;
    if (gFileMgr == nullptr) {
        // Without the catalogue nothing handled could be recorded, and every scan would send
        // everything again.
        TracePrintf(2, "[UpScan]no catalogue, not scanned:%s\n", dir);
        return;
    }
    std::string rel;
    if (!RelativeOf(dir, root, &rel)) {
        TracePrintf(2, "[UpScan]not below the folder:%s, %s\n", dir, root);
        return;
    }
    // An event inside a folder the scans pass over (a dot-folder, an excluded one) is passed
    // over as well.
    std::string parent = root;
    for (size_t at = 0; at < rel.size();) {
        size_t slash = rel.find('/', at);
        if (slash == std::string::npos) slash = rel.size();
        const std::string part = rel.substr(at, slash - at);
        if (IgoreSysTempFile(part.c_str()) ||
            VTAttachedFolder_IgnoreExcludedFolder(part.c_str(), parent.c_str())) {
            TracePrintf(3, "[UpScan]ignored folder:%s\n", dir);
            return;
        }
        parent += "/" + part;
        at = slash + 1;
    }
    const int fd = OpenBeneath(root, rel);
    if (fd < 0) {
        // Gone (or replaced by a link) since the event: its parent's scan settles it.
        TracePrintf(3, "[UpScan]no folder:%s, %d\n", dir, errno);
        return;
    }
    const ScanContext cx{item, root, eventFlag != 0, Timings().latencyMs};
    ScanOpenFolder(fd, dir, rel, recursiveFlag != 0, cx);
    close(fd);
}

void ScanForFileDelete(const char* dir, const _DROPFOLDERITEM& item, const char* root) {
    if (dir == nullptr || root == nullptr) return;
    std::string rel;
    if (!RelativeOf(dir, root, &rel)) return;
    const std::string cloudFolder = CloudPathOf(item, rel);
    const std::string processedFolder = ProcessedFolder(item, rel);
    const ProcessedNames handled = ReadProcessed(processedFolder);
    const std::set<std::string> inCloud =
        DeleteVanishedItems(cloudFolder, processedFolder, handled, dir);
    // A file deleted here before its queued upload ran is taken back from the queue.
    for (const auto& [name, leaves] : handled.markers) {
        if (inCloud.count(name) != 0 || leaves.empty() || leaves.front() == name) continue;
        if (!MissingLocally(std::string(dir) + "/" + name)) continue;
        const std::string child = cloudFolder + "/" + name;
        const int taken = VTTS_WithdrawCloudCreation(child.c_str());
        if ((taken & VTTS_WITHDRAW_IN_PROGRESS) == 0) ForgetMarkers(processedFolder, leaves);
    }
}

int VTAttachedFolder_UploadFile(const char* /*runGuid*/, const char* relativePath,
                                const char* syncId, int /*flags*/) {
    if (relativePath == nullptr || syncId == nullptr) return 0;
    TracePrintf(2, "[Attach]Upload file, %s/%s\n", syncId, relativePath);
    _DROPFOLDERITEM item{};
    if (VTAttachedFolder_GetDropFolderBySyncId(syncId, &item) == 0) {
        TracePrintf(2, "[Attach]Upload file, %s/%s, not attached\n", syncId, relativePath);
        return 0;
    }
    std::string rel = relativePath;
    for (char& c : rel) {
        if (c == '\\') c = '/';
    }
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    const int parent = OpenBeneath(item.localPath, rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/')));
    const std::string leaf = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    struct stat st{};
    const bool ok = parent >= 0 && !leaf.empty() &&
                    fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (parent >= 0) close(parent);
    if (!ok || S_ISLNK(st.st_mode)) {
        TracePrintf(2, "[Attach]Upload file, %s/%s, ignore, can not get attributes\n", syncId,
                    relativePath);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        TracePrintf(2, "[Attach]Upload file, %s/%s, ignore dir\n", syncId, relativePath);
        return 1;
    }
    if (st.st_size == 0) {
        TracePrintf(2, "[Attach]Upload file, %s/%s, ignore empty file\n", syncId, relativePath);
        return 1;
    }
    const std::string cloudPath = CloudPathOf(item, rel);
    const std::string localPath = std::string(item.localPath) + "/" + rel;
    VTAttachedFolder_AddSyncTask(item, "PUT", cloudPath.c_str(), localPath.c_str(), nullptr);
    return 1;
}

void VTAttachedFolder_OnFileUploaded(const char* cloudPath, const char* localPath) {
    if (VTAttachedFolder_Engine() == nullptr || cloudPath == nullptr || localPath == nullptr) {
        return;
    }
    const std::string path = cloudPath;
    const std::string versionPrefix = std::string(kVersionTreeRoot) + "/";
    if (path.compare(0, versionPrefix.size(), versionPrefix) == 0) {
        // A version record: sync id "/" relative path "@" action "#" version "^" user.
        const std::string rest = path.substr(versionPrefix.size());
        const size_t slash = rest.find('/');
        const size_t at = rest.rfind('@');
        const size_t hash = at != std::string::npos ? rest.find('#', at) : std::string::npos;
        _DROPFOLDERITEM item{};
        if (slash != std::string::npos && at != std::string::npos && hash != std::string::npos &&
            at > slash &&
            VTAttachedFolder_GetDropFolderBySyncId(rest.substr(0, slash).c_str(), &item) != 0) {
            const std::string rel = rest.substr(slash + 1, at - slash - 1);
            const int64_t version = strtoll(rest.c_str() + hash + 1, nullptr, 10);
            const std::string marker = ProcessedFolder(item, rel);
            _CLOUDFILEINFO info{};
            const bool newer = VTFileSys_GetCloudFileInfo(marker.c_str(), &info) != 0 ||
                               static_cast<int64_t>(info.size) < version;
            if (version >= 0 && newer) {
                const uint64_t ms = static_cast<uint64_t>(GetVersionTime(version)) * kMsPerSecond;
                VTFileSys_AddOrUpdateFileItem(marker.c_str(), nullptr, ms, ms, 0,
                                              static_cast<uint64_t>(version));
            }
        }
    } else {
        VTAttachedFolder_CopyDriveEditDown(cloudPath, localPath);
    }
    if (strstr(localPath, kBqxTemp) != nullptr) unlink(localPath);
}
