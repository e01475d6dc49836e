// Distributed file locks: the lock and unlock calls, the local record in "locks.db", the open
// decision and the monitor that renews and releases locks.
//
// The record is kept with the raw SQLite interface behind two small owners: the SQLite helpers
// of the task scheduler sit in a layer above this one.
#include "core/cloud/DistributedLock.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/cloud/CloudHooks.h"
#include "core/cloud/CloudRequest.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/db/SqliteUtil.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/os/OS.h"
#include "core/trace/Trace.h"

using namespace vt_cloud;

DistributedLock* gDistributedLock = nullptr;

namespace {

constexpr unsigned int kMsPerSecond = 1000;
constexpr int kOpenedSeen = 2;
constexpr const char* kDefaultVolumeName = "Vazar Oraru";

// Guards only the hook table. Hooks() returns a copy, so hook functions run without this lock
// held.
std::mutex gLockHooksLock;
VTLockHooks gLockHooks = {};

VTLockHooks Hooks() {
    std::lock_guard<std::mutex> guard(gLockHooksLock);
    return gLockHooks;
}

// ---- SQLite owners -----------------------------------------------------------------------

struct StmtFinalizer {
    // These owners finalize each statement and close the database when a Statements goes away,
    // including when Open returns early.
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

Stmt Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    // On failure this returns null. Every later Bind on a null statement returns false, so a
    // method whose statement failed to prepare does nothing and reports failure.
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        TracePrintf(1, "[DistributedLock]Create Insert statement failed:%s\n", sqlite3_errmsg(db));
        sqlite3_finalize(s);
        return nullptr;
    }
    return Stmt(s);
}

