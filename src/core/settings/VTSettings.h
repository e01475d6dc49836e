#pragma once
// Settings store: named, typed text values in "H/vantrell/U/gsettings.db" (table GSettings).
// Names compare exactly. A name keeps the type of its first row: later sets change the value only.
// Strings returned are new copies released with VTMem_Free. Without a database every read gives
// its default (or null) and every write 0.
#include "core/os/OS.h"

// Value types (column "DateType").
constexpr DWORD VT_SETTING_DWORD = 1;    // "%d"
constexpr DWORD VT_SETTING_STRING = 2;   // text as given
constexpr DWORD VT_SETTING_BOOLEAN = 4;  // "True" / "False"

// Opens the store (and creates the memory settings), then caches the settings that hot paths read
// from memory. 1 if the database opened, else 0.
BOOL VTSettings_Initialize();

// Value of the first row with that name (type stored when `type` is given); null if none.
char* VTSettings_GetSetting(const char* name, DWORD* type);
// Inserts a row; 1 even if the insert failed, 0 without a database.
BOOL VTSettings_AddSetting(const char* name, DWORD type, const char* value);
// Sets the value of every row with that name, type untouched; 1, or 0 without a database.
BOOL VTSettings_UpdateSetting(const char* name, const char* value);
// Deletes every row with that name; 1 if the statement completed.
BOOL VTSettings_DelSetting(const char* name);
// Existing row: update (or delete for a null value). Missing: insert, or 0 for a null value.
BOOL VTSettings_AddOrUpdate(const char* name, DWORD type, const char* value);

BOOL VTSettings_SetDWORD(const char* name, DWORD n);
BOOL VTSettings_SetBoolean(const char* name, BOOL b);
BOOL VTSettings_SetString(const char* name, const char* s);  // null deletes

// The value when the row exists with the matching type, else the default.
DWORD VTSettings_GetDWORD(const char* name, DWORD defaultValue);
BOOL VTSettings_GetBoolean(const char* name, BOOL defaultValue);  // "true" in any case
char* VTSettings_GetString(const char* name);                     // any type; null if none

// Hold the settings lock around a transaction; 1 on success or without a database.
BOOL VTSettings_BeginTrans();
BOOL VTSettings_EndTrans();

// Read a setting and keep it in the memory settings under the tag "cached_settings".
void CacheBooleanSetting(const char* name, BOOL defaultValue);
void CacheDWORDSetting(const char* name, DWORD defaultValue);

// Tag under which the cached copies live in the memory settings.
constexpr const char* VT_CACHED_SETTINGS_TAG = "cached_settings";
