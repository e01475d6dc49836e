// Folder listing and single-file information: merging the service's listing pages into the
// file catalogue, the team folder table and the attached-folder text of the root listing.

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/CatalogueSink.h"
#include "core/cloud/ChannelNames.h"
#include "core/cloud/CloudErrors.h"
#include "core/cloud/CloudRequest.h"
#include "core/cloud/TempDirContentHash.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/encode/Encode.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/json/WOSJSON.h"
#include "core/os/OS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

using namespace vt_cloud;

// ---- Registration of the upper layers -------------------------------------------------------

namespace {

// Merges the service's paged folder listings into the local catalogue, and fetches information
// about one file. Upper layers register a process-wide CatalogueSink and hook tables here. ListDir
// loads the folder's catalogue rows once into a TempDirContentHash, then requests page after page
// with a key marker. ParseListDirResult merges each page under the catalogue lock through
// AddOrUpdateFileItem. On the root listing it also rebuilds the team folder table and collects the
// attached-folder text. After the last page it deletes unseen rows that are not in use and marks
// the folder listed; change hooks run only once the lock is released.
std::atomic<CatalogueSink*> gCatalogueSink{nullptr};
std::mutex gListingHooksLock;
VTListingHooks gListingHooks{};
VTListingChangeHooks gChangeHooks{};

// Returns a copy taken under the lock, so the merge of one page works with one consistent set of
// hooks even if another thread replaces them meanwhile.
VTListingHooks CurrentHooks() {
    std::lock_guard<std::mutex> guard(gListingHooksLock);
    return gListingHooks;
}

VTListingChangeHooks CurrentChangeHooks() {
    std::lock_guard<std::mutex> guard(gListingHooksLock);
    return gChangeHooks;
}

// Listed versions carry this bit; the column's local markers (small numbers, ticks) never do.
constexpr uint64_t kListedETagMark = 1ULL << 62;
// Keeps the low 62 bits of an ETag value, so that OR-ing in the mark cannot overflow into bit 63.
constexpr uint64_t kListedETagValueMask = kListedETagMark - 1;

}  // namespace

void VTCloud_SetCatalogueSink(CatalogueSink* sink) {
    gCatalogueSink.store(sink);
}
CatalogueSink* VTCloud_GetCatalogueSink() {
    return gCatalogueSink.load();
}

// Replaces every listing hook except the attach-folder hook, which has its own setter and survives
// this call; a null table resets the others to empty.
void VTCloud_SetListingHooks(const VTListingHooks* hooks) {
    std::lock_guard<std::mutex> guard(gListingHooksLock);
    auto attach = gListingHooks.onAttachFolderChanged;
    gListingHooks = hooks != nullptr ? *hooks : VTListingHooks{};
    gListingHooks.onAttachFolderChanged = attach;
}

// Sets only the attach-folder hook, leaving the hooks set by VTCloud_SetListingHooks untouched.
void VTCloud_SetAttachFolderChangedHook(void (*hook)(const char* listText)) {
    std::lock_guard<std::mutex> guard(gListingHooksLock);
    gListingHooks.onAttachFolderChanged = hook;
}

// A null table clears every change hook.
void VTCloud_SetListingChangeHooks(const VTListingChangeHooks* hooks) {
    std::lock_guard<std::mutex> guard(gListingHooksLock);
    gChangeHooks = hooks != nullptr ? *hooks : VTListingChangeHooks{};
}

// Folds an ETag into a catalogue version: the low 62 bits of GetETagValue with bit 62 set, so a
// listed version is never zero. For example "$$5" gives 5 | (1 << 62). A null or empty ETag gives
// 0, meaning no listed version.
uint64_t VTCloud_ListedETag(const char* etag) {
    if (etag == nullptr || *etag == '\0') return 0;
    return (GetETagValue(etag) & kListedETagValueMask) | kListedETagMark;
}

// A value from VTCloud_ListedETag always passes this test, while 0 and the column's small local
// markers never do.
bool VTCloud_IsListedETag(uint64_t value) {
    return (value & kListedETagMark) != 0;
}

// ---- Constants of the listing protocol --------------------------------------------------------

