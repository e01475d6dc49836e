/*
 * Keeps each task's sub-tasks in a SQLite file of its own, and keeps a registry that shares one
 * worker per TaskId. Initialize creates or upgrades the table and its indexes, then prepares every
 * statement once. Each operation takes the recursive lock, fails once the worker is closed, and
 * then resets, binds and steps one of those statements. The pending, failed, completed and deleted
 * counters are adjusted from the rows each change touches, and SyncStasticsEx rebuilds them from
 * the table when a change cannot be tracked row by row. Close empties the table, ends any open
 * transactions, releases the handles and deletes the file.
 */
#include "core/scheduler/SubTaskDB.h"

#include <cstring>

#include "core/scheduler/SchedulerState.h"
#include "core/trace/Trace.h"

namespace vt::sched {
namespace {

// The trace formats take the ErrorText of the failing statement as their %s.
constexpr const char* kResetTrace = "[SubTaskDBWorker]Reste statement failed:%s\n";
constexpr const char* kBindTrace = "[SubTaskDBWorker]Bind text statement failed:%s\n";
constexpr const char* kFetchTrace = "[GetNextSubTaskItemByState]execute statement failed:%s\n";
// Matches the LIMIT 100 in the enumStates SQL, so the loop in EnumSubTasks never outruns the
// query.
constexpr int32_t kEnumLimit = 100;

enum class Category { kNone, kPending, kFailed, kCompleted };

// Chooses which counter a state belongs to. States not listed map to kNone and are never counted.
Category CategoryOf(int32_t state) {
    switch (state) {
        case VTTS_SUB_PENDING:
        case VTTS_SUB_IN_PROGRESS:
            return Category::kPending;
        case VTTS_SUB_FAILED:
        case VTTS_SUB_PARKED:
            return Category::kFailed;
        case VTTS_SUB_COMPLETED:
        case VTTS_SUB_COMPLETED2:
            return Category::kCompleted;
        default:
            return Category::kNone;
    }
}

using TransScope = TransGuard<SubTaskDBWorker>;

// The column order follows the CREATE TABLE order returned by SELECT *. Columns 3, 4 and 7 may be
// NULL, so they are read as optional text.
SubTaskRow ReadRow(sqlite3_stmt* s) {
    SubTaskRow r;
    r.TaskId = ColumnString(s, 0);
    r.TaskName = ColumnString(s, 1);
    r.TaskPara1 = ColumnString(s, 2);
    r.TaskPara2 = ColumnText(s, 3);
    r.TaskPara3 = ColumnText(s, 4);
    r.TaskIndex = sqlite3_column_int(s, 5);
    r.TaskState = sqlite3_column_int(s, 6);
    r.LastRun = ColumnText(s, 7);
    r.TaskSize = sqlite3_column_int64(s, 8);
    return r;
}

}  // namespace

// One prepared statement per query. Any of them is null when its Prepare failed, and Reset then
// turns every operation that uses it into a failure.
struct SubTaskDBWorker::Statements {
    Stmt insert, anyRow, countByState, maxIndex, nextByState, atPosition, enumStates, deleteIndex,
        findDup, deleteDup, setItemState, resetAll, resetAllButCompleted, moveState, itemState,
        deleteLike, setChildState;
};

// The statements are released before the connection because SQLite will not close a connection
// that still has live statements. The file is removed only when Close marked the worker closed.
SubTaskDBWorker::~SubTaskDBWorker() {
    st_.reset();
    db_.reset();
    if (closed_) DeleteFileNow();
}

// st_ is created before the open, so it is never null after Initialize. When the open fails, every
// statement in it is still null.
DWORD SubTaskDBWorker::Initialize(const std::string& folder, const std::string& taskId) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    taskId_ = taskId;
    path_ = folder + "/" + taskId + ".db";
    st_ = std::make_unique<Statements>();
    db_ = OpenDb(path_);
    if (!db_) return VTTS_E_FAILED;
    sqlite3* db = db_.get();
    // CREATE TABLE fails on an existing file. The ALTER then adds TaskSize to files that lack it,
    // and it fails harmlessly on files that already have the column.
    if (!Exec(db,
              "CREATE TABLE SubTaskDBWorker(TaskId TEXT, TaskName TEXT, TaskPara1 TEXT, "
              "TaskPara2 TEXT, TaskPara3 TEXT, TaskIndex INTEGER, TaskState INTEGER, LastRun "
              "TEXT,TaskSize INTEGER);")) {
        Exec(db, "ALTER TABLE SubTaskDBWorker ADD COLUMN TaskSize INTEGER");
    }
    // The index statements carry no IF NOT EXISTS clause, so they fail harmlessly whenever the
    // file is reopened.
    Exec(db, "CREATE INDEX Index1 ON SubTaskDBWorker(TaskIndex);");
    if (!Exec(db, "CREATE INDEX Index3 ON SubTaskDBWorker(TaskPara1, TaskName);")) {
        Exec(db, "CREATE INDEX Index2 ON SubTaskDBWorker(TaskState);");
    }
    // The pass fetches the next row by state in index order, starting a task resets rows by
    // state, and counts go by state: without this index each of them scans (and the fetch
    // sorts) the whole list, once per sub-task.
    Exec(db, "CREATE INDEX Index4 ON SubTaskDBWorker(TaskState, TaskIndex);");
    // Sets synchronous to NORMAL, which syncs less often than FULL.
    Exec(db, "PRAGMA synchronous=1;");
    Statements& s = *st_;
    // There are eight parameters, in this order: TaskId, TaskName, three parameters, TaskIndex,
    // TaskState and TaskSize. LastRun starts as NULL.
    s.insert = Prepare(db, "INSERT INTO SubTaskDBWorker Values(?,?,?,?,?,?,?, NULL,?)");
    s.anyRow = Prepare(db, "SELECT * FROM SubTaskDBWorker LIMIT  1;");
    s.countByState = Prepare(db, "SELECT COUNT(*) FROM SubTaskDBWorker WHERE TaskState=?");
    s.maxIndex = Prepare(db, "SELECT MAX(TaskIndex) FROM SubTaskDBWorker");
    s.nextByState = Prepare(db,
                            "SELECT * FROM SubTaskDBWorker WHERE TaskIndex>=? AND TaskState=? "
                            "ORDER BY TaskIndex ASC LIMIT 1");
    // There is no ORDER BY, so an offset picks rows in whatever order SQLite scans the table.
    s.atPosition = Prepare(db, "SELECT * FROM SubTaskDBWorker LIMIT 1 OFFSET ?");
    s.enumStates = Prepare(db,
                           "SELECT * FROM SubTaskDBWorker WHERE  (TaskState=? OR TaskState=?) "
                           "ORDER BY TaskIndex ASC LIMIT 100");
    s.deleteIndex = Prepare(db, "DELETE FROM SubTaskDBWorker WHERE TaskIndex=?");
    s.findDup = Prepare(db, "SELECT * FROM SubTaskDBWorker  WHERE TaskName=? AND TaskPara1=?");
    s.deleteDup = Prepare(db, "DELETE FROM SubTaskDBWorker WHERE TaskName=? AND TaskPara1=?");
    s.setItemState =
        Prepare(db, "UPDATE SubTaskDBWorker Set TaskState=?, LastRun=? WHERE TaskIndex=?");
    // UpdateAllStates binds both parameters to the new state. Rows already in that state, and rows
    // in state 7 or 8, are left untouched.
    s.resetAll = Prepare(db,
                         "UPDATE SubTaskDBWorker Set TaskState=? WHERE TaskState<>7 AND "
                         "TaskState<>8 AND TaskState <>?");
    // Only rows whose state really changes are rewritten: rewriting every row would make each
    // queued sub-task cost a write of the whole list.
    s.resetAllButCompleted = Prepare(db,
                                     "UPDATE SubTaskDBWorker Set TaskState=?1 WHERE (TaskState<?1 "
                                     "OR TaskState>?1) AND TaskState<>7");
    // Parameter 1 is the new state and parameter 2 is the old one.
    s.moveState = Prepare(db, "UPDATE SubTaskDBWorker Set TaskState=? WHERE TaskState=?");
    s.itemState = Prepare(db, "SELECT TaskState FROM SubTaskDBWorker WHERE TaskIndex=?");
    s.deleteLike = Prepare(db, "DELETE FROM SubTaskDBWorker WHERE TaskPara1 LIKE ?");
    s.setChildState = Prepare(
        db, "UPDATE SubTaskDBWorker Set TaskState=? WHERE TaskPara1 LIKE ? AND TaskState<>7");
    // Returns 0 even when some statements failed to prepare. Those operations then fail one by
    // one.
    return 0;
}

