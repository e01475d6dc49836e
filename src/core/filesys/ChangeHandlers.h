#pragma once
// How one change of the service's feed reaches the catalogue, the cache and the drive. The
// rule that keeps local work safe: a row with pending local work (open, dirty, uploading, new,
// being deleted, or with an upload queued) is never purged, moved or deleted by a change; the
// change is noted and looked at again once the row is idle.

#include <cstdint>
#include <functional>
#include <string>

struct _CLOUDFILEINFO;

// Installs the change, command and session hooks of the service client.
void VTFileSys_RegisterChangeHooks();

// Applies one change (the path already local). `notify`: the change is this user's own.
// True when the change was only the echo of this client's own upload.
bool ProcessSelfFileChange(const char* action, const char* path, const char* changeText,
                           uint64_t batchTick, bool notify);
// Re-lists a folder once per batch (3 tries, then a background "DIR" job).
void RefreshFolder(const char* path, uint64_t batchTick);
void RefreshParentFolder(const char* path, uint64_t batchTick);
// Re-checks the changes put off because their rows were busy.
void ProcessDeferredChanges(uint64_t batchTick);
// Told by a file's last close: a change put off for it is looked at again by the settle loop
// (VTFileSys_WakeSettleLoop) instead of waiting for the feed to bring another change.
void VTFileSys_OnLastClose(const char* path);
// Looks at the put-off changes of the files closed since the last call, whose rows are idle
// now (the settle loop's work; the service may be asked). True when there were any.
bool VTFileSys_SettleClosedFiles();

// Sends the client's own upload (or the time set after it, which the service also reports as a
// change of the file) or move through `send`, noted as the client's own so that its echo in the
// feed changes nothing. The note is made before the request goes out, as the poll may read the
// echo before the answer, and is forgotten again when `send` fails (non-zero).
unsigned int VTFileSys_SendOwnUpload(const char* path, uint64_t size,
                                     const std::function<unsigned int()>& send);
unsigned int VTFileSys_SendOwnMove(const char* from, const char* to,
                                   const std::function<unsigned int()>& send);
// The same for the client's own delete of a file or folder: its echo must not take away a new
// item that took the name since.
unsigned int VTFileSys_SendOwnDelete(const char* path, bool isFolder,
                                     const std::function<unsigned int()>& send);

// True when the row has local work pending.
bool RowIsBusy(const char* path, const _CLOUDFILEINFO& row);

// ---- End of the session -------------------------------------------------------------------------
// Ends the session cleanly: the reason is kept for the front end (which unmounts the drive), the
// client goes offline so nothing more is sent with a dead token, and the user is told `why`.
// Queued uploads stay in the task database for the next sign-in.
void VTFileSys_EndSession(const char* why);
// The reason the session ended, or empty while it runs.
std::string VTFileSys_SessionEndReason();
void VTFileSys_ResetSessionEnd();
