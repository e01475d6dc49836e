/*
 * Keeps one process-wide engine that holds a fixed table of attached folders, read from settings
 * at start and replaced when the attached-folder list changes. Each entry is keyed
 * case-insensitively by its top-level cloud name and carries its local root, sync id and sync
 * flag; folder monitors are started and stopped only after lock_ is released. The exported
 * VTAttachedFolder_ functions load the shared engine pointer and answer lookups by cloud path or
 * sync id, count file changes and queue sync tasks. VTAttachedFolder_Start runs Initialize (local
 * id, exclusion list), then publishes the engine, then runs Start to load the folder table. Free
 * helpers filter temporary file names, convert between millisecond times and second-based
 * versions, hash virtual directory names, and record processed markers in the catalogue.
 */
#include "core/attached/DropFolder.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>

#include "core/attached/AttachRules.h"
#include "core/cloud/CatalogueSink.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

namespace {

// Settings keys read here; kLocalIdSetting is also written once, when no id is stored yet.
constexpr const char* kLocalFoldersSetting = "LocalFoldersEx";
constexpr const char* kExcludedSetting = "ExcludedFolderList";
constexpr const char* kLocalIdSetting = "DropFolderLocalId";
constexpr const char* kNasType = "NAS";
// Multiplier and modulus for GetVDirNameHash.
constexpr uint64_t kHashMultiplier = 33;
constexpr uint64_t kVDirHashModulus = 0xFFFFFFF;
constexpr int64_t kVersionWrap = 2147483648LL;  // 2^31
constexpr int64_t kVersionWrapBack = 4294967295LL;
constexpr int64_t kMsPerSecond = 1000;

// The single engine; Start and Shutdown change it under gLifeLock, while every other entry point
// loads it without that lock.
std::atomic<DropFolder*> gDropFolder{nullptr};
std::mutex gLifeLock;  // creation and removal of the engine

// Lengths are compared first, so strncasecmp never reads past b and a mere prefix never matches.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Takes the text from the last dot on, dot included: "a.tar.gz" gives ".gz", and a name with no
// dot gives an empty view.
std::string_view Extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// "~$Report.DOCX" matches, while "~$notes.txt" and "Report.docx" do not.
bool IsOfficeLockName(std::string_view name) {
    if (!name.starts_with("~$")) return false;
    const std::string_view ext = Extension(name);
    for (const char* office : {".ppt", ".pptx", ".xls", ".xlsx", ".doc", ".docx"}) {
        if (EqualsNoCase(ext, office)) return true;
    }
    return false;
}

// The first component of a cloud path ("/Docs/a/b" gives "Docs").
std::string_view FirstComponent(const char* cloudPath) {
    // A null path becomes empty, so callers that check for an empty first component return 0.
    std::string_view p = cloudPath != nullptr ? cloudPath : "";
    if (p.starts_with('/')) p.remove_prefix(1);
    const size_t slash = p.find('/');
    return slash == std::string_view::npos ? p : p.substr(0, slash);
}

// Only bytes below 0x20 and 0x7f count, so bytes of 0x80 and above, as in UTF-8 names, pass.
bool HasControlChar(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// A cloud folder name names one top-level folder and nothing else.
bool IsSafeCloudName(std::string_view name) {
    // Rejects "." and "..", any slash or backslash, and control characters, so the name is exactly
    // one top-level component.
    return !name.empty() && name.size() < kDropCloudNameSize && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           !HasControlChar(name);
}

// Requires an absolute path longer than just "/".
bool IsSafeLocalRoot(std::string_view path) {
    return path.size() > 1 && path.size() < kDropLocalPathSize && path.starts_with('/') &&
           !HasControlChar(path);
}

// Truncates to size-1 bytes and always terminates; size must be at least 1.
void CopyText(char* out, size_t size, std::string_view text) {
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Empty fields are kept: "a\t\tb" gives three fields, "" gives one empty string, and a trailing
// separator gives a trailing empty field.
std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        out.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// The service's word that a folder of this computer is attached is not enough to write there:
// folders that could never have been attached here are refused.
std::string LocalRootRefusal(const std::string& root) {
    // HOME is used only when it is absolute, resolved through realpath when possible and taken raw
    // otherwise; an empty result from the rules means the root is allowed.
    AttachContext context;
    if (const char* home = getenv("HOME"); home != nullptr && home[0] == '/') {
        char real[PATH_MAX];
        context.home = realpath(home, real) != nullptr ? real : home;
    }
    return VTAttachedFolder_AttachRefusal(root, context);
}

// Frees the settings text with VTMem_Free on scope exit; copying is deleted so the text is never
// freed twice.
struct OwnedText {
    char* text;
    explicit OwnedText(char* t) : text(t) {}
    ~OwnedText() { VTMem_Free(text); }
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;
};

}  // namespace

// ---- DropFolder ---------------------------------------------------------------------------------

void DropFolder::Initialize() {
    // The stored local id is reused; otherwise a new GUID string is made and saved, and an empty
    // string is saved if GetStringFromGUID yields null.
    TracePrintf(3, "[Attach]Initializing\n");
    OwnedText id(VTSettings_GetString(kLocalIdSetting));
    if (id.text != nullptr && id.text[0] != '\0') {
        localId_ = id.text;
    } else {
        GUID guid{};
        UuidCreate(&guid);
        OwnedText made(GetStringFromGUID(&guid));
        localId_ = made.text != nullptr ? made.text : "";
        VTSettings_AddOrUpdate(kLocalIdSetting, VT_SETTING_STRING, localId_.c_str());
    }
    TracePrintf(3, "[Attach]Initializing-done:%s\n", localId_.c_str());
    // Must run before the engine is published, so readers never see an engine without its
    // exclusion list.
    BuildExcludedList();
}

void DropFolder::Start() {
    TracePrintf(3, "[Attach]Started\n");
    // The counter is reset before the table is filled; a missing folder list leaves the table
    // empty.
    ResetCounter();
    OwnedText list(VTSettings_GetString(kLocalFoldersSetting));
    if (list.text != nullptr) {
        TracePrintf(3, "[Attach]Load attched folder list:%s\n", list.text);
        LoadList(list.text);
    } else {
        TracePrintf(3, "[Attach]No folder attached\n");
    }
}

void DropFolder::StopMonitors() {
    // Copies are taken under lock_ and monitors are stopped after it is released; the table itself
    // is not cleared.
    std::vector<_DROPFOLDERITEM> running;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const _DROPFOLDERITEM& item : items_) {
            if (item.inUse != 0 && item.syncFlag != 0) running.push_back(item);
        }
    }
    for (const _DROPFOLDERITEM& item : running) VTAttachedFolder_StopMonitor(item);
}

