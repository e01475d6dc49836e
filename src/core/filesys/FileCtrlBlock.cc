// FileCtrlBlock: reads across the two tiers, writes and truncation of tier 1, the cache check,
// and the last close with its upload hand-off.

#include "core/filesys/FileCtrlBlock.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cloud/CatalogueSink.h"
#include "core/cloud/FileCacheName.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/ChangeHandlers.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/trace/Trace.h"

namespace {

// Identity -> live block, so that a RunTimeData value is only ever turned back into a block
// that still exists.
std::mutex gBlockRegistryLock;
std::unordered_map<int64_t, FileCtrlBlock*>& BlockRegistry() {
    static auto* registry = new std::unordered_map<int64_t, FileCtrlBlock*>();
    return *registry;
}
std::atomic<int64_t> gNextIdentity{kFirstBlockIdentity};

// Content is fetched from the cloud in pieces of this size.
constexpr DWORD kFillPieceSize = 65536;
// Seconds a cloud read may wait for its bytes to arrive.
constexpr DWORD kCloudReadTimeoutSec = 120;
// A cache file younger than this is not compared with the cloud's time.
constexpr uint64_t kFreshCacheMs = 30000;
constexpr uint64_t kMsPerSecond = 1000;
// Result of a cloud read at or beyond the end of the file.
constexpr unsigned int kCloudEndOfFile = 104;
// Upload snapshots are the cache name followed by this tag and a time stamp.
constexpr const char* kSnapshotTag = "_$gtu";
// Longest file name the host's file systems take.
constexpr size_t kHostNameMax = 255;
// The service-side area of attached-folder copies is never validated here.
constexpr const char* kAttachMarker = "43811DCD-8C5A-4EF9-B903-2EEA9CE88487";
constexpr const char* kSharedWithMe = "/Files shared with me";
// Spreadsheets are always checked against the service, even while the change log is followed.
constexpr const char* kAlwaysCheckSuffix = ".xls";

// Reads up to `n` bytes at `offset`, repeating short reads; false only on an error.
bool ReadAt(HANDLE h, void* buffer, uint64_t n, uint64_t offset, DWORD* done) {
    uint64_t got = 0;
    auto* out = static_cast<char*>(buffer);
    while (got < n) {
        ssize_t r = pread(h->descriptor, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            SetLastError(static_cast<DWORD>(errno));
            *done = static_cast<DWORD>(got);
            return false;
        }
        if (r == 0) break;
        got += static_cast<uint64_t>(r);
    }
    *done = static_cast<DWORD>(got);
    return true;
}

// Writes all `n` bytes at `offset`; false on an error (with `done` holding what was written).
bool WriteAt(HANDLE h, const void* buffer, uint64_t n, uint64_t offset, DWORD* done) {
    uint64_t put = 0;
    const auto* in = static_cast<const char*>(buffer);
    while (put < n) {
        ssize_t w = pwrite(h->descriptor, in + put, n - put, static_cast<off_t>(offset + put));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            SetLastError(static_cast<DWORD>(w < 0 ? errno : EIO));
            *done = static_cast<DWORD>(put);
            return false;
        }
        put += static_cast<uint64_t>(w);
    }
    *done = static_cast<DWORD>(put);
    return true;
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
    size_t n = strlen(suffix);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

bool IsOffline() {
    return WOSTraceCounterGet(VT_FLAG_OFFLINE) == 1;
}

// End of file for a reader: 0 bytes, last error 38, success.
bool EndOfFile(DWORD* bytesRead) {
    *bytesRead = 0;
    SetLastError(ERROR_HANDLE_EOF);
    return true;
}

}  // namespace

BOOL SetFileTime(const char* path, uint64_t ms) {
    char* name = WOSGetFileCacheName(path, FALSE);
    if (name == nullptr) return FALSE;
    timeval times[2];
    times[0].tv_sec = static_cast<time_t>(ms / kMsPerSecond);
    times[0].tv_usec = 0;
    times[1] = times[0];
    bool ok = utimes(name, times) == 0;
    VTMem_Free(name);
    return ok ? TRUE : FALSE;
}

FileCtrlBlock::FileCtrlBlock(const char* path, uint64_t shareMode)
    : m_ShareMode(shareMode),
      m_LocalOnly(FileMgr::Tier1OnlyFile(path)),
      m_Path(path != nullptr ? path : ""),
      m_Identity(gNextIdentity++),
      m_ContentLock(VTLock_Create()),
      m_IoLock(VTLock_Create()),
      m_RefLock(VTLock_Create()) {
    std::lock_guard<std::mutex> guard(gBlockRegistryLock);
    BlockRegistry()[m_Identity] = this;
}

FileCtrlBlock::~FileCtrlBlock() {
    {
        std::lock_guard<std::mutex> guard(gBlockRegistryLock);
        BlockRegistry().erase(m_Identity);
    }
    if (m_Tier1 != nullptr) CloseHandle(m_Tier1);
    if (m_Tier2 != nullptr) VTFileSys_CloseCloudFile(m_Tier2);
    if (m_IoLock != nullptr) VTLock_Destroy(m_IoLock);
    if (m_RefLock != nullptr) VTLock_Destroy(m_RefLock);
    if (gFileMgr != nullptr) {
        if (m_PendingCacheDelete) {
            gFileMgr->DeleteFileCacheItem(m_Path.c_str(), m_SyncedOffset);
        } else if (m_PendingDelete) {
            gFileMgr->FinalDeleteFile(m_Path.c_str(), m_SyncedOffset);
        }
    }
    if (m_ContentLock != nullptr) VTLock_Destroy(m_ContentLock);
}

