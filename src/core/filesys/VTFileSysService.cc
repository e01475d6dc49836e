// Service-facing operations of the file system interface: offline folders, cloud moves,
// cloud read handles and download progress.

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "core/cloud/CloudHooks.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/ChangeHandlers.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"

namespace {
// Answers the service-side file system calls: offline-folder checks, cloud moves, cloud read
// handles, a shared download-progress record and attaching or detaching local folders. Most calls
// go through the global cloud object and fail early with an error code or null when it is absent.
// SetCurrentTaskStatus and GetCurrentTaskStatus share one mutex-guarded record, which the download
// hook registered by VTFileSys_RegisterDownloadHooks keeps current. Attached-folder hooks are
// stored as a copy under their own lock, and detaching a folder calls the detach hook after the
// scheduler tasks for that folder are removed.
constexpr const char* kOfflineFoldersSetting = "OfflineFolders";
// Shorter paths ("" and "/") are never offline on their own.
constexpr size_t kMinOfflinePathLength = 2;
constexpr unsigned int kCloudMoveTimeoutSec = 120;
}  // namespace

unsigned int VTFileSys_CloudMove(const char* from, const char* to) {
    // A missing cloud object or an empty token counts as not signed in, so the move is refused
    // before anything is sent.
    if (gZOZEvizo == nullptr || gZOZEvizo->m_Token.empty()) return vt_err::kAccessDenied;
    // The lambda captures by reference, so VTFileSys_SendOwnMove must run it before this function
    // returns.
    const unsigned int rc = VTFileSys_SendOwnMove(
        from, to, [&] { return gZOZEvizo->Move(from, to, kCloudMoveTimeoutSec); });
    // Only a successful move updates the upload state, and that update is keyed by the destination
    // path.
    if (rc == 0 && gFileMgr != nullptr) gFileMgr->UpdateItemUploading(to, 0, 1);
    return rc;
}

// A path is offline when it begins with any newline-separated line of the setting, ignoring case;
// with "/Docs\n/Music", "/docs/a.txt" matches the first line.
bool VTFileSys_IsOfflined(const char* path) {
    if (path == nullptr || strlen(path) < kMinOfflinePathLength) return false;
    char* folders = VTSettings_GetString(kOfflineFoldersSetting);
    if (folders == nullptr) return false;
    bool offline = false;
    std::string_view rest(folders);
    while (!rest.empty() && !offline) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // With no newline left, the last line is taken whole and the loop ends after it.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // An empty line would be a prefix of every path.
        offline = !line.empty() && strncasecmp(path, line.data(), line.size()) == 0;
    }
    // The settings string is owned by the caller and is freed on every path past the null check.
    VTMem_Free(folders);
    return offline;
}

// ---- Cloud read handles -----------------------------------------------------------------------

_tagCLOUDFILEHANDLE* VTFileSys_OpenCloudFileForRead(const char* path, int flag) {
    if (gZOZEvizo == nullptr || gFileMgr == nullptr || path == nullptr) return nullptr;
    _CLOUDFILEINFO info{};
    // The cloud size from the file manager bounds the read handle, which opens at offset 0.
    if (!gFileMgr->GetCloudFileInfo(path, &info)) return nullptr;
    return gZOZEvizo->OpenCloudFileForRead(path, 0, info.cloudSize, flag);
}

unsigned int VTFileSys_ReadCloudFile(_tagCLOUDFILEHANDLE* handle, void* buffer,
                                     unsigned long long offset, unsigned long size,
                                     unsigned long* bytesRead, unsigned int timeOutSec) {
    // Without a cloud object there is no handle to read, so a generic error is returned and
    // bytesRead is left untouched.
    if (gZOZEvizo == nullptr) return vt_err::kGeneric;
    return gZOZEvizo->ReadCloudFile(handle, buffer, offset, size, bytesRead, timeOutSec);
}