// Each line reads local path, tab, cloud name, tab, flag, with an optional fourth type field;
// lines with fewer than three fields or type NAS are skipped, and a non-numeric flag becomes 0
// through atoi.
void DropFolder::LoadList(const char* text) {
    if (text == nullptr) return;
    for (const std::string& line : Split(text, '\n')) {
        const std::vector<std::string> fields = Split(line, '\t');
        if (fields.size() < 3) continue;
        if (fields.size() > 3 && EqualsNoCase(fields[3], kNasType)) continue;
        const int flag = atoi(fields[2].c_str());
        // A folder some other computer attached: its local path means nothing here.
        if ((flag & 0xff) == 0) {
            TracePrintf(3, "[Attach]Attached on another computer, not synced here:%s\n",
                        fields[1].c_str());
            continue;
        }
        // Duplicate names are refused by AddDropFolder, so loading a list twice adds nothing new.
        AddDropFolder(fields[1].c_str(), fields[0].c_str(), flag);
    }
}

// Adds new folders through LoadList, then detaches in-use entries whose cloud name no longer
// appears in the text.
void DropFolder::UpdateList(const char* text) {
    if (text == nullptr) return;
    LoadList(text);
    std::vector<std::string> listed;
    for (const std::string& line : Split(text, '\n')) {
        const std::vector<std::string> fields = Split(line, '\t');
        // Every line with three or more fields counts as listed, NAS and other-computer lines
        // included, so entries named there are kept.
        if (fields.size() >= 3) listed.push_back(fields[1]);
    }
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const _DROPFOLDERITEM& item : items_) {
            if (item.inUse == 0) continue;
            bool found = false;
            for (const std::string& name : listed) found |= EqualsNoCase(name, item.cloudName);
            if (!found) gone.emplace_back(item.cloudName);
        }
    }
    // Removed after lock_ is released, because RemoveDropFolder takes the non-recursive lock_
    // itself.
    for (const std::string& name : gone) RemoveDropFolder(name.c_str());
}