FileCtrlBlock* FileCtrlBlock::FromIdentity(int64_t identity) {
    std::lock_guard<std::mutex> guard(gBlockRegistryLock);
    auto it = BlockRegistry().find(identity);
    return it == BlockRegistry().end() ? nullptr : it->second;
}

bool FileCtrlBlock::LocalSizeAndTime(int64_t identity, uint64_t* size, uint64_t* modifyTime) {
    // Under the registry lock the block cannot be freed (its destructor leaves the registry
    // first). Its fields are read without its I/O lock, which a cloud read may hold for long;
    // a getattr must not wait for that.
    std::lock_guard<std::mutex> guard(gBlockRegistryLock);
    auto it = BlockRegistry().find(identity);
    if (it == BlockRegistry().end()) return false;
    const FileCtrlBlock* fcb = it->second;
    if (fcb->m_IsFolder || fcb->m_Changes.load() == 0) return false;
    if (size != nullptr) *size = fcb->m_FileSize;
    if (modifyTime != nullptr) *modifyTime = fcb->m_LastWriteTime.load();
    return true;
}

bool FileCtrlBlock::SetModifyTimeOfLive(int64_t identity, uint64_t ms) {
    std::lock_guard<std::mutex> guard(gBlockRegistryLock);
    auto it = BlockRegistry().find(identity);
    if (it == BlockRegistry().end()) return false;
    it->second->m_LastWriteTime = ms;
    it->second->m_TimeSetByProgram = true;
    ++it->second->m_Changes;
    return true;
}

LONG FileCtrlBlock::AddRef() {
    VTLockGuard guard(m_RefLock);
    return ++m_RefCount;
}

void FileCtrlBlock::Release() {
    LONG left;
    {
        VTLockGuard guard(m_RefLock);
        left = --m_RefCount;
    }
    if (left == 0) Destroy();
}

char* FileCtrlBlock::GetFileCacheName() const {
    return WOSGetFileCacheName(m_Path.c_str(), m_IsFolder ? TRUE : FALSE);
}

void FileCtrlBlock::SetState(uint64_t state) {
    if (m_State != state) {
        m_State = state;
        m_StateChanged = true;
    }
    TracePrintf(3, "[FCB]SetState file:%s:%d, succeeded\n", m_Path.c_str(),
                static_cast<int>(state));
}

// ---- Tier 1 ----------------------------------------------------------------------------------

bool FileCtrlBlock::OpenTier1File() {
    VTLockGuard io(m_IoLock);
    if (m_Tier1 != nullptr) return true;
    char* name = GetFileCacheName();
    if (name == nullptr) return false;
    // Open, creating the file when it is missing; the content is kept.
    m_Tier1 = CreateFile(name, VT_ACCESS_READWRITE, kShareRead | kShareWrite, nullptr,
                         VT_CREATE_IF_MISSING);
    if (m_Tier1 != nullptr) WOSMakeCacheFilePrivate(m_Tier1);
    VTMem_Free(name);
    return m_Tier1 != nullptr;
}

void FileCtrlBlock::CloseTier1File() {
    VTLockGuard io(m_IoLock);
    if (m_Tier1 != nullptr) CloseHandle(m_Tier1);
    m_Tier1 = nullptr;
}

void FileCtrlBlock::Flush() {
    CloseTier1File();
}

void FileCtrlBlock::Touch() {
    SYSTEMTIME now = 0;
    GetSystemTime(&now);
    m_LastWriteTime = now;
    ++m_Changes;
}

void FileCtrlBlock::SetModifyTime(uint64_t ms) {
    VTLockGuard io(m_IoLock);
    m_LastWriteTime = ms;
    m_TimeSetByProgram = true;
    ++m_Changes;
}

void FileCtrlBlock::GetSizeAndTime(uint64_t* size, uint64_t* modifyTime) {
    VTLockGuard io(m_IoLock);
    if (size != nullptr) *size = m_FileSize;
    if (modifyTime != nullptr) *modifyTime = m_LastWriteTime;
}

bool FileCtrlBlock::Settle() {
    if (m_IsFolder || gFileMgr == nullptr) return true;
    std::lock_guard<std::mutex> settling(m_SettleLock);
    std::string path;
    uint64_t size = 0;
    uint64_t time = 0;
    uint64_t changes = 0;
    {
        VTLockGuard io(m_IoLock);
        if (m_Changes.load() == m_SettledChanges) return true;
        path = m_Path;
        size = m_FileSize;
        time = m_LastWriteTime;
        changes = m_Changes.load();
    }
    // Catalogue writes happen without the I/O lock (the catalogue may wait for readers that
    // hold it); the settle lock keeps an older settle from landing after a newer one.
    // One transaction for both: a close of a small file costs one catalogue commit. (The
    // catalogue's order: its statement lock, then its transaction.)
    gFileMgr->LockCatalogue();
    gFileMgr->BeginTrans();
    bool ok = gFileMgr->UpdateItemFileSize(path.c_str(), size, 0);
    if (ok && time != 0) ok = gFileMgr->UpdateFileLastUpdateTime(path.c_str(), time, 0);
    gFileMgr->EndTrans();
    gFileMgr->UnlockCatalogue();
    if (ok) {
        VTLockGuard io(m_IoLock);
        m_SettledChanges = changes;
    }
    return ok;
}

