#pragma once
// FileCtrlBlock: the in-memory state of one open file or folder. Content lives in two tiers:
// tier 1 is the local cache file, a copy of the item from byte 0 up to the synced offset (one
// contiguous prefix); tier 2 is the cloud copy, read through a cloud read handle. What is read
// from the cloud at the end of the prefix is appended to tier 1, so the cache grows as the file
// is read. Writes go to tier 1 only; the upload is queued at the last close.
//
// Locks, in the order they may be taken: the content lock (whole reads), then the I/O lock
// (tier handles and offsets), then the reference lock. The catalogue's statement lock is never
// taken while the I/O lock is held by a caller that could wait for it (catalogue writes caused
// by a write or truncation happen after the I/O lock is released).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/os/OS.h"

struct _tagCLOUDFILEHANDLE;

// Share mode not recorded yet.
inline constexpr uint64_t kShareModeNone = ~0ULL;
// Identities of live blocks never fall below this value (RunTimeData 1 means "none").
inline constexpr int64_t kFirstBlockIdentity = 257;
// Lock index before the open-handle table assigns one.
inline constexpr uint64_t kNoLockIndex = ~0ULL;

// Access bits of an open request.
inline constexpr uint64_t kAccessRead = 1;
inline constexpr uint64_t kAccessWrite = 2;
inline constexpr uint64_t kAccessAppend = 4;
// Share bits of an open request.
inline constexpr uint64_t kShareRead = 1;
inline constexpr uint64_t kShareWrite = 2;

class FileCtrlBlock {
public:
    FileCtrlBlock(const char* path, uint64_t shareMode);
    FileCtrlBlock(const FileCtrlBlock&) = delete;
    FileCtrlBlock& operator=(const FileCtrlBlock&) = delete;

    // The live block with this identity, or null when none is alive.
    static FileCtrlBlock* FromIdentity(int64_t identity);
    // The size and modification time of the live block with this identity when the file was
    // changed through it (written, truncated, its time set): from its first change until its
    // last close has recorded everything in the catalogue, the block, not the catalogue row,
    // knows what the file is. False when no such block is alive or it changed nothing.
    static bool LocalSizeAndTime(int64_t identity, uint64_t* size, uint64_t* modifyTime);
    // Sets the modification time of the live block with this identity (see SetModifyTime);
    // false when none is alive. Waits for no lock a close or a cloud read may hold.
    static bool SetModifyTimeOfLive(int64_t identity, uint64_t ms);

    LONG AddRef();
    // Drops a reference; the last one closes the block (Destroy).
    void Release();

    const char* Path() const { return m_Path.c_str(); }
    int64_t Identity() const { return m_Identity; }
    // The cache file name of this block (VTMem_Free it), or null when the name is refused.
    char* GetFileCacheName() const;

    // ---- Content ------------------------------------------------------------------------------
    // Reads up to `size` bytes at `offset`; end of file is true with 0 bytes and last error 38.
    bool ReadFile(void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset, bool preview);
    bool WriteFile(const void* buffer, DWORD size, DWORD* bytesWritten, uint64_t offset);
    bool SetEndofFile(uint64_t size);
    // Empties tier 1 (a create or truncate disposition): synced offset 0, dirty, state 1.
    void ResetContent();
    // Closes the tier-1 handle.
    void Flush();
    // Writes the size and modification time the file has now into the catalogue, so that
    // whoever looks at the path next (another process, a new open, the upload) sees them
    // without waiting for the last close. Does nothing when nothing changed since the last call.
    bool Settle();
    // Sets the modification time (milliseconds) as a program asked for it; it is kept through
    // the last close and uploaded, unless a later write changes the file again.
    void SetModifyTime(uint64_t ms);
    // The logical size and the modification time (0 when none is recorded) as this block
    // holds them.
    void GetSizeAndTime(uint64_t* size, uint64_t* modifyTime);
    // Fetches the whole file into tier 1.
    bool Sync();
    // Validates tier 1 against the cloud and drops it when it is out of date.
    void CheckCache();
    // Hands the block over to a catalogue row that moved to `newPath`.
    void Rename(const char* newPath);
    // For a block rebuilt from a dirty row (an edit an earlier process left behind): the cache
    // file's length is the valid prefix, whatever offset the row last recorded.
    void AdoptDirtyCache();

