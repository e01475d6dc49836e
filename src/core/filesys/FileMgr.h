#pragma once
// FileMgr: the file catalogue (one SQLite row per folder and file the volume has shown, created or
// cached, keyed by its full volume path without regard to case) and the cache manager (which
// names stay local, control blocks for open requests, moves and deletes with their cache files,
// the cache size limit). One instance per process (gFileMgr). Every operation may be called from
// any thread: the statement lock serialises the prepared statements and the cache total, the
// transaction lock keeps one transaction open at a time; both are recursive, taken in that order.
// The statement lock is held around control-block look-ups, so a block found for a path cannot
// go away meanwhile; a block's I/O lock is never taken while the statement lock is held, except
// on a block the caller has just created.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/cloud/CatalogueSink.h"
#include "core/db/SqliteUtil.h"
#include "core/os/OS.h"

class FileCtrlBlock;

// Name of the catalogue database inside the home folder's "filesys" sub-folder.
inline constexpr const char* kFileMgrDbName = "v20_filesys.db";
inline constexpr const char* kFileMgrDbFolder = "filesys";
// The bookkeeping row that holds the cache total.
inline constexpr const char* kTotalSizeKey = "##TotalSize##";

// Catalogue states of an item.
inline constexpr uint64_t kItemStateListed = 0;    // known from a listing only
inline constexpr uint64_t kItemStateCreated = 1;   // created or reset locally
inline constexpr uint64_t kItemStatePartial = 2;   // opened for reading
inline constexpr uint64_t kItemStateComplete = 3;  // cached in full; a folder: listed
inline constexpr uint64_t kItemStateTotal = 5;     // the bookkeeping row

// RunTimeData without a live control block; identities of live blocks start above it.
inline constexpr int64_t kNoRuntimeData = 1;
inline constexpr int64_t kTotalRowRuntimeData = 1023;

// Uploading column of a file whose upload the service refused: its content is only here.
inline constexpr uint64_t kUploadRefused = 2;

// The cache limit in megabytes (re-read by the purge thread).
extern uint64_t gMaxCacheSize;
// Setting that holds the cache limit in megabytes.
inline constexpr const char* kCacheLimitSetting = "CacheLimitMB";

// Open dispositions.
inline constexpr uint64_t kDispCreateAlways = 1;
inline constexpr uint64_t kDispCreateNew = 2;
inline constexpr uint64_t kDispTruncateExisting = 3;
inline constexpr uint64_t kDispOpenForRead = 4;
inline constexpr uint64_t kDispOpenExisting = 5;

// Extensions whose files stay local, in the form "[.pst][.tmp]" (lower case). The file system
// sets it from "DropExcludeList" at start; "[.pst]" until then.
void FileMgr_SetExcludeExtList(const char* list);
std::string FileMgr_GetExcludeExtList();

// A folder move the cloud refused to do in one step is done item by item by the file system
// interface, which installs this; without it such a move fails.
typedef unsigned int (*VT_RECUR_MOVE_FOLDER)(const char* from, const char* to);
void FileMgr_SetRecurMoveFolder(VT_RECUR_MOVE_FOLDER fn);

using SqliteStmt = vt::db::Stmt;

class FileMgr : public CatalogueSink {
public:
    FileMgr();
    ~FileMgr() override;
    FileMgr(const FileMgr&) = delete;
    FileMgr& operator=(const FileMgr&) = delete;

    // Opens "v20_filesys.db", creates the schema, prepares the statements, resets every
    // RunTimeData and reads the cache total. False only when the database cannot be opened.
    [[nodiscard]] bool Initialize();

    // Takes the transaction lock and begins; the lock stays held until EndTrans.
    bool BeginTrans() override;
    bool EndTrans() override;
    void LockCatalogue() override;
    void UnlockCatalogue() override;

