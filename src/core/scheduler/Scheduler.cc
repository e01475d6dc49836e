/*
 * Tasks live as rows of a SQLite table, each owning sub-task rows kept through SubTaskDB. A
 * dispatcher thread, woken by Wake or at a fixed interval, picks due rows, marks them running and
 * runs each on a detached ProcessingThread. RunTask prepares the sub-tasks, RunPasses makes up to
 * five passes over them, and SettleSucceeded or SettleFailed then reschedules, completes, fails or
 * deletes the row. The recursive mutex `lock_` guards the shared prepared statements; BeginTrans
 * holds it until EndTrans, so a transaction keeps other threads out while nested calls on the same
 * thread go through. AddDefaultTaskEx turns single requests into sub-tasks of system tasks and
 * removes duplicates; Stop waits for the dispatcher and for every running task.
 */
#include "core/scheduler/Scheduler.h"

#include <cstring>

#include "core/audit/VTAudit.h"
#include "core/scheduler/SchedulerState.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

namespace vt::sched {
namespace {

constexpr const char* kResetTrace = "[Scheduler]Reste statement failed:%s\n";
constexpr const char* kBindTrace = "[Scheduler]Bind text statement failed:%s\n";
constexpr const char* kExecTrace = "[Scheduler]execute statement failed:%s\n";
// Handler name stored on every task that AddDefaultTaskEx creates.
constexpr const char* kSystemHandler = "SysScheduler";
// Compared with TaskDesc in RunTask to raise VT_FLAG_SYSTEM_SYNC_RUNNING while such a task runs.
constexpr const char* kSystemSyncTask = "System Sync Task";
// A task with this name is a backup run (info.Backup), which makes RunPasses write a process log
// entry.
constexpr const char* kBackupTaskName = "ccbackup";
constexpr uint64_t kMsPerSecond = 1000;
// New system tasks are created 10 s in the future. AddDefaultTaskEx then restarts them right away
// once a sub-task is added, so the delay remains only when adding fails.
constexpr int64_t kNewSystemTaskDelaySec = 10;
constexpr int64_t kStartNowBackdateSec = 1800;  // sorts before every other due task
// Used by ReScheduleFailedTask when only parked failures are left.
constexpr int64_t kParkedRetrySec = 1800;
// A DELETE request starts its task 20 s after now, instead of backdated like other requests.
constexpr int64_t kDeleteStartDelaySec = 20;
// SUBTASKS_ADDED makes RunTask keep existing sub-task rows instead of clearing them at the start
// of a run.
constexpr uint64_t kSystemTaskFlags = VTTS_FLAG_SUBTASKS_ADDED | VTTS_FLAG_REWIND_ON_DONE;
// SubState written once sub-tasks have been set up. RunTask resets sub-tasks only while SubState
// differs, so a run interrupted after the reset does not wipe them again.
constexpr int32_t kSubTasksCreated = 2;

// Task-table columns.
enum Col {
    kColTaskId,
    kColHandler,
    kColName,
    kColDesc,
    kColCmdLine,
    kColStartTime,
    kColScheduleInfo,
    kColState,
    kColLastRunTime,
    kColSubState,
    kColTotalSubTasks,
    kColVerStr,
};

// Signed arithmetic, so negative seconds move the time back: 5,000,000 ms with -1800 s gives
// 3,200,000 ms.
uint64_t AddSeconds(uint64_t ms, int64_t seconds) {
    return static_cast<uint64_t>(static_cast<int64_t>(ms) +
                                 seconds * static_cast<int64_t>(kMsPerSecond));
}

// Case-insensitive: DIR and CLOUDCHANGE go to the refresh task, SYNCFILEITEM and RESETFILEITEM to
// the update task, and everything else to the default task.
const char* SystemTaskFor(const char* type) {
    if (EqualsNoCase(type, "DIR") || EqualsNoCase(type, "CLOUDCHANGE")) return VTTS_REFRESH_TASK;
    if (EqualsNoCase(type, "SYNCFILEITEM") || EqualsNoCase(type, "RESETFILEITEM"))
        return VTTS_UPDATE_TASK;
    return VTTS_DEFAULT_TASK;
}

// Settings key of the per-task failure counter; SettleFailed increments it and successful
// repeating or run-once tasks reset it to 0.
std::string FcSetting(const std::string& taskId) {
    return "FC_" + taskId;
}

}  // namespace

// Prepared once in Initialize and shared by all threads. Each is reset and rebound before use, so
// it may be used only while `lock_` is held.
struct Scheduler::Statements {
    Stmt insert, enumAll, deleteTask, stats, setState, setSubState, setTotal, reschedRepeat,
        reschedFailed, startNow, reschedInfo, markRunning, byId, byName, due;
};

// Initialize must run before any other method; until then every statement is empty.
Scheduler::Scheduler() : st_(std::make_unique<Statements>()) {}

// Stop comes first, so no processing thread is still using the sub-task databases when they close.
// The statements are released before the connection they were prepared on.
Scheduler::~Scheduler() {
    Stop();
    if (subTasks_) subTasks_->CloseAll();
    log_.Close();
    st_.reset();
    db_.reset();
}

DWORD Scheduler::Initialize(const std::string& folder) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The returned string is allocated by the settings module and given back with VTMem_Free; a
    // null result leaves freqUpdateFile_ unchanged.
    char* freq = VTSettings_GetString("FreqUpdateFile");
    if (freq != nullptr) {
        freqUpdateFile_ = freq;
        VTMem_Free(freq);
    }
    db_ = OpenDb(folder + "/v10_schduler.db");
    if (!db_) return VTTS_E_FAILED;
    sqlite3* db = db_.get();
    // CREATE TABLE fails when the table already exists, and only then are the upgrade columns
    // tried.
    if (!Exec(db,
              "CREATE TABLE Scheduler(TaskId TEXT, TaskHandler TEXT, TaskName TEXT, TaskDesc "
              "Text, TaskCmdLine Text, StartTime Text, ScheduleInfo BLOB, State INTEGER, "
              "LastRunTime Text, SubState INTEGER, TotalSubTasks INTEGER, VerStr Text, UserData1 "
              "Text, UserData2 Text, FileTrasnferCount INTEGER,FileTrasnferSize INTEGER, "
              "FileCabCount INTEGER,FileCabSize INTEGER);")) {
        // An older layout: add what it lacks; columns already there make these fail harmlessly.
        static const char* const kUpgrades[] = {
            "ALTER TABLE Scheduler ADD COLUMN VerStr Text",
            "ALTER TABLE Scheduler ADD COLUMN UserData1 Text",
            "ALTER TABLE Scheduler ADD COLUMN UserData2 Text",
            "ALTER TABLE Scheduler ADD COLUMN FileTrasnferCount INTEGER",
            "ALTER TABLE Scheduler ADD COLUMN FileTrasnferSize INTEGER",
            "ALTER TABLE Scheduler ADD COLUMN FileCabCount INTEGER",
            "ALTER TABLE Scheduler ADD COLUMN FileCabSize INTEGER",
        };
        for (const char* sql : kUpgrades) Exec(db, sql);
    }
    // Fails when the index exists from an earlier run; the failure is only traced.
    if (!Exec(db, "CREATE INDEX Index1 ON Scheduler(TaskId,StartTime);"))
        TracePrintf(3, "[SubTaskDB]Create Index\n");
    Statements& s = *st_;
    // Ten parameters: id, handler, name, description, command line, start time, schedule blob,
    // state, SubState and sub-task total. LastRunTime, VerStr and the user data start null, and
    // the four transfer counters start at 0.
    s.insert = Prepare(
        db, "INSERT INTO Scheduler Values(?,?,?,?,?,?,?,?,null,?,?,null,null,null,0,0,0,0)");
    if (!s.insert)
        TracePrintf(3, "[Scheduler]Create Insert statement failed:%s\n", sqlite3_errmsg(db));
    // StartTime is fixed-width local time text, so sorting it as text follows time order.
    s.enumAll = Prepare(db, "SELECT * FROM Scheduler ORDER BY  StartTime ASC");
    s.deleteTask = Prepare(db, "DELETE FROM Scheduler WHERE TaskId=?");
    if (!s.deleteTask)
        TracePrintf(3, "[Scheduler]Create delete statement failed:%s\n", sqlite3_errmsg(db));
    s.stats = Prepare(db,
                      "UPDATE Scheduler Set FileTrasnferCount=?,FileTrasnferSize=?,FileCabCount=?, "
                      "FileCabSize=? WHERE TaskId=?");
    s.setState = Prepare(db, "UPDATE Scheduler Set State=? WHERE TaskId=?");
    s.setSubState = Prepare(db, "UPDATE Scheduler Set SubState=? WHERE TaskId=?");
    s.setTotal = Prepare(db, "UPDATE Scheduler Set  TotalSubTasks=? WHERE TaskId=?");
    s.reschedRepeat =
        Prepare(db, "UPDATE Scheduler Set StartTime=?,  State=0, SubState=0 WHERE TaskId=?");
    s.reschedFailed = Prepare(db, "UPDATE Scheduler Set StartTime=?,  State=0 WHERE TaskId=?");
    // Rows with State 1 (what markRunning writes) are left alone, so starting a running task only
    // changes its sub-tasks.
    s.startNow =
        Prepare(db, "UPDATE Scheduler Set StartTime=?,  State=0 WHERE TaskId=? AND State <> 1");
    s.reschedInfo =
        Prepare(db, "UPDATE Scheduler Set StartTime=?,ScheduleInfo=?,  State=0 WHERE TaskId=?");
    s.markRunning = Prepare(db, "UPDATE Scheduler Set LastRunTime=?, State=1 WHERE TaskId=?");
    s.byId = Prepare(db, "Select * from Scheduler where TaskId=?");
    s.byName = Prepare(db, "Select * from Scheduler where TaskName=?");
    // The due time is compared as text against LocalTimeText(Now()), so a row is due once its text
    // sorts at or before now.
    s.due = Prepare(db, "Select * from Scheduler where StartTime<=? AND (State=0 OR State=3)");

