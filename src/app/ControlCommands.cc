/*
 * Answers control requests inside the running client. HandleControlRequest parses one JSON line,
 * and Handle picks the command and builds an answer object with "ok" plus either the command's
 * fields or an "error" message, sent back as one line. The session globals hold the phase, user,
 * access point and mount point, and the ControlSession_ setters move the phase from starting to
 * running to stopping. Every command except "status" is refused outside the running phase. Path
 * commands first map the given path to a cloud path with ControlCloudPath, then act on it in
 * OnPath.
 */
#include "app/ControlCommands.h"

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "app/ControlJson.h"
#include "core/attached/AttachRules.h"
#include "core/attached/DropFolder.h"
#include "core/cloud/CatalogueSink.h"
#include "core/cloud/ChannelNames.h"
#include "core/cloud/CloudErrors.h"
#include "core/encode/Encode.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/ExtCommand.h"
#include "drive/TaskHandlers.h"
#include "drive/VantAlert.h"

namespace {
// Limits on a path sent by the client and on each name within it, both checked in
// ControlCloudPath.
constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxNameBytes = 255;
// Sub-tasks listed in one answer; a longer queue says how many more there are.
constexpr DWORD kMaxListedTasks = 10000;
// The default task's paused state, the same value the command-line side compares against.
constexpr DWORD kTaskStatePaused = 2;
// The permission bit of a folder that allows offline access.
constexpr uint64_t kPermOffline = 2048;
// Seconds to wait for one folder to be listed afresh. The root gets the longer time below.
constexpr unsigned int kListingTimeoutSec = 30;
constexpr unsigned int kRootRefreshTimeoutSec = 120;
// Both of these sub-task states read as "Failed" and both count for the failed-only list.
constexpr DWORD kSubTaskFailed = 3;
constexpr DWORD kSubTaskParked = 8;
constexpr const char* kOfflineFoldersSetting = "OfflineFolders";

enum class Phase { kStarting, kRunning, kStopping };
// The phase is atomic, so it is read and set without the lock. The strings beside it need
// gSessionLock.
std::atomic<Phase> gPhase{Phase::kStarting};
std::mutex gSessionLock;
std::string gUser, gAccessPoint, gMountPoint;

ControlJson Failure(const std::string& message) {
    ControlJson answer = ControlJson::Object();
    answer.Set("ok", ControlJson::Bool(false));
    answer.Set("error", ControlJson::String(message));
    return answer;
}

ControlJson Success() {
    ControlJson answer = ControlJson::Object();
    answer.Set("ok", ControlJson::Bool(true));
    return answer;
}

// Returns a copy taken under the lock, so the caller's string is not changed by a later
// SetMounted.
std::string MountPoint() {
    std::lock_guard<std::mutex> lock(gSessionLock);
    return gMountPoint;
}

// These names are what the command-line side compares against, "running" above all.
const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::kStarting: return "starting";
        case Phase::kRunning: return "running";
        case Phase::kStopping: return "stopping";
    }
    return "unknown";
}