namespace {

// The plain suffix carries the encoded path directly after it; the alt-path suffixes leave the
// path to the x-vant-altpath header only.
constexpr const char* kListDirSuffix = "jsondir";
constexpr const char* kListDirAltPathSuffix = "jsondir/altpath";
constexpr const char* kFileInfoSuffix = "jsonfileinfo/altpath";
constexpr const char* kDeviceName = "BrenquistTE";
// Encoded paths longer than this travel in the header only.
constexpr size_t kMaxInlinePathLength = 2;
constexpr int kMsPerSecond = 1000;
constexpr int kFileInfoTimeOutMs = 20000;
// A quota of "2" becomes 2 << 30 = 2147483648 bytes.
constexpr int kQuotaShift = 30;  // gigabytes to bytes
// The catalogue state of a folder whose listing is complete.
constexpr uint64_t kFolderListedState = 3;
// A listing with a deadline still gives each page at least this long.
constexpr uint64_t kMinPageWaitMs = 1000;

// Entries whose SPID equals this key carry vendor data describing an attached local folder.
constexpr const char* kAttachedFolderSpid = "5F2D946D-EBE5-45ee-8F6E-EC37E9CDFEB5";
// Vendor data starting with this prefix carries the URL-encoded path of a team folder.
constexpr const char* kTeamFolderPrefix = "TeamFolder:";
// An entry with this key still feeds the team table and attached text, but gets no catalogue row.
constexpr const char* kHiddenKey = "A91B4B1A-E9A5-45B3-BD29-CE7CF649487C";
// This entry is stored under kSharedWithMeName with the fixed permission kSharedWithMePerm,
// whatever the listing says.
constexpr const char* kSharedWithMeKey = "69A884C0-9F3B-4736-AF57-CCA7C3CDC1B8";
constexpr const char* kSharedWithMeName = "Files shared with me";
constexpr uint64_t kSharedWithMePerm = 72;
// Added as a system row on every page of the root listing, so it is always seen and never deleted
// as left over.
constexpr const char* kTrashesName = ".Trashes";
constexpr const char* kTrashesPath = "/.Trashes";
constexpr const char* kSyncFileItemTask = "SYNCFILEITEM";
// Setting under which the root listing stores the attached-folder text whenever it changes.
constexpr const char* kLocalFoldersSetting = "LocalFoldersEx";

// commaForm reads the part of a comma-style time that remains once the weekday and "GMT" are cut
// off; plainForm reads the dash-separated form.
struct ListedTimeFormat {
    const char* commaForm;
    const char* plainForm;
};
constexpr ListedTimeFormat kListedTime{"%d %b %Y %H:%M:%S", "%Y-%m-%d %H:%M:%S"};

// Case-insensitive, so "TRUE" counts as true; null and any other text count as false.
bool IsTrue(const char* text) {
    return text != nullptr && EqualsNoCase(text, "true");
}

// Parsed JSON objects are released through their own Release call rather than deleted.
struct JsonRelease {
    void operator()(WOSJSONObjectInterface* object) const { object->Release(); }
};
using JsonRoot = std::unique_ptr<WOSJSONObjectInterface, JsonRelease>;

// Parses a result; *rc receives the parser's code.
JsonRoot ParseResultJson(const char* text, unsigned int* rc) {
    // When parsing fails, the returned root is empty and *rc holds the parser's code; a null text
    // gives the generic error without calling the parser.
    WOSJSONObjectInterface* object = nullptr;
    *rc = text != nullptr ? WOSParseJSONObject(text, &object) : vt_err::kGeneric;
    return JsonRoot(*rc == WOS_JSON_OK ? object : nullptr);
}

const char* Text(WOSJSONObjectInterface* object, const char* name) {
    return object != nullptr ? object->GetStringValueByName(name) : nullptr;
}

uint64_t NowMs() {
    return GetTickCount();
}

// Milliseconds since 1970 of a listed UTC time; the current time when it is empty, "NULL" or
// cannot be read.
uint64_t ParseListedTime(const char* text) {
    // Every fallback returns the value of GetTickCount rather than a parsed time.
    if (text == nullptr || *text == '\0' || EqualsNoCase(text, "NULL")) return NowMs();
    std::string value(text);
    const char* format = kListedTime.plainForm;
    // The presence of a comma alone selects the comma format.
    size_t comma = value.find(',');
    if (comma != std::string::npos) {
        // "Tue, 15 Nov 1994 08:12:31 GMT": the date starts two characters after the comma.
        value = comma + 2 <= value.size() ? value.substr(comma + 2) : std::string();
        size_t gmt = value.find("GMT");
        if (gmt != std::string::npos) {
            value.resize(gmt);
            if (!value.empty() && value.back() == ' ') value.pop_back();
        }
        format = kListedTime.commaForm;
    }
    // Zeroed parts keep fields the format does not set at zero; timegm reads them as UTC. A time
    // 90 seconds past the epoch gives 90000.
    struct tm parts {};
    const char* end = strptime(value.c_str(), format, &parts);
    if (end == nullptr) return NowMs();
    time_t seconds = timegm(&parts);
    // A negative result, including timegm's -1 for a time it cannot represent, falls back like an
    // unreadable time.
    if (seconds < 0) return NowMs();
    return static_cast<uint64_t>(seconds) * kMsPerSecond;
}

// A listed name must stay a single component of its folder: anything else would address a
// catalogue path (and a cache file) outside the folder.
bool IsSafeLeafName(std::string_view name) {
    // Rejects the empty name, "." and "..", and any name holding a slash or an embedded NUL.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Joins the parts with exactly one slash: ("/a", "b") gives "/a/b", ("/", "b") gives "/b", and a
// null folder gives "/b".
std::string ChildPath(const char* folder, std::string_view name) {
    std::string full(folder != nullptr ? folder : "");
    if (full.empty() || full.back() != '/') full += '/';
    full.append(name);
    return full;
}

// The search resumes after the inserted text, so a replacement is never scanned again; for
// example, "a\\/b" with "\\/" replaced by "/" gives "a/b".
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Keeps empty fields: "a::b" gives {"a", "", "b"}, and an empty text gives one empty field.
std::vector<std::string> SplitFields(const std::string& text, char separator) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        fields.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fields;
}

// Case-sensitive h*33+c that wraps modulo 2^64; it is only compared with the hash stored last
// time, to detect a change of the attached text.
uint64_t TextHash(std::string_view text) {
    uint64_t h = 0;
    for (unsigned char c : text) h = h * 33 + c;
    return h;
}

std::string AttachedFolderLine(const char* key, const char* vendorData, const std::string& hostId);

// Holds the catalogue's statement lock for the merge of one page.
class CatalogueLock {
public:
    // Locks in the constructor and unlocks in the destructor, so every return path inside a page's
    // merge releases the lock; sink must not be null.
    explicit CatalogueLock(CatalogueSink* sink) : sink_(sink) { sink_->LockCatalogue(); }
    ~CatalogueLock() { sink_->UnlockCatalogue(); }
    CatalogueLock(const CatalogueLock&) = delete;
    CatalogueLock& operator=(const CatalogueLock&) = delete;

private:
    CatalogueSink* sink_;
};

// What the merge of one page shares between its entries.
struct PageMerge {
    CatalogueSink* sink;
    TempDirContentHash* hash;
    VTListingHooks hooks;
    // The listing's start tick, written into each updated row.
    uint64_t tick;
    // Set when the isOfflined hook reports the folder; new files in it then get a sync task.
    bool offlineFolder;
    // Whether this page has begun a transaction that must be ended once the page is merged.
    bool transOpen = false;
    // Settled by the file system once the page is merged and the catalogue lock released.
    std::vector<std::string> changedContent;
    // Paths of unseen rows left in place because a clean open file still uses them.
    std::vector<std::string> keptBusy;