bool FileCtrlBlock::ReadTier1File(void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset) {
    return ReadTier1FileEx(buffer, size, bytesRead, offset);
}

bool FileCtrlBlock::ReadTier1FileEx(void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset) {
    VTLockGuard io(m_IoLock);
    *bytesRead = 0;
    if (!OpenTier1File()) return false;
    if (offset >= m_SyncedOffset) return EndOfFile(bytesRead);
    // Every byte below the synced offset must be there; a short read means someone shortened
    // the cache file, and nothing of the prefix can be trusted any more. (Checked by the read
    // itself rather than a size query per read.)
    const uint64_t n = std::min<uint64_t>(size, m_SyncedOffset - offset);
    if (!ReadAt(m_Tier1, buffer, n, offset, bytesRead)) return false;
    if (*bytesRead < n) {
        TracePrintf(1, "[FCB]ReadTier1File:%s, cache damaged:%llu, %llu\n", m_Path.c_str(),
                    static_cast<unsigned long long>(offset + *bytesRead),
                    static_cast<unsigned long long>(m_SyncedOffset));
        m_SyncedOffset = 0;
        // The cloud copy is the content again.
        if (m_State == kItemStateComplete) SetState(kItemStateListed);
        *bytesRead = 0;
        SetLastError(ERROR_READ_FAULT);
        return false;
    }
    return true;
}

bool FileCtrlBlock::AddSyncedData(const void* buffer, DWORD n) {
    if (gFileMgr != nullptr) gFileMgr->IncreaseCacheSize(n);
    VTLockGuard io(m_IoLock);
    if (!OpenTier1File()) return false;
    DWORD written = 0;
    bool ok = WriteAt(m_Tier1, buffer, n, m_SyncedOffset, &written);
    m_SyncedOffset += written;
    if (m_SyncedOffset >= m_FileSize && m_Dirty == 0) {
        m_CompleteLength = m_SyncedOffset;
        SetState(kItemStateComplete);
        TracePrintf(3, "[FCB]AddSyncedData:%s, sync to::%llu, %d, Cached now\n", m_Path.c_str(),
                    static_cast<unsigned long long>(m_SyncedOffset), static_cast<int>(m_State));
        if (m_CloudTime != 0) m_StampOnClose = true;
    }
    return ok;
}

// ---- Tier 2 ----------------------------------------------------------------------------------

bool FileCtrlBlock::OpenTier2File() {
    VTLockGuard io(m_IoLock);
    if (m_Tier2 != nullptr) return true;
    if (IsOffline()) return false;
    m_Tier2 = VTFileSys_OpenCloudFileForRead(m_Path.c_str(), m_Syncing.load() ? 1 : 0);
    return m_Tier2 != nullptr;
}

void FileCtrlBlock::CloseTier2File() {
    VTLockGuard io(m_IoLock);
    if (m_Tier2 != nullptr) VTFileSys_CloseCloudFile(m_Tier2);
    m_Tier2 = nullptr;
}

bool FileCtrlBlock::ReadTier2File(void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset,
                                  bool appendToCache) {
    *bytesRead = 0;
    if (m_Tier2 == nullptr) {
        TracePrintf(1, "[ReadTier2File]:%s,%lld, failed no handle\n", m_Path.c_str(),
                    static_cast<long long>(offset));
        SetLastError(ERROR_READ_FAULT);
        return false;
    }
    unsigned long got = 0;
    unsigned int rc =
        VTFileSys_ReadCloudFile(m_Tier2, buffer, offset, size, &got, kCloudReadTimeoutSec);
    if (rc == kCloudEndOfFile) return EndOfFile(bytesRead);
    if (rc != 0) {
        SetLastError(ERROR_READ_FAULT);
        return false;
    }
    *bytesRead = static_cast<DWORD>(got);
    VTLockGuard io(m_IoLock);
    if (appendToCache && offset == m_SyncedOffset) {
        if (got != 0 && !AddSyncedData(buffer, static_cast<DWORD>(got))) {
            TracePrintf(1, "[FCB]ReadTier2File:%s, append to cache failed\n", m_Path.c_str());
        }
    } else {
        m_HighestCloudRead = std::max<uint64_t>(m_HighestCloudRead, offset + got);
    }
    return true;
}

bool FileCtrlBlock::ReadTier2FileBlock(void*, DWORD, DWORD* bytesRead, uint64_t) {
    if (bytesRead != nullptr) *bytesRead = 0;
    return false;
}

