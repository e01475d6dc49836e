#include "drive/TaskHandlers.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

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
constexpr int kMoveTimeoutSec = 120;
constexpr uint64_t kDelayedWriteWaitSec = 300;
constexpr auto kDelayedWriteSleep = std::chrono::seconds(5);
constexpr size_t kMaxExtensionLength = 21;
constexpr DWORD kStateFailed = 3;
constexpr const char* kBadFolderChars = "\"*:<>?|";
constexpr const char* kUploadTempMarker = ".gputtemp";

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

// A file whose extension is listed in "FreqUpdateFile" waits until it has been quiet a while.
bool IsDelayedWrite(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string ext = path.substr(dot);
    const size_t at = ext.find('@');
    if (at != std::string::npos) ext.resize(at);
    if (ext.size() >= kMaxExtensionLength) return false;
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    char* list = VTSettings_GetString("FreqUpdateFile");
    const bool listed = list != nullptr && strstr(list, ("[" + ext + "]").c_str()) != nullptr;
    VTMem_Free(list);
    return listed;
}

// True while the upload of a delayed-write file must wait; re-queues it then.
bool DeferDelayedWrite(const VTTSSubTaskItem* item) {
    if (item->taskId == nullptr || !IsDelayedWrite(item->para1)) return false;
    const std::string key = std::string("delay_") + item->para1;
    char* text = VTSettings_GetString(key.c_str());
    uint64_t first = text != nullptr ? strtoull(text, nullptr, 10) : 0;
    VTMem_Free(text);
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    if (first == 0) {
        first = now;
        VTSettings_AddOrUpdate(key.c_str(), VT_SETTING_STRING, std::to_string(now).c_str());
    }
    if (now - first >= kDelayedWriteWaitSec) {
        VTSettings_DelSetting(key.c_str());
        return false;
    }
    std::this_thread::sleep_for(kDelayedWriteSleep);
    VTTS_AddTaskSubTask(item->taskId, item->type, item->para1, item->para2, item->para3);
    TracePrintf(2, "[Scheduler]Lock Delayed sync:%s, %lld\n", item->para1,
                static_cast<long long>(first));
    return true;
}

VTTSOutcome UploadHandler(const VTTSSubTaskItem* item) {
    if (item->para1 == nullptr) return VTTS_OUTCOME_DONE;
    if (item->stage == VTTS_STAGE_PREPARE) {
        EnsureCloudParents(item->para1, false);
        return VTTS_OUTCOME_SUCCESS;
    }
    if (DeferDelayedWrite(item)) return VTTS_OUTCOME_SUCCESS;
    EnsureCloudParents(item->para1, true);
    const unsigned int rc = VTFileSys_SyncedUpload(item->para1, item->para2);
    const bool temp = item->para2 != nullptr && strstr(item->para2, kUploadTempMarker) != nullptr;
    if (rc == vt_err::kSuccess || rc == vt_err::kAccessDenied) {
        if (temp) unlink(item->para2);
        if (rc == vt_err::kAccessDenied) {
            VantAlertPrintf("Sorry, you don't have permission to write to file:%s\n", item->para1);
        }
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
        items = VTFileSys_ListDir(folder.c_str(), &count, 2);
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
    return VTFileSys_CloudDelete(folder.c_str());
}

VTTSOutcome DeleteHandler(const VTTSSubTaskItem* item) {
    if (item->para1 == nullptr) return VTTS_OUTCOME_DONE;
    unsigned int rc = VTFileSys_CloudDelete(item->para1);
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

VTTSOutcome DirHandler(const VTTSSubTaskItem* item) {
    if (item->para1 != nullptr) VTFileSys_RefreshDir(item->para1, 0);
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
    VTTS_RegisterHandler("CLOUDCHANGE", CloudChangeHandler);
    VTTS_RegisterHandler("SETFILETIME", SetFileTimeHandler);
    VTTS_RegisterHandler("RESETFILEITEM", ResetFileHandler);
    VTTS_RegisterHandler("SYNCFILEITEM", SyncFileHandler);
}