    // The first write of a page opens its transaction.
    void EnsureTrans() {
        // Pages that change nothing never open a transaction.
        if (transOpen) return;
        sink->BeginTrans();
        transOpen = true;
    }
};

// A listed version other than the one the row last saw: a row holding cached content has it
// settled after the merge (the local edit of a busy row is left to its own upload). False when
// the row has local work pending by now and must not be refreshed.
bool ContentChangeSeen(PageMerge& merge, const std::string& fullPath, uint64_t listedTag) {
    // Reads the live row, not the snapshot, because the listing may be older than local work
    // started since. A missing row returns true.
    _CLOUDFILEINFO live{};
    if (!merge.sink->GetCloudFileInfo(fullPath.c_str(), &live)) return true;
    // Any upload, dirty or new-file flag means the row keeps its local state and gets no refresh.
    if (live.uploading != 0 || live.dirty != 0 || live.newFile != 0) return false;
    // A version never compared (a row from before versions were kept, or one reset after the
    // client's own upload) is only recorded.
    if (live.syncedOffset != 0 && VTCloud_IsListedETag(live.changeVersion) &&
        live.changeVersion != listedTag) {
        // Queued only when cached bytes exist and the old version was itself a listed one; the
        // contentChanged hook gets it after the lock is released.
        merge.changedContent.push_back(fullPath);
    }
    return true;
}

// Looks the entry up in the snapshot, which marks it seen, falling back to the live row. When only
// the name's case differs, it moves the row to the new name. Rows with pending local work, and
// unchanged rows, are left alone. Otherwise it inserts or updates the row with the listed ETag,
// times, size and tick.
void AddOrUpdateFileItem(PageMerge& merge, const char* name, const std::string& fullPath,
                         const char* etag, uint64_t createTime, uint64_t lastModified,
                         uint64_t attributes, uint64_t size) {
    CatalogueSink* sink = merge.sink;
    const bool isFile = (attributes & kCloudAttrFolder) == 0;
    // GetRecord matches names without regard to case.
    _CLOUDFILEINFO* record = merge.hash->GetRecord(name);
    _CLOUDFILEINFO current;
    // Another listing of the same folder may have inserted the entry since this one read the
    // folder: it is then updated, never inserted a second time.
    if (record == nullptr && sink->GetCloudFileInfo(fullPath.c_str(), &current)) {
        record = &current;
    }
    if (record != nullptr) {
        // Reached when only the case differs, since the lookup ignores case.
        if (strcmp(record->name, name) != 0) {
            merge.EnsureTrans();
            std::string oldPath = merge.hash->FullPath(record->name);
            TracePrintf(3, "[ParseListDir]case different item:%s, %s\n", oldPath.c_str(),
                        fullPath.c_str());
            // The old row goes first; the new row then takes over its state, runtime data and
            // dirty flag.
            sink->DeleteItem(oldPath.c_str(), 0);
            if (!sink->InsertFileItem(fullPath.c_str(), record->state,
                                      static_cast<int64_t>(record->runtimeData), record->dirty, 0,
                                      0, attributes, size)) {
                TracePrintf(2, "[ParseListDir]case different item, failed to add:%s, %s\n",
                            oldPath.c_str(), fullPath.c_str());
                return;
            }
            // The rest of the local state moves with the entry, so cached bytes and a pending
            // upload stay accounted for under the new name.
            if (record->syncedOffset != 0) {
                sink->UpdateItemSyncedOffsetEx(fullPath.c_str(), record->syncedOffset, 0,
                                               record->syncedOffset);
            }
            if (record->uploading != 0) sink->UpdateItemUploading(fullPath.c_str(), 1, 0);
            if (record->newFile != 0) sink->UpdateItemNewFileFlag(fullPath.c_str(), 1, 0);
        }
        const bool pendingLocal =
            record->uploading != 0 || record->dirty != 0 || record->newFile != 0;
        // Files with pending local work are left to their upload, and so are folder rows with
        // nonzero stored attributes.
        if ((isFile || record->attributes != 0) && pendingLocal) return;
        // A folder whose stored modification time equals the listed one is not rewritten.
        if (!isFile && record->attributes == 0 && lastModified != 0 &&
            record->lastModified == lastModified) {
            return;
        }
        // A file rewritten elsewhere within the same second at the same size differs only in
        // its version.
        const uint64_t listedTag = isFile ? VTCloud_ListedETag(etag) : 0;
        const bool newVersion = listedTag != 0 && record->changeVersion != listedTag;
        // Same time, same size and no new version means nothing is written. A file whose time
        // matches but whose ETag changed still goes on.
        if (lastModified != 0 && record->lastModified == lastModified && record->size == size &&
            !newVersion) {
            return;
        }
        // When the live row has gained local work since the snapshot, the update is dropped
        // entirely.
        if (newVersion && !ContentChangeSeen(merge, fullPath, listedTag)) return;
        record->mark = kMarkUpdated;
    } else {
        TracePrintf(3, "[ParseListDir]new item:%s, %s\n", merge.hash->Folder(), fullPath.c_str());
        merge.EnsureTrans();
        // New rows start with state 0 and runtime data 1; if the insert fails, nothing more is
        // written for the entry.
        if (!sink->InsertFileItem(fullPath.c_str(), 0, 1, 0, 0, 0, attributes, size)) return;
        // Only files, not folders, get the sync task in an offline folder.
        if (isFile && merge.offlineFolder && merge.hooks.addDefaultTask != nullptr) {
            merge.hooks.addDefaultTask(kSyncFileItemTask, fullPath.c_str());
        }
        merge.hash->AddNewRecord(name, createTime, lastModified, size, attributes);
    }
    // Both paths end here: the listed values are written with the page's tick.
    merge.EnsureTrans();
    TracePrintf(3, "[ParseListDir]update item:%s, %s\n", merge.hash->Folder(), fullPath.c_str());
    sink->UpdateFileItem(fullPath.c_str(), etag, createTime, lastModified, attributes, size, 0,
                         merge.tick);
}

}  // namespace

