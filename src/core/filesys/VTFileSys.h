#pragma once
// The file system interface of the core: free functions the drive, the scheduler, the windows
// and the service client (through its hooks) call.

#include <cstdint>

#include "core/os/OS.h"

struct _tagCLOUDFILEHANDLE;
struct _CLOUDFILEINFO;

// ---- Start-up and the core's objects ----------------------------------------------------------
// Creates the catalogue and cache manager (gFileMgr) and the open-handle table (gHandleMgr),
// loads the settings they run with and starts the background threads. 0, or 0xdead0001 when the
// catalogue cannot be opened. A core already running (an earlier sign-in) is stopped first, so
// two users never share a catalogue, a cache or a task database.
unsigned int VTFileSys_Initialize();
// Stops the background threads and releases the core's objects (the lock client, the scheduler,
// the handle table, the catalogue, the service client). Used before a second sign-in and by
// tools and tests; the client itself otherwise runs until the process ends.
void VTFileSys_Shutdown();

// Who announces a folder as changed to the desktop (the drive installs it). Unset: nothing.
typedef void (*VT_FOLDER_CHANGED)(const char* folder);
void VTFileSys_SetFolderChangedHook(VT_FOLDER_CHANGED hook);
// Announces the folder itself / the parent of `path` as changed.
void VTFileSys_FolderChanged(const char* folder);
void RefreshContainer(const char* path);

// Folders whose content the change feed is followed for this long are trusted.
inline constexpr uint64_t kDirStaleMs = 15000;
inline constexpr uint64_t kDirStaleFollowingChangesMs = 14400000;
// Listing flags.
inline constexpr uint64_t kListRefreshFirst = 1;
inline constexpr uint64_t kListCatalogueOnly = 2;
// Folder permission bits.
inline constexpr uint64_t kPermCreateInside = 16;
inline constexpr uint64_t kPermDeleteOrMove = 32;
// CreateDir / Delete flags.
inline constexpr uint64_t kCloudNow = 1;
inline constexpr uint64_t kNoCloudTask = 2;

// ---- Namespace --------------------------------------------------------------------------------
unsigned int VTFileSys_RefreshDir(const char* path, unsigned int timeoutSeconds);
// New array (VTMem_Free it) of the folder's catalogue entries, rows being deleted included;
// null when empty. A folder never listed is listed first; a stale one is re-listed in the
// background.
_CLOUDFILEINFO* VTFileSys_ListDir(const char* path, uint64_t* count, uint64_t flags);
unsigned int VTFileSys_GetCloudFileInfo(const char* path, _CLOUDFILEINFO* info);
unsigned int VTFileSys_GetCloudFileInfoEx(const char* path, _CLOUDFILEINFO* info);
// An item the catalogue lacks, looked up on the service: each folder on its way that the
// catalogue cannot answer for (never listed in full, or past its staleness limit) is listed
// first, within the time a program may be kept waiting. 0, or 0xdead0048 when it does not exist.
// A folder listed in full lately costs no request.
unsigned int VTFileSys_LookUpCloudItem(const char* path, _CLOUDFILEINFO* info);
unsigned int VTFileSys_TestContainerPerm(const char* path, uint64_t bits, bool testItself);
unsigned int VTFileSys_CreateDir(const char* path, uint64_t flags);
unsigned int VTFileSys_CreateCloudDir(const char* path);
// Removes a file (at its last close when open) or an empty folder. A folder that still has
// children is refused with 0xdead008e and nothing is deleted.
unsigned int VTFileSys_Delete(const char* path, uint64_t flags);
unsigned int VTFileSys_CloudDelete(const char* path);
// The work of a queued delete: deletes the file or folder in the cloud whether or not the
// catalogue still knows it (a new item may have taken the name meanwhile), as this client's own
// change; on success the hidden row of the deleted item goes.
unsigned int VTFileSys_CloudDeleteItem(const char* path, bool isFolder);
// The second parameter of a queued "DELETE" that names a file: the name may be a folder's by the
// time the delete runs.
inline constexpr const char* kDeleteKindFile = "file";
unsigned int VTFileSys_Move(const char* from, const char* to);
// Renames a file over an existing file in one step (see FileMgr::ReplaceFile). `handled` false:
// nothing was done, the general path (delete the target, then move) must do it.
unsigned int VTFileSys_ReplaceFile(const char* from, const char* to, bool* handled);
unsigned int VTFileSys_RecurMoveFolder(const char* from, const char* to);
unsigned int VTFileSys_RevertMove(const char* from, const char* to);
unsigned int VTFileSys_Exchange(const char* a, const char* b);
unsigned int VTFileSys_ForceRefresh(const char* path);
int VTFileSys_SyncFile(const char* path);
bool VTFileSys_SetLastModifyTime(const char* path, uint64_t milliseconds);
// The modification time of the file's cache file in milliseconds; 0 when it has none.
uint64_t VTFileSys_GetLastModifyTime(const char* path);
bool VTFileSys_AddOrUpdateFileItem(const char* path, const char* etag, uint64_t createTime,
                                   uint64_t lastUpdate, uint64_t attributes, uint64_t size);
