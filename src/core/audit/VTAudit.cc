// Audit trail: one insert statement on one table, serialised by m_AuditLock.
#include "core/audit/VTAudit.h"

#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>

#include "core/db/SqliteUtil.h"
#include "core/trace/Trace.h"

VTLOCK m_AuditLock = nullptr;

namespace {

constexpr const char* kDatabaseName = "gaudit.db";
constexpr const char* kCreateTable = "CREATE TABLE AuditTrace(Type INTEGER, Trace TEXT, DT Text);";
constexpr const char* kInsert = "INSERT INTO AuditTrace Values(?,?,?)";
// Messages are formatted into this many bytes, so at most one less is kept.
constexpr size_t kMessageSize = 2048;

// The connection comes first so that it is closed after the statement is finalised.
vt::db::Db gDb;
vt::db::Stmt gInsert;
// Nested begins join the open transaction; only the outermost end commits.
vt::db::NestedTrans gTrans;

}  // namespace

BOOL VTAudit_Initialize() {
    if (m_AuditLock == nullptr) m_AuditLock = VTLock_Create();
    VTLockGuard hold(m_AuditLock);
    gInsert.reset();
    gDb.reset();
    char path[VT_HOME_PATH_SIZE];
    VTSystemInfo_GetHomePath(path, kDatabaseName, 0);
    gDb = vt::db::OpenDb(path);
    if (!gDb) {
        TracePrintf(1, "[Audit]Cannot open %s\n", path);
        return 0;
    }
    gTrans = {};
    // Fails harmlessly on an existing database.
    vt::db::Exec(gDb.get(), kCreateTable);
    gInsert = vt::db::Prepare(gDb.get(), kInsert);
    return 1;
}

BOOL AddAuditTrace(DWORD type, const char* text) {
    if (m_AuditLock == nullptr || text == nullptr) return 1;
    char when[VT_LOCAL_TIME_STRING_SIZE];
    SystemTimeToLocalString(GetTickCount(), when);
    VTLockGuard hold(m_AuditLock);
    if (!gInsert) return 1;
    VTAudit_BeginTrans();
    sqlite3_stmt* s = gInsert.get();
    sqlite3_reset(s);
    sqlite3_bind_int(s, 1, static_cast<int>(type));
    vt::db::BindStaticText(s, 2, text);
    vt::db::BindStaticText(s, 3, when);
    sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    VTAudit_EndTrans();
    return 1;
}

BOOL VTAudit_AddAuditTrace(DWORD type, const char* format, ...) {
    if (format == nullptr) return 1;
    char message[kMessageSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    return AddAuditTrace(type, message);
}

BOOL WOSAddTaskAuditTrace(DWORD type, const char* taskName, const char* format, ...) {
    if (format == nullptr) return 1;
    char message[kMessageSize];
    int prefix =
        std::snprintf(message, sizeof(message), "$$%s$$", taskName != nullptr ? taskName : "");
    if (prefix >= 0 && static_cast<size_t>(prefix) < sizeof(message) - 1) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message + prefix, sizeof(message) - prefix, format, args);
        va_end(args);
    }
    return AddAuditTrace(type, message);
}

BOOL VTAudit_BeginTrans() {
    if (m_AuditLock == nullptr) return 1;
    VTLock_Lock(m_AuditLock);
    if (!gDb) return 1;
    return gTrans.Begin(gDb.get()) ? 1 : 0;
}

BOOL VTAudit_EndTrans() {
    if (m_AuditLock == nullptr) return 1;
    BOOL ok = 1;
    if (gDb) ok = gTrans.End(gDb.get()) ? 1 : 0;
    VTLock_Unlock(m_AuditLock);
    return ok;
}
