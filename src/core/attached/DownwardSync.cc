// Downward sync: cloud changes of attached folders applied to the local copies.
//
// Every local path is resolved beneath the folder's root without following symbolic links
// (ConfinedPath), and every write goes through a temporary name ending in ".bqxapply", which the
// upward side ignores. Nothing that has not been synced is destroyed: a local file whose current
// state has no processed marker is kept, and the cloud version goes next to it under a conflict
// name; a folder delete removes only synced files and keeps the folder while anything is left.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/attached/ConfinedPath.h"
#include "core/attached/DropFolder.h"
#include "core/audit/VTAudit.h"
#include "core/cloud/CatalogueSink.h"
#include "core/cloud/CloudErrors.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/trace/Trace.h"

namespace {

constexpr int kApplied = 1;
constexpr int kFailed = 0;
constexpr int kRefused = kDropSyncRefused;  // settled for good: never tried again
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;
constexpr size_t kMaxComponent = 255;
constexpr int kMaxConflictNames = 100;
constexpr size_t kCopyBuffer = 1 << 16;

bool EqualsNoCase(const char* a, const char* b) {
    return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// The text after the second "/" of a cloud path; `present` false when there is none.
std::string InnerOf(const char* cloudPath, bool* present) {
    const char* p = cloudPath != nullptr ? cloudPath : "";
    if (*p == '/') ++p;
    const char* slash = strchr(p, '/');
    *present = slash != nullptr;
    return slash != nullptr ? std::string(slash + 1) : std::string();
}

bool IsLinkOrNotFolder(int error) {
    return error == ELOOP || error == ENOTDIR;
}

int Refuse(const char* what, const char* para) {
    TracePrintf(1, "[DropSync][Refused]%s:%s\n", what, para != nullptr ? para : "");
    VTAudit_AddAuditTrace(2, "[DropSync][Refused]%s:%s", what, para != nullptr ? para : "");
    return kRefused;
}

// "report (conflict 2026-12-13 101500).docx", with " 2", " 3", ... when that is taken.
std::string ConflictName(int dirFd, const std::string& leaf) {
    size_t dot = leaf.rfind('.');
    if (dot == 0 || dot == std::string::npos) dot = leaf.size();
    std::string stem = leaf.substr(0, dot);
    const std::string ext = leaf.substr(dot);
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H%M%S", &local);
    for (int n = 1; n <= kMaxConflictNames; ++n) {
        std::string tag = std::string(" (conflict ") + stamp;
        if (n > 1) tag += " " + std::to_string(n);
        tag += ")";
        std::string base = stem;
        // Keep the name within one component; never cut a UTF-8 sequence in two.
        while (!base.empty() && base.size() + tag.size() + ext.size() > kMaxComponent) {
            base.pop_back();
            while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80) {
                base.pop_back();
            }
            if (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0xC0) {
                base.pop_back();
            }
        }
        const std::string name = base + tag + ext;
        struct stat st {};
        if (!StatAt(dirFd, name, &st) && errno == ENOENT) return name;
    }
    return {};
}

// True when the local item at `leaf` holds nothing that has not been synced: a regular file
// whose size and time match its processed marker.
bool IsSyncedFile(const _DROPFOLDERITEM& item, const std::string& rel, const struct stat& st) {
    return S_ISREG(st.st_mode) &&
           VTAttachedFolder_IsProcessed(item, rel, static_cast<uint64_t>(st.st_size), MtimeMs(st));
}

std::string ParentRel(const std::vector<std::string>& parts) {
    return JoinParts(parts, parts.size() - 1);
}

std::string ChildRel(const std::string& parentRel, const std::string& name) {
    return parentRel.empty() ? name : parentRel + "/" + name;
}

// True when the two files in `dirFd` hold the same bytes.
bool SameContent(int dirFd, const std::string& a, const std::string& b) {
    UniqueFd fa(openat(dirFd, a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd fb(openat(dirFd, b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fa.valid() || !fb.valid()) return false;
    std::vector<char> ba(kCopyBuffer), bb(kCopyBuffer);
    for (;;) {
        const ssize_t na = read(fa.get(), ba.data(), ba.size());
        if (na < 0) return false;
        ssize_t nb = 0;
        while (nb < na) {
            const ssize_t n = read(fb.get(), bb.data() + nb, static_cast<size_t>(na - nb));
            if (n <= 0) break;
            nb += n;
        }
        if (nb != na || memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
        if (na == 0) return true;
    }
}

// Moves the finished temporary file `tmp` (whose state is `tmpStat`) to `leaf` in `dirFd`. A
// local file there that holds unsynced changes is kept, and the new content takes a conflict
// name instead. The marker of what is placed is recorded before it appears under its name, so
// the upward side never sends it back. 1 placed, 0 failed.
int PlaceApplied(const _DROPFOLDERITEM& item, int dirFd, const std::string& parentRel,
                 const std::string& leaf, const std::string& tmp, const struct stat& tmpStat) {
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat cur {};
        const bool exists = StatAt(dirFd, leaf, &cur);
        std::string target = leaf;
        bool replace = false;
        if (exists) {
            if (IsSyncedFile(item, ChildRel(parentRel, leaf), cur)) {
                replace = true;
            } else if (S_ISREG(cur.st_mode) && cur.st_size == tmpStat.st_size &&
                       SameContent(dirFd, leaf, tmp)) {
                // Both sides hold the same content already: nothing to keep apart.
                VTAttachedFolder_RecordProcessed(item, ChildRel(parentRel, leaf),
                                                 static_cast<uint64_t>(cur.st_size), MtimeMs(cur));
                unlinkat(dirFd, tmp.c_str(), 0);
                return kApplied;
            } else {
                target = ConflictName(dirFd, leaf);
                if (target.empty()) break;
                TracePrintf(1, "[DropSync]local changes kept:%s/%s, cloud version saved as %s\n",
                            item.localPath, ChildRel(parentRel, leaf).c_str(), target.c_str());
                VTAudit_AddAuditTrace(1, "[DropSync]Conflict:%s/%s, cloud version saved as %s",
                                      item.localPath, ChildRel(parentRel, leaf).c_str(),
                                      target.c_str());
            }
        }
        VTAttachedFolder_RecordProcessed(item, ChildRel(parentRel, target),
                                         static_cast<uint64_t>(tmpStat.st_size), MtimeMs(tmpStat));
        if (replace) {
            // Still the synced state we looked at? A save in between makes it a conflict.
            struct stat again {};
            if (!StatAt(dirFd, leaf, &again) || again.st_ino != cur.st_ino ||
                again.st_size != cur.st_size || MtimeMs(again) != MtimeMs(cur)) {
                continue;
            }
            if (renameat(dirFd, tmp.c_str(), dirFd, target.c_str()) == 0) return kApplied;
        } else if (renameat2(dirFd, tmp.c_str(), dirFd, target.c_str(), RENAME_NOREPLACE) == 0) {
            return kApplied;
        }
        if (errno != EEXIST && errno != ENOTEMPTY) break;
    }
    const int error = errno;
    VTAudit_AddAuditTrace(3, "[DropSync][Failed]move:%s/%s, %s/%s, %d", item.localPath,
                          ChildRel(parentRel, tmp).c_str(), item.localPath,
                          ChildRel(parentRel, leaf).c_str(), error);
    unlinkat(dirFd, tmp.c_str(), 0);
    return kFailed;
}

// Creates the temporary file for `leaf` (a leftover of an earlier run is removed first).
UniqueFd CreateTemp(int dirFd, const std::string& tmp) {
    unlinkat(dirFd, tmp.c_str(), 0);
    return UniqueFd(openat(dirFd, tmp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
}

// True when the cloud path exists or that cannot be told; false only when the service says the
// item is not there (its folder may be gone with it).
bool EnsureCloudExist(const std::string& cloudPath) {
    if (cloudPath.empty() || cloudPath == "/") return true;
    _CLOUDFILEINFO info{};
    if (VTFileSys_GetCloudFileInfo(cloudPath.c_str(), &info) == 0) return true;
    return VTFS_GetCloudFileInfo(cloudPath.c_str(), &info) != vt_err::kNotFound;
}

int ApplyModified(const _DROPFOLDERITEM& item, int rootFd, const std::vector<std::string>& parts,
                  const char* para1) {
    const std::string cloudPath = std::string("/") + item.cloudName + "/" + para1;
    UniqueFd dir = OpenDirBeneath(rootFd, parts, parts.size() - 1, false);
    // A folder missing here is made only for an item the cloud still has.
    if (!dir.valid() && errno == ENOENT) {
        if (!EnsureCloudExist(cloudPath)) return kApplied;
        dir = OpenDirBeneath(rootFd, parts, parts.size() - 1, true);
    }
    if (!dir.valid()) {
        if (IsLinkOrNotFolder(errno)) return Refuse("link or file on the way", para1);
        VTAudit_AddAuditTrace(3, "[DropSync][Failed]create folder:%s, %d", para1, errno);
        return kFailed;
    }
    const std::string& leaf = parts.back();
    const std::string tmp = leaf + kApplySuffix;
    UniqueFd out = CreateTemp(dir.get(), tmp);
    if (!out.valid()) {
        VTAudit_AddAuditTrace(3, "[DropSync][Failed]download:%s, %x", cloudPath.c_str(),
                              vt_err::kGeneric);
        return kFailed;
    }
    // The download writes through the descriptor itself: no name is resolved again.
    const std::string through = "/proc/self/fd/" + std::to_string(out.get());
    // A file the service does not have cannot be opened for reading either.
    const auto missing = [](unsigned int code) {
        return code == vt_err::kNotFound || code == vt_err::kCanNotGet;
    };
    unsigned int rc = VTFileSys_SyncedDownload(cloudPath.c_str(), through.c_str(), nullptr);
    if (missing(rc)) {
        rc = EnsureCloudExist(cloudPath)
                 ? VTFileSys_SyncedDownload(cloudPath.c_str(), through.c_str(), nullptr)
                 : vt_err::kNotFound;
        if (missing(rc) && !EnsureCloudExist(cloudPath)) {
            unlinkat(dir.get(), tmp.c_str(), 0);
            return kApplied;  // gone in the cloud meanwhile: nothing to bring down
        }
    }
    if (rc != 0) {
        VTAudit_AddAuditTrace(3, "[DropSync][Failed]download:%s, %x", cloudPath.c_str(), rc);
        unlinkat(dir.get(), tmp.c_str(), 0);
        return kFailed;
    }
    struct stat st {};
    if (fstat(out.get(), &st) != 0) {
        unlinkat(dir.get(), tmp.c_str(), 0);
        return kFailed;
    }
    out = UniqueFd();
    return PlaceApplied(item, dir.get(), ParentRel(parts), leaf, tmp, st);
}

enum class DelResult { kRemoved, kKept, kFailed };

// Removes the synced content of folder `name` in `parentFd`; anything else stays, and so does
// the folder while anything is left in it.
DelResult RecurDelDir(const _DROPFOLDERITEM& item, int parentFd, const std::string& name,
                      const std::string& rel) {
    UniqueFd dir(openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return errno == ENOENT ? DelResult::kRemoved : DelResult::kFailed;
    std::vector<std::string> names;
    {
        const int listFd = fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
        DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
        if (d == nullptr) {
            if (listFd >= 0) close(listFd);
            return DelResult::kFailed;
        }
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                names.emplace_back(e->d_name);
            }
        }
        closedir(d);
    }
    bool kept = false;
    for (const std::string& child : names) {
        const std::string childRel = rel + "/" + child;
        struct stat st {};
        if (!StatAt(dir.get(), child, &st)) continue;
        if (S_ISDIR(st.st_mode)) {
            const DelResult r = RecurDelDir(item, dir.get(), child, childRel);
            if (r == DelResult::kFailed) return r;
            kept |= r == DelResult::kKept;
        } else if (S_ISREG(st.st_mode)) {
            const size_t dot = child.rfind('.');
            if (dot != std::string::npos && strncasecmp(child.c_str() + dot, ".bqx", 4) == 0) {
                unlinkat(dir.get(), child.c_str(), 0);
            } else if (IsSyncedFile(item, childRel, st)) {
                const std::string tmp = child + kApplySuffix;
                if (renameat(dir.get(), child.c_str(), dir.get(), tmp.c_str()) != 0 ||
                    unlinkat(dir.get(), tmp.c_str(), 0) != 0) {
                    printf("delete file failed:%s/%s:%d\n", item.localPath, childRel.c_str(),
                           errno);
                    kept = true;
                }
            } else {
                TracePrintf(1, "[DropSync]not synced, kept:%s/%s\n", item.localPath,
                            childRel.c_str());
                kept = true;
            }
        } else {
            kept = true;  // links and special files never came from the cloud
        }
    }
    if (kept) {
        TracePrintf(1, "[DropSync]folder kept, unsynced content left:%s/%s\n", item.localPath,
                    rel.c_str());
        return DelResult::kKept;
    }
    if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
        return DelResult::kRemoved;
    }
    if (errno == ENOTEMPTY || errno == EEXIST) return DelResult::kKept;
    printf("delete dir failed:%s/%s:%d\n", item.localPath, rel.c_str(), errno);
    return DelResult::kFailed;
}

int ApplyDeleted(const _DROPFOLDERITEM& item, int rootFd, const std::vector<std::string>& parts,
                 const char* para1) {
    UniqueFd dir = OpenDirBeneath(rootFd, parts, parts.size() - 1, false);
    if (!dir.valid()) {
        if (errno == ENOENT) return kApplied;
        if (IsLinkOrNotFolder(errno)) return Refuse("link or file on the way", para1);
        VTAudit_AddAuditTrace(3, "[DropSync][Failed]get attr:%s", para1);
        return kFailed;
    }
    const std::string& leaf = parts.back();
    const std::string rel = JoinParts(parts, parts.size());
    struct stat st {};
    if (!StatAt(dir.get(), leaf, &st)) {
        if (errno == ENOENT || errno == ENOTDIR) return kApplied;
        VTAudit_AddAuditTrace(3, "[DropSync][Failed]get attr:%s", para1);
        return kFailed;
    }
    if (S_ISDIR(st.st_mode)) {
        if (RecurDelDir(item, dir.get(), leaf, rel) == DelResult::kFailed) {
            VTAudit_AddAuditTrace(3, "[DropSync][Failed]delete:%s, %d", para1, errno);
            return kFailed;
        }
        return kApplied;
    }
    if (!IsSyncedFile(item, rel, st)) {
        // Changed here since it was last synced (or never synced): it stays, and goes up.
        TracePrintf(1, "[DropSync]not synced, kept:%s/%s\n", item.localPath, rel.c_str());
        VTAudit_AddAuditTrace(1, "[DropSync]Deleted in the cloud, local changes kept:%s/%s",
                              item.localPath, rel.c_str());
        return kApplied;
    }
    const std::string tmp = leaf + kApplySuffix;
    if (renameat(dir.get(), leaf.c_str(), dir.get(), tmp.c_str()) != 0 ||
        unlinkat(dir.get(), tmp.c_str(), 0) != 0) {
        VTAudit_AddAuditTrace(3, "[DropSync][Failed]delete:%s, %d", para1, errno);
        return kFailed;
    }
    return kApplied;
}

int ApplyCreatedDir(int rootFd, const std::vector<std::string>& parts, const char* para1) {
    UniqueFd dir = OpenDirBeneath(rootFd, parts, parts.size() - 1, true);
    if (!dir.valid()) {
        if (IsLinkOrNotFolder(errno)) return Refuse("link or file on the way", para1);
        return kApplied;
    }
    const std::string tmp = parts.back() + kApplySuffix;
    unlinkat(dir.get(), tmp.c_str(), AT_REMOVEDIR);
    if (mkdirat(dir.get(), tmp.c_str(), kFolderMode) == 0 &&
        renameat2(dir.get(), tmp.c_str(), dir.get(), parts.back().c_str(), RENAME_NOREPLACE) !=
            0) {
        unlinkat(dir.get(), tmp.c_str(), AT_REMOVEDIR);
    }
    return kApplied;
}

// Records markers under the new relative paths for every synced file of a folder that moves.
void CarryMarkers(const _DROPFOLDERITEM& item, int dirFd, const std::string& oldRel,
                  const std::string& newRel) {
    const int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (d == nullptr) {
        if (listFd >= 0) close(listFd);
        return;
    }
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (!StatAt(dirFd, name, &st)) continue;
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid()) CarryMarkers(item, sub.get(), oldRel + "/" + name, newRel + "/" + name);
        } else if (IsSyncedFile(item, oldRel + "/" + name, st)) {
            VTAttachedFolder_RecordProcessed(item, newRel + "/" + name,
                                             static_cast<uint64_t>(st.st_size), MtimeMs(st));
        }
    }
    closedir(d);
}

}  // namespace

