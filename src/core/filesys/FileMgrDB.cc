// The catalogue half of FileMgr: the SQLite table of items and the operations on its rows.

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/FileCtrlBlock.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/settings/VTSettings.h"
#include "core/settings/WOSMemSettings.h"
#include "core/trace/Trace.h"

// Null until the process-wide instance is assigned to it; the destructor below clears the
// catalogue sink only when it still points at this object.
FileMgr* gFileMgr = nullptr;

namespace {

// A positive cache_size counts pages, not kibibytes.
constexpr const char* kPragmaCacheSize = "PRAGMA cache_size = 10000;";
// The synchronous setting belongs to the connection and is not stored in the file, so it is
// applied on every open.
constexpr const char* kPragmaSynchronous = "PRAGMA synchronous = NORMAL;";
// FileName and Container compare without regard to case, so every "FileName=?" and "Container=?"
// statement matches "/A/b" and "/a/B" alike. FileName has no uniqueness constraint: the find
// statement steps once, so only the first matching row is ever read. The column order here is the
// one the Column enum and the insert's value list depend on.
constexpr const char* kCreateTable =
    "CREATE TABLE FileSysFiles(FileName TEXT COLLATE NOCASE, State INTEGER, RunTimeData INTEGER, "
    "Dirty INTEGER, Flag INTEGER, UpdateTime Text, SyncedOffset INTEGER, Uploading INTEGER, "
    "NewFile INTEGER,ETag INTEGER, ETagUpdateTime Text, Deleting INTEGER, CreateTime "
    "INTEGER,LastUpdate INTEGER, FileAttr INTEGER, FileSize INTEGER, Container TEXT COLLATE "
    "NOCASE,UpdateTick INTEGER, CloudSize INTEGER);";
// The first two serve the look-ups by name and the listings by container. The third covers the
// three columns that decide whether an item's cache may be dropped; SQLite resolves "RuntimeData"
// to RunTimeData since column names ignore case.
constexpr const char* kCreateIndexes[] = {
    "CREATE INDEX IndexName ON FileSysFiles(FileName);",
    "CREATE INDEX IndexContainer ON FileSysFiles(Container);",
    "CREATE INDEX IndexPurge ON FileSysFiles(Uploading, Dirty, RuntimeData);",
};
// Sets every row back to kNoRuntimeData, the bookkeeping row included, whose 1023 becomes 1.
constexpr const char* kResetRuntimeData =
    "UPDATE FileSysFiles SET RunTimeData=1 WHERE RuntimeData <> 1";
// The test is equality, so a row whose attribute value has further bits set besides 16 keeps its
// SyncedOffset.
constexpr const char* kResetFolderListTimes =
    "UPDATE FileSysFiles SET SyncedOffset=0 WHERE FileAttr=16";
// No WHERE clause: every row's UpdateTick goes to 0.
constexpr const char* kResetUpdateTicks = "UPDATE FileSysFiles SET UpdateTick=0 ";

// Eleven placeholders in table order: FileName, State, RunTimeData, Dirty, Flag, UpdateTime, then
// CreateTime, LastUpdate, FileAttr, FileSize, Container. SyncedOffset, Uploading, NewFile, ETag,
// Deleting, UpdateTick and CloudSize start at 0, and ETagUpdateTime starts null.
constexpr const char* kSqlInsert =
    "INSERT INTO FileSysFiles Values(?,?,?,?,?,?,0,0,0,0,null,0,?,?,?,?,?,0,0)";
// "Select *" is read by position through the Column enum.
constexpr const char* kSqlFind = "Select * from FileSysFiles where FileName=?";
// Container is the direct parent only, so a listing holds no rows from deeper sub-folders.
constexpr const char* kSqlList = "Select *  from FileSysFiles where Container=?";
// Sizes a folder listing up front, so that its buffer is allocated once.
constexpr const char* kSqlCount = "Select count(*) from FileSysFiles where Container=?";
constexpr const char* kSqlSetRuntime = "UPDATE FileSysFiles SET RunTimeData=? where FileName=?";
constexpr const char* kSqlSetFileSize = "UPDATE FileSysFiles SET FileSize=? where FileName=?";
constexpr const char* kSqlSetLastUpdate = "UPDATE FileSysFiles SET  LastUpdate=? where FileName=?";
// Nine parameters; the listed size is bound to both FileSize and CloudSize. State, Dirty,
// SyncedOffset, Uploading, NewFile and Deleting are left untouched.
constexpr const char* kSqlRefresh =
    "UPDATE FileSysFiles SET ETag=?,ETagUpdateTime=?, CreateTime=?, LastUpdate=?, FileAttr=?, "
    "FileSize=?, UpdateTick=?, CloudSize=? where FileName=?";
constexpr const char* kSqlSetState = "UPDATE FileSysFiles SET State=? where FileName=?";
// Preparing this fails, so setChangeVer stays null and RunUpdate returns false for it.
constexpr const char* kSqlSetChangeVer = "UPDATE FileSysFiles SET ChangeVer=? where FileName=?";
constexpr const char* kSqlSetDirty = "UPDATE FileSysFiles SET Dirty=? where FileName=?";
constexpr const char* kSqlDelete = "DELETE FROM FileSysFiles where FileName=?";
// RunTimeData=1 detaches the row from its control block as part of the close.
constexpr const char* kSqlSyncOnClose =
    "UPDATE FileSysFiles SET SyncedOffset=?, Uploading=?,RunTimeData=1,Dirty=?,State=?  where "
    "FileName=?";
constexpr const char* kSqlSetSyncedOffset =
    "UPDATE FileSysFiles SET SyncedOffset=? where FileName=?";
constexpr const char* kSqlSetETag =
    "UPDATE FileSysFiles SET ETag=?,ETagUpdateTime=? where FileName=?";
constexpr const char* kSqlSetUploading = "UPDATE FileSysFiles SET Uploading=? where FileName=?";
constexpr const char* kSqlSetDeleting = "UPDATE FileSysFiles SET Deleting=? where FileName=?";
constexpr const char* kSqlSetNewFile = "UPDATE FileSysFiles SET NewFile=? where FileName=?";

// Column positions of "Select *".
enum Column {
    // Must follow the CREATE TABLE column order exactly; inserting or moving a column without
    // changing both shifts every field FillRecord reads.
    kColFileName = 0,
    kColState,
    kColRunTimeData,
    kColDirty,
    kColFlag,
    kColUpdateTime,
    kColSyncedOffset,
    kColUploading,
    kColNewFile,
    kColETag,
    kColETagUpdateTime,
    kColDeleting,
    kColCreateTime,
    kColLastUpdate,
    kColFileAttr,
    kColFileSize,
    kColContainer,
    kColUpdateTick,
    kColCloudSize,
};

// Change marker every listing refresh writes.
constexpr int64_t kListedETag = 10;
// Offset between system time and the version marker.
constexpr uint64_t kVersionEpochOffset = 12935642800ULL;
// Bytes in a megabyte of the cache limit.
constexpr int kMegabyteShift = 20;

// Trace prefixes; the FileSys tag is used only when the insert statement fails.
const char* kTagFileMgr = "[FileMgr]";
const char* kTagFileSys = "[FileSys]";

// Parent folder with a trailing "/"; empty for a name without any "/".
std::string_view ContainerOf(std::string_view path) {
    // For example "/docs/a.txt" gives "/docs/" and "/x" gives "/". The view points into the
    // caller's string.
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// For example "/docs/a.txt" gives "a.txt"; a path ending in "/" gives an empty leaf.
const char* LeafOf(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// A NULL column reads as 0, and a negative stored value comes back with the same bits as a large
// unsigned one.
uint64_t ColumnU64(sqlite3_stmt* s, int col) {
    return static_cast<uint64_t>(sqlite3_column_int64(s, col));
}

// Every field is written, so the record needs no clearing first (listings fill thousands).
void FillRecord(sqlite3_stmt* s, _CLOUDFILEINFO* info) {
    // Stays 0 for a null name, so the terminator below still lands at index 0.
    size_t n = 0;
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(s, kColFileName));
    if (name != nullptr) {
        const char* leaf = LeafOf(name);
        // Cut to the buffer size less one, so a long leaf is truncated and never overruns.
        n = strnlen(leaf, sizeof(info->name) - 1);
        memcpy(info->name, leaf, n);
    }
    info->name[n] = '\0';
    // Rows read from the catalogue always start unmarked.
    info->mark = kMarkNotSeen;
    info->attributes = ColumnU64(s, kColFileAttr);
    info->size = ColumnU64(s, kColFileSize);
    info->createTime = ColumnU64(s, kColCreateTime);
    info->lastModified = ColumnU64(s, kColLastUpdate);
    info->state = ColumnU64(s, kColState);
    info->dirty = ColumnU64(s, kColDirty);
    info->flag = ColumnU64(s, kColFlag);
    info->syncedOffset = ColumnU64(s, kColSyncedOffset);
    info->uploading = ColumnU64(s, kColUploading);
    info->newFile = ColumnU64(s, kColNewFile);
    // The record's change version comes from the ETag column.
    info->changeVersion = ColumnU64(s, kColETag);
    info->deleting = ColumnU64(s, kColDeleting);
    info->cloudSize = ColumnU64(s, kColCloudSize);
    info->updateTick = ColumnU64(s, kColUpdateTick);
    info->runtimeData = static_cast<uintptr_t>(sqlite3_column_int64(s, kColRunTimeData));
}

// Values above the signed range are stored as negative integers; ColumnU64 restores the same bits.
bool BindI64(sqlite3_stmt* s, int index, uint64_t value) {
    return sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(value)) == SQLITE_OK;
}

// The key is bound without a copy: it outlives the step and the statement is reset afterwards.
bool BindText(sqlite3_stmt* s, int index, std::string_view text) {
    // The explicit length lets a view that has no terminator, such as a container, be bound.
    return sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) ==
           SQLITE_OK;
}

}  // namespace