uint64_t VTFileSys_GetDirContentHash(const char* path);
bool VTFileSys_IsTier1(const char* path);
bool VTFileSys_ResetFile(const char* path);

// ---- Open files (handles of 256 and more; 0 is failure) ---------------------------------------
DWORD VTFileSys_CreateFile(const char* path, uint64_t access, uint64_t shareMode,
                           uint64_t disposition, uint64_t flags, int* created, bool deleteIntent,
                           bool shareWithWriters);
void VTFileSys_CloseFile(DWORD handle);
bool VTFileSys_ReadFile(DWORD handle, void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset,
                        bool forPreview);
bool VTFileSys_WriteFile(DWORD handle, const void* buffer, DWORD size, DWORD* bytesWritten,
                         uint64_t offset);
bool VTFileSys_SetAllocationSize(DWORD handle, uint64_t size);

// ---- Sign-in (0 or the sign-in's failure) -----------------------------------------------------
unsigned int VTFileSys_Login(const char* accessPoint, const char* user, const char* password);
unsigned int VTFileSys_ASyncLogin(const char* accessPoint, const char* user, const char* password);
unsigned int VTFileSys_ASyncLoginByToken(const char* accessPoint, const char* user,
                                         const char* token);
unsigned int VTFileSys_SecondStepLogin(const char* accessPoint, const char* code);
unsigned int VTFileSys_WebLogin(const char* accessPoint, const char* webSessionId);
// The steps of a sign-in as they run, for the windows' diagnostics and tests: called with
// "client", "systeminfo", "settings", "signin", "audit", "filesys", "scheduler", "locks",
// "refresh". Unset: nothing.
typedef void (*VT_STARTUP_STEP)(const char* step);
void VTFileSys_SetStartupStepHook(VT_STARTUP_STEP hook);
// How long a pending web sign-in is waited for between attempts (tests shorten it).
void VTFileSys_SetWebLoginWaitMs(unsigned int ms);

// ---- Transfers and service operations ---------------------------------------------------------
unsigned int VTFileSys_SyncedUpload(const char* cloudPath, const char* localPath);
unsigned int VTFileSys_SyncedDownload(const char* cloudPath, const char* localPath,
                                      unsigned long long* progress);
unsigned int VTFileSys_AddOfflineFolder(const char* path);
unsigned int VTFileSys_DeleteOfflineFolder(const char* path);
unsigned int VTFileSys_CreateSyncTask(const char* path);
void VTFileSys_GetQuota(unsigned long long* total, unsigned long long* used);
// Texts below are new allocations (VTMem_Free them), or null.
char* VTFileSys_GetCurrentUserId();
char* VTFileSys_GetToken();
char* VTFileSys_GetPublicLink(const char* path);
char* VTFileSys_GetTicket(const char* page);
unsigned int VTFS_GetCloudFileInfo(const char* path, _CLOUDFILEINFO* info);
bool VTFileSys_SetCloudLastModifyTime(const char* path, const char* timeText);
bool VTFileSys_GrabFileLock(const char* path, uint32_t processId);
bool VTFileSys_FileHasWriteLock(const char* path);