// ---- Hash index
// ----------------------------------------------------------------------------------

VantHashTableClass::VantHashTableClass(uint64_t bucketCount)
    : buckets_(bucketCount == 0 ? 1 : bucketCount, nullptr) {}

// Lowercases each byte before h*33+c, so "AB" and "ab" hash alike, matching the case-insensitive
// compare in GetItem; "ab" gives 97*33+98 = 3299.
uint64_t VantHashTableClass::CalculateHash(const char* bytes, size_t length) {
    uint64_t h = 0;
    for (size_t i = 0; i < length; ++i) {
        h = h * 33 + static_cast<unsigned char>(tolower(static_cast<unsigned char>(bytes[i])));
    }
    return h;
}

// Pushes onto the head of its bucket's chain with no duplicate check; the table only links the
// item, so the item must outlive the table.
void VantHashTableClass::AddItem(DirHashItem* item) {
    DirHashItem*& head = buckets_[item->hash % buckets_.size()];
    item->next = head;
    head = item;
}

// The hash and length are compared first, so strcasecmp runs only on likely matches.
DirHashItem* VantHashTableClass::GetItem(const char* key) const {
    size_t length = strlen(key);
    uint64_t h = CalculateHash(key, length);
    for (DirHashItem* item = buckets_[h % buckets_.size()]; item != nullptr; item = item->next) {
        if (item->hash == h && item->keyLength == length && strcasecmp(item->key, key) == 0) {
            return item;
        }
    }
    return nullptr;
}

// ---- Folder content of one listing -----------------------------------------------------------

TempDirContentHash::TempDirContentHash(const char* folder, _CLOUDFILEINFO* records, uint64_t count)
    : folder_(folder != nullptr ? folder : ""), records_(records), count_(records ? count : 0) {
    // Small folders are searched by a linear scan; the index is built only from
    // kDirIndexMinRecords records upward.
    if (count_ < kDirIndexMinRecords) return;
    index_ = std::make_unique<VantHashTableClass>(count_ + kDirIndexExtraBuckets);
    // Sized once before any item is linked, because the table keeps pointers into this vector and
    // a later growth would leave them dangling.
    items_.resize(count_);
    for (uint64_t i = 0; i < count_; ++i) {
        DirHashItem& item = items_[i];
        item.key = records_[i].name;
        item.keyLength = strlen(item.key);
        item.hash = VantHashTableClass::CalculateHash(item.key, item.keyLength);
        item.recordIndex = i;
        index_->AddItem(&item);
    }
}

// Owns the array returned by the sink's ListDir and frees it with VTMem_Free.
TempDirContentHash::~TempDirContentHash() {
    if (records_ != nullptr) VTMem_Free(records_);
}

// Marking a found record seen is what keeps DeleteAllLeftOverRecord from removing it after the
// last page.
_CLOUDFILEINFO* TempDirContentHash::GetRecord(const char* name) {
    _CLOUDFILEINFO* record = index_ ? GetRecordByHash(name) : GetRecordByScan(name);
    if (record != nullptr) record->mark = kMarkSeen;
    return record;
}

_CLOUDFILEINFO* TempDirContentHash::GetRecordByHash(const char* name) {
    if (!index_ || name == nullptr) return nullptr;
    DirHashItem* item = index_->GetItem(name);
    return item != nullptr ? &records_[item->recordIndex] : nullptr;
}

_CLOUDFILEINFO* TempDirContentHash::GetRecordByScan(const char* name) {
    if (name == nullptr) return nullptr;
    for (uint64_t i = 0; i < count_; ++i) {
        if (strcasecmp(records_[i].name, name) == 0) return &records_[i];
    }
    return nullptr;
}

// Zeroing the record first leaves the name NUL-terminated even when strncpy truncates it to the
// buffer.
void TempDirContentHash::AddNewRecord(const char* name, uint64_t createTime, uint64_t lastModified,
                                      uint64_t size, uint64_t attributes) {
    _CLOUDFILEINFO& record = added_.emplace_back();
    memset(&record, 0, sizeof(record));
    strncpy(record.name, name, sizeof(record.name) - 1);
    record.createTime = createTime;
    record.lastModified = lastModified;
    record.size = size;
    record.attributes = attributes;
    record.runtimeData = 1;
    record.mark = kMarkAdded;
}

std::string TempDirContentHash::FullPath(const char* name) const {
    return ChildPath(Folder(), name);
}