    // On failure the connection is dropped, and AddDefaultTaskEx then refuses work through its
    // `!db_` check.
    subTasks_ = std::make_unique<SubTaskDB>(folder);
    if (subTasks_->Initialize() != 0) {
        db_.reset();
        return VTTS_E_FAILED;
    }
    log_.Initialize(folder);
    // Tasks a previous process left running are scheduled again.
    Exec(db, "UPDATE Scheduler SET State=0 WHERE State=1");
    return 0;
}

// `lock_` stays held from here until EndTrans, which must run on the same thread; because the
// mutex is recursive, statement helpers called inside still lock it.
bool Scheduler::BeginTrans() {
    lock_.lock();
    trans_.Begin(db_.get());
    return true;
}

bool Scheduler::EndTrans() {
    trans_.End(db_.get());
    lock_.unlock();
    return true;
}

using SchedTrans = TransGuard<Scheduler>;

// Writes the current millisecond time to a shared counter, so readers of
// VT_FLAG_TASK_TABLE_CHANGED can see that the table changed.
void Scheduler::TouchTaskTable() {
    WOSTraceCounterSet(VT_FLAG_TASK_TABLE_CHANGED, GetTickCount());
}

// The caller must have stepped `s` onto a row of "SELECT *". ScheduleInfo is filled only when the
// blob is exactly VTTS_SCHINFO_SIZE bytes, and EnumScheduledTasksWithCallback skips rows without
// it. DisplayName is forced to end in a terminator, and VerStr is read only when the column
// exists, cut to VTTS_VERSTR_MAX.
TaskInfoPtr Scheduler::LoadRow(sqlite3_stmt* s) {
    auto info = std::make_unique<_SCHTASKINFO>();
    info->TaskId = ColumnString(s, kColTaskId);
    info->TaskHandler = ColumnString(s, kColHandler);
    info->TaskName = ColumnString(s, kColName);
    info->TaskDesc = ColumnString(s, kColDesc);
    info->TaskCmdLine = ColumnString(s, kColCmdLine);
    if (sqlite3_column_bytes(s, kColScheduleInfo) == static_cast<int>(VTTS_SCHINFO_SIZE)) {
        _SCHINFO si;
        memcpy(&si, sqlite3_column_blob(s, kColScheduleInfo), VTTS_SCHINFO_SIZE);
        si.DisplayName[VTTS_DISPLAY_NAME_SIZE - 1] = '\0';
        info->ScheduleInfo = si;
    }
    info->State = sqlite3_column_int(s, kColState);
    info->LastRunTime = ColumnText(s, kColLastRunTime);
    info->SubState = sqlite3_column_int(s, kColSubState);
    info->TotalSubTasks = sqlite3_column_int(s, kColTotalSubTasks);
    if (sqlite3_column_count(s) > kColVerStr)
        info->VerStr = ColumnString(s, kColVerStr).substr(0, VTTS_VERSTR_MAX);
    return info;
}