// The identity fields are always sent. Online state, quota, task and transfer are added only in
// the running phase.
ControlJson Status() {
    ControlJson answer = Success();
    const Phase phase = gPhase.load();
    answer.Set("state", ControlJson::String(PhaseName(phase)));
    answer.Set("pid", ControlJson::Number(getpid()));
    {
        std::lock_guard<std::mutex> lock(gSessionLock);
        answer.Set("user", ControlJson::String(gUser));
        answer.Set("accessPoint", ControlJson::String(gAccessPoint));
        answer.Set("mountPoint", ControlJson::String(gMountPoint));
    }
    if (phase != Phase::kRunning) return answer;
    // A forced offline counts as offline whatever the other flag says.
    const bool forced = WOSTraceCounterGet(VT_FLAG_OFFLINE_FORCED) != 0;
    answer.Set("online",
               ControlJson::Bool(!forced && WOSTraceCounterGet(VT_FLAG_OFFLINE) == 0));
    answer.Set("offlineForced", ControlJson::Bool(forced));
    unsigned long long quota = 0, used = 0;
    VTFileSys_GetQuota(&quota, &used);
    answer.Set("quotaTotal", ControlJson::Number(static_cast<double>(quota)));
    answer.Set("quotaUsed", ControlJson::Number(static_cast<double>(used)));

    // Done and total as the status window counts them: the default task's items since its
    // queue was last empty; the failed ones counted in the database.
    DWORD state = 0, ignored = 0, total = 0, left = 0, a = 0, b = 0, c = 0;
    // Only state, total and remaining are used. The other counters are read and dropped.
    VTTS_GetDefaultTaskState(&state, &ignored, &total, &left, &a, &b, &c);
    ControlJson task = ControlJson::Object();
    task.Set("state", ControlJson::Number(state));
    task.Set("total", ControlJson::Number(total));
    task.Set("remaining", ControlJson::Number(left));
    DWORD exState = 0, exTotal = 0, pending = 0, running = 0, failed = 0, done = 0;
    // Pending, running and failed are added only when the extended query succeeds, so a missing
    // "failed" reads as none on the other side.
    if (VTTS_GetDefaultTaskStateEx(&exState, &ignored, &exTotal, &pending, &running, &failed,
                                   &done)) {
        task.Set("pending", ControlJson::Number(pending));
        task.Set("running", ControlJson::Number(running));
        task.Set("failed", ControlJson::Number(failed));
    }
    answer.Set("task", std::move(task));
    char name[VTTS_TEXT_BUFFER_SIZE] = {};
    uint64_t size = 0, sent = 0;
    // The transfer object is added only when the scheduler reports a task currently running.
    if (VTTS_GetCurrentRunningTask(name, &size, &sent)) {
        ControlJson transfer = ControlJson::Object();
        transfer.Set("name", ControlJson::String(name));
        transfer.Set("total", ControlJson::Number(static_cast<double>(size)));
        transfer.Set("done", ControlJson::Number(static_cast<double>(sent)));
        answer.Set("transfer", std::move(transfer));
    }
    answer.Set("lastMessage", ControlJson::String(VantAlert_LastMessage()));
    return answer;
}

const char* SubTaskStateName(DWORD state) {
    switch (state) {
        case 0: return "Pending";
        case 1: return "Running";
        case kSubTaskFailed:
        case kSubTaskParked: return "Failed";
        default: return "Unknown";
    }
}

// Walks the sub-tasks by position until VTTS_GetSubTask fails, so the whole queue is read every
// time, even past the cap.
ControlJson Tasks(bool failedOnly) {
    ControlJson list = ControlJson::Array();
    DWORD listed = 0, more = 0;
    char type[VTTS_TEXT_BUFFER_SIZE];
    char para[VTTS_TEXT_BUFFER_SIZE];
    for (DWORD position = 0;; ++position) {
        DWORD index = 0, state = 0;
        // Cleared on each round, so a call that does not write them cannot repeat the previous
        // row's text.
        type[0] = para[0] = '\0';
        if (!VTTS_GetSubTask(position, &index, &state, type, para)) break;
        // Rows filtered out count neither as listed nor as "more".
        if (failedOnly && state != kSubTaskFailed && state != kSubTaskParked) continue;
        // Beyond the cap only the count grows: 10,003 matches give 10,000 rows and "more" set to
        // 3.
        if (listed >= kMaxListedTasks) {
            ++more;
            continue;
        }
        ControlJson row = ControlJson::Object();
        row.Set("id", ControlJson::Number(index));
        row.Set("type", ControlJson::String(type));
        row.Set("path", ControlJson::String(para));
        row.Set("state", ControlJson::Number(state));
        row.Set("status", ControlJson::String(SubTaskStateName(state)));
        list.Push(std::move(row));
        ++listed;
    }
    ControlJson answer = Success();
    DWORD taskState = 0, ignored = 0, total = 0, left = 0, a = 0, b = 0, c = 0;
    VTTS_GetDefaultTaskState(&taskState, &ignored, &total, &left, &a, &b, &c);
    answer.Set("paused", ControlJson::Bool(taskState == kTaskStatePaused));
    answer.Set("tasks", std::move(list));
    // "more" is present only when something was cut.
    if (more != 0) answer.Set("more", ControlJson::Number(more));
    return answer;
}

// Matches the task id, not the position. An absent id makes it scan the whole queue.
bool HasSubTask(DWORD wanted) {
    char type[VTTS_TEXT_BUFFER_SIZE];
    char para[VTTS_TEXT_BUFFER_SIZE];
    for (DWORD position = 0;; ++position) {
        DWORD index = 0, state = 0;
        if (!VTTS_GetSubTask(position, &index, &state, type, para)) return false;
        if (index == wanted) return true;
    }
}

