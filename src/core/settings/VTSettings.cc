// Settings store on one SQLite table; reads and writes serialised by m_SettingsLock.
#include "core/settings/VTSettings.h"

#include <sqlite3.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/db/SqliteUtil.h"
#include "core/settings/WOSMemSettings.h"
#include "core/trace/Trace.h"

// Created once by VTSettings_Initialize; while it is null every accessor gives its default or 0.
// VTSettings_AddOrUpdate holds it while RowExists and the write take it again on the same thread,
// so the lock must be re-entrant.
VTLOCK m_SettingsLock = nullptr;

namespace {

constexpr const char* kDatabaseName = "gsettings.db";
// Name has an index but no unique constraint, so one name can have several rows. Reads take
// whichever row the select steps to first.
constexpr const char* kCreateTable =
    "CREATE TABLE GSettings(Name TEXT,  DateType INTEGER, Value TEXT);";
constexpr const char* kCreateIndex = "CREATE INDEX Inde2 ON GSettings(Name);";
// Positional: bindings 1, 2 and 3 in VTSettings_AddSetting are Name, DateType and Value.
constexpr const char* kInsert = "INSERT INTO GSettings Values(?,?,?);";
constexpr const char* kDelete = "DELETE FROM GSettings WHERE Name=?";
constexpr const char* kDeleteLike = "DELETE FROM GSettings WHERE Name LIKE ?";
constexpr const char* kSelect = "SELECT * FROM GSettings WHERE Name=?";
constexpr const char* kUpdate = "UPDATE GSettings SET Value=? WHERE Name=?";
// Column positions in a SELECT * row, which follow the table's order Name, DateType, Value.
constexpr int kTypeColumn = 1;
constexpr int kValueColumn = 2;
constexpr size_t kNumberTextSize = 32;
// Written by VTSettings_SetBoolean. Reads compare with "true" in any case, so a pushed "true" or
// "TRUE" reads the same.
constexpr const char* kTrueText = "True";
constexpr const char* kFalseText = "False";

using vt::db::Db;
using vt::db::Stmt;

struct Store {
    // The connection comes first so that it is closed after its statements are finalised.
    Db db;
    Stmt insert, remove, removeLike, select, update;
    // Nested begins join the open transaction; only the outermost end commits.
    vt::db::NestedTrans trans;