// Returns the first matching row, or null when no row matches or a bind or step fails. `lock_` is
// taken after SchedTrans, so a transaction begun here is already under that lock.
TaskInfoPtr Scheduler::FindOne(sqlite3_stmt* s, const char* key, bool useTrans) {
    SchedTrans t(*this, useTrans);
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!Reset(s, kResetTrace)) return nullptr;
    if (!BindText(s, 1, key)) {
        TracePrintf(3, kBindTrace, ErrorText(s));
        return nullptr;
    }
    TaskInfoPtr info;
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        info = LoadRow(s);
    } else if (rc != SQLITE_DONE) {
        TracePrintf(3, kExecTrace, ErrorText(s));
    }
    // Reset after every lookup, so the shared statement is free for the next caller.
    sqlite3_reset(s);
    return info;
}

TaskInfoPtr Scheduler::GetTaskByName(const char* name, bool useTrans) {
    TaskInfoPtr info = FindOne(st_->byName.get(), name, useTrans);
    // The first lookup that finds the default task by name caches its id for IsDefaultTask.
    if (info && EqualsNoCase(name, VTTS_DEFAULT_TASK) && DefaultTaskId().empty())
        SetDefaultTaskId(info->TaskId);
    return info;
}

TaskInfoPtr Scheduler::GetTaskById(const std::string& taskId, bool useTrans) {
    return FindOne(st_->byId.get(), taskId.c_str(), useTrans);
}

DWORD Scheduler::GetTaskState(const std::string& taskId, bool useTrans) {
    TaskInfoPtr info = GetTaskById(taskId, useTrans);
    // A missing row is reported as VTTS_TASK_MISSING rather than as an error.
    return info ? static_cast<DWORD>(info->State) : VTTS_TASK_MISSING;
}

int32_t Scheduler::GetSubTaskCount(const std::string& taskId) {
    TaskInfoPtr info = GetTaskById(taskId, false);
    return info ? info->TotalSubTasks : 0;
}

// The caller holds `lock_` and has bound `s`. An UPDATE or DELETE that matches no row still ends
// in SQLITE_DONE and returns 0. Only success marks the task table as changed.
DWORD Scheduler::RunUpdate(sqlite3_stmt* s, bool useTrans) {
    SchedTrans t(*this, useTrans);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) TracePrintf(3, kExecTrace, ErrorText(s));
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return VTTS_E_FAILED;
    TouchTaskTable();
    return 0;
}

DWORD Scheduler::UpdateById(sqlite3_stmt* s, int64_t value, const std::string& taskId,
                            bool useTrans) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!Reset(s, kResetTrace)) return VTTS_E_FAILED;
    // Bind results are not checked; an unknown taskId updates nothing and still returns 0.
    BindInt(s, 1, value);
    BindText(s, 2, taskId.c_str());
    return RunUpdate(s, useTrans);
}

DWORD Scheduler::SetTaskState(const std::string& taskId, DWORD state, bool useTrans) {
    return UpdateById(st_->setState.get(), state, taskId, useTrans);
}

DWORD Scheduler::SetSubTaskState(const std::string& taskId, int32_t subState, bool useTrans) {
    return UpdateById(st_->setSubState.get(), subState, taskId, useTrans);
}

DWORD Scheduler::SetSubTaskCount(const std::string& taskId, int32_t count, bool useTrans) {
    return UpdateById(st_->setTotal.get(), count, taskId, useTrans);
}

DWORD Scheduler::SetLastRunTime(const std::string& taskId, bool useTrans) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    sqlite3_stmt* s = st_->markRunning.get();
    if (!Reset(s, kResetTrace)) return VTTS_E_FAILED;
    // LastRunTime and State 1 are written by the same statement, so a row is never marked running
    // without its run time.
    BindText(s, 1, LocalTimeText(Now()).c_str());
    BindText(s, 2, taskId.c_str());
    return RunUpdate(s, useTrans);
}

DWORD Scheduler::SetTaskStastics(const std::string& taskId, const _TASKSTASTICS& stats,
                                 bool useTrans) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    sqlite3_stmt* s = st_->stats.get();
    if (!Reset(s, kResetTrace)) return VTTS_E_FAILED;
    BindInt(s, 1, stats.FileTrasnferCount);
    // The unsigned sizes are cast for the 64-bit bind.
    BindInt(s, 2, static_cast<int64_t>(stats.FileTrasnferSize));
    BindInt(s, 3, stats.FileCabCount);
    BindInt(s, 4, static_cast<int64_t>(stats.FileCabSize));
    BindText(s, 5, taskId.c_str());
    return RunUpdate(s, useTrans);
}

// Shared by every statement whose first parameter is StartTime and whose second is TaskId.
DWORD Scheduler::UpdateStartTime(sqlite3_stmt* s, const std::string& taskId, uint64_t when,
                                 bool useTrans) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!Reset(s, kResetTrace)) return VTTS_E_FAILED;
    BindText(s, 1, LocalTimeText(when).c_str());
    BindText(s, 2, taskId.c_str());
    return RunUpdate(s, useTrans);
}

// The caller supplies any transaction. Example: a command line of 3 MiB is stored cut to its first
// 2 MiB. The description is replaced by the display name when one is set, and the schedule info is
// stored as a raw blob.
DWORD Scheduler::ScheduleTaskNoTrans(const char* handler, const char* name, const char* desc,
                                     const _SCHINFO& schedInfo, const char* cmdLine,
                                     std::string* newId) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    sqlite3_stmt* s = st_->insert.get();
    if (!Reset(s, kResetTrace)) return VTTS_E_FAILED;
    constexpr size_t kMaxCmdLine = 2 * 1024 * 1024;
    std::string id = NewGuidText();
    std::string cmd = cmdLine != nullptr ? std::string(cmdLine).substr(0, kMaxCmdLine) : "";
    // strnlen bounds the read, so a DisplayName that fills the whole array without a terminator
    // still yields a string.
    std::string display(schedInfo.DisplayName,
                        strnlen(schedInfo.DisplayName, VTTS_DISPLAY_NAME_SIZE));
    std::string start = LocalTimeText(schedInfo.StartTime);
    // The && chain stops at the first failed bind, and the trace then reports that statement's
    // error.
    bool bound =
        BindText(s, 1, id.c_str()) && BindText(s, 2, handler) && BindText(s, 3, name) &&
        BindText(s, 4, display.empty() ? desc : display.c_str()) && BindText(s, 5, cmd.c_str()) &&
        BindText(s, 6, start.c_str()) &&
        sqlite3_bind_blob(s, 7, &schedInfo, VTTS_SCHINFO_SIZE, SQLITE_TRANSIENT) == SQLITE_OK &&
        BindInt(s, 8, VTTS_TASK_SCHEDULED) && BindInt(s, 9, 0) && BindInt(s, 10, 0);
    if (!bound) {
        TracePrintf(3, kBindTrace, ErrorText(s));
        return VTTS_E_FAILED;
    }
    DWORD rc = RunUpdate(s, false);
    if (rc == 0) {
        if (newId != nullptr) *newId = id;
        // Wakes the dispatcher so a task that is already due is seen at once.
        Wake();
    }
    return rc;
}