// One prepared handle per statement. A handle that failed to prepare stays null, and every method
// using it returns false.
struct FileMgr::Statements {
    SqliteStmt insert;
    SqliteStmt findTotal;  // cache total and control-block look-up
    SqliteStmt findInfo;   // information reads
    SqliteStmt list;
    SqliteStmt count;
    SqliteStmt setRuntime;
    SqliteStmt setFileSize;
    SqliteStmt setLastUpdate;
    SqliteStmt refresh;
    SqliteStmt setState;
    SqliteStmt setChangeVer;  // never prepares: the table has no such column
    SqliteStmt setDirty;
    SqliteStmt remove;
    SqliteStmt syncOnClose;
    SqliteStmt setSyncedOffset;
    SqliteStmt setETag;
    SqliteStmt setUploading;
    SqliteStmt setDeleting;
    SqliteStmt setNewFile;
};

// Wraps one operation in its own transaction when asked to. A transaction the caller already
// opened on the connection is joined rather than nested, so the operation never commits the
// caller's work half-way.
class FileMgr::TransScope {
public:
    // The transaction lock is taken even when a transaction is already open, so the operation
    // waits for other threads' transactions.
    TransScope(FileMgr* mgr, bool wanted) : mgr_(mgr) {
        if (!wanted) return;
        VTLock_Lock(mgr_->m_TransLock);
        locked_ = true;
        // A non-zero autocommit value means no transaction is open on the connection; otherwise
        // the caller's transaction is joined.
        if (sqlite3_get_autocommit(mgr_->m_Db) != 0) {
            began_ = mgr_->ExecSql("BEGIN TRANSACTION;", "[FileMgr]Begin transaction failed:%s\n");
        }
    }
    // Ends only the transaction this scope began, then releases the lock; a failed END is traced
    // but not rolled back.
    ~TransScope() {
        if (began_) mgr_->ExecSql("END TRANSACTION;", "[FileMgr]End transaction failed:%s\n");
        if (locked_) VTLock_Unlock(mgr_->m_TransLock);
    }
    TransScope(const TransScope&) = delete;
    TransScope& operator=(const TransScope&) = delete;

private:
    FileMgr* mgr_;
    bool locked_ = false;
    bool began_ = false;
};

