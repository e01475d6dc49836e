// The open-handle table.

#include "core/filesys/HandleMgr.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/cloud/CatalogueSink.h"
#include "core/filesys/FileCtrlBlock.h"
#include "core/filesys/FileMgr.h"
#include "core/trace/Trace.h"

// Starts null; nothing in this file assigns it.
HandleMgr* gHandleMgr = nullptr;

namespace {
// A new slot is found while this many stay free; otherwise the table doubles first.
constexpr size_t kGrowMargin = 5;
// Multiplier of the path hash: each byte updates h as byte + h * 33.
constexpr uint64_t kHashMultiplier = 33;

// Holds one block reference for the length of a call.
struct BlockRef {
    // Filled from RefBlock, so it may be null; the destructor gives back the reference RefBlock
    // took on every return path of the calling method.
    FileCtrlBlock* fcb;
    ~BlockRef() {
        if (fcb != nullptr) fcb->Release();
    }
};
}  // namespace

// The trailing () value-initialises the slots, so every inUse starts at 0 and every fcb at null;
// m_Capacity already defaults to the same count.
HandleMgr::HandleMgr() : m_TableLock(VTLock_Create()), m_Slots(new Slot[kInitialHandleSlots]()) {
    for (VTLOCK& lock : m_SegLocks) lock = VTLock_Create();
}

HandleMgr::~HandleMgr() {
    for (VTLOCK lock : m_SegLocks) VTLock_Destroy(lock);
    VTLock_Destroy(m_TableLock);
}

void HandleMgr::Destroy() {
    delete this;
}

// Bytes are lower-cased first, so paths differing only in letter case share a segment. The mask
// keeps the low 5 bits, which works because kSegmentLockCount is a power of two. Example: "a"
// gives 97 and 97 & 31 = 1; "ab" gives 98 + 97 * 33 = 3299 and 3299 & 31 = 3; an empty path gives
// 0.
uint64_t HandleMgr::GetSegLockHash(const char* path) {
    uint64_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != 0; ++p) {
        h = static_cast<uint64_t>(tolower(*p)) + h * kHashMultiplier;
    }
    return h & (kSegmentLockCount - 1);
}

// Read under the table lock so the value matches a concurrent allocation or close.
size_t HandleMgr::Capacity() {
    VTLockGuard guard(m_TableLock);
    return m_Capacity;
}

size_t HandleMgr::InUse() {
    VTLockGuard guard(m_TableLock);
    return m_InUse;
}

// Grows before it searches, so at least kGrowMargin slots are free and the probe below always
// ends. Example: with capacity 1024, the table doubles to 2048 once m_InUse reaches 1019, since
// 1019 + 5 >= 1024. memcpy keeps every slot at its index, so handles already given out stay valid
// after growth.
size_t HandleMgr::AllocateNewHandle() {
    if (m_InUse + kGrowMargin >= m_Capacity) {
        const size_t grown = m_Capacity * 2;
        std::unique_ptr<Slot[]> slots(new Slot[grown]());
        memcpy(slots.get(), m_Slots.get(), m_Capacity * sizeof(Slot));
        m_Slots = std::move(slots);
        m_Capacity = grown;
    }
    // Probing starts just past the last slot taken and wraps modulo the capacity, so a freed slot
    // behind it is reused only after the search wraps around.
    size_t index = m_NextSearch % m_Capacity;
    while (m_Slots[index].inUse != 0) index = (index + 1) % m_Capacity;
    // Clears whatever the slot held before it is marked taken.
    m_Slots[index] = Slot{};
    m_Slots[index].inUse = 1;
    ++m_InUse;
    m_NextSearch = index + 1;
    return index;
}

DWORD HandleMgr::CreateFile(const char* path, uint64_t access, uint64_t shareMode,
                            uint64_t disposition, uint64_t flags, int* created, bool deleteIntent,
                            bool shareWithWriters) {
    // deleteIntent only adds a trace line; it changes neither the open nor the result.
    DWORD handle =
        InternalCreateFile(path, access, shareMode, disposition, flags, created, shareWithWriters);
    if (deleteIntent && handle != 0) {
        TracePrintf(1, "[HandleMgr]Create File:%s, Dispo:%d, want to delete\n", path,
                    static_cast<int>(disposition));
    }
    return handle;
}