SubTaskCounts Scheduler::CountSubTasks(const std::string& taskId) {
    WorkerRef w = subTasks_->GetSubTaskDB(taskId);
    auto count = [&w](int32_t state) {
        int64_t n = w->GetPendingTaskCount(state);
        // A negative count from the sub-task database is treated as 0.
        return n > 0 ? static_cast<DWORD>(n) : 0u;
    };
    SubTaskCounts c;
    c.pending = count(VTTS_SUB_PENDING);
    c.inProgress = count(VTTS_SUB_IN_PROGRESS);
    // Failed includes parked rows, so every caller sees both as failures.
    c.failed = count(VTTS_SUB_FAILED) + count(VTTS_SUB_PARKED);
    c.completed = count(VTTS_SUB_COMPLETED);
    return c;
}

int Scheduler::GetTaskState(const char* taskId, DWORD* state, DWORD* ignored, DWORD* total,
                            DWORD* pending, DWORD* inProgress, DWORD* failed, DWORD* completed) {
    TaskInfoPtr info = taskId != nullptr ? GetTaskById(taskId, false) : nullptr;
    if (!info) return 0;
    SubTaskCounts c = CountSubTasks(info->TaskId);
    if (state) *state = static_cast<DWORD>(info->State);
    // Nothing is counted as ignored; the slot is always written as 0.
    if (ignored) *ignored = 0;
    if (total) *total = c.total();
    if (pending) *pending = c.pending;
    if (inProgress) *inProgress = c.inProgress;
    if (failed) *failed = c.failed;
    if (completed) *completed = c.completed;
    return 1;
}

int Scheduler::GetTaskStateEx(const char* taskId, DWORD* state, DWORD* ignored, DWORD* total,
                              DWORD* pending, DWORD* inProgress, DWORD* failed, DWORD* completed) {
    return GetTaskState(taskId, state, ignored, total, pending, inProgress, failed, completed);
}

int Scheduler::GetDefaultTaskState(DWORD* state, DWORD* ignored, DWORD* total, DWORD* pending,
                                   DWORD* inProgress, DWORD* failed, DWORD* completed) {
    TaskInfoPtr info = GetTaskByName(VTTS_DEFAULT_TASK, false);
    DWORD n = 0, st = 0;
    if (!info || !GetTaskState(info->TaskId.c_str(), &st, ignored, &n, pending, inProgress, failed,
                               completed))
        return 0;
    // Besides filling the outputs, it publishes total, left and state to the default-task globals;
    // left is set equal to total here.
    gDefaultTotal = n;
    gDefaultLeft = n;
    gDefaultTaskState = st;
    if (state) *state = st;
    if (total) *total = n;
    return 1;
}

DWORD Scheduler::StartTaskNow(const std::string& taskId, bool useTrans) {
    // Backdated by kStartNowBackdateSec, so the due query finds the row at once.
    return StartTaskWithDelay(taskId, useTrans, -kStartNowBackdateSec);
}

DWORD Scheduler::StartTaskWithDelay(const std::string& taskId, bool useTrans, int64_t seconds) {
    SchedTrans t(*this, useTrans);
    WorkerRef w = subTasks_->GetSubTaskDB(taskId);
    // Parked rows become failed first, so the step after the time update also makes them pending.
    w->ChangeTaskState(VTTS_SUB_PARKED, VTTS_SUB_FAILED, true);
    DWORD rc = UpdateStartTime(st_->startNow.get(), taskId, AddSeconds(Now(), seconds), false);
    if (rc == 0) {
        // Also when the task is running: its failed rows become pending for the running pass.
        w->SetTaskStateEx(VTTS_SUB_PENDING, true);
        TracePrintf(3, "[Scheduler]Start Task:%s \n", taskId.c_str());
    }
    // Wakes the dispatcher even when the time update failed.
    Wake();
    return rc;
}

DWORD Scheduler::PausePendingTask(const std::string& taskId) {
    WOSDeleteRunningTask(taskId.c_str());
    DWORD rc = SetTaskState(taskId, VTTS_TASK_PAUSED, true);
    VTAudit_AddAuditTrace(VT_AUDIT_DETAIL, "[Schedule][Success]Pause Task:%s", taskId.c_str());
    return rc;
}

// The sub-task database of the task is closed before the row is deleted, and the delete runs in
// its own transaction.
DWORD Scheduler::DeletePendingTask(const std::string& taskId) {
    subTasks_->CloseTask(taskId, true);
    std::lock_guard<std::recursive_mutex> g(lock_);
    sqlite3_stmt* s = st_->deleteTask.get();
    if (!Reset(s, kResetTrace)) return VTTS_E_FAILED;
    BindText(s, 1, taskId.c_str());
    DWORD rc = RunUpdate(s, true);
    TracePrintf(3, "[Scheduler]Del Task:%s \n", taskId.c_str());
    return rc;
}

DWORD Scheduler::ReScheduleFailedTask(const std::string& taskId, bool /*longDelay*/,
                                      bool useTrans) {
    SchedTrans t(*this, useTrans);
    SubTaskCounts c = CountSubTasks(taskId);
    WorkerRef w = subTasks_->GetSubTaskDB(taskId);
    int64_t parked = w->GetPendingTaskCount(VTTS_SUB_PARKED);
    int64_t failed = w->GetPendingTaskCount(VTTS_SUB_FAILED);
    // Only parked failures left: nothing new can succeed soon, so wait much longer.
    bool onlyParked = parked > 0 && c.pending == 0 && failed == 0 && c.completed == 0;
    int64_t delay = onlyParked ? kParkedRetrySec
                               : static_cast<int64_t>(Settings().failedTaskRetryTimeout.load());
    DWORD rc = UpdateStartTime(st_->reschedFailed.get(), taskId, AddSeconds(Now(), delay), false);
    // The start time is pushed back with State 0 first, and State then becomes VTTS_TASK_FAILED.
    if (rc == 0) rc = SetTaskState(taskId, VTTS_TASK_FAILED, false);
    return rc;
}