// Deletes snapshot rows no page marked seen, skipping any with local work in the snapshot or in
// the live row, and any whose live runtime data shows the file open. When inTrans is true it opens
// its own transaction, but only once something is to be deleted.
void TempDirContentHash::DeleteAllLeftOverRecord(bool inTrans, std::vector<std::string>* kept) {
    CatalogueSink* sink = VTCloud_GetCatalogueSink();
    if (sink == nullptr) return;
    bool opened = false;
    for (uint64_t i = 0; i < count_; ++i) {
        const _CLOUDFILEINFO& record = records_[i];
        if (record.mark != kMarkNotSeen || record.uploading != 0 || record.dirty != 0 ||
            record.newFile != 0) {
            continue;
        }
        std::string path = FullPath(record.name);
        // The snapshot is as old as the listing: whether the file is open is asked now, under
        // the catalogue lock that opening it also takes.
        _CLOUDFILEINFO live{};
        // A row already gone from the catalogue is still passed to DeleteItem.
        if (sink->GetCloudFileInfo(path.c_str(), &live)) {
            const bool localWork = live.uploading != 0 || live.dirty != 0 || live.newFile != 0;
            // Runtime data from kCloudFirstLiveRuntime upward is read as the file being open.
            if (localWork || live.runtimeData >= kCloudFirstLiveRuntime) {
                TracePrintf(3, "[ParseListDir]kept while in use:%s\n", path.c_str());
                // An edit brings the item back with its upload; only a clean open file's row
                // waits to be settled.
                if (!localWork && kept != nullptr) kept->push_back(path);
                continue;
            }
        }
        if (inTrans && !opened) {
            sink->BeginTrans();
            opened = true;
        }
        TracePrintf(3, "[ParseListDir]delete:%s\n", path.c_str());
        sink->DeleteItem(path.c_str(), 0);
    }
    if (opened) sink->EndTrans();
}

// ---- Listing
// ---------------------------------------------------------------------------------------

unsigned int ZOZEvizo::ListDir(const char* path, unsigned int timeOutSec) {
    // No deadline: pages are fetched until the service reports the last one.
    return ListDir(path, timeOutSec, 0, nullptr);
}

// Fetches pages until the last, a failure or the deadline. *complete turns true only after the
// last page. A stop at the deadline, or a lost connection after the first page, still returns
// success with what was merged so far.
unsigned int ZOZEvizo::ListDir(const char* path, unsigned int timeOutSec, uint64_t deadlineTick,
                               bool* complete) {
    if (complete != nullptr) *complete = false;
    if (IsOffline()) return vt_err::kOffline;
    CatalogueSink* sink = VTCloud_GetCatalogueSink();
    if (sink == nullptr || path == nullptr) return vt_err::kGeneric;

    uint64_t count = 0;
    // The snapshot is taken once and lives across every page, so seen marks from all pages add up
    // before the left-over rows are deleted.
    _CLOUDFILEINFO* records = sink->ListDir(path, &count);
    TempDirContentHash hash(path, records, count);
    EnsureHostId();

    char* encodedRaw = SDUrlEncodeUTF8(path, 0);
    std::string encoded(encodedRaw != nullptr ? encodedRaw : "");
    VTMem_Free(encodedRaw);
    // For example, "/a" encodes to two characters and travels as "jsondir/a"; "/ab" uses the
    // alt-path suffix, with the path sent only in the header.
    std::string suffix = encoded.size() > kMaxInlinePathLength
                             ? std::string(kListDirAltPathSuffix)
                             : std::string(kListDirSuffix) + encoded;
    // The header carries the encoded path without its leading slash.
    std::string altPath = encoded.empty() || encoded[0] != '/' ? encoded : encoded.substr(1);
    // A timeOutSec of 0 gives 0 here, and with a deadline the request time is then the time left.
    const int timeOutMs = static_cast<int>(timeOutSec) * kMsPerSecond;
    const uint64_t tick = GetTickCount();

    std::string marker;
    for (int page = 0;; ++page) {
        // Past the first page a lost connection keeps what was merged so far.
        const unsigned int transportFailure = page == 0 ? vt_err::kGeneric : vt_err::kSuccess;
        int connectMs = kConnectTimeOutMs;
        int requestMs = timeOutMs;
        if (deadlineTick != 0) {
            const uint64_t now = GetTickCount();
            // The deadline is checked from the second page on, so at least one page is always
            // requested.
            if (page > 0 && now >= deadlineTick) {
                TracePrintf(1, "ZOZEvizo List Dir:%s, time limit reached after %d pages\n", path,
                            page);
                return vt_err::kSuccess;
            }
            // Never past the deadline, yet long enough for one page to be answered.
            const int left = static_cast<int>(
                std::max<uint64_t>(deadlineTick > now ? deadlineTick - now : 0, kMinPageWaitMs));
            connectMs = std::min(connectMs, left);
            requestMs = requestMs > 0 ? std::min(requestMs, left) : left;
        }
        ConnPtr conn(GetNameSpaceConnection("GET", suffix.c_str()));
        if (!conn) {
            TracePrintf(2, "ZOZEvizo List Dir:%s, send failed\n", path);
            return transportFailure;
        }
        conn->SetTimeOut(0, connectMs, requestMs, requestMs);
        conn->SetRequestHdr("x-vant-altpath", altPath.c_str());
        conn->SetRequestHdr("x-vant-device", kDeviceName);
        // The marker is the one the previous page returned.
        if (page > 0) conn->SetRequestHdr("key-marker", marker.c_str());
        conn->SetContentLength(0);
        if (!conn->Send(nullptr, 0)) {
            TracePrintf(2, "ZOZEvizo List Dir:%s, send failed\n", path);
            return transportFailure;
        }
        if (!conn->GetResponse()) {
            TracePrintf(2, "ZOZEvizo List Dir:%s, get response failed\n", path);
            return transportFailure;
        }
        unsigned long length = 0;
        char* body = reinterpret_cast<char*>(conn->ReadAll(&length));
        // An empty reply is a generic failure on any page, unlike the transport failures above.
        if (body == nullptr || length == 0 || *body == '\0') {
            VTMem_Free(body);
            TracePrintf(2, "ZOZEvizo List Dir:%s, read failed\n", path);
            return vt_err::kGeneric;
        }
        char* next = nullptr;
        // next is set only when the service reports further pages.
        unsigned int rc = ParseListDirResult(path, body, &next, tick, &hash);
        VTMem_Free(body);
        if (rc != vt_err::kSuccess) {
            TracePrintf(2, "ZOZEvizo List Dir:%s, parse failed\n", path);
            return rc;
        }
        if (next == nullptr) {
            if (complete != nullptr) *complete = true;
            return vt_err::kSuccess;
        }
        // Copied before freeing, because the marker was allocated by the parser.
        marker = next;
        VTMem_Free(next);
    }
}