// The statements stay null until Initialize, so each operation called before it returns false or
// nothing.
FileMgr::FileMgr()
    : m_Stmts(std::make_unique<Statements>()),
      m_StmtLock(VTLock_Create()),
      m_TransLock(VTLock_Create()) {}

// The statements are finalised before the connection closes, because sqlite3_close refuses a
// connection with unfinalised statements. The locks go last, after anything that could take them.
FileMgr::~FileMgr() {
    if (VTCloud_GetCatalogueSink() == this) VTCloud_SetCatalogueSink(nullptr);
    m_Stmts.reset();
    if (m_Db != nullptr) sqlite3_close(m_Db);
    if (m_TransLock != nullptr) VTLock_Destroy(m_TransLock);
    if (m_StmtLock != nullptr) VTLock_Destroy(m_StmtLock);
}

// A null failureFormat means failures are silent; sqlite3_free accepts a null pointer.
bool FileMgr::ExecSql(const char* sql, const char* failureFormat) {
    char* error = nullptr;
    int rc = sqlite3_exec(m_Db, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK && failureFormat != nullptr) {
        TracePrintf(2, failureFormat, error != nullptr ? error : sqlite3_errmsg(m_Db));
    }
    sqlite3_free(error);
    return rc == SQLITE_OK;
}

