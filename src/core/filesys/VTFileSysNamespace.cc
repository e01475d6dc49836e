// Namespace operations of the file system interface: listing with its staleness rules, item
// information, permissions, creating, deleting and moving folders and files, and the forwards
// to the open-handle table.

#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <cstring>
#include <string>
#include <string_view>

#include "core/cloud/CatalogueSink.h"
#include "core/cloud/CloudHooks.h"
#include "core/cloud/FileCacheName.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/encode/Encode.h"
#include "core/filesys/ChangeHandlers.h"
#include "core/filesys/FileCtrlBlock.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/HandleMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/WOSMemSettings.h"
#include "core/trace/Trace.h"

namespace {
constexpr const char* kSharedWithMe = "/Files shared with me";
constexpr size_t kSharedWithMeLength = 21;
constexpr const char* kAttachArea = "43811DCD-8C5A-4EF9-B903-2EEA9CE88487";
constexpr unsigned int kListTimeoutSec = 30;
constexpr unsigned int kLongTimeoutSec = 120;
// Largest file fetched whole so that a rename over an existing name can replace it in one step;
// a larger one is moved in the cloud, and its target's name is free for the move's duration.
constexpr uint64_t kFetchBeforeReplaceLimit = 256ULL << 20;
constexpr unsigned int kRecurMoveTimeoutSec = 360;
constexpr int kCloudAttempts = 3;
// The root with this many entries or fewer is listed again before it is answered.
constexpr uint64_t kRootFewEntries = 2;
constexpr uint64_t kForceRefreshListFlags = 120;
constexpr uint64_t kNameHashMultiplier = 33;
// Open for a content sync: read access, shared reading and writing, open for reading.
constexpr uint64_t kSyncShareMode = 3;
constexpr uint64_t kMsPerSecond = 1000;
constexpr uint64_t kPermMask = 0xffff;
constexpr uint64_t kNoPermMarker = kCloudAttrNoPerm >> kCloudPermShift;

std::atomic<uint64_t> gLastRootRefreshTime{0};
// Whether a listing of the root ever took in its last page (the root has no row to say so).
std::atomic<bool> gRootListComplete{false};

bool SignedIn() {
    return gZOZEvizo != nullptr && !gZOZEvizo->m_Token.empty();
}

bool IsRoot(const char* path) {
    return path[0] == '\0' || (path[0] == '/' && path[1] == '\0');
}

bool IsFolder(const _CLOUDFILEINFO& info) {
    return (info.attributes & kCloudAttrFolder) != 0;
}

// Text before the last "/": "/" for items under the root, "" for a path without "/".
std::string ParentOf(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return "";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string ChildPath(std::string_view folder, const char* name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out += '/';
    return out + name;
}

bool StartsWithSharedWithMe(const char* path) {
    return strncasecmp(path, kSharedWithMe, kSharedWithMeLength) == 0;
}

bool LocalOnly(const char* path, const _CLOUDFILEINFO& info) {
    return IsFolder(info) ? FileMgr::Tier1OnlyFolder(path) : FileMgr::Tier1OnlyFile(path);
}

// Frees a catalogue listing on every way out.
struct Listing {
    _CLOUDFILEINFO* items = nullptr;
    uint64_t count = 0;
    Listing() = default;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() { VTMem_Free(items); }
    void Read(const char* folder) {
        VTMem_Free(items);
        count = 0;
        items = gFileMgr != nullptr ? gFileMgr->ListDir(folder, &count) : nullptr;
    }
    _CLOUDFILEINFO* Take() {
        _CLOUDFILEINFO* out = items;
        items = nullptr;
        return out;
    }
};

bool RowOf(const char* path, _CLOUDFILEINFO* info) {
    *info = _CLOUDFILEINFO{};
    return gFileMgr != nullptr && gFileMgr->GetCloudFileInfo(path, info);
}

// Sum of 1 per sub-folder and the size of each file: tells whether a listing changed anything.
uint64_t CalculateDirHash(const char* path) {
    Listing list;
    list.Read(path);
    uint64_t h = 0;
    for (uint64_t i = 0; i < list.count; ++i) {
        h += IsFolder(list.items[i]) ? 1 : list.items[i].size;
    }
    return h;
}

bool ChildBlocksMove(const char* folder, const _CLOUDFILEINFO& child) {
    std::string path = ChildPath(folder, child.name);
    if (LocalOnly(path.c_str(), child) || child.name[0] == '.') return false;
    if (child.uploading == 0 || child.deleting != 0) return false;
    DWORD state = 0;
    DWORD total = 0;
    if (VTTS_GetDefaultTaskState(&state, nullptr, &total, nullptr, nullptr, nullptr, nullptr) ==
            0 ||
        total != 0) {
        VTCloud_Alert("File is still being uploaded to cloud, move is not allowed:%s,%s", folder,
                      child.name);
        return true;
    }
    return false;
}

bool HasUploadingFile(const char* folder) {
    if (FileMgr::Tier1OnlyFolder(folder)) return false;
    Listing list;
    list.Read(folder);
    for (uint64_t i = 0; i < list.count; ++i) {
        const _CLOUDFILEINFO& child = list.items[i];
        if (ChildBlocksMove(folder, child)) return true;
        std::string path = ChildPath(folder, child.name);
        if (IsFolder(child) && child.deleting == 0 && HasUploadingFile(path.c_str())) return true;
    }
    return false;
}

bool IsRename(std::string_view a, std::string_view b) {
    size_t sa = a.rfind('/');
    size_t sb = b.rfind('/');
    std::string_view pa = sa == std::string_view::npos ? std::string_view() : a.substr(0, sa);
    std::string_view pb = sb == std::string_view::npos ? std::string_view() : b.substr(0, sb);
    return pa == pb;
}

void ForceRefreshParent(const char* path) {
    std::string parent = ParentOf(path);
    VTFileSys_RefreshDir(parent.empty() ? "/" : parent.c_str(), kLongTimeoutSec);
}

unsigned int RecurMoveFolderFromTemp(const char* from, const char* to) {
    TracePrintf(2, "[FileSys]Move temp folder:%s->%s\n", from, to);
    unsigned int rc = VTFileSys_CreateDir(to, 0);
    if (rc != 0) {
        TracePrintf(1, "[FileSys]Move temp folder:%s->%s, failed to create folder:%x\n", from, to,
                    rc);
        return rc;
    }
    Listing list;
    list.Read(from);
    for (uint64_t i = 0; i < list.count; ++i) {
        const _CLOUDFILEINFO& child = list.items[i];
        std::string src = ChildPath(from, child.name);
        std::string dst = ChildPath(to, child.name);
        if (child.deleting != 0) {
            VTFileSys_Delete(src.c_str(), 0);
        } else if (IsFolder(child)) {
            rc = RecurMoveFolderFromTemp(src.c_str(), dst.c_str());
            if (rc != 0) return rc;
        } else {
            int result = 0;
            if (!gFileMgr->MoveFile(src.c_str(), dst.c_str(), 1, &result, false)) {
                return vt_err::kGeneric;
            }
            VTFileSys_Delete(src.c_str(), 0);
        }
    }
    gFileMgr->DeleteItem(from, 1);
    return 0;
}
}  // namespace

// ---- Listing ----------------------------------------------------------------------------------

namespace {

// Listings of folders under way. A listing that has to be complete before the drive answers (a
// folder's first listing, a look-up of a name) waits for one already running rather than asking
// the service for the same pages a second time.
struct RunningListing {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
};
std::mutex gRunningLock;
std::map<std::string, std::shared_ptr<RunningListing>> gRunning;  // key: folder, lower case

// Folders whose synchronous listing failed lately: not asked again at once, so that programs
// probing many names of a folder the service cannot list do not each wait for the service.
std::map<std::string, uint64_t> gFailedListings;  // key: folder, lower case; value: tick
constexpr uint64_t kFailedListingQuietMs = 5000;
constexpr size_t kMaxFailedListings = 1024;
// How long a program may be kept waiting for a folder to be listed in full (its first listing,
// or a look-up of a name in it). The kernel waits for the answer without a limit of its own;
// past this the answer is what the catalogue holds and the listing goes on in the background.
constexpr uint64_t kCompleteListingMs = 25000;
constexpr int kCompleteListingRuns = 3;

std::string FolderKey(const char* path) {
    std::string key = IsRoot(path) ? std::string("/") : std::string(path);
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return key;
}

// Registers a listing of the folder for others to wait on, unless one is under way already: then
// Await waits for that one. Removed (and its waiters woken) when the registering object goes.
class ListingRun {
public:
    explicit ListingRun(const char* path) : key_(FolderKey(path)) {
        std::lock_guard<std::mutex> hold(gRunningLock);
        auto [at, added] = gRunning.try_emplace(key_, nullptr);
        if (added) at->second = std::make_shared<RunningListing>();
        run_ = at->second;
        mine_ = added;
    }
    ~ListingRun() {
        if (!mine_) return;
        {
            std::lock_guard<std::mutex> hold(gRunningLock);
            gRunning.erase(key_);
        }
        std::lock_guard<std::mutex> hold(run_->lock);
        run_->done = true;
        run_->finished.notify_all();
    }
    ListingRun(const ListingRun&) = delete;
    ListingRun& operator=(const ListingRun&) = delete;

