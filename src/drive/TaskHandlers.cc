#include "drive/TaskHandlers.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "core/attached/DropFolder.h"
#include "core/cloud/CatalogueSink.h"
#include "core/cloud/CloudErrors.h"
#include "core/cloud/CloudHooks.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/LoopbackController.h"
#include "drive/VantAlert.h"

namespace {
constexpr unsigned int kRefreshMaxAgeSec = 120;
constexpr unsigned int kExpandMaxAgeSec = 15;
constexpr DWORD kStateFailed = 3;
constexpr const char* kBadFolderChars = "\"*:<>?|";
constexpr const char* kUploadTempMarker = ".gputtemp";
// Upload snapshots carry this tag; the area of attached-folder copies has no catalogue rows.
constexpr const char* kSnapshotTag = "_$gtu";
constexpr const char* kAttachArea = "43811DCD-8C5A-4EF9-B903-2EEA9CE88487";
// Uploads of files changed through the drive are sent from the cache folder.
constexpr const char* kCacheFolderPart = "/filesys_cache/";

std::atomic<LoopbackController*> gDrive{nullptr};

bool KnownInCloud(const std::string& path) {
    _CLOUDFILEINFO info{};
    return VTFileSys_GetCloudFileInfo(path.c_str(), &info) == 0;
}

// Every ancestor folder of `path` that the catalogue does not know is created, root first.
void EnsureCloudParents(const char* path, bool synchronousCreate) {
    const std::string p = path != nullptr ? path : "";
    for (size_t slash = p.find('/', 1); slash != std::string::npos;
         slash = p.find('/', slash + 1)) {
        const std::string folder = p.substr(0, slash);
        if (KnownInCloud(folder)) continue;
        TracePrintf(2, "-----Creating folder:%s\n", folder.c_str());
        if (synchronousCreate) {
            VTFileSys_CreateDir(folder.c_str(), 1);
        } else {
            VTFileSys_CreateCloudDir(folder.c_str());
        }
    }
}

void FailChildren(const VTTSSubTaskItem* item) {
    if (item->taskId != nullptr) VTTS_SetChildSubTaskState(item->taskId, item->para1, kStateFailed);
}

// An upload queued for a file that is gone since (deleted, or its name taken by a folder) has
// nothing to send: it settles, and its snapshot goes. Attached-folder copies have no rows.
bool UploadIsStale(const VTTSSubTaskItem* item) {
    if (strstr(item->para1, kAttachArea) != nullptr) return false;
    if (item->para2 != nullptr && strstr(item->para2, kCacheFolderPart) == nullptr &&
        VTAttachedFolder_IsLocalAttached(item->para1) != 0) {
        // A file of an attached folder, sent from the folder itself: the catalogue need not know
        // it. It is gone only when its content is.
        struct stat st {};
        const bool gone = stat(item->para2, &st) != 0 || !S_ISREG(st.st_mode);
        if (gone) TracePrintf(2, "[Upload]%s is gone, nothing to upload\n", item->para2);
        return gone;
    }
    _CLOUDFILEINFO info{};
    const bool stale = VTFileSys_GetCloudFileInfo(item->para1, &info) != 0 || info.deleting != 0 ||
                       (info.attributes & kCloudAttrFolder) != 0;
    if (stale) {
        TracePrintf(2, "[Upload]%s is gone, nothing to upload\n", item->para1);
        if (item->para2 != nullptr && strstr(item->para2, kSnapshotTag) != nullptr) {
            unlink(item->para2);
        }
    }
    return stale;
}

VTTSOutcome UploadHandler(const VTTSSubTaskItem* item) {
    if (item->para1 == nullptr) return VTTS_OUTCOME_DONE;
    if (UploadIsStale(item)) return VTTS_OUTCOME_SUCCESS;
    if (item->stage == VTTS_STAGE_PREPARE) {
        EnsureCloudParents(item->para1, false);
        return VTTS_OUTCOME_SUCCESS;
    }
    // Delayed-write files were already held back by the scheduler before it called here.
    EnsureCloudParents(item->para1, true);
    const unsigned int rc = VTFileSys_SyncedUpload(item->para1, item->para2);
    const bool temp = item->para2 != nullptr && strstr(item->para2, kUploadTempMarker) != nullptr;
    if (rc == vt_err::kSuccess) {
        if (temp) unlink(item->para2);
        return VTTS_OUTCOME_SUCCESS;
    }
    // Refused: the content waits here, marked, until permissions change or the file is saved
    // again; retrying it sooner would only be refused again.
    if (rc == vt_err::kAccessDenied && VTFileSys_UploadRefused(item->para1, item->para2)) {
        if (temp) unlink(item->para2);
        return VTTS_OUTCOME_SUCCESS;
    }
    FailChildren(item);
    return VTTS_OUTCOME_FAILURE;
}

VTTSOutcome FolderHandler(const VTTSSubTaskItem* item) {
    if (item->para1 == nullptr) return VTTS_OUTCOME_DONE;
    if (strpbrk(item->para1, kBadFolderChars) != nullptr) {
        TracePrintf(1,
                    "File contains bad character ( < > : \" / \\ | ? *), has been ignored.\n\n"
                    "File:%s\n",
                    item->para1);
        return VTTS_OUTCOME_SUCCESS;
    }
    if (VTFileSys_CreateCloudDir(item->para1) == 0) return VTTS_OUTCOME_SUCCESS;
    FailChildren(item);
    return VTTS_OUTCOME_FAILURE;
}

unsigned int RecursiveCloudDelete(const std::string& folder) {
    uint64_t count = 0;
    _CLOUDFILEINFO* items = nullptr;
    if (VTFileSys_RefreshDir(folder.c_str(), kRefreshMaxAgeSec) == 0) {
        items = VTFileSys_ListDir(folder.c_str(), &count, kListCatalogueOnly);
    }
    for (uint64_t i = 0; i < count; ++i) {
        const std::string child = folder + "/" + items[i].name;
        if ((items[i].attributes & kCloudAttrFolder) != 0) {
            RecursiveCloudDelete(child);
        } else {
            VTFileSys_CloudDelete(child.c_str());
        }
    }
    VTMem_Free(items);
    return VTFileSys_CloudDeleteItem(folder.c_str(), true);
}

VTTSOutcome DeleteHandler(const VTTSSubTaskItem* item) {
    if (item->para1 == nullptr) return VTTS_OUTCOME_DONE;
    // The kind of the deleted item: named by the task when its row may be gone or taken by a
    // new item of the name meanwhile, otherwise the row's.
    bool folder = item->type != nullptr && strcasecmp(item->type, "DELETEFOLDER") == 0;
    const bool namedFile = item->para2 != nullptr && strcmp(item->para2, kDeleteKindFile) == 0;
    _CLOUDFILEINFO info{};
    if (!folder && !namedFile && VTFileSys_GetCloudFileInfo(item->para1, &info) == 0) {
        folder = (info.attributes & kCloudAttrFolder) != 0;
    }
    unsigned int rc = VTFileSys_CloudDeleteItem(item->para1, folder);
    if (rc == vt_err::kFolderNotEmpty) {
        // The folder holds content the drive did not know of: it goes with its content.
        RecursiveCloudDelete(item->para1);
        rc = 0;
    }
    if (rc == 0 || rc == vt_err::kNotFound) return VTTS_OUTCOME_SUCCESS;
    FailChildren(item);
    return VTTS_OUTCOME_FAILURE;
}

VTTSOutcome MoveHandler(const VTTSSubTaskItem* item) {
    if (item->para1 == nullptr || item->para2 == nullptr) return VTTS_OUTCOME_DONE;
    unsigned int rc = VTFileSys_CloudMove(item->para1, item->para2);
    if (rc == vt_err::kNeedClientSupport) rc = VTFileSys_RecurMoveFolder(item->para1, item->para2);
    if (rc == 0) return VTTS_OUTCOME_SUCCESS;
    if (rc == vt_err::kDeleteTeamFolder || rc == vt_err::kDeleteShared) {
        VantAlertPrintf(
            "Sorry, It is not allowed to move/rename a file/folder that is being shard "
            "with other people:%s",
            item->para1);
    } else {
        VantAlertPrintf("Sorry, Failed move/rename a file/folder:%s, Error Code:%x", item->para1,
                        rc);
    }
    // The cloud kept the old name: so does the drive.
    VTFileSys_RevertMove(item->para1, item->para2);
    return VTTS_OUTCOME_SUCCESS;
}

// Adds, in one transaction per folder, a "DELETE" row for every file below `folder` and a
// "DELETEFOLDER" row for every folder, deepest content first; false when a folder could not be
// listed from the service.
bool ExpandFolderDelete(const char* taskId, const std::string& folder) {
    if (VTFileSys_RefreshDir(folder.c_str(), kExpandMaxAgeSec) != 0) return false;
    uint64_t count = 0;
    _CLOUDFILEINFO* items = VTFileSys_ListDir(folder.c_str(), &count, kListCatalogueOnly);
    bool ok = true;
    VTTS_BeginSubTaskTrans(taskId);
    for (uint64_t i = 0; i < count && ok; ++i) {
        const std::string child = folder + "/" + items[i].name;
        if ((items[i].attributes & kCloudAttrFolder) != 0) {
            // The recursion opens its own transaction.
            VTTS_EndSubTaskTrans(taskId);
            ok = ExpandFolderDelete(taskId, child);
            VTTS_BeginSubTaskTrans(taskId);
        } else {
            VTTS_AddTaskSubTask(taskId, "DELETE", child.c_str(), nullptr, nullptr);
        }
    }
    if (ok) VTTS_AddTaskSubTask(taskId, "DELETEFOLDER", folder.c_str(), nullptr, nullptr);
    VTTS_EndSubTaskTrans(taskId);
    VTMem_Free(items);
    return ok;
}

VTTSOutcome FolderDeleteExpansionHandler(const VTTSSubTaskItem* item) {
    if (item->para1 == nullptr || item->taskId == nullptr) return VTTS_OUTCOME_DONE;
    VTTS_SetCurrentRunningTask("Enumerate files to delete", 0, 0);
    std::string folder = item->para1;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Not listed: the row stays in progress and nothing was added for it.
    if (!ExpandFolderDelete(item->taskId, folder)) return VTTS_OUTCOME_LEAVE;
    return VTTS_OUTCOME_SUCCESS;
}

VTTSOutcome CreateSyncTaskHandler(const VTTSSubTaskItem* item) {
    return item->para1 != nullptr && VTFileSys_CreateSyncTask(item->para1) == 0
               ? VTTS_OUTCOME_SUCCESS
               : VTTS_OUTCOME_FAILURE;
}

VTTSOutcome DirHandler(const VTTSSubTaskItem* item) {
    if (item->para1 == nullptr) return VTTS_OUTCOME_DONE;
    if (item->stage != VTTS_STAGE_ASYNC) {
        VTTS_SetCurrentRunningTask("Enumerate Files", 0, 0);
        VTFileSys_RefreshDir(item->para1, 0);
        return VTTS_OUTCOME_DONE;
    }
    // A background re-listing tells the desktop only when the folder really changed.
    const uint64_t before = VTFileSys_GetDirContentHash(item->para1);
    if (VTFileSys_RefreshDir(item->para1, 0) == 0 &&
        VTFileSys_GetDirContentHash(item->para1) != before) {
        VTCloudFolderChanged(item->para1);
    }
    return VTTS_OUTCOME_DONE;
}

// A previewer was refused an uncached file: its content is fetched in the background, and the
// kernel forgets the file's cached attributes so the next look sees it complete.
VTTSOutcome PreloadHandler(const VTTSSubTaskItem* item) {
    if (item->para1 == nullptr) return VTTS_OUTCOME_DONE;
    VTFileSys_SyncFile(item->para1);
    TaskVTCloudFolderChanged(item->para1);
    return VTTS_OUTCOME_DONE;
}

VTTSOutcome CloudChangeHandler(const VTTSSubTaskItem* item) {
    if (item->para1 != nullptr) TaskVTCloudFolderChanged(item->para1);
    return VTTS_OUTCOME_SUCCESS;
}

VTTSOutcome SetFileTimeHandler(const VTTSSubTaskItem* item) {
    if (item->para1 != nullptr && item->para2 != nullptr) {
        VTFileSys_SetCloudLastModifyTime(item->para1, item->para2);
    }
    return VTTS_OUTCOME_SUCCESS;
}

VTTSOutcome ResetFileHandler(const VTTSSubTaskItem* item) {
    return item->para1 != nullptr && VTFileSys_ResetFile(item->para1) ? VTTS_OUTCOME_SUCCESS
                                                                      : VTTS_OUTCOME_FAILURE;
}

VTTSOutcome SyncFileHandler(const VTTSSubTaskItem* item) {
    return item->para1 != nullptr && VTFileSys_SyncFile(item->para1) != 0 ? VTTS_OUTCOME_SUCCESS
                                                                          : VTTS_OUTCOME_FAILURE;
}

void ShowCoreAlert(const char* text) {
    Vant_Alert(text);
}
}  // namespace