// The volume change version: moves on whenever an upload state changes.
uint32_t VTFileSys_GetChangeVer();
uint32_t VTFileSys_UpdateChangeVer();
// Set by the root listing: false means nothing may be created directly under the root.
void VTFileSys_SetHasHomeStorage(bool value);
bool VTFileSys_HasHomeStorage();

// True when the path lies in a folder kept offline (setting "OfflineFolders", one path a line).
bool VTFileSys_IsOfflined(const char* path);

// Gives the service client the file system's side of folder listings.
void VTFileSys_RegisterListingHooks();

// True while the change log was processed less than two minutes ago: cached content is then
// trusted without asking the service.
bool VTFileSys_CacheOnChange();
// Called whenever a pass over the change log completed.
void VTFileSys_OnChangeLogProcessed();
// A new session follows no change log yet.
void VTFileSys_ResetChangeLogTime();

// The work of a queued move: renames or moves the item in the cloud. 0 or a local error code.
unsigned int VTFileSys_CloudMove(const char* from, const char* to);

// ---- Cloud read handles: a file's content read straight from the service while it downloads.
struct _tagCLOUDFILEHANDLE;
// Null when the catalogue has no row for the path or the download cannot start. `flag` non-zero:
// the download runs to the end even when every reader has closed.
_tagCLOUDFILEHANDLE* VTFileSys_OpenCloudFileForRead(const char* path, int flag);
// 0 with *bytesRead set, 104 at the end of the file, or the download's failure.
unsigned int VTFileSys_ReadCloudFile(_tagCLOUDFILEHANDLE* handle, void* buffer,
                                     unsigned long long offset, unsigned long size,
                                     unsigned long* bytesRead, unsigned int timeOutSec);
void VTFileSys_CloseCloudFile(_tagCLOUDFILEHANDLE* handle);

// The transfer in progress, for the windows: the leaf name of the path, bytes so far and total.
bool VTFileSys_SetCurrentTaskStatus(const char* path, unsigned long long progress,
                                    unsigned long long total);
// `nameOut` (at least 1024 bytes) receives the name (without an "@m" tail) while a total is
// known; false when the total is 0 or unknown (all ones).
bool VTFileSys_GetCurrentTaskStatus(char* nameOut, unsigned long long* progress,
                                    unsigned long long* total);
// Gives the service client the file system's download progress.
void VTFileSys_RegisterDownloadHooks();

// ---- Attached folders ---------------------------------------------------------------------------
// The attached-folder engine (a layer above) installs its calls here; unset members do nothing.
struct VTAttachedFolderHooks {
    // A change of this user's own in the cloud (the change feed). For a rename or move the first
    // path is the new name and the second the old one.
    int (*onCloudFileChanged)(const char* cloudPath, int flag, const char* action,
                              const char* secondPath);
    // After every successful upload, before its snapshot is removed.
    void (*onFileUploaded)(const char* cloudPath, const char* localPath);
    // An item was restored or copied in the cloud.
    int (*onFileChanged)(const char* cloudPath);
    // A folder was detached: the running engine lets it go.
    void (*onFolderDetached)(const char* name);
};
void VTFileSys_SetAttachedFolderHooks(const VTAttachedFolderHooks* hooks);  // copied; null clears
VTAttachedFolderHooks VTFileSys_GetAttachedFolderHooks();

// Attaches the local folder `localPath` as the top-level cloud folder `name` (on the service;
// the next root listing brings it to the engine) and lists the root again. 0 or the failure.
unsigned int VTFileSys_AttachLocalFolder(const char* name, const char* localPath);
// Detaches the cloud folder `name`: on the service, and its queued work goes. 0 or the failure.
unsigned int VTFileSys_DetachLocalFolder(const char* name);
