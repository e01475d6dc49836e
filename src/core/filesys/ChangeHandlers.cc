// The change feed's effect on this client: catalogue rows, cache files and the drive's view.
#include "core/filesys/ChangeHandlers.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/cloud/CatalogueSink.h"
#include "core/cloud/ChangeFeed.h"
#include "core/cloud/ChannelNames.h"
#include "core/cloud/CloudHooks.h"
#include "core/cloud/FileCacheName.h"
#include "core/filesys/BackgroundLoops.h"
#include "core/filesys/FileCtrlBlock.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/trace/Trace.h"

bool VTFileSys_HandleRemoteCommand(const char* command, const char* parameter, std::string* reply);
void VTFileSys_StartCmdChannel();
void VTFileSys_OfferPackage(const char* version, const char* file);

namespace {
constexpr unsigned int kRefreshTimeOutSec = 120;
constexpr int kRefreshAttempts = 3;
// The echo of an own upload or move arrives within a few polls; a note older than this is
// forgotten.
constexpr uint64_t kOwnNoteMemoryMs = 10 * 60 * 1000;
constexpr size_t kMaxOwnNotes = 4096;

struct OwnUpload {
    std::string path;
    uint64_t size;
    uint64_t tick;
};

struct OwnMove {
    std::string from;
    std::string to;
    uint64_t tick;
};

struct OwnDelete {
    std::string path;
    bool folder;
    uint64_t tick;
};

struct ChangeState {
    std::mutex lock;
    std::deque<OwnUpload> ownUploads;
    std::deque<OwnMove> ownMoves;
    std::deque<OwnDelete> ownDeletes;
    // Changes put off until their row is idle: path → action.
    std::map<std::string, std::string> deferred;
    // Paths of put-off changes whose files were closed since: looked at again without waiting
    // for the feed to bring anything more.
    std::set<std::string> closed;
    // Folders re-listed in the current batch.
    uint64_t batchTick = 0;
    std::set<std::string> refreshed;
    std::string endReason;
};
ChangeState& State() {
    static ChangeState state;
    return state;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string Child(const std::string& folder, const char* name) {
    return (folder == "/" ? std::string() : folder) + "/" + name;
}

bool IsFolderRow(const _CLOUDFILEINFO& row) {
    return (row.attributes & kCloudAttrFolder) != 0;
}

bool Row(const std::string& path, _CLOUDFILEINFO* row) {
    return gFileMgr != nullptr && gFileMgr->GetCloudFileInfo(path.c_str(), row);
}

// True when the folder or anything below it has local work pending.
bool TreeIsBusy(const std::string& folder) {
    uint64_t count = 0;
    _CLOUDFILEINFO* items = gFileMgr->ListDir(folder.c_str(), &count);
    bool busy = false;
    for (uint64_t i = 0; i < count && !busy; ++i) {
        const std::string child = Child(folder, items[i].name);
        busy = IsFolderRow(items[i]) ? TreeIsBusy(child) : RowIsBusy(child.c_str(), items[i]);
    }
    VTMem_Free(items);
    return busy;
}

bool PathIsBusy(const std::string& path) {
    _CLOUDFILEINFO row{};
    if (!Row(path, &row)) return false;
    if (IsFolderRow(row)) return row.deleting != 0 || row.uploading != 0 || TreeIsBusy(path);
    return RowIsBusy(path.c_str(), row);
}

// The action of a row a listing kept because the file was open while its item was gone.
constexpr const char* kKeptWhileBusy = "gone";
// The action of a file a listing showed in another version while it was busy.
constexpr const char* kNewVersion = "newversion";

void Defer(const std::string& path, const char* action) {
    TracePrintf(2, "[FileChange]%s put off, the file is in use:%s\n", action, path.c_str());
    std::lock_guard<std::mutex> hold(State().lock);
    State().deferred[Lower(path)] = action;
}

// Marks a file's cached content as no longer current (its next open downloads it again) and
// tells the kernel to forget what it holds of it. Never for a busy row.
void MarkUncached(const std::string& path) {
    _CLOUDFILEINFO row{};
    if (!Row(path, &row) || IsFolderRow(row) || RowIsBusy(path.c_str(), row)) return;
    if (gFileMgr->PurgeFileCacheItem(path.c_str())) ResetCloudInfoCache(path.c_str());
    VTFileSys_FolderChanged(path.c_str());
}

// Moves one file's cache and row to `to`; an existing idle row at `to` is replaced.
void MoveFileCache(const std::string& from, const _CLOUDFILEINFO& row, const std::string& to) {
    char* fromName = WOSGetFileCacheName(from.c_str(), FALSE);
    char* toName = WOSGetFileCacheName(to.c_str(), FALSE);
    bool moved = fromName != nullptr && toName != nullptr &&
                 (GetFileAttributes(fromName) == INVALID_FILE_ATTRIBUTES ||
                  ::MoveFile(fromName, toName));
    VTMem_Free(fromName);
    VTMem_Free(toName);
    if (moved) {
        moved = gFileMgr->MoveFileRecord(&row, to.c_str());
        if (moved) gFileMgr->DeleteItem(from.c_str(), 1);
    }
    if (!moved) {
        if (VTFileSys_IsOfflined(to.c_str())) {
            VTFileSys_SyncFile(to.c_str());
        } else {
            MarkUncached(to);
        }
    }
}

// Moves the cached content of a folder's files (and, recursively, its sub-folders) to the
// target folder. Busy rows stay where they are; their targets are only marked uncached.
void HadleMoveFolderCache(const std::string& source, const std::string& target, bool recursive) {
    uint64_t count = 0;
    _CLOUDFILEINFO* items = gFileMgr->ListDir(source.c_str(), &count);
    if (count == 0) {
        VTMem_Free(items);
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const std::string from = Child(source, items[i].name);
        const std::string to = Child(target, items[i].name);
        if (IsFolderRow(items[i])) {
            if (recursive) HadleMoveFolderCache(from, to, true);
            continue;
        }
        if (RowIsBusy(from.c_str(), items[i]) || PathIsBusy(to)) {
            MarkUncached(to);
            continue;
        }
        MoveFileCache(from, items[i], to);
    }
    VTMem_Free(items);
}

// A renamed or moved item: its cache goes along unless either side is busy.
void HadleRenameCache(const std::string& from, const std::string& to) {
    _CLOUDFILEINFO row{};
    if (from.empty() || to.empty() || !Row(from, &row)) return;
    if (PathIsBusy(from) || PathIsBusy(to)) {
        // An editor's save (rename to a backup name, write a new file under the old name) must
        // not have its content carried off by the echo of that rename.
        MarkUncached(to);
        return;
    }
    if (IsFolderRow(row)) {
        HadleMoveFolderCache(from, to, true);
        return;
    }
    MoveFileCache(from, row, to);
}

void ForgetTree(const std::string& folder) {
    uint64_t count = 0;
    _CLOUDFILEINFO* items = gFileMgr->ListDir(folder.c_str(), &count);
    for (uint64_t i = 0; i < count; ++i) {
        const std::string child = Child(folder, items[i].name);
        if (IsFolderRow(items[i])) {
            ForgetTree(child);
        } else {
            gFileMgr->DeleteFileCacheItem(child.c_str(), items[i].syncedOffset);
        }
        gFileMgr->DeleteItem(child.c_str(), 1);
    }
    VTMem_Free(items);
}

// Notes of the client's own requests (uploads, moves, deletes). A note is made before its request goes
// out, forgotten when the request failed, and used up by the first echo it explains.
template <class Note>
void AddNote(std::deque<Note>& notes, Note note) {
    std::lock_guard<std::mutex> hold(State().lock);
    if (notes.size() >= kMaxOwnNotes) notes.pop_front();
    notes.push_back(std::move(note));
}

// Uses up the oldest live note that `matches` (expired ones are dropped first). True when one
// was found.
template <class Note, class Match>
bool TakeNote(std::deque<Note>& notes, Match matches) {
    std::lock_guard<std::mutex> hold(State().lock);
    const uint64_t now = GetTickCount();
    while (!notes.empty() && now - notes.front().tick > kOwnNoteMemoryMs) notes.pop_front();
    for (auto it = notes.begin(); it != notes.end(); ++it) {
        if (!matches(*it)) continue;
        notes.erase(it);
        return true;
    }
    return false;
}

// Forgets the newest note that `matches`: the one its failed request had made.
template <class Note, class Match>
void ForgetNote(std::deque<Note>& notes, Match matches) {
    std::lock_guard<std::mutex> hold(State().lock);
    for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
        if (!matches(*it)) continue;
        notes.erase(std::next(it).base());
        return;
    }
}

// True when an upload of the path by this client awaits its echo (the note stays).
bool AwaitsOwnUploadEcho(const std::string& path) {
    std::lock_guard<std::mutex> hold(State().lock);
    for (const OwnUpload& note : State().ownUploads) {
        if (strcasecmp(note.path.c_str(), path.c_str()) == 0) return true;
    }
    return false;
}

// True (and the note used up) when this client's own upload of the path explains the change.
bool TakeOwnUpload(const std::string& path) {
    _CLOUDFILEINFO row{};
    const bool haveRow = Row(path, &row);
    return TakeNote(State().ownUploads, [&](const OwnUpload& note) {
        // The row's cache must still hold what was sent; a change of size means another writer.
        return strcasecmp(note.path.c_str(), path.c_str()) == 0 &&
               !(haveRow && row.syncedOffset != 0 && row.size != note.size);
    });
}

// True (and the note used up) when this client moved `from` to `to` itself: the catalogue and the
// cache already show the move, and whatever now lies at `from` is a newer, unrelated item.
bool TakeOwnMove(const std::string& from, const std::string& to) {
    return TakeNote(State().ownMoves, [&](const OwnMove& note) {
        return strcasecmp(note.from.c_str(), from.c_str()) == 0 &&
               strcasecmp(note.to.c_str(), to.c_str()) == 0;
    });
}

// True (and the note used up) when this client deleted the item itself: whatever now lies at
// the path is a newer item, created here after the delete.
bool TakeOwnDelete(const std::string& path, bool folder) {
    return TakeNote(State().ownDeletes, [&](const OwnDelete& note) {
        return note.folder == folder && strcasecmp(note.path.c_str(), path.c_str()) == 0;
    });
}

// True when the change was this client's own upload.
bool UpdateFile(const std::string& path, uint64_t batchTick) {
    TracePrintf(3, "[FileChange]updatefile:%s \n", path.c_str());
    if (TakeOwnUpload(path)) {
        TracePrintf(3, "[FileChange]own upload, nothing to do:%s\n", path.c_str());
        return true;
    }
    if (PathIsBusy(path)) {
        Defer(path, "updatefile");
        // The service may announce an upload before the client has heard back from it: an
        // own change of a file this client is uploading is that upload.
        _CLOUDFILEINFO row{};
        return Row(path, &row) && row.uploading != 0;
    }
    RefreshParentFolder(path.c_str(), batchTick);
    if (PathIsBusy(path)) {
        Defer(path, "updatefile");
        return false;
    }
    if (VTFileSys_IsOfflined(path.c_str())) {
        MarkUncached(path);
        VTFileSys_SyncFile(path.c_str());
    } else {
        MarkUncached(path);
    }
    return false;
}

std::string SecondPath(const std::string& path, const std::string& text) {
    if (text.rfind("^^", 0) == 0) return Child(ParentOf(path), text.c_str() + 2);
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return {};
    std::string second = text.substr(colon + 1);
    if (second.empty() || second[0] != '/') second.insert(0, "/");
    return second;
}

// Tells the attached folders of a change of this user's own. The echo of this client's own
// upload is not passed on: the attached folder it came from (or the drive edit copied down after
// the upload) holds that content already.
void NotifyAttachedFolders(const char* action, const std::string& path, const std::string& second,
                           bool ownUploadEcho) {
    if (action == nullptr) return;
    const VTAttachedFolderHooks hooks = VTFileSys_GetAttachedFolderHooks();
    const std::string a = action;
    if (a == "setperm") return;
    if (a == "restore" || a == "copyfolderfiles") {
        if (hooks.onFileChanged != nullptr) hooks.onFileChanged(path.c_str());
        if (a == "restore") return;
    }
    if (hooks.onCloudFileChanged == nullptr || (a == "updatefile" && ownUploadEcho)) return;
    if (a == "rename" || a == "movefile" || a == "movefolderfiles") {
        // The new name first, the old one second.
        if (!second.empty()) hooks.onCloudFileChanged(second.c_str(), 1, action, path.c_str());
        return;
    }
    hooks.onCloudFileChanged(path.c_str(), 0, action, second.c_str());
}

// A change naming a command-like item is not applied: such a name never enters the catalogue.
// The folders of its plain paths are re-listed instead, so an item renamed to such a name still
// leaves its old name (the listing skips the new one).
bool FileChangeHook(const char* action, const char* path, const char* changeText,
                    uint64_t batchTick, bool notify) {
    if (path == nullptr) return false;
    std::string first = path;
    if (first.empty() || first[0] != '/') first.insert(0, "/");
    const std::string second = SecondPath(first, changeText != nullptr ? changeText : "");
    if (IsDriveChannelName(first) || IsDriveChannelName(second)) {
        TracePrintf(1, "[FileChange]command-like name skipped:%s %s %s\n",
                    action != nullptr ? action : "", first.c_str(), second.c_str());
        for (const std::string& plain : {first, second}) {
            if (!plain.empty() && !IsDriveChannelName(plain)) {
                RefreshParentFolder(plain.c_str(), batchTick);
            }
        }
        return false;
    }
    const bool echo = ProcessSelfFileChange(action, path, changeText, batchTick, notify);
    if (notify) NotifyAttachedFolders(action, first, second, echo);
    return echo;
}

void RefreshFolderHook(const char* folder, const char*) {
    if (folder == nullptr || IsDriveChannelName(folder)) {
        TracePrintf(1, "[FileChange]command-like folder not re-listed:%s\n",
                    folder != nullptr ? folder : "");
        return;
    }
    VTTS_AddAsyncTask("DIR", folder, nullptr, nullptr);
}

// A listing saw another version of a cached file: an idle file is fetched again at its next
// open; a busy one is looked at once it is idle (the local edit of a dirty one wins).
void ContentChangedHook(const char* path) {
    if (path == nullptr || gFileMgr == nullptr) return;
    const std::string file = path;
    // The client's own upload (or the time set after it) makes a version of its own: the cache
    // already holds that content.
    if (AwaitsOwnUploadEcho(file)) return;
    if (PathIsBusy(file)) {
        Defer(file, kNewVersion);
        return;
    }
    TracePrintf(2, "[FileChange]new version listed, cache dropped:%s\n", path);
    MarkUncached(file);
    if (VTFileSys_IsOfflined(path)) VTTS_AddDefaultTask("SYNCFILEITEM", path, "", "");
}

// A listing kept the row of a file in use whose item is gone: once the file is idle, its
// folder is listed again, which drops the row if the item is still gone.
void BusyItemKeptHook(const char* path) {
    if (path != nullptr) Defer(path, kKeptWhileBusy);
}

// Looks at one put-off change of a file that is idle now. `fromFeed`: a batch of the feed
// settles it, whose echoes came first; otherwise (after a close) the echo of the client's own
// upload may still be on its way and keeps its note.
void SettleDeferred(const std::string& path, const std::string& action, uint64_t batchTick,
                    bool fromFeed) {
    // The file is idle again: its own upload (if any) is done, the cloud holds the newest
    // content; look at the folder and the file once more.
    _CLOUDFILEINFO row{};
    if (!Row(path, &row)) return;
    if (action == "updatefile") {
        // An upload of this client went after the change: the cloud holds what the cache holds.
        if (!fromFeed && AwaitsOwnUploadEcho(path)) return;
        if (!TakeOwnUpload(path)) {
            RefreshParentFolder(path.c_str(), batchTick);
            MarkUncached(path);
        }
    } else if (action == kNewVersion) {
        if (!AwaitsOwnUploadEcho(path)) {
            RefreshParentFolder(path.c_str(), batchTick);
            MarkUncached(path);
        }
    } else {
        RefreshParentFolder(path.c_str(), batchTick);
    }
}

void BatchDoneHook(uint64_t batchTick) {
    ProcessDeferredChanges(batchTick);
    VTFileSys_OnChangeLogProcessed();
}
}  // namespace

