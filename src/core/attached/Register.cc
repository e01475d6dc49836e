// How the attached-folder engine is wired into the rest of the client: the scheduler starts it
// when task processing starts, tells it when a task run completed and hands it the rows of its
// sub-task types; the root listing hands it the attached-folder text; the file system tells it
// of uploads and of the change feed's changes.
#include "core/attached/DropFolder.h"
#include "core/cloud/CatalogueSink.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/scheduler/VTTS.h"

namespace {

void StartEngine() {
    VTAttachedFolder_Start();
}

void SyncTaskCompleted(const char*) {
    VTAttachedFolder_OnSyncTaskCompleted();
}

void FolderDetached(const char* name) {
    if (DropFolder* engine = VTAttachedFolder_Engine()) engine->RemoveDropFolder(name);
}

VTTSOutcome Outcome(int result) {
    if (result == kDropSyncRefused) return VTTS_OUTCOME_DONE;
    return result != 0 ? VTTS_OUTCOME_SUCCESS : VTTS_OUTCOME_FAILURE;
}

VTTSOutcome DropSyncHandler(const VTTSSubTaskItem* item) {
    return Outcome(VTAttachedFolder_ProcessDropSync(item->taskId, item->para1, item->para2,
                                                    item->para3, nullptr));
}

VTTSOutcome DropSyncRenameHandler(const VTTSSubTaskItem* item) {
    return Outcome(
        VTAttachedFolder_ProcessRenameChange(item->taskId, item->para1, item->para2, item->para3));
}

VTTSOutcome DropUploadHandler(const VTTSSubTaskItem* item) {
    char* guid = item->runGuid != nullptr ? GUID2String(item->runGuid) : nullptr;
    const int rc = VTAttachedFolder_UploadFile(guid != nullptr ? guid : "", item->para1,
                                               item->para2, 0);
    VTMem_Free(guid);
    return rc != 0 ? VTTS_OUTCOME_SUCCESS : VTTS_OUTCOME_FAILURE;
}

}  // namespace

void VTAttachedFolder_Register() {
    VTTSHooks hooks = VTTS_GetHooks();
    hooks.attachedFolderStart = StartEngine;
    hooks.syncTaskCompleted = SyncTaskCompleted;
    VTTS_SetHooks(&hooks);
    VTTS_RegisterHandler("DROPSYNC", DropSyncHandler);
    VTTS_RegisterHandler("DROPSYNCRENAME", DropSyncRenameHandler);
    VTTS_RegisterHandler("DROPUPLOAD", DropUploadHandler);
    VTCloud_SetAttachFolderChangedHook(VTAttachedFolder_OnAttachFolderChanged);
    VTAttachedFolderHooks fs{};
    fs.onCloudFileChanged = VTAttachedFolder_OnCloudFileChanged;
    fs.onFileUploaded = VTAttachedFolder_OnFileUploaded;
    fs.onFileChanged = VTAttachedFolder_OnFileChanged;
    fs.onFolderDetached = FolderDetached;
    VTFileSys_SetAttachedFolderHooks(&fs);
}