int VTAttachedFolder_OnCloudFileChanged(const char* cloudPath, int, const char* action,
                                        const char* secondPath) {
    _DROPFOLDERITEM item{};
    if (cloudPath == nullptr || action == nullptr ||
        VTAttachedFolder_GetDropFolderByUri(cloudPath, &item) == 0 || item.syncFlag == 0) {
        return 0;
    }
    bool present = false;
    const std::string inner = InnerOf(cloudPath, &present);
    const auto queue = [&](const _DROPFOLDERITEM& folder, const std::string& path,
                           const char* letter) {
        // The folder itself is never replaced, deleted or created from here.
        if (path.empty()) return 0;
        return VTAttachedFolder_AddSyncTask(folder, "DROPSYNC", path.c_str(), letter,
                                            folder.syncId);
    };
    if (EqualsNoCase(action, "updatefile")) return queue(item, inner, "m");
    if (EqualsNoCase(action, "deletefile") || EqualsNoCase(action, "deletefolder")) {
        return queue(item, inner, "d");
    }
    if (EqualsNoCase(action, "createdir")) return queue(item, inner, "c");
    if ((EqualsNoCase(action, "rename") || EqualsNoCase(action, "movefile")) &&
        secondPath != nullptr && secondPath[0] != '\0') {
        // The first path is the new name, the second the old one.
        _DROPFOLDERITEM from{};
        const bool fromHere = VTAttachedFolder_GetDropFolderByUri(secondPath, &from) != 0 &&
                              from.syncFlag != 0;
        bool oldPresent = false;
        const std::string oldInner = InnerOf(secondPath, &oldPresent);
        if (fromHere && strcmp(from.syncId, item.syncId) == 0) {
            if (inner.empty() || oldInner.empty()) return 0;
            return VTAttachedFolder_AddSyncTask(item, "DROPSYNCRENAME", ("/" + inner).c_str(),
                                                ("/" + oldInner).c_str(), item.syncId);
        }
        // Moved in from elsewhere: bring it down; moved out: it goes here.
        if (fromHere) queue(from, oldInner, "d");
        _CLOUDFILEINFO info{};
        const bool folder = VTFileSys_GetCloudFileInfo(cloudPath, &info) == 0 &&
                            (info.attributes & kCloudAttrFolder) != 0;
        return queue(item, inner, folder ? "c" : "m");
    }
    return 0;
}

