/*
 * Thin wrappers over the SQLite C API used by the scheduler: opening a database file, preparing
 * and running statements, rebinding a reused statement, and reading text columns. Failures come
 * back as null handles or false.
 */
#include "core/scheduler/SqliteUtil.h"

#include "core/trace/Trace.h"

namespace vt::sched {

// A null db or a failed prepare yields a null Stmt. Finalizing a null statement is a no-op in
// SQLite, so the cleanup is harmless when prepare never allocated one. Length -1 means the SQL is
// read up to its terminating NUL.
Stmt Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return nullptr;
    }
    return Stmt(s);
}

bool Exec(sqlite3* db, const char* sql) {
    return db != nullptr && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// FULLMUTEX opens the connection in serialized mode. SQLite may hand back an allocated handle even
// when the open fails, so that handle is closed before null is returned.
Db OpenDb(const std::string& path) {
    sqlite3* db = nullptr;
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, kFlags, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    // Another thread may hold the file for a moment (the process log, a second handle in tests).
    constexpr int kBusyTimeoutMs = 5000;
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return Db(db);
}

const char* ErrorText(sqlite3_stmt* s) {
    sqlite3* db = s != nullptr ? sqlite3_db_handle(s) : nullptr;
    return db != nullptr ? sqlite3_errmsg(db) : "no statement";
}

// Returns false only for a null statement. Clearing the bindings afterwards makes every parameter
// NULL again, so no value from the previous call carries into the next one.
bool Reset(sqlite3_stmt* s, const char* resetTrace) {
    if (s == nullptr) return false;
    if (sqlite3_reset(s) != SQLITE_OK) {
        // A failed earlier step is reported again by reset; the statement is usable after it.
        if (resetTrace != nullptr) TracePrintf(3, resetTrace, ErrorText(s));
    }
    sqlite3_clear_bindings(s);
    return true;
}

// A null text binds SQL NULL. SQLITE_TRANSIENT makes SQLite copy the string, so the caller's
// buffer may go away before the step.
bool BindText(sqlite3_stmt* s, int i, const char* text) {
    int rc = text != nullptr ? sqlite3_bind_text(s, i, text, -1, SQLITE_TRANSIENT)
                             : sqlite3_bind_null(s, i);
    return rc == SQLITE_OK;
}

bool BindInt(sqlite3_stmt* s, int i, int64_t v) {
    return sqlite3_bind_int64(s, i, v) == SQLITE_OK;
}

// A NULL column becomes nullopt. The length comes from sqlite3_column_bytes, read after the text
// call as SQLite requires, so embedded NUL bytes are kept.
OptText ColumnText(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    if (t == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(t),
                       static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

}  // namespace vt::sched