DWORD HandleMgr::InternalCreateFile(const char* path, uint64_t access, uint64_t shareMode,
                                    uint64_t disposition, uint64_t flags, int* created,
                                    bool shareWithWriters) {
    // Reset first so every failure path leaves *created at 0.
    if (created != nullptr) *created = 0;
    if (path == nullptr || m_FileMgr == nullptr) return 0;
    // Hashed before the open so the block's segment lock is held across OpenOrCreateFCB,
    // serialising it with close, delete and sync of any path in the same segment.
    const uint64_t lockIndex = GetSegLockHash(path);
    TracePrintf(3, "[HandleMgr]CreateFile:%s, %d, %d, %x, lockindex:%d, CreateDispo:%d\n", path,
                static_cast<int>(access), static_cast<int>(shareMode), static_cast<unsigned>(flags),
                static_cast<int>(lockIndex), static_cast<int>(disposition));
    VTLockGuard segment(m_SegLocks[lockIndex]);
    // Cleared so the ERROR_ALREADY_EXISTS test below sees only what OpenOrCreateFCB set.
    SetLastError(0);
    FileCtrlBlock* fcb =
        m_FileMgr->OpenOrCreateFCB(path, access, shareMode, disposition, false, shareWithWriters);
    if (fcb == nullptr) {
        TracePrintf(1, "[HandleMgr]CreateFile:%s, %d, %d, faile dto create file control block\n",
                    path, static_cast<int>(access), static_cast<int>(shareMode));
        return 0;
    }
    // The cache manager marks an open of an item that already existed.
    if (created != nullptr) *created = GetLastError() == ERROR_ALREADY_EXISTS ? 0 : 1;
    // Stored so CloseFile can lock the same segment without hashing the path again.
    fcb->m_LockIndex = lockIndex;
    size_t index;
    {
        // Taken while the segment lock is held, which keeps the segment-then-table lock order.
        VTLockGuard table(m_TableLock);
        index = AllocateNewHandle();
        Slot& slot = m_Slots[index];
        slot.fcb = fcb;
        slot.access = access;
        slot.disposition = disposition;
        slot.flags = flags;
        // The delete-on-close request is kept on the block itself, not only in the slot.
        if ((flags & kOpenDeleteOnClose) != 0) fcb->m_PendingDelete = true;
    }
    // Example: slot 0 gives handle 256 and slot 3 gives 259, so 0 is never a valid handle.
    const DWORD handle = static_cast<DWORD>(index + kFirstHandle);
    TracePrintf(3, "[HandleMgr]CreateFile:%s, %d, %d, succeed, handle:%d, RefFCB:%x\n", path,
                static_cast<int>(access), static_cast<int>(shareMode), static_cast<int>(handle),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(fcb)));
    return handle;
}

// The slot is cleared under the table lock, which is dropped before the segment lock is taken for
// Release, so the two locks are never held in table-then-segment order. A handle out of range sets
// ERROR_INVALID_HANDLE; an already empty slot returns without setting an error.
void HandleMgr::CloseFile(DWORD handle) {
    FileCtrlBlock* fcb = nullptr;
    {
        VTLockGuard table(m_TableLock);
        if (handle < kFirstHandle || handle - kFirstHandle >= m_Capacity) {
            TracePrintf(1, "[HandleMgr]Close file, bad handle value:%d\n",
                        static_cast<int>(handle));
            SetLastError(ERROR_INVALID_HANDLE);
            return;
        }
        Slot& slot = m_Slots[handle - kFirstHandle];
        fcb = slot.fcb;
        if (fcb == nullptr) {
            TracePrintf(1, "[HandleMgr]Close file, fcb is gone already, %d\n",
                        static_cast<int>(handle));
            return;
        }
        slot = Slot{};
        --m_InUse;
    }
    // A block whose stored index is out of range falls back to hashing its path.
    const uint64_t lockIndex =
        fcb->m_LockIndex < kSegmentLockCount ? fcb->m_LockIndex : GetSegLockHash(fcb->Path());
    VTLockGuard segment(m_SegLocks[lockIndex]);
    fcb->Release();
}

