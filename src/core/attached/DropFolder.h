#pragma once
// Attached folders: local folders kept in step with a top-level folder of the user's cloud.
//
// `DropFolder` is the one process-wide registry of attached folders (at most kMaxDropFolders
// slots), the excluded-folder list and the naming rules of the two hidden cloud areas where
// versions and processed items are recorded. The `VTAttachedFolder_` functions are its interface
// for the rest of the client; every one of them except Start and SettingChanged answers 0 (or
// does nothing) while the engine does not exist.
//
// Local writes: only folders attached on this computer (sync flag non-zero) are ever written
// locally or get work queued for them. Folders other computers attached are not registered.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// How many folders can be attached at once.
inline constexpr int kMaxDropFolders = 50;
inline constexpr size_t kDropCloudNameSize = 256;  // at most 255 characters
inline constexpr size_t kDropLocalPathSize = 512;  // at most 511 characters
inline constexpr size_t kDropSyncIdSize = 256;

// The GUID text naming the hidden cloud areas of attached folders.
inline constexpr const char* kAttachMarker = "43811DCD-8C5A-4EF9-B903-2EEA9CE88487";
// "/" + marker: the version tree (a real cloud folder).
inline constexpr const char* kVersionTreeRoot = "/43811DCD-8C5A-4EF9-B903-2EEA9CE88487";
// "/" + marker + "_Processed": the processed tree (catalogue entries only).
inline constexpr const char* kProcessedTreeRoot = "/43811DCD-8C5A-4EF9-B903-2EEA9CE88487_Processed";
inline constexpr const char* kSyncIdPrefix = "gsync_";
// The suffix of every temporary name the downward sync writes; the upward side ignores it.
inline constexpr const char* kApplySuffix = ".bqxapply";

// Versions are whole seconds counted from this time (seconds since 1970).
inline constexpr int64_t kVersionEpochSec = 1291169200;

// One attached folder, copied whole to callers that look one up.
struct _DROPFOLDERITEM {
    char cloudName[kDropCloudNameSize];  // top-level cloud folder, without a leading "/"
    char localPath[kDropLocalPathSize];  // absolute local root, without a trailing "/"
    char syncId[kDropSyncIdSize];        // "gsync_" + cloud name
    uint8_t syncFlag;                    // non-zero: attached on this computer, synced both ways
    uint8_t inUse;                       // the slot is taken
};

class DropFolder {
public:
    DropFolder() = default;
    DropFolder(const DropFolder&) = delete;
    DropFolder& operator=(const DropFolder&) = delete;

    // Makes sure the local id exists; builds the excluded-folder list.
    void Initialize();
    // Loads the setting "LocalFoldersEx".
    void Start();
    // Stops every monitor the registry started (tests and a second sign-in; the client itself
    // never stops the engine).
    void StopMonitors();

    // Adds the folders of a list text (lines of local path TAB cloud name TAB flag [TAB type]).
    void LoadList(const char* text);
    // A new list text from the service: its folders are added, and folders it no longer names
    // (detached meanwhile, from here or elsewhere) stop being synced.
    void UpdateList(const char* text);
    // 1 when added; 0 when the name is known already, the slots are full or the entry is unsafe.
    int AddDropFolder(const char* cloudName, const char* localPath, int flag);
    // A folder detached while running: its monitor stops and its slot is freed. 1 when found.
    int RemoveDropFolder(const char* cloudName);

    // The folder whose cloud name is the whole first component of the path (letter case
    // ignored). 1 when found, the item copied to *item.
    int GetDropFolderByUri(const char* cloudPath, _DROPFOLDERITEM* item);
    int GetDropFolderBySyncId(const char* syncId, _DROPFOLDERITEM* item);
    // Queues a sub-task of the default task for a folder attached here. 1 when queued.
    int AddSyncTask(const _DROPFOLDERITEM& item, const char* type, const char* para1,
                    const char* para2, const char* para3);

    // Rebuilds the excluded-folder list from "ExcludedFolderList".
    void BuildExcludedList();
    bool IgnoreExcludedFolder(const char* name, const char* parent);

    // The version of now (the file system's own GetCurrentVer is another kind of marker).
    static int64_t GetCurrentVer();

    void ResetCounter() { counter_ = 0; }
    uint64_t Counter() const { return counter_; }
    const std::string& LocalId() const { return localId_; }
    // Signals the folder's change counter (nothing waits for it); 1 when the folder exists.
    int SignalFolder(const char* syncId);

private:
    mutable std::mutex lock_;  // the folder-list lock: guards the slots
    _DROPFOLDERITEM items_[kMaxDropFolders]{};
    uint64_t signals_[kMaxDropFolders]{};
    std::mutex excludedLock_;
    std::vector<std::string> excluded_;
    std::string localId_;
    uint64_t counter_ = 0;
};

// ---- Name rules and versions (no engine needed) -------------------------------------------------

