#pragma once
// The catalogue content of one folder while it is being listed: the records the catalogue held
// before the listing, a case-blind index over their names for larger folders, and the records
// the listing added. Lives for one ZOZEvizo::ListDir call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/cloud/CatalogueSink.h"

// Folders of at most this many records are searched by scanning instead of the index.
inline constexpr uint64_t kDirIndexMinRecords = 11;
// Buckets of the index beyond one per record.
inline constexpr uint64_t kDirIndexExtraBuckets = 1024;

// One index entry: a record of the folder by name.
struct DirHashItem {
    DirHashItem* next;
    uint64_t hash;
    const char* key;  // the record's name (owned by the record array)
    size_t keyLength;
    uint64_t recordIndex;
};

// A fixed-size chained hash table over names, ignoring letter case.
class VantHashTableClass {
public:
    explicit VantHashTableClass(uint64_t bucketCount);

    // h = h * 33 + lower-case byte over the bytes, from 0.
    static uint64_t CalculateHash(const char* bytes, size_t length);
    // Pushes the item at the head of its bucket (the table does not own it).
    void AddItem(DirHashItem* item);
    // The first item whose key equals `key` ignoring case, or null.
    DirHashItem* GetItem(const char* key) const;
    uint64_t BucketCount() const { return buckets_.size(); }

private:
    std::vector<DirHashItem*> buckets_;
};

class TempDirContentHash {
public:
    // Takes ownership of `records` (VTMem_Allocate, as FileMgr::ListDir returns them).
    TempDirContentHash(const char* folder, _CLOUDFILEINFO* records, uint64_t count);
    ~TempDirContentHash();
    TempDirContentHash(const TempDirContentHash&) = delete;
    TempDirContentHash& operator=(const TempDirContentHash&) = delete;

    // The folder's record with this name (case ignored), marked seen; null if none.
    _CLOUDFILEINFO* GetRecord(const char* name);
    _CLOUDFILEINFO* GetRecordByHash(const char* name);
    _CLOUDFILEINFO* GetRecordByScan(const char* name);
    // Records an entry the listing inserted (mark 3).
    void AddNewRecord(const char* name, uint64_t createTime, uint64_t lastModified, uint64_t size,
                      uint64_t attributes);
    // Deletes every record still unseen that has no pending local work; a transaction of its
    // own when the listing opened none (`inTrans` true asks for one). The row of an open file
    // stays for the program holding it; its path goes to `kept`.
    void DeleteAllLeftOverRecord(bool inTrans, std::vector<std::string>* kept = nullptr);

    bool UsesIndex() const { return index_ != nullptr; }
    const char* Folder() const { return folder_.c_str(); }
    uint64_t RecordCount() const { return count_; }
    const std::vector<_CLOUDFILEINFO>& NewRecords() const { return added_; }
    // Full catalogue path of a name in this folder.
    std::string FullPath(const char* name) const;

    // Pages of the listing merged so far.
    uint64_t PagesMerged() const { return pages_; }
    void OnPageMerged() { ++pages_; }
    // The attached-folder text a root listing collects over all its pages.
    void AppendAttachedLine(const std::string& line) { attachedText_ += line; }
    const std::string& AttachedText() const { return attachedText_; }

private:
    std::string folder_;
    _CLOUDFILEINFO* records_;
    uint64_t count_;
    std::unique_ptr<VantHashTableClass> index_;
    std::vector<DirHashItem> items_;
    std::vector<_CLOUDFILEINFO> added_;
    uint64_t pages_ = 0;
    std::string attachedText_;
};