// Returns 1 on success and 0 for null input, a refused or unsafe root or name, a duplicate name,
// or a full table.
int DropFolder::AddDropFolder(const char* cloudName, const char* localPath, int flag) {
    if (cloudName == nullptr || localPath == nullptr) return 0;
    std::string root = localPath;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // Only folders attached on this computer, with a nonzero low flag byte, go through the local
    // refusal rules.
    if ((flag & 0xff) != 0) {
        const std::string why = LocalRootRefusal(root);
        if (!why.empty()) {
            TracePrintf(1, "[Attach]Refused:%s,%s, %s\n", cloudName, localPath, why.c_str());
            return 0;
        }
    }
    _DROPFOLDERITEM added{};
    {
        std::lock_guard<std::mutex> hold(lock_);
        TracePrintf(3, "[Attach]Add drop filder:%s,%s\n", cloudName, localPath);
        if (!IsSafeCloudName(cloudName) || !IsSafeLocalRoot(root)) {
            TracePrintf(1, "[Attach]Refused, not a folder name or local path:%s,%s\n", cloudName,
                        localPath);
            return 0;
        }
        for (const _DROPFOLDERITEM& item : items_) {
            // Any slot still carrying a name counts as a duplicate, whether or not it is in use.
            if (item.cloudName[0] != '\0' && EqualsNoCase(item.cloudName, cloudName)) return 0;
        }
        _DROPFOLDERITEM* slot = nullptr;
        for (_DROPFOLDERITEM& item : items_) {
            // A free slot has neither inUse nor a name; RemoveDropFolder zeroes the whole slot, so
            // freed slots qualify.
            if (item.inUse == 0 && item.cloudName[0] == '\0') {
                slot = &item;
                break;
            }
        }
        if (slot == nullptr) return 0;
        CopyText(slot->cloudName, sizeof(slot->cloudName), cloudName);
        CopyText(slot->localPath, sizeof(slot->localPath), root);
        // The same prefix-plus-name form that IsFileVersioned and OnFileChanged build from a
        // path's first component.
        CopyText(slot->syncId, sizeof(slot->syncId), std::string(kSyncIdPrefix) + cloudName);
        slot->syncFlag = static_cast<uint8_t>(flag & 0xff);
        slot->inUse = 1;
        // A copy taken inside the lock gives the monitor a stable snapshot once the lock is
        // released.
        added = *slot;
    }
    if (added.syncFlag != 0) VTAttachedFolder_StartMonitor(added);
    return 1;
}

// Clears the first in-use, case-insensitive match together with its signal count; returns 0 when
// nothing matches.
int DropFolder::RemoveDropFolder(const char* cloudName) {
    if (cloudName == nullptr) return 0;
    _DROPFOLDERITEM removed{};
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (int i = 0; i < kMaxDropFolders; ++i) {
            if (items_[i].inUse != 0 && EqualsNoCase(items_[i].cloudName, cloudName)) {
                removed = items_[i];
                items_[i] = _DROPFOLDERITEM{};
                signals_[i] = 0;
                break;
            }
        }
    }
    if (removed.inUse == 0) return 0;
    TracePrintf(3, "[Attach]Detached:%s,%s\n", removed.cloudName, removed.localPath);
    // Monitors exist only for folders synced here, so only those are stopped.
    if (removed.syncFlag != 0) VTAttachedFolder_StopMonitor(removed);
    return 1;
}

// Matches on the first path component: "/Docs/a/b" finds an entry named "docs"; a null item just
// tests for presence.
int DropFolder::GetDropFolderByUri(const char* cloudPath, _DROPFOLDERITEM* item) {
    const std::string_view first = FirstComponent(cloudPath);
    if (first.empty()) return 0;
    std::lock_guard<std::mutex> hold(lock_);
    for (const _DROPFOLDERITEM& slot : items_) {
        if (slot.inUse != 0 && EqualsNoCase(slot.cloudName, first)) {
            if (item != nullptr) *item = slot;
            return 1;
        }
    }
    return 0;
}