// The lock is taken without a guard and stays held until the matching EndTrans on the same thread.
// The recursive mutex counts each nested begin.
bool SubTaskDBWorker::BeginTrans() {
    lock_.lock();
    // Nested begins join the outer transaction, so only the outermost one reaches SQLite.
    trans_.Begin(db_.get());
    return true;
}

// Releases one lock level, so every call must pair with an earlier BeginTrans.
bool SubTaskDBWorker::EndTrans() {
    trans_.End(db_.get());
    lock_.unlock();
    return true;
}

// SQLITE_ROW counts as success as well, because only the first step matters here. The caller
// resets the statement afterwards.
bool SubTaskDBWorker::Step(sqlite3_stmt* s, const char* failTrace, int traceLevel) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    if (failTrace != nullptr) TracePrintf(traceLevel, failTrace, ErrorText(s));
    return false;
}

void SubTaskDBWorker::StatsChanged() {
    WOSNotifyTaskChange(taskId_.c_str());
}

// The delta may be negative. States of kNone return before any change notification is sent.
void SubTaskDBWorker::AdjustCategory(int32_t state, int64_t delta) {
    switch (CategoryOf(state)) {
        case Category::kPending:
            pending_ += delta;
            break;
        case Category::kFailed:
            failed_ += delta;
            break;
        case Category::kCompleted:
            completed_ += delta;
            break;
        case Category::kNone:
            return;
    }
    StatsChanged();
}