int VTAttachedFolder_ProcessDropSync(const char*, const char* para1, const char* para2,
                                     const char* para3, void*) {
    _DROPFOLDERITEM item{};
    if (VTAttachedFolder_GetDropFolderBySyncId(para3, &item) == 0) return kApplied;
    if (item.syncFlag == 0) return Refuse("not attached on this computer", para3);
    std::string action = para2 != nullptr ? para2 : "";
    action = action.substr(0, action.find_first_of("\r\n"));
    if (para1 == nullptr || para1[0] == '\0') {
        // The attached folder itself: it exists as long as it is attached.
        return action == "c" ? kApplied : Refuse("the attached folder itself", para3);
    }
    std::vector<std::string> parts;
    std::string why;
    if (!SplitInnerPath(para1, false, &parts, &why)) return Refuse(why.c_str(), para1);
    UniqueFd root = OpenLocalRoot(item.localPath);
    if (!root.valid()) {
        VTAudit_AddAuditTrace(3, "[DropSync][Failed]get attr:%s", item.localPath);
        return kFailed;
    }
    if (action == "m") return ApplyModified(item, root.get(), parts, para1);
    if (action == "d") return ApplyDeleted(item, root.get(), parts, para1);
    if (action == "c") return ApplyCreatedDir(root.get(), parts, para1);
    return Refuse("unknown action", para2);
}

