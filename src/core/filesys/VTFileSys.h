#pragma once
// The file system interface of the core: free functions the drive, the scheduler, the windows
// and the service client (through its hooks) call.

#include <cstdint>

#include "core/os/OS.h"

struct _tagCLOUDFILEHANDLE;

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

// True while the change log was processed less than two minutes ago: cached content is then
// trusted without asking the service.
bool VTFileSys_CacheOnChange();
// Called whenever a pass over the change log completed.
void VTFileSys_OnChangeLogProcessed();

// The work of a queued move: renames or moves the item in the cloud. 0 or a local error code.
unsigned int VTFileSys_CloudMove(const char* from, const char* to);

// ---- Cloud read handles: a file's content read straight from the service while it downloads.
struct _tagCLOUDFILEHANDLE;
// Null when the catalogue has no row for the path or the download cannot start. `flag` non-zero:
// the download runs to the end even when every reader has closed.
_tagCLOUDFILEHANDLE* VTFileSys_OpenCloudFileForRead(const char* path, int flag);
// 0 with *bytesRead set, 104 at the end of the file, or the download's failure.
unsigned int VTFileSys_ReadCloudFile(_tagCLOUDFILEHANDLE* handle, void* buffer,
                                     unsigned long long offset, unsigned long size,
                                     unsigned long* bytesRead, unsigned int timeOutSec);
void VTFileSys_CloseCloudFile(_tagCLOUDFILEHANDLE* handle);

// The download in progress, for the windows: path, bytes so far and total (0: none running).
bool VTFileSys_SetCurrentTaskStatus(const char* path, unsigned long long progress,
                                    unsigned long long total);
// `nameOut` (at least 1024 bytes) receives the path; false when nothing was ever reported.
bool VTFileSys_GetCurrentTaskStatus(char* nameOut, unsigned long long* progress,
                                    unsigned long long* total);
// Gives the service client the file system's download progress.
void VTFileSys_RegisterDownloadHooks();
