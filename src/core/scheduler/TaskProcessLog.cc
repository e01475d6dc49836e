/*
 * Records one row per finished task run in a SQLite table kept in processlog.db. Initialize must
 * run first: it opens the database, creates the table and its TaskId index, and prepares the
 * single insert statement that AddProcessLogItem rebinds for every row. All three methods hold the
 * same recursive mutex, so the shared statement and the transaction helper are used by one thread
 * at a time.
 */
#include "core/scheduler/TaskProcessLog.h"

#include "core/scheduler/VTTS.h"
#include "core/trace/Trace.h"

namespace vt::sched {

DWORD TaskProcessLog::Initialize(const std::string& folder) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    db_ = OpenDb(folder + "/processlog.db");
    if (!db_) return VTTS_E_FAILED;
    // Both fail harmlessly on an existing file, which is then reused unchanged.
    Exec(db_.get(),
         "CREATE TABLE TaskProcessLog(TaskId TEXT, TaskName TEXT, StartTime TEXT, StopTime "
         "TEXT, StopReason TEXT, TotalTask INTEGER, FailedTask INTEGER, ProcessTask INTEGER, "
         "TaskType INTEGER);");
    Exec(db_.get(), "CREATE INDEX Index1 ON TaskProcessLog(TaskId);");
    // A failed prepare is only traced; Initialize still returns 0 once the database itself opened.
    insert_ = Prepare(db_.get(), "INSERT INTO TaskProcessLog Values(?,?,?,?,?,?,?,?,?)");
    if (!insert_) {
        TracePrintf(3, "[TaskProcessLog]Create Insert statement failed:%s\n",
                    sqlite3_errmsg(db_.get()));
    }
    return 0;
}

int TaskProcessLog::AddProcessLogItem(const char* taskId, const char* name, const char* startText,
                                      const char* stopText, const char* reason, int32_t total,
                                      int32_t failed, int32_t processed, int32_t type,
                                      bool useTrans) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    sqlite3_stmt* s = insert_.get();
    // The reset runs before any transaction is begun, so returning 0 here never leaves a
    // transaction open.
    if (!Reset(s, "[SubTaskDBWorker]Reste statement failed:%s\n")) return 0;
    if (useTrans) trans_.Begin(db_.get());
    // Binding stops at the first failure; parameters 1 to 9 follow the table's column order.
    bool bound = BindText(s, 1, taskId) && BindText(s, 2, name) && BindText(s, 3, startText) &&
                 BindText(s, 4, stopText) && BindText(s, 5, reason) && BindInt(s, 6, total) &&
                 BindInt(s, 7, failed) && BindInt(s, 8, processed) && BindInt(s, 9, type);
    int rc = SQLITE_ERROR;
    if (!bound) {
        TracePrintf(3, "[SubTaskDBWorker]Bind text statement failed:%s\n", ErrorText(s));
    } else if ((rc = sqlite3_step(s)) != SQLITE_DONE) {
        TracePrintf(3, "[SubTaskDBWorker]execute statement failed:%s\n", ErrorText(s));
    }
    // The statement is reset whether the step succeeded or not, so the next call starts from a
    // clean statement.
    sqlite3_reset(s);
    // The result is 1 only when the step reached SQLITE_DONE and, with useTrans, the commit also
    // succeeded; a bind failure leaves rc at SQLITE_ERROR.
    bool committed = !useTrans || trans_.End(db_.get());
    return rc == SQLITE_DONE && committed ? 1 : 0;
}

void TaskProcessLog::Close() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The statement is released before db_, so it never outlives its connection.
    insert_.reset();
    db_.reset();
}

}  // namespace vt::sched
