#include "core/db/SqliteUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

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
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPermissionBits = 07777;

// Gives an open regular file the private mode; false for anything else.
bool TightenOpenFile(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return (st.st_mode & kPermissionBits) == kPrivateFileMode || fchmod(fd, kPrivateFileMode) == 0;
}

// One thread for the process copies the logs of busy files back into their databases, each
// through a connection of its own, so the syncs of that copy never hold up a commit.
class Checkpointer {
public:
    static Checkpointer& Get() {
        // Never destroyed: stores kept in globals close their files while the process exits.
        static Checkpointer* checkpointer = new Checkpointer();
        return *checkpointer;
    }

    void Register(sqlite3* db, const std::string& path) {
        std::lock_guard<std::mutex> g(lock_);
        files_[db].path = path;
    }

    // Waits for a copy under way, then forgets the connection and closes its own one.
    void Unregister(sqlite3* db) {
        sqlite3* own = nullptr;
        {
            std::unique_lock<std::mutex> g(lock_);
            auto it = files_.find(db);
            if (it == files_.end()) return;
            idle_.wait(g, [&] { return !it->second.busy; });
            own = it->second.own;
            files_.erase(it);
        }
        sqlite3_close(own);
    }

    void Request(sqlite3* db) {
        std::lock_guard<std::mutex> g(lock_);
        auto it = files_.find(db);
        // One request at a time: a commit after the copy asks again if the log is still long.
        if (it == files_.end() || it->second.pending || it->second.busy) return;
        it->second.pending = true;
        if (!started_) {
            started_ = true;
            std::thread([this] { Run(); }).detach();
        }
        wake_.notify_one();
    }

private:
    struct File {
        std::string path;
        sqlite3* own = nullptr;  // opened on the first request
        bool pending = false;
        bool busy = false;
    };

    static sqlite3* OpenOwn(const std::string& path) {
        sqlite3* own = nullptr;
        constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
        // Reading the journal mode opens the log; a connection that has not read the file yet
        // would take it for a file without one and copy nothing.
        if (sqlite3_open_v2(path.c_str(), &own, kFlags, nullptr) != SQLITE_OK ||
            JournalMode(own) != "wal") {
            TracePrintf(2, "[SQLite]no background checkpoints for %s\n", path.c_str());
            sqlite3_close(own);
            return nullptr;
        }
        return own;
    }

    void Run() {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            auto it = files_.begin();
            while (it != files_.end() && !it->second.pending) ++it;
            if (it == files_.end()) {
                wake_.wait(g);
                continue;
            }
            // While busy the entry stays: Unregister waits for it.
            File& f = it->second;
            f.pending = false;
            f.busy = true;
            sqlite3* own = f.own;
            const std::string path = f.path;
            g.unlock();
            if (own == nullptr) own = OpenOwn(path);
            // Passive: copies what no reader still needs and never waits for a lock.
            if (own != nullptr) {
                sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                          nullptr);
            }
            g.lock();
            f.own = own;
            f.busy = false;
            idle_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::map<sqlite3*, File> files_;  // by the store's connection
    bool started_ = false;
};

// Called after every commit with the number of pages in the log.
int OnCommit(void*, sqlite3* db, const char*, int pages) {
    if (pages >= kInlineCheckpointPages) {
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointPages) {
        Checkpointer::Get().Request(db);
    }
    return SQLITE_OK;
}

}  // namespace

void DbCloser::operator()(sqlite3* db) const {
    Checkpointer::Get().Unregister(db);
    sqlite3_close(db);
}

bool MakeDbFilePrivate(const std::string& path) {
    // No link is followed: the mode of whatever it points at is not this store's to change.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return false;
    const bool done = TightenOpenFile(fd);
    close(fd);
    for (const char* suffix : kCompanionSuffixes) {
        const int companion = open((path + suffix).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (companion < 0) continue;
        TightenOpenFile(companion);
        close(companion);
    }
    return done;
}

Db OpenDb(const std::string& path) {
    if (!MakeDbFilePrivate(path)) {
        TracePrintf(2, "[SQLite]cannot make %s private: %s\n", path.c_str(), std::strerror(errno));
    }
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
    if (JournalMode(raw) == "wal") {
        Checkpointer::Get().Register(raw, path);
        sqlite3_wal_hook(raw, &OnCommit, nullptr);  // replaces the checkpoint in the commit
    } else {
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
