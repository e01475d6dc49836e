#pragma once
// The file system interface of the core: free functions the drive, the scheduler, the windows
// and the service client (through its hooks) call.

#include <cstdint>

// The volume change version: moves on whenever an upload state changes.
uint32_t VTFileSys_GetChangeVer();
uint32_t VTFileSys_UpdateChangeVer();
// Set by the root listing: false means nothing may be created directly under the root.
void VTFileSys_SetHasHomeStorage(bool value);
bool VTFileSys_HasHomeStorage();

// True when the path lies in a folder kept offline (setting "OfflineFolders", one path a line).
bool VTFileSys_IsOfflined(const char* path);

// Gives the service client the file system's side of folder listings.
void VTFileSys_RegisterListingHooks();
