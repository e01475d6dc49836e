/*
 * Keeps the service's metadata in one SQLite database, meta.db, and file bodies as plain files
 * under content/, with uploads staged under tmp/. Open must run first: it creates the folders,
 * empties tmp/, opens the database and applies the schema, and every other method relies on the
 * handle and folder it sets. Item rows are keyed by owner and path without regard to case, and Put
 * derives each row's parent and name from its path so that Children and Subtree can query by them.
 * Changes form a log read by id, and tokens map a token string to a user and an expiry.
 */
#include "Store.h"

#include <filesystem>

#include "Codec.h"

namespace devcloud {
namespace {

// Owns one prepared statement.
class Stmt {
public:
    // A failed prepare is not reported here; stmt_ stays null, and Step and Run then return false
    // without stepping.
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool Ok() const { return stmt_ != nullptr; }
    Stmt& Bind(int i, const std::string& s) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as the result of
        // ParentOf can be bound; parameter indexes start at 1.
        sqlite3_bind_text(stmt_, i, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& Bind(int i, int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    // True only while a row is available, so it serves both single-row lookups and while loops
    // over results.
    bool Step() { return stmt_ && sqlite3_step(stmt_) == SQLITE_ROW; }
    // For statements run for their effect; SQLITE_ROW also counts as success, so only errors,
    // including a busy timeout, give false.
    bool Run() {
        if (!stmt_) return false;
        int rc = sqlite3_step(stmt_);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
    std::string Text(int col) const {
        // A NULL column gives a null pointer, which becomes an empty string; column indexes start
        // at 0.
        const unsigned char* t = sqlite3_column_text(stmt_, col);
        return t ? reinterpret_cast<const char*>(t) : "";
    }
    int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// The order here must match the column indexes 0 to 8 that ReadItem reads.
constexpr const char* kItemColumns =
    "owner, path, name, is_folder, size, mtime, version, content, spdata";

Item ReadItem(const Stmt& s) {
    Item it;
    it.owner = s.Text(0);
    it.path = s.Text(1);
    it.name = s.Text(2);
    it.folder = s.Int(3) != 0;
    it.size = static_cast<uint64_t>(s.Int(4));
    it.mtime = s.Int(5);
    it.version = s.Int(6);
    it.content = s.Text(7);
    it.spdata = s.Text(8);
    return it;
}

}  // namespace

// "/a/b" gives "/a", while "/a" (slash at index 0) and a path with no slash both give "/".
std::string ParentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// "/a/b" gives "b"; a path without a slash is returned whole.
std::string LeafOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Store::~Store() {
    if (db_) sqlite3_close(db_);
}

// Returns an empty string on success, otherwise a message describing what failed.
std::string Store::Open(const std::string& dir) {
    dir_ = dir;
    std::error_code ec;
    std::filesystem::create_directories(dir + "/content", ec);
    std::filesystem::create_directories(dir + "/tmp", ec);
    if (ec) return "cannot create data folder " + dir + ": " + ec.message();
    // Half-written uploads of an earlier run are of no use.
    for (const auto& e : std::filesystem::directory_iterator(dir + "/tmp", ec)) {
        // Errors while listing or removing are ignored, so a leftover temp file does not stop the
        // database from opening.
        std::filesystem::remove(e.path(), ec);
    }
    if (sqlite3_open((dir + "/meta.db").c_str(), &db_) != SQLITE_OK) {
        return "cannot open " + dir + "/meta.db";
    }
    // Waits up to 5000 ms for another connection's lock instead of failing with SQLITE_BUSY at
    // once.
    sqlite3_busy_timeout(db_, 5000);
    // WAL lets readers run while a write is in progress. NOCASE on owner, path and parent makes
    // the lookups below ignore ASCII case, and the primary key on (owner, path) is what lets Put
    // replace an existing row. The items_parent index serves the query in Children.
    const char* schema =
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS items(owner TEXT COLLATE NOCASE, path TEXT COLLATE NOCASE,"
        " parent TEXT COLLATE NOCASE, name TEXT, is_folder INTEGER, size INTEGER, mtime INTEGER,"
        " version INTEGER, content TEXT, spdata TEXT, PRIMARY KEY(owner, path));"
        "CREATE INDEX IF NOT EXISTS items_parent ON items(owner, parent, name COLLATE NOCASE);"
        "CREATE TABLE IF NOT EXISTS changes(id INTEGER PRIMARY KEY AUTOINCREMENT, owner TEXT,"
        " path TEXT, action TEXT, trace TEXT, actor TEXT, ts INTEGER);"
        "CREATE TABLE IF NOT EXISTS tokens(token TEXT PRIMARY KEY, user TEXT, expires INTEGER);";
    if (!Exec(schema)) return std::string("cannot create schema: ") + sqlite3_errmsg(db_);
    return "";
}

bool Store::Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Store::Begin() {
    // IMMEDIATE takes the write lock when the transaction starts, so writes inside it cannot fail
    // later when a read lock would have to be upgraded.
    return Exec("BEGIN IMMEDIATE");
}
bool Store::Commit() {
    return Exec("COMMIT");
}

std::optional<Item> Store::Get(const std::string& owner, const std::string& path) {
    Stmt s(
        db_,
        (std::string("SELECT ") + kItemColumns + " FROM items WHERE owner=? AND path=?").c_str());
    s.Bind(1, owner).Bind(2, path);
    // No row means the owner has no item at that path; differences in case still match.
    if (!s.Step()) return std::nullopt;
    return ReadItem(s);
}

std::vector<Item> Store::Children(const std::string& owner, const std::string& folder) {
    // Direct children only, found through the parent column that Put stores, sorted by name
    // without regard to case.
    Stmt s(db_, (std::string("SELECT ") + kItemColumns +
                 " FROM items WHERE owner=? AND parent=? ORDER BY name COLLATE NOCASE")
                    .c_str());
    s.Bind(1, owner).Bind(2, folder);
    std::vector<Item> out;
    while (s.Step()) out.push_back(ReadItem(s));
    return out;
}

std::vector<Item> Store::Subtree(const std::string& owner, const std::string& path) {
    // substr/lower keeps '%' and '_' in names from acting as LIKE wildcards.
    Stmt s(db_, (std::string("SELECT ") + kItemColumns +
                 " FROM items WHERE owner=? AND (path=? OR lower(substr(path,1,?))=lower(?))"
                 " ORDER BY length(path)")
                    .c_str());
    // Example: path "/a" gives prefix "/a/" of length 3, so "/a" and "/a/x" match but "/ab" does
    // not. An empty path gives prefix "/", which matches every stored path of the owner. Sorting
    // by path length puts each folder before its contents.
    std::string prefix = path + "/";
    s.Bind(1, owner).Bind(2, path).Bind(3, static_cast<int64_t>(prefix.size())).Bind(4, prefix);
    std::vector<Item> out;
    while (s.Step()) out.push_back(ReadItem(s));
    return out;
}

bool Store::Put(const Item& it) {
    Stmt s(
        db_,
        "INSERT OR REPLACE INTO items(owner, path, parent, name, is_folder, size, mtime, version,"
        " content, spdata) VALUES(?,?,?,?,?,?,?,?,?,?)");
    // Parent and name are computed from the path, so the item's own name field is not stored.
    s.Bind(1, it.owner)
        .Bind(2, it.path)
        .Bind(3, ParentOf(it.path))
        .Bind(4, LeafOf(it.path))
        .Bind(5, static_cast<int64_t>(it.folder))
        .Bind(6, static_cast<int64_t>(it.size))
        .Bind(7, it.mtime)
        .Bind(8, it.version)
        .Bind(9, it.content)
        .Bind(10, it.spdata);
    // INSERT OR REPLACE overwrites any row with the same owner and path, so Put serves both create
    // and update.
    return s.Run();
}

bool Store::Remove(const std::string& owner, const std::string& path) {
    Stmt s(db_, "DELETE FROM items WHERE owner=? AND path=?");
    s.Bind(1, owner).Bind(2, path);
    return s.Run();
}

uint64_t Store::UsedBytes(const std::string& owner) {
    // Sums file rows only; COALESCE gives 0 when the owner has none.
    Stmt s(db_, "SELECT COALESCE(SUM(size),0) FROM items WHERE owner=? AND is_folder=0");
    s.Bind(1, owner);
    return s.Step() ? static_cast<uint64_t>(s.Int(0)) : 0;
}

// Checks each prefix of path that ends before a slash, then the whole path, and creates the
// missing ones as folders with the given version. Example: "/a/b/c" checks "/a", then "/a/b", then
// "/a/b/c", so the last component becomes a folder too. Failures in Put are not reported.
void Store::EnsureFolders(const std::string& owner, const std::string& path, int64_t version) {
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        std::string sub = path.substr(0, slash);
        if (!Get(owner, sub)) {
            Item f;
            f.owner = owner;
            f.path = sub;
            f.name = LeafOf(sub);
            f.folder = true;
            f.mtime = NowSeconds();
            f.version = version;
            Put(f);
        }
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
}

int64_t Store::AddChange(const Change& c) {
    Stmt s(db_, "INSERT INTO changes(owner, path, action, trace, actor, ts) VALUES(?,?,?,?,?,?)");
    s.Bind(1, c.owner)
        .Bind(2, c.path)
        .Bind(3, c.action)
        .Bind(4, c.trace)
        .Bind(5, c.actor)
        .Bind(6, c.ts);
    // 0 signals failure; AUTOINCREMENT ids start at 1, so it cannot clash with a real id.
    if (!s.Run()) return 0;
    return sqlite3_last_insert_rowid(db_);
}

// Returns every entry with a larger id, in id order. Passing 0 returns the whole log, and the last
// id returned can be passed to the next call.
std::vector<Change> Store::ChangesAfter(int64_t id) {
    Stmt s(db_,
           "SELECT id, owner, path, action, trace, actor, ts FROM changes WHERE id>? ORDER BY id");
    s.Bind(1, id);
    std::vector<Change> out;
    while (s.Step()) {
        out.push_back(
            Change{s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5), s.Int(6)});
    }
    return out;
}

int64_t Store::LastChangeId() {
    Stmt s(db_, "SELECT COALESCE(MAX(id),0) FROM changes");
    // 0 for an empty log, the same value that makes ChangesAfter return everything.
    return s.Step() ? s.Int(0) : 0;
}

void Store::SaveToken(const std::string& token, const Token& t) {
    // Replaces any existing row for the same token string.
    Stmt s(db_, "INSERT OR REPLACE INTO tokens(token, user, expires) VALUES(?,?,?)");
    s.Bind(1, token).Bind(2, t.user).Bind(3, t.expires);
    s.Run();
}

std::optional<Token> Store::LookupToken(const std::string& token) {
    Stmt s(db_, "SELECT user, expires FROM tokens WHERE token=?");
    s.Bind(1, token);
    // The stored expiry is returned as is, whether or not it has passed.
    if (!s.Step()) return std::nullopt;
    return Token{s.Text(0), s.Int(1)};
}

void Store::ExpireTokens(const std::string& user) {
    // Expired rather than deleted, so that the service can say the token expired.
    Stmt s(db_, "UPDATE tokens SET expires=1 WHERE ?='' OR user=? COLLATE NOCASE");
    s.Bind(1, user).Bind(2, user);
    s.Run();
}

std::string Store::ContentPath(const std::string& id) const {
    return dir_ + "/content/" + id;
}
std::string Store::NewTempPath() const {
    // Temp files live under tmp/, which Open empties at each start.
    return dir_ + "/tmp/" + RandomHex(12);
}
// Returns only a name; ContentPath turns it into a location under content/.
std::string Store::NewContentId() const {
    return RandomHex(12);
}

}  // namespace devcloud
