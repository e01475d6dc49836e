// The scheduler's free functions and its process-wide state.
#include "core/scheduler/VTTS.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/scheduler/AsyncTaskQueue.h"
#include "core/scheduler/Scheduler.h"
#include "core/scheduler/SchedulerState.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

namespace vt::sched {

// Default-task counters are atomics so the status getters read them without a lock; VTTS_Shutdown
// puts them back to these starting values.
std::atomic<DWORD> gDefaultTaskState{VTTS_TASK_SCHEDULED};
std::atomic<int64_t> gDefaultTotal{0};
std::atomic<int64_t> gDefaultLeft{0};
std::unique_ptr<Scheduler> gScheduler;
// Serialises VTTS_Initialize and VTTS_Shutdown, so only one scheduler is ever created or torn down
// at a time.
std::mutex gLifeLock;

namespace {

// A PUT whose para1 contains this marker is sent from its own file, without a snapshot copy.
constexpr const char* kAttachMarker = "43811DCD-8C5A-4EF9-B903-2EEA9CE88487";
// Appended to snapshot copy names; a para2 that already contains it is never copied again.
constexpr const char* kSnapshotTag = "_$gtu";
// Used when DownloadWorkerCount is unset or set to 0.
constexpr DWORD kDefaultWorkerCount = 5;

std::mutex gStateLock;  // guards the values below that are not atomic
std::string gDefaultTaskId;
// Keys are lower-cased on both insert and lookup, so handler types match case-insensitively.
std::map<std::string, VTTS_HANDLER> gHandlers;  // lower-cased type
VTTSHooks gHooks{};
VTTSTimings gTimings{};
std::map<std::string, std::string> gStoredSettings;
// Read and written without gStateLock; the atomic alone keeps Now consistent.
std::atomic<VTTS_CLOCK> gClock{nullptr};

// Guards the three transfer values below, separately from gStateLock.
std::mutex gTransferLock;
std::string gTransferName;
uint64_t gTransferTotal = 0;
uint64_t gTransferDone = 0;

// A null input yields an empty string.
std::string Lower(const char* s) {
    std::string r = s != nullptr ? s : "";
    std::transform(r.begin(), r.end(), r.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return r;
}

// Copies at most VTTS_TEXT_BUFFER_SIZE - 1 bytes and always terminates, so dst must hold
// VTTS_TEXT_BUFFER_SIZE bytes; longer text is cut.
void CopyInto(char* dst, const std::string& s) {
    if (dst == nullptr) return;
    size_t n = std::min(s.size(), VTTS_TEXT_BUFFER_SIZE - 1);
    memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

std::string TimeText(uint64_t ms, bool local) {
    // Milliseconds are truncated to whole seconds: 1999 ms prints as second 1.
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    if (local) {
        localtime_r(&secs, &tm);
    } else {
        gmtime_r(&secs, &tm);
    }
    char buf[VT_LOCAL_TIME_STRING_SIZE];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

// Created on first use and shared process-wide; OnSettingChange writes its fields.
RunSettings& Settings() {
    static RunSettings s;
    return s;
}

// The key is lower-cased to match how OnSettingChange stores it; an unknown key returns an empty
// string, the same as a stored empty value.
std::string StoredSetting(const std::string& key) {
    std::lock_guard<std::mutex> g(gStateLock);
    auto it = gStoredSettings.find(Lower(key.c_str()));
    return it == gStoredSettings.end() ? std::string() : it->second;
}

std::string DefaultTaskId() {
    std::lock_guard<std::mutex> g(gStateLock);
    return gDefaultTaskId;
}

void SetDefaultTaskId(const std::string& id) {
    std::lock_guard<std::mutex> g(gStateLock);
    gDefaultTaskId = id;
}

// Case-insensitive; while no default id is known, no task counts as the default.
bool IsDefaultTask(const std::string& taskId) {
    std::lock_guard<std::mutex> g(gStateLock);
    return !gDefaultTaskId.empty() && strcasecmp(gDefaultTaskId.c_str(), taskId.c_str()) == 0;
}

// Returns nullptr for an unregistered type, which RunHandler treats as nothing to run, reporting
// the sub-task done.
VTTS_HANDLER FindHandler(const char* type) {
    std::lock_guard<std::mutex> g(gStateLock);
    auto it = gHandlers.find(Lower(type));
    return it == gHandlers.end() ? nullptr : it->second;
}

VTTSHooks Hooks() {
    std::lock_guard<std::mutex> g(gStateLock);
    return gHooks;
}

// An injected clock replaces GetTickCount, letting tests control the delayed-write window that
// RunUpload measures from this value.
uint64_t Now() {
    VTTS_CLOCK c = gClock.load();
    return c != nullptr ? c() : GetTickCount();
}

void SleepMs(DWORD ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string LocalTimeText(uint64_t ms) {
    return TimeText(ms, true);
}
std::string UtcTimeText(uint64_t ms) {
    return TimeText(ms, false);
}

// A null GUID string gives an empty result.
std::string NewGuidText() {
    GUID g;
    UuidCreate(&g);
    char* text = GetStringFromGUID(&g);
    std::string s = text != nullptr ? text : "";
    VTMem_Free(text);
    return s;
}

// Null on either side, even both, compares unequal.
bool EqualsNoCase(const char* a, const char* b) {
    return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

Scheduler* TheScheduler() {
    return gScheduler.get();
}

// A function-local static that outlives the scheduler; VTTS_Shutdown stops it but never destroys
// it.
AsyncTaskQueue& TheAsyncQueue() {
    static AsyncTaskQueue q;
    return q;
}

}  // namespace vt::sched

using namespace vt::sched;

// ---------------------------------------------------------------------------------------------

int VTTS_RegisterHandler(const char* type, VTTS_HANDLER handler) {
    // A null handler unregisters the type; a second registration replaces the first. Always
    // returns 1.
    std::lock_guard<std::mutex> g(gStateLock);
    if (handler != nullptr) {
        gHandlers[Lower(type)] = handler;
    } else {
        gHandlers.erase(Lower(type));
    }
    return 1;
}

void VTTS_SetHooks(const VTTSHooks* hooks) {
    std::lock_guard<std::mutex> g(gStateLock);
    // A null pointer restores value-initialised hooks, so every callback becomes null.
    gHooks = hooks != nullptr ? *hooks : VTTSHooks{};
}

VTTSHooks VTTS_GetHooks() {
    std::lock_guard<std::mutex> g(gStateLock);
    return gHooks;
}

void VTTS_SetTimings(const VTTSTimings* timings) {
    std::lock_guard<std::mutex> g(gStateLock);
    // A null pointer restores value-initialised timings.
    gTimings = timings != nullptr ? *timings : VTTSTimings{};
}

VTTSTimings VTTS_GetTimings() {
    std::lock_guard<std::mutex> g(gStateLock);
    return gTimings;
}

void VTTS_SetClock(VTTS_CLOCK clock) {
    gClock = clock;
}
uint64_t VTTS_Now() {
    return Now();
}

DWORD VTTS_Initialize() {
    std::lock_guard<std::mutex> life(gLifeLock);
    // A second call while a scheduler exists returns 0 and changes nothing.
    if (gScheduler) return 0;
    char folder[VT_HOME_PATH_SIZE];
    VTSystemInfo_GetHomePath(folder, "scheduler", 1);
    auto s = std::make_unique<Scheduler>();
    DWORD rc = s->Initialize(folder);
    // On failure the new scheduler is destroyed here and gScheduler stays empty, so a later call
    // can try again.
    if (rc != 0) {
        TracePrintf(1, "Failed to initilizes scheduler db:%x\n", rc);
        return rc;
    }
    // The dispatcher starts before the scheduler is published in gScheduler.
    s->StartDispatcher();
    gScheduler = std::move(s);
    return 0;
}

int VTTS_StartTaskProcess() {
    if (!gScheduler) return 0;
    // All-null outputs only refresh the default task's counters before processing starts.
    gScheduler->GetDefaultTaskState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    gScheduler->StartProcessing();
    DWORD workers = VTSettings_GetDWORD("DownloadWorkerCount", kDefaultWorkerCount);
    if (workers == 0) workers = kDefaultWorkerCount;
    // A stored 0 falls back to 5 workers, just as an unset value does.
    TheAsyncQueue().Start(workers, &gScheduler->SubTasks());
    const VTTSHooks hooks = Hooks();
    if (hooks.attachedFolderStart != nullptr) hooks.attachedFolderStart();
    return 1;
}

void VTTS_Shutdown() {
    std::lock_guard<std::mutex> life(gLifeLock);
    if (!gScheduler) return;
    // The scheduler stops before the queue, then is destroyed; the default-task globals are reset
    // last, so status calls afterwards report a scheduled task with no work.
    gScheduler->Stop();
    TheAsyncQueue().Stop();
    gScheduler.reset();
    SetDefaultTaskId("");
    gDefaultTaskState = VTTS_TASK_SCHEDULED;
    gDefaultTotal = 0;
    gDefaultLeft = 0;
}

int VTTS_ProcessDueTasks() {
    return gScheduler ? gScheduler->DispatchDueTasks(true) : 0;
}

int VTTS_AddDefaultTask(const char* type, const char* para1, const char* para2, const char* para3) {
    if (!gScheduler || type == nullptr || para1 == nullptr) return 0;
    std::string snapshot;
    // Only a PUT is snapshotted, and only when para1 lacks the marker and para2 is not already a
    // copy: para2 "/c/a.txt" at tick 81234 becomes "/c/a.txt_$gtu81234".
    if (EqualsNoCase(type, "PUT") && strstr(para1, kAttachMarker) == nullptr && para2 != nullptr &&
        strstr(para2, kSnapshotTag) == nullptr) {
        // Upload a copy, so later writes to the cache file cannot change what is being sent.
        std::string copy = std::string(para2) + kSnapshotTag + std::to_string(GetTickCount());
        // If the copy fails, the original file is queued instead.
        if (WOSCopyFile(para2, copy.c_str(), 0)) snapshot = copy;
    }
    const char* source = snapshot.empty() ? para2 : snapshot.c_str();
    if (gScheduler->AddDefaultTaskEx(type, para1, source, para3) != 0) {
        if (!snapshot.empty()) DeleteFile(snapshot.c_str());  // nothing refers to it
        return 0;
    }
    return 1;
}

// Works without a scheduler; negative counts are clamped to 0 and the unused outputs are zeroed.
int VTTS_GetDefaultTaskState(DWORD* state, DWORD* ignored, DWORD* total, DWORD* left, DWORD* a,
                             DWORD* b, DWORD* c) {
    if (state) *state = gDefaultTaskState;
    if (total) *total = static_cast<DWORD>(std::max<int64_t>(gDefaultTotal, 0));
    if (left) *left = static_cast<DWORD>(std::max<int64_t>(gDefaultLeft, 0));
    for (DWORD* p : {ignored, a, b, c})
        if (p) *p = 0;
    return 1;
}

int VTTS_GetDefaultTaskStateEx(DWORD* state, DWORD* ignored, DWORD* total, DWORD* pending,
                               DWORD* inProgress, DWORD* failed, DWORD* completed) {
    if (!gScheduler) return 0;
    return gScheduler->GetDefaultTaskState(state, ignored, total, pending, inProgress, failed,
                                           completed);
}

int VTTS_GetSyncStatusInput(unsigned int* state, unsigned long long* total) {
    if (!gScheduler) return 0;
    if (state) *state = gDefaultTaskState;
    if (total) *total = static_cast<unsigned long long>(std::max<int64_t>(gDefaultTotal, 0));
    return 1;
}

int VTTS_PauseDefaultTask() {
    // Returns 1 even when no scheduler exists.
    if (gScheduler) gScheduler->PauseDefaultTask();
    return 1;
}

int VTTS_StartDefaultTask() {
    if (gScheduler) gScheduler->ForceStartDefaultTask();
    return 1;
}

int VTTS_RetryFailedWork() {
    return gScheduler ? gScheduler->RetryFailedDefaultTask() : 0;
}

DWORD VTTS_PauseTask(const char* taskId) {
    if (!gScheduler || taskId == nullptr) return VTTS_E_FAILED;
    return gScheduler->PausePendingTask(taskId);
}

DWORD VTTS_StartTask(const char* taskId) {
    if (!gScheduler || taskId == nullptr) return VTTS_E_FAILED;
    return gScheduler->StartTaskNow(taskId, true);
}

char* VTTS_EnumTasks() {
    return gScheduler ? gScheduler->EnumScheduledTasksWithCallback() : nullptr;
}

char* VTTS_EnumSubTasks(const char* taskId, DWORD stateA, DWORD stateB) {
    if (!gScheduler || taskId == nullptr) return nullptr;
    // Both state filters are passed through as signed values.
    return gScheduler->SubTasks().GetSubTaskDB(taskId)->EnumSubTasks(static_cast<int32_t>(stateA),
                                                                     static_cast<int32_t>(stateB));
}

namespace {
// The default task's id, looked up by name when not yet known.
std::string DefaultId() {
    // A name lookup result is not cached, so each call repeats it until SetDefaultTaskId stores an
    // id.
    std::string id = DefaultTaskId();
    if (id.empty() && gScheduler) {
        if (TaskInfoPtr info = gScheduler->GetTaskByName(VTTS_DEFAULT_TASK, true))
            id = info->TaskId;
    }
    return id;
}
}  // namespace

// position is an ordinal in the sub-task list, not a TaskIndex; name and para1 are cut to the text
// buffer size.
int VTTS_GetSubTask(DWORD position, DWORD* index, DWORD* state, char* name, char* para1) {
    std::string id = DefaultId();
    if (id.empty()) return 0;
    SubTaskRow row;
    if (!gScheduler->SubTasks().GetSubTaskDB(id)->GetSubTask(static_cast<int32_t>(position), &row))
        return 0;
    if (index) *index = static_cast<DWORD>(row.TaskIndex);
    if (state) *state = static_cast<DWORD>(row.TaskState);
    CopyInto(name, row.TaskName);
    CopyInto(para1, row.TaskPara1);
    return 1;
}

int VTTS_DeleteSubTask(const char* taskId, DWORD index) {
    if (!gScheduler || taskId == nullptr) return 0;
    return gScheduler->SubTasks().GetSubTaskDB(taskId)->DelSubTaskItem(static_cast<int32_t>(index),
                                                                       true)
               ? 1
               : 0;
}

int VTTS_DeleteDefaultSubTask(DWORD index) {
    std::string id = DefaultId();
    if (id.empty()) return 0;
    int rc = VTTS_DeleteSubTask(id.c_str(), index);
    // All-null outputs refresh the default task's counters after the delete.
    gScheduler->GetDefaultTaskState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return rc;
}

int VTTS_HasDefaultUploadTask(const char* cloudPath) {
    std::string id = DefaultId();
    if (id.empty() || cloudPath == nullptr) return 0;
    return gScheduler->SubTasks().GetSubTaskDB(id)->HasDupTask("PUT", cloudPath) ? 1 : 0;
}

int VTTS_HasPendingDefaultUploadTask(const char* cloudPath) {
    std::string id = DefaultId();
    if (id.empty() || cloudPath == nullptr) return 0;
    return gScheduler->SubTasks().GetSubTaskDB(id)->HasWaitingDupTask("PUT", cloudPath) ? 1 : 0;
}

int VTTS_HasDefaultDeleteTask(const char* cloudPath) {
    std::string id = DefaultId();
    if (id.empty() || cloudPath == nullptr) return 0;
    return gScheduler->SubTasks().GetSubTaskDB(id)->HasDupTask("DELETE", cloudPath) ? 1 : 0;
}

int VTTS_WithdrawCloudCreation(const char* cloudPath) {
    std::string id = DefaultId();
    if (id.empty() || cloudPath == nullptr || !gScheduler) return 0;
    WorkerRef w = gScheduler->SubTasks().GetSubTaskDB(id);
    int result = 0;
    // All five creation types are withdrawn and the delete check is made in one transaction, so
    // the result describes a single consistent view.
    w->BeginTrans();
    for (const char* type : {"PUT", "DPUT", "BPUT", "MKCOL", "DMKCOL"}) {
        int withdrawn = 0;
        // A positive return marks a row already in progress; the withdrawn count marks waiting
        // rows taken back. ProcessThroughSubTaskList skips a row whose state changed after it set
        // it to in progress.
        if (w->WithdrawWaitingDupTasks(type, cloudPath, &withdrawn) > 0) {
            result |= VTTS_WITHDRAW_IN_PROGRESS;
        }
        if (withdrawn > 0) result |= VTTS_WITHDRAW_TAKEN_BACK;
    }
    if (w->HasDupTask("DELETE", cloudPath) || w->HasDupTask("DELETEFOLDER", cloudPath)) {
        result |= VTTS_WITHDRAW_DELETE_QUEUED;
    }
    w->EndTrans();
    // A worker may hold a request the pass handed over just now.
    if (vt::sched::TheAsyncQueue().PathBusy(cloudPath)) result |= VTTS_WITHDRAW_IN_PROGRESS;
    return result;
}

int VTTS_DeleteDfaultSubTasksBeginWith(const char* prefix) {
    std::string id = DefaultId();
    if (id.empty() || prefix == nullptr) return 0;
    return gScheduler->SubTasks().GetSubTaskDB(id)->DeleteSubTasksBeginWith(prefix) ? 1 : 0;
}

namespace {
WorkerRef TaskWorker(const char* taskId) {
    if (!gScheduler || taskId == nullptr) return nullptr;
    return gScheduler->SubTasks().GetSubTaskDB(taskId);
}
}  // namespace

int VTTS_SetChildSubTaskState(const char* taskId, const char* folder, DWORD state) {
    WorkerRef w = TaskWorker(taskId);
    // A null taskId or no scheduler gives 0.
    return w && w->SetChildTaskState(folder, static_cast<int32_t>(state), true) ? 1 : 0;
}

int VTTS_AddTaskSubTask(const char* taskId, const char* type, const char* para1, const char* para2,
                        const char* para3) {
    WorkerRef w = TaskWorker(taskId);
    if (!w || type == nullptr || para1 == nullptr) return 0;
    // The new row is pending, takes the next free index and has size 0.
    return w->AddSubTaskItem(type, para1, para2, para3, w->AllocateNextIndex(), VTTS_SUB_PENDING,
                             true, false, 0)
               ? 1
               : 0;
}

// Pair each successful call with VTTS_EndSubTaskTrans on the same task.
int VTTS_BeginSubTaskTrans(const char* taskId) {
    WorkerRef w = TaskWorker(taskId);
    return w && w->BeginTrans() ? 1 : 0;
}

int VTTS_EndSubTaskTrans(const char* taskId) {
    WorkerRef w = TaskWorker(taskId);
    return w && w->EndTrans() ? 1 : 0;
}

int VTTS_GetCurrentRunningTask(char* name, uint64_t* total, uint64_t* done) {
    std::lock_guard<std::mutex> g(gTransferLock);
    // A total of 0 means no transfer is shown, and 0 is returned.
    if (gTransferTotal == 0) return 0;
    // The name is cut at the first "@m": "a.txt@m2" shows as "a.txt"; without "@m" the whole name
    // is kept.
    std::string shown = gTransferName.substr(0, gTransferName.find("@m"));
    CopyInto(name, shown);
    if (total) *total = gTransferTotal;
    if (done) *done = gTransferDone;
    return 1;
}

int VTTS_SetCurrentRunningTask(const char* path, uint64_t total, uint64_t done) {
    std::lock_guard<std::mutex> g(gTransferLock);
    // A null path keeps the previous name and updates only the counts; only the text after the
    // last '/' is kept.
    if (path != nullptr) {
        const char* slash = strrchr(path, '/');
        gTransferName = slash != nullptr ? slash + 1 : path;
    }
    gTransferTotal = total;
    gTransferDone = done;
    return 1;
}

int VTTS_AddAsyncTask(const char* type, const char* para1, const char* para2, const char* para3) {
    // Always returns 1; the queue reports no result here.
    TheAsyncQueue().AddTask(type, para1, para2, para3);
    return 1;
}

int VTTS_AddAsyncSubTask(const char* taskId, DWORD index, const char* type, const char* para1,
                         const char* para2, const char* para3) {
    TheAsyncQueue().AddSubTask(taskId, index, type, para1, para2, para3);
    return 1;
}

int64_t VTTS_GetPendingSubTaskCount() {
    return TheAsyncQueue().PendingSubTasks();
}

int OnSettingChange(void* /*context*/, const char* key, DWORD /*type*/, const char* value) {
    if (key == nullptr || value == nullptr) return 1;
    RunSettings& s = Settings();
    // One value serves both parses: "true" in any case is the flag, and non-numeric text gives 0.
    const bool isTrue = strcasecmp(value, "true") == 0;
    const DWORD number = static_cast<DWORD>(strtoul(value, nullptr, 10));
    if (EqualsNoCase(key, "MaxFailedTaskCount")) {
        s.maxFailedTaskCount = number;
    } else if (EqualsNoCase(key, "FailedTaskRetryTimeout")) {
        s.failedTaskRetryTimeout = number;
    } else if (EqualsNoCase(key, "KeepCompletedTaskInDB")) {
        s.keepCompletedTaskInDB = isTrue;
    } else if (EqualsNoCase(key, "UploadWorkerCount")) {
        // Worker counts are capped at VTTS_MAX_WORKER_SLOTS: "50" becomes 39.
        s.uploadWorkerCount = std::min(number, VTTS_MAX_WORKER_SLOTS);
    } else if (EqualsNoCase(key, "DownloadWorkerCount")) {
        s.downloadWorkerCount = std::min(number, VTTS_MAX_WORKER_SLOTS);
    } else if (EqualsNoCase(key, "EnableTaskVerification")) {
        s.enableTaskVerification = isTrue;
    }
    // Every key is kept as given, including those nothing in the client reads.
    std::lock_guard<std::mutex> g(gStateLock);
    // Stored under the lower-cased key that StoredSetting looks up.
    gStoredSettings[Lower(key)] = value;
    return 1;
}

int VTTS_GetSubTaskType(const char* taskId, DWORD index, char* name) {
    if (!gScheduler || taskId == nullptr || name == nullptr) return 0;
    auto db = gScheduler->SubTasks().GetSubTaskDB(taskId);
    SubTaskRow row;
    // A linear scan by position until GetSubTask fails, comparing each row's TaskIndex; returns 0
    // when no row has that index.
    for (int32_t position = 0; db->GetSubTask(position, &row); ++position) {
        if (row.TaskIndex != static_cast<int32_t>(index)) continue;
        CopyInto(name, row.TaskName);
        return 1;
    }
    return 0;
}