    // ---- Tiers --------------------------------------------------------------------------------
    bool OpenTier1File();
    bool ReadTier1File(void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset);
    bool ReadTier1FileEx(void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset);
    // Copies tier 1 to an upload snapshot and queues its upload.
    void SaveTier1File();
    bool OpenTier2File();
    bool ReadTier2File(void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset,
                       bool appendToCache);
    bool ReadTier2FileBlock(void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset);
    // Appends `n` bytes at the synced offset.
    bool AddSyncedData(const void* buffer, DWORD n);
    // Fills tier 1 from the cloud until the synced offset reaches `target`.
    bool SyncFromTier2(uint64_t target);
    void SyncToEndOfTier2();
    void CloseTier2File();

    uint64_t m_ShareMode;
    uint64_t m_Dirty = 0;
    uint64_t m_State = 0;
    bool m_IsFolder = false;
    // Set when the catalogue look-up created the block (its caller owns the first reference).
    bool m_FoundNotCreated = false;
    uint64_t m_SyncedOffset = 0;
    uint64_t m_LastOffset = 0;
    bool m_CloudUnreachable = false;
    bool m_PendingDelete = false;
    bool m_Uploading = false;
    bool m_NewFile = false;
    bool m_PendingCacheDelete = false;
    uint64_t m_LockIndex = kNoLockIndex;
    uint64_t m_FileSize = 0;
    uint64_t m_CompleteLength = 0;
    uint64_t m_EndOfFile = 0;
    bool m_LocalOnly = false;
    uint64_t m_HighestCloudRead = 0;
    uint64_t m_AccessMode = 0;
    uint64_t m_ChangeVersion = 0;
    bool m_StampOnClose = false;
    uint64_t m_CloudTime = 0;
    bool m_CacheChecked = false;
    // Written under the I/O lock, or alone by SetModifyTimeOfLive; read without locks.
    std::atomic<uint64_t> m_LastWriteTime{0};
    // A program set the modification time through this block (utimens, touch -d, tar): the
    // last close sends it to the cloud, by the upload when there is one, else by a time call.
    std::atomic<bool> m_TimeSetByProgram{false};
    bool m_StateChanged = false;
    std::atomic<bool> m_Syncing{false};

private:
    ~FileCtrlBlock();
    // The close of the last reference.
    void Destroy();
    // Queues the cloud's time call for this file (a time in ms since 1970).
    void QueueTimeCall(uint64_t ms);

    void SetState(uint64_t state);
    bool ReadFileInternal(void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset,
                          bool preview);
    bool InternalWriteFile(const void* buffer, DWORD size, DWORD* bytesWritten, uint64_t offset);
    bool InternalSetEndofFile(uint64_t size);
    // Records Dirty in the catalogue the first time the content changes, so a crash while the
    // file is open keeps the edit. Called without the I/O lock held.
    void RecordDirty();
    // Fetches what the cloud still holds beyond the prefix of a dirty file before its upload.
    bool CompleteTailForUpload();
    void CloseTier1File();
    // Records a change made now (the modification time); call under the I/O lock.
    void Touch();

    std::string m_Path;
    std::string m_PreviousPath;
    int64_t m_Identity;
    VTLOCK m_ContentLock;
    VTLOCK m_IoLock;
    VTLOCK m_RefLock;
    HANDLE m_Tier1 = nullptr;
    _tagCLOUDFILEHANDLE* m_Tier2 = nullptr;
    // The catalogue row already says Dirty.
    bool m_DirtyRecorded = false;
    // Bumped by every write and truncation, so a running full fetch notices a change.
    std::atomic<uint64_t> m_ContentGeneration{0};
    // Changes of size, content or time (under the I/O lock), and the count the catalogue last
    // received from Settle; the settle lock keeps two settles from writing out of order.
    std::atomic<uint64_t> m_Changes{0};
    uint64_t m_SettledChanges = 0;
    std::mutex m_SettleLock;
    LONG m_RefCount = 1;
};