DWORD Scheduler::ReScheduleTask(const std::string& taskId, const _SCHINFO* schedInfo,
                                bool /*resetStart*/, bool useTrans) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Without new schedule info the row becomes due now, with State and SubState 0. SubState 0
    // makes the next RunTask set up its sub-tasks again.
    if (schedInfo == nullptr) {
        return UpdateStartTime(st_->reschedRepeat.get(), taskId, Now(), useTrans);
    }
    sqlite3_stmt* s = st_->reschedInfo.get();
    if (!Reset(s, kResetTrace)) return VTTS_E_FAILED;
    // With new schedule info, both the start time and the blob are replaced, and State goes to 0.
    BindText(s, 1, LocalTimeText(schedInfo->StartTime).c_str());
    sqlite3_bind_blob(s, 2, schedInfo, VTTS_SCHINFO_SIZE, SQLITE_TRANSIENT);
    BindText(s, 3, taskId.c_str());
    return RunUpdate(s, useTrans);
}

int Scheduler::PauseDefaultTask() {
    TaskInfoPtr info = GetTaskByName(VTTS_DEFAULT_TASK, true);
    if (!info) return 0;
    PausePendingTask(info->TaskId);
    // Re-reads the state so the global shows what the database now holds.
    gDefaultTaskState = GetTaskState(info->TaskId, true);
    return 1;
}

int Scheduler::RetryFailedDefaultTask() {
    TaskInfoPtr info = GetTaskByName(VTTS_DEFAULT_TASK, true);
    if (!info) return 0;
    const DWORD state = GetTaskState(info->TaskId, true);
    // A paused or missing task is not retried, and neither is one without failed or parked rows.
    if (state == VTTS_TASK_PAUSED || state == VTTS_TASK_MISSING) return 0;
    WorkerRef w = subTasks_->GetSubTaskDB(info->TaskId);
    const int64_t failed =
        w->GetPendingTaskCount(VTTS_SUB_PARKED) + w->GetPendingTaskCount(VTTS_SUB_FAILED);
    if (failed <= 0) return 0;
    TracePrintf(2, "[Scheduler]service reachable again, retrying failed work now\n");
    if (state == VTTS_TASK_RUNNING) {
        // Its next pass takes them; rows in progress (an upload on a worker) stay as they are.
        w->ChangeTaskState(VTTS_SUB_PARKED, VTTS_SUB_PENDING, true);
        Wake();
        return 1;
    }
    // A task that is not running is restarted; StartTaskNow turns its parked and failed rows into
    // pending ones.
    StartTaskNow(info->TaskId, true);
    return 1;
}

int Scheduler::ForceStartDefaultTask() {
    TaskInfoPtr info = GetTaskByName(VTTS_DEFAULT_TASK, true);
    if (!info) return 0;
    // A running task is left alone, but the state global is refreshed either way.
    if (info->State != VTTS_TASK_RUNNING) StartTaskNow(info->TaskId, true);
    gDefaultTaskState = GetTaskState(info->TaskId, true);
    return 1;
}

DWORD Scheduler::AddDefaultTaskEx(const char* type, const char* para1, const char* para2,
                                  const char* para3) {
    // Every request needs a type and a path (para1), and the database must be open.
    if (type == nullptr || para1 == nullptr || !db_) return VTTS_E_FAILED;
    const char* taskName = SystemTaskFor(type);
    DWORD rc = 0;
    {
        // One task-table transaction covers the lookup, any creation of the task and the decision
        // to start it; the sub-task writes have their own transaction.
        SchedTrans t(*this, true);
        TaskInfoPtr info = GetTaskByName(taskName, false);
        const bool existed = static_cast<bool>(info);
        WorkerRef w;
        if (existed) {
            w = subTasks_->GetSubTaskDB(info->TaskId);
            w->BeginTrans();
            // CANCELPUT drops queued DPUT, PUT and MKCO rows for the same path, then is added as a
            // sub-task itself.
            if (EqualsNoCase(type, "CANCELPUT")) {
                for (const char* k : {"DPUT", "PUT", "MKCO"}) w->DeleteDupTask(k, para1, false);
            } else if (EqualsNoCase(type, "DPUT") || EqualsNoCase(type, "PUT")) {
                for (const char* k : {"DELETE", "DPUT", "PUT", "CANCELPUT"})
                    w->DeleteDupTask(k, para1, false);
            } else if (!EqualsNoCase(type, "MKCO") && !EqualsNoCase(type, "DROPUPLOAD") &&
                       w->HasDupTask(type, para1)) {
                w->EndTrans();
                return VTTS_E_FAILED;
            }
        } else {
            // A new system task carries its name as display name and para1 as command line.
            _SCHINFO si{};
            si.ScheduleType = VTTS_SCHED_SYSTEM;
            si.Flags = kSystemTaskFlags;
            strncpy(si.DisplayName, taskName, VTTS_DISPLAY_NAME_SIZE - 1);
            si.StartTime = AddSeconds(Now(), kNewSystemTaskDelaySec);
            std::string id;
            if (ScheduleTaskNoTrans(kSystemHandler, taskName, taskName, si, para1, &id) != 0)
                return VTTS_E_FAILED;
            info = GetTaskById(id, false);
            if (!info) return VTTS_E_FAILED;
            // A newly created default task caches its id right away.
            if (EqualsNoCase(taskName, VTTS_DEFAULT_TASK)) SetDefaultTaskId(info->TaskId);
            w = subTasks_->GetSubTaskDB(info->TaskId);
            w->BeginTrans();
        }
        // A new DIRCHANGE for a path replaces the one already queued.
        if (EqualsNoCase(type, "DIRCHANGE")) w->DeleteDupTask("DIRCHANGE", para1, false);
        // An index is allocated even for the cancel types, which add no row.
        int32_t index = w->AllocateNextIndex();
        if (EqualsNoCase(type, "CANCELDELFILE")) {
            w->DeleteDupTask("DELETE", para1, false);
            const char* slash = strrchr(para1, '/');
            // Example: "/a/b.txt" gives the parent "/a"; a path without a slash gives "".
            std::string parent(para1, slash != nullptr ? static_cast<size_t>(slash - para1) : 0);
            for (const char* k : {"DELETE", "DELETEFOLDER", "CreateDelete"})
                w->DeleteDupTask(k, parent.c_str(), false);
        } else if (EqualsNoCase(type, "CANCELDELFOLDER")) {
            // Cancelling a folder delete only removes rows and adds nothing.
            for (const char* k : {"DELETE", "DELETEFOLDER", "CreateDelete"})
                w->DeleteDupTask(k, para1, false);
        } else {
            // DROPUPLOAD keeps only the newest request per path.
            if (EqualsNoCase(type, "DROPUPLOAD")) w->DeleteDupTask(type, para1, false);
            if (!w->AddSubTaskItem(type, para1, para2, para3, index, VTTS_SUB_PENDING, false, false,
                                   0)) {
                rc = VTTS_E_FAILED;
            }
        }
        w->EndTrans();
        if (rc == 0) {
            // A running or paused task is not restarted. A new task (existed false) is always
            // started.
            bool busy =
                existed && (info->State == VTTS_TASK_RUNNING || info->State == VTTS_TASK_PAUSED);
            if (!busy) {
                if (EqualsNoCase(type, "DELETE")) {
                    StartTaskWithDelay(info->TaskId, false, kDeleteStartDelaySec);
                } else {
                    StartTaskNow(info->TaskId, false);
                }
            }
        }
    }
    TouchTaskTable();
    return rc;
}