    bool Mine() const { return mine_; }
    // Waits until the other listing ends or the deadline passes.
    void Await(uint64_t deadline) const {
        const uint64_t now = GetTickCount();
        std::unique_lock<std::mutex> hold(run_->lock);
        run_->finished.wait_for(hold,
                                std::chrono::milliseconds(deadline > now ? deadline - now : 0),
                                [&] { return run_->done; });
    }

private:
    std::string key_;
    std::shared_ptr<RunningListing> run_;
    bool mine_ = false;
};

bool FailedLately(const char* path) {
    std::lock_guard<std::mutex> hold(gRunningLock);
    auto at = gFailedListings.find(FolderKey(path));
    return at != gFailedListings.end() && GetTickCount() < at->second + kFailedListingQuietMs;
}

void NoteListingResult(const char* path, bool failed) {
    std::lock_guard<std::mutex> hold(gRunningLock);
    if (!failed) {
        gFailedListings.erase(FolderKey(path));
        return;
    }
    if (gFailedListings.size() >= kMaxFailedListings) gFailedListings.clear();
    gFailedListings[FolderKey(path)] = GetTickCount();
}

unsigned int RefreshDirWithin(const char* path, unsigned int timeoutSeconds, uint64_t deadline,
                              bool* complete) {
    *complete = false;
    if (path == nullptr) return vt_err::kGeneric;
    if (!SignedIn()) return vt_err::kAccessDenied;
    if (FileMgr::Tier1OnlyFolder(path)) {
        *complete = true;
        return 0;
    }
    ListingRun registered(path);
    const uint64_t before = CalculateDirHash(path);
    unsigned int rc = gZOZEvizo->ListDir(path, timeoutSeconds, deadline, complete);
    if (rc != 0) return rc;
    // Only a complete listing makes the folder fresh: one cut short is taken up again by the
    // next listing instead of being trusted for the staleness limit.
    if (*complete) {
        const uint64_t now = GetTickCount();
        if (IsRoot(path)) {
            gLastRootRefreshTime.store(now);
            gRootListComplete.store(true);
        } else if (gFileMgr != nullptr) {
            // A folder's offset is its listing time, not cached bytes: the cache total stays.
            gFileMgr->UpdateItemSyncedOffsetEx(path, now, 1, now);
        }
    }
    if (CalculateDirHash(path) != before) VTFileSys_FolderChanged(path);
    return 0;
}

// Whether every page of the folder's last listing reached the catalogue.
bool ListedCompletely(const char* path, const _CLOUDFILEINFO* row) {
    if (IsRoot(path)) return gRootListComplete.load();
    return row != nullptr && row->state == kItemStateComplete;
}

// How long a folder's listing is trusted.
uint64_t StalenessLimit(const char* path) {
    if (!IsRoot(path) && !StartsWithSharedWithMe(path) && strstr(path, kAttachArea) == nullptr &&
        VTFileSys_CacheOnChange()) {
        return kDirStaleFollowingChangesMs;
    }
    return kDirStaleMs;
}

// Lists the folder until its last page is in, waiting for a listing of it already under way,
// within the time the drive may keep a program waiting. False when the catalogue still does not
// hold the whole folder: then a listing goes on in the background and the next look at the
// folder takes it up again.
bool ListCompletely(const char* path, uint64_t deadline) {
    const uint64_t start = GetTickCount();
    int ownRuns = 0;
    bool failed = false;
    for (;;) {
        _CLOUDFILEINFO row{};
        const bool hasRow = RowOf(path, &row);
        if (ListedCompletely(path, hasRow ? &row : nullptr)) return true;
        if (failed || ownRuns >= kCompleteListingRuns || GetTickCount() >= deadline) break;
        ListingRun run(path);
        if (!run.Mine()) {
            run.Await(deadline);
            continue;
        }
        // A listing that lost its connection after some pages is run again while time is left;
        // one the service refused is not.
        bool complete = false;
        failed = RefreshDirWithin(path, kListTimeoutSec, deadline, &complete) != 0;
        NoteListingResult(path, failed);
        ++ownRuns;
    }
    TracePrintf(1,
                "[FileSys]ListDir:%s, not listed completely within %llu ms, answered with what "
                "the catalogue holds\n",
                path, static_cast<unsigned long long>(GetTickCount() - start));
    VTTS_AddAsyncTask("DIR", path, nullptr, nullptr);
    return false;
}

}  // namespace

unsigned int VTFileSys_RefreshDir(const char* path, unsigned int timeoutSeconds) {
    bool complete = false;
    return RefreshDirWithin(path, timeoutSeconds, 0, &complete);
}

_CLOUDFILEINFO* VTFileSys_ListDir(const char* path, uint64_t* count, uint64_t flags) {
    if (count != nullptr) *count = 0;
    if (path == nullptr || gFileMgr == nullptr) return nullptr;
    if (FileMgr::Tier1OnlyFolder(path)) flags = kListCatalogueOnly;
    if ((flags & kListRefreshFirst) != 0) VTFileSys_RefreshDir(path, kListTimeoutSec);

    const bool root = IsRoot(path);
    bool known = root;
    uint64_t lastListed = gLastRootRefreshTime.load();
    uint64_t state = kItemStateComplete;
    bool pendingCreate = false;
    if (!root) {
        _CLOUDFILEINFO row{};
        known = RowOf(path, &row);
        lastListed = known ? row.syncedOffset : 0;
        state = row.state;
        pendingCreate = row.uploading != 0 || row.newFile != 0;
    }

    Listing list;
    list.Read(path);
    if ((flags & kListCatalogueOnly) == 0) {
        // A folder whose listing never took in its last page is listed before the answer: a
        // program that lists a folder once must not act on a part of it. A folder still being
        // created on the service has nothing there to wait for.
        const bool relist =
            root ? list.count <= kRootFewEntries || !gRootListComplete.load()
                 : known && state != kItemStateComplete && (list.count == 0 || !pendingCreate);
        if (relist) {
            // A root listed completely but holding almost nothing is asked again all the same.
            const bool listed = root && gRootListComplete.load()
                                    ? VTFileSys_RefreshDir("/", kListTimeoutSec) == 0
                                    : ListCompletely(path, GetTickCount() + kCompleteListingMs);
            if (listed) flags |= kListCatalogueOnly;
            list.Read(path);
        }
    }
    if ((flags & kListCatalogueOnly) == 0) {
        const bool shared = StartsWithSharedWithMe(path);
        const bool fresh = lastListed != 0 && GetTickCount() < lastListed + StalenessLimit(path);
        if (!fresh || shared) VTTS_AddAsyncTask("DIR", path, nullptr, nullptr);
    }
    if (count != nullptr) *count = list.count;
    return list.Take();
}

// ---- Information ------------------------------------------------------------------------------

namespace {

unsigned int LookUpWithin(const char* path, _CLOUDFILEINFO* info, uint64_t deadline) {
    if (RowOf(path, info)) return 0;
    const std::string parent = ParentOf(path);
    // Names that never reach the service are known here or nowhere.
    if (parent.empty() || IsRoot(path) || FileMgr::Tier1OnlyFile(path)) return vt_err::kNotFound;
    const char* folder = parent.c_str();
    const bool root = IsRoot(folder);
    _CLOUDFILEINFO row{};
    if (!root) {
        if (LookUpWithin(folder, &row, deadline) != 0 || !IsFolder(row) || row.deleting != 0) {
            return vt_err::kNotFound;
        }
        // Being created on the service: it holds nothing there that is not here.
        if (row.uploading != 0 || row.newFile != 0) return vt_err::kNotFound;
    }
    if (FileMgr::Tier1OnlyFolder(folder) || !SignedIn()) return vt_err::kNotFound;
    const bool complete = ListedCompletely(folder, &row);
    const uint64_t lastListed = root ? gLastRootRefreshTime.load() : row.syncedOffset;
    // A folder listed in full lately answers for its missing names itself: programs probe many
    // names that do not exist, and each must not cost a request.
    if (complete && lastListed != 0 && GetTickCount() < lastListed + StalenessLimit(folder)) {
        return vt_err::kNotFound;
    }
    if (FailedLately(folder)) return vt_err::kNotFound;
    if (!complete) {
        ListCompletely(folder, deadline);
    } else if (ListingRun run(folder); !run.Mine()) {
        run.Await(deadline);
    } else {
        bool whole = false;
        const unsigned int rc = RefreshDirWithin(folder, kListTimeoutSec, deadline, &whole);
        NoteListingResult(folder, rc != 0);
    }
    return RowOf(path, info) ? 0 : vt_err::kNotFound;
}

}  // namespace

unsigned int VTFileSys_LookUpCloudItem(const char* path, _CLOUDFILEINFO* info) {
    if (path == nullptr || info == nullptr || gFileMgr == nullptr) return vt_err::kNotFound;
    if (LookUpWithin(path, info, GetTickCount() + kCompleteListingMs) != 0) {
        return vt_err::kNotFound;
    }
    if (gHandleMgr != nullptr) gHandleMgr->AdjustSizeForCloudInfo(path, info);
    return 0;
}

unsigned int VTFileSys_GetCloudFileInfo(const char* path, _CLOUDFILEINFO* info) {
    if (path == nullptr || info == nullptr || gFileMgr == nullptr) return vt_err::kNotFound;
    if (!RowOf(path, info)) {
        const char* slash = strrchr(path, '/');
        if (slash == nullptr) return vt_err::kNotFound;
        std::string parent = ParentOf(path);
        uint64_t count = 0;
        _CLOUDFILEINFO* items = VTFileSys_ListDir(parent.c_str(), &count, kListCatalogueOnly);
        bool found = false;
        for (uint64_t i = 0; i < count && !found; ++i) {
            if (strcmp(items[i].name, slash + 1) == 0) {
                *info = items[i];
                found = true;
            }
        }
        VTMem_Free(items);
        if (!found) return vt_err::kNotFound;
    }
    if (gHandleMgr != nullptr) gHandleMgr->AdjustSizeForCloudInfo(path, info);
    return 0;
}

unsigned int VTFileSys_GetCloudFileInfoEx(const char* path, _CLOUDFILEINFO* info) {
    if (path == nullptr || info == nullptr || gFileMgr == nullptr) return vt_err::kNotFound;
    bool cached = false;
    const char* slash = strrchr(path, '/');
    if (slash != nullptr) {
        std::string section = slash == path ? "/" : std::string(path, slash);
        if (char* value = WOSMemSettingsGet(slash + 1, section.c_str())) {
            unsigned long length = 0;
            unsigned char* bytes = WOSBase64Decode(value, &length);
            if (bytes != nullptr && length == sizeof(_CLOUDFILEINFO)) {
                memcpy(info, bytes, sizeof(_CLOUDFILEINFO));
                cached = true;
            }
            VTMem_Free(bytes);
            VTMem_Free(value);
        }
    }
    if (!cached && !RowOf(path, info)) return vt_err::kNotFound;
    if (gHandleMgr != nullptr) gHandleMgr->AdjustSizeForCloudInfo(path, info);
    return 0;
}

unsigned int VTFileSys_TestContainerPerm(const char* path, uint64_t bits, bool testItself) {
    if (path == nullptr) return vt_err::kNotFound;
    if (FileMgr::Tier1OnlyFolder(path)) return 0;
    _CLOUDFILEINFO self{};
    const bool exists = RowOf(path, &self);
    std::string target = path;
    if (!testItself || (exists && !IsFolder(self))) {
        target = ParentOf(path);
        if (target.empty() || target == "/") {
            if ((bits & kPermCreateInside) != 0 && !VTFileSys_HasHomeStorage()) {
                TracePrintf(2, "[FileMgr]TestPerm:%s, no home storage\n", path);
                return vt_err::kNotAllowed;
            }
            return 0;
        }
    }
    _CLOUDFILEINFO info{};
    if (!RowOf(target.c_str(), &info)) {
        TracePrintf(2, "[FileMgr]TestPerm:%s, NOt found\n", target.c_str());
        return vt_err::kNotFound;
    }
    const uint64_t perm = (info.attributes >> kCloudPermShift) & kPermMask;
    // No number (a local item) or only the marker of a listing that named none: the service
    // decides when the change reaches it. Refusing here would make every folder the service
    // lists without a permission read-only on the volume.
    if (perm == 0 || perm == kNoPermMarker || (perm & bits) == bits) return 0;
    TracePrintf(2, "[FileMgr]TestPerm:%s, Perm:%x, Flag:%x, denied\n", target.c_str(),
                static_cast<unsigned>(perm), static_cast<unsigned>(bits));
    return vt_err::kNotAllowed;
}

// ---- Folders ----------------------------------------------------------------------------------

unsigned int VTFileSys_CreateDir(const char* pathIn, uint64_t flags) {
    if (pathIn == nullptr || gFileMgr == nullptr) return vt_err::kGeneric;
    std::string path = pathIn;
    if (!path.empty() && path.back() == ' ') path.pop_back();
    unsigned int rc = VTFileSys_TestContainerPerm(path.c_str(), kPermCreateInside, false);
    if (rc != 0) {
        VTCloud_Alert("You don't have permission to create folder:%s", path.c_str());
        return rc;
    }
    _CLOUDFILEINFO info{};
    rc = VTFileSys_GetCloudFileInfo(path.c_str(), &info);
    if (rc == 0) {
        // A deleted item frees its name at once, whatever it was; its cloud delete is queued
        // ahead of this creation.
        if (info.deleting != 0) {
            gFileMgr->DeleteItem(path.c_str(), 1);
        } else {
            return IsFolder(info) ? 0 : vt_err::kConflictOperation;
        }
    } else if (rc != vt_err::kNotFound) {
        return rc;
    }
    const bool localOnly = FileMgr::Tier1OnlyFolder(path.c_str());
    auto insert = [&]() {
        return gFileMgr->InsertFileItem(path.c_str(), kItemStateCreated, kNoRuntimeData, 1, 0, 1,
                                        kCloudAttrFolder, 0);
    };
    if ((flags & kCloudNow) == 0 || localOnly) {
        if (!insert()) return vt_err::kGeneric;
        gFileMgr->UpdateItemUploading(path.c_str(), 1, 1);
        gFileMgr->UpdateItemDeleting(path.c_str(), 0, 1);
        if ((flags & kNoCloudTask) == 0 && !localOnly) {
            VTTS_AddDefaultTask("MKCOL", path.c_str(), "", "");
        }
        return 0;
    }
    rc = gZOZEvizo != nullptr ? gZOZEvizo->CreateDir(path.c_str(), kLongTimeoutSec)
                              : vt_err::kAccessDenied;
    if (rc == 0) insert();
    return rc;
}

unsigned int VTFileSys_CreateCloudDir(const char* path) {
    if (path == nullptr || gFileMgr == nullptr) return vt_err::kGeneric;
    if (!SignedIn()) return vt_err::kAccessDenied;
    unsigned int rc = vt_err::kGeneric;
    for (int i = 0; i < kCloudAttempts; ++i) {
        rc = gZOZEvizo->CreateDir(path, kLongTimeoutSec);
        if (rc == 0 || rc == vt_err::kAccessDenied) break;
    }
    // The service did not answer (away, restarting, or the answer was lost) or the session
    // ended meanwhile: the folder and everything made in it wait here for a later try; only a
    // refusal by the service undoes it.
    if (vt_err::IsNoAnswer(rc) || rc == vt_err::kLoginFailed) return rc;
    // Its parent was made here too and has not reached the service yet: this one follows it.
    _CLOUDFILEINFO parent{};
    if (rc == vt_err::kNotFound && RowOf(ParentOf(path).c_str(), &parent) && IsFolder(parent) &&
        parent.uploading != 0 && parent.deleting == 0) {
        return rc;
    }
    if (rc != 0) {
        if (rc == vt_err::kAccessDenied) {
            VTCloud_Alert("Sorry, you don't have permission to create folder :%s", path);
        } else {
            VTCloud_Alert("Sorry, Failed to create folder :%s, %x", path, rc);
        }
        gFileMgr->DeleteItem(path, 1);
        ForceRefreshParent(path);
        RefreshContainer(path);
    }
    gFileMgr->UpdateItemUploading(path, 0, 1);
    return 0;
}

// ---- Deleting ---------------------------------------------------------------------------------

unsigned int VTFileSys_Delete(const char* path, uint64_t flags) {
    if (path == nullptr || gFileMgr == nullptr) return vt_err::kGeneric;
    if (strcasecmp(path, kSharedWithMe) == 0) return vt_err::kGeneric;
    unsigned int rc = VTFileSys_TestContainerPerm(path, kPermDeleteOrMove, true);
    if (rc != 0) {
        VTCloud_Alert("You don't have permission to delete :%s", path);
        return rc;
    }
    _CLOUDFILEINFO info{};
    if (!RowOf(path, &info)) return vt_err::kNotFound;
    if (!IsFolder(info)) {
        if ((flags & kNoCloudTask) != 0) {
            gFileMgr->UpdateItemDeleting(path, 1, 1);
            return 0;
        }
        return gHandleMgr != nullptr && gHandleMgr->DeleteFile(path) ? 0 : vt_err::kGeneric;
    }
    if (gZOZEvizo != nullptr && gZOZEvizo->IsTeamFolder(path)) {
        VTCloud_Alert("You don't have permission to delete :%s", path);
        return vt_err::kAccessDenied;
    }
    {
        // Programs rely on a folder removal failing while the folder has content; nothing of the
        // content may go with it.
        Listing list;
        list.Read(path);
        for (uint64_t i = 0; i < list.count; ++i) {
            const _CLOUDFILEINFO& child = list.items[i];
            std::string childPath = ChildPath(path, child.name);
            if (child.deleting == 0 && !LocalOnly(childPath.c_str(), child)) {
                TracePrintf(2, "[FileSys]Delete folder:%s, not empty:%s\n", path, child.name);
                return vt_err::kFolderNotEmpty;
            }
        }
    }
    if (!FileMgr::Tier1OnlyFolder(path)) {
        if ((flags & kCloudNow) == 0) {
            if ((flags & kNoCloudTask) != 0) {
                gFileMgr->UpdateItemDeleting(path, 1, 1);
            } else {
                // A folder whose creation is still queued never reached the cloud: it leaves
                // nothing behind. Otherwise its row stays hidden until the cloud delete is done.
                const int queued = VTTS_WithdrawCloudCreation(path);
                const bool neverCreated = queued == VTTS_WITHDRAW_TAKEN_BACK;
                gFileMgr->ForgetDeletedItem(path, true, !neverCreated,
                                            (queued & VTTS_WITHDRAW_IN_PROGRESS) != 0);
            }
            RefreshContainer(path);
            return 0;
        }
        rc = VTFileSys_CloudDelete(path);
        if (rc != 0) return rc;
    }
    // Local-only children go with their folder.
    Listing list;
    list.Read(path);
    for (uint64_t i = 0; i < list.count; ++i) {
        std::string childPath = ChildPath(path, list.items[i].name);
        if (IsFolder(list.items[i])) {
            VTFileSys_Delete(childPath.c_str(), kCloudNow);
        } else {
            gFileMgr->DeleteFileCacheItem(childPath.c_str(), list.items[i].syncedOffset);
            gFileMgr->DeleteItem(childPath.c_str(), 1);
        }
    }
    gFileMgr->DeleteItem(path, 1);
    return 0;
}

unsigned int VTFileSys_CloudDelete(const char* path) {
    if (path == nullptr || gFileMgr == nullptr) return vt_err::kGeneric;
    _CLOUDFILEINFO info{};
    if (!RowOf(path, &info)) return vt_err::kNotFound;
    return VTFileSys_CloudDeleteItem(path, IsFolder(info));
}

unsigned int VTFileSys_CloudDeleteItem(const char* path, bool isFolder) {
    if (path == nullptr || gFileMgr == nullptr) return vt_err::kGeneric;
    if (!SignedIn()) return vt_err::kAccessDenied;
    const unsigned int rc = VTFileSys_SendOwnDelete(path, isFolder, [&] {
        return isFolder ? gZOZEvizo->DeleteDir(path, kLongTimeoutSec)
                        : gZOZEvizo->DeleteFile(path, kLongTimeoutSec);
    });
    if (rc == 0) {
        // Only the hidden row of the deleted item; a new item that took the name stays.
        gFileMgr->DeleteHiddenItem(path, isFolder);
        return 0;
    }
    _CLOUDFILEINFO info{};
    const bool hidden = RowOf(path, &info) && info.deleting != 0 && IsFolder(info) == isFolder;
    // Offline: the delete waits for the service; the item stays deleted here.
    if (rc == vt_err::kOffline) return rc;
    switch (rc) {
        case vt_err::kAccessDenied:
            VTCloud_Alert("Sorry, you don't have permission to delete:%s", path);
            break;
        case vt_err::kFolderNotEmpty:
            VTCloud_Alert("Sorry, Failed to delete a non-empty folder:%s", path);
            break;
        case vt_err::kDeleteTeamFolder:
        case vt_err::kDeleteShared:
            VTCloud_Alert(
                "Sorry, It is not allowed to delete a file/folder that is being shard with other "
                "people:%s",
                path);
            break;
        default:
            VTCloud_Alert("Sorry, Failed to delete :%s, %x", path, rc);
            break;
    }
    if (hidden) gFileMgr->UpdateItemDeleting(path, 0, 1);
    RefreshContainer(path);
    // The item is back on the volume; the caller learns that the delete did not happen.
    return rc;
}

// ---- Moving -----------------------------------------------------------------------------------

unsigned int VTFileSys_Move(const char* from, const char* to) {
    if (from == nullptr || to == nullptr || gFileMgr == nullptr) return vt_err::kGeneric;
    const size_t toLength = strlen(to);
    if (toLength > 0 && to[toLength - 1] == ' ') {
        VTCloud_Alert("The new name has extra space:%s", to);
        return vt_err::kAccessDenied;
    }
    _CLOUDFILEINFO src{};
    if (!RowOf(from, &src)) return vt_err::kNotFound;
    unsigned int rc = VTFileSys_TestContainerPerm(from, kPermDeleteOrMove, true);
    if (rc != 0) {
        VTCloud_Alert("You don't have permission to move:%s", from);
        return rc;
    }
    rc = VTFileSys_TestContainerPerm(to, kPermCreateInside, false);
    if (rc != 0) {
        VTCloud_Alert("You don't have permission to move to:%s", from);
        return rc;
    }
    int result = 0;
    if (!IsFolder(src)) {
        return gFileMgr->MoveFile(from, to, 1, &result, false) ? 0 : vt_err::kGeneric;
    }
    if (gZOZEvizo != nullptr && gZOZEvizo->IsTeamFolder(from)) {
        VTCloud_Alert("You don't have permission to delete :%s", from);
        return vt_err::kAccessDenied;
    }
    if (src.uploading == 0 && WOSTraceCounterGet(VT_FLAG_OFFLINE) != 0) {
        VTCloud_Alert("Operation is not allowed in offline mode");
        return 0;
    }
    Listing list;
    list.Read(from);
    bool allGone = true;
    for (uint64_t i = 0; i < list.count; ++i) {
        std::string childPath = ChildPath(from, list.items[i].name);
        if (list.items[i].deleting == 0 && !LocalOnly(childPath.c_str(), list.items[i])) {
            allGone = false;
        }
    }
    if (list.count == 0) {
        if (IsRename(from, to)) {
            return gFileMgr->MoveFile(from, to, 1, &result, true) ? 0 : vt_err::kGeneric;
        }
        rc = VTFileSys_RecurMoveFolder(from, to);
    } else if (allGone) {
        return gFileMgr->MoveFile(from, to, 1, &result, false) ? 0 : vt_err::kGeneric;
    } else {
        if (HasUploadingFile(from)) {
            gFileMgr->DeleteItem(to, 1);
            gFileMgr->UpdateItemDeleting(from, 0, 1);
            return vt_err::kAccessDenied;
        }
        if (IsRename(from, to)) {
            const auto send = [&] { return gZOZEvizo->Move(from, to, kLongTimeoutSec); };
            rc = SignedIn() ? VTFileSys_SendOwnMove(from, to, send) : vt_err::kAccessDenied;
            if (rc != 0) rc = VTFileSys_RecurMoveFolder(from, to);
        } else {
            rc = VTFileSys_RecurMoveFolder(from, to);
        }
    }
    if (rc != 0) {
        gFileMgr->DeleteItem(to, 1);
        gFileMgr->UpdateItemDeleting(from, 0, 1);
        return rc;
    }
    gFileMgr->DeleteItem(from, 1);
    gFileMgr->UpdateItemUploading(to, 0, 1);
    std::string parent = ParentOf(from);
    if (!parent.empty()) VTFileSys_RefreshDir(parent.c_str(), kListTimeoutSec);
    VTFileSys_RefreshDir(to, kListTimeoutSec);
    return 0;
}

unsigned int VTFileSys_ReplaceFile(const char* from, const char* to, bool* handled) {
    *handled = false;
    if (from == nullptr || to == nullptr || gFileMgr == nullptr || gHandleMgr == nullptr) {
        return vt_err::kGeneric;
    }
    const size_t toLength = strlen(to);
    // Refusals (a blank at the end, permissions) are the general path's to explain.
    if (toLength > 0 && to[toLength - 1] == ' ') return vt_err::kGeneric;
    if (VTFileSys_TestContainerPerm(from, kPermDeleteOrMove, true) != 0 ||
        VTFileSys_TestContainerPerm(to, kPermDeleteOrMove, true) != 0 ||
        VTFileSys_TestContainerPerm(to, kPermCreateInside, false) != 0) {
        return vt_err::kGeneric;
    }
    bool ok = gHandleMgr->ReplaceFile(from, to, handled);
    if (!*handled) {
        // A source whose content the service alone holds is fetched first: only content held
        // here in full can take the name in one step, and the general path leaves the name
        // missing (or, when the cloud move fails, gone) while it deletes the target and moves.
        _CLOUDFILEINFO src{};
        if (RowOf(from, &src) && !IsFolder(src) && src.deleting == 0 &&
            src.syncedOffset < src.size && src.size <= kFetchBeforeReplaceLimit) {
            VTFileSys_SyncFile(from);
            ok = gHandleMgr->ReplaceFile(from, to, handled);
            // Not fetched while the service is reachable: the rename fails with both files
            // as they were. (Offline, the general path queues the move.)
            if (!*handled && WOSTraceCounterGet(VT_FLAG_OFFLINE) == 0 && RowOf(from, &src) &&
                src.syncedOffset < src.size) {
                TracePrintf(1, "[FileSys]Replace:%s-->%s, content not fetched\n", from, to);
                *handled = true;
                return vt_err::kGeneric;
            }
        }
    }
    return ok ? 0 : vt_err::kGeneric;
}

unsigned int VTFileSys_ReplaceEmptyFolder(const char* from, const char* to, bool* handled) {
    *handled = false;
    if (from == nullptr || to == nullptr || gFileMgr == nullptr || !SignedIn() ||
        strcasecmp(from, to) == 0 || !IsRename(from, to) ||
        WOSTraceCounterGet(VT_FLAG_OFFLINE) != 0) {
        return vt_err::kGeneric;
    }
    _CLOUDFILEINFO src{};
    _CLOUDFILEINFO dst{};
    if (!RowOf(from, &src) || !RowOf(to, &dst) || !IsFolder(src) || !IsFolder(dst) ||
        src.deleting != 0 || dst.deleting != 0) {
        return vt_err::kGeneric;
    }
    // Both must be folders the service holds now; anything pending is the general path's.
    for (const auto& [path, row] : {std::pair{from, &src}, std::pair{to, &dst}}) {
        if (row->uploading != 0 || row->newFile != 0 || FileMgr::Tier1OnlyFolder(path) ||
            (gZOZEvizo != nullptr && gZOZEvizo->IsTeamFolder(path))) {
            return vt_err::kGeneric;
        }
    }
    if (VTFileSys_TestContainerPerm(from, kPermDeleteOrMove, true) != 0 ||
        VTFileSys_TestContainerPerm(to, kPermDeleteOrMove, true) != 0 || HasUploadingFile(from)) {
        return vt_err::kGeneric;
    }
    *handled = true;
    // Only an empty folder is replaced; content added on another device counts too.
    VTFileSys_RefreshDir(to, kListTimeoutSec);
    {
        Listing list;
        list.Read(to);
        for (uint64_t i = 0; i < list.count; ++i) {
            if (list.items[i].deleting == 0) return vt_err::kFolderNotEmpty;
        }
        // A delete still on its way to the service would take the moved content's item of
        // the same name: the general path waits for it.
        if (list.count != 0) {
            *handled = false;
            return vt_err::kGeneric;
        }
    }
    TracePrintf(2, "[FileSys]Replace folder:%s-->%s\n", from, to);
    // The catalogue keeps the target's row all along, so the name never goes missing here; the
    // service cannot replace, so its empty folder goes first and comes back if the move fails.
    unsigned int rc = VTFileSys_SendOwnDelete(
        to, true, [&] { return gZOZEvizo->DeleteDir(to, kLongTimeoutSec); });
    if (rc != 0) return rc;
    rc =
        VTFileSys_SendOwnMove(from, to, [&] { return gZOZEvizo->Move(from, to, kLongTimeoutSec); });
    if (rc != 0) {
        TracePrintf(1, "[FileSys]Replace folder:%s-->%s, move failed:%x\n", from, to, rc);
        if (gZOZEvizo->CreateDir(to, kLongTimeoutSec) != 0) {
            VTTS_AddDefaultTask("MKCOL", to, "", "");
        }
        return rc;
    }
    // The moved content shows under the target before the source's rows go.
    VTFileSys_RefreshDir(to, kListTimeoutSec);
    gFileMgr->DeleteItem(from, 1);
    RefreshContainer(from);
    return 0;
}

unsigned int VTFileSys_RecurMoveFolder(const char* from, const char* to) {
    if (from == nullptr || to == nullptr || gFileMgr == nullptr) return vt_err::kGeneric;
    if (FileMgr::Tier1OnlyFolder(from)) return RecurMoveFolderFromTemp(from, to);
    {
        Listing list;
        list.Read(from);
        for (uint64_t i = 0; i < list.count; ++i) {
            if (ChildBlocksMove(from, list.items[i])) return vt_err::kAccessDenied;
        }
    }
    unsigned int rc = vt_err::kGeneric;
    for (int i = 0; i < kCloudAttempts && rc != 0; ++i) rc = VTFileSys_CreateDir(to, kCloudNow);
    if (rc != 0) return rc;
    if (!SignedIn()) return vt_err::kAccessDenied;
    int retries = 0;
    for (;;) {
        rc = gZOZEvizo->MoveFolderFiles(from, to, 1, kRecurMoveTimeoutSec);
        if (rc == vt_err::kContinueNeeded) continue;
        if (rc == vt_err::kGeneric && ++retries < kCloudAttempts) continue;
        break;
    }
    if (rc != 0) {
        VTFileSys_Delete(to, kCloudNow);
        return rc;
    }
    rc = vt_err::kGeneric;
    for (int i = 0; i < kCloudAttempts && rc != 0; ++i) {
        rc = VTFileSys_RefreshDir(from, kLongTimeoutSec);
    }
    if (rc != 0) return rc;
    Listing list;
    list.Read(from);
    for (uint64_t i = 0; i < list.count; ++i) {
        const _CLOUDFILEINFO& child = list.items[i];
        std::string src = ChildPath(from, child.name);
        if (child.deleting == 0 && IsFolder(child) && !FileMgr::Tier1OnlyFolder(src.c_str())) {
            std::string dst = ChildPath(to, child.name);
            rc = VTFileSys_RecurMoveFolder(src.c_str(), dst.c_str());
            if (rc != 0) return rc;
        } else {
            VTFileSys_Delete(src.c_str(), 0);
        }
    }
    VTFileSys_Delete(from, kCloudNow);
    return 0;
}

unsigned int VTFileSys_RevertMove(const char* from, const char* to) {
    if (from == nullptr || to == nullptr || gFileMgr == nullptr) return 0;
    gFileMgr->UpdateItemDeleting(from, 0, 1);
    gFileMgr->DeleteItem(to, 1);
    ForceRefreshParent(to);
    ForceRefreshParent(from);
    return 0;
}

unsigned int VTFileSys_Exchange(const char*, const char*) {
    return vt_err::kGeneric;
}

// ---- Refresh and content ----------------------------------------------------------------------

unsigned int VTFileSys_ForceRefresh(const char* path) {
    _CLOUDFILEINFO info{};
    unsigned int rc = VTFileSys_GetCloudFileInfo(path, &info);
    if (rc != 0) return rc;
    if (!IsFolder(info)) {
        VTFileSys_SyncFile(path);
        return 0;
    }
    uint64_t count = 0;
    _CLOUDFILEINFO* items = VTFileSys_ListDir(path, &count, kForceRefreshListFlags);
    for (uint64_t i = 0; i < count; ++i) {
        if (items[i].deleting != 0) {
            gFileMgr->DeleteItem(ChildPath(path, items[i].name).c_str(), 1);
        }
    }
    VTMem_Free(items);
    return VTFileSys_RefreshDir(path, kLongTimeoutSec);
}

int VTFileSys_SyncFile(const char* path) {
    if (path == nullptr || gFileMgr == nullptr || gHandleMgr == nullptr) return 1;
    _CLOUDFILEINFO info{};
    if (!RowOf(path, &info)) {
        ForceRefreshParent(path);
        if (!RowOf(path, &info)) return 1;
    }
    if (IsFolder(info) || info.uploading != 0 || info.deleting != 0 || info.newFile != 0 ||
        info.dirty != 0) {
        return 1;
    }
    DWORD handle = gHandleMgr->CreateFile(path, kAccessRead, kSyncShareMode, kDispOpenForRead, 0,
                                          nullptr, false, false);
    if (handle != 0) {
        gHandleMgr->Sync(handle);
        gHandleMgr->CloseFile(handle);
    }
    return 1;
}

bool VTFileSys_SetLastModifyTime(const char* path, uint64_t milliseconds) {
    if (path == nullptr || gFileMgr == nullptr) return false;
    if (!gFileMgr->UpdateFileLastUpdateTime(path, milliseconds)) return false;
    char* name = WOSGetFileCacheName(path, FALSE);
    if (name != nullptr) {
        const time_t seconds = static_cast<time_t>(milliseconds / kMsPerSecond);
        const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
        utimes(name, times);
        VTMem_Free(name);
    }
    return true;
}

uint64_t VTFileSys_GetLastModifyTime(const char* path) {
    if (path == nullptr) return 0;
    char* name = WOSGetFileCacheName(path, FALSE);
    if (name == nullptr) return 0;
    struct stat st {};
    const bool found = stat(name, &st) == 0;
    VTMem_Free(name);
    if (!found) return 0;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * kMsPerSecond +
           static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

bool VTFileSys_AddOrUpdateFileItem(const char* path, const char* etag, uint64_t createTime,
                                   uint64_t lastUpdate, uint64_t attributes, uint64_t size) {
    if (gFileMgr == nullptr || path == nullptr) return false;
    if (!gFileMgr->AddOrUpdateFileItem(path, etag, createTime, lastUpdate, attributes, size, 1, 0)) {
        return false;
    }
    // A row the call inserted has no times yet: callers record exactly these (the attached
    // folders compare them later), so they are written now.
    _CLOUDFILEINFO row{};
    if (gFileMgr->GetCloudFileInfo(path, &row) &&
        (row.lastModified != lastUpdate || row.createTime != createTime) && row.dirty == 0 &&
        row.newFile == 0 && row.uploading == 0) {
        return gFileMgr->UpdateFileItem(path, etag, createTime, lastUpdate, attributes, size, 1, 0);
    }
    return true;
}

uint64_t VTFileSys_GetDirContentHash(const char* path) {
    Listing list;
    list.Read(path);
    uint64_t h = 0;
    for (uint64_t i = 0; i < list.count; ++i) {
        const _CLOUDFILEINFO& item = list.items[i];
        if (item.deleting != 0) continue;
        uint64_t nameHash = 0;
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(item.name); *p != 0;
             ++p) {
            nameHash = nameHash * kNameHashMultiplier + static_cast<uint64_t>(tolower(*p));
        }
        h += nameHash;
        std::string childPath = ChildPath(path, item.name);
        if (item.name[0] != '.' && (!IsFolder(item) || LocalOnly(childPath.c_str(), item))) {
            h += item.size + item.lastModified;
        }
    }
    return h;
}

bool VTFileSys_IsTier1(const char* path) {
    return FileMgr::Tier1OnlyFile(path);
}

bool VTFileSys_ResetFile(const char* path) {
    return gFileMgr != nullptr && gFileMgr->PurgeFileCacheItem(path);
}

// ---- Open files -------------------------------------------------------------------------------

DWORD VTFileSys_CreateFile(const char* path, uint64_t access, uint64_t shareMode,
                           uint64_t disposition, uint64_t flags, int* created, bool deleteIntent,
                           bool shareWithWriters) {
    if (created != nullptr) *created = 0;
    if (path == nullptr || gHandleMgr == nullptr) return 0;
    if (disposition == kDispCreateNew &&
        VTFileSys_TestContainerPerm(path, kPermCreateInside, false) != 0) {
        VTCloud_Alert("You don't have permission to create file:%s", path);
        return 0;
    }
    return gHandleMgr->CreateFile(path, access, shareMode, disposition, flags, created,
                                  deleteIntent, shareWithWriters);
}

void VTFileSys_CloseFile(DWORD handle) {
    if (gHandleMgr != nullptr) gHandleMgr->CloseFile(handle);
}

bool VTFileSys_ReadFile(DWORD handle, void* buffer, DWORD size, DWORD* bytesRead, uint64_t offset,
                        bool forPreview) {
    return gHandleMgr != nullptr &&
           gHandleMgr->ReadFile(handle, buffer, size, bytesRead, offset, forPreview);
}

bool VTFileSys_WriteFile(DWORD handle, const void* buffer, DWORD size, DWORD* bytesWritten,
                         uint64_t offset) {
    return gHandleMgr != nullptr &&
           gHandleMgr->WriteFile(handle, buffer, size, bytesWritten, offset);
}

bool VTFileSys_SetAllocationSize(DWORD handle, uint64_t size) {
    return gHandleMgr != nullptr && gHandleMgr->SetAllocationSize(handle, size);
}