// One folder per line. Empty lines are skipped, and the last line needs no newline.
std::vector<std::string> OfflineFolders() {
    std::vector<std::string> folders;
    char* value = VTSettings_GetString(kOfflineFoldersSetting);
    std::string rest = value != nullptr ? value : "";
    VTMem_Free(value);
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find('\n', start);
        if (end == std::string::npos) end = rest.size();
        if (end > start) folders.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

// The comparison ignores case, so "/Photos" matches "/photos".
bool Listed(const std::vector<std::string>& folders, const std::string& path) {
    for (const std::string& folder : folders) {
        if (strcasecmp(folder.c_str(), path.c_str()) == 0) return true;
    }
    return false;
}

// "/a/b" gives "/a", while "/a" and a path without any slash both give "/".
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The item of a path, looked up on the service when the catalogue does not know it.
bool Item(const std::string& path, _CLOUDFILEINFO* info) {
    // The root is made up as a folder with every other field zero, since there is nothing to look
    // it up by.
    if (path == "/") {
        *info = _CLOUDFILEINFO{};
        info->attributes = kCloudAttrFolder;
        return true;
    }
    // The first look-up uses what the catalogue already holds. Only on a miss is the parent listed
    // once and the look-up repeated; a failed listing reads as not found.
    if (VTFileSys_LookUpCloudItem(path.c_str(), info) == 0) return true;
    // Made elsewhere since its folder was last listed: one fresh listing of the folder finds it.
    if (VTFileSys_RefreshDir(ParentOf(path).c_str(), kListingTimeoutSec) != 0) return false;
    return VTFileSys_LookUpCloudItem(path.c_str(), info) == 0;
}

ControlJson TicketPage(const std::string& page) {
    char* address = VTFileSys_GetTicket(page.c_str());
    if (address == nullptr) return Failure("the service gave no address for the page");
    ControlJson answer = Success();
    answer.Set("address", ControlJson::String(address));
    VTMem_Free(address);
    return answer;
}

// Commands on one item of the drive.
ControlJson OnPath(const std::string& cmd, const std::string& path) {
    // Removal checks only the stored list and looks nothing up, so a folder that is gone from the
    // cloud can still be removed.
    if (cmd == "offline-remove") {
        if (!Listed(OfflineFolders(), path)) return Failure(path + " is not an offline folder");
        VTFileSys_DeleteOfflineFolder(path.c_str());
        return Success();
    }
    _CLOUDFILEINFO info{};
    if (!Item(path, &info)) return Failure("no such file or folder in the drive: " + path);
    const bool folder = (info.attributes & kCloudAttrFolder) != 0;
    if (cmd == "offline-add") {
        if (!folder) return Failure(path + " is not a folder");
        // A nonzero result of the permission test means offline access is not allowed.
        if (VTFileSys_TestContainerPerm(path.c_str(), kPermOffline, true) != 0) {
            return Failure("Offline access for this folder is disabled by administrator");
        }
        // This runs after the permission check, so a disallowed folder that is already listed
        // reports the administrator message.
        if (Listed(OfflineFolders(), path)) return Failure(path + " is already offline");
        VTFileSys_AddOfflineFolder(path.c_str());
        return Success();
    }
    if (cmd == "refresh") {
        if (folder) {
            // The root has no row of its own to refresh through; it is listed afresh directly.
            const unsigned int rc = path == "/"
                                        ? VTFileSys_RefreshDir("/", kRootRefreshTimeoutSec)
                                        : VTFileSys_ForceRefresh(path.c_str());
            if (rc != 0) return Failure("refresh failed: " + std::string(WOSMuiGetErrorMsg(rc)));
            // The folder-changed notice goes out only after a successful refresh.
            VTCloudFolderChanged(path.c_str());
        } else {
            // A file is reset, and it is the file's parent folder that is marked as changed.
            VTFileSys_ResetFile(path.c_str());
            VTCloudFolderChanged(ParentOf(path).c_str());
        }
        return Success();
    }
    // Works for files and folders alike; the flag picks which page is asked for.
    if (cmd == "share") return TicketPage(DriveSharePage(path, folder));
    if (cmd == "versions") {
        if (folder) return Failure(path + " is a folder; versions are kept for files");
        return TicketPage(DriveVersionsPage(path));
    }
    if (cmd == "link") {
        if (folder) return Failure(path + " is a folder; public links are made for files");
        // The link is copied into the answer, then freed with VTMem_Free.
        char* link = VTFileSys_GetPublicLink(path.c_str());
        if (link == nullptr) return Failure("Failed to create public link");
        ControlJson answer = Success();
        answer.Set("link", ControlJson::String(link));
        VTMem_Free(link);
        return answer;
    }
    return Failure("unknown command: " + cmd);
}

// hold is set only by "stop", telling the caller to keep the connection open. Every other command
// leaves it false, as HandleControlRequest set it.
ControlJson Handle(const ControlJson& request, bool* hold) {
    const std::string cmd = request.Text("cmd");
    // Status is answered in every phase, so a caller can see that the client is starting or
    // stopping.
    if (cmd == "status") return Status();
    const Phase phase = gPhase.load();
    if (phase == Phase::kStarting) return Failure("the client is still starting; try again");
    if (phase == Phase::kStopping) return Failure("the client is stopping");
    if (cmd == "stop") {
        // The same stop as Ctrl-C and SIGTERM: the session's wait takes the signal, unmounts
        // and hands the queued uploads to the service.
        *hold = true;
        // The client signals itself, so this stop takes the same path as an outside SIGTERM.
        kill(getpid(), SIGTERM);
        ControlJson answer = Success();
        answer.Set("mountPoint", ControlJson::String(MountPoint()));
        return answer;
    }
    if (cmd == "tasks") return Tasks(request.Flag("failed"));
    if (cmd == "tasks-delete") {
        const ControlJson* id = request.Get("id");
        // The id must be a JSON number that is whole and fits a DWORD: 3.5, -1 and 4294967296 are
        // all refused.
        if (id == nullptr || id->type() != ControlJson::Type::Number || id->number() < 0 ||
            id->number() > UINT32_MAX || id->number() != static_cast<DWORD>(id->number())) {
            return Failure("a task id is a whole number");
        }
        // Deleting a row that is not there reports success; the user must hear it was not.
        const DWORD wanted = static_cast<DWORD>(id->number());
        if (!HasSubTask(wanted) || !VTTS_DeleteDefaultSubTask(wanted)) {
            return Failure("Failed to delete: no task with id " + std::to_string(wanted));
        }
        return Success();
    }
    if (cmd == "pause") {
        // Pausing an empty queue leaves the state unchanged, and reading it back is how that case
        // is found.
        VTTS_PauseDefaultTask();
        DWORD state = 0, ignored = 0, total = 0, left = 0, a = 0, b = 0, c = 0;
        VTTS_GetDefaultTaskState(&state, &ignored, &total, &left, &a, &b, &c);
        if (state != kTaskStatePaused) return Failure("nothing has been queued yet to pause");
        return Success();
    }
    if (cmd == "resume") {
        // Resume reports success whatever the queue's state was.
        VTTS_StartDefaultTask();
        return Success();
    }
    if (cmd == "attached-list") {
        ControlJson folders = ControlJson::Array();
        // Lists the folders the service reports as attached here, whether or not the engine syncs
        // them yet.
        for (const AttachedLine& line : VTAttachedFolder_AttachedHere()) {
            ControlJson folder = ControlJson::Object();
            folder.Set("name", ControlJson::String(line.cloudName));
            folder.Set("localPath", ControlJson::String(line.localPath));
            // Taken up by the running engine (it is, from the next listing of the top folder).
            folder.Set("syncing", ControlJson::Bool(
                                      VTAttachedFolder_IsLocalAttached(("/" + line.cloudName).c_str()) != 0));
            folders.Push(std::move(folder));
        }
        ControlJson answer = Success();
        answer.Set("folders", std::move(folders));
        return answer;
    }
    if (cmd == "offline-list") {
        ControlJson folders = ControlJson::Array();
        for (const std::string& folder : OfflineFolders()) {
            folders.Push(ControlJson::String(folder));
        }
        ControlJson answer = Success();
        answer.Set("folders", std::move(folders));
        return answer;
    }
    if (cmd == "offline-add" || cmd == "offline-remove" || cmd == "refresh" || cmd == "share" ||
        cmd == "link" || cmd == "versions") {
        const ControlJson* given = request.Get("path");
        // A missing path or one that is not a JSON string is refused before any mapping.
        if (given == nullptr || given->type() != ControlJson::Type::String) {
            return Failure("\"" + cmd + "\" needs a path");
        }
        std::string path, why;
        // Any refusal from ControlCloudPath is sent back with its own wording.
        if (!ControlCloudPath(given->text(), MountPoint(), &path, &why)) return Failure(why);
        TracePrintf(2, "[Control]%s %s\n", cmd.c_str(), path.c_str());
        return OnPath(cmd, path);
    }
    return Failure("unknown command: \"" + cmd + "\"");
}
}  // namespace