bool FileCtrlBlock::SyncFromTier2(uint64_t target) {
    std::vector<char> piece(kFillPieceSize);
    for (;;) {
        VTLockGuard io(m_IoLock);
        if (m_SyncedOffset >= target) return true;
        uint64_t before = m_SyncedOffset;
        DWORD n = static_cast<DWORD>(std::min<uint64_t>(target - before, kFillPieceSize));
        DWORD got = 0;
        if (!ReadTier2File(piece.data(), n, &got, before, true)) {
            TracePrintf(1, "[FCB]SyncFromTier2:%s, sync to::%llu, read tier 2 file failed\n",
                        m_Path.c_str(), static_cast<unsigned long long>(target));
            return false;
        }
        if (m_SyncedOffset == before) {
            TracePrintf(1,
                        "[FCB]SyncFromTier2:%s, sync to::%llu, write tier 1 file failed, no "
                        "progress\n",
                        m_Path.c_str(), static_cast<unsigned long long>(target));
            return false;
        }
    }
}

void FileCtrlBlock::SyncToEndOfTier2() {
    if (m_HighestCloudRead > m_SyncedOffset) SyncFromTier2(m_HighestCloudRead);
}

bool FileCtrlBlock::CompleteTailForUpload() {
    if (m_IsFolder || m_LocalOnly || m_State == kItemStateCreated ||
        m_State == kItemStateComplete || m_SyncedOffset >= m_FileSize) {
        return true;
    }
    if (!OpenTier2File() || !SyncFromTier2(m_FileSize)) {
        // Uploading the prefix alone would cut the file short in the cloud: keep the edit
        // local and dirty until the rest can be fetched.
        TracePrintf(1, "[FCB]Closing file:%s, cannot complete the tail:%llu of %llu\n",
                    m_Path.c_str(), static_cast<unsigned long long>(m_SyncedOffset),
                    static_cast<unsigned long long>(m_FileSize));
        m_CloudUnreachable = true;
        return false;
    }
    return true;
}

// ---- Reading ---------------------------------------------------------------------------------

bool FileCtrlBlock::ReadFile(void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset,
                             bool preview) {
    DWORD ignored = 0;
    if (bytesRead == nullptr) bytesRead = &ignored;
    *bytesRead = 0;
    return ReadFileInternal(buffer, size, bytesRead, offset, preview);
}

