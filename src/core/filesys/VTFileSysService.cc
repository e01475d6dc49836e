// Service-facing operations of the file system interface: offline folders, cloud moves,
// cloud read handles and download progress.

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "core/cloud/CloudHooks.h"
#include "core/cloud/FileCacheName.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/ChangeHandlers.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

namespace {
constexpr const char* kOfflineFoldersSetting = "OfflineFolders";
// Shorter paths ("" and "/") are never offline on their own.
constexpr size_t kMinOfflinePathLength = 2;
constexpr unsigned int kCloudMoveTimeoutSec = 120;
// Upload snapshots carry this tag in their names.
constexpr const char* kRefusedSnapshotTag = "_$gtu";
}  // namespace

unsigned int VTFileSys_CloudMove(const char* from, const char* to) {
    if (gZOZEvizo == nullptr || gZOZEvizo->m_Token.empty()) return vt_err::kAccessDenied;
    const unsigned int rc = VTFileSys_SendOwnMove(
        from, to, [&] { return gZOZEvizo->Move(from, to, kCloudMoveTimeoutSec); });
    if (rc == 0 && gFileMgr != nullptr) gFileMgr->UpdateItemUploading(to, 0, 1);
    return rc;
}

bool VTFileSys_IsOfflined(const char* path) {
    if (path == nullptr || strlen(path) < kMinOfflinePathLength) return false;
    char* folders = VTSettings_GetString(kOfflineFoldersSetting);
    if (folders == nullptr) return false;
    bool offline = false;
    std::string_view rest(folders);
    while (!rest.empty() && !offline) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // An empty line would be a prefix of every path.
        offline = !line.empty() && strncasecmp(path, line.data(), line.size()) == 0;
    }
    VTMem_Free(folders);
    return offline;
}

// ---- Cloud read handles -----------------------------------------------------------------------

_tagCLOUDFILEHANDLE* VTFileSys_OpenCloudFileForRead(const char* path, int flag) {
    if (gZOZEvizo == nullptr || gFileMgr == nullptr || path == nullptr) return nullptr;
    _CLOUDFILEINFO info{};
    if (!gFileMgr->GetCloudFileInfo(path, &info)) return nullptr;
    return gZOZEvizo->OpenCloudFileForRead(path, 0, info.cloudSize, flag);
}

unsigned int VTFileSys_ReadCloudFile(_tagCLOUDFILEHANDLE* handle, void* buffer,
                                     unsigned long long offset, unsigned long size,
                                     unsigned long* bytesRead, unsigned int timeOutSec) {
    if (gZOZEvizo == nullptr) return vt_err::kGeneric;
    return gZOZEvizo->ReadCloudFile(handle, buffer, offset, size, bytesRead, timeOutSec);
}

void VTFileSys_CloseCloudFile(_tagCLOUDFILEHANDLE* handle) {
    if (gZOZEvizo != nullptr) gZOZEvizo->CloseCloudFile(handle);
}

namespace {
struct TaskStatus {
    std::mutex lock;
    std::string name;
    unsigned long long progress = 0;
    unsigned long long total = 0;
};
TaskStatus& CurrentTask() {
    static TaskStatus status;
    return status;
}
constexpr size_t kTaskNameSize = 1024;
// The stored leaf name keeps at most this many bytes.
constexpr size_t kTaskNameKept = 767;
// Names of a transfer may carry a marker from here on that the windows do not show.
constexpr const char* kNameMarker = "@m";
bool TotalShown(unsigned long long total) {
    return total != 0 && total != ~0ULL;
}
}  // namespace

bool VTFileSys_SetCurrentTaskStatus(const char* path, unsigned long long progress,
                                    unsigned long long total) {
    TaskStatus& status = CurrentTask();
    std::lock_guard<std::mutex> guard(status.lock);
    const char* leaf = path != nullptr ? strrchr(path, '/') : nullptr;
    status.name = leaf != nullptr ? leaf + 1 : (path != nullptr ? path : "");
    if (status.name.size() > kTaskNameKept) status.name.resize(kTaskNameKept);
    status.progress = progress;
    status.total = total;
    return true;
}

bool VTFileSys_GetCurrentTaskStatus(char* nameOut, unsigned long long* progress,
                                    unsigned long long* total) {
    TaskStatus& status = CurrentTask();
    std::lock_guard<std::mutex> guard(status.lock);
    const bool shown = TotalShown(status.total);
    if (shown && nameOut != nullptr) {
        std::string name = status.name.substr(0, status.name.find(kNameMarker));
        snprintf(nameOut, kTaskNameSize, "%s", name.c_str());
    }
    if (progress != nullptr) *progress = status.progress;
    if (total != nullptr) *total = status.total;
    return shown;
}

void VTFileSys_RegisterDownloadHooks() {
    VTCloudHooks hooks = *VTCloud_GetHooks();
    hooks.setCurrentTaskStatus = [](const char* path, unsigned long long progress,
                                    unsigned long long total) {
        VTFileSys_SetCurrentTaskStatus(path, progress, total);
    };
    VTCloud_SetHooks(&hooks);
}