bool FileMgr::Initialize() {
    char path[VT_HOME_PATH_SIZE];
    VTSystemInfo_GetHomePath(path, kFileMgrDbFolder, TRUE);
    std::string dbPath(path);
    dbPath.append("/").append(kFileMgrDbName);
    // Opened in write-ahead-log mode: a commit does not wait for the disk, yet survives the
    // process being killed. The destructor closes the connection.
    m_Db = vt::db::OpenDb(dbPath).release();
    // All statements stay null on this path, so the object remains usable only in the sense that
    // every call fails.
    if (m_Db == nullptr) {
        TracePrintf(1, "[FileMgr]Open database failed:%s\n", dbPath.c_str());
        return false;
    }

    ExecSql(kPragmaCacheSize, nullptr);
    ExecSql(kPragmaSynchronous, nullptr);
    // An existing table or index makes these fail harmlessly.
    ExecSql(kCreateTable, nullptr);
    for (const char* sql : kCreateIndexes) ExecSql(sql, nullptr);

    // A failed preparation leaves `out` null; the trace is skipped when no format is given.
    auto prepare = [this](SqliteStmt& out, const char* sql, const char* failureFormat) {
        out = vt::db::Prepare(m_Db, sql);
        if (!out && failureFormat != nullptr) TracePrintf(1, failureFormat, sqlite3_errmsg(m_Db));
    };
    const char* failed = "[FileMgr]Create delete statement failed:%s\n";
    Statements& s = *m_Stmts;
    prepare(s.insert, kSqlInsert, "[FileSys]Create Insert statement failed:%s\n");
    prepare(s.findTotal, kSqlFind, failed);
    prepare(s.findInfo, kSqlFind, failed);
    prepare(s.list, kSqlList, failed);
    prepare(s.count, kSqlCount, failed);
    prepare(s.setRuntime, kSqlSetRuntime, failed);
    prepare(s.setFileSize, kSqlSetFileSize, failed);
    prepare(s.setLastUpdate, kSqlSetLastUpdate, failed);
    prepare(s.refresh, kSqlRefresh, failed);
    prepare(s.setState, kSqlSetState, failed);
    // No format is passed because this preparation always fails.
    prepare(s.setChangeVer, kSqlSetChangeVer, nullptr);
    prepare(s.setDirty, kSqlSetDirty, failed);
    prepare(s.remove, kSqlDelete, failed);
    prepare(s.syncOnClose, kSqlSyncOnClose, failed);
    prepare(s.setSyncedOffset, kSqlSetSyncedOffset, failed);
    prepare(s.setETag, kSqlSetETag, failed);
    prepare(s.setUploading, kSqlSetUploading, failed);
    prepare(s.setDeleting, kSqlSetDeleting, failed);
    prepare(s.setNewFile, kSqlSetNewFile, failed);

    // No control block survives a restart.
    ExecSql(kResetRuntimeData, "[FileMgr]Reset runtime data failed:%s\n");

    // GetTotalCacheFileSize takes the statement lock itself; for a new database it inserts the
    // bookkeeping row and gives 0.
    uint64_t total = GetTotalCacheFileSize();
    {
        VTLockGuard guard(m_StmtLock);
        m_TotalCacheSize = total;
    }

    // Without a change-log position, listing times and generation stamps are meaningless.
    uint64_t changeCursor = 0;
    // The live change-log object wins over the stored setting; text that is not a number gives 0
    // from strtoull.
    if (gZOZEvizo != nullptr) {
        changeCursor = gZOZEvizo->m_ChangeCursor;
    } else if (char* text = VTSettings_GetString("LastFileChangeIndex")) {
        changeCursor = strtoull(text, nullptr, 10);
        VTMem_Free(text);
    }
    if (changeCursor == 0) {
        ExecSql(kResetFolderListTimes, nullptr);
        ExecSql(kResetUpdateTicks, nullptr);
    }

    // Shifting by 20 turns megabytes into bytes: a limit of 1024 gives 1073741824.
    TracePrintf(2, "[FileMgr]Total size in cahce:%llu, MaxCacheSize:%llu\n",
                static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(gMaxCacheSize << kMegabyteShift));

    // Registered only after the statements are prepared and the rows reset, so the sink never sees
    // a half-initialised catalogue.
    VTCloud_SetCatalogueSink(this);
    VTFileSys_RegisterListingHooks();
    return true;
}

// The lock is taken whether or not BEGIN succeeds, so every call needs a matching EndTrans.
bool FileMgr::BeginTrans() {
    VTLock_Lock(m_TransLock);
    return m_Db != nullptr &&
           ExecSql("BEGIN TRANSACTION;", "[FileMgr]Begin transaction failed:%s\n");
}

// Always true, even when END fails; the lock is released in every case.
bool FileMgr::EndTrans() {
    if (m_Db != nullptr) ExecSql("END TRANSACTION;", "[FileMgr]End transaction failed:%s\n");
    VTLock_Unlock(m_TransLock);
    return true;
}

// Lets the sink hold the statement lock across several catalogue calls; the lock is recursive, so
// the calls inside can take it again.
void FileMgr::LockCatalogue() {
    VTLock_Lock(m_StmtLock);
}
void FileMgr::UnlockCatalogue() {
    VTLock_Unlock(m_StmtLock);
}

// The reset before binding clears any earlier step; the reset after lets the statement release its
// read. `info` is left unchanged when no row matches.
bool FileMgr::FindRow(sqlite3_stmt* find, const char* path, _CLOUDFILEINFO* info) {
    if (find == nullptr || path == nullptr) return false;
    VTLockGuard guard(m_StmtLock);
    sqlite3_reset(find);
    if (!BindText(find, 1, path)) {
        TracePrintf(2, "[FileMgr]Bind text statement failed:%s\n", sqlite3_errmsg(m_Db));
        return false;
    }
    bool found = sqlite3_step(find) == SQLITE_ROW;
    if (found) FillRecord(find, info);
    sqlite3_reset(find);
    return found;
}

