#pragma once
// Audit trail: typed, time-stamped rows in "H/vantrell/U/gaudit.db" (table AuditTrace) for events
// a user may want to see later. Adds return 1 whether or not a row was written.
#include "core/os/OS.h"

constexpr DWORD VT_AUDIT_INFO = 1;    // task milestones
constexpr DWORD VT_AUDIT_ERROR = 2;   // task failures
constexpr DWORD VT_AUDIT_DETAIL = 3;  // progress and detail

// 1 if the database opened, else 0 (later adds then write nothing).
BOOL VTAudit_Initialize();
// Inserts (type, text, local time now).
BOOL AddAuditTrace(DWORD type, const char* text);
// Formats (cut to 2047 bytes) and adds.
BOOL VTAudit_AddAuditTrace(DWORD type, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Adds "$$" + taskName + "$$" + message, cut to 2047 bytes in all.
BOOL WOSAddTaskAuditTrace(DWORD type, const char* taskName, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Hold the audit lock around a transaction; 1 on success or without a database.
BOOL VTAudit_BeginTrans();
BOOL VTAudit_EndTrans();
