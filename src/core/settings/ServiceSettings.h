#pragma once
// What the service may write into the settings store. Branding and group policy arrive as
// name/value pairs chosen by the service; only the names below are taken, each with its one type
// and a value in its range. Everything else (the mount point, the access point, the sign-in,
// switches that only the user turns on) stays the user's. A dropped pair leaves a trace line.
#include <string_view>

#include "core/os/OS.h"

// Where a pushed pair came from: a group-policy "Name@type" entry, or a branding "MetaList" name
// (always a string).
enum class VTServiceSettingSource { kGroupPolicy, kBranding };

// Whether the service may set `name` to `value` under `type`. Traces a refusal.
bool VTSettings_ServiceMaySet(VTServiceSettingSource source, const char* name, DWORD type,
                              const char* value);
// Stores a pushed value (VTSettings_AddOrUpdate) when VTSettings_ServiceMaySet allows it.
// True when stored.
bool VTSettings_SetFromService(VTServiceSettingSource source, const char* name, DWORD type,
                               const char* value);

// A name that may stand as one component of a local path: not empty, at most 255 bytes, no "/",
// not "." or "..", no leading "." and no control characters.
bool VTSettings_IsPlainPathComponent(std::string_view name);