template <typename Bind>
bool FileMgr::RunUpdate(sqlite3_stmt* stmt, const char* path, int8_t inTrans, Bind bind) {
    if (stmt == nullptr || path == nullptr) return false;
    // The statement lock is taken before the transaction lock, the order the header requires.
    VTLockGuard guard(m_StmtLock);
    TransScope trans(this, inTrans != 0);
    // A reset reports the previous step's failure; the statement is reset all the same.
    if (sqlite3_reset(stmt) != SQLITE_OK) {
        TracePrintf(3, "[FileMgr]Reste statement failed:%s\n", sqlite3_errmsg(m_Db));
    }
    if (!bind(stmt)) {
        TracePrintf(2, "[FileMgr]Bind text statement failed:%s\n", sqlite3_errmsg(m_Db));
        sqlite3_reset(stmt);
        return false;
    }
    // SQLITE_DONE also results when no row matched, so an update of a path without a row still
    // returns true.
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
        const char* tag = stmt == m_Stmts->insert.get() ? kTagFileSys : kTagFileMgr;
        TracePrintf(2, "%sexecute statement failed:%s\n", tag, sqlite3_errmsg(m_Db));
    }
    // Reset after the step so the statement holds no open read or write on the connection.
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
}

bool FileMgr::GetCloudFileInfo(const char* path, _CLOUDFILEINFO* info) {
    if (info == nullptr) return false;
    // A missing row is traced at the verbose level and gives false.
    if (!FindRow(m_Stmts->findInfo.get(), path, info)) {
        TracePrintf(3, "[FileMgr]get db record:%s,%s\n", path != nullptr ? path : "",
                    m_Db != nullptr ? sqlite3_errmsg(m_Db) : "");
        return false;
    }
    return true;
}

// The caller owns the returned buffer, allocated with VTMem_Allocate; a folder without rows gives
// null and a count of 0.
_CLOUDFILEINFO* FileMgr::ListDir(const char* folder, uint64_t* count) {
    if (count != nullptr) *count = 0;
    sqlite3_stmt* list = m_Stmts->list.get();
    if (folder == nullptr || list == nullptr) return nullptr;
    std::string container(folder);
    // "/docs" and "/docs/" list the same rows; an empty name lists the children of "/".
    if (container.empty() || container.back() != '/') container += '/';

    sqlite3_stmt* counter = m_Stmts->count.get();
    _CLOUDFILEINFO* out = nullptr;
    uint64_t rows = 0;
    {
        VTLockGuard guard(m_StmtLock);
        // Sized first, so that a large folder's records are allocated once and never moved.
        uint64_t capacity = 0;
        // Without a count statement the capacity stays 0 and the listing is empty.
        if (counter != nullptr) {
            sqlite3_reset(counter);
            if (BindText(counter, 1, container) && sqlite3_step(counter) == SQLITE_ROW) {
                capacity = ColumnU64(counter, 0);
            }
            sqlite3_reset(counter);
        }
        // Also covers a failed count; the guard releases the lock on this early return.
        if (capacity == 0) return nullptr;
        // The buffer is not cleared, since FillRecord writes every field.
        out = static_cast<_CLOUDFILEINFO*>(VTMem_Allocate(capacity * sizeof(_CLOUDFILEINFO)));
        if (out == nullptr) return nullptr;
        sqlite3_reset(list);
        if (!BindText(list, 1, container)) {
            TracePrintf(2, "[FileMgr]Bind text statement failed:%s\n", sqlite3_errmsg(m_Db));
            VTMem_Free(out);
            return nullptr;
        }
        while (rows < capacity && sqlite3_step(list) == SQLITE_ROW) FillRecord(list, &out[rows++]);
        // The capacity bound keeps the loop inside the buffer if more rows match than were
        // counted.
        sqlite3_reset(list);
    }
    if (rows == 0) {
        VTMem_Free(out);
        return nullptr;
    }
    if (count != nullptr) *count = rows;
    return out;
}