bool RowIsBusy(const char* path, const _CLOUDFILEINFO& row) {
    if (row.dirty != 0 || row.uploading != 0 || row.newFile != 0 || row.deleting != 0) return true;
    if (row.runtimeData >= static_cast<uintptr_t>(kFirstBlockIdentity)) return true;
    return path != nullptr && VTTS_HasDefaultUploadTask(path) != 0;
}

unsigned int VTFileSys_SendOwnUpload(const char* path, uint64_t size,
                                     const std::function<unsigned int()>& send) {
    if (path == nullptr) return send();
    AddNote(State().ownUploads, OwnUpload{path, size, GetTickCount()});
    const unsigned int rc = send();
    if (rc != 0) {
        ForgetNote(State().ownUploads,
                   [&](const OwnUpload& note) { return note.path == path && note.size == size; });
    }
    return rc;
}

unsigned int VTFileSys_SendOwnMove(const char* from, const char* to,
                                   const std::function<unsigned int()>& send) {
    if (from == nullptr || to == nullptr) return send();
    AddNote(State().ownMoves, OwnMove{from, to, GetTickCount()});
    const unsigned int rc = send();
    if (rc != 0) {
        ForgetNote(State().ownMoves,
                   [&](const OwnMove& note) { return note.from == from && note.to == to; });
    }
    return rc;
}