int VTAttachedFolder_ProcessRenameChange(const char*, const char* para1, const char* para2,
                                         const char* para3) {
    _DROPFOLDERITEM item{};
    if (VTAttachedFolder_GetDropFolderBySyncId(para3, &item) == 0) {
        TracePrintf(1, "[scan]:%s, ProcessRenameChange:%s, %s, not drop folder \n",
                    para3 != nullptr ? para3 : "", para1 != nullptr ? para1 : "",
                    para2 != nullptr ? para2 : "");
        return kRefused;
    }
    if (item.syncFlag == 0) return Refuse("not attached on this computer", para3);
    std::vector<std::string> to, from;
    std::string why;
    if (!SplitInnerPath(para1 != nullptr ? para1 : "", true, &to, &why)) return Refuse(why.c_str(), para1);
    if (!SplitInnerPath(para2 != nullptr ? para2 : "", true, &from, &why)) return Refuse(why.c_str(), para2);
    TracePrintf(3, "[scan]HandleRenameChange:%s, %s \n", para2, para1);
    UniqueFd root = OpenLocalRoot(item.localPath);
    if (!root.valid()) return kFailed;
    UniqueFd fromDir = OpenDirBeneath(root.get(), from, from.size() - 1, false);
    if (!fromDir.valid()) {
        if (errno == ENOENT) return kApplied;  // nothing here to rename
        if (IsLinkOrNotFolder(errno)) return Refuse("link or file on the way", para2);
        return kFailed;
    }
    struct stat src {};
    if (!StatAt(fromDir.get(), from.back(), &src)) return errno == ENOENT ? kApplied : kFailed;
    UniqueFd toDir = OpenDirBeneath(root.get(), to, to.size() - 1, true);
    if (!toDir.valid()) {
        if (IsLinkOrNotFolder(errno)) return Refuse("link or file on the way", para1);
        return kFailed;
    }
    const std::string fromRel = JoinParts(from, from.size());
    const std::string toParentRel = ParentRel(to);
    if (fromRel == JoinParts(to, to.size())) return kApplied;
    const std::string middle = to.back() + kApplySuffix + std::to_string(GetTickCount());
    if (renameat2(fromDir.get(), from.back().c_str(), toDir.get(), middle.c_str(),
                  RENAME_NOREPLACE) != 0) {
        TracePrintf(1, "[scan]HandleRenameChange:%s, %s, faile to rename to middle:%d \n", para2,
                    para1, errno);
        return kFailed;
    }
    // What lies at the new name already: replaced only when it is a synced file and the moved
    // item is a file, otherwise the moved item takes a conflict name.
    std::string target = to.back();
    bool replace = false;
    struct stat dst {};
    if (StatAt(toDir.get(), target, &dst)) {
        if (S_ISREG(src.st_mode) && IsSyncedFile(item, ChildRel(toParentRel, target), dst)) {
            replace = true;
        } else {
            target = ConflictName(toDir.get(), target);
            TracePrintf(1, "[scan]HandleRenameChange:%s, %s, local item kept, moved to %s\n",
                        para2, para1, target.c_str());
        }
    }
    const std::string toRel = ChildRel(toParentRel, target);
    if (S_ISREG(src.st_mode)) {
        if (IsSyncedFile(item, fromRel, src)) {
            VTAttachedFolder_RecordProcessed(item, toRel, static_cast<uint64_t>(src.st_size),
                                             MtimeMs(src));
        }
    } else if (S_ISDIR(src.st_mode)) {
        UniqueFd moved(openat(toDir.get(), middle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (moved.valid()) CarryMarkers(item, moved.get(), fromRel, toRel);
    }
    const bool placed =
        !target.empty() &&
        (replace ? renameat(toDir.get(), middle.c_str(), toDir.get(), target.c_str()) == 0
                 : renameat2(toDir.get(), middle.c_str(), toDir.get(), target.c_str(),
                             RENAME_NOREPLACE) == 0);
    if (!placed) {
        TracePrintf(1, "[scan]HandleRenameChange:%s, %s, faile to rename:%d \n", para2, para1,
                    errno);
        // Back under its old name, so nothing is left hidden under a temporary one.
        renameat2(toDir.get(), middle.c_str(), fromDir.get(), from.back().c_str(), RENAME_NOREPLACE);
        return kFailed;
    }
    return kApplied;
}

bool VTAttachedFolder_CopyDriveEditDown(const char* cloudPath, const char* localPath) {
    _DROPFOLDERITEM item{};
    if (cloudPath == nullptr || localPath == nullptr ||
        strstr(localPath, "/filesys_cache/") == nullptr ||
        VTAttachedFolder_GetDropFolderByUri(cloudPath, &item) == 0 || item.syncFlag == 0) {
        return false;
    }
    bool present = false;
    const std::string inner = InnerOf(cloudPath, &present);
    std::vector<std::string> parts;
    std::string why;
    if (!present || !SplitInnerPath(inner, false, &parts, &why)) {
        if (present) TracePrintf(1, "[Attach]copy down refused, %s:%s\n", why.c_str(), cloudPath);
        return false;
    }
    UniqueFd root = OpenLocalRoot(item.localPath);
    if (!root.valid()) return false;
    UniqueFd dir = OpenDirBeneath(root.get(), parts, parts.size() - 1, true);
    if (!dir.valid()) {
        TracePrintf(1, "[Attach]copy down failed, no folder:%s, %d\n", cloudPath, errno);
        return false;
    }
    UniqueFd in(open(localPath, O_RDONLY | O_CLOEXEC));
    const std::string tmp = parts.back() + kApplySuffix;
    UniqueFd out = in.valid() ? CreateTemp(dir.get(), tmp) : UniqueFd();
    if (!out.valid()) return false;
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        const ssize_t n = read(in.get(), buffer.data(), buffer.size());
        if (n == 0) break;
        ssize_t done = n < 0 ? -1 : 0;
        while (done >= 0 && done < n) {
            const ssize_t w = write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
            done = w < 0 ? -1 : done + w;
        }
        if (done < 0) {
            unlinkat(dir.get(), tmp.c_str(), 0);
            return false;
        }
    }
    struct stat st {};
    if (fstat(out.get(), &st) != 0) {
        unlinkat(dir.get(), tmp.c_str(), 0);
        return false;
    }
    out = UniqueFd();
    return PlaceApplied(item, dir.get(), ParentRel(parts), parts.back(), tmp, st) == kApplied;
}