int DropFolder::GetDropFolderBySyncId(const char* syncId, _DROPFOLDERITEM* item) {
    if (syncId == nullptr || syncId[0] == '\0') return 0;
    std::lock_guard<std::mutex> hold(lock_);
    for (const _DROPFOLDERITEM& slot : items_) {
        // Sync ids are compared exactly, unlike cloud names.
        if (slot.inUse != 0 && strcmp(slot.syncId, syncId) == 0) {
            if (item != nullptr) *item = slot;
            return 1;
        }
    }
    return 0;
}

// Bumps the change count of the matching slot under lock_; returns 0 when no in-use slot has this
// sync id.
int DropFolder::SignalFolder(const char* syncId) {
    if (syncId == nullptr) return 0;
    std::lock_guard<std::mutex> hold(lock_);
    for (int i = 0; i < kMaxDropFolders; ++i) {
        if (items_[i].inUse != 0 && strcmp(items_[i].syncId, syncId) == 0) {
            ++signals_[i];
            return 1;
        }
    }
    return 0;
}

// Items attached on another computer get no task; otherwise the result of VTTS_AddDefaultTask is
// returned.
int DropFolder::AddSyncTask(const _DROPFOLDERITEM& item, const char* type, const char* para1,
                            const char* para2, const char* para3) {
    if (item.syncFlag == 0) {
        TracePrintf(2, "[Attach]Not attached on this computer, no task:%s,%s\n",
                    type != nullptr ? type : "", para1 != nullptr ? para1 : "");
        return 0;
    }
    TracePrintf(3, "[Attach]Add Task:%s,%s\n", type != nullptr ? type : "",
                para1 != nullptr ? para1 : "");
    return VTTS_AddDefaultTask(type, para1, para2, para3);
}

// Backslashes become '/', then trailing CR and slashes are stripped: "C:\Temp\\\r" becomes
// "C:/Temp"; a missing setting clears the list.
void DropFolder::BuildExcludedList() {
    std::vector<std::string> list;
    OwnedText text(VTSettings_GetString(kExcludedSetting));
    if (text.text != nullptr) {
        for (std::string line : Split(text.text, '\n')) {
            for (char& c : line) {
                if (c == '\\') c = '/';
            }
            while (!line.empty() && (line.back() == '\r' || line.back() == '/')) line.pop_back();
            // An empty line would be a prefix of every path and exclude everything.
            if (!line.empty()) list.push_back(std::move(line));
        }
    }
    // The list is built unlocked and swapped in under excludedLock_, kept apart from lock_ so name
    // checks do not wait on the folder table.
    std::lock_guard<std::mutex> hold(excludedLock_);
    excluded_ = std::move(list);
}

bool DropFolder::IgnoreExcludedFolder(const char* name, const char* parent) {
    if (name == nullptr) return false;
    // A name with a drive letter, such as "C:/x", is taken whole; otherwise it is joined to the
    // parent, and a null parent gives "/name".
    const std::string candidate = (name[0] != '\0' && name[1] == ':')
                                      ? std::string(name)
                                      : std::string(parent != nullptr ? parent : "") + "/" + name;
    std::lock_guard<std::mutex> hold(excludedLock_);
    for (const std::string& entry : excluded_) {
        TracePrintf(3, "[IgnoreExcludedFolder]%s,%s\n", candidate.c_str(), entry.c_str());
        // The entry itself or anything below it; "/a/Doc" does not exclude "/a/Docs".
        if (candidate.starts_with(entry) &&
            (candidate.size() == entry.size() || candidate[entry.size()] == '/')) {
            TracePrintf(3, "[IgnoreExcludedFolder]%s,%s, ignored\n", candidate.c_str(),
                        entry.c_str());
            return true;
        }
    }
    return false;
}

// ---- Name rules and versions --------------------------------------------------------------------