// Replaces the whole identity and resets the phase to starting.
void ControlSession_SetStarting(const std::string& user, const std::string& accessPoint,
                                const std::string& mountPoint) {
    std::lock_guard<std::mutex> lock(gSessionLock);
    gUser = user;
    gAccessPoint = accessPoint;
    gMountPoint = mountPoint;
    gPhase = Phase::kStarting;
}

// The mount point is replaced together with the phase, since the drive may end up mounted
// somewhere other than the place given at start.
void ControlSession_SetMounted(const std::string& mountPoint) {
    std::lock_guard<std::mutex> lock(gSessionLock);
    gMountPoint = mountPoint;
    gPhase = Phase::kRunning;
}

// Only the phase changes, and the identity stays for status answers. The phase is atomic, so no
// lock is taken.
void ControlSession_SetStopping() {
    gPhase = Phase::kStopping;
}

std::string HandleControlRequest(const std::string& line, bool* hold) {
    *hold = false;
    std::string why;
    const std::optional<ControlJson> request = ParseControlJson(line, &why);
    if (!request) return Failure("malformed request: " + why).Dump();
    if (!request->IsObject()) return Failure("a request is a JSON object").Dump();
    return Handle(*request, hold).Dump();
}

bool ControlCloudPath(const std::string& given, const std::string& mountPoint, std::string* cloud,
                      std::string* why) {
    // Refuses an empty path, one over 4096 bytes, or one containing a NUL byte.
    if (given.empty() || given.size() > kMaxPathBytes ||
        given.find('\0') != std::string::npos) {
        *why = "not a usable path";
        return false;
    }
    if (given[0] != '/') {
        *why = "\"" + given + "\" is not an absolute path";
        return false;
    }
    std::vector<std::string> parts;
    size_t start = 1;
    // Splits on slashes and folds "." and ".." as text, without looking at the disk. A ".." at the
    // top is dropped and repeated slashes collapse, so "/a/../../b" becomes "/b".
    while (start <= given.size()) {
        size_t end = given.find('/', start);
        if (end == std::string::npos) end = given.size();
        const std::string part = given.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string normal;
    for (const std::string& part : parts) normal += "/" + part;
    // A path made only of slashes and dots is the root.
    if (normal.empty()) normal = "/";

    std::string path;
    // A path under the mount point is cut to the part after it: with the mount at "/mnt/d",
    // "/mnt/d/x" gives "/x" and "/mnt/d" gives "/". A slash must follow the mount point, so
    // "/mnt/dx" is not inside.
    if (!mountPoint.empty() && (normal == mountPoint || normal.starts_with(mountPoint + "/"))) {
        path = normal.size() == mountPoint.size() ? "/" : normal.substr(mountPoint.size());
    } else {
        // A path that begins in a folder of this computer ("/home/...", "/tmp/...") names a
        // local item, never a cloud one, whether or not the rest exists.
        struct stat st {};
        const std::string top = parts.empty() ? "/" : "/" + parts[0];
        // Only the first component is checked, with lstat. "/home/missing" is refused when /home
        // exists, while "/Photos/2014" is taken as a cloud path when no /Photos exists here.
        if (lstat(top.c_str(), &st) == 0) {
            *why = normal + " is outside the drive" +
                   (mountPoint.empty() ? std::string() : " (mounted at " + mountPoint + ")");
            return false;
        }
        path = normal;
    }
    // Channel names are refused even when the path came from under the mount point.
    if (IsDriveChannelName(path)) {
        *why = "the drive has no item named like " + path;
        return false;
    }
    // Every name between slashes must be at most 255 bytes. The scan starts after the leading
    // slash, so "/" alone has no names to check.
    for (size_t from = 1; from < path.size();) {
        size_t end = path.find('/', from);
        if (end == std::string::npos) end = path.size();
        if (end - from > kMaxNameBytes) {
            *why = "a name in " + path + " is too long";
            return false;
        }
        from = end + 1;
    }
    *cloud = path;
    return true;
}