    // ---- Reading -----------------------------------------------------------------------------
    bool GetCloudFileInfo(const char* path, _CLOUDFILEINFO* info) override;
    // Rows whose Container is the folder with a trailing "/" (Deleting rows included).
    _CLOUDFILEINFO* ListDir(const char* folder, uint64_t* count) override;
    // The live control block of the path, or a new one built from its row; null without a row
    // or for a row being deleted. A new block carries its first reference for the caller.
    FileCtrlBlock* GetExistingFCB(const char* path);
    // The bookkeeping row's SyncedOffset; inserts the row (and gives 0) when it is missing.
    uint64_t GetTotalCacheFileSize();
    // The running total of cached bytes kept in memory.
    uint64_t GetCacheTotal();

    // ---- Writing (true when the statement ran to completion) ----------------------------------
    bool InsertFileItem(const char* path, uint64_t state, int64_t runtimeData, uint64_t dirty,
                        uint64_t flag, int8_t inTrans, uint64_t fileAttr,
                        uint64_t fileSize) override;
    // Refresh from a listing; the local-state columns stay as they are. `etag` is not stored.
    bool UpdateFileItem(const char* path, const char* etag, uint64_t createTime,
                        uint64_t lastUpdate, uint64_t fileAttr, uint64_t size, int8_t inTrans,
                        uint64_t updateTick) override;
    bool UpdateItemState(const char* path, uint64_t state, int8_t inTrans);
    bool UpdateItemStateEx(const char* path, uint64_t state, int8_t inTrans) override;
    bool UpdateItemDirty(const char* path, uint64_t dirty, int8_t inTrans);
    bool UpdateItemDeleting(const char* path, uint64_t deleting, int8_t inTrans);
    bool UpdateItemNewFileFlag(const char* path, uint64_t newFile, int8_t inTrans) override;
    bool UpdateItemFileSize(const char* path, uint64_t size, int8_t inTrans);
    bool UpdateItemRuntimeData(const char* path, int64_t identity, int8_t inTrans);
    // `uploading`: 0 none, 1 waiting or under way, kUploadRefused (the service said no).
    bool UpdateItemUploading(const char* path, uint64_t uploading, int8_t inTrans) override;
    bool UpdateItemSyncedOffset(const char* path, uint64_t offset, int8_t inTrans,
                                uint64_t previousOffset);
    bool UpdateItemSyncedOffsetEx(const char* path, uint64_t offset, int8_t inTrans,
                                  uint64_t previousOffset) override;
    bool UpdateFileLastUpdateTime(const char* path, uint64_t time, int8_t inTrans = 1);
    bool UpdateFileETag(const char* path, uint64_t etag, int8_t inTrans);
    // The table has no change-version column: always false, nothing changes.
    bool UpdateItemChangeVer(const char* path, uint64_t version, int8_t inTrans);
    bool DeleteItem(const char* path, int8_t inTrans) override;
    // Drops the row of a deleted item once its cloud delete is done, in one step with the test:
    // an item that took the name meanwhile (a file or folder made again) keeps its row. True
    // when a hidden row went.
    bool DeleteHiddenItem(const char* path, bool isFolder);
    // Close bookkeeping of a control block; (path, 0, 0, 0, 0, 0) marks an item uncached.
    bool SyncOnClose(const char* path, uint64_t offset, uint64_t uploading, uint64_t dirty,
                     uint64_t state, uint64_t lastOffset);

    // ---- Cache manager (FileMgr.cc) --------------------------------------------------------
    // Orders marking a row Uploading and queueing its upload against the end of an earlier
    // upload of the same path, which clears the mark when no upload is queued: without it the
    // mark of a newer, still local version could be cleared, and its content taken for the
    // service's older copy. Taken before the catalogue lock, never while holding it.
    static std::mutex& UploadMarkLock();
    // Names that stay in the cache and are never uploaded (temporary and system files).
    static bool Tier1OnlyFile(const char* path);
    static bool Tier1OnlyFolder(const char* path);

    // The control block for an open request, with one reference for the caller; null with the
    // last error set: 183 when "create new" meets an existing item, 32 on a sharing conflict.
    FileCtrlBlock* OpenOrCreateFCB(const char* path, uint64_t access, uint64_t shareMode,
                                   uint64_t disposition, bool isFolder, bool shareWithWriters);