// Merges one page. Quota and usage are taken from it, and each safe entry is added or updated. On
// the root, the team table and attached lines are also gathered. After the last page, left-over
// rows are deleted, the folder is marked listed and the attached text is saved. Change hooks run
// after the lock.
unsigned int ZOZEvizo::ParseListDirResult(const char* path, const char* response, char** marker,
                                          unsigned long long tick, TempDirContentHash* hash) {
    if (marker != nullptr) *marker = nullptr;
    CatalogueSink* sink = VTCloud_GetCatalogueSink();
    if (sink == nullptr || path == nullptr || hash == nullptr) return vt_err::kGeneric;

    unsigned int rc = 0;
    JsonRoot root = ParseResultJson(response, &rc);
    // The parser's code is returned when it has one, otherwise the generic error.
    if (!root) return rc != 0 ? rc : vt_err::kGeneric;
    if (!IsTrue(Text(root.get(), "Success"))) return vt_err::kGeneric;

    const char* quota = Text(root.get(), "Quota");
    const char* used = Text(root.get(), "Used");
    if (quota != nullptr && used != nullptr) {
        // Quota is given in gigabytes and shifted into bytes; Used is taken as given.
        m_Quota = strtoull(quota, nullptr, 10) << kQuotaShift;
        m_Used = strtoull(used, nullptr, 10);
    }

    WOSJSONArrayInterface* contents = root->GetArrayValueByName("Contents");
    // A reply without Contents leaves the catalogue untouched.
    if (contents == nullptr) return vt_err::kNotFound;

    const bool isRoot = strcmp(path, "/") == 0;
    // Counts pages merged into this listing's snapshot, not pages requested.
    const bool firstPage = hash->PagesMerged() == 0;
    PageMerge merge{sink, hash, CurrentHooks(), tick, false, false, {}, {}};
    merge.offlineFolder = merge.hooks.isOfflined != nullptr && merge.hooks.isOfflined(path);

    {
        // The catalogue lock spans the whole merge of the page, including left-over deletion and
        // the listed mark.
        CatalogueLock catalogueLock(sink);
        // Taken only on the root and always after the catalogue lock, which fixes the order of the
        // two locks.
        std::unique_lock<std::recursive_mutex> teamLock(m_TeamFolderLock, std::defer_lock);
        if (isRoot) {
            const char* canWrite = Text(root.get(), "CanWrite");
            if (merge.hooks.setHasHomeStorage != nullptr) {
                // Home storage counts as writable unless CanWrite is exactly "false", ignoring
                // case; a missing CanWrite counts as writable.
                merge.hooks.setHasHomeStorage(canWrite == nullptr ||
                                              !EqualsNoCase(canWrite, "false"));
            }
            teamLock.lock();
            // The table describes the whole root, so later pages add to it.
            if (firstPage) m_TeamFolderCount = 0;
        }

        const std::string hostId = EnsureHostId();
        WOSJSONValueInterface** values = contents->GetValueArray();
        const auto valueCount = contents->GetValueCount();
        // Entries that are not objects, or lack key, IsFolder or LastModified, are skipped without
        // effect.
        for (decltype(contents->GetValueCount()) i = 0; i < valueCount; ++i) {
            WOSJSONValueInterface* value = values[i];
            if (value == nullptr || value->GetValueType() != WOS_JSON_OBJECT) continue;
            auto* entry = static_cast<WOSJSONObjectInterface*>(value->GetValue());
            const char* key = Text(entry, "key");
            const char* isFolder = Text(entry, "IsFolder");
            const char* lastModifiedText = Text(entry, "LastModified");
            if (key == nullptr || isFolder == nullptr || lastModifiedText == nullptr) continue;
            if (!IsSafeLeafName(key)) {
                TracePrintf(1, "[ParseListDir]unsafe name skipped:%s, %s\n", path, key);
                continue;
            }
            if (IsDriveChannelName(key)) {
                TracePrintf(1, "[ParseListDir]command-like name skipped:%s, %s\n", path, key);
                continue;
            }
            const char* etag = Text(entry, "ETag");
            const char* perm = Text(entry, "Perm");
            const char* spid = Text(entry, "SPID");
            const char* vendorData = Text(entry, "SPVendorData");

            // AttachedFolderLine may return an empty line, which adds nothing to the text.
            if (spid != nullptr && vendorData != nullptr &&
                EqualsNoCase(spid, kAttachedFolderSpid)) {
                hash->AppendAttachedLine(AttachedFolderLine(key, vendorData, hostId));
            }
            // Team folders past kMaxTeamFolders are ignored; name and path are cut to their
            // buffers, and the path is stored without its leading slash.
            if (vendorData != nullptr && StartsWithNoCase(vendorData, kTeamFolderPrefix) &&
                m_TeamFolderCount < kMaxTeamFolders) {
                std::string teamPath = UrlDecode(vendorData + strlen(kTeamFolderPrefix));
                if (!teamPath.empty() && teamPath[0] == '/') teamPath.erase(0, 1);
                TeamFolder& team = m_TeamFolders[m_TeamFolderCount++];
                memset(&team, 0, sizeof(team));
                strncpy(team.name, key, sizeof(team.name) - 1);
                strncpy(team.path, teamPath.c_str(), sizeof(team.path) - 1);
                team.pathLength = strlen(team.path);
            }
            // Checked after the team and attached steps, so the hidden entry still feeds both.
            if (EqualsNoCase(key, kHiddenKey)) continue;

            const char* name = key;
            uint64_t permission = perm != nullptr ? strtoull(perm, nullptr, 10) : 0;
            if (EqualsNoCase(key, kSharedWithMeKey)) {
                name = kSharedWithMeName;
                permission = kSharedWithMePerm;
            }
            // A nonzero Perm is shifted into the attribute bits; a missing or zero one sets
            // kCloudAttrNoPerm instead.
            uint64_t attributes =
                permission != 0 ? permission << kCloudPermShift : kCloudAttrNoPerm;
            if (IsTrue(isFolder)) attributes |= kCloudAttrFolder;
            // The listed time serves as both the creation and the modification time.
            const uint64_t lastModified = ParseListedTime(lastModifiedText);
            const char* sizeText = Text(entry, "Size");
            const uint64_t size = sizeText != nullptr ? strtoull(sizeText, nullptr, 10) : 0;
            AddOrUpdateFileItem(merge, name, ChildPath(path, name), etag, lastModified,
                                lastModified, attributes, size);
        }

        if (isRoot) {
            // The literal "ETag" and the page's tick as both times mean that any later page of the
            // root updates this row again.
            AddOrUpdateFileItem(merge, kTrashesName, kTrashesPath, "ETag", tick, tick,
                                kCloudAttrSystem, 0);
        }

        const char* nextMarker = Text(root.get(), "Marker");
        // The last page is one whose Marker is missing, empty or "null" in any case.
        const bool lastPage =
            nextMarker == nullptr || *nextMarker == '\0' || EqualsNoCase(nextMarker, "null");
        if (!lastPage && marker != nullptr) {
            size_t n = strlen(nextMarker) + 1;
            *marker = static_cast<char*>(VTMem_Allocate(n));
            if (*marker != nullptr) memcpy(*marker, nextMarker, n);
        }
        // When the page already opened a transaction, the deletions join it; otherwise they get
        // their own.
        if (lastPage) hash->DeleteAllLeftOverRecord(!merge.transOpen, &merge.keptBusy);
        // Ended after the deletions, so the page's writes and deletions commit together.
        if (merge.transOpen) sink->EndTrans();
        hash->OnPageMerged();
        // The folder counts as listed once its last page is in: a listing cut short leaves it
        // unlisted, so the next listing of it waits for every page again. A folder already
        // marked is left alone so that an unchanged re-listing writes nothing.
        _CLOUDFILEINFO folderInfo;
        if (lastPage && sink->GetCloudFileInfo(path, &folderInfo) &&
            folderInfo.state != kFolderListedState) {
            sink->UpdateItemStateEx(path, kFolderListedState, 1);
        }

        if (isRoot && lastPage) {
            const std::string& text = hash->AttachedText();
            // The setting and the hook are touched only when the text's hash differs from the one
            // stored last time.
            const uint64_t textHash = TextHash(text);
            if (textHash != m_AttachedFoldersHash) {
                VTSettings_SetString(kLocalFoldersSetting, text.c_str());
                m_AttachedFoldersHash = textHash;
                if (merge.hooks.onAttachFolderChanged != nullptr) {
                    merge.hooks.onAttachFolderChanged(text.c_str());
                }
            }
        }
    }
    // These hooks run after the catalogue lock is released, so they may call back into the
    // catalogue.
    const VTListingChangeHooks changeHooks = CurrentChangeHooks();
    if (changeHooks.contentChanged != nullptr) {
        for (const std::string& changed : merge.changedContent) {
            changeHooks.contentChanged(changed.c_str());
        }
    }
    if (changeHooks.busyItemKept != nullptr) {
        for (const std::string& kept : merge.keptBusy) changeHooks.busyItemKept(kept.c_str());
    }
    return vt_err::kSuccess;
}