// Rows are copied under the lock and counted after it is released, so the counting does not hold
// `lock_`. The result comes from VTMem_Allocate and is the caller's to free: one line per task
// with id, name, description, state, total, pending, failed and in-progress, separated by tabs. An
// empty table gives a buffer holding only the terminator.
char* Scheduler::EnumScheduledTasksWithCallback() {
    std::string text;
    std::vector<TaskInfoPtr> rows;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        sqlite3_stmt* s = st_->enumAll.get();
        if (!Reset(s, kResetTrace)) return nullptr;
        while (sqlite3_step(s) == SQLITE_ROW) rows.push_back(LoadRow(s));
        sqlite3_reset(s);
    }
    for (const TaskInfoPtr& info : rows) {
        if (!info->ScheduleInfo) continue;
        DWORD state = 0, ignored = 0, total = 0, pending = 0, inProgress = 0, failed = 0,
              completed = 0;
        GetTaskStateEx(info->TaskId.c_str(), &state, &ignored, &total, &pending, &inProgress,
                       &failed, &completed);
        // A completed task is listed as scheduled.
        if (state == VTTS_TASK_COMPLETED) state = VTTS_TASK_SCHEDULED;
        char numbers[128];
        snprintf(numbers, sizeof numbers, "%d\t%d\t%d\t%d\t%d\n", static_cast<int>(state),
                 static_cast<int>(total), static_cast<int>(pending), static_cast<int>(failed),
                 static_cast<int>(inProgress));
        text += info->TaskId + "\t" + info->TaskName + "\t" + info->TaskDesc + "\t" + numbers;
    }
    char* out = static_cast<char*>(VTMem_Allocate(text.size() + 1));
    if (out != nullptr) memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Dispatcher and processing threads

void Scheduler::Wake() {
    {
        std::lock_guard<std::mutex> g(wakeLock_);
        // The flag is set under wakeLock_, so a dispatcher between its dispatch and its wait still
        // sees the wake in its predicate.
        wakeSignalled_ = true;
    }
    wakeCv_.notify_all();
}

// Releases the dispatcher's first wait.
void Scheduler::StartProcessing() {
    {
        std::lock_guard<std::mutex> g(wakeLock_);
        processStarted_ = true;
    }
    Wake();
}

void Scheduler::StartDispatcher() {
    // A second call does nothing while the thread still exists.
    if (dispatcher_.joinable()) return;
    dispatcher_ = std::thread([this] { DispatcherLoop(); });
}

void Scheduler::DispatcherLoop() {
    {
        std::unique_lock<std::mutex> g(wakeLock_);
        // Only the start of task processing releases the first wait; tasks queued before it
        // (which also signal the wake event) must not start the dispatcher early.
        wakeCv_.wait(g, [this] { return processStarted_ || stopping_; });
        // Wakes raised before processing began are cleared; the first dispatch after the start
        // delay covers their tasks.
        wakeSignalled_ = false;
    }
    started_ = true;
    {
        std::unique_lock<std::mutex> g(wakeLock_);
        // Only a stop cuts the start delay short; wakes during it are ignored.
        wakeCv_.wait_for(g, std::chrono::milliseconds(VTTS_GetTimings().startDelayMs),
                         [this] { return stopping_.load(); });
    }
    while (!stopping_) {
        // After each look it sleeps until a wake, a stop or dispatchWaitMs has passed.
        DispatchDueTasks(false);
        std::unique_lock<std::mutex> g(wakeLock_);
        wakeSignalled_ = false;
        wakeCv_.wait_for(g, std::chrono::milliseconds(VTTS_GetTimings().dispatchWaitMs),
                         [this] { return wakeSignalled_ || stopping_; });
    }
}

// Processing threads are detached, so running_ is the only way to wait for them. Each sees
// stopping_, returns without settling, and lowers the count.
void Scheduler::Stop() {
    stopping_ = true;
    Wake();
    if (dispatcher_.joinable()) dispatcher_.join();
    std::unique_lock<std::mutex> g(runLock_);
    runCv_.wait(g, [this] { return running_ == 0; });
}

// Returns 0 while offline, and otherwise counts only tasks run inline. The due query runs again
// after each row, because marking the row running (State 1) moves it out of the due set. The loop
// ends when nothing is due or the mark fails.
int Scheduler::DispatchDueTasks(bool inlineRun) {
    if (stopping_) return 0;
    if (WOSTraceCounterGet(VT_FLAG_OFFLINE) == 1 || WOSTraceCounterGet(VT_FLAG_OFFLINE_FORCED) == 1)
        return 0;
    std::vector<TaskInfoPtr> started;
    {
        SchedTrans t(*this, true);
        sqlite3_stmt* s = st_->due.get();
        for (;;) {
            if (!Reset(s, kResetTrace)) break;
            BindText(s, 1, LocalTimeText(Now()).c_str());
            TaskInfoPtr info;
            if (sqlite3_step(s) == SQLITE_ROW) info = LoadRow(s);
            sqlite3_reset(s);
            if (!info || SetLastRunTime(info->TaskId, false) != 0) break;
            info->State = VTTS_TASK_RUNNING;
            if (inlineRun) {
                started.push_back(std::move(info));
                continue;
            }
            {
                std::lock_guard<std::mutex> g(runLock_);
                // Counted before the thread exists, so a Stop in between still waits for it.
                ++running_;
            }
            // A thread that cannot start leaves the row running until the next start-up.
            try {
                // The detached thread takes ownership of the row copy.
                std::thread(&Scheduler::ProcessingThread, this, std::move(info)).detach();
            } catch (const std::system_error&) {
                std::lock_guard<std::mutex> g(runLock_);
                --running_;
            }
        }
    }
    int n = static_cast<int>(started.size());
    // Inline runs take place on the caller's thread after the transaction has ended, one after
    // another.
    for (TaskInfoPtr& info : started) {
        {
            std::lock_guard<std::mutex> g(runLock_);
            ++running_;
        }
        ProcessingThread(std::move(info));
    }
    return n;
}