// AddRef happens under the table lock, so a concurrent CloseFile either clears the slot first (and
// null is returned here) or releases only after this reference was taken.
FileCtrlBlock* HandleMgr::RefBlock(DWORD handle) {
    VTLockGuard table(m_TableLock);
    if (handle < kFirstHandle || handle - kFirstHandle >= m_Capacity ||
        m_Slots[handle - kFirstHandle].inUse == 0 ||
        m_Slots[handle - kFirstHandle].fcb == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    FileCtrlBlock* fcb = m_Slots[handle - kFirstHandle].fcb;
    fcb->AddRef();
    return fcb;
}

bool HandleMgr::ReadFile(DWORD handle, void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset,
                         bool preview) {
    if (bytesRead != nullptr) *bytesRead = 0;
    BlockRef ref{RefBlock(handle)};
    if (ref.fcb == nullptr || buffer == nullptr) return false;
    // One deadline for the whole call: a read starting at tick 1000 takes no new piece once the
    // tick count reaches 21000.
    const uint64_t deadline = GetTickCount() + kReadDeadlineMs;
    DWORD total = 0;
    bool ok = true;
    char* out = static_cast<char*>(buffer);
    while (total < size) {
        DWORD n = 0;
        ok = ref.fcb->ReadFile(out + total, size - total, &n, offset + total, preview);
        // A failed piece or a piece of zero bytes ends the loop; bytes read before it are still
        // reported.
        if (!ok || n == 0) break;
        total += n;
        // Example: offset 100, size 50 and m_FileSize 120 stop after 20 bytes, because 100 + 20 >=
        // 120.
        if (offset + total >= ref.fcb->m_FileSize) {
            TracePrintf(3,
                        "[HandleMgr]Read File, %d,  offset: %llu, Len:%d,actual read:%d, "
                        "result:%d, excceds cloud:%llu,%llu, %d\n",
                        static_cast<int>(handle), static_cast<unsigned long long>(offset),
                        static_cast<int>(size), static_cast<int>(total), ok ? 1 : 0,
                        static_cast<unsigned long long>(offset + total),
                        static_cast<unsigned long long>(ref.fcb->m_FileSize), 0);
            break;
        }
        // Checked only between pieces, so a single block read that blocks longer is not cut short.
        if (total < size && GetTickCount() >= deadline) {
            TracePrintf(1, "[HandleMgr]Read File, %d,  offset: %llu, Len:%d, timeout\n",
                        static_cast<int>(handle), static_cast<unsigned long long>(offset),
                        static_cast<int>(size));
            break;
        }
    }
    // The result is that of the last piece, so a partial read at end of file or at timeout still
    // returns true.
    if (bytesRead != nullptr) *bytesRead = total;
    return ok;
}

bool HandleMgr::WriteFile(DWORD handle, const void* buffer, DWORD size, DWORD* bytesWritten,
                          uint64_t offset) {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    BlockRef ref{RefBlock(handle)};
    if (ref.fcb == nullptr) return false;
    // No segment lock is taken here: the write relies on the block's own locks.
    return ref.fcb->WriteFile(buffer, size, bytesWritten, offset);
}

bool HandleMgr::SetAllocationSize(DWORD handle, uint64_t size) {
    BlockRef ref{RefBlock(handle)};
    if (ref.fcb == nullptr) return false;
    return ref.fcb->SetEndofFile(size);
}

bool HandleMgr::Sync(DWORD handle) {
    BlockRef ref{RefBlock(handle)};
    if (ref.fcb == nullptr) return false;
    // The segment comes from hashing the path, not from m_LockIndex; the dirty and uploading tests
    // are then made under that lock.
    VTLockGuard segment(m_SegLocks[GetSegLockHash(ref.fcb->Path())]);
    if (ref.fcb->m_Dirty != 0 || ref.fcb->m_Uploading) return false;
    return ref.fcb->Sync();
}

bool HandleMgr::DeleteFile(const char* path) {
    if (path == nullptr || m_FileMgr == nullptr) return false;
    // Held so the delete cannot interleave with a create or close of any path in the same segment.
    VTLockGuard segment(m_SegLocks[GetSegLockHash(path)]);
    return m_FileMgr->DeleteFile(path);
}

bool HandleMgr::SettleFile(DWORD handle) {
    BlockRef ref{RefBlock(handle)};
    // Settle is not called when the handle gives no block.
    return ref.fcb != nullptr && ref.fcb->Settle();
}

bool HandleMgr::SetFileTime(DWORD handle, uint64_t ms) {
    BlockRef ref{RefBlock(handle)};
    if (ref.fcb == nullptr) return false;
    ref.fcb->SetModifyTime(ms);
    return true;
}

bool HandleMgr::SetLiveFileTime(const char* path, uint64_t ms) {
    if (path == nullptr || m_FileMgr == nullptr) return false;
    // No segment lock: a time set right after a close (tar, rsync) must not wait for the
    // kernel's release of that close. A last close that already recorded the old time is
    // followed by the caller's own catalogue write.
    _CLOUDFILEINFO row{};
    // A runtimeData value below kFirstBlockIdentity means no live block, and the method returns
    // false.
    if (!m_FileMgr->GetCloudFileInfo(path, &row) ||
        row.runtimeData < static_cast<uintptr_t>(kFirstBlockIdentity)) {
        return false;
    }
    return FileCtrlBlock::SetModifyTimeOfLive(static_cast<int64_t>(row.runtimeData), ms);
}

bool HandleMgr::GetFileSizeAndTime(DWORD handle, uint64_t* size, uint64_t* modifyTime) {
    BlockRef ref{RefBlock(handle)};
    if (ref.fcb == nullptr) return false;
    ref.fcb->GetSizeAndTime(size, modifyTime);
    return true;
}

// handled must not be null: it is written before any argument is checked.
bool HandleMgr::ReplaceFile(const char* from, const char* to, bool* handled) {
    *handled = false;
    if (from == nullptr || to == nullptr || m_FileMgr == nullptr) return false;
    // Always the lower segment first, so two renames in opposite directions cannot deadlock.
    const uint64_t a = GetSegLockHash(from);
    const uint64_t b = GetSegLockHash(to);
    VTLockGuard first(m_SegLocks[std::min(a, b)]);
    VTLockGuard second(m_SegLocks[std::max(a, b)]);
    return m_FileMgr->ReplaceFile(from, to, handled);
}

void HandleMgr::AdjustSizeForCloudInfo(const char* path, _CLOUDFILEINFO* info) {
    // Folder rows are left unchanged.
    if (path == nullptr || info == nullptr || (info->attributes & kCloudAttrFolder) != 0) return;
    // While uploading, the shown size is the synced offset, e.g. 262144 for a file whose first
    // 262144 bytes are synced; a live block below overrides this.
    if (info->uploading != 0) info->size = info->syncedOffset;
    // Without a live block, the uploading adjustment is the only change.
    if (info->runtimeData < static_cast<uintptr_t>(kFirstBlockIdentity)) return;
    // A file changed through its live block is what the block says, also after its handles
    // closed and until its last close has written everything to the row (the kernel's release
    // of a closed file comes later and unordered with the next stat).
    uint64_t size = 0;
    uint64_t time = 0;
    if (!FileCtrlBlock::LocalSizeAndTime(static_cast<int64_t>(info->runtimeData), &size, &time)) {
        return;
    }
    info->size = size;
    // A zero time from the block keeps the catalogue's time.
    if (time != 0) info->lastModified = time;
}
