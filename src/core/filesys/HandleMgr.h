#pragma once
// HandleMgr: the open-handle table. Each open file gets a numeric handle (slot index + 256) that
// owns one reference to the file's control block. Create, close, delete and sync of one path are
// serialised by one of 32 segment locks chosen by a hash of the path; reads, writes and
// truncations rely on the block's own locks. Lock order: a segment lock, then the table lock;
// the table lock is held only to read or change slots, never while a block does I/O.

#include <cstdint>
#include <memory>

#include "core/encode/WOSComponentInterface.h"
#include "core/os/OS.h"

class FileMgr;
class FileCtrlBlock;
struct _CLOUDFILEINFO;

// Handle values start here; 0 is the failure result of CreateFile.
inline constexpr DWORD kFirstHandle = 256;
// Slots of a new table.
inline constexpr size_t kInitialHandleSlots = 1024;
inline constexpr size_t kSegmentLockCount = 32;
// Open flag: delete the file at its last close.
inline constexpr uint64_t kOpenDeleteOnClose = 128;
// How long one ReadFile call keeps reading what the cloud has not delivered yet.
inline constexpr uint64_t kReadDeadlineMs = 20000;

class HandleMgr : public WOSComponentInterface {
public:
    HandleMgr();
    void Destroy() override;

    void SetFileMgr(FileMgr* mgr) { m_FileMgr = mgr; }

    // A handle (256 or more) for the open request, or 0 with the last error set. *created (may
    // be null) is 1 when the request created the item.
    DWORD CreateFile(const char* path, uint64_t access, uint64_t shareMode, uint64_t disposition,
                     uint64_t flags, int* created, bool deleteIntent, bool shareWithWriters);
    // Frees the slot and drops its reference (the last one closes the block).
    void CloseFile(DWORD handle);
    // Reads up to `size` bytes, waiting for cloud content at most kReadDeadlineMs; stops at the
    // end of the file.
    bool ReadFile(DWORD handle, void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset,
                  bool preview);
    bool WriteFile(DWORD handle, const void* buffer, DWORD size, DWORD* bytesWritten,
                   uint64_t offset);
    // Sets the file size.
    bool SetAllocationSize(DWORD handle, uint64_t size);
    // Fetches the whole file into the cache; false for a dirty or uploading file.
    bool Sync(DWORD handle);
    // Renames a file over another in one step (FileMgr::ReplaceFile) with both paths'
    // segments held, so neither is opened or closed meanwhile.
    bool ReplaceFile(const char* from, const char* to, bool* handled);
    bool DeleteFile(const char* path);
    // Writes the open file's size and time into the catalogue (a close that returns has
    // settled the file for every other reader, before the last close uploads it).
    bool SettleFile(DWORD handle);
    // Sets the modification time of the open file.
    bool SetFileTime(DWORD handle, uint64_t ms);
    // Sets the modification time of the file's live block, if one exists (open, or closed but
    // not yet past its last close), so that its close keeps the time. False when none exists.
    bool SetLiveFileTime(const char* path, uint64_t ms);
    // Size and modification time of the open file as its block holds them.
    bool GetFileSizeAndTime(DWORD handle, uint64_t* size, uint64_t* modifyTime);
    // Sizes as the volume must show them while the file is being written or uploaded.
    void AdjustSizeForCloudInfo(const char* path, _CLOUDFILEINFO* info);

    static uint64_t GetSegLockHash(const char* path);
    size_t Capacity();
    size_t InUse();

private:
    struct Slot {
        uint8_t inUse;
        FileCtrlBlock* fcb;
        uint64_t access;
        uint64_t disposition;
        uint64_t flags;
    };
    ~HandleMgr() override;

    DWORD InternalCreateFile(const char* path, uint64_t access, uint64_t shareMode,
                             uint64_t disposition, uint64_t flags, int* created,
                             bool shareWithWriters);
    // Index of a newly taken slot; call under the table lock.
    size_t AllocateNewHandle();
    // The handle's block with a reference for the caller, or null (last error 6).
    FileCtrlBlock* RefBlock(DWORD handle);

    VTLOCK m_TableLock;
    std::unique_ptr<Slot[]> m_Slots;
    size_t m_Capacity = kInitialHandleSlots;
    size_t m_InUse = 0;
    size_t m_NextSearch = 0;
    FileMgr* m_FileMgr = nullptr;
    VTLOCK m_SegLocks[kSegmentLockCount] = {};
};

extern HandleMgr* gHandleMgr;