namespace {

// One line of the attached-folder text for an entry whose vendor data describes a local folder
// attached from some computer; empty when the data does not describe one this client takes.
std::string AttachedFolderLine(const char* key, const char* vendorData, const std::string& hostId) {
    // Unescapes "\/" and "\\" first. The fields then read host, type, a third field, local path,
    // and for NAS a server and share. For example, "H:T:Versioned:C:\d" becomes
    // "H:T:Versioned:C$\d", splits into four fields, and yields "C:\d", the key, then 1 if H is
    // this host, then "T".
    std::string data = ReplaceAll(ReplaceAll(vendorData, "\\/", "/"), "\\\\", "\\");
    const bool versioned = data.find(":Versioned:") != std::string::npos;
    if (versioned) {
        // Keep a drive letter's colon out of the split.
        size_t drive = data.find(":\\");
        if (drive != std::string::npos) data.replace(drive, 2, "$\\");
    }
    std::vector<std::string> fields = SplitFields(data, ':');
    constexpr size_t kLocalPathField = 3;
    constexpr size_t kNasServerField = 4;
    constexpr size_t kNasShareField = 5;
    // Fewer than four fields give no line.
    if (fields.size() <= kLocalPathField) return std::string();
    const std::string& lineHost = fields[0];
    const std::string& type = fields[1];
    std::string localPath = fields[kLocalPathField];
    const bool ours = EqualsNoCase(lineHost, hostId);
    const bool nas = type == "NAS";
    // NAS lines are taken only from this host's entries, and only when they carry both server and
    // share fields.
    if (nas && (!ours || fields.size() <= kNasShareField)) return std::string();
    if (versioned) localPath = ReplaceAll(localPath, "$\\", ":\\");

    // Fields are tab-separated and each line ends in a newline, so the whole text can be split by
    // line and then by tab.
    std::string line = localPath + "\t" + key + "\t" + (ours ? "1" : "0") + "\t" + type;
    if (nas) line += "\t" + fields[kNasServerField] + "\t" + fields[kNasShareField];
    line += "\n";
    return line;
}

}  // namespace