// Resets and binds the path (and the process) of a statement; false when that fails.
bool Bind(sqlite3_stmt* s, int pathIndex, const char* path, int pidIndex = 0,
          uint32_t processId = 0) {
    if (s == nullptr) return false;
    // sqlite3_reset reports the error of the previous step, so its failure is only traced and
    // binding goes on.
    if (sqlite3_reset(s) != SQLITE_OK) {
        TracePrintf(2, "[DistributedLock]Reste statement failed:%s\n",
                    sqlite3_errmsg(sqlite3_db_handle(s)));
    }
    sqlite3_clear_bindings(s);
    // SQLITE_TRANSIENT makes SQLite copy the path, so the caller's buffer need not outlive the
    // statement.
    if (sqlite3_bind_text(s, pathIndex, path, -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        TracePrintf(1, "[DistributedLock]Bind text statement failed:%s\n",
                    sqlite3_errmsg(sqlite3_db_handle(s)));
        return false;
    }
    // A pidIndex of 0 means the statement has no process parameter (setOpened, findPath), so only
    // the path is bound.
    return pidIndex == 0 || sqlite3_bind_int64(s, pidIndex, processId) == SQLITE_OK;
}

bool StepDone(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    // A returned row also counts as done, since every statement run through here is stepped once
    // for its effect.
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    TracePrintf(1, "[DistributedLock]execute statement failed:%s\n",
                sqlite3_errmsg(sqlite3_db_handle(s)));
    return false;
}

std::string ReadLink(const std::string& link) {
    char buffer[4096];
    // readlink writes no terminator, so only the n bytes it returns are kept; an error gives an
    // empty string.
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The name of a process's program: the last part of its executable's path, else the kernel's
// short name; empty when the process cannot be looked at.
std::string ProcessName(uint32_t processId) {
    const std::string base = "/proc/" + std::to_string(processId);
    const std::string exe = ReadLink(base + "/exe");
    const size_t slash = exe.rfind('/');
    // "/usr/bin/nautilus" gives "nautilus". An unreadable link, or one ending in "/", falls back
    // to /proc/<pid>/comm, whose newline getline drops.
    if (slash != std::string::npos && slash + 1 < exe.size()) return exe.substr(slash + 1);
    std::string comm;
    std::ifstream in(base + "/comm");
    std::getline(in, comm);
    return comm;
}

std::string Lower(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Programs that only look at files: the desktop's file manager, previewers, browsers and
// their Linux counterparts (file managers, thumbnailers, indexers, scanners).
constexpr const char* kBrowsingProcesses[] = {"Finder",
                                              "quicklookd",
                                              "Google Chrome",
                                              "Safari",
                                              "Opera",
                                              "ls",
                                              "locum",
                                              "firefox",
                                              "nautilus",
                                              "nemo",
                                              "dolphin",
                                              "thunar",
                                              "pcmanfm",
                                              "tumblerd",
                                              "gnome-desktop-thumbnailer",
                                              "tracker-miner-fs",
                                              "baloo_file",
                                              "clamd"};

std::string VolumeRoot() {
    const VTLockHooks hooks = Hooks();
    // A non-null root from the hook wins. Otherwise the root is $HOME, then "/", then
    // kDefaultVolumeName; an unset HOME leaves just "/" and the name.
    if (hooks.volumeRoot != nullptr) {
        const char* root = hooks.volumeRoot();
        if (root != nullptr) return root;
    }
    const char* home = getenv("HOME");
    return std::string(home ? home : "") + "/" + kDefaultVolumeName;
}

std::string Extension(const char* path) {
    // Only the leaf after the last '/' is searched, so dots in folder names are ignored.
    // "a.d/file" gives "", and "x/report.DOCX" gives ".DOCX" with the dot kept; the caller
    // lower-cases it.
    const char* slash = strrchr(path, '/');
    const char* leaf = slash ? slash + 1 : path;
    const char* dot = strrchr(leaf, '.');
    return dot ? std::string(dot) : std::string();
}

}  // namespace

void VTCloud_SetLockHooks(const VTLockHooks* hooks) {
    std::lock_guard<std::mutex> guard(gLockHooksLock);
    gLockHooks = hooks ? *hooks : VTLockHooks{};
}

// ---- Service calls -----------------------------------------------------------------------

char* ZOZEvizo::DLockEx(const char* path, bool refresh) {
    // A null return means no conflict was reported: the lock was granted, or the exchange or
    // parsing failed, or Reason or Context was missing. Otherwise the message comes from
    // VTMem_Allocate and the caller frees it with VTMem_Free.
    if (path == nullptr) return nullptr;
    const std::string hostId = EnsureHostId();
    const std::string body = DocumentEnvelope("JsonDistributedLockFileEx",
                                              {{"Path", XmlEncode(path)},
                                               {"HostId", XmlEncode(hostId.c_str())},
                                               {"HostName", XmlEncode(m_HostName.c_str())}});
    ConnPtr conn(GetNameSpaceConnection("POST", "jsonlockfileex"));
    if (conn) {
        conn->SetRequestHdr("Content-Type", kDocumentContentType);
        // MonitorProcess sets refresh to renew a lock this host already holds.
        if (refresh) conn->SetRequestHdr("x-vant-refresh", "1");
    }
    std::string reply;
    if (Exchange(conn.get(), body, kNoTimeOut, &reply) != vt_err::kSuccess) return nullptr;
    unsigned int rc = 0;
    JsonPtr root = ParseJson(reply.c_str(), &rc);
    if (!root) return nullptr;
    const char* success = JsonText(root.get(), "Success");
    const char* reason = JsonText(root.get(), "Reason");
    const char* context = JsonText(root.get(), "Context");
    // A member counts as given only when it is present, non-empty and not the literal text "null".
    const auto given = [](const char* t) { return t && t[0] != '\0' && strcmp(t, "null") != 0; };
    if ((success && EqualsNoCase(success, "true")) || !given(reason) || !given(context)) {
        return nullptr;
    }
    // The message names the path, then Reason as the holder and Context as where the holder is
    // working from.
    const std::string message =
        std::string(path) + "\n\nis being edited by:" + reason + "\n\nfrom:" + context;
    auto* copy = static_cast<char*>(VTMem_Allocate(message.size() + 1));
    if (copy) memcpy(copy, message.c_str(), message.size() + 1);
    return copy;
}

unsigned int ZOZEvizo::DUnlockEx(const char* path) {
    if (path == nullptr) return vt_err::kGeneric;
    const std::string hostId = EnsureHostId();
    const std::string body =
        DocumentEnvelope("JsonDistributedUnLockFileEx",
                         {{"Path", XmlEncode(path)}, {"HostId", XmlEncode(hostId.c_str())}});
    ConnPtr conn(GetNameSpaceConnection("POST", "jsonunlockfileex"));
    if (conn) conn->SetRequestHdr("Content-Type", kDocumentContentType);
    std::string reply;
    if (Exchange(conn.get(), body, kNoTimeOut, &reply) != vt_err::kSuccess) {
        return vt_err::kGeneric;
    }
    // Success is found by a plain text search, so the reply must contain "Success":true with no
    // space after the colon. A reply laid out differently counts as failure.
    return reply.find("\"Success\":true") != std::string::npos ? vt_err::kSuccess
                                                               : vt_err::kGeneric;
}

// ---- Processes ---------------------------------------------------------------------------

bool IsProcessAlive(uint32_t processId) {
    // Process 0 is taken as alive, so its rows are never released for a dead owner.
    if (processId == 0) return true;
    // A process that has ended but was not yet reaped still shows in /proc as a zombie.
    std::ifstream stat("/proc/" + std::to_string(processId) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name in stat sits in parentheses and may contain ')' or spaces, so the last ')'
    // is used. The state letter is two characters after it: "42 (my app) S 1" gives 'S'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    // Zombie 'Z' and dead 'X' count as ended, and so does a process whose name cannot be read.
    return state != 'Z' && state != 'X' && !ProcessName(processId).empty();
}

bool IsExplorer(uint32_t processId) {
    const std::string name = ProcessName(processId);
    // A process whose name cannot be read is treated as a browsing process, so no lock is taken
    // for it.
    if (name.empty()) return true;
    const std::string list = gZOZEvizo ? Lower(gZOZEvizo->m_LockProcessList) : std::string();
    // A configured list replaces the built-in one and works the other way round. Processes whose
    // lower-cased name occurs anywhere in the list text are locked for, and all others are
    // ignored. The test is a substring search, so "vi" matches a list holding "vim".
    if (!list.empty()) {
        if (list.find(Lower(name)) != std::string::npos) return false;
        TracePrintf(3, "[DistributedLock]IsExplorer: prcoess name:%s,  ignore:%s\n", name.c_str(),
                    "true");
        return true;
    }
    // Without a list, only exact built-in names, ignoring case, are ignored.
    for (const char* browser : kBrowsingProcesses) {
        if (EqualsNoCase(name, browser)) return true;
    }
    return false;
}

bool ProcessHasFileOpen(uint32_t processId, const std::string& file) {
    const std::string folder = "/proc/" + std::to_string(processId) + "/fd";
    DIR* dir = opendir(folder.c_str());
    // An unreadable fd folder, from an ended process or a denied look, reports the file as not
    // open.
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // Each descriptor's link target is compared byte for byte with file, so file must be the
        // absolute path as the kernel shows it.
        if (ReadLink(folder + "/" + entry->d_name) == file) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// ---- Record ------------------------------------------------------------------------------

struct DistributedLock::Statements {
    // db is declared first so it is destroyed last, after its six statements are finalized.
    Db db;
    Stmt insert, setOpened, findOne, findPath, all, remove;
};

DistributedLock::DistributedLock(ZOZEvizo* client, const char* folder, Timings timings)
    : m_client(client), m_timings(timings) {
    if (folder != nullptr) {
        m_folder = folder;
    } else {
        char home[VT_HOME_PATH_SIZE] = {};
        // Without a folder, the record lives under the home path for "filesys".
        VTSystemInfo_GetHomePath(home, "filesys", 1);
        m_folder = home;
    }
}

DistributedLock::~DistributedLock() {
    {
        std::lock_guard<std::mutex> guard(m_stopLock);
        // m_stop is set under m_stopLock, so MonitorLoop cannot test it and then start waiting
        // between the set and the notify.
        m_stop = true;
    }
    m_stopChanged.notify_all();
    // join waits for any MonitorProcess pass in progress, so the thread never outlives this
    // object.
    if (m_monitor.joinable()) m_monitor.join();
}

bool DistributedLock::Open() {
    auto s = std::make_unique<Statements>();
    sqlite3* raw = nullptr;
    const std::string file = m_folder + "/locks.db";
    // FULLMUTEX lets the monitor thread and the callers share this one connection.
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    vt::db::MakeDbFilePrivate(file);
    const int rc = sqlite3_open_v2(file.c_str(), &raw, kFlags, nullptr);
    // The handle is owned even when opening failed, so returning destroys s and closes whatever
    // sqlite3_open_v2 left.
    s->db.reset(raw);
    if (rc != SQLITE_OK) {
        TracePrintf(1, "[DistributedLock]open failed:%s\n", file.c_str());
        return false;
    }
    sqlite3* db = s->db.get();
    // The table, column and index may exist from an earlier run: their failures are expected.
    for (const char* sql : {"PRAGMA synchronous = OFF;",
                            "CREATE TABLE Locks(Uri TEXT COLLATE NOCASE, ProcessId INTEGER, "
                            "HasLock INTEGER);",
                            "ALTER TABLE Locks ADD COLUMN Opened INTEGER",
                            "ALTER TABLE Locks ADD COLUMN LastPoll INTEGER",
                            "CREATE INDEX IndexWorkingItem ON Locks(Uri, ProcessId);"}) {
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    }
    // Opened starts at 0 in every new row. The column order is Uri, ProcessId, HasLock, Opened,
    // LastPoll, which MonitorProcess reads by index.
    s->insert = Prepare(db, "INSERT INTO Locks Values(?,?,?,0,?)");
    s->setOpened = Prepare(db, "UPDATE Locks SET Opened=? where Uri=?");
    s->findOne = Prepare(db, "SELECT * FROM Locks WHERE Uri=? AND ProcessId=?");
    s->findPath = Prepare(db, "SELECT * FROM Locks WHERE Uri=?");
    s->all = Prepare(db, "SELECT * FROM Locks");
    s->remove = Prepare(db, "DELETE FROM Locks WHERE Uri=? AND ProcessId=?");
    // Locks of an earlier run were released with it.
    sqlite3_exec(db, "DELETE FROM Locks ", nullptr, nullptr, nullptr);
    // m_db is set only once all statements exist; until then every method sees !m_db and does
    // nothing.
    m_db = std::move(s);
    return true;
}

bool DistributedLock::Start() {
    if (!Open()) return false;
    // The renewal clock starts here, so the first renewal comes one renewIntervalMs after Start.
    m_lastRenewal = GetTickCount();
    m_monitor = std::thread([this] { MonitorLoop(); });
    return true;
}

void DistributedLock::MonitorLoop() {
    std::unique_lock<std::mutex> lock(m_stopLock);
    while (!m_stop) {
        // The wait ends on the destructor's notify, at the interval, or spuriously; an early wake
        // only runs a pass sooner.
        m_stopChanged.wait_for(lock, std::chrono::milliseconds(m_timings.monitorIntervalMs));
        if (m_stop) break;
        // The stop lock is released during the pass, so the destructor can set m_stop and then
        // waits only for this pass.
        lock.unlock();
        MonitorProcess();
        lock.lock();
    }
}

bool DistributedLock::BeginTrans() {
    return m_db && sqlite3_exec(m_db->db.get(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool DistributedLock::EndTrans() {
    return m_db && sqlite3_exec(m_db->db.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

int DistributedLock::StatusLocked(const char* path, uint32_t processId) {
    // -1 means no row for this path and process, or the record is unavailable; callers treat any
    // negative value as no record.
    if (!m_db) return -1;
    sqlite3_stmt* s = m_db->findOne.get();
    if (!Bind(s, 1, path, 2, processId)) return -1;
    constexpr int kHasLockColumn = 2;
    const int rc = sqlite3_step(s);
    // Column 2 is HasLock.
    const int status = rc == SQLITE_ROW ? sqlite3_column_int(s, kHasLockColumn) : -1;
    sqlite3_reset(s);
    return status;
}

int DistributedLock::GetLockEntryStatus(const char* path, uint32_t processId) {
    // m_lookupLock serializes use of the shared lookup statements. It is recursive so a holder may
    // take it again.
    std::lock_guard<std::recursive_mutex> guard(m_lookupLock);
    return path ? StatusLocked(path, processId) : -1;
}

bool DistributedLock::AddLocked(const char* path, uint32_t processId, int hasLock) {
    if (!m_db) return false;
    sqlite3_stmt* s = m_db->insert.get();
    if (!Bind(s, 1, path, 2, processId) || sqlite3_bind_int(s, 3, hasLock) != SQLITE_OK ||
        sqlite3_bind_int64(s, 4, static_cast<int64_t>(GetTickCount() / kMsPerSecond)) !=
            SQLITE_OK) {
        return false;
    }
    // Each row write is committed at once in its own transaction.
    BeginTrans();
    const bool ok = StepDone(s);
    EndTrans();
    sqlite3_reset(s);
    return ok;
}

bool DistributedLock::AddLockEntry(const char* path, uint32_t processId, int hasLock) {
    // m_writeLock serializes writes; GrabFileLock holds it across a status read and an AddLocked.
    std::lock_guard<std::recursive_mutex> guard(m_writeLock);
    return path && AddLocked(path, processId, hasLock);
}

bool DistributedLock::DelLockEntry(const char* path, uint32_t processId) {
    std::lock_guard<std::recursive_mutex> guard(m_writeLock);
    if (!m_db || path == nullptr) return false;
    sqlite3_stmt* s = m_db->remove.get();
    if (!Bind(s, 1, path, 2, processId)) return false;
    BeginTrans();
    const bool ok = StepDone(s);
    EndTrans();
    sqlite3_reset(s);
    return ok;
}

bool DistributedLock::SetFileOpened(const char* path, int opened) {
    std::lock_guard<std::recursive_mutex> guard(m_writeLock);
    if (!m_db || path == nullptr) return false;
    sqlite3_stmt* s = m_db->setOpened.get();
    // Opened is bound first and Uri second. Every row of the path is updated, whatever its
    // process.
    if (!Bind(s, 2, path) || sqlite3_bind_int(s, 1, opened) != SQLITE_OK) return false;
    BeginTrans();
    const bool ok = StepDone(s);
    EndTrans();
    sqlite3_reset(s);
    return ok;
}

bool DistributedLock::IsFileLocked(const char* path) {
    std::lock_guard<std::recursive_mutex> guard(m_lookupLock);
    if (!m_db || path == nullptr) return false;
    sqlite3_stmt* s = m_db->findPath.get();
    if (!Bind(s, 1, path)) return false;
    // Any row for the path counts, whatever its process or lock state.
    const bool found = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_reset(s);
    return found;
}

// ---- Decisions ---------------------------------------------------------------------------

bool DistributedLock::GrabFileLock(const char* path, uint32_t processId) {
    // true means the open may proceed. A null path or no client always allows it.
    if (path == nullptr || m_client == nullptr) return true;
    const VTLockHooks hooks = Hooks();
    const std::string extension = Lower(Extension(path));
    // No lock is sought when locking is switched off or the client is offline. The same holds for
    // files without an extension, .exe and .dll files, and files the hook marks tier-1 only.
    if (WOSTraceCounterGet(VT_FLAG_DISTRIBUTED_LOCKING) == 0 || m_client->IsOffline() ||
        extension.empty() || extension == ".exe" || extension == ".dll" ||
        (hooks.isTier1OnlyFile != nullptr && hooks.isTier1OnlyFile(path))) {
        return true;
    }
    if (IsExplorer(processId)) {
        TracePrintf(3, "[DistributedLock]Lock, ignore process file:%s\n", path);
        return true;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_writeLock);
        const int status = GetLockEntryStatus(path, processId);
        // An existing row decides without asking the service: only a refused row denies the open.
        if (status >= 0) return status != kLockRefused;
    }
    // The service is asked without the lock held: other opens must not wait for it.
    char* message = m_client->DLockEx(path, false);
    std::lock_guard<std::recursive_mutex> guard(m_writeLock);
    // The row is read again because another thread may have recorded the same path and process
    // while the lock was free. An existing row is kept, not overwritten.
    const int status = GetLockEntryStatus(path, processId);
    bool allowed = true;
    if (message == nullptr) {
        if (status < 0) AddLocked(path, processId, kLockHeld);
        TracePrintf(3, "[DistributedLock]Lock file:%s\n", path);
        // With no conflict reported, a new row is recorded as held and the open proceeds, unless a
        // row found meanwhile says refused.
        allowed = status < 0 || status != kLockRefused;
    } else {
        VTCloud_Alert("%s", message);
        VTMem_Free(message);
        // With the force flag on, a conflict is recorded as refused and the open is denied.
        // Without it, the row is recorded as held by another and the open proceeds after the
        // alert.
        const bool force = WOSTraceCounterGet(VT_FLAG_FORCE_LOCK) != 0;
        const int hasLock = force ? kLockRefused : kLockHeldByOther;
        if (status < 0) AddLocked(path, processId, hasLock);
        TracePrintf(3, "[DistributedLock]Lock file:%s, %d\n", path, hasLock);
        allowed = status < 0 ? !force : status != kLockRefused;
    }
    return allowed;
}

bool DistributedLock::FileHasWriteLocked(const char* path) {
    // Returns true for a null path, a tier-1 only file, a missing record, a failed lookup, a path
    // with no rows, or any row holding the lock. It returns false only when rows exist and none
    // holds it; a path recorded only as held by another gives false.
    if (path == nullptr) return true;
    const VTLockHooks hooks = Hooks();
    if (hooks.isTier1OnlyFile != nullptr && hooks.isTier1OnlyFile(path)) return true;
    std::lock_guard<std::recursive_mutex> guard(m_lookupLock);
    if (!m_db) return true;
    sqlite3_stmt* s = m_db->findPath.get();
    if (!Bind(s, 1, path)) return true;
    constexpr int kHasLockColumn = 2;
    bool anyRow = false;
    bool held = false;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        anyRow = true;
        if (sqlite3_column_int(s, kHasLockColumn) == kLockHeld) held = true;
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return true;
    return !anyRow || held;
}

bool DistributedLock::FileIsOpen(const char* path, uint32_t processId) {
    if (path == nullptr) return false;
    const VTLockHooks hooks = Hooks();
    // The control-block hook is asked first. Otherwise the recorded process's descriptors are
    // scanned for the volume root joined to path with no separator added, so path should start
    // with "/".
    if (hooks.hasOpenControlBlock != nullptr && hooks.hasOpenControlBlock(path)) return true;
    return ProcessHasFileOpen(processId, VolumeRoot() + path);
}

void DistributedLock::MonitorProcess() {
    if (!m_db || m_client == nullptr) return;
    std::vector<Row> rows;
    {
        // Rows are copied under the lookup lock and handled after it is released, so the service
        // calls below do not hold up lookups. Writes go through the helpers that take their own
        // locks.
        std::lock_guard<std::recursive_mutex> guard(m_lookupLock);
        sqlite3_stmt* s = m_db->all.get();
        sqlite3_reset(s);
        while (sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char* uri = sqlite3_column_text(s, 0);
            rows.push_back(Row{uri ? reinterpret_cast<const char*>(uri) : "",
                               static_cast<uint32_t>(sqlite3_column_int64(s, 1)),
                               sqlite3_column_int(s, 2), sqlite3_column_int(s, 3),
                               sqlite3_column_int64(s, 4)});
        }
        sqlite3_reset(s);
    }
    const uint64_t now = GetTickCount();
    // Whether to renew is decided once per pass and applies to every held row in it.
    const bool renewal = now - m_lastRenewal > m_timings.renewIntervalMs;
    if (renewal) m_lastRenewal = now;

    for (const Row& row : rows) {
        const char* path = row.uri.c_str();
        // The age is built from whole seconds. A row added at tick 10,500 ms stores LastPoll 10,
        // and at 12,300 ms the age is (12 - 10) * 1000 = 2000 ms, so it may be off by up to a
        // second. Only the insert writes LastPoll, so age counts from when the row was added.
        const int64_t ageMs =
            (static_cast<int64_t>(now / kMsPerSecond) - row.lastPoll) * kMsPerSecond;
        // A row younger than openGraceMs counts as open without a scan, giving the program time to
        // obtain its descriptor.
        const bool open =
            ageMs < static_cast<int64_t>(m_timings.openGraceMs) || FileIsOpen(path, row.processId);
        // Opened is written only once; later passes find kOpenedSeen and skip the write.
        if (open && row.opened != kOpenedSeen) {
            SetFileOpened(path, kOpenedSeen);
            TracePrintf(3, "[DistributedLock]File is opening:%s\n", path);
        } else if (!open) {
            TracePrintf(3, "[DistributedLock]File is closed:%s\n", path);
        }
        const bool alive = IsProcessAlive(row.processId);

        // Rows not holding the service lock need no unlock call. Such a row is kept only while a
        // live process has the file open and the row is not refused; otherwise it is deleted, so
        // the next open asks the service again.
        if (row.hasLock != kLockHeld) {
            if (!(open && alive && row.hasLock != kLockRefused)) {
                DelLockEntry(path, row.processId);
                TracePrintf(3, "[DistributedLock]close local file lock:%s\n", path);
            }
            continue;
        }
        if (!open || !alive) {
            // A held lock whose file closed or whose process ended is released at the service. The
            // row is deleted only on success, so a failed unlock is retried on the next pass.
            if (m_client->DUnlockEx(path) == vt_err::kSuccess) {
                DelLockEntry(path, row.processId);
                TracePrintf(3, "[DistributedLock]Unlock file:%s\n", path);
            } else {
                TracePrintf(2, "[DistributedLock]Unlock file:%s, failed\n", path);
            }
            continue;
        }
        if (!renewal) continue;
        // On a renewal pass a still-open held lock is refreshed. Any returned message means the
        // lock is no longer this host's, so the user is told and the row dropped.
        char* message = m_client->DLockEx(path, true);
        if (message == nullptr) continue;
        if (strstr(message, "NOT_FOUND") != nullptr) {
            VTCloud_Alert("Lock on file:%s is lost", path);
        } else {
            TracePrintf(2, "[DistributedLock]file lock:%s, check lock failed:%s\n", path, message);
            VTCloud_Alert("%s", message);
        }
        VTMem_Free(message);
        DelLockEntry(path, row.processId);
    }
}
