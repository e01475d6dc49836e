#include "core/db/SqliteUtil.h"

#include <unistd.h>

#include <cerrno>

#include "core/trace/Trace.h"

namespace vt::db {
namespace {

// The write-ahead log keeps a commit in its log file, written but not synced; the log is synced
// when it is copied back into the database. See the header for what this costs on a power cut.
constexpr const char* kJournalWal = "PRAGMA journal_mode=WAL;";
constexpr const char* kSynchronousNormal = "PRAGMA synchronous=NORMAL;";
constexpr const char* kBegin = "BEGIN TRANSACTION;";
constexpr const char* kEnd = "END TRANSACTION;";
constexpr const char* kRollback = "ROLLBACK TRANSACTION;";
constexpr const char* const kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

}  // namespace

Db OpenDb(const std::string& path) {
    sqlite3* raw = nullptr;
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &raw, kFlags, nullptr) != SQLITE_OK) {
        TracePrintf(1, "[SQLite]cannot open %s: %s\n", path.c_str(),
                    raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
        sqlite3_close(raw);
        return nullptr;
    }
    Db db(raw);
    // Set first: switching the journal mode waits for other connections like any write.
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    Exec(raw, kJournalWal);
    if (JournalMode(raw) != "wal") {
        // A file system without shared memory: the file still works, with commits that wait for
        // the disk.
        TracePrintf(2, "[SQLite]no write-ahead log for %s: %s\n", path.c_str(),
                    sqlite3_errmsg(raw));
    }
    Exec(raw, kSynchronousNormal);
    return db;
}

std::string JournalMode(sqlite3* db) {
    Stmt s = Prepare(db, "PRAGMA journal_mode;");
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return {};
    return ColumnString(s.get(), 0);
}

bool RemoveDbFiles(const std::string& path) {
    bool gone = unlink(path.c_str()) == 0 || errno == ENOENT;
    // Companions of a deleted file must go with it: a log left behind would be replayed into a
    // new file of the same name.
    if (gone) {
        for (const char* suffix : kCompanionSuffixes) unlink((path + suffix).c_str());
    }
    return gone;
}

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

const char* ErrorText(sqlite3_stmt* s) {
    sqlite3* db = s != nullptr ? sqlite3_db_handle(s) : nullptr;
    return db != nullptr ? sqlite3_errmsg(db) : "no statement";
}

bool Reset(sqlite3_stmt* s, const char* resetTrace) {
    if (s == nullptr) return false;
    if (sqlite3_reset(s) != SQLITE_OK) {
        if (resetTrace != nullptr) TracePrintf(3, resetTrace, ErrorText(s));
    }
    sqlite3_clear_bindings(s);
    return true;
}

bool BindText(sqlite3_stmt* s, int i, const char* text) {
    int rc = text != nullptr ? sqlite3_bind_text(s, i, text, -1, SQLITE_TRANSIENT)
                             : sqlite3_bind_null(s, i);
    return rc == SQLITE_OK;
}

bool BindStaticText(sqlite3_stmt* s, int i, const char* text) {
    int rc = text != nullptr ? sqlite3_bind_text(s, i, text, -1, SQLITE_STATIC)
                             : sqlite3_bind_null(s, i);
    return rc == SQLITE_OK;
}

bool BindInt(sqlite3_stmt* s, int i, int64_t v) {
    return sqlite3_bind_int64(s, i, v) == SQLITE_OK;
}

OptText ColumnText(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    if (t == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(t),
                       static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

bool NestedTrans::Begin(sqlite3* db) {
    if (depth_++ > 0) return open_;
    open_ = Exec(db, kBegin);
    if (!open_ && db != nullptr) TracePrintf(2, "[SQLite]begin failed: %s\n", sqlite3_errmsg(db));
    return open_;
}

bool NestedTrans::End(sqlite3* db) {
    if (depth_ == 0 || --depth_ > 0) return true;
    if (!open_) return true;
    open_ = false;
    if (Exec(db, kEnd)) return true;
    TracePrintf(2, "[SQLite]commit failed: %s\n", sqlite3_errmsg(db));
    Exec(db, kRollback);
    return false;
}

}  // namespace vt::db