void VTTaskHandlers_SetDrive(LoopbackController* drive) {
    gDrive = drive;
}

void TaskVTCloudFolderChanged(const char* path) {
    LoopbackController* drive = gDrive.load();
    if (drive != nullptr && path != nullptr) drive->InvalidatePath(path);
}

void VTCloudFolderChanged(const char* path) {
    VTTS_AddDefaultTask("CLOUDCHANGE", path, nullptr, nullptr);
}

void VTTaskHandlers_Register() {
    // The core's own messages and folder-change notices reach the user and the kernel here.
    VTCloudHooks hooks = *VTCloud_GetHooks();
    hooks.alert = ShowCoreAlert;
    VTCloud_SetHooks(&hooks);
    VTFileSys_SetFolderChangedHook(VTCloudFolderChanged);
    for (const char* type : {"PUT", "DPUT", "BPUT"}) VTTS_RegisterHandler(type, UploadHandler);
    for (const char* type : {"MKCOL", "DMKCOL"}) VTTS_RegisterHandler(type, FolderHandler);
    for (const char* type : {"DELETE", "DELETEFOLDER"}) VTTS_RegisterHandler(type, DeleteHandler);
    VTTS_RegisterHandler("Move", MoveHandler);
    VTTS_RegisterHandler("DIR", DirHandler);
    VTTS_RegisterHandler("FINDERPRELOAD", PreloadHandler);
    VTTS_RegisterHandler("CreateDelete", FolderDeleteExpansionHandler);
    VTTS_RegisterHandler("CREATESYNCTASK", CreateSyncTaskHandler);
    VTTS_RegisterHandler("CLOUDCHANGE", CloudChangeHandler);
    VTTS_RegisterHandler("SETFILETIME", SetFileTimeHandler);
    VTTS_RegisterHandler("RESETFILEITEM", ResetFileHandler);
    VTTS_RegisterHandler("SYNCFILEITEM", SyncFileHandler);
}