FileCtrlBlock* FileMgr::GetExistingFCB(const char* path) {
    // Held across the look-up and the new block's registration, so two threads cannot build two
    // blocks for one path.
    VTLockGuard guard(m_StmtLock);
    _CLOUDFILEINFO info;
    if (!FindRow(m_Stmts->findTotal.get(), path, &info) || info.deleting != 0) return nullptr;
    // Values above kNoRuntimeData are block identities; FromIdentity gives null for one whose
    // block has gone.
    if (info.runtimeData > static_cast<uintptr_t>(kNoRuntimeData)) {
        // Only a block that is still alive is handed out; a stale identity gets a new block.
        if (FileCtrlBlock* live =
                FileCtrlBlock::FromIdentity(static_cast<int64_t>(info.runtimeData))) {
            live->m_FoundNotCreated = false;
            return live;
        }
    }
    auto* fcb = new FileCtrlBlock(path, kShareModeNone);
    fcb->m_IsFolder = (info.attributes & kCloudAttrFolder) != 0;
    fcb->m_Dirty = info.dirty;
    fcb->m_State = info.state;
    fcb->m_SyncedOffset = info.syncedOffset;
    // A new block starts with its last offset equal to the stored synced offset.
    fcb->m_LastOffset = info.syncedOffset;
    fcb->m_Uploading = info.uploading != 0;
    fcb->m_NewFile = info.newFile != 0;
    fcb->m_ChangeVersion = info.changeVersion;
    fcb->m_FileSize = info.size;
    fcb->m_FoundNotCreated = true;
    // The row now carries the new block's identity, so the next look-up finds this block; the
    // write runs in its own transaction.
    UpdateItemRuntimeData(path, fcb->Identity(), 1);
    TracePrintf(3,
                "[FileMgr]GetExistingFCB:%s,State:%d Dirty:%d SyncedOffset:%llu, FCB=%llx, "
                "NewFile:%d, Uploading:%d need to recreat the fcb\n",
                path, static_cast<int>(info.state), static_cast<int>(info.dirty),
                static_cast<unsigned long long>(info.syncedOffset),
                static_cast<unsigned long long>(fcb->Identity()), static_cast<int>(info.newFile),
                static_cast<int>(info.uploading));
    return fcb;
}

uint64_t FileMgr::GetTotalCacheFileSize() {
    VTLockGuard guard(m_StmtLock);
    _CLOUDFILEINFO info;
    // The bookkeeping row keeps the cache total in its SyncedOffset column.
    if (FindRow(m_Stmts->findTotal.get(), kTotalSizeKey, &info)) return info.syncedOffset;
    // State 5, RunTimeData 1023, Dirty 1, in its own transaction; a failed insert still gives 0.
    InsertFileItem(kTotalSizeKey, kItemStateTotal, kTotalRowRuntimeData, 1, 0, 1, 0, 0);
    return 0;
}

uint64_t FileMgr::GetCacheTotal() {
    VTLockGuard guard(m_StmtLock);
    return m_TotalCacheSize;
}

bool FileMgr::InsertFileItem(const char* path, uint64_t state, int64_t runtimeData, uint64_t dirty,
                             uint64_t flag, int8_t inTrans, uint64_t fileAttr, uint64_t fileSize) {
    // The same value fills UpdateTime (as local time text), CreateTime and LastUpdate.
    uint64_t now = GetTickCount();
    char timeText[VT_LOCAL_TIME_STRING_SIZE];
    SystemTimeToLocalString(now, timeText);
    // Binds follow the eleven placeholders in order; the Container for "/docs/a.txt" is "/docs/".
    return RunUpdate(m_Stmts->insert.get(), path, inTrans, [&](sqlite3_stmt* s) {
        return BindText(s, 1, path) && BindI64(s, 2, state) &&
               BindI64(s, 3, static_cast<uint64_t>(runtimeData)) && BindI64(s, 4, dirty) &&
               BindI64(s, 5, flag) && BindText(s, 6, timeText) && BindI64(s, 7, now) &&
               BindI64(s, 8, now) && BindI64(s, 9, fileAttr) && BindI64(s, 10, fileSize) &&
               BindText(s, 11, ContainerOf(path));
    });
}

bool FileMgr::UpdateFileItem(const char* path, const char* etag, uint64_t createTime,
                             uint64_t lastUpdate, uint64_t fileAttr, uint64_t size, int8_t inTrans,
                             uint64_t updateTick) {
    // The listed version is kept, so that a rewrite elsewhere at the same size in the same
    // second is still told apart from the cached one.
    const uint64_t listed = VTCloud_ListedETag(etag);
    // A listing tag that VTCloud_ListedETag reads as 0 stores kListedETag instead.
    const uint64_t version = listed != 0 ? listed : static_cast<uint64_t>(kListedETag);
    // ETagUpdateTime is bound to empty text; the path is the ninth parameter.
    bool ok = RunUpdate(m_Stmts->refresh.get(), path, inTrans, [&](sqlite3_stmt* s) {
        return BindI64(s, 1, version) && BindText(s, 2, "") && BindI64(s, 3, createTime) &&
               BindI64(s, 4, lastUpdate) && BindI64(s, 5, fileAttr) && BindI64(s, 6, size) &&
               BindI64(s, 7, updateTick) && BindI64(s, 8, size) && BindText(s, 9, path);
    });
    // The in-memory information is dropped only when the row was written.
    if (ok) ResetCloudInfoCache(path);
    return ok;
}