    // Statements are finalised before the connection. The transaction nesting is cleared so that a
    // re-initialised store starts with none open.
    void Close() {
        insert.reset();
        remove.reset();
        removeLike.reset();
        select.reset();
        update.reset();
        db.reset();
        trans = {};
    }
};
Store gStore;

// Resets a statement for use and again when the scope ends, so no binding outlives the call.
class StatementUse {
public:
    // Resetting on entry discards any step state an earlier use left behind, so Step starts from
    // the first row.
    explicit StatementUse(sqlite3_stmt* s) : s_(s) { sqlite3_reset(s_); }
    ~StatementUse() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    void Text(int index, const char* text) { vt::db::BindStaticText(s_, index, text); }
    void Int(int index, int value) { sqlite3_bind_int(s_, index, value); }
    int Step() { return sqlite3_step(s_); }

private:
    sqlite3_stmt* s_;
};

// Copies the terminator too and returns null when the allocation fails. The caller frees the copy
// with VTMem_Free.
char* CopyText(const unsigned char* text) {
    const size_t n = std::strlen(reinterpret_cast<const char*>(text)) + 1;
    auto* copy = static_cast<char*>(VTMem_Allocate(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

// Runs one write statement inside its own transaction.
template <typename Bind>
int WriteRow(sqlite3_stmt* s, Bind bind) {
    VTSettings_BeginTrans();
    int rc;
    {
        StatementUse use(s);
        bind(use);
        rc = use.Step();
    }
    VTSettings_EndTrans();
    return rc;
}

bool RowExists(const char* name) {
    VTLockGuard hold(m_SettingsLock);
    if (!gStore.select) return false;
    StatementUse use(gStore.select.get());
    use.Text(1, name);
    return use.Step() == SQLITE_ROW;
}

// The value of `name` if its row has `type`; null otherwise.
char* ValueOfType(const char* name, DWORD type) {
    DWORD stored = 0;
    char* value = VTSettings_GetSetting(name, &stored);
    // Example: ZipOpenSizeMB stored as the string "30" is freed here, so VTSettings_GetDWORD
    // answers its default.
    if (value != nullptr && stored != type) {
        VTMem_Free(value);
        return nullptr;
    }
    return value;
}

}  // namespace

// May run again. The lock and the memory settings are created only once, but the store is closed
// and reopened on each call. A failed open returns 0 without caching anything.
BOOL VTSettings_Initialize() {
    if (m_SettingsLock == nullptr) m_SettingsLock = VTLock_Create();
    if (gMemSettings == nullptr) gMemSettings = new MemSettings();
    {
        VTLockGuard hold(m_SettingsLock);
        gStore.Close();
        char path[VT_HOME_PATH_SIZE];
        VTSystemInfo_GetHomePath(path, kDatabaseName, 0);
        gStore.db = vt::db::OpenDb(path);
        if (!gStore.db) {
            TracePrintf(1, "[Settings]Cannot open %s\n", path);
            return 0;
        }
        sqlite3* db = gStore.db.get();
        // Both fail harmlessly on an existing database.
        sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr);
        sqlite3_exec(db, kCreateIndex, nullptr, nullptr, nullptr);
        // A statement that fails to prepare stays empty, and the functions needing it then return
        // 0 or null. Only the insert's error is printed.
        gStore.insert = vt::db::Prepare(db, kInsert);
        if (!gStore.insert) std::printf("%s\n", sqlite3_errmsg(db));
        gStore.remove = vt::db::Prepare(db, kDelete);
        gStore.removeLike = vt::db::Prepare(db, kDeleteLike);
        gStore.select = vt::db::Prepare(db, kSelect);
        gStore.update = vt::db::Prepare(db, kUpdate);
    }
    // Runs after the lock is released. The cache reads go through VTSettings_GetBoolean and
    // VTSettings_GetDWORD, which lock on their own.
    WOSMemSettingsCacheSettings();
    return 1;
}

char* VTSettings_GetSetting(const char* name, DWORD* type) {
    if (m_SettingsLock == nullptr || name == nullptr) return nullptr;
    VTLockGuard hold(m_SettingsLock);
    if (!gStore.select) return nullptr;
    StatementUse use(gStore.select.get());
    use.Text(1, name);
    if (use.Step() != SQLITE_ROW) return nullptr;
    // The copy is made in the return expression, before use's destructor resets the statement and
    // invalidates this pointer. A NULL Value answers null, and *type is written only when a value
    // is returned.
    const unsigned char* value = sqlite3_column_text(gStore.select.get(), kValueColumn);
    if (value == nullptr) return nullptr;
    if (type != nullptr) {
        *type = static_cast<DWORD>(sqlite3_column_int(gStore.select.get(), kTypeColumn));
    }
    return CopyText(value);
}

BOOL VTSettings_AddSetting(const char* name, DWORD type, const char* value) {
    if (m_SettingsLock == nullptr || name == nullptr || !gStore.insert) return 0;
    WriteRow(gStore.insert.get(), [&](StatementUse& use) {
        use.Text(1, name);
        use.Int(2, static_cast<int>(type));
        use.Text(3, value);
    });
    return 1;
}

BOOL VTSettings_UpdateSetting(const char* name, const char* value) {
    if (m_SettingsLock == nullptr || name == nullptr || !gStore.update) return 0;
    WriteRow(gStore.update.get(), [&](StatementUse& use) {
        use.Text(1, value);
        use.Text(2, name);
    });
    return 1;
}

BOOL VTSettings_DelSetting(const char* name) {
    if (m_SettingsLock == nullptr || name == nullptr || !gStore.remove) return 0;
    int rc = WriteRow(gStore.remove.get(), [&](StatementUse& use) { use.Text(1, name); });
    // SQLITE_DONE is also returned when no row matched, so deleting a missing name answers 1.
    return rc == SQLITE_DONE ? 1 : 0;
}

BOOL VTSettings_AddOrUpdate(const char* name, DWORD type, const char* value) {
    if (m_SettingsLock == nullptr || name == nullptr) return 0;
    // Held across the look-up and the write so two writers never add two rows for one name.
    VTLockGuard hold(m_SettingsLock);
    // The type argument is used only for a new row. An existing name keeps its first type: its
    // value changes, or the row is deleted for a null value.
    if (RowExists(name)) {
        return value != nullptr ? VTSettings_UpdateSetting(name, value)
                                : VTSettings_DelSetting(name);
    }
    return value != nullptr ? VTSettings_AddSetting(name, type, value) : 0;
}

BOOL VTSettings_SetDWORD(const char* name, DWORD n) {
    char text[kNumberTextSize];
    // Cast to int, so large values are stored negative but come back unchanged. 4294967295 is
    // stored as "-1", which VTSettings_GetDWORD reads through atoi and casts back to 4294967295.
    std::snprintf(text, sizeof(text), "%d", static_cast<int>(n));
    return VTSettings_AddOrUpdate(name, VT_SETTING_DWORD, text);
}

BOOL VTSettings_SetBoolean(const char* name, BOOL b) {
    return VTSettings_AddOrUpdate(name, VT_SETTING_BOOLEAN, b ? kTrueText : kFalseText);
}

BOOL VTSettings_SetString(const char* name, const char* s) {
    return VTSettings_AddOrUpdate(name, VT_SETTING_STRING, s);
}

DWORD VTSettings_GetDWORD(const char* name, DWORD defaultValue) {
    char* value = ValueOfType(name, VT_SETTING_DWORD);
    if (value == nullptr) return defaultValue;
    // atoi answers 0 for text that is not a number, so a malformed row of the right type reads as
    // 0, not as the default.
    DWORD n = static_cast<DWORD>(std::atoi(value));
    VTMem_Free(value);
    return n;
}

BOOL VTSettings_GetBoolean(const char* name, BOOL defaultValue) {
    char* value = ValueOfType(name, VT_SETTING_BOOLEAN);
    if (value == nullptr) return defaultValue;
    // Anything other than "true" in some case, such as "1" or "yes", reads as 0.
    BOOL b = strcasecmp(value, "true") == 0 ? 1 : 0;
    VTMem_Free(value);
    return b;
}

char* VTSettings_GetString(const char* name) {
    return VTSettings_GetSetting(name, nullptr);
}

// The lock is taken even without a database and held until the matching VTSettings_EndTrans, so
// every begin must be paired with an end on the same thread.
BOOL VTSettings_BeginTrans() {
    if (m_SettingsLock == nullptr) return 1;
    VTLock_Lock(m_SettingsLock);
    if (!gStore.db) return 1;
    return gStore.trans.Begin(gStore.db.get()) ? 1 : 0;
}

BOOL VTSettings_EndTrans() {
    if (m_SettingsLock == nullptr) return 1;
    BOOL ok = 1;
    if (gStore.db) ok = gStore.trans.End(gStore.db.get()) ? 1 : 0;
    VTLock_Unlock(m_SettingsLock);
    return ok;
}

// A snapshot: later writes to the store reach the memory copy only when this runs again.
void CacheBooleanSetting(const char* name, BOOL defaultValue) {
    WOSMemSettingsSetBoolean(name, VTSettings_GetBoolean(name, defaultValue),
                             VT_CACHED_SETTINGS_TAG);
}

void CacheDWORDSetting(const char* name, DWORD defaultValue) {
    WOSMemSettingsSetDWORD(name, VTSettings_GetDWORD(name, defaultValue), VT_CACHED_SETTINGS_TAG);
}

// Missing or mistyped rows cache the defaults, which are false for each listed switch and 20 for
// ZipOpenSizeMB.
void WOSMemSettingsCacheSettings() {
    constexpr DWORD kZipOpenSizeMB = 20;
    static const char* const kBooleans[] = {
        "AllowShortCuts", "EnableZipOpen",     "DONTSHOWPREV",         "DONTSHOWCL",
        "NoRecent",       "HideDownloadTrack", "AlwaysAllowPicPreview"};
    for (const char* name : kBooleans) CacheBooleanSetting(name, 0);
    CacheDWORDSetting("ZipOpenSizeMB", kZipOpenSizeMB);
}