// ---- Attached folders -------------------------------------------------------------------------

namespace {
constexpr unsigned int kRootRefreshSec = 120;
constexpr const char* kVersionTreePrefix = "/43811DCD-8C5A-4EF9-B903-2EEA9CE88487/gsync_";
std::mutex gAttachedHooksLock;
VTAttachedFolderHooks gAttachedHooks{};
}  // namespace

void VTFileSys_SetAttachedFolderHooks(const VTAttachedFolderHooks* hooks) {
    std::lock_guard<std::mutex> hold(gAttachedHooksLock);
    gAttachedHooks = hooks != nullptr ? *hooks : VTAttachedFolderHooks{};
}

VTAttachedFolderHooks VTFileSys_GetAttachedFolderHooks() {
    std::lock_guard<std::mutex> hold(gAttachedHooksLock);
    return gAttachedHooks;
}

unsigned int VTFileSys_AttachLocalFolder(const char* name, const char* localPath) {
    if (name == nullptr || localPath == nullptr) return vt_err::kGeneric;
    if (gZOZEvizo == nullptr) return vt_err::kAccessDenied;
    const unsigned int rc = gZOZEvizo->AttachLocalFolder(name, localPath);
    if (rc == 0) VTFileSys_RefreshDir("/", kRootRefreshSec);
    return rc;
}

unsigned int VTFileSys_DetachLocalFolder(const char* name) {
    if (name == nullptr || name[0] == '\0') return vt_err::kGeneric;
    if (gZOZEvizo == nullptr) return vt_err::kAccessDenied;
    const unsigned int rc = gZOZEvizo->DetachLocalFolder(name);
    if (rc != 0) return rc;
    VTTS_DeleteDfaultSubTasksBeginWith((std::string("/") + name + "/").c_str());
    VTTS_DeleteDfaultSubTasksBeginWith((std::string(kVersionTreePrefix) + name).c_str());
    if (const auto hook = VTFileSys_GetAttachedFolderHooks().onFolderDetached) hook(name);
    VTFileSys_RefreshDir("/", kRootRefreshSec);
    return 0;
}

// ---- Uploads the service refused --------------------------------------------------------------

bool VTFileSys_UploadRefused(const char* cloudPath, const char* localPath) {
    if (cloudPath == nullptr || gFileMgr == nullptr) return true;
    if (gZOZEvizo == nullptr || gZOZEvizo->m_Token.empty()) return false;
    // The cache file holds this content or a newer one; the snapshot is not needed for a retry.
    if (localPath != nullptr && strstr(localPath, kRefusedSnapshotTag) != nullptr) {
        ::DeleteFile(localPath);
    }
    bool tell = false;
    {
        std::lock_guard<std::mutex> mark(FileMgr::UploadMarkLock());
        _CLOUDFILEINFO row{};
        if (VTTS_HasPendingDefaultUploadTask(cloudPath) != 0 ||
            !gFileMgr->GetCloudFileInfo(cloudPath, &row) || row.deleting != 0) {
            return true;
        }
        // Refused before and tried again without a new save: the user knows already.
        tell = row.uploading != kUploadRefused;
        gFileMgr->UpdateItemUploading(cloudPath, kUploadRefused, 1);
    }
    TracePrintf(1, "[Upload]refused by the service, kept here:%s\n", cloudPath);
    if (tell) VTCloud_Alert("Sorry, you don't have permission to write to file:%s\n", cloudPath);
    return true;
}

unsigned int VTFileSys_RetryRefusedUploads(const char* folder) {
    if (folder == nullptr || gFileMgr == nullptr) return 0;
    uint64_t count = 0;
    _CLOUDFILEINFO* items = gFileMgr->ListDir(folder, &count);
    unsigned int queued = 0;
    const std::string base = strcmp(folder, "/") == 0 ? std::string() : std::string(folder);
    for (uint64_t i = 0; i < count; ++i) {
        const _CLOUDFILEINFO& item = items[i];
        if (item.uploading != kUploadRefused || item.deleting != 0 ||
            (item.attributes & kCloudAttrFolder) != 0) {
            continue;
        }
        const std::string path = base + "/" + item.name;
        if (VTFileSys_TestContainerPerm(path.c_str(), kPermCreateInside, false) != 0) continue;
        char* cache = WOSGetFileCacheName(path.c_str(), FALSE);
        if (cache == nullptr) continue;
        // The mark stays until the upload is done, so a second refusal is not told again.
        if (VTTS_AddDefaultTask("PUT", path.c_str(), cache, "") != 0) {
            TracePrintf(2, "[Upload]refused upload tried again:%s\n", path.c_str());
            ++queued;
        }
        VTMem_Free(cache);
    }
    VTMem_Free(items);
    return queued;
}