void Scheduler::ProcessingThread(TaskInfoPtr info) {
    // Statistics are synced before the run, and the default-task state is shown as running for its
    // whole run.
    const bool isDefault = IsDefaultTask(info->TaskId);
    if (isDefault) gDefaultTaskState = VTTS_TASK_RUNNING;
    subTasks_->GetSubTaskDB(info->TaskId)->SyncStasticsEx();
    RunTask(*info);
    if (isDefault && !stopping_) gDefaultTaskState = GetTaskState(info->TaskId, true);
    // Sub-tasks queued while the task ran found it busy, so nothing started it for them: the
    // dispatcher looks at once rather than at its next periodic look. Done before the running
    // count drops (Stop may free the engine as soon as no task runs), and only for a task whose
    // row is still there (counting a deleted task's sub-tasks would make its file again).
    if (!stopping_) {
        TaskInfoPtr row = GetTaskById(info->TaskId, true);
        if (row && row->State == VTTS_TASK_SCHEDULED && CountSubTasks(info->TaskId).pending > 0)
            Wake();
    }
    // The count drops last, so Stop cannot return while this thread still uses the engine.
    std::lock_guard<std::mutex> g(runLock_);
    --running_;
    runCv_.notify_all();
}

bool Scheduler::RunTask(_SCHTASKINFO& info) {
    // Returns false without settling, so the row keeps the running state the dispatcher wrote.
    if (info.TaskName.empty() || info.TaskId.empty()) return false;
    const bool syncTask = info.TaskDesc == kSystemSyncTask;
    if (syncTask) WOSTraceCounterSet(VT_FLAG_SYSTEM_SYNC_RUNNING, 1);
    WorkerRef w = subTasks_->GetSubTaskDB(info.TaskId);
    // Rows left in progress by an interrupted run are pending again.
    w->ChangeTaskState(VTTS_SUB_IN_PROGRESS, VTTS_SUB_PENDING, true);
    w->SyncStasticsEx();
    info.Backup = info.TaskName == kBackupTaskName;
    UuidCreate(&info.RunGuid);
    info.RunStart = Now();
    // Tasks without SUBTASKS_ADDED reset their statistics and, unless of type
    // VTTS_SCHED_KEEP_SUBTASKS, delete all sub-task rows. This happens once per SubState cycle,
    // because reschedRepeat sets SubState back to 0.
    if ((info.Flags() & VTTS_FLAG_SUBTASKS_ADDED) == 0) {
        if (info.SubState != kSubTasksCreated) {
            SetTaskStastics(info.TaskId, _TASKSTASTICS{}, true);
            if (info.Type() != VTTS_SCHED_KEEP_SUBTASKS) {
                w->DelTask(true);
                SetSubTaskCount(info.TaskId, 0, true);
            }
            SetSubTaskState(info.TaskId, kSubTasksCreated, true);
            info.SubState = kSubTasksCreated;
        }
        info.SubTasksCreated = true;
    }
    bool ok = RunPasses(info);
    if (syncTask) WOSTraceCounterSet(VT_FLAG_SYSTEM_SYNC_RUNNING, 0);
    // A shut-down leaves the task as a crash would: running, to be picked up at the next start.
    if (stopping_) return false;
    if (ok) {
        if (IsDefaultTask(info.TaskId)) {
            gDefaultTotal = 0;
            gDefaultLeft = 0;
            WOSNotifyTaskChange(info.TaskId.c_str());
            gDefaultTaskState = VTTS_TASK_SCHEDULED;
        }
        SettleSucceeded(info);
    } else {
        if (IsDefaultTask(info.TaskId)) gDefaultTaskState = VTTS_TASK_FAILED;
        SettleFailed(info);
    }
    // The hook runs after every settled run, successful or not, but not after a shutdown.
    const VTTSHooks hooks = Hooks();
    if (hooks.syncTaskCompleted != nullptr) hooks.syncTaskCompleted(info.TaskId.c_str());
    return ok;
}

void Scheduler::AddLogItem(_SCHTASKINFO& info, const char* reason, DWORD total, DWORD failed,
                           DWORD processed) {
    // The run's start time and the current time are logged as local time text.
    log_.AddProcessLogItem(info.TaskId.c_str(), info.TaskDesc.c_str(),
                           LocalTimeText(info.RunStart).c_str(), LocalTimeText(Now()).c_str(),
                           reason, static_cast<int32_t>(total), static_cast<int32_t>(failed),
                           static_cast<int32_t>(processed), static_cast<int32_t>(info.Type()),
                           true);
}