unsigned int VTFileSys_SendOwnDelete(const char* path, bool isFolder,
                                     const std::function<unsigned int()>& send) {
    if (path == nullptr) return send();
    AddNote(State().ownDeletes, OwnDelete{path, isFolder, GetTickCount()});
    const unsigned int rc = send();
    if (rc != 0) {
        ForgetNote(State().ownDeletes, [&](const OwnDelete& note) {
            return note.path == path && note.folder == isFolder;
        });
    }
    return rc;
}

void RefreshFolder(const char* path, uint64_t batchTick) {
    if (path == nullptr || gFileMgr == nullptr) return;
    const std::string folder = path;
    {
        std::lock_guard<std::mutex> hold(State().lock);
        if (State().batchTick != batchTick) {
            State().batchTick = batchTick;
            State().refreshed.clear();
        }
        if (!State().refreshed.insert(Lower(folder)).second) return;
    }
    _CLOUDFILEINFO row{};
    if (folder != "/" && !Row(folder, &row)) {
        RefreshParentFolder(folder.c_str(), batchTick);
        // Never listed here: nothing of it is shown, nothing to refresh.
        if (!Row(folder, &row)) return;
    }
    unsigned int rc = 1;
    for (int i = 0; i < kRefreshAttempts && rc != 0; ++i) {
        rc = VTFileSys_RefreshDir(folder.c_str(), kRefreshTimeOutSec);
    }
    if (rc != 0) {
        if (folder != "/") gFileMgr->UpdateItemSyncedOffsetEx(folder.c_str(), 0, 1, 0);
        VTTS_AddAsyncTask("DIR", folder.c_str(), nullptr, nullptr);
        return;
    }
    VTFileSys_FolderChanged(folder.c_str());
}

