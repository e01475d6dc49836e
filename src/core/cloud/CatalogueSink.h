#pragma once
// What a folder listing needs from the layers above the service client: the file catalogue it
// merges into, and a few calls of the file system, the scheduler and the attached-folder engine.
// The file system registers its catalogue (FileMgr) and hooks at start; the attached-folder
// engine adds its own hook. Without a catalogue a listing fails; unset hooks do nothing.

#include <cstddef>
#include <cstdint>

// Sizes of the in-memory catalogue entry.
inline constexpr size_t kCloudFileNameSize = 512;

// Attribute word of an entry.
inline constexpr uint64_t kCloudAttrFolder = 2;
inline constexpr uint64_t kCloudAttrSystem = 64;  // the synthetic ".Trashes" folder
inline constexpr uint64_t kCloudAttrNoPerm = 0x80000000ULL;
inline constexpr int kCloudPermShift = 16;

// RunTimeData of a row served by a live control block (an open file) is at least this.
inline constexpr uintptr_t kCloudFirstLiveRuntime = 257;

// Scratch marks of a listing.
inline constexpr uint64_t kMarkNotSeen = 0;
inline constexpr uint64_t kMarkSeen = 1;
inline constexpr uint64_t kMarkUpdated = 2;
inline constexpr uint64_t kMarkAdded = 3;

// One catalogue entry as the file system, the catalogue and the drive exchange it.
struct _CLOUDFILEINFO {
    char name[kCloudFileNameSize];  // leaf name
    uint64_t attributes;            // FileAttr
    uint64_t size;                  // FileSize
    uint64_t createTime;            // ms since 1970 UTC
    uint64_t lastModified;          // ms since 1970 UTC
    uint64_t state;
    uint64_t dirty;
    uint64_t flag;
    uint64_t syncedOffset;
    uint64_t uploading;
    uint64_t newFile;
    uint64_t changeVersion;  // ETag column
    uint64_t deleting;
    uint64_t cloudSize;
    uint64_t updateTick;
    uintptr_t runtimeData;  // live control block identity, 1 for none
    uint64_t mark;          // listing scratch: not stored
};

// The catalogue operations a listing merges with. inTrans true: the call wraps itself in its
// own transaction; false: the caller opened one (or runs in auto-commit).
class CatalogueSink {
public:
    virtual ~CatalogueSink() = default;

    // The catalogue's statement lock, held by a listing for the whole merge of a page.
    virtual void LockCatalogue() = 0;
    virtual void UnlockCatalogue() = 0;
    virtual bool BeginTrans() = 0;
    virtual bool EndTrans() = 0;

    // Every entry of a folder (VTMem_Allocate; the caller frees it), null with *count 0 if none.
    virtual _CLOUDFILEINFO* ListDir(const char* folder, uint64_t* count) = 0;
    virtual bool GetCloudFileInfo(const char* path, _CLOUDFILEINFO* info) = 0;

    virtual bool InsertFileItem(const char* path, uint64_t state, int64_t runtimeData,
                                uint64_t dirty, uint64_t flag, int8_t inTrans, uint64_t fileAttr,
                                uint64_t fileSize) = 0;
    virtual bool UpdateFileItem(const char* path, const char* etag, uint64_t createTime,
                                uint64_t lastUpdate, uint64_t fileAttr, uint64_t size,
                                int8_t inTrans, uint64_t updateTick) = 0;
    virtual bool UpdateItemStateEx(const char* path, uint64_t state, int8_t inTrans) = 0;
    // Local pipeline columns, carried over when an entry is re-keyed.
    virtual bool UpdateItemUploading(const char* path, uint64_t uploading, int8_t inTrans) = 0;
    virtual bool UpdateItemNewFileFlag(const char* path, uint64_t newFile, int8_t inTrans) = 0;
    virtual bool UpdateItemSyncedOffsetEx(const char* path, uint64_t offset, int8_t inTrans,
                                          uint64_t previousOffset) = 0;
    virtual bool DeleteItem(const char* path, int8_t inTrans) = 0;
};

// Calls of the upper layers; any member may be null.
struct VTListingHooks {
    // The folder is kept offline (its files are fetched ahead of use).
    bool (*isOfflined)(const char* path);
    // The root listing's "CanWrite".
    void (*setHasHomeStorage)(bool value);
    // Queues a default task (type, first parameter); true when queued.
    bool (*addDefaultTask)(const char* type, const char* para1);
    // The root listing's attached-folder text changed.
    void (*onAttachFolderChanged)(const char* listText);
};

// What a listing found that the file system must settle outside the catalogue lock; any member
// may be null.
struct VTListingChangeHooks {
    // A cached file's content changed on the service (another version), its size and time
    // perhaps not: what the cache holds is no longer current.
    void (*contentChanged)(const char* path);
    // The item of an open (or otherwise busy) row is gone from the service; the row was kept
    // for the program holding it and waits for the file's last close.
    void (*busyItemKept)(const char* path);
};
void VTCloud_SetListingChangeHooks(const VTListingChangeHooks* hooks);

// The ETag column value of a version the service listed: the service's text reduced to a
// number and tagged so that it never equals the column's local markers (0 on insertion, 10,
// a tick after a cache reset). 0 when the listing gave no ETag.
uint64_t VTCloud_ListedETag(const char* etag);
bool VTCloud_IsListedETag(uint64_t value);

// The catalogue listings merge into; null until the file system starts.
void VTCloud_SetCatalogueSink(CatalogueSink* sink);
CatalogueSink* VTCloud_GetCatalogueSink();
// Installs the file system's hooks (copied; the attached-folder member is kept as it is);
// null clears them.
void VTCloud_SetListingHooks(const VTListingHooks* hooks);
// Installs the attached-folder engine's hook alone.
void VTCloud_SetAttachFolderChangedHook(void (*hook)(const char* listText));