// System and temporary files that never travel up: snapshots ("_$gtu"), "thumbs.db", dot-names,
// Office lock files (~$ with an Office extension), ".bqx*" names.
bool IgoreSysTempFile(const char* name);
// Office lock files, ".tmp", "Thumbs.db" and the drive's local-only names.
bool IgoreTempFile(const char* name);
// The version of a modification time in milliseconds since 1970.
int64_t GetFileTimeVer(uint64_t ms);
// The time (seconds since 1970) a version stands for.
int64_t GetVersionTime(int64_t version);
// Hash of a path without its leading "/" (0 for an empty path).
uint64_t GetVDirNameHash(const char* path);

// ---- Processed markers ---------------------------------------------------------------------------
// A marker records that one state of a local file (its size and modification time in
// milliseconds) has been handled on this computer: uploaded from here, or written here by the
// downward sync. Both directions use these: a local file whose current state has no matching
// marker holds changes the cloud has not seen and must never be overwritten or deleted.

// "/<marker>_Processed/" + sync id + "/" + relative path + "@" + version.
std::string VTAttachedFolder_ProcessedMarkerPath(const _DROPFOLDERITEM& item,
                                                 std::string_view relativePath, uint64_t mtimeMs);
// Records the marker of that state. True on success.
bool VTAttachedFolder_RecordProcessed(const _DROPFOLDERITEM& item, std::string_view relativePath,
                                      uint64_t size, uint64_t mtimeMs);
// True only when a marker holds exactly this size and modification time.
bool VTAttachedFolder_IsProcessed(const _DROPFOLDERITEM& item, std::string_view relativePath,
                                  uint64_t size, uint64_t mtimeMs);

// ---- Interface --------------------------------------------------------------------------------

// Installs the engine's hooks into the scheduler, the listing and the file system, and its
// sub-task handlers ("DROPSYNC", "DROPSYNCRENAME", "DROPUPLOAD"). Call before task processing
// starts; the scheduler then starts the engine.
void VTAttachedFolder_Register();

int VTAttachedFolder_Start();
int VTAttachedFolder_Started();
// Stops the monitors and removes the engine (tests, and before a second sign-in).
void VTAttachedFolder_Shutdown();
void VTAttachedFolder_SettingChanged();
void VTAttachedFolder_OnAttachFolderChanged(const char* listText);
int VTAttachedFolder_IsLocalAttached(const char* cloudPath);
int VTAttachedFolder_IsFileVersioned(const char* cloudPath);
int VTAttachedFolder_OnFileChanged(const char* cloudPath);
void VTAttachedFolder_OnSyncTaskCompleted();

// Registry lookups for the upward and downward sync (0 while the engine does not exist).
int VTAttachedFolder_GetDropFolderByUri(const char* cloudPath, _DROPFOLDERITEM* item);
int VTAttachedFolder_GetDropFolderBySyncId(const char* syncId, _DROPFOLDERITEM* item);
int VTAttachedFolder_AddSyncTask(const _DROPFOLDERITEM& item, const char* type, const char* para1,
                                 const char* para2, const char* para3);
int VTAttachedFolder_IgnoreExcludedFolder(const char* name, const char* parent);

// ---- Upward sync (UpwardSync.cc) ------------------------------------------------------------------
// Called by the registry for every folder it adds with a non-zero sync flag, and by
// StopMonitors for each of them.
void VTAttachedFolder_StartMonitor(const _DROPFOLDERITEM& item);
void VTAttachedFolder_StopMonitor(const _DROPFOLDERITEM& item);
void ScanForFileChange(const char* dir, const _DROPFOLDERITEM& item, const char* root,
                       int recursiveFlag, int eventFlag);
void ScanForFileDelete(const char* dir, const _DROPFOLDERITEM& item, const char* root);
// Settles a "DROPUPLOAD" row; non-zero success.
int VTAttachedFolder_UploadFile(const char* runGuid, const char* relativePath, const char* syncId,
                                int flags);
// Called by the file system after every successful upload. Records processed markers and hands
// files changed through the drive to VTAttachedFolder_CopyDriveEditDown.
void VTAttachedFolder_OnFileUploaded(const char* cloudPath, const char* localPath);

// ---- Downward sync (DownwardSync.cc) --------------------------------------------------------------
// Queues a cloud change of this user's own (the flag is not read). The queuing result; 0 when
// the path is in no folder attached here.
int VTAttachedFolder_OnCloudFileChanged(const char* cloudPath, int flag, const char* action,
                                        const char* secondPath);
// Apply a "DROPSYNC" / "DROPSYNCRENAME" row: 1 success, 0 failure (retried), or
// kDropSyncRefused for a row that must never be tried again (an unsafe path, a folder not
// attached here); the reason is in the audit trail.
inline constexpr int kDropSyncRefused = 2;
int VTAttachedFolder_ProcessDropSync(const char* taskId, const char* para1, const char* para2,
                                     const char* para3, void* reserved);
int VTAttachedFolder_ProcessRenameChange(const char* taskId, const char* para1, const char* para2,
                                         const char* para3);
// A file of an attached folder changed through the drive and was uploaded from the cache file
// `localPath`: its content is copied into the attached local folder (when safe). True when
// copied.
bool VTAttachedFolder_CopyDriveEditDown(const char* cloudPath, const char* localPath);

// The engine (null until VTAttachedFolder_Start).
DropFolder* VTAttachedFolder_Engine();
