// The pass over a task's sub-tasks and the hand-off of each sub-task to its handler.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstring>

#include "core/audit/VTAudit.h"
#include "core/scheduler/AsyncTaskQueue.h"
#include "core/scheduler/Scheduler.h"
#include "core/scheduler/SchedulerState.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

namespace vt::sched {

namespace {

constexpr size_t kMaxDelayedExtension = 21;  // extensions this long or longer never match
constexpr uint64_t kDelayedWriteWindowSec = 300;
constexpr uint64_t kMsPerSecond = 1000;

const char* Raw(const OptText& s) {
    return s ? s->c_str() : nullptr;
}

bool IsOneOf(const std::string& type, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (EqualsNoCase(type.c_str(), n)) return true;
    return false;
}

std::string ParentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

bool Scheduler::IsDelayedWriteFile(const char* cloudPath) const {
    if (cloudPath == nullptr || freqUpdateFile_.empty()) return false;
    const char* dot = strrchr(cloudPath, '.');
    if (dot == nullptr) return false;
    std::string ext(dot);
    size_t at = ext.find('@');
    if (at != std::string::npos) ext.resize(at);
    if (ext.size() >= kMaxDelayedExtension) return false;
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return freqUpdateFile_.find("[" + ext + "]") != std::string::npos;
}

VTTSOutcome Scheduler::RunHandler(_SCHTASKINFO& info, const SubTaskRow& row, VTTS_HANDLER handler,
                                  VTTSStage stage) {
    if (handler == nullptr) return VTTS_OUTCOME_DONE;
    VTTSSubTaskItem it{};
    it.stage = stage;
    it.taskId = info.TaskId.c_str();
    it.type = row.TaskName.c_str();
    it.para1 = row.TaskPara1.c_str();
    it.para2 = Raw(row.TaskPara2);
    it.para3 = Raw(row.TaskPara3);
    it.index = static_cast<uint32_t>(row.TaskIndex);
    it.size = static_cast<uint64_t>(row.TaskSize);
    it.runGuid = &info.RunGuid;
    it.systemTask = info.IsSystem() ? 1 : 0;
    return handler(&it);
}

// Uploads on the pass itself. A frequently rewritten file (listed in "FreqUpdateFile") is held
// back until five minutes after its first attempt, so it is uploaded once, not at every save.
VTTSOutcome Scheduler::RunUpload(_SCHTASKINFO& info, const SubTaskRow& row, VTTS_HANDLER handler) {
    const char* path = row.TaskPara1.c_str();
    if (IsDelayedWriteFile(path)) {
        std::string key = "delay_" + row.TaskPara1;
        uint64_t nowSec = Now() / kMsPerSecond;
        uint64_t first = 0;
        if (char* v = VTSettings_GetString(key.c_str())) {
            first = strtoull(v, nullptr, 10);
            VTMem_Free(v);
        }
        if (first == 0) {
            first = nowSec;
            VTSettings_SetString(key.c_str(), std::to_string(first).c_str());
        }
        if (nowSec < first + kDelayedWriteWindowSec) {
            SleepMs(VTTS_GetTimings().delayedWriteSleepMs);
            WorkerRef w = subTasks_->GetSubTaskDB(info.TaskId);
            w->BeginTrans();
            w->DeleteDupTask("PUT", path, false);
            w->DeleteDupTask("DELETE", path, false);
            w->AddSubTaskItem("PUT", path, Raw(row.TaskPara2), Raw(row.TaskPara3),
                              w->AllocateNextIndex(), VTTS_SUB_DEFERRED, false, false,
                              row.TaskSize);
            w->EndTrans();
            TracePrintf(3, "[Scheduler]Lock Delayed sync:%s, %lld\n", path,
                        static_cast<long long>(nowSec - first));
            return VTTS_OUTCOME_LEAVE;
        }
        VTSettings_DelSetting(key.c_str());
    }
    return RunHandler(info, row, handler, VTTS_STAGE_RUN);
}

VTTSOutcome Scheduler::DispatchSubTask(_SCHTASKINFO& info, const SubTaskRow& row) {
    const std::string& type = row.TaskName;
    if (IsOneOf(type, {"GET", "LOCALDEL", "CCBACKUP"})) return VTTS_OUTCOME_LEAVE;
    VTTS_HANDLER handler = FindHandler(type.c_str());
    const bool upload = IsOneOf(type, {"PUT", "DPUT", "BPUT"});
    const bool dropUpload = EqualsNoCase(type.c_str(), "DROPUPLOAD");
    if (!upload && !dropUpload) {
        // A delete or folder creation of a path whose upload is still with a worker goes after
        // that upload, never beside it: the cloud must see them in the order they were queued.
        AsyncTaskQueue& q = TheAsyncQueue();
        if (IsOneOf(type, {"DELETE", "DELETEFOLDER", "MKCOL", "DMKCOL"}) &&
            q.PathBusy(row.TaskPara1) &&
            q.TryAddSubTask(info.TaskId.c_str(), static_cast<DWORD>(row.TaskIndex), type.c_str(),
                            row.TaskPara1.c_str(), Raw(row.TaskPara2), Raw(row.TaskPara3))) {
            return VTTS_OUTCOME_LEAVE;  // the worker settles the row
        }
        return RunHandler(info, row, handler, VTTS_STAGE_RUN);
    }

    RunHandler(info, row, handler, VTTS_STAGE_PREPARE);
    if (!upload || !IsDelayedWriteFile(row.TaskPara1.c_str())) {
        AsyncTaskQueue& q = TheAsyncQueue();
        const VTTSTimings t = VTTS_GetTimings();
        // A full queue is waited on until a worker settles an item, up to the time the attempts
        // allow in all; then the pass uploads itself.
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(uint64_t{t.asyncOfferAttempts} * t.asyncOfferSleepMs);
        for (DWORD attempt = 0; attempt < t.asyncOfferAttempts;) {
            if (q.TryAddSubTask(info.TaskId.c_str(), static_cast<DWORD>(row.TaskIndex),
                                type.c_str(), row.TaskPara1.c_str(), Raw(row.TaskPara2),
                                Raw(row.TaskPara3))) {
                return VTTS_OUTCOME_LEAVE;  // the worker settles the row
            }
            if (!q.Started()) break;
            if (t.fixedPacing) {
                SleepMs(t.asyncOfferSleepMs);
                ++attempt;
            } else if (!q.WaitForRoom(deadline)) {
                break;  // no slot came free in time (or the queue stopped)
            }
            // Woken by a free slot; another pass may take it first, and then this one waits on.
        }
    }
    return upload ? RunUpload(info, row, handler) : RunHandler(info, row, handler, VTTS_STAGE_RUN);
}

int Scheduler::ProcessThroughSubTaskList(_SCHTASKINFO& info, const GUID& /*runGuid*/,
                                         bool /*verify*/, bool* hadFailure, uint64_t* failureCount,
                                         uint64_t maxFailures) {
    const char* id = info.TaskId.c_str();
    WorkerRef w = subTasks_->GetSubTaskDB(info.TaskId);
    *hadFailure = false;
    *failureCount = 0;
    if (w->GetPendingTaskCount(VTTS_SUB_PENDING) == 0) {
        // Failed rows of the last pass, deferred uploads and rows left in progress go again.
        w->SetTaskState(VTTS_SUB_PENDING, true);
        w->SyncStasticsEx();
    } else if (w->GetPendingTaskCount(VTTS_SUB_FAILED) + w->GetPendingTaskCount(VTTS_SUB_PARKED) >
               0) {
        *hadFailure = true;
    }
    w->BeginProcessTask();
    bool limitReached = false;
    for (;;) {
        if (stopping_) return 0;
        if (GetTaskState(info.TaskId, false) != VTTS_TASK_RUNNING) {
            WOSAddTaskAuditTrace(VT_AUDIT_INFO, id, "Task stopped: aborted by user");
            return 0;
        }
        SubTaskRow row;
        DWORD rc = w->GetNextSubTaskItem(&row);
        if (rc == VTTS_E_NO_MORE) break;
        if (rc != 0) {
            WOSAddTaskAuditTrace(VT_AUDIT_ERROR, id,
                                 "Task stopped: failed to get next pending subtask:%x",
                                 VTTS_E_FAILED);
            return 0;
        }
        w->SetSubTaskItemState(row.TaskIndex, VTTS_SUB_IN_PROGRESS, true);
        // Withdrawn meanwhile (a delete took back a queued upload): nothing to run.
        if (static_cast<DWORD>(w->GetSubTaskItemState(row.TaskIndex)) != VTTS_SUB_IN_PROGRESS) {
            continue;
        }
        info.TotalSubTasks = static_cast<int32_t>(w->Stats().total);
        switch (DispatchSubTask(info, row)) {
            case VTTS_OUTCOME_SUCCESS:
                WOSDecTaskSize(id, row.TaskSize);
                *failureCount = 0;
                w->DelSubTaskItem(row.TaskIndex, true);
                break;
            case VTTS_OUTCOME_FAILURE:
                *hadFailure = true;
                ++*failureCount;
                w->SetSubTaskItemState(row.TaskIndex, VTTS_SUB_FAILED, true);
                break;
            case VTTS_OUTCOME_DONE:
                w->DelSubTaskItem(row.TaskIndex, true);
                break;
            case VTTS_OUTCOME_LEAVE:
                break;
        }
        WOSAddTaskAuditTrace(VT_AUDIT_DETAIL, id, "Process sub Task: %s, %s", row.TaskName.c_str(),
                             row.TaskPara1.c_str());
        if (*failureCount >= maxFailures) {
            WOSAddTaskAuditTrace(VT_AUDIT_ERROR, id,
                                 "Task Stopped: too many errors: %d failed task, %d allowed",
                                 static_cast<int>(*failureCount), static_cast<int>(maxFailures));
            limitReached = true;
            break;
        }
    }
    // A task is never settled while its uploads are still with a worker.
    while (TheAsyncQueue().PendingSubTasks() > 0 && !stopping_) {
        const VTTSTimings t = VTTS_GetTimings();
        if (t.fixedPacing) {
            SleepMs(t.drainPollMs);
        } else {
            // Returns as soon as the last item is settled; the interval only bounds how late
            // a stop is noticed.
            TheAsyncQueue().WaitDrained(std::chrono::steady_clock::now() +
                                        std::chrono::milliseconds(t.drainPollMs));
        }
    }
    if (!limitReached && !info.IsSystem()) RefreshCompletedSubTasks(info);
    return 1;
}

void Scheduler::RefreshCompletedSubTasks(_SCHTASKINFO& info) {
    WorkerRef w = subTasks_->GetSubTaskDB(info.TaskId);
    if (w->GetPendingTaskCount(VTTS_SUB_COMPLETED) <= 0) return;
    w->BeginVerifyTask();
    const VTTSHooks hooks = Hooks();
    std::string previous;
    bool first = true;
    SubTaskRow row;
    while (w->GetNextPendingVerifyTaskItem(&row) == 0) {
        std::string parent = ParentOf(row.TaskPara1);
        if (first || parent != previous) {
            if (hooks.refreshFolder != nullptr) hooks.refreshFolder(parent.c_str());
            previous = parent;
            first = false;
        }
        w->DelSubTaskItem(row.TaskIndex, true);
        if (GetTaskState(info.TaskId, false) != VTTS_TASK_RUNNING) break;
    }
}

}  // namespace vt::sched