bool IgoreSysTempFile(const char* rawName) {
    if (rawName == nullptr) return false;
    std::string_view name = rawName;
    if (const size_t bs = name.rfind('\\'); bs != std::string_view::npos) {
        name.remove_prefix(bs + 1);
    }
    // Upload snapshots are the drive's own.
    if (name.find("_$gtu") != std::string_view::npos) return true;
    if (name.find('.') == std::string_view::npos) return false;
    if (EqualsNoCase(name, "thumbs.db") || name.starts_with('.')) return true;
    if (IsOfficeLockName(name)) return true;
    const std::string_view ext = Extension(name);
    // Any extension starting ".bqx", for example ".bqx1", is ignored.
    return ext.size() >= 4 && strncasecmp(ext.data(), ".bqx", 4) == 0;
}

// Takes the name as given without stripping any directory; a name without a dot returns false
// before VTFileSys_IsTier1 is asked.
bool IgoreTempFile(const char* rawName) {
    if (rawName == nullptr) return false;
    const std::string_view name = rawName;
    if (name.find('.') == std::string_view::npos) return false;
    if (IsOfficeLockName(name)) return true;
    if (EqualsNoCase(Extension(name), ".tmp")) return true;
    if (EqualsNoCase(name, "Thumbs.db")) return true;
    return VTFileSys_IsTier1(rawName);
}

// Whole seconds, truncated, minus kVersionEpochSec: 5,000,999 ms gives 5000 minus
// kVersionEpochSec, which is negative for times before that epoch.
int64_t GetFileTimeVer(uint64_t ms) {
    return static_cast<int64_t>(ms / kMsPerSecond) - kVersionEpochSec;
}

// Based on the wall clock, so it follows any change to the system time.
int64_t DropFolder::GetCurrentVer() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return GetFileTimeVer(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

int64_t GetVersionTime(int64_t version) {
    // A version at or above kVersionWrap is taken as wrapped and reduced by kVersionWrapBack
    // before the epoch is added back.
    if (version >= kVersionWrap) version -= kVersionWrapBack;
    return kVersionEpochSec + version;
}

// Case-folded polynomial hash without the leading slash: "/AB" gives 97*33+98 = 3299, the same as
// "ab"; an empty or null path gives 0.
uint64_t GetVDirNameHash(const char* path) {
    if (path == nullptr) return 0;
    const char* p = path[0] == '/' ? path + 1 : path;
    if (*p == '\0') return 0;
    uint64_t h = 0;
    for (; *p != '\0'; ++p) {
        h = h * kHashMultiplier +
            static_cast<uint64_t>(tolower(static_cast<unsigned char>(*p)));
    }
    return h % kVDirHashModulus;
}

// ---- Processed markers ----------------------------------------------------------------------------

std::string VTAttachedFolder_ProcessedMarkerPath(const _DROPFOLDERITEM& item,
                                                 std::string_view relativePath, uint64_t mtimeMs) {
    // Gives kProcessedTreeRoot, the sync id, the relative path and "@" plus the second-based
    // version; two mtimes in the same second share one path.
    std::string path = kProcessedTreeRoot;
    path += '/';
    path += item.syncId;
    path += '/';
    path += relativePath;
    path += '@';
    path += std::to_string(GetFileTimeVer(mtimeMs));
    return path;
}

// True only once the read-back size and millisecond time match; false if a write fails or two
// attempts still differ.
bool VTAttachedFolder_RecordProcessed(const _DROPFOLDERITEM& item, std::string_view relativePath,
                                      uint64_t size, uint64_t mtimeMs) {
    const std::string marker = VTAttachedFolder_ProcessedMarkerPath(item, relativePath, mtimeMs);
    // A new catalogue row takes its times from the first update only.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!VTFileSys_AddOrUpdateFileItem(marker.c_str(), nullptr, mtimeMs, mtimeMs, 0, size)) {
            return false;
        }
        _CLOUDFILEINFO info{};
        if (VTFileSys_GetCloudFileInfo(marker.c_str(), &info) == 0 && info.size == size &&
            info.lastModified == mtimeMs) {
            return true;
        }
    }
    return false;
}

// The same second can map to one marker, so the exact millisecond time and size must also match
// for the file to count as processed.
bool VTAttachedFolder_IsProcessed(const _DROPFOLDERITEM& item, std::string_view relativePath,
                                  uint64_t size, uint64_t mtimeMs) {
    const std::string marker = VTAttachedFolder_ProcessedMarkerPath(item, relativePath, mtimeMs);
    _CLOUDFILEINFO info{};
    if (VTFileSys_GetCloudFileInfo(marker.c_str(), &info) != 0) return false;
    return info.size == size && info.lastModified == mtimeMs;
}

