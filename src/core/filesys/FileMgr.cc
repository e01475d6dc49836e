// The cache-manager half of FileMgr: local-only names, control blocks for open requests, deletes
// and moves with their cache files, and the cache size limit.

#include "core/filesys/FileMgr.h"

#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/cloud/CloudErrors.h"
#include "core/cloud/CloudHooks.h"
#include "core/cloud/FileCacheName.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/ChangeHandlers.h"
#include "core/filesys/FileCtrlBlock.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

namespace {

constexpr uint64_t kDefaultMaxCacheMB = 10000;
constexpr int kMegabyteShift = 20;
constexpr const char* kDefaultExcludeList = "[.pst]";
// Extensions local-only by build; empty: none.
constexpr const char* kTier1Ext = "";
// Upload threshold and cache size that only feed the trace of OnUploadingFile.
constexpr uint64_t kStartTaskBytes = 1;
constexpr uint64_t kMaxCacheSizeForTrace = 0;
constexpr uint64_t kQuarter = 4;

// A leaf this short is never local-only.
constexpr size_t kMinLocalOnlyLeaf = 2;
// Temporary names some applications save under: exactly this many hexadecimal digits.
constexpr size_t kHexTempNameLength = 8;
// A folder's extension this long or longer is not looked up in the lists.
constexpr size_t kMaxFolderExtension = 91;

// Purge thread timing.
constexpr std::chrono::seconds kPurgeLookInterval{60};
constexpr std::chrono::seconds kPurgeRestAfterPass{300};
// MoveFile waits this many one-second steps for the destination to be closed.
constexpr int kMoveWaitSteps = 30;
constexpr std::chrono::seconds kMoveWaitStep{1};
constexpr unsigned int kCloudMoveTimeoutSec = 120;

// Names the purge neither counts nor deletes: upload snapshots and transfer files.
constexpr const char* kPurgeSkipNames[] = {"_$gtu", ".gputtemp", "_.bqx"};
constexpr const char* kPurgeSkipVolumeNames[] = {"/app.ico", "/drive.ico"};

constexpr const char* kCacheFolderName = "filesys_cache";

std::mutex gExcludeLock;
std::string& ExcludeList() {
    static auto* list = new std::string(kDefaultExcludeList);
    return *list;
}
std::atomic<VT_RECUR_MOVE_FOLDER> gRecurMoveFolder{nullptr};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string_view LeafOf(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
std::string_view ParentOf(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool AllHexDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The extension, lower-cased and bracketed, occurs in the exclusion list or the build's list.
bool ExtensionListed(std::string_view extension) {
    std::string key = "[";
    for (char c : extension) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += "]";
    return Contains(FileMgr_GetExcludeExtList(), key) || Contains(kTier1Ext, key);
}

constexpr const char* kLocalOnlyLeaves[] = {".DS_Store",
                                            "TestFile",
                                            "thumbs.db",
                                            ".hidden",
                                            ".mach_kernel",
                                            "Backups.backupdb",
                                            ".ql_disablethumbnails",
                                            ".ql_disablecache",
                                            ".qb2016-journal",
                                            ".lock"};

// The rules both kinds of item share.
bool CommonLocalOnly(std::string_view path, std::string_view leaf) {
    if (Contains(path, "/.") || leaf.front() == '.') return true;
    if (StartsWithNoCase(path, "/.TemporaryItems") || Contains(path, ".fuse_hidden") ||
        Contains(path, "#save#")) {
        return true;
    }
    for (const char* name : kLocalOnlyLeaves) {
        if (EqualsNoCase(leaf, name)) return true;
    }
    return StartsWithNoCase(leaf, "~$") || StartsWithNoCase(leaf, ".fuse_hidden");
}

bool IsSharedRefusal(unsigned int rc) {
    return rc == vt_err::kDeleteTeamFolder || rc == vt_err::kDeleteShared;
}

void SharedItemAlert(const char* path) {
    VTCloud_Alert(
        "Sorry, It is not allowed to move/rename a file/folder that is being shard with other "
        "people:%s",
        path);
}

bool IsOffline() {
    return WOSTraceCounterGet(VT_FLAG_OFFLINE) == 1;
}

// An owned cache file name (VTMem_Allocate) as a string; empty when the name is refused.
std::string CacheNameOf(const char* path, BOOL isFolder) {
    char* name = WOSGetFileCacheName(path, isFolder);
    if (name == nullptr) return std::string();
    std::string out(name);
    VTMem_Free(name);
    return out;
}

bool FileExists(const std::string& path) {
    return !path.empty() && GetFileAttributes(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A symbolic link inside the cache is neither followed nor counted: the purge deletes what it
// finds, and must never reach files outside the cache through a planted link.
bool IsLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode);
}

bool HasLiveBlock(FileMgr* mgr, const char* path) {
    _CLOUDFILEINFO row{};
    return mgr->GetCloudFileInfo(path, &row) &&
           row.runtimeData > static_cast<uintptr_t>(kNoRuntimeData) &&
           FileCtrlBlock::FromIdentity(static_cast<int64_t>(row.runtimeData)) != nullptr;
}

}  // namespace

uint64_t gMaxCacheSize = kDefaultMaxCacheMB;

void FileMgr_SetExcludeExtList(const char* list) {
    std::lock_guard<std::mutex> hold(gExcludeLock);
    ExcludeList() = list != nullptr ? list : kDefaultExcludeList;
}

std::string FileMgr_GetExcludeExtList() {
    std::lock_guard<std::mutex> hold(gExcludeLock);
    return ExcludeList();
}

void FileMgr_SetRecurMoveFolder(VT_RECUR_MOVE_FOLDER fn) {
    gRecurMoveFolder.store(fn);
}

// ---- Local-only names -------------------------------------------------------------------------

bool FileMgr::Tier1OnlyFile(const char* path) {
    if (path == nullptr) return false;
    std::string_view p(path);
    std::string_view leaf = LeafOf(p);
    if (leaf.size() < kMinLocalOnlyLeaf) return false;
    if (CommonLocalOnly(p, leaf)) return true;
    for (const char* part : {".key.sb-", ".pages.sb-", ".numbers.sb-", ".sb-"}) {
        if (Contains(p, part)) return true;
    }
    size_t dot = leaf.rfind('.');
    // Only the temporary names of the kind "2A3F9C10": ordinary eight-letter names such as
    // "Makefile" are the user's files.
    if (dot == std::string_view::npos) {
        return leaf.size() == kHexTempNameLength && AllHexDigits(leaf);
    }
    std::string_view extension = leaf.substr(dot);
    if (EqualsNoCase(extension, ".tmp") || EqualsNoCase(extension, ".idlk") ||
        StartsWithNoCase(extension, ".sb-")) {
        return true;
    }
    return ExtensionListed(extension);
}

bool FileMgr::Tier1OnlyFolder(const char* path) {
    if (path == nullptr) return false;
    std::string_view p(path);
    std::string_view leaf = LeafOf(p);
    if (leaf.size() < kMinLocalOnlyLeaf) return false;
    if (CommonLocalOnly(p, leaf)) return true;
    size_t sb = p.find(".sb-");
    if (sb != std::string_view::npos && p.find('/', sb) != std::string_view::npos) return true;
    size_t dot = leaf.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view extension = leaf.substr(dot);
    if (EqualsNoCase(extension, ".tmp") || EqualsNoCase(extension, ".idlk") ||
        StartsWithNoCase(extension, ".sb-")) {
        return true;
    }
    return extension.size() < kMaxFolderExtension && ExtensionListed(extension);
}

// ---- Opening ----------------------------------------------------------------------------------

FileCtrlBlock* FileMgr::OpenOrCreateFCB(const char* path, uint64_t access, uint64_t shareMode,
                                        uint64_t disposition, bool isFolder,
                                        bool shareWithWriters) {
    if (path == nullptr) return nullptr;
    TracePrintf(3,
                "[FileMgr]OpenOrCreateFCB:%s,Access Mode:%d ShareMode:%d CreationDisposition:%d "
                "IsDir:%d\n",
                path, static_cast<int>(access), static_cast<int>(shareMode),
                static_cast<int>(disposition), static_cast<int>(isFolder));
    const bool resets = disposition == kDispCreateAlways || disposition == kDispCreateNew ||
                        disposition == kDispTruncateExisting;
    VTLock_Lock(m_StmtLock);
    FileCtrlBlock* fcb = GetExistingFCB(path);
    if (fcb == nullptr) {
        fcb = new FileCtrlBlock(path, shareMode);
        fcb->m_IsFolder = isFolder;
        fcb->m_AccessMode = access;
        fcb->m_NewFile = true;
        uint64_t dirty = 0;
        if (!isFolder) {
            if (resets) {
                fcb->ResetContent();
                dirty = 1;
            } else if (disposition == kDispOpenForRead) {
                fcb->m_State = kItemStatePartial;
            }
        }
        bool inserted;
        {
            // A name whose delete is still on its way to the cloud: the cloud holds an item
            // under it, so the new one is no new name there (its upload replaces the old, and
            // its own delete must go out).
            _CLOUDFILEINFO old{};
            const bool replacesDeleted =
                GetCloudFileInfo(path, &old) && old.deleting != 0 && !Tier1OnlyFile(path);
            fcb->m_NewFile = !replacesDeleted;
            BeginTrans();
            DeleteItem(path, 0);
            inserted = InsertFileItem(path, kItemStateListed, fcb->Identity(), dirty, 0, 0,
                                      isFolder ? kCloudAttrFolder : 0, 0);
            // Listings must not overwrite an item that exists only here so far.
            if (inserted && !replacesDeleted) UpdateItemNewFileFlag(path, 1, 0);
            EndTrans();
        }
        VTLock_Unlock(m_StmtLock);
        if (!inserted) {
            TracePrintf(1, "[FileMgr]OpenOrCreateFCB:%s, failed,insert file item failed\n", path);
            fcb->m_Dirty = 0;
            fcb->m_PendingCacheDelete = true;
            fcb->Release();
            return nullptr;
        }
        return fcb;
    }
    const bool lookupCreated = fcb->m_FoundNotCreated;
    if (!lookupCreated) fcb->AddRef();
    VTLock_Unlock(m_StmtLock);
    if (lookupCreated) fcb->AdoptDirtyCache();

    if (fcb->m_IsFolder) return fcb;
    SetLastError(ERROR_ALREADY_EXISTS);
    if (disposition == kDispCreateNew) {
        // The item exists (perhaps under another letter case): never reset it.
        TracePrintf(2,
                    "[FileMgr]OpenOrCreateFCB:%s, create new failed, since handle already "
                    "opended\n",
                    path);
        fcb->Release();
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    if (fcb->m_ShareMode == kShareModeNone) {
        fcb->m_ShareMode = shareMode;
        fcb->m_AccessMode = access;
        if (disposition == kDispOpenForRead) {
            if (fcb->m_State != kItemStateCreated && fcb->m_State != kItemStateComplete) {
                fcb->m_State = kItemStatePartial;
            }
        } else if (resets) {
            fcb->ResetContent();
            UpdateItemFileSize(path, 0, 1);
        }
        SetLastError(ERROR_ALREADY_EXISTS);
        return fcb;
    }

    const uint64_t recorded = fcb->m_ShareMode;
    const uint64_t first = fcb->m_AccessMode;
    const uint64_t writing = kAccessWrite | kAccessAppend;
    auto refuse = [&]() {
        fcb->Release();
        SetLastError(ERROR_SHARING_VIOLATION);
        return nullptr;
    };
    if ((shareMode & recorded) == 0) {
        TracePrintf(2, "[FileMgr]OpenOrCreateFCB:%s, share mode in consistent:%d %d\n", path,
                    static_cast<int>(shareMode), static_cast<int>(recorded));
        return refuse();
    }
    if ((access & kAccessRead) != 0 && (recorded & kShareRead) == 0) return refuse();
    if ((first & kAccessWrite) != 0 && (shareMode & kShareWrite) == 0) return refuse();
    if ((first & kAccessRead) != 0 && (shareMode & kShareRead) == 0) return refuse();
    if ((access & writing) != 0 &&
        ((recorded & kShareWrite) == 0 || (!shareWithWriters && (first & writing) != 0))) {
        TracePrintf(2, "[FileMgr]OpenOrCreateFCB:%s, failed, write not allowed:%d %d\n", path,
                    static_cast<int>(access), static_cast<int>(first));
        return refuse();
    }
    if (disposition == kDispCreateAlways || disposition == kDispTruncateExisting) {
        TracePrintf(2, "[FileMgr]OpenOrCreateFCB:%s,  create always, reset file content\n", path);
        fcb->ResetContent();
        UpdateItemFileSize(path, 0, 1);
    }
    SetLastError(ERROR_ALREADY_EXISTS);
    return fcb;
}

// ---- Deleting ---------------------------------------------------------------------------------
// A deleted name is free at once: a new file or folder may take it while the old item's cloud
// delete is still queued. The row of a deleted item stays, marked Deleting (hidden from the
// volume, and kept by listings), only while the cloud may still hold the item; it goes when the
// cloud delete is done. An item that never reached the cloud leaves nothing: its queued creation
// is taken back and no delete goes out.

namespace {
// Content of files deleted while still open lives here until their last close: a local-only
// folder the volume never lists, so nothing of it is shown or uploaded.
constexpr const char* kUnlinkedFolder = "/.vt-unlinked";

// The live control block of a row, with a reference for the caller; null when none is open.
// Called with the catalogue locked and the path's open-handle segment held, so the block cannot
// be closing meanwhile.
FileCtrlBlock* RefLiveBlock(const _CLOUDFILEINFO& row) {
    if (row.runtimeData < static_cast<uintptr_t>(kFirstBlockIdentity)) return nullptr;
    FileCtrlBlock* fcb = FileCtrlBlock::FromIdentity(static_cast<int64_t>(row.runtimeData));
    if (fcb != nullptr && fcb->AddRef() == 1) return nullptr;  // its last close is under way
    return fcb;
}

// An open file whose name was deleted or replaced keeps working on its own content: the block
// and its cache file move to a private name and are dropped at its last close, never uploaded.
void DetachFromName(FileCtrlBlock* fcb, const char* path) {
    const std::string orphan =
        std::string(kUnlinkedFolder) + "/" + std::to_string(fcb->Identity());
    const std::string from = CacheNameOf(path, FALSE);
    const std::string to = CacheNameOf(orphan.c_str(), FALSE);
    // The open tier-1 handle keeps reaching the content while its file changes name.
    fcb->OpenTier1File();
    if (!from.empty() && !to.empty() && FileExists(from)) ::MoveFile(from.c_str(), to.c_str());
    fcb->Rename(orphan.c_str());
    fcb->m_PendingDelete = false;
    fcb->m_PendingCacheDelete = true;
    TracePrintf(2, "[FileMgr]DeleteFile:%s, still open, content kept as %s\n", path,
                orphan.c_str());
}
}  // namespace

bool FileMgr::DeleteFile(const char* path) {
    if (path == nullptr) return false;
    TracePrintf(2, "[FileMgr]DeleteFile:%s\n", path);
    _CLOUDFILEINFO row{};
    if (!GetCloudFileInfo(path, &row)) return false;
    const bool localOnly = Tier1OnlyFile(path);
    // Taken back first: a close that queues an upload after this point finds the row gone or
    // marked, and its upload settles without sending.
    const int queued = localOnly ? 0 : VTTS_WithdrawCloudCreation(path);
    FileCtrlBlock* open = nullptr;
    {
        VTLockGuard guard(m_StmtLock);
        if (GetCloudFileInfo(path, &row)) open = RefLiveBlock(row);
    }
    if (open != nullptr) {
        DetachFromName(open, path);
        open->Release();
    } else {
        DeleteFileCacheItem(path, row.syncedOffset);
    }
    ForgetDeletedItem(path, false,
                      !localOnly && (row.newFile == 0 || (queued & VTTS_WITHDRAW_IN_CLOUD) != 0),
                      (queued & VTTS_WITHDRAW_IN_PROGRESS) != 0);
    return true;
}

bool FileMgr::FinalDeleteFile(const char* path, uint64_t syncedOffset) {
    _CLOUDFILEINFO info{};
    if (path == nullptr || !GetCloudFileInfo(path, &info)) return false;
    const bool isFolder = (info.attributes & kCloudAttrFolder) != 0;
    DeleteFileCacheItem(path, syncedOffset);
    const bool localOnly = isFolder ? Tier1OnlyFolder(path) : Tier1OnlyFile(path);
    const int queued = localOnly ? 0 : VTTS_WithdrawCloudCreation(path);
    ForgetDeletedItem(path, isFolder,
                      !localOnly && (info.newFile == 0 || (queued & VTTS_WITHDRAW_IN_CLOUD) != 0),
                      (queued & VTTS_WITHDRAW_IN_PROGRESS) != 0);
    return true;
}

void FileMgr::ForgetDeletedItem(const char* path, bool isFolder, bool inCloud,
                                bool creationInProgress) {
    if (!inCloud) {
        TracePrintf(2, "[FileMgr]Delete:%s, never reached the cloud\n", path);
        DeleteItem(path, 1);
        return;
    }
    {
        VTLockGuard guard(m_StmtLock);
        BeginTrans();
        // No content, no block. Uploading stays set while a request that may create the item is
        // still running, so that a listing made before it lands keeps the row hidden.
        SyncOnClose(path, 0, creationInProgress ? 1 : 0, 0, kItemStateListed, 0);
        // A listing that no longer finds the item may drop the row.
        UpdateItemNewFileFlag(path, 0, 0);
        UpdateItemDeleting(path, 1, 0);
        EndTrans();
    }
    VTTS_AddDefaultTask(isFolder ? "DELETEFOLDER" : "DELETE", path,
                        isFolder ? "" : kDeleteKindFile, "");
}

bool FileMgr::ReplaceFile(const char* from, const char* to, bool* handled) {
    *handled = false;
    if (from == nullptr || to == nullptr || strcasecmp(from, to) == 0) return false;
    _CLOUDFILEINFO src{};
    _CLOUDFILEINFO dst{};
    if (!GetCloudFileInfo(from, &src) || src.deleting != 0 || !GetCloudFileInfo(to, &dst) ||
        ((src.attributes | dst.attributes) & kCloudAttrFolder) != 0) {
        return false;
    }
    const bool srcLocal = Tier1OnlyFile(from);
    const bool dstLocal = Tier1OnlyFile(to);
    FileCtrlBlock* moving = nullptr;
    {
        VTLockGuard guard(m_StmtLock);
        moving = RefLiveBlock(src);
    }
    struct ReleaseOnExit {
        FileCtrlBlock*& fcb;
        ~ReleaseOnExit() {
            if (fcb != nullptr) fcb->Release();
        }
    } releaseMoving{moving};
    // Only content held here in full can take the name in one step; anything else is moved in
    // the cloud by the general path.
    const bool whole = srcLocal || src.newFile != 0 || src.uploading != 0 || src.dirty != 0 ||
                       src.syncedOffset >= src.size ||
                       (moving != nullptr && moving->m_Dirty != 0);
    if (!whole) return false;
    const int srcQueued = srcLocal ? 0 : VTTS_WithdrawCloudCreation(from);
    if (!dstLocal) VTTS_WithdrawCloudCreation(to);
    FileCtrlBlock* replaced = nullptr;
    {
        VTLockGuard guard(m_StmtLock);
        GetCloudFileInfo(from, &src);
        if (GetCloudFileInfo(to, &dst)) replaced = RefLiveBlock(dst);
    }
    *handled = true;
    TracePrintf(2, "[FileMgr]Replace: %s-->%s\n", from, to);
    // Whoever has the old file open keeps reading the old content.
    if (replaced != nullptr) {
        DetachFromName(replaced, to);
        replaced->Release();
    }
    const std::string srcCache = CacheNameOf(from, FALSE);
    const std::string dstCache = CacheNameOf(to, FALSE);
    if (srcCache.empty() || dstCache.empty()) return false;
    const bool srcInCloud =
        !srcLocal && (src.newFile == 0 || (srcQueued & VTTS_WITHDRAW_IN_CLOUD) != 0);
    uint64_t syncedOffset = src.syncedOffset;
    uint64_t size = std::max(src.size, src.syncedOffset);
    uint64_t state = src.state;
    uint64_t dirty = 0;
    int64_t runtime = kNoRuntimeData;
    // The cache file changes name in one rename; an open tier-1 handle keeps reaching it.
    if (FileExists(srcCache)) {
        if (!::MoveFile(srcCache.c_str(), dstCache.c_str())) {
            TracePrintf(1, "[FileMgr]Replace: %s-->%s, cache move failed\n", from, to);
            return false;
        }
    } else {
        // Never written: the new version is empty, and so is what its upload sends.
        const int fd =
            open(dstCache.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCacheFileMode);
        if (fd >= 0) close(fd);
    }
    if (moving != nullptr) {
        // Still open (or its close not yet through): the block goes with the name, and its last
        // close uploads what it holds then. The name held a file in the cloud, so even an empty
        // result is uploaded.
        moving->Rename(to);
        moving->m_NewFile = false;
        syncedOffset = moving->m_SyncedOffset;
        size = std::max(moving->m_FileSize, syncedOffset);
        state = moving->m_State;
        dirty = moving->m_Dirty;
        runtime = moving->Identity();
    }
    // One catalogue transaction: a look-up of the name finds the old file or the new one, never
    // none. (Opens of either name wait: the caller holds both open-handle segments.)
    std::lock_guard<std::mutex> mark(UploadMarkLock());
    {
        VTLockGuard guard(m_StmtLock);
        BeginTrans();
        DeleteItem(to, 0);
        InsertFileItem(to, state, runtime, dirty, 0, 0, src.attributes, size);
        UpdateItemSyncedOffsetEx(to, syncedOffset, 0, syncedOffset);
        UpdateItemUploading(to, dstLocal || dirty != 0 ? 0 : 1, 0);
        // The cloud holds (or held) a file under this name: whatever happens to the new one,
        // its delete must go out.
        UpdateItemNewFileFlag(to, 0, 0);
        if (srcInCloud) {
            SyncOnClose(from, 0, (srcQueued & VTTS_WITHDRAW_IN_PROGRESS) != 0 ? 1 : 0, 0,
                        kItemStateListed, 0);
            UpdateItemNewFileFlag(from, 0, 0);
            UpdateItemDeleting(from, 1, 0);
        } else {
            DeleteItem(from, 0);
        }
        EndTrans();
        UpdateFileLastUpdateTime(to, src.lastModified);
    }
    if (!dstLocal && dirty == 0) VTTS_AddDefaultTask("PUT", to, dstCache.c_str(), "");
    if (srcInCloud) VTTS_AddDefaultTask("DELETE", from, kDeleteKindFile, "");
    return true;
}

std::mutex& FileMgr::UploadMarkLock() {
    static std::mutex lock;
    return lock;
}

bool FileMgr::DeleteFileCacheItem(const char* path, uint64_t syncedOffset) {
    std::string name = CacheNameOf(path, FALSE);
    if (!name.empty()) ::DeleteFile(name.c_str());
    std::lock_guard<std::mutex> hold(m_CacheSpaceLock);
    m_AllocatedCacheBytes -= std::min(m_AllocatedCacheBytes, syncedOffset);
    return true;
}

// ---- Moving -----------------------------------------------------------------------------------

bool FileMgr::MoveFile(const char* from, const char* to, int /*flag*/, int* result,
                       bool emptyFolder) {
    if (result != nullptr) *result = 1;
    if (from == nullptr || to == nullptr) return false;
    TracePrintf(2, "[FileMgr]Move: %s-->%s\n", from, to);
    _CLOUDFILEINFO src{};
    if (!GetCloudFileInfo(from, &src)) return false;
    const bool isFolder = (src.attributes & kCloudAttrFolder) != 0;
    uint64_t syncedOffset = src.syncedOffset;
    uint64_t state = src.state;
    uint64_t size = src.size;
    bool dirty = src.dirty != 0;

    // The source's open block, with a reference of ours for the duration of the move.
    FileCtrlBlock* open = nullptr;
    FileCtrlBlock* lookupCreated = nullptr;
    {
        VTLockGuard guard(m_StmtLock);
        FileCtrlBlock* fcb = GetExistingFCB(from);
        if (fcb != nullptr && fcb->m_FoundNotCreated) {
            lookupCreated = fcb;
        } else if (fcb != nullptr) {
            fcb->AddRef();
            open = fcb;
        }
    }
    // A block the look-up created is not open anywhere: let it go again at once.
    if (lookupCreated != nullptr) lookupCreated->Release();
    struct ReleaseOnExit {
        FileCtrlBlock*& fcb;
        ~ReleaseOnExit() {
            if (fcb != nullptr) fcb->Release();
        }
    } releaseOpen{open};
    const bool openDirty = open != nullptr && open->m_Dirty != 0;
    if (openDirty) {
        syncedOffset = open->m_SyncedOffset;
        size = std::max(open->m_FileSize, syncedOffset);
        state = open->m_State;
        dirty = true;
        open->Flush();
    }
    // The fall-back (upload under the new name, delete the old one) needs every byte here.
    const bool wholeContentLocal = src.uploading != 0 || syncedOffset >= size;

    const std::string srcCache = isFolder ? std::string() : CacheNameOf(from, FALSE);
    const std::string dstCache = isFolder ? std::string() : CacheNameOf(to, FALSE);
    if (!isFolder && syncedOffset != 0) {
        bool closed = false;
        for (int step = 0; step < kMoveWaitSteps; ++step) {
            if (!HasLiveBlock(this, to)) {
                closed = true;
                break;
            }
            std::this_thread::sleep_for(kMoveWaitStep);
        }
        bool moved = false;
        if (closed && !srcCache.empty() && !dstCache.empty()) {
            std::string aside = dstCache + "_dup" + std::to_string(GetTickCount());
            bool hadDst = FileExists(dstCache);
            if (!hadDst || ::MoveFile(dstCache.c_str(), aside.c_str())) {
                moved = openDirty ? WOSCopyFile(srcCache.c_str(), dstCache.c_str(), FALSE)
                                  : ::MoveFile(srcCache.c_str(), dstCache.c_str());
                if (hadDst) ::DeleteFile(aside.c_str());
            }
        }
        if (!moved && !srcCache.empty() && !dstCache.empty()) {
            moved = WOSCopyFile(srcCache.c_str(), dstCache.c_str(), FALSE);
            if (!moved && FileExists(dstCache)) {
                std::string aside = dstCache + "_dup" + std::to_string(GetTickCount());
                if (::MoveFile(dstCache.c_str(), aside.c_str())) {
                    moved = WOSCopyFile(srcCache.c_str(), dstCache.c_str(), FALSE);
                    ::DeleteFile(aside.c_str());
                }
            }
        }
        if (!moved) {
            if (src.uploading == 0 && !dirty) {
                TracePrintf(2, "[FileMgr]Move: %s-->%s, ignore cache copy\n", from, to);
                syncedOffset = 0;
                if (state == kItemStateComplete) state = kItemStateListed;
            } else {
                TracePrintf(1, "[FileMgr]Move: %s-->%s, failed\n", from, to);
                return false;
            }
        }
    }

    VTTS_AddDefaultTask("CANCELDELFILE", to, "", "");

    const bool srcLocal = isFolder ? Tier1OnlyFolder(from) : Tier1OnlyFile(from);
    const bool dstLocal = isFolder ? Tier1OnlyFolder(to) : Tier1OnlyFile(to);
    bool removeSource = srcLocal;
    // Work for the new name is queued once its row exists: a worker that took it sooner would
    // find no such item and drop it as stale, and the content would never leave this machine.
    std::vector<std::array<std::string, 3>> queueAfterRow;
    auto queueUploadAndDelete = [&]() {
        queueAfterRow.push_back({"PUT", to, dstCache});
        queueAfterRow.push_back({"DELETE", from, ""});
    };
    if (srcLocal) {
        if (isFolder && !dstLocal) {
            queueAfterRow.push_back({"MKCOL", to, ""});
        } else if (!isFolder && size != 0 && !dstLocal) {
            queueAfterRow.push_back({"PUT", to, dstCache});
        }
    } else if (isFolder && src.uploading != 0) {
        VTTS_AddDefaultTask("MOVE", from, to, "");
        TracePrintf(2, "[FileMgr]Move: %s-->%s, %llu, %llu, rename uploading folder\n", from, to,
                    static_cast<unsigned long long>(src.uploading),
                    static_cast<unsigned long long>(src.newFile));
    } else if (isFolder) {
        if (IsOffline()) {
            VTCloud_Alert("Operation is not allowed in offline mode");
            return false;
        }
        if (!emptyFolder) {
            unsigned int rc = VTFileSys_CloudMove(from, to);
            TracePrintf(2, "[FileMgr]Move: %s-->%s, %llu, %llu, rename now:%x\n", from, to,
                        static_cast<unsigned long long>(src.uploading),
                        static_cast<unsigned long long>(src.newFile), rc);
            if (IsSharedRefusal(rc)) {
                SharedItemAlert(from);
                return false;
            }
            if (rc != 0) {
                VT_RECUR_MOVE_FOLDER fallback = gRecurMoveFolder.load();
                if (fallback == nullptr || fallback(from, to) != 0) return false;
            }
        } else {
            VTTS_AddDefaultTask("MOVE", from, to, "");
        }
    } else if (src.uploading != 0 || VTTS_HasDefaultDeleteTask(from) != 0) {
        // (A file made again under a name whose old item's delete is still queued: a cloud move
        // would carry the old item to the new name.)
        UpdateItemDeleting(from, 1, 1);
        if (!dstLocal) queueUploadAndDelete();
    } else if (!dstLocal) {
        if (IsOffline()) {
            VTTS_AddDefaultTask("MOVE", from, to, "");
        } else {
            unsigned int rc = vt_err::kAccessDenied;
            if (ParentOf(from) == ParentOf(to)) {
                rc = VTFileSys_CloudMove(from, to);
            } else if (gZOZEvizo != nullptr) {
                const auto send = [&] {
                    return gZOZEvizo->MoveFile(from, to, 1, kCloudMoveTimeoutSec);
                };
                rc = VTFileSys_SendOwnMove(from, to, send);
            }
            if (IsSharedRefusal(rc)) {
                SharedItemAlert(from);
                return false;
            }
            if (rc != 0) {
                if (!wholeContentLocal) {
                    // Part of the content exists only in the cloud under the old name.
                    TracePrintf(1, "[FileMgr]Move: %s-->%s, failed, content not local:%x\n", from,
                                to, rc);
                    return false;
                }
                queueUploadAndDelete();
            }
        }
    }

    {
        VTLockGuard guard(m_StmtLock);
        BeginTrans();
        const bool caseOnly = strcasecmp(from, to) == 0;
        if (removeSource || caseOnly) {
            DeleteItem(from, 0);
        } else {
            UpdateItemDeleting(from, 1, 0);
        }
        UpdateItemUploading(to, 0, 0);
        UpdateItemDirty(to, 0, 0);
        UpdateItemNewFileFlag(to, 0, 0);
        AddOrUpdateFileItem(to, "", src.createTime, src.lastModified, src.attributes, size, 0,
                            GetTickCount());
        UpdateItemSyncedOffsetEx(to, syncedOffset, 0, syncedOffset);
        UpdateItemStateEx(to, state, 0);
        // Content queued to go up under the new name is marked as on its way, so that a listing
        // that does not show it yet keeps the row (and with it the queued upload).
        const bool putQueued =
            std::any_of(queueAfterRow.begin(), queueAfterRow.end(),
                        [](const auto& task) { return task[0] == "PUT"; });
        UpdateItemUploading(to, putQueued ? std::max<uint64_t>(src.uploading, 1) : src.uploading,
                            0);
        UpdateItemNewFileFlag(to, size == 0 ? 1 : src.newFile, 0);
        UpdateItemDeleting(to, 0, 0);
        // A closed edit that is still waiting for its upload stays pending under the new name.
        if (dirty) UpdateItemDirty(to, 1, 0);
        EndTrans();
    }
    for (const auto& [type, para1, para2] : queueAfterRow) {
        VTTS_AddDefaultTask(type.c_str(), para1.c_str(), para2.c_str(), "");
    }
    UpdateFileLastUpdateTime(to, src.lastModified);
    if (open != nullptr) {
        open->Rename(to);
    } else {
        VTLockGuard guard(m_StmtLock);
        _CLOUDFILEINFO dst{};
        if (GetCloudFileInfo(to, &dst) &&
            dst.runtimeData > static_cast<uintptr_t>(kNoRuntimeData)) {
            FileCtrlBlock* live =
                FileCtrlBlock::FromIdentity(static_cast<int64_t>(dst.runtimeData));
            if (live != nullptr && live->m_SyncedOffset != syncedOffset) {
                TracePrintf(2, "[FileMgr]Move: %s-->%s, adjust size:%llu, %llu\n", from, to,
                            static_cast<unsigned long long>(live->m_SyncedOffset),
                            static_cast<unsigned long long>(syncedOffset));
                live->m_SyncedOffset = syncedOffset;
            }
        }
    }
    if (srcLocal && !isFolder && !srcCache.empty() && strcasecmp(from, to) != 0) {
        ::DeleteFile(srcCache.c_str());
    }
    return true;
}

bool FileMgr::MoveFileRecord(const _CLOUDFILEINFO* source, const char* to) {
    if (source == nullptr || to == nullptr) return false;
    VTLockGuard guard(m_StmtLock);
    BeginTrans();
    bool ok = AddOrUpdateFileItem(to, "", source->createTime, source->lastModified,
                                  source->attributes, source->size, 0, GetTickCount());
    UpdateItemSyncedOffsetEx(to, source->syncedOffset, 0, source->syncedOffset);
    UpdateItemUploading(to, source->uploading, 0);
    UpdateItemNewFileFlag(to, source->newFile, 0);
    UpdateItemStateEx(to, source->state, 0);
    EndTrans();
    return ok;
}

bool FileMgr::Exchange(const char*, const char*) {
    return false;
}

bool FileMgr::AddOrUpdateFileItem(const char* path, const char* etag, uint64_t createTime,
                                  uint64_t lastUpdate, uint64_t attributes, uint64_t size,
                                  int8_t inTrans, uint64_t updateTick) {
    if (path == nullptr) return false;
    VTLockGuard guard(m_StmtLock);
    const bool ownTrans = inTrans != 0;
    if (ownTrans) BeginTrans();
    bool ok = true;
    _CLOUDFILEINFO row{};
    if (!GetCloudFileInfo(path, &row)) {
        ok = InsertFileItem(path, kItemStateListed, kNoRuntimeData, 0, 0, 0, attributes, size);
    } else if ((row.attributes & kCloudAttrFolder) == 0 &&
               (row.dirty != 0 || row.newFile != 0 || row.uploading == kUploadRefused)) {
        // Local changes win until they are uploaded.
    } else if (row.uploading != 0 && VTTS_HasDefaultUploadTask(path) != 0) {
        // The pending upload will bring the cloud up to date.
    } else {
        if (row.uploading != 0) UpdateItemUploading(path, 0, 0);
        ok = UpdateFileItem(path, etag, createTime, lastUpdate, attributes, size, 0, updateTick);
    }
    if (ownTrans) EndTrans();
    return ok;
}

// ---- Cache space ------------------------------------------------------------------------------

bool FileMgr::CanAllocateCacheSpace(uint64_t bytes) {
    std::lock_guard<std::mutex> hold(m_CacheSpaceLock);
    m_AllocatedCacheBytes += bytes;
    return true;
}

void FileMgr::IncreaseCacheSize(uint64_t bytes) {
    std::lock_guard<std::mutex> hold(m_CacheSpaceLock);
    m_AllocatedCacheBytes += bytes;
}

uint64_t FileMgr::GetAllocatedCacheBytes() {
    std::lock_guard<std::mutex> hold(m_CacheSpaceLock);
    return m_AllocatedCacheBytes;
}

void FileMgr::OnUploadingFile(uint64_t bytes) {
    VTLockGuard guard(m_StmtLock);
    m_PendingUploadBytes += bytes;
    if (m_PendingUploadBytes > kStartTaskBytes) {
        TracePrintf(2, "[FileMgr]Force start task, exceeds threshold:%llu of %llu\n",
                    static_cast<unsigned long long>(m_PendingUploadBytes),
                    static_cast<unsigned long long>(kStartTaskBytes));
        m_PendingUploadBytes = 0;
    } else if (m_PendingUploadBytes > kMaxCacheSizeForTrace / kQuarter) {
        TracePrintf(2,
                    "[FileMgr]Force start task, exceeds threshold of 1/4 max cache size:%llu of "
                    "%llu\n",
                    static_cast<unsigned long long>(m_PendingUploadBytes),
                    static_cast<unsigned long long>(kMaxCacheSizeForTrace));
        m_PendingUploadBytes = 0;
    }
}

uint64_t FileMgr::GetFolderSize(const char* folder) {
    if (folder == nullptr) return 0;
    _tagFINDDATA entry{};
    HANDLE search = FindFirstFile(folder, &entry);
    if (search == nullptr) return 0;
    uint64_t total = 0;
    do {
        if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0) continue;
        std::string child = std::string(folder) + "/" + entry.cFileName;
        if (IsLink(child)) continue;
        if (entry.dwFileAttributes == FILE_ATTRIBUTE_DIRECTORY) {
            total += GetFolderSize(child.c_str());
        } else {
            total += entry.nFileSize;
        }
    } while (FindNextFile(search, &entry));
    FindClose(search);
    return total;
}

// ---- Purge ------------------------------------------------------------------------------------

unsigned FileMgr::PurgeCacheThread(void* mgr) {
    if (mgr != nullptr) static_cast<FileMgr*>(mgr)->PurgeCache();
    return 0;
}

void FileMgr::PurgeCache() {
    char root[VT_HOME_PATH_SIZE];
    VTSystemInfo_GetHomePath(root, kCacheFolderName, TRUE);
    if (root[0] == '\0') return;
    {
        std::lock_guard<std::mutex> hold(m_CacheSpaceLock);
        m_AllocatedCacheBytes = GetFolderSize(root);
    }
    for (;;) {
        std::this_thread::sleep_for(kPurgeLookInterval);
        if (PurgeCachePass()) std::this_thread::sleep_for(kPurgeRestAfterPass);
    }
}

bool FileMgr::PurgeCachePass() {
    uint64_t limitMB = VTSettings_GetDWORD(kCacheLimitSetting, kDefaultMaxCacheMB);
    gMaxCacheSize = limitMB == 0 ? kDefaultMaxCacheMB : limitMB;
    if (GetAllocatedCacheBytes() < (gMaxCacheSize << kMegabyteShift)) return false;
    char root[VT_HOME_PATH_SIZE];
    VTSystemInfo_GetHomePath(root, kCacheFolderName, TRUE);
    if (root[0] == '\0') return false;
    uint64_t kept = PurgeCacheFolder(root, "/");
    std::lock_guard<std::mutex> hold(m_CacheSpaceLock);
    m_AllocatedCacheBytes = kept;
    return true;
}

uint64_t FileMgr::PurgeCacheFolder(const char* hostFolder, const char* volumeFolder) {
    if (hostFolder == nullptr || volumeFolder == nullptr) return 0;
    const uint64_t limit = gMaxCacheSize << kMegabyteShift;
    _tagFINDDATA entry{};
    HANDLE search = FindFirstFile(hostFolder, &entry);
    if (search == nullptr) return 0;
    uint64_t kept = 0;
    do {
        const char* name = entry.cFileName;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        std::string host = std::string(hostFolder) + "/" + name;
        std::string volume = std::string(volumeFolder);
        if (volume.empty() || volume.back() != '/') volume += '/';
        volume += name;
        bool skip = false;
        for (const char* v : kPurgeSkipVolumeNames) skip = skip || volume == v;
        for (const char* part : kPurgeSkipNames) skip = skip || strstr(name, part) != nullptr;
        if (skip || IsLink(host)) continue;
        if (entry.dwFileAttributes == FILE_ATTRIBUTE_DIRECTORY) {
            kept += PurgeCacheFolder(host.c_str(), volume.c_str());
            continue;
        }
        const uint64_t size = entry.nFileSize;
        if (GetAllocatedCacheBytes() < limit) {
            kept += size;
            continue;
        }
        // Row check and delete under the statement lock: no block can be opened in between.
        VTLockGuard guard(m_StmtLock);
        _CLOUDFILEINFO row{};
        const bool hasRow = GetCloudFileInfo(volume.c_str(), &row);
        if (hasRow && (row.uploading != 0 || row.dirty != 0 || row.newFile != 0 ||
                       row.runtimeData >= static_cast<uintptr_t>(kFirstBlockIdentity))) {
            kept += size;
            continue;
        }
        if (!::DeleteFile(host.c_str())) {
            kept += size;
            continue;
        }
        if (hasRow) SyncOnClose(volume.c_str(), 0, 0, 0, 0, 0);
        std::lock_guard<std::mutex> hold(m_CacheSpaceLock);
        m_AllocatedCacheBytes -= std::min(m_AllocatedCacheBytes, size);
    } while (FindNextFile(search, &entry));
    FindClose(search);
    return kept;
}

bool FileMgr::PurgeFileCacheItem(const char* path) {
    if (path == nullptr) return false;
    VTLockGuard guard(m_StmtLock);
    _CLOUDFILEINFO row{};
    if (!GetCloudFileInfo(path, &row)) return true;
    // An open file's block still works on its cache file.
    if (row.dirty != 0 || row.uploading != 0 || row.newFile != 0 ||
        row.runtimeData >= static_cast<uintptr_t>(kFirstBlockIdentity)) {
        return false;
    }
    DeleteFileCacheItem(path, row.syncedOffset);
    SyncOnClose(path, 0, 0, 0, 0, 0);
    UpdateFileETag(path, GetTickCount(), 1);
    return true;
}