void RefreshParentFolder(const char* path, uint64_t batchTick) {
    if (path == nullptr) return;
    RefreshFolder(ParentOf(path).c_str(), batchTick);
}

bool ProcessSelfFileChange(const char* action, const char* rawPath, const char* changeText,
                           uint64_t batchTick, bool notify) {
    if (action == nullptr || rawPath == nullptr || gFileMgr == nullptr) return false;
    (void)notify;  // attached folders come with their own engine
    std::string path = rawPath;
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    const std::string second = SecondPath(path, changeText != nullptr ? changeText : "");
    const std::string a = action;
    _CLOUDFILEINFO row{};
    const bool exists = Row(path, &row);

    if (a == "deletefile" || a == "deletefolder") {
        if (TakeOwnDelete(path, a == "deletefolder")) {
            TracePrintf(3, "[FileChange]own delete, nothing to do:%s\n", path.c_str());
            return false;
        }
        if (exists && PathIsBusy(path)) {
            // Local work on it wins; its upload puts it back.
            Defer(path, action);
        } else if (exists) {
            if (IsFolderRow(row)) {
                ForgetTree(path);
            } else {
                gFileMgr->DeleteFileCacheItem(path.c_str(), row.syncedOffset);
            }
            gFileMgr->DeleteItem(path.c_str(), 1);
            ResetCloudInfoCache(path.c_str());
            VTFileSys_FolderChanged(path.c_str());
        }
        RefreshParentFolder(path.c_str(), batchTick);
    } else if (a == "setperm") {
        RefreshFolder(path.c_str(), batchTick);
    } else if (a == "createdir" || a == "restore") {
        RefreshParentFolder(path.c_str(), batchTick);
    } else if (a == "rename" || a == "movefile" || a == "movefolderfiles") {
        if (!second.empty() && TakeOwnMove(path, second)) {
            TracePrintf(3, "[FileChange]own move, nothing to move:%s\n", path.c_str());
        } else {
            HadleRenameCache(path, second);
        }
        RefreshParentFolder(path.c_str(), batchTick);
        if (!second.empty()) {
            RefreshParentFolder(second.c_str(), batchTick);
            if (a == "movefolderfiles") RefreshFolder(second.c_str(), batchTick);
        }
    } else if (a == "copyfolderfiles") {
        // A copy leaves the source alone; what lies at the target is no longer current.
        const std::string target = second.empty() ? path : second;
        _CLOUDFILEINFO targetRow{};
        if (Row(target, &targetRow) && !IsFolderRow(targetRow)) MarkUncached(target);
        RefreshParentFolder(target.c_str(), batchTick);
        if (Row(target, &targetRow) && IsFolderRow(targetRow)) {
            RefreshFolder(target.c_str(), batchTick);
        }
    } else if (a == "updatefile") {
        return UpdateFile(path, batchTick);
    }
    return false;
}