// Each counter is read separately, so under concurrent changes the total is the sum of values read
// at slightly different moments. The total includes deleted rows.
SubTaskStats SubTaskDBWorker::Stats() const {
    SubTaskStats s;
    s.failed = failed_;
    s.pending = pending_;
    s.completed = completed_;
    s.deleted = deleted_;
    s.total = s.failed + s.pending + s.completed + s.deleted;
    return s;
}

// Counts the rows in any given state, not only pending ones. Returns 0 when closed and -1 on
// failure. The reset releases the statement so the next query can run.
int64_t SubTaskDBWorker::GetPendingTaskCount(int32_t state) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return 0;
    sqlite3_stmt* s = st_ ? st_->countByState.get() : nullptr;
    if (!Reset(s, kResetTrace)) return -1;
    BindInt(s, 1, state);
    if (sqlite3_step(s) != SQLITE_ROW) return -1;
    int64_t n = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    return n;
}

// The doomed rows are read first so each one's category can be decremented. For example, one
// pending and one failed match gives deleted_ plus 2, pending_ minus 1 and failed_ minus 1. If the
// find fails, the delete still runs but no counter moves.
bool SubTaskDBWorker::DeleteDupTask(const char* type, const char* para1, bool useTrans) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return false;
    TransScope t(*this, useTrans);
    // The states of the rows about to go, so the statistics follow without a full recount.
    std::vector<int32_t> states;
    sqlite3_stmt* find = st_ ? st_->findDup.get() : nullptr;
    if (Reset(find, kResetTrace)) {
        BindText(find, 1, type);
        BindText(find, 2, para1);
        while (sqlite3_step(find) == SQLITE_ROW) states.push_back(sqlite3_column_int(find, 6));
        sqlite3_reset(find);
    }
    sqlite3_stmt* s = st_ ? st_->deleteDup.get() : nullptr;
    if (!Reset(s, kResetTrace)) return false;
    if (!BindText(s, 1, type) || !BindText(s, 2, para1)) {
        TracePrintf(3, kBindTrace, ErrorText(s));
        return false;
    }
    bool ok = Step(s, "[DeleteDupTask]execute statement failed:%s\n");
    sqlite3_reset(s);
    if (ok) {
        for (int32_t state : states) {
            ++deleted_;
            AdjustCategory(state, -1);
            if (IsDefaultTask(taskId_)) --gDefaultLeft;
        }
    }
    return ok;
}

