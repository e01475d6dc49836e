#pragma once
// Per-task sub-task files ("<TaskId>.db" in the scheduler folder) and the process-wide registry
// that maps a TaskId to its open file.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/scheduler/SqliteUtil.h"
#include "core/scheduler/VTTS.h"

namespace vt::sched {

// One row of a sub-task table.
struct SubTaskRow {
    std::string TaskId;
    std::string TaskName;  // the sub-task type
    std::string TaskPara1;
    OptText TaskPara2;
    OptText TaskPara3;
    int32_t TaskIndex = 0;
    int32_t TaskState = 0;
    OptText LastRun;
    int64_t TaskSize = 0;
};

struct SubTaskStats {
    int64_t failed = 0;
    int64_t pending = 0;
    int64_t completed = 0;
    int64_t deleted = 0;
    int64_t total = 0;
};

// The sub-task file of one task. Every operation runs under the worker's recursive data lock;
// a transaction holds that lock from begin to end. A closed worker (its task was deleted) fails
// every operation and removes its file when the last reference goes.
class SubTaskDBWorker {
public:
    SubTaskDBWorker() = default;
    ~SubTaskDBWorker();
    SubTaskDBWorker(const SubTaskDBWorker&) = delete;
    SubTaskDBWorker& operator=(const SubTaskDBWorker&) = delete;

    // Opens (creating or upgrading) "<folder>/<taskId>.db". 0, or VTTS_E_FAILED.
    DWORD Initialize(const std::string& folder, const std::string& taskId);
    const std::string& TaskId() const { return taskId_; }
    bool IsClosed() const { return closed_; }

    bool BeginTrans();
    bool EndTrans();

    int64_t GetPendingTaskCount(int32_t state);  // -1 on failure
    bool AddSubTaskItem(const char* type, const char* para1, const char* para2, const char* para3,
                        int32_t index, int32_t state, bool useTrans, bool removeDuplicates,
                        int64_t size);
    bool DeleteDupTask(const char* type, const char* para1, bool useTrans);
    bool HasDupTask(const char* type, const char* para1);
    // A row of the type and para1 that is still waiting: not handed to a worker, not completed.
    bool HasWaitingDupTask(const char* type, const char* para1);
    // Deletes the rows of (type, para1) not yet taken for processing (their number into
    // `withdrawn`); the number of rows left because they are in progress.
    int WithdrawWaitingDupTasks(const char* type, const char* para1, int* withdrawn);
    bool DelSubTaskItem(int32_t index, bool useTrans);
    bool DelTask(bool useTrans);
    bool HasSubTasks();
    DWORD GetNextSubTaskItem(SubTaskRow* row);            // 0, VTTS_E_NO_MORE or VTTS_E_FAILED
    DWORD GetNextPendingVerifyTaskItem(SubTaskRow* row);  // rows in state 7
    void BeginProcessTask();
    void BeginVerifyTask();
    void ResetTaskIndex();
    int32_t AllocateNextIndex();
    bool SetSubTaskItemState(int32_t index, int32_t state, bool useTrans);
    int32_t GetSubTaskItemState(int32_t index);  // VTTS_SUB_NONE when absent
    bool ChangeTaskState(int32_t fromState, int32_t toState, bool useTrans);
    bool SetTaskState(int32_t state, bool useTrans);
    bool SetTaskStateEx(int32_t state, bool useTrans);
    bool SetChildTaskState(const char* folder, int32_t state, bool useTrans);
    bool DeleteSubTasksBeginWith(const char* prefix);
    char* EnumSubTasks(int32_t stateA, int32_t stateB);  // VTMem_Free the result
    bool GetSubTask(int32_t position, SubTaskRow* row);
    void SyncStasticsEx();
    SubTaskStats Stats() const;

    // Empties the table, marks the worker closed, closes the file and deletes it.
    void Close();

private:
    struct Statements;
    bool Step(sqlite3_stmt* s, const char* failTrace, int traceLevel = 3);
    bool UpdateAllStates(sqlite3_stmt* s, int32_t state, const char* failTrace, bool useTrans);
    DWORD FetchNext(sqlite3_stmt* s, int32_t* cursor, int32_t state, SubTaskRow* row);
    void AdjustCategory(int32_t state, int64_t delta);
    void StatsChanged();
    void DeleteFileNow();

    std::recursive_mutex lock_;
    NestedTrans trans_;
    Db db_;
    std::unique_ptr<Statements> st_;
    std::atomic<bool> closed_{false};
    std::string taskId_;
    std::string path_;  // kept while the file still has to be deleted
    int32_t allocCursor_ = -1;
    int32_t processCursor_ = 0;
    int32_t verifyCursor_ = 0;
    std::atomic<int64_t> failed_{0}, pending_{0}, completed_{0}, deleted_{0};
};

using WorkerRef = std::shared_ptr<SubTaskDBWorker>;

// The registry. Workers are found by TaskId (without regard to case) and opened on first use.
class SubTaskDB {
public:
    explicit SubTaskDB(std::string folder) : folder_(std::move(folder)) {}
    DWORD Initialize() { return 0; }
    // The worker of a task, opened on first use. Never null.
    WorkerRef GetSubTaskDB(const std::string& taskId);
    // Deletes the task's rows and file; the worker stays listed (closed) until a later lookup.
    int CloseTask(const std::string& taskId, bool useTrans);
    // Closes every file without deleting anything (process shut-down).
    void CloseAll();

private:
    std::mutex lock_;
    std::string folder_;
    std::vector<WorkerRef> workers_;  // newest first
};

}  // namespace vt::sched
