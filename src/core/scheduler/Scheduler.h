#pragma once
// The scheduler engine: the task table, the dispatcher that starts due tasks, the run of a task
// through its passes, and the settling of its state afterwards.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/scheduler/SqliteUtil.h"
#include "core/scheduler/SubTaskDB.h"
#include "core/scheduler/TaskProcessLog.h"
#include "core/scheduler/TaskTypes.h"
#include "core/scheduler/VTTS.h"

namespace vt::sched {

using TaskInfoPtr = std::unique_ptr<_SCHTASKINFO>;

// Counts of a task's sub-tasks by state.
struct SubTaskCounts {
    DWORD pending = 0;     // 0
    DWORD inProgress = 0;  // 1
    DWORD failed = 0;      // 3 and 8
    DWORD completed = 0;   // 7
    DWORD total() const { return pending + inProgress + failed + completed; }
};

class Scheduler {
public:
    Scheduler();
    virtual ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Files a sub-task into the system task of its type. 0 or VTTS_E_FAILED.
    virtual DWORD AddDefaultTaskEx(const char* type, const char* para1, const char* para2,
                                   const char* para3);
    // State and sub-task counts of a task (from the database). 1 when the task exists.
    virtual int GetTaskState(const char* taskId, DWORD* state, DWORD* ignored, DWORD* total,
                             DWORD* pending, DWORD* inProgress, DWORD* failed, DWORD* completed);
    virtual int GetTaskStateEx(const char* taskId, DWORD* state, DWORD* ignored, DWORD* total,
                               DWORD* pending, DWORD* inProgress, DWORD* failed, DWORD* completed);

    // Opens the task table in `folder` (the "scheduler" home folder), the sub-task registry and
    // the process log, and puts tasks left running back to scheduled. 0 or VTTS_E_FAILED.
    DWORD Initialize(const std::string& folder);
    bool BeginTrans();
    bool EndTrans();

    DWORD StartTaskNow(const std::string& taskId, bool useTrans);
    DWORD StartTaskWithDelay(const std::string& taskId, bool useTrans, int64_t seconds);
    DWORD PausePendingTask(const std::string& taskId);
    DWORD DeletePendingTask(const std::string& taskId);
    DWORD ReScheduleFailedTask(const std::string& taskId, bool longDelay, bool useTrans);
    DWORD ReScheduleTask(const std::string& taskId, const _SCHINFO* schedInfo, bool resetStart,
                         bool useTrans);
    int PauseDefaultTask();
    int ForceStartDefaultTask();
    // Failed work of the default task (parked, or waiting for its retry time) starts now; a
    // paused task stays paused. 1 when it was started.
    int RetryFailedDefaultTask();

    TaskInfoPtr GetTaskByName(const char* name, bool useTrans);
    TaskInfoPtr GetTaskById(const std::string& taskId, bool useTrans);
    DWORD GetTaskState(const std::string& taskId, bool useTrans);  // VTTS_TASK_MISSING if absent
    int32_t GetSubTaskCount(const std::string& taskId);
    int GetDefaultTaskState(DWORD* state, DWORD* ignored, DWORD* total, DWORD* pending,
                            DWORD* inProgress, DWORD* failed, DWORD* completed);
    // Inserts a task and wakes the dispatcher; its new TaskId goes to `newId`. 0 or failure.
    DWORD ScheduleTaskNoTrans(const char* handler, const char* name, const char* desc,
                              const _SCHINFO& schedInfo, const char* cmdLine, std::string* newId);
    DWORD SetTaskState(const std::string& taskId, DWORD state, bool useTrans);
    DWORD SetSubTaskState(const std::string& taskId, int32_t subState, bool useTrans);
    DWORD SetSubTaskCount(const std::string& taskId, int32_t count, bool useTrans);
    DWORD SetLastRunTime(const std::string& taskId, bool useTrans);
    DWORD SetTaskStastics(const std::string& taskId, const _TASKSTASTICS& stats, bool useTrans);
    char* EnumScheduledTasksWithCallback();  // VTMem_Free the result

    SubTaskCounts CountSubTasks(const std::string& taskId);
    SubTaskDB& SubTasks() { return *subTasks_; }
    TaskProcessLog& ProcessLog() { return log_; }

    // Dispatcher: started once; waits for Wake, then looks for due tasks periodically.
    void StartDispatcher();
    void Wake();
    // Releases the dispatcher's first wait (task processing starts after sign-in).
    void StartProcessing();
    // Stops the dispatcher and waits for running tasks to give up (their rows stay running).
    void Stop();
    bool Stopping() const { return stopping_; }
    // Starts every due task: on its own thread, or on the calling thread when `inlineRun`.
    int DispatchDueTasks(bool inlineRun);

    // One pass over a task's pending sub-tasks; 1 when it ran to its end, 0 when stopped.
    int ProcessThroughSubTaskList(_SCHTASKINFO& info, const GUID& runGuid, bool verify,
                                  bool* hadFailure, uint64_t* failureCount, uint64_t maxFailures);
    bool IsDelayedWriteFile(const char* cloudPath) const;

private:
    struct Statements;
    TaskInfoPtr LoadRow(sqlite3_stmt* s);
    TaskInfoPtr FindOne(sqlite3_stmt* s, const char* key, bool useTrans);
    DWORD RunUpdate(sqlite3_stmt* s, bool useTrans);
    DWORD UpdateById(sqlite3_stmt* s, int64_t value, const std::string& taskId, bool useTrans);
    DWORD UpdateStartTime(sqlite3_stmt* s, const std::string& taskId, uint64_t when, bool useTrans);
    void TouchTaskTable();
    void DispatcherLoop();
    void ProcessingThread(TaskInfoPtr info);
    bool RunTask(_SCHTASKINFO& info);
    bool RunPasses(_SCHTASKINFO& info);
    void SettleSucceeded(_SCHTASKINFO& info);
    void SettleFailed(_SCHTASKINFO& info);
    void AddLogItem(_SCHTASKINFO& info, const char* reason, DWORD total, DWORD failed,
                    DWORD processed);
    // Per-sub-task work of a pass.
    VTTSOutcome DispatchSubTask(_SCHTASKINFO& info, const struct SubTaskRow& row);
    VTTSOutcome RunUpload(_SCHTASKINFO& info, const SubTaskRow& row, VTTS_HANDLER handler);
    VTTSOutcome RunHandler(_SCHTASKINFO& info, const SubTaskRow& row, VTTS_HANDLER handler,
                           VTTSStage stage);
    void RefreshCompletedSubTasks(_SCHTASKINFO& info);

    std::recursive_mutex lock_;
    NestedTrans trans_;
    Db db_;
    std::unique_ptr<Statements> st_;
    std::unique_ptr<SubTaskDB> subTasks_;
    TaskProcessLog log_;
    std::string freqUpdateFile_;

    std::mutex wakeLock_;
    std::condition_variable wakeCv_;
    bool wakeSignalled_ = false;
    bool processStarted_ = false;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    std::thread dispatcher_;
    std::mutex runLock_;
    std::condition_variable runCv_;
    int running_ = 0;
};

}  // namespace vt::sched