// Errors are traced and reported as false, the same answer as no match.
bool SubTaskDBWorker::HasDupTask(const char* type, const char* para1) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return false;
    sqlite3_stmt* s = st_ ? st_->findDup.get() : nullptr;
    if (!Reset(s, kResetTrace)) return false;
    BindText(s, 1, type);
    BindText(s, 2, para1);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        TracePrintf(3, "[HasDupTask]execute statement failed:%s\n", ErrorText(s));
    sqlite3_reset(s);
    return rc == SQLITE_ROW;
}

// Stops at the first waiting row. Failed and parked rows count as waiting; in-progress and both
// completed states do not.
bool SubTaskDBWorker::HasWaitingDupTask(const char* type, const char* para1) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return false;
    sqlite3_stmt* s = st_ ? st_->findDup.get() : nullptr;
    if (!Reset(s, kResetTrace)) return false;
    BindText(s, 1, type);
    BindText(s, 2, para1);
    bool waiting = false;
    while (!waiting && sqlite3_step(s) == SQLITE_ROW) {
        const int state = sqlite3_column_int(s, 6);
        waiting = state != VTTS_SUB_IN_PROGRESS && state != VTTS_SUB_COMPLETED &&
                  state != VTTS_SUB_COMPLETED2;
    }
    sqlite3_reset(s);
    return waiting;
}

// Row indexes are collected and the find is reset before any delete, so the query has finished
// before rows change. Completed rows are withdrawn too, because only in-progress rows are kept.
// For example, three matches with one in progress returns 1 and sets withdrawn to 2 when both
// deletes succeed.
int SubTaskDBWorker::WithdrawWaitingDupTasks(const char* type, const char* para1,
                                             int* withdrawn) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    *withdrawn = 0;
    if (closed_) return 0;
    std::vector<int32_t> waiting;
    int running = 0;
    sqlite3_stmt* s = st_ ? st_->findDup.get() : nullptr;
    if (!Reset(s, kResetTrace)) return 0;
    BindText(s, 1, type);
    BindText(s, 2, para1);
    while (sqlite3_step(s) == SQLITE_ROW) {
        if (sqlite3_column_int(s, 6) == VTTS_SUB_IN_PROGRESS) {
            ++running;
        } else {
            waiting.push_back(sqlite3_column_int(s, 5));
        }
    }
    sqlite3_reset(s);
    for (int32_t index : waiting) {
        if (DelSubTaskItem(index, true)) ++*withdrawn;
    }
    return running;
}

// With removeDuplicates, earlier rows of the same type and para1 go first. For the listed types, a
// queued DELETE of the same para1 is dropped as well. The nested deletes pass useTrans false and
// run inside this call's transaction.
bool SubTaskDBWorker::AddSubTaskItem(const char* type, const char* para1, const char* para2,
                                     const char* para3, int32_t index, int32_t state, bool useTrans,
                                     bool removeDuplicates, int64_t size) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return false;
    TransScope t(*this, useTrans);
    if (removeDuplicates) {
        DeleteDupTask(type, para1, false);
        static const char* const kReplacesDelete[] = {
            "BPUT", "DPUT", "PUT", "DROPSYNC", "DROPUPLOAD", "GET", "ProcessChangeLogs"};
        for (const char* k : kReplacesDelete) {
            if (EqualsNoCase(type, k)) {
                DeleteDupTask("DELETE", para1, false);
                break;
            }
        }
    }
    sqlite3_stmt* s = st_ ? st_->insert.get() : nullptr;
    if (!Reset(s, kResetTrace)) return false;
    bool bound = BindText(s, 1, taskId_.c_str()) && BindText(s, 2, type) && BindText(s, 3, para1) &&
                 BindText(s, 4, para2) && BindText(s, 5, para3) && BindInt(s, 6, index) &&
                 BindInt(s, 7, state) && BindInt(s, 8, size);
    if (!bound) {
        TracePrintf(3, kBindTrace, ErrorText(s));
        return false;
    }
    bool ok = Step(s, "[SubTaskDBWorker]AddSubTaskItem:execute statement failed:%s\n");
    sqlite3_reset(s);
    if (!ok) return false;
    // The new row is counted as pending whatever `state` was given.
    WOSAddTaskSize(taskId_.c_str(), size);
    AdjustCategory(VTTS_SUB_PENDING, 1);
    if (IsDefaultTask(taskId_)) {
        ++gDefaultTotal;
        ++gDefaultLeft;
    }
    return true;
}