// ---- Single-file information -------------------------------------------------------------------

namespace {

// Matches the exact refusal texts this call knows first. Texts with "does not exist", other than
// the one listed, and "Access is denied" texts without ACCESS_DENIED_DELETE become generic
// failures instead of going through the general table.
unsigned int MapFileInfoRefusal(const char* reason) {
    std::string_view r(reason != nullptr ? reason : "");
    if (r.find("already exists") != std::string_view::npos) return vt_err::kAlreadyExist;
    if (r == "The directory is not empty") return vt_err::kFolderNotEmpty;
    if (r == "The specified key does not exist.") return vt_err::kNotFound;
    // The generic table's substring rules do not apply to this call.
    if (r.find("does not exist") != std::string_view::npos &&
        !EqualsNoCase(r, "The requested item does not exist")) {
        return vt_err::kGeneric;
    }
    if (r.find("Access is denied") != std::string_view::npos &&
        r.find("ACCESS_DENIED_DELETE") == std::string_view::npos) {
        return vt_err::kGeneric;
    }
    return MapReasonToError(reason);
}

}  // namespace

// Asks the service about one path, waiting up to 20 seconds. A refusal maps through
// MapFileInfoRefusal. A missing file, or one with no usable modification time, gives not found. On
// success only size and lastModified are written; the other fields of *info stay unchanged.
unsigned int ZOZEvizo::GetCloudFileInfo(const char* path, _CLOUDFILEINFO* info) {
    if (path == nullptr || info == nullptr) return vt_err::kGeneric;
    ConnPtr conn(GetNameSpaceConnection("GET", kFileInfoSuffix));
    if (!conn) return vt_err::kGeneric;
    conn->SetRequestHdr("x-vant-altpath", EncodeHeaderPath(path).c_str());
    std::string text;
    if (Exchange(conn.get(), std::string(), kFileInfoTimeOutMs, &text) != vt_err::kSuccess) {
        return vt_err::kGeneric;
    }
    unsigned int rc = 0;
    JsonRoot root = ParseResultJson(text.c_str(), &rc);
    if (!root) return vt_err::kGeneric;
    if (!IsTrue(Text(root.get(), "Success"))) {
        const char* reason = Text(root.get(), "Reason");
        return reason != nullptr ? MapFileInfoRefusal(reason) : vt_err::kGeneric;
    }
    const char* lastModified = Text(root.get(), "LastModified");
    if (!IsTrue(Text(root.get(), "FileExist")) || lastModified == nullptr ||
        *lastModified == '\0' || EqualsNoCase(lastModified, "NULL")) {
        return vt_err::kNotFound;
    }
    const char* size = Text(root.get(), "Size");
    info->size = size != nullptr ? strtoull(size, nullptr, 10) : 0;
    info->lastModified = ParseListedTime(lastModified);
    return vt_err::kSuccess;
}

// ---- Team folders
// ----------------------------------------------------------------------------------

bool ZOZEvizo::IsTeamFolder(const char* path) {
    // Admins never see team folders. Only a single path component, with or without a leading
    // slash, is compared, ignoring case.
    if (path == nullptr || m_IsAdmin) return false;
    std::string_view name(path);
    if (!name.empty() && name[0] == '/') name.remove_prefix(1);
    if (name.empty() || name.find('/') != std::string_view::npos) return false;
    std::lock_guard<std::recursive_mutex> guard(m_TeamFolderLock);
    for (int i = 0; i < m_TeamFolderCount; ++i) {
        if (EqualsNoCase(name, m_TeamFolders[i].name)) return true;
    }
    return false;
}

// Admins get "/" + path. Otherwise the first team folder whose stored path prefixes the path at a
// component boundary is used. For team "T" at "P/A", "P/A/x" gives "/T/x" while "P/AB" does not
// match. Returns null when nothing matches; the result is allocated with VTMem_Allocate.
char* ZOZEvizo::GetRelativePath(const char* path) {
    if (path == nullptr) return nullptr;
    std::string result;
    if (m_IsAdmin) {
        result = std::string("/") + path;
    } else {
        std::string_view p(path);
        std::lock_guard<std::recursive_mutex> guard(m_TeamFolderLock);
        for (int i = 0; i < m_TeamFolderCount && result.empty(); ++i) {
            const TeamFolder& team = m_TeamFolders[i];
            if (team.pathLength == 0 ||
                !StartsWithNoCase(p, std::string_view(team.path, team.pathLength))) {
                continue;
            }
            std::string_view rest = p.substr(team.pathLength);
            if (!rest.empty() && rest[0] != '/') continue;
            result = std::string("/") + team.name + std::string(rest);
        }
        if (result.empty()) return nullptr;
    }
    auto* out = static_cast<char*>(VTMem_Allocate(result.size() + 1));
    if (out != nullptr) memcpy(out, result.c_str(), result.size() + 1);
    return out;
}

// ---- Change texts
// ------------------------------------------------------------------------------------

unsigned long long GetETagValue(const char* text) {
    // "$$" followed by digits is read as a number, so "$$42" gives 42. Other texts, "$$" alone
    // included, are hashed with h*33 over signed bytes, so "ab" gives 3299 and bytes from 0x80 up
    // subtract.
    if (text == nullptr || *text == '\0') return 0;
    constexpr size_t kMinNumericLength = 3;
    if (strlen(text) >= kMinNumericLength && text[0] == '$' && text[1] == '$') {
        return strtoull(text + 2, nullptr, 10);
    }
    unsigned long long h = 0;
    for (const char* c = text; *c != '\0'; ++c) h = h * 33 + static_cast<signed char>(*c);
    return h;
}