bool FileCtrlBlock::ReadFileInternal(void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset,
                                     bool preview) {
    VTLockGuard content(m_ContentLock);
    if (offset == 0 && !preview && !m_CacheChecked) {
        VTLockGuard io(m_IoLock);
        CheckCache();
    }
    const uint64_t end = offset + size;
    bool fromCloud = m_State != kItemStateCreated && m_State != kItemStateComplete && !m_NewFile &&
                     !m_Uploading && end > m_SyncedOffset;
    if (!fromCloud && m_SyncedOffset > offset) {
        DWORD n = static_cast<DWORD>(std::min<uint64_t>(size, m_SyncedOffset - offset));
        if (ReadTier1FileEx(buffer, n, bytesRead, offset)) return true;
        // Only a clean copy can be fetched again; local content that is gone is an error.
        if (m_Dirty != 0 || m_LocalOnly || m_NewFile || m_SyncedOffset != 0) return false;
        fromCloud = true;
    }
    if (m_LocalOnly) {
        if (offset < m_SyncedOffset) {
            DWORD n = static_cast<DWORD>(std::min<uint64_t>(size, m_SyncedOffset - offset));
            return ReadTier1FileEx(buffer, n, bytesRead, offset);
        }
        if (offset > m_SyncedOffset) {
            TracePrintf(1, "[FCB]ReadFile file:%s, tier1 only file, read exceed range\n",
                        m_Path.c_str());
            return false;
        }
        return EndOfFile(bytesRead);
    }
    // A dirty file's end is its prefix unless the cloud still holds a tail behind it.
    if (m_Dirty != 0 && offset == m_SyncedOffset && m_SyncedOffset >= m_FileSize) {
        return EndOfFile(bytesRead);
    }
    // Content that is wholly local has nothing more in the cloud: its end needs no download.
    if (offset >= m_SyncedOffset && (!fromCloud || m_SyncedOffset >= m_FileSize)) {
        return EndOfFile(bytesRead);
    }
    if (!OpenTier2File()) {
        TracePrintf(1, "[FCB]ReadFile file:%s, open tier2 failed\n", m_Path.c_str());
        SetLastError(ERROR_READ_FAULT);
        return false;
    }
    if (offset >= m_FileSize) return EndOfFile(bytesRead);
    // The cloud may hold more than the file keeps after a local truncation.
    size = static_cast<DWORD>(std::min<uint64_t>(size, m_FileSize - offset));
    if (m_SyncedOffset <= offset) {
        if (m_SyncedOffset < offset) SyncFromTier2(offset);
        TracePrintf(3, "[FCB]ReadFile file:%s, all from tier2:%llu, %llu\n", m_Path.c_str(),
                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
        return ReadTier2File(buffer, size, bytesRead, offset, true);
    }
    // The range straddles the end of the prefix: the cached part, then the cloud's rest.
    const uint64_t synced = m_SyncedOffset;
    DWORD first = static_cast<DWORD>(synced - offset);
    DWORD firstRead = 0;
    bool ok = ReadTier1FileEx(buffer, first, &firstRead, offset);
    if (!ok || firstRead != first) {
        TracePrintf(2,
                    "[FCB]ReadFile file:%s, read twos parts, first parts doesn't complete in "
                    "full:%d %d %d\n",
                    m_Path.c_str(), static_cast<int>(ok), static_cast<int>(first),
                    static_cast<int>(firstRead));
        *bytesRead = firstRead;
        return ok;
    }
    DWORD secondRead = 0;
    if (!ReadTier2File(static_cast<char*>(buffer) + first, size - first, &secondRead, synced,
                       true)) {
        secondRead = 0;
    }
    *bytesRead = firstRead + secondRead;
    return true;
}

// ---- Cache check -----------------------------------------------------------------------------

void FileCtrlBlock::CheckCache() {
    VTLockGuard io(m_IoLock);
    m_CacheChecked = true;
    const char* path = m_Path.c_str();
    if (m_LocalOnly) {
        TracePrintf(3, "[FCB][CheckCache]local only file:%s\n", path);
        return;
    }
    if (m_Dirty != 0) {
        TracePrintf(3, "[FCB][CheckCache]dirty file%s\n", path);
        return;
    }
    if (strstr(path, kAttachMarker) != nullptr) {
        TracePrintf(3, "[FCB][CheckCache]system file:%s\n", path);
        return;
    }
    if (m_State == kItemStateCreated || m_NewFile || m_Uploading) {
        TracePrintf(3, "[FCB][CheckCache]Not Cached, Bad State:%s, %llu\n", path,
                    static_cast<unsigned long long>(m_State));
        return;
    }
    char* name = GetFileCacheName();
    _tagFINDDATA cached{};
    bool haveCache = name != nullptr && WOSGetFileAttributesEx(name, &cached);
    VTMem_Free(name);
    if (!haveCache) {
        TracePrintf(3, "[FCB][CheckCache]Not Cached, no cache file,%s\n", path);
        return;
    }
    _CLOUDFILEINFO row{};
    if (gFileMgr == nullptr || !gFileMgr->GetCloudFileInfo(path, &row)) return;
    // Dirty in the catalogue (an edit left by a crash) is never discarded either, nor content
    // whose upload is still to come: the row says so even when this block took the name from
    // another file (a save through a temporary file) and never saw it.
    if (row.dirty != 0 || row.uploading != 0 || row.newFile != 0) return;

    auto expire = [&](uint64_t newSize) {
        CloseTier1File();
        CloseTier2File();
        m_FileSize = newSize;
        m_SyncedOffset = 0;
        m_LastOffset = 0;
        SetState(kItemStateListed);
        m_StampOnClose = true;
        char* stale = GetFileCacheName();
        if (stale != nullptr) ::DeleteFile(stale);
        VTMem_Free(stale);
    };

    const uint64_t cachedSeconds = cached.ftLastWriteTime / kMsPerSecond;
    if (m_State == kItemStateComplete &&
        (row.lastModified / kMsPerSecond > cachedSeconds || row.size != cached.nFileSize)) {
        expire(row.size);
        return;
    }
    if (!EndsWithNoCase(m_Path, kAlwaysCheckSuffix) && VTFileSys_CacheOnChange() &&
        strncasecmp(path, kSharedWithMe, strlen(kSharedWithMe)) != 0 && row.updateTick != 0) {
        return;
    }
    _CLOUDFILEINFO cloud{};
    if (gZOZEvizo == nullptr || gZOZEvizo->GetCloudFileInfo(path, &cloud) != 0) {
        TracePrintf(2, "[FCB][CheckCache]Failed to get latest file info:%s\n", path);
        return;
    }
    m_CloudTime = cloud.lastModified;
    if (m_SyncedOffset == 0) {
        m_StampOnClose = true;
        TracePrintf(3, "[FCB][CheckCache]Not Cached, cached size=0,%s\n", path);
        return;
    }
    const uint64_t cloudSeconds = cloud.lastModified / kMsPerSecond;
    if (m_State == kItemStateComplete && cloud.size != cached.nFileSize) {
        TracePrintf(2, "[FCB][CheckCache]purge, size changed,%s\n", path);
        expire(cloud.size);
        return;
    }
    if (m_FileSize != cloud.size) {
        TracePrintf(2, "[FCB][CheckCache]Purge cache:%s,mismatched size ,%llu, %llu\n", path,
                    static_cast<unsigned long long>(m_FileSize),
                    static_cast<unsigned long long>(cloud.size));
        expire(cloud.size);
        return;
    }
    if (cached.ftLastWriteTime + kFreshCacheMs > GetTickCount()) {
        TracePrintf(3, "[FCB][CheckCache]cached file just created, no need to check:%s\n", path);
        return;
    }
    if (cloudSeconds > cachedSeconds) {
        TracePrintf(2, "[FCB][CheckCache]Purge cache:%s, %d,%d, %llu\n", path,
                    static_cast<int>(cloudSeconds), static_cast<int>(cachedSeconds),
                    static_cast<unsigned long long>(cloud.size));
        expire(cloud.size);
        return;
    }
    TracePrintf(3, "[FCB][CheckCache]cache is up to date:%s,  %d, %d\n", path,
                static_cast<int>(cloudSeconds), static_cast<int>(cachedSeconds));
}

// ---- Writing and truncation ------------------------------------------------------------------

void FileCtrlBlock::RecordDirty() {
    if (m_DirtyRecorded || m_IsFolder || gFileMgr == nullptr) return;
    if (gFileMgr->UpdateItemDirty(m_Path.c_str(), 1, 1)) m_DirtyRecorded = true;
}

bool FileCtrlBlock::WriteFile(const void* buffer, DWORD size, DWORD* bytesWritten,
                              uint64_t offset) {
    DWORD ignored = 0;
    if (bytesWritten == nullptr) bytesWritten = &ignored;
    bool ok;
    {
        VTLockGuard io(m_IoLock);
        ok = InternalWriteFile(buffer, size, bytesWritten, offset);
        if (ok) Touch();
    }
    if (ok) RecordDirty();
    return ok;
}

bool FileCtrlBlock::InternalWriteFile(const void* buffer, DWORD size, DWORD* bytesWritten,
                                      uint64_t offset) {
    *bytesWritten = 0;
    const uint64_t end = offset + size;
    if (end > m_SyncedOffset && gFileMgr != nullptr &&
        !gFileMgr->CanAllocateCacheSpace(end - m_SyncedOffset)) {
        SetLastError(ERROR_DISK_FULL);
        TracePrintf(1, "[FCB]file:%s, offset:%llu, write len:%d, doesn't have enough cache space\n",
                    m_Path.c_str(), static_cast<unsigned long long>(offset),
                    static_cast<int>(size));
        return false;
    }
    if (m_State != kItemStateCreated && m_State != kItemStateComplete && !m_LocalOnly &&
        !m_Uploading && m_SyncedOffset < offset) {
        // Tier 1 stays one contiguous prefix: fetch what lies before the write first.
        if (!OpenTier2File()) {
            SetLastError(ERROR_READ_FAULT);
            return false;
        }
        if (m_FileSize >= m_SyncedOffset && !SyncFromTier2(std::min(m_FileSize, offset))) {
            return false;
        }
        m_SyncedOffset = offset;
    }
    if (!OpenTier1File()) return false;
    DWORD written = 0;
    bool ok = WriteAt(m_Tier1, buffer, size, offset, &written);
    *bytesWritten = written;
    if (!ok) return false;
    m_SyncedOffset = std::max(m_SyncedOffset, offset + written);
    m_FileSize = std::max(m_FileSize, offset + written);
    m_Dirty = 1;
    ++m_ContentGeneration;
    return true;
}

bool FileCtrlBlock::SetEndofFile(uint64_t size) {
    bool ok;
    {
        VTLockGuard io(m_IoLock);
        ok = InternalSetEndofFile(size);
        // A truncation changes the file: its modification (and change) time moves on.
        if (ok) Touch();
    }
    if (ok) {
        RecordDirty();
        if (gFileMgr != nullptr) gFileMgr->UpdateItemFileSize(m_Path.c_str(), size, 1);
    }
    return ok;
}

bool FileCtrlBlock::InternalSetEndofFile(uint64_t size) {
    if (size > m_SyncedOffset && gFileMgr != nullptr &&
        !gFileMgr->CanAllocateCacheSpace(size - m_SyncedOffset)) {
        SetLastError(ERROR_DISK_FULL);
        return false;
    }
    // Bytes the file keeps must be real content, not the zeros of an unfilled cache.
    const uint64_t keep = std::min(m_FileSize, size);
    if (m_State != kItemStateCreated && m_State != kItemStateComplete && !m_LocalOnly &&
        !m_Uploading && m_SyncedOffset < keep) {
        if (!OpenTier2File()) {
            SetLastError(ERROR_READ_FAULT);
            return false;
        }
        if (!SyncFromTier2(keep)) return false;
    }
    if (!OpenTier1File()) return false;
    if (SetFilePointer(m_Tier1, static_cast<int64_t>(size), nullptr, FILE_BEGIN) < 0 ||
        !SetEndOfFile(m_Tier1)) {
        TracePrintf(1, "[FCB]SetEndofFile file:%s, failed:%llu\n", m_Path.c_str(),
                    static_cast<unsigned long long>(size));
        return false;
    }
    m_SyncedOffset = size;
    m_EndOfFile = size;
    m_FileSize = size;
    m_Dirty = 1;
    ++m_ContentGeneration;
    if (m_State == kItemStateCreated || m_State == kItemStateComplete) {
        SetState(kItemStateCreated);
    }
    return true;
}

void FileCtrlBlock::ResetContent() {
    {
        VTLockGuard io(m_IoLock);
        if (!OpenTier1File()) {
            TracePrintf(1, "[FCB]ResetContent file:%s, failed, cannot open file\n", m_Path.c_str());
        } else if (SetFilePointer(m_Tier1, 0, nullptr, FILE_BEGIN) < 0 || !SetEndOfFile(m_Tier1)) {
            TracePrintf(1, "[FCB]ResetContent file:%s, failed, can not set file pointer\n",
                        m_Path.c_str());
        }
        m_SyncedOffset = 0;
        m_CompleteLength = 0;
        m_FileSize = 0;
        m_EndOfFile = 0;
        m_Dirty = 1;
        ++m_ContentGeneration;
        Touch();
        SetState(kItemStateCreated);
    }
    RecordDirty();
}

// ---- Full synchronisation --------------------------------------------------------------------

bool FileCtrlBlock::Sync() {
    if (m_Syncing.exchange(true)) return true;
    struct ClearSyncing {
        std::atomic<bool>& flag;
        ~ClearSyncing() { flag.store(false); }
    } clear{m_Syncing};

    uint64_t generation;
    uint64_t target;
    {
        // The content lock keeps readers out while the tier handles are replaced.
        VTLockGuard content(m_ContentLock);
        VTLockGuard io(m_IoLock);
        if (m_FileSize == m_SyncedOffset && m_FileSize != 0) return true;
        CloseTier1File();
        CloseTier2File();
        if (!OpenTier1File()) return false;
        if (!OpenTier2File()) {
            m_CloudUnreachable = true;
            return true;
        }
        // Only a clean copy is fetched again from the start; local changes are never replaced.
        if (m_Dirty == 0 && m_State != kItemStateCreated) m_SyncedOffset = 0;
        generation = m_ContentGeneration.load();
        target = m_FileSize;
    }
    std::vector<char> piece(kFillPieceSize);
    for (;;) {
        // Each piece is taken under the I/O lock, and filling stops as soon as the file was
        // written or truncated meanwhile: its old bytes must not be appended to new content.
        VTLockGuard io(m_IoLock);
        if (m_ContentGeneration.load() != generation) {
            TracePrintf(2, "[FCB]Sync:%s, file changed, stop\n", m_Path.c_str());
            return true;
        }
        if (m_SyncedOffset >= target) break;
        uint64_t before = m_SyncedOffset;
        DWORD n = static_cast<DWORD>(std::min<uint64_t>(target - before, kFillPieceSize));
        DWORD got = 0;
        if (!ReadTier2File(piece.data(), n, &got, before, true) || m_SyncedOffset == before) {
            TracePrintf(1, "[FCB]Sync:%s, fill stopped at %llu\n", m_Path.c_str(),
                        static_cast<unsigned long long>(before));
            return true;
        }
    }
    if (gFileMgr != nullptr) gFileMgr->UpdateItemFileSize(m_Path.c_str(), target, 1);
    return true;
}

// ---- Catalogue hand-over ---------------------------------------------------------------------

void FileCtrlBlock::Rename(const char* newPath) {
    if (newPath == nullptr) return;
    VTLockGuard io(m_IoLock);
    CloseTier1File();
    if (gFileMgr != nullptr) {
        gFileMgr->SyncOnClose(m_Path.c_str(), m_SyncedOffset, m_Uploading ? 1 : 0, m_Dirty, m_State,
                              m_LastOffset);
        gFileMgr->UpdateItemRuntimeData(newPath, m_Identity, 1);
        // A change of letter case only is one and the same row.
        if (strcasecmp(newPath, m_Path.c_str()) != 0) {
            gFileMgr->UpdateItemRuntimeData(m_Path.c_str(), kNoRuntimeData, 1);
        }
        // The new row must say Dirty as the block does, or a crash would lose the edit.
        if (m_Dirty != 0) gFileMgr->UpdateItemDirty(newPath, 1, 1);
    }
    m_PreviousPath = m_Path;
    m_Path = newPath;
    m_LocalOnly = FileMgr::Tier1OnlyFile(newPath);
    // The open-handle table assigns the segment lock of the new path.
    m_LockIndex = kNoLockIndex;
}

void FileCtrlBlock::AdoptDirtyCache() {
    VTLockGuard io(m_IoLock);
    if (m_Dirty == 0 || m_IsFolder) return;
    m_DirtyRecorded = true;
    char* name = GetFileCacheName();
    _tagFINDDATA cached{};
    if (name != nullptr && WOSGetFileAttributesEx(name, &cached)) {
        m_SyncedOffset = cached.nFileSize;
        m_FileSize = std::max(m_FileSize, cached.nFileSize);
    }
    VTMem_Free(name);
}

// ---- Last close ------------------------------------------------------------------------------

void FileCtrlBlock::SaveTier1File() {
    if (m_LocalOnly) return;
    char* name = GetFileCacheName();
    if (name == nullptr) return;
    // A snapshot, so that later writes do not change what is being uploaded.
    std::string snapshot = std::string(name);
    const std::string suffix = std::string(kSnapshotTag) + std::to_string(GetTickCount());
    // A long name leaves no room for the suffix in a host file name: the snapshot takes the
    // name's beginning (it only needs to be unique beside its cache file).
    const size_t leafStart = snapshot.rfind('/') + 1;
    if (snapshot.size() - leafStart + suffix.size() > kHostNameMax) {
        snapshot.resize(leafStart + kHostNameMax - suffix.size());
    }
    snapshot += suffix;
    if (WOSCopyFile(name, snapshot.c_str(), FALSE)) {
        chmod(snapshot.c_str(), kCacheFileMode);
    } else {
        ::DeleteFile(snapshot.c_str());
        snapshot = name;
    }
    TracePrintf(2, "[FCB]Uploading dirty file:%s\n", m_Path.c_str());
    {
        // The mark goes on with the queueing, so that an earlier upload of the path ending now
        // either sees this one queued or clears its mark before it is set.
        std::lock_guard<std::mutex> mark(FileMgr::UploadMarkLock());
        if (VTTS_AddDefaultTask("PUT", m_Path.c_str(), snapshot.c_str(), "") == 0) {
            if (snapshot != name) ::DeleteFile(snapshot.c_str());
        } else {
            gFileMgr->UpdateItemUploading(m_Path.c_str(), 1, 1);
        }
    }
    VTMem_Free(name);
    if (gFileMgr != nullptr) gFileMgr->OnUploadingFile(m_SyncedOffset);
}

void FileCtrlBlock::QueueTimeCall(uint64_t ms) {
    if (ms == 0) return;
    const time_t seconds = static_cast<time_t>(ms / kMsPerSecond);
    struct tm utc {};
    char text[64] = "";
    if (gmtime_r(&seconds, &utc) == nullptr ||
        strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%SZ", &utc) == 0) {
        return;
    }
    TracePrintf(3, "[FCB]time set on unchanged file:%s, %s\n", m_Path.c_str(), text);
    VTTS_AddDefaultTask("SETFILETIME", m_Path.c_str(), text, "");
}

void FileCtrlBlock::Destroy() {
    if (m_Dirty == 0) {
        SyncToEndOfTier2();
    } else if (!m_PendingDelete && !m_PendingCacheDelete) {
        CompleteTailForUpload();
    }
    CloseTier1File();
    // A file whose content was changed to empty is uploaded as such; an empty new file that
    // was never written is not.
    const bool emptied = m_SyncedOffset == 0 && !m_NewFile;
    const bool upload = m_Dirty != 0 && !m_IsFolder && !m_CloudUnreachable &&
                        (m_SyncedOffset != 0 || emptied) && !m_PendingDelete &&
                        !m_PendingCacheDelete;
    if (m_StampOnClose && !upload && m_CloudTime != 0) {
        TracePrintf(3, "[FCB][CheckCache]set timestamp for cached file:%s\n", m_Path.c_str());
        SetFileTime(m_Path.c_str(), m_CloudTime);
    }
    CloseTier2File();
    // The time goes to the row before the upload is queued: the upload sets the cloud item's
    // time from the row, and a time a program set (cp -a, tar, rsync) must be the one it sets.
    // A time set meanwhile (without any lock, right after a close) is written again.
    for (uint64_t time = m_LastWriteTime.load(); time != 0 && gFileMgr != nullptr;) {
        gFileMgr->UpdateFileLastUpdateTime(m_Path.c_str(), time);
        const uint64_t now = m_LastWriteTime.load();
        if (now == time) break;
        time = now;
    }
    if (upload) {
        m_Dirty = 0;
        SetState(kItemStateComplete);
        m_Uploading = true;
        SaveTier1File();
    } else if (gFileMgr != nullptr) {
        _CLOUDFILEINFO row{};
        if (gFileMgr->GetCloudFileInfo(m_Path.c_str(), &row)) {
            m_Uploading = row.uploading != 0;
            // Only the time changed (touch -d, or a time set on an unchanged file): the cloud
            // holds the content, so a time call carries it. A queued upload carries it itself,
            // from the row, when it ends.
            if (m_TimeSetByProgram && row.uploading == 0 && row.dirty == 0 && row.newFile == 0 &&
                !m_IsFolder && !m_LocalOnly && !m_PendingDelete && !m_PendingCacheDelete) {
                QueueTimeCall(m_LastWriteTime.load());
            }
        }
    }
    if (gFileMgr == nullptr) {
        delete this;
        return;
    }
    if (!gFileMgr->SyncOnClose(m_Path.c_str(), m_SyncedOffset, m_Uploading ? 1 : 0, m_Dirty,
                               m_State, m_LastOffset)) {
        TracePrintf(1, "[FCB]Closing file, can not pur cache pointe:%s\n", m_Path.c_str());
        // While the row still names this block, a later open finds it with its state intact.
        _CLOUDFILEINFO row{};
        if (gFileMgr->GetCloudFileInfo(m_Path.c_str(), &row)) return;
    }
    if (m_StateChanged && !m_LocalOnly) VTFileSys_UpdateChangeVer();
    if (gZOZEvizo != nullptr && gZOZEvizo->m_DisableClientSideCache && m_Dirty == 0 &&
        !m_Uploading && !m_LocalOnly && !m_IsFolder) {
        // The row must not promise content the cache no longer holds.
        gFileMgr->DeleteFileCacheItem(m_Path.c_str(), m_SyncedOffset);
        gFileMgr->SyncOnClose(m_Path.c_str(), 0, 0, 0, kItemStateListed, 0);
    }
    // A change of the service put off while the file was open is looked at now.
    if (!m_LocalOnly) VTFileSys_OnLastClose(m_Path.c_str());
    delete this;
}