// VTTS_SUB_NONE is returned when the worker is closed, when the row is absent and when the query
// fails.
int32_t SubTaskDBWorker::GetSubTaskItemState(int32_t index) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return VTTS_SUB_NONE;
    sqlite3_stmt* s = st_ ? st_->itemState.get() : nullptr;
    if (!Reset(s, kResetTrace)) return VTTS_SUB_NONE;
    BindInt(s, 1, index);
    int32_t state = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : VTTS_SUB_NONE;
    sqlite3_reset(s);
    return state;
}

// The old state is read before the delete, so the right counter can drop. sqlite3_changes is read
// before the reset, and a missing index changes 0 rows and leaves the counters alone.
bool SubTaskDBWorker::DelSubTaskItem(int32_t index, bool useTrans) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return false;
    TransScope t(*this, useTrans);
    int32_t old = GetSubTaskItemState(index);
    sqlite3_stmt* s = st_ ? st_->deleteIndex.get() : nullptr;
    if (!Reset(s, kResetTrace)) return false;
    BindInt(s, 1, index);
    bool ok = Step(s, "[SubTaskDBWorker]DelSubTaskItem:execute statement failed:%s\n", 1);
    int changed = sqlite3_changes(db_.get());
    sqlite3_reset(s);
    if (ok && changed > 0) {
        ++deleted_;
        AdjustCategory(old, -1);
        if (IsDefaultTask(taskId_)) --gDefaultLeft;
    }
    return ok;
}

// The counters are zeroed even when the DELETE fails.
bool SubTaskDBWorker::DelTask(bool useTrans) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_ || !db_) return false;
    TransScope t(*this, useTrans);
    bool ok = Exec(db_.get(), "DELETE FROM SubTaskDBWorker;");
    failed_ = pending_ = completed_ = deleted_ = 0;
    StatsChanged();
    return ok;
}

bool SubTaskDBWorker::HasSubTasks() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return false;
    sqlite3_stmt* s = st_ ? st_->anyRow.get() : nullptr;
    if (!Reset(s, kResetTrace)) return false;
    bool any = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_reset(s);
    return any;
}

// Finds the first row in the state whose TaskIndex is at least the cursor. The cursor moves to
// that row's index, not past it, so a row keeps coming back until its state changes. For example,
// with pending rows 3 and 5, the call returns 3; once row 3 leaves pending, the next call returns
// 5. The trace is written whenever no row comes back, including at the normal end.
DWORD SubTaskDBWorker::FetchNext(sqlite3_stmt* s, int32_t* cursor, int32_t state, SubTaskRow* row) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return VTTS_E_NO_MORE;
    if (!Reset(s, kResetTrace)) return VTTS_E_FAILED;
    BindInt(s, 1, *cursor);
    BindInt(s, 2, state);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        *row = ReadRow(s);
        *cursor = row->TaskIndex;
        sqlite3_reset(s);
        return 0;
    }
    TracePrintf(3, kFetchTrace, ErrorText(s));
    sqlite3_reset(s);
    return rc == SQLITE_DONE ? VTTS_E_NO_MORE : VTTS_E_FAILED;
}

// The processing pass walks pending rows with its own cursor.
DWORD SubTaskDBWorker::GetNextSubTaskItem(SubTaskRow* row) {
    return FetchNext(st_ ? st_->nextByState.get() : nullptr, &processCursor_, VTTS_SUB_PENDING,
                     row);
}