namespace {
// Binder of the common "SET column=? where FileName=?" form.
auto ValueThenPath(uint64_t value, const char* path) {
    // Captures the path pointer, not a copy; the binder runs inside RunUpdate while the caller's
    // string is alive.
    return [value, path](sqlite3_stmt* s) { return BindI64(s, 1, value) && BindText(s, 2, path); };
}
}  // namespace

// Unlike the Ex form, drops the in-memory information entry after a successful write.
bool FileMgr::UpdateItemState(const char* path, uint64_t state, int8_t inTrans) {
    bool ok = UpdateItemStateEx(path, state, inTrans);
    if (ok) ResetCloudInfoCache(path);
    return ok;
}

bool FileMgr::UpdateItemStateEx(const char* path, uint64_t state, int8_t inTrans) {
    return RunUpdate(m_Stmts->setState.get(), path, inTrans, ValueThenPath(state, path));
}

// No information-cache reset follows a change of Dirty.
bool FileMgr::UpdateItemDirty(const char* path, uint64_t dirty, int8_t inTrans) {
    return RunUpdate(m_Stmts->setDirty.get(), path, inTrans, ValueThenPath(dirty, path));
}

bool FileMgr::UpdateItemDeleting(const char* path, uint64_t deleting, int8_t inTrans) {
    bool ok = RunUpdate(m_Stmts->setDeleting.get(), path, inTrans, ValueThenPath(deleting, path));
    if (ok) ResetCloudInfoCache(path);
    return ok;
}

bool FileMgr::UpdateItemNewFileFlag(const char* path, uint64_t newFile, int8_t inTrans) {
    bool ok = RunUpdate(m_Stmts->setNewFile.get(), path, inTrans, ValueThenPath(newFile, path));
    if (ok) ResetCloudInfoCache(path);
    return ok;
}

bool FileMgr::UpdateItemFileSize(const char* path, uint64_t size, int8_t inTrans) {
    bool ok = RunUpdate(m_Stmts->setFileSize.get(), path, inTrans, ValueThenPath(size, path));
    if (ok) ResetCloudInfoCache(path);
    return ok;
}

// The identity is stored as its signed bits; no information-cache reset follows.
bool FileMgr::UpdateItemRuntimeData(const char* path, int64_t identity, int8_t inTrans) {
    return RunUpdate(m_Stmts->setRuntime.get(), path, inTrans,
                     ValueThenPath(static_cast<uint64_t>(identity), path));
}

bool FileMgr::UpdateItemUploading(const char* path, uint64_t uploading, int8_t inTrans) {
    bool ok = RunUpdate(m_Stmts->setUploading.get(), path, inTrans, ValueThenPath(uploading, path));
    if (ok) {
        // The change version is bumped on every successful write, whatever the new value.
        VTFileSys_UpdateChangeVer();
        if (uploading == 0) {
            // Both follow-up writes run in their own transactions and after the Uploading write,
            // not in one step with it.
            UpdateItemNewFileFlag(path, 0, 1);
            // The service now holds a version of this client's own making, which no listing
            // has shown yet: the next one records it without taking it for a change elsewhere.
            UpdateFileETag(path, kListedETag, 1);
        }
    }
    // Dropped even when the write failed.
    ResetCloudInfoCache(path);
    return ok;
}

bool FileMgr::UpdateSyncedOffset(const char* path, uint64_t offset, int8_t inTrans,
                                 uint64_t previousOffset, bool resetCache) {
    sqlite3_stmt* stmt = m_Stmts->setSyncedOffset.get();
    if (stmt == nullptr || path == nullptr) return false;
    // Held so that the row write and the total change together as seen by other threads.
    VTLockGuard guard(m_StmtLock);
    bool ok = RunUpdate(stmt, path, inTrans, ValueThenPath(offset, path));
    // The cache file holds the bytes whatever the row says, so the total follows the offsets.
    if (offset != previousOffset && strcasecmp(path, kTotalSizeKey) != 0) {
        // Unsigned arithmetic handles a shrink: previous 300, offset 100 adds 2^64-200, which
        // lowers the total by 200. The in-memory total is changed here, not the bookkeeping row.
        m_TotalCacheSize += offset - previousOffset;
    }
    if (ok && resetCache) ResetCloudInfoCache(path);
    return ok;
}

bool FileMgr::UpdateItemSyncedOffset(const char* path, uint64_t offset, int8_t inTrans,
                                     uint64_t previousOffset) {
    // Resets the information cache after a successful write; the Ex form below does not.
    return UpdateSyncedOffset(path, offset, inTrans, previousOffset, true);
}

bool FileMgr::UpdateItemSyncedOffsetEx(const char* path, uint64_t offset, int8_t inTrans,
                                       uint64_t previousOffset) {
    return UpdateSyncedOffset(path, offset, inTrans, previousOffset, false);
}

