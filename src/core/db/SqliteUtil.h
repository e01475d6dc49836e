#pragma once
// The one way the client's stores open and use their SQLite files: RAII owners, the opening
// (journal mode, synchronous level and busy time-out chosen here, once, for every store), the
// bind and column helpers, and transactions that nest by joining.
//
// Durability: files are opened in write-ahead-log mode with synchronous=NORMAL. A commit is in
// the log file when it returns, so a process that is killed loses nothing it committed and
// applies nothing twice; only a power cut or kernel crash can drop the last commits since the
// log was last synced (at each checkpoint, see kCheckpointPages), and the file stays
// consistent even then.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vt::db {

struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Stops the background checkpoints of the connection, then closes it.
struct DbCloser {
    void operator()(sqlite3* db) const;
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

using OptText = std::optional<std::string>;

// How long a statement waits for another connection (thread or process) to let go of the file.
inline constexpr int kBusyTimeoutMs = 5000;
// Log pages after which a commit asks for the log to be copied back into the database (the
// copy syncs both files); it runs on a background thread of its own connection, so a commit
// never waits for the disk. Past the hard limit (the background thread lagging or unable to
// open the file) the committing connection copies the log itself.
inline constexpr int kCheckpointPages = 1000;
inline constexpr int kInlineCheckpointPages = 8 * kCheckpointPages;

// Opens (creating when missing) a store's file in write-ahead-log mode with synchronous=NORMAL
// and the busy time-out. Null when the file cannot be opened. The file is private to the user
// (see MakeDbFilePrivate).
Db OpenDb(const std::string& path);

// The stores hold the user's file names, tasks and settings: their files are the user's alone.
// Creates the database file with mode 0600 when it is missing, and gives an existing one and
// its companions (left open by an older client) that mode. Call it before SQLite opens the
// file: the log, shared index and journal SQLite creates later take the database file's mode.
// False when the path is not a regular file that could be made private.
bool MakeDbFilePrivate(const std::string& path);

// The journal mode a connection is in ("wal", "delete", ...); empty on failure.
std::string JournalMode(sqlite3* db);

// The files SQLite keeps beside a database: its log, shared index and rollback journal.
// RemoveDbFiles deletes the database and all of them; true when the database is gone.
bool RemoveDbFiles(const std::string& path);

// Null when the statement does not prepare (the operations needing it then fail).
Stmt Prepare(sqlite3* db, const char* sql);
// Runs a statement text directly; true on success.
bool Exec(sqlite3* db, const char* sql);

// Resets a statement and clears its bindings; false (and the error traced with `resetTrace`)
// when the statement is absent. A failed earlier step reported again by the reset is traced
// only; the statement is usable after it.
bool Reset(sqlite3_stmt* s, const char* resetTrace);
// Binds a copy of a text, or NULL for an absent one; false when the bind fails.
bool BindText(sqlite3_stmt* s, int i, const char* text);
inline bool BindText(sqlite3_stmt* s, int i, const OptText& text) {
    return BindText(s, i, text ? text->c_str() : nullptr);
}
// Binds a text without copying it: it must stay valid until the statement is reset.
bool BindStaticText(sqlite3_stmt* s, int i, const char* text);
bool BindInt(sqlite3_stmt* s, int i, int64_t v);

OptText ColumnText(sqlite3_stmt* s, int i);
inline std::string ColumnString(sqlite3_stmt* s, int i) {
    return ColumnText(s, i).value_or("");
}

// Text of the statement's connection's last error.
const char* ErrorText(sqlite3_stmt* s);

// The transaction of one connection, nesting by joining: the outermost Begin opens it, inner
// Begin/End pairs join it, and only the outermost End commits. The owner serialises the calls
// with its own lock, held from Begin to the matching End.
class NestedTrans {
public:
    // True when the transaction is open (begun here or joined).
    bool Begin(sqlite3* db);
    // True unless this End had to commit and the commit failed; a failed commit is rolled back,
    // so the connection is never left inside a transaction nobody will end.
    bool End(sqlite3* db);
    int Depth() const { return depth_; }

private:
    int depth_ = 0;
    bool open_ = false;  // the outermost Begin reached SQLite
};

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

}  // namespace vt::db