// The verify pass walks VTTS_SUB_COMPLETED rows with a cursor separate from the processing pass.
DWORD SubTaskDBWorker::GetNextPendingVerifyTaskItem(SubTaskRow* row) {
    return FetchNext(st_ ? st_->nextByState.get() : nullptr, &verifyCursor_, VTTS_SUB_COMPLETED,
                     row);
}

// Restarts the processing pass from index 0.
void SubTaskDBWorker::BeginProcessTask() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    processCursor_ = 0;
}

void SubTaskDBWorker::BeginVerifyTask() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    verifyCursor_ = 0;
}

// -1 makes the next AllocateNextIndex reload the table's highest index.
void SubTaskDBWorker::ResetTaskIndex() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    allocCursor_ = -1;
}

// The first call after a reset loads MAX(TaskIndex); later calls only increment. For example, a
// maximum of 41 gives 42, then 43. On an empty table, MAX is NULL and reads as 0, so the first
// index is 1. A closed worker or a failed query also starts from 0.
int32_t SubTaskDBWorker::AllocateNextIndex() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (allocCursor_ < 0) {
        allocCursor_ = 0;
        sqlite3_stmt* s = st_ ? st_->maxIndex.get() : nullptr;
        if (!closed_ && Reset(s, kResetTrace)) {
            if (sqlite3_step(s) == SQLITE_ROW) {
                allocCursor_ = sqlite3_column_int(s, 0);
            } else {
                TracePrintf(3, "[GetNextIndex]execute statement failed:%s\n", ErrorText(s));
            }
            sqlite3_reset(s);
        }
    }
    return ++allocCursor_;
}

// LastRun is stamped with the current UTC time. The counters move only when a row changed and the
// category differs, so moving from pending to in progress leaves them as they are.
bool SubTaskDBWorker::SetSubTaskItemState(int32_t index, int32_t state, bool useTrans) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return false;
    TransScope t(*this, useTrans);
    int32_t old = GetSubTaskItemState(index);
    sqlite3_stmt* s = st_ ? st_->setItemState.get() : nullptr;
    if (!Reset(s, kResetTrace)) return false;
    std::string when = UtcTimeText(Now());
    BindInt(s, 1, state);
    BindText(s, 2, when.c_str());
    BindInt(s, 3, index);
    bool ok = Step(s, "[SetSubTaskItemState]execute statement failed:%s\n");
    int changed = sqlite3_changes(db_.get());
    sqlite3_reset(s);
    if (ok && changed > 0 && CategoryOf(old) != CategoryOf(state)) {
        AdjustCategory(old, -1);
        AdjustCategory(state, 1);
    }
    return ok;
}

// Every moved row shifts between categories. For example, 10 failed rows moved to pending give
// failed_ minus 10 and pending_ plus 10.
bool SubTaskDBWorker::ChangeTaskState(int32_t fromState, int32_t toState, bool useTrans) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return false;
    TransScope t(*this, useTrans);
    sqlite3_stmt* s = st_ ? st_->moveState.get() : nullptr;
    if (!Reset(s, kResetTrace)) return false;
    BindInt(s, 1, toState);
    BindInt(s, 2, fromState);
    bool ok = Step(s, "[ChangeTaskState]execute statement failed:%s\n");
    int changed = sqlite3_changes(db_.get());
    sqlite3_reset(s);
    if (ok && changed > 0 && CategoryOf(fromState) != CategoryOf(toState)) {
        AdjustCategory(fromState, -changed);
        AdjustCategory(toState, changed);
    }
    return ok;
}

// Neither this method nor its two callers touch the counters.
bool SubTaskDBWorker::UpdateAllStates(sqlite3_stmt* s, int32_t state, const char* failTrace,
                                      bool useTrans) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return false;
    TransScope t(*this, useTrans);
    if (!Reset(s, kResetTrace)) return false;
    // Every parameter of these statements is the new state.
    for (int i = 1; i <= sqlite3_bind_parameter_count(s); ++i) BindInt(s, i, state);
    bool ok = Step(s, failTrace);
    sqlite3_reset(s);
    return ok;
}