bool FileMgr::UpdateFileLastUpdateTime(const char* path, uint64_t time, int8_t inTrans) {
    bool ok = RunUpdate(m_Stmts->setLastUpdate.get(), path, inTrans, ValueThenPath(time, path));
    if (ok) ResetCloudInfoCache(path);
    return ok;
}

bool FileMgr::UpdateFileETag(const char* path, uint64_t etag, int8_t inTrans) {
    // ETagUpdateTime receives the current version marker as decimal text; the string outlives the
    // step, as the statically bound text requires.
    std::string version = std::to_string(GetCurrentVer());
    return RunUpdate(m_Stmts->setETag.get(), path, inTrans, [&](sqlite3_stmt* s) {
        return BindI64(s, 1, etag) && BindText(s, 2, version) && BindText(s, 3, path);
    });
}

bool FileMgr::UpdateItemChangeVer(const char* path, uint64_t version, int8_t inTrans) {
    return RunUpdate(m_Stmts->setChangeVer.get(), path, inTrans, ValueThenPath(version, path));
}

// Returns true whenever the delete statement exists, even when the delete failed or the path was
// null.
bool FileMgr::DeleteItem(const char* path, int8_t inTrans) {
    sqlite3_stmt* stmt = m_Stmts->remove.get();
    if (stmt == nullptr) return false;
    RunUpdate(stmt, path, inTrans, [path](sqlite3_stmt* s) { return BindText(s, 1, path); });
    if (path != nullptr) ResetCloudInfoCache(path);
    return true;
}

bool FileMgr::DeleteHiddenItem(const char* path, bool isFolder) {
    if (path == nullptr) return false;
    // Creation replaces a hidden row under this same lock, so the test and the delete see the
    // same row.
    VTLockGuard guard(m_StmtLock);
    // The row must exist, be marked Deleting and match the folder kind asked for; otherwise
    // nothing is removed.
    _CLOUDFILEINFO row{};
    if (!FindRow(m_Stmts->findInfo.get(), path, &row) || row.deleting == 0 ||
        ((row.attributes & kCloudAttrFolder) != 0) != isFolder) {
        return false;
    }
    // The delete runs in its own transaction while the statement lock is still held.
    return DeleteItem(path, 1);
}

bool FileMgr::SyncOnClose(const char* path, uint64_t offset, uint64_t uploading, uint64_t dirty,
                          uint64_t state, uint64_t /*lastOffset*/) {
    VTLockGuard guard(m_StmtLock);
    _CLOUDFILEINFO before;
    // With no row, nothing is written and the close reports false.
    if (!FindRow(m_Stmts->findInfo.get(), path, &before)) return false;
    // A block only knows "uploading or not": a close that saved nothing new leaves a refused
    // upload marked as refused (a save marks the row itself when it queues the upload).
    if (before.uploading == kUploadRefused && uploading == 1) uploading = kUploadRefused;
    bool ok;
    {
        // One transaction covers the close update and the size change; the inner calls pass 0 and
        // so join it.
        TransScope trans(this, true);
        ok = RunUpdate(m_Stmts->syncOnClose.get(), path, 0, [&](sqlite3_stmt* s) {
            return BindI64(s, 1, offset) && BindI64(s, 2, uploading) && BindI64(s, 3, dirty) &&
                   BindI64(s, 4, state) && BindText(s, 5, path);
        });
        // The size only grows here: an offset of 5000 over a size of 4000 sets 5000, and a smaller
        // offset leaves the size as it was.
        if (ok && before.size < offset) UpdateItemFileSize(path, offset, 0);
    }
    // Compared against the adjusted uploading value, so a kept refusal does not count as a change.
    bool changed = before.uploading != uploading || before.syncedOffset != offset ||
                   before.dirty != dirty || before.state != state;
    // A folder's entry is not dropped here, though the size write above drops it on its own.
    if ((before.attributes & kCloudAttrFolder) == 0 && changed) ResetCloudInfoCache(path);
    return ok;
}

// The key is the leaf and the section is the parent: "/a/b.txt" gives key "b.txt" in "/a"; "/x"
// gives "x" in "/"; a name without "/" uses section "/".
void ResetCloudInfoCache(const char* path) {
    if (path == nullptr) return;
    std::string_view p(path);
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) {
        WOSMemSettingsSet(path, nullptr, "/");
        return;
    }
    // The section is the parent without its trailing "/", and "/" for the root's children.
    std::string section(p.substr(0, slash == 0 ? 1 : slash));
    WOSMemSettingsSet(path + slash + 1, nullptr, section.c_str());
}

// The system time here is a plain integer; a value below the offset wraps around as unsigned.
uint64_t GetCurrentVer() {
    SYSTEMTIME now = 0;
    GetSystemTime(&now);
    return now - kVersionEpochOffset;
}