// ---- Interface ------------------------------------------------------------------------------------

DropFolder* VTAttachedFolder_Engine() {
    // Null before VTAttachedFolder_Start and after VTAttachedFolder_Shutdown.
    return gDropFolder.load();
}

// Returns 0 whether it starts the engine or finds one already running; the table is loaded only
// after the pointer is published.
int VTAttachedFolder_Start() {
    std::lock_guard<std::mutex> life(gLifeLock);
    if (gDropFolder.load() != nullptr) return 0;
    auto* engine = new DropFolder();
    engine->Initialize();
    gDropFolder = engine;
    engine->Start();
    return 0;
}

int VTAttachedFolder_Started() {
    return gDropFolder.load() != nullptr ? 1 : 0;
}

void VTAttachedFolder_Shutdown() {
    std::lock_guard<std::mutex> life(gLifeLock);
    // Clearing the pointer first makes later calls see no engine before monitors stop and the
    // engine is freed.
    DropFolder* engine = gDropFolder.exchange(nullptr);
    if (engine == nullptr) return;
    engine->StopMonitors();
    delete engine;
}

void VTAttachedFolder_SettingChanged() {
    // Only the exclusion list is reread; the folder table is left as it is.
    if (DropFolder* engine = gDropFolder.load()) engine->BuildExcludedList();
}

void VTAttachedFolder_OnAttachFolderChanged(const char* listText) {
    if (DropFolder* engine = gDropFolder.load()) engine->UpdateList(listText);
}

int VTAttachedFolder_IsLocalAttached(const char* cloudPath) {
    DropFolder* engine = gDropFolder.load();
    return engine != nullptr ? engine->GetDropFolderByUri(cloudPath, nullptr) : 0;
}

// 1 when an attached entry has the sync id built from the path's first component.
int VTAttachedFolder_IsFileVersioned(const char* cloudPath) {
    DropFolder* engine = gDropFolder.load();
    const std::string_view first = FirstComponent(cloudPath);
    if (engine == nullptr || first.empty()) return 0;
    return engine->GetDropFolderBySyncId((std::string(kSyncIdPrefix) + std::string(first)).c_str(),
                                         nullptr);
}

int VTAttachedFolder_OnFileChanged(const char* cloudPath) {
    DropFolder* engine = gDropFolder.load();
    const std::string_view first = FirstComponent(cloudPath);
    if (engine == nullptr || first.empty()) return 0;
    // Returns SignalFolder's result: 0 when no engine is running, the path is empty, or no entry
    // has that sync id.
    return engine->SignalFolder((std::string(kSyncIdPrefix) + std::string(first)).c_str());
}

void VTAttachedFolder_OnSyncTaskCompleted() {
    // The same counter reset that Start performs.
    if (DropFolder* engine = gDropFolder.load()) engine->ResetCounter();
}

int VTAttachedFolder_GetDropFolderByUri(const char* cloudPath, _DROPFOLDERITEM* item) {
    DropFolder* engine = gDropFolder.load();
    return engine != nullptr ? engine->GetDropFolderByUri(cloudPath, item) : 0;
}

int VTAttachedFolder_GetDropFolderBySyncId(const char* syncId, _DROPFOLDERITEM* item) {
    DropFolder* engine = gDropFolder.load();
    return engine != nullptr ? engine->GetDropFolderBySyncId(syncId, item) : 0;
}

int VTAttachedFolder_AddSyncTask(const _DROPFOLDERITEM& item, const char* type, const char* para1,
                                 const char* para2, const char* para3) {
    DropFolder* engine = gDropFolder.load();
    return engine != nullptr ? engine->AddSyncTask(item, type, para1, para2, para3) : 0;
}

int VTAttachedFolder_IgnoreExcludedFolder(const char* name, const char* parent) {
    DropFolder* engine = gDropFolder.load();
    // Turns the bool into 1 or 0; with no engine nothing is excluded.
    return engine != nullptr && engine->IgnoreExcludedFolder(name, parent) ? 1 : 0;
}