bool SubTaskDBWorker::SetTaskState(int32_t state, bool useTrans) {
    return UpdateAllStates(st_ ? st_->resetAll.get() : nullptr, state,
                           "[SetTaskState]execute statement failed:%s\n", useTrans);
}

// ?1 is a single numbered parameter, so the loop in UpdateAllStates binds it once. Rows already in
// the state are not rewritten, and rows in state 7 are kept.
bool SubTaskDBWorker::SetTaskStateEx(int32_t state, bool useTrans) {
    return UpdateAllStates(st_ ? st_->resetAllButCompleted.get() : nullptr, state,
                           "[SetTaskStateEx]execute statement failed:%s\n", useTrans);
}

// Matches rows whose TaskPara1 lies under folder plus a slash, leaving rows in state 7 alone. The
// counters are not adjusted.
bool SubTaskDBWorker::SetChildTaskState(const char* folder, int32_t state, bool useTrans) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_ || folder == nullptr) return false;
    TransScope t(*this, useTrans);
    sqlite3_stmt* s = st_ ? st_->setChildState.get() : nullptr;
    if (!Reset(s, kResetTrace)) return false;
    std::string like = std::string(folder) + "/%";
    BindInt(s, 1, state);
    BindText(s, 2, like.c_str());
    bool ok = Step(s, "[SetChildTaskState]execute statement failed:%s\n");
    sqlite3_reset(s);
    return ok;
}

// Always runs in a transaction of its own. The states of the deleted rows are unknown, so the
// counters are rebuilt by SyncStasticsEx, which also zeroes deleted_.
bool SubTaskDBWorker::DeleteSubTasksBeginWith(const char* prefix) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_ || prefix == nullptr) return false;
    TransScope t(*this, true);
    sqlite3_stmt* s = st_ ? st_->deleteLike.get() : nullptr;
    if (!Reset(s, "[SubTaskDBWorker]Reent fste statemailed:%s\n")) return false;
    std::string like = std::string(prefix) + "%";
    BindText(s, 1, like.c_str());
    bool ok = Step(s, "[SubTaskDBWorker]DeleteSubTaskByStateexecute statement failed:%s\n");
    int changed = sqlite3_changes(db_.get());
    sqlite3_reset(s);
    if (ok && changed > 0) {
        SyncStasticsEx();
        if (IsDefaultTask(taskId_)) gDefaultLeft -= changed;
    }
    return ok;
}

// Emits up to 100 rows in either state, one tab-separated line each: index, name, para1, para2 or
// "*", and a message. For failed or parked rows that have both TaskPara3 and LastRun, the message
// comes from the errorMessage hook, with LastRun parsed as a decimal number. rc starts at
// SQLITE_ROW, so stopping at the limit still counts as success. An error mid-way returns null.
char* SubTaskDBWorker::EnumSubTasks(int32_t stateA, int32_t stateB) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return nullptr;
    sqlite3_stmt* s = st_ ? st_->enumStates.get() : nullptr;
    if (!Reset(s, kResetTrace)) return nullptr;
    BindInt(s, 1, stateA);
    BindInt(s, 2, stateB);
    std::string text;
    int rc = SQLITE_ROW;
    for (int n = 0; n < kEnumLimit && (rc = sqlite3_step(s)) == SQLITE_ROW; ++n) {
        SubTaskRow r = ReadRow(s);
        std::string message = "*";
        bool failedRow = r.TaskState == VTTS_SUB_FAILED || r.TaskState == VTTS_SUB_PARKED;
        const VTTSHooks hooks = Hooks();
        if (failedRow && r.TaskPara3 && r.LastRun && hooks.errorMessage != nullptr) {
            const char* m = hooks.errorMessage(
                static_cast<unsigned int>(strtoul(r.LastRun->c_str(), nullptr, 10)));
            if (m != nullptr) message = m;
        }
        text += std::to_string(r.TaskIndex) + "\t" + r.TaskName + "\t" + r.TaskPara1 + "\t" +
                r.TaskPara2.value_or("*") + "\t" + message + "\n";
    }
    sqlite3_reset(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return nullptr;
    char* out = static_cast<char*>(VTMem_Allocate(text.size() + 1));
    if (out != nullptr) memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// position is a zero-based offset into the table's scan order.
bool SubTaskDBWorker::GetSubTask(int32_t position, SubTaskRow* row) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return false;
    sqlite3_stmt* s = st_ ? st_->atPosition.get() : nullptr;
    if (!Reset(s, kResetTrace)) return false;
    BindInt(s, 1, position);
    bool found = sqlite3_step(s) == SQLITE_ROW;
    if (found) *row = ReadRow(s);
    sqlite3_reset(s);
    return found;
}