bool Scheduler::RunPasses(_SCHTASKINFO& info) {
    const char* id = info.TaskId.c_str();
    WorkerRef w = subTasks_->GetSubTaskDB(info.TaskId);
    const uint64_t limit = Settings().maxFailedTaskCount;
    // Both slot counts are capped at VTTS_MAX_WORKER_SLOTS.
    info.UploadSlots = std::min<DWORD>(Settings().uploadWorkerCount, VTTS_MAX_WORKER_SLOTS);
    info.DownloadSlots = std::min<DWORD>(Settings().downloadWorkerCount, VTTS_MAX_WORKER_SLOTS);

    constexpr uint64_t kMsPerMinute = 60000;
    constexpr uint64_t kUnparkEveryMinutes = 5;
    // Parked rows return to failed only when a run starts in a minute divisible by 5: minute
    // 28,000,000 unparks, 28,000,003 does not.
    if ((Now() / kMsPerMinute) % kUnparkEveryMinutes == 0)
        w->ChangeTaskState(VTTS_SUB_PARKED, VTTS_SUB_FAILED, true);

    SubTaskCounts start = CountSubTasks(info.TaskId);
    // True when only failed or parked rows remain at the start, as in a retry run.
    const bool retryOnly = start.failed > 0 && start.pending + start.completed == 0;
    const DWORD startTotal = start.pending + start.completed + start.failed;
    // A process log entry is written only for backups, keep-subtasks tasks and repeating tasks
    // that have work.
    const bool logged = startTotal > 0 && (info.Backup || info.Type() == VTTS_SCHED_KEEP_SUBTASKS ||
                                           info.Repeating());
    if (!info.IsSystem() && (start.failed != 0 || start.pending != 0)) {
        WOSAddTaskAuditTrace(VT_AUDIT_DETAIL, id,
                             "Begin processing sub-tasks, there are %d pending subtasks, %d "
                             "subtask(s) waiting for retry",
                             static_cast<int>(start.pending), static_cast<int>(start.failed));
    }
    constexpr int kMaxPasses = 5;
    constexpr int kAnalyseFromPass = 3;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        bool hadFailure = false;
        uint64_t failureCount = 0;
        // False means cancelled, paused or stopped; a shutdown returns at once without a log
        // entry.
        if (!ProcessThroughSubTaskList(info, info.RunGuid, false, &hadFailure, &failureCount,
                                       limit)) {
            if (stopping_) return false;
            WOSAddTaskAuditTrace(VT_AUDIT_INFO, id, "Task stopped: cancel or paused:%d", pass);
            if (logged) {
                DWORD pendingNow = CountSubTasks(info.TaskId).pending;
                // Example: pending 8 and completed 2 at the start with 5 pending now gives 5
                // processed.
                DWORD before = start.pending + start.completed;
                AddLogItem(info, "Completed", startTotal, start.failed,
                           before > pendingNow ? before - pendingNow : 0);
            }
            return false;
        }
        w->SyncStasticsEx();
        SubTaskCounts now = CountSubTasks(info.TaskId);
        if (retryOnly && now.pending == 0) {
            if (now.failed == start.failed) {
                // A retry that achieved nothing: park the failures until a later unparking.
                w->ChangeTaskState(VTTS_SUB_FAILED, VTTS_SUB_PARKED, true);
                break;
            }
        }
        // Parked rows are not counted here, so they cannot keep the loop going. The loop stops
        // early once neither failed nor pending rows remain.
        int64_t failed3 = w->GetPendingTaskCount(VTTS_SUB_FAILED);
        if (failed3 <= 0) {
            if (now.pending == 0) break;
        } else if (pass < kAnalyseFromPass) {
            WOSAddTaskAuditTrace(VT_AUDIT_INFO, id, "%d iteration done, has failed task, retrying",
                                 pass);
        } else {
            // Analysing failed uploads finds nothing to act on; the line records the attempt.
            WOSAddTaskAuditTrace(VT_AUDIT_INFO, id,
                                 "%d iteration done, has failed task, analyzing the reason", pass);
        }
    }
    SubTaskCounts end = CountSubTasks(info.TaskId);
    // Success needs no failed or parked rows; pending rows left after five passes do not fail the
    // run. Example: startTotal 10, end failed 2 and pending 1 logs 7 processed.
    const bool ok = end.failed == 0;
    if (logged) {
        DWORD processed =
            ok ? startTotal
               : (startTotal > end.failed + end.pending ? startTotal - end.failed - end.pending
                                                        : 0);
        AddLogItem(info, ok ? "Completed" : "Failed", startTotal, end.failed, processed);
    }
    return ok;
}

void Scheduler::SettleSucceeded(_SCHTASKINFO& info) {
    const std::string& id = info.TaskId;
    // A non-system task with REWIND_ON_DONE starts its sub-task processing over, is marked
    // completed, and is not rescheduled.
    if ((info.Flags() & VTTS_FLAG_REWIND_ON_DONE) != 0 && !info.IsSystem()) {
        subTasks_->GetSubTaskDB(id)->BeginProcessTask();
        SetTaskState(id, VTTS_TASK_COMPLETED, true);
        return;
    }
    if (info.HasDisplayName() && !info.IsSystem()) {
        WOSAddTaskAuditTrace(VT_AUDIT_INFO, id.c_str(), "[TaskMgr]%s completed successfully",
                             info.TaskDesc.c_str());
    }
    {
        // Held across the check and the delete, so a sub-task queued meanwhile is never lost
        // with the task it went into.
        SchedTrans t(*this, true);
        if (info.Repeating()) {
            // The failure counter is reset only for non-system tasks; ReScheduleTask then makes
            // the row due now with State and SubState 0.
            if (!info.IsSystem()) VTSettings_SetDWORD(FcSetting(id).c_str(), 0);
            ReScheduleTask(id, nullptr, true, false);
        } else if (info.Type() == VTTS_SCHED_RUN_ONCE) {
            // A run-once task resets its counter, then is deleted together with its sub-tasks.
            VTSettings_SetDWORD(FcSetting(id).c_str(), 0);
            DeletePendingTask(id);
        } else if (Settings().keepCompletedTaskInDB &&
                   (info.Flags() & VTTS_FLAG_NEVER_KEEP_DONE) == 0) {
            SetTaskState(id, VTTS_TASK_COMPLETED, false);
        } else if (subTasks_->GetSubTaskDB(id)->HasSubTasks()) {
            SetTaskState(id, VTTS_TASK_SCHEDULED, false);
        } else {
            DeletePendingTask(id);
        }
    }
    // Re-read because the row may have been rescheduled, completed or deleted above.
    if (IsDefaultTask(id)) gDefaultTaskState = GetTaskState(id, true);
}

void Scheduler::SettleFailed(_SCHTASKINFO& info) {
    const std::string& id = info.TaskId;
    SchedTrans t(*this, true);
    // Read inside the transaction. A row that was rescheduled, paused or deleted during the run
    // keeps that outcome, and a deleted one also has its sub-task database closed.
    DWORD state = GetTaskState(id, false);
    switch (state) {
        case VTTS_TASK_SCHEDULED:
            WOSAddTaskAuditTrace(VT_AUDIT_INFO, id.c_str(), "Task rescheduled.");
            return;
        case VTTS_TASK_PAUSED:
            WOSAddTaskAuditTrace(VT_AUDIT_INFO, id.c_str(), "Task paused.");
            return;
        case VTTS_TASK_MISSING:
            WOSAddTaskAuditTrace(VT_AUDIT_DETAIL, id.c_str(), "Task cancelled by user.");
            subTasks_->CloseTask(id, true);
            return;
        default:
            break;
    }
    if (IsDefaultTask(id)) gDefaultTaskState = VTTS_TASK_FAILED;
    WOSAddTaskAuditTrace(VT_AUDIT_ERROR, id.c_str(), "Task failed.");
    if (!info.IsSystem()) {
        std::string fc = FcSetting(id);
        // Increments the per-task failure counter, starting from 0 when the key is absent.
        VTSettings_SetDWORD(fc.c_str(), VTSettings_GetDWORD(fc.c_str(), 0) + 1);
    }
    if (info.Repeating()) {
        ReScheduleTask(id, nullptr, true, false);
        // reschedRepeat zeroed SubState. Restoring it keeps the next RunTask from deleting the
        // sub-tasks that failed this time.
        if (info.SubTasksCreated) SetSubTaskState(id, kSubTasksCreated, false);
        SetTaskState(id, VTTS_TASK_FAILED, false);
    } else {
        SetTaskState(id, VTTS_TASK_FAILED, false);
        // Marked failed first; ReScheduleFailedTask then pushes the start time back and marks it
        // failed again.
        ReScheduleFailedTask(id, false, false);
    }
}

}  // namespace vt::sched