    // Deletes a file: its name is free at once (an open file keeps its content under a private
    // name until its last close), queued uploads are taken back, and a cloud delete is queued
    // only when the cloud may hold the file. Call with the path's open-handle segment held.
    bool DeleteFile(const char* path);
    bool FinalDeleteFile(const char* path, uint64_t syncedOffset);
    // The catalogue side of a delete: a hidden row and a queued cloud delete while the cloud may
    // hold the item (`creationInProgress`: a request that may create it is still running),
    // otherwise no row at all.
    void ForgetDeletedItem(const char* path, bool isFolder, bool inCloud, bool creationInProgress);
    // Renames a file held here in full over an existing file in one step: the name never goes
    // missing, an open file of the old one keeps its content, an open block of the new one goes
    // with the name, and the new content is uploaded under the name. `handled` false: the case is not one for this path (nothing was
    // changed). Call with both paths' open-handle segments held.
    bool ReplaceFile(const char* from, const char* to, bool* handled);
    bool DeleteFileCacheItem(const char* path, uint64_t syncedOffset);

    // Moves an item with its cache file, cloud action and catalogue rows; `result` is set to 1.
    bool MoveFile(const char* from, const char* to, int flag, int* result, bool emptyFolder);
    // Re-keys a row the service reports as moved.
    bool MoveFileRecord(const _CLOUDFILEINFO* source, const char* to);
    bool Exchange(const char* a, const char* b);
    // Merges one listed or moved item into the catalogue.
    bool AddOrUpdateFileItem(const char* path, const char* etag, uint64_t createTime,
                             uint64_t lastUpdate, uint64_t attributes, uint64_t size,
                             int8_t inTrans, uint64_t updateTick);

    // Cache space is never refused; the purge pass enforces the limit.
    bool CanAllocateCacheSpace(uint64_t bytes);
    void IncreaseCacheSize(uint64_t bytes);
    uint64_t GetAllocatedCacheBytes();
    void OnUploadingFile(uint64_t bytes);
    // Total size of the regular files below a host folder.
    static uint64_t GetFolderSize(const char* folder);

    // Body of the cache purge thread; never returns.
    void PurgeCache();
    // Thread entry for PurgeCache (argument: the FileMgr).
    static unsigned PurgeCacheThread(void* mgr);
    // One look at the limit: re-reads "CacheLimitMB" and purges when the cache has reached it.
    // True when a purge ran.
    bool PurgeCachePass();
    // Deletes cache files below `hostFolder` while the cache is over the limit; the bytes kept.
    uint64_t PurgeCacheFolder(const char* hostFolder, const char* volumeFolder);
    // Drops one item's cached content; false for an item that is dirty, uploading or open.
    bool PurgeFileCacheItem(const char* path);

private:
    class TransScope;
    struct Statements;

    bool ExecSql(const char* sql, const char* failureFormat);
    bool FindRow(sqlite3_stmt* find, const char* path, _CLOUDFILEINFO* info);
    // Resets `stmt`, lets `bind` bind the leading values, binds the path last, steps.
    template <typename Bind>
    bool RunUpdate(sqlite3_stmt* stmt, const char* path, int8_t inTrans, Bind bind);
    bool UpdateSyncedOffset(const char* path, uint64_t offset, int8_t inTrans,
                            uint64_t previousOffset, bool resetCache);

    sqlite3* m_Db = nullptr;
    std::unique_ptr<Statements> m_Stmts;
    VTLOCK m_StmtLock = nullptr;
    VTLOCK m_TransLock = nullptr;
    uint64_t m_TotalCacheSize = 0;

    // Cache bytes in use as this process counts them, guarded by the cache-space lock.
    uint64_t m_AllocatedCacheBytes = 0;
    std::mutex m_CacheSpaceLock;
    // Bytes handed to uploads since the last forced start, guarded by the statement lock.
    uint64_t m_PendingUploadBytes = 0;
};

extern FileMgr* gFileMgr;

// Drops the item's entry in the in-memory information cache.
void ResetCloudInfoCache(const char* path);
// The current system time minus a fixed epoch offset: the catalogue's version marker text.
uint64_t GetCurrentVer();