void ProcessDeferredChanges(uint64_t batchTick) {
    std::map<std::string, std::string> waiting;
    {
        std::lock_guard<std::mutex> hold(State().lock);
        waiting.swap(State().deferred);
    }
    for (const auto& [path, action] : waiting) {
        if (PathIsBusy(path)) {
            std::lock_guard<std::mutex> hold(State().lock);
            State().deferred.emplace(path, action);
            continue;
        }
        SettleDeferred(path, action, batchTick, true);
    }
}

void VTFileSys_OnLastClose(const char* path) {
    if (path == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(State().lock);
        if (State().deferred.empty()) return;
        const std::string key = Lower(path);
        if (State().deferred.count(key) == 0) return;
        State().closed.insert(key);
    }
    // Closing must not wait for the service: the settle loop does the work.
    VTFileSys_WakeSettleLoop();
}

bool VTFileSys_SettleClosedFiles() {
    std::set<std::string> closed;
    {
        std::lock_guard<std::mutex> hold(State().lock);
        closed.swap(State().closed);
    }
    const uint64_t batchTick = GetTickCount();
    for (const std::string& path : closed) {
        std::string action;
        {
            std::lock_guard<std::mutex> hold(State().lock);
            auto it = State().deferred.find(path);
            if (it == State().deferred.end()) continue;
            action = it->second;
            State().deferred.erase(it);
        }
        if (PathIsBusy(path)) {
            // Opened again, or its edit is on the way up: the next close or batch looks again.
            std::lock_guard<std::mutex> hold(State().lock);
            State().deferred.emplace(path, action);
            continue;
        }
        SettleDeferred(path, action, batchTick, false);
    }
    return !closed.empty();
}