// Rebuilds the counters from the table. Failed counts failed and parked rows, and pending counts
// pending and COMPLETED2 rows. A failed count of -1 is clamped to 0. The deleted count and the
// reported task size restart at 0.
void SubTaskDBWorker::SyncStasticsEx() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return;
    auto count = [this](int32_t state) {
        int64_t n = GetPendingTaskCount(state);
        return n > 0 ? n : 0;
    };
    deleted_ = 0;
    failed_ = count(VTTS_SUB_FAILED) + count(VTTS_SUB_PARKED);
    pending_ = count(VTTS_SUB_PENDING) + count(VTTS_SUB_COMPLETED2);
    completed_ = count(VTTS_SUB_COMPLETED);
    StatsChanged();
    WOSSetTaskSize(taskId_.c_str(), 0);
}

// path_ is cleared only after a successful removal, so the destructor tries again if this attempt
// fails.
void SubTaskDBWorker::DeleteFileNow() {
    if (!path_.empty() && RemoveDbFiles(path_)) path_.clear();
}

// DelTask runs before closed_ is set, because it refuses to run once the worker is closed. Each
// open transaction level is ended, which also releases the lock it held, before the handles go and
// the file is deleted.
void SubTaskDBWorker::Close() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closed_) return;
    DelTask(true);
    closed_ = true;
    while (trans_.Depth() > 0) EndTrans();
    st_.reset();
    db_.reset();
    DeleteFileNow();
}

// Matches TaskIds without regard to case. At most one closed worker, the last one met, is dropped
// per lookup. New workers go to the front of the list.
WorkerRef SubTaskDB::GetSubTaskDB(const std::string& taskId) {
    std::lock_guard<std::mutex> g(lock_);
    auto closedOne = workers_.end();
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
        if (EqualsNoCase((*it)->TaskId().c_str(), taskId.c_str())) return *it;
        if ((*it)->IsClosed()) closedOne = it;
    }
    if (closedOne != workers_.end()) {
        TracePrintf(3, "[Scheduler]delete closed task db:%s\n", (*closedOne)->TaskId().c_str());
        workers_.erase(closedOne);
    }
    auto w = std::make_shared<SubTaskDBWorker>();
    // A file that fails to open is registered all the same; its operations then fail.
    w->Initialize(folder_, taskId);
    workers_.insert(workers_.begin(), w);
    TracePrintf(3, "[Scheduler]Added new task db:%s\n", taskId.c_str());
    return w;
}

// The worker is found under the registry lock but closed outside it, so the registry is not held
// while the worker waits for its own lock. useTrans is ignored, and the result is always 1.
int SubTaskDB::CloseTask(const std::string& taskId, bool /*useTrans*/) {
    WorkerRef w;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& x : workers_) {
            if (EqualsNoCase(x->TaskId().c_str(), taskId.c_str())) {
                w = x;
                break;
            }
        }
    }
    if (w) {
        w->Close();
    } else {
        // A task deleted before this process touched its file: remove the file all the same,
        // so no orphaned sub-task list stays behind.
        RemoveDbFiles(folder_ + "/" + taskId + ".db");
    }
    return 1;
}

// Only the registry's references are dropped. A worker still held elsewhere lives on, and the
// destructor deletes files only for workers that were closed.
void SubTaskDB::CloseAll() {
    std::lock_guard<std::mutex> g(lock_);
    workers_.clear();
}

}  // namespace vt::sched
