#pragma once
// Small RAII owners and helpers for the scheduler's SQLite files.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vt::sched {

struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

using OptText = std::optional<std::string>;

// Null when the statement does not prepare (the operations needing it then fail).
Stmt Prepare(sqlite3* db, const char* sql);
// Runs a statement text directly; true on success.
bool Exec(sqlite3* db, const char* sql);
Db OpenDb(const std::string& path);

// Resets a statement and clears its bindings; false (and the error traced with `resetTrace`)
// when the reset fails.
bool Reset(sqlite3_stmt* s, const char* resetTrace);
// Binds a text, or NULL for an absent one; false when the bind fails.
bool BindText(sqlite3_stmt* s, int i, const char* text);
inline bool BindText(sqlite3_stmt* s, int i, const OptText& text) {
    return BindText(s, i, text ? text->c_str() : nullptr);
}
bool BindInt(sqlite3_stmt* s, int i, int64_t v);

OptText ColumnText(sqlite3_stmt* s, int i);
inline std::string ColumnString(sqlite3_stmt* s, int i) {
    return ColumnText(s, i).value_or("");
}

// Text of the statement's connection's last error.
const char* ErrorText(sqlite3_stmt* s);

// Holds an owner's transaction (BeginTrans/EndTrans) for a scope when asked to.
template <typename Owner>
class TransGuard {
public:
    TransGuard(Owner& o, bool use) : o_(use ? &o : nullptr) {
        if (o_ != nullptr) o_->BeginTrans();
    }
    ~TransGuard() {
        if (o_ != nullptr) o_->EndTrans();
    }
    TransGuard(const TransGuard&) = delete;
    TransGuard& operator=(const TransGuard&) = delete;

private:
    Owner* o_;
};

}  // namespace vt::sched