// ---- End of the session -------------------------------------------------------------------------

void VTFileSys_EndSession(const char* why) {
    {
        std::lock_guard<std::mutex> hold(State().lock);
        if (!State().endReason.empty()) return;
        State().endReason = why != nullptr && *why != '\0' ? why : "The session ended.\n";
    }
    // Nothing more goes out with a token the service no longer accepts; the task database keeps
    // every queued upload for the next sign-in.
    WOSTraceCounterSet(VT_FLAG_OFFLINE, 1);
    VTCloud_Alert("%s", why != nullptr ? why : "The session ended.\n");
}

std::string VTFileSys_SessionEndReason() {
    std::lock_guard<std::mutex> hold(State().lock);
    return State().endReason;
}

void VTFileSys_ResetSessionEnd() {
    std::lock_guard<std::mutex> hold(State().lock);
    State().endReason.clear();
    State().deferred.clear();
    State().closed.clear();
    State().ownUploads.clear();
    State().ownMoves.clear();
    State().ownDeletes.clear();
}

void VTFileSys_RegisterChangeHooks() {
    VTChangeHooks hooks{};
    hooks.fileChange = FileChangeHook;
    hooks.refreshFolder = RefreshFolderHook;
    hooks.batchDone = BatchDoneHook;
    hooks.endSession = VTFileSys_EndSession;
    hooks.handleCommand = VTFileSys_HandleRemoteCommand;
    hooks.offerPackage = VTFileSys_OfferPackage;
    VTCloud_SetChangeHooks(&hooks);
    VTListingChangeHooks listing{};
    listing.contentChanged = ContentChangedHook;
    listing.busyItemKept = BusyItemKeptHook;
    VTCloud_SetListingChangeHooks(&listing);
    VTCloudHooks cloud = *VTCloud_GetHooks();
    cloud.startCmdChannel = VTFileSys_StartCmdChannel;
    VTCloud_SetHooks(&cloud);
}