void VTFileSys_CloseCloudFile(_tagCLOUDFILEHANDLE* handle) {
    if (gZOZEvizo != nullptr) gZOZEvizo->CloseCloudFile(handle);
}

namespace {
// The one progress record shared by every transfer; the last writer wins.
struct TaskStatus {
    std::mutex lock;
    std::string name;
    unsigned long long progress = 0;
    unsigned long long total = 0;
};
TaskStatus& CurrentTask() {
    // A function-local static is built on first use, and C++ makes that construction thread-safe.
    static TaskStatus status;
    return status;
}
constexpr size_t kTaskNameSize = 1024;
// The stored leaf name keeps at most this many bytes.
constexpr size_t kTaskNameKept = 767;
// Names of a transfer may carry a marker from here on that the windows do not show.
constexpr const char* kNameMarker = "@m";
// Zero and all-ones both mean the size is unknown; a total of 5000 counts as shown, 0 does not.
bool TotalShown(unsigned long long total) {
    return total != 0 && total != ~0ULL;
}
}  // namespace

bool VTFileSys_SetCurrentTaskStatus(const char* path, unsigned long long progress,
                                    unsigned long long total) {
    TaskStatus& status = CurrentTask();
    std::lock_guard<std::mutex> guard(status.lock);
    // Only the part after the last '/' is kept, so "/a/b/c.txt" is stored as "c.txt"; a null path
    // is stored as "".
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
    // When the total is not shown, nameOut is left untouched, but progress and total are still
    // written.
    if (shown && nameOut != nullptr) {
        std::string name = status.name.substr(0, status.name.find(kNameMarker));
        // The caller's buffer must hold kTaskNameSize bytes; snprintf truncates there and always
        // terminates.
        snprintf(nameOut, kTaskNameSize, "%s", name.c_str());
    }
    if (progress != nullptr) *progress = status.progress;
    if (total != nullptr) *total = status.total;
    return shown;
}

void VTFileSys_RegisterDownloadHooks() {
    // The current hooks are copied so that only the progress hook is replaced and the rest are set
    // back unchanged.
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
    // A null argument resets every hook to its default, empty value.
    gAttachedHooks = hooks != nullptr ? *hooks : VTAttachedFolderHooks{};
}

VTAttachedFolderHooks VTFileSys_GetAttachedFolderHooks() {
    std::lock_guard<std::mutex> hold(gAttachedHooksLock);
    // A copy is returned so callers can invoke a hook without holding the lock.
    return gAttachedHooks;
}

unsigned int VTFileSys_AttachLocalFolder(const char* name, const char* localPath) {
    if (name == nullptr || localPath == nullptr) return vt_err::kGeneric;
    if (gZOZEvizo == nullptr) return vt_err::kAccessDenied;
    const unsigned int rc = gZOZEvizo->AttachLocalFolder(name, localPath);
    // The root listing is refreshed only after a successful attach so the new folder appears
    // there.
    if (rc == 0) VTFileSys_RefreshDir("/", kRootRefreshSec);
    return rc;
}

unsigned int VTFileSys_DetachLocalFolder(const char* name) {
    if (name == nullptr || name[0] == '\0') return vt_err::kGeneric;
    if (gZOZEvizo == nullptr) return vt_err::kAccessDenied;
    const unsigned int rc = gZOZEvizo->DetachLocalFolder(name);
    if (rc != 0) return rc;
    // The trailing slash limits the deletion to tasks inside this folder, so detaching "a" leaves
    // "/ab/" alone.
    VTTS_DeleteDfaultSubTasksBeginWith((std::string("/") + name + "/").c_str());
    VTTS_DeleteDfaultSubTasksBeginWith((std::string(kVersionTreePrefix) + name).c_str());
    // The hook runs only after the cloud side and the scheduler no longer refer to the folder.
    if (const auto hook = VTFileSys_GetAttachedFolderHooks().onFolderDetached) hook(name);
    VTFileSys_RefreshDir("/", kRootRefreshSec);
    return 0;
}
