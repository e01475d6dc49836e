#pragma once
// How one change of the service's feed reaches the catalogue, the cache and the drive. The
// rule that keeps local work safe: a row with pending local work (open, dirty, uploading, new,
// being deleted, or with an upload queued) is never purged, moved or deleted by a change; the
// change is noted and looked at again once the row is idle.

#include <cstdint>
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

// The client's own uploads, noted before they are sent so that their echo in the feed changes
// nothing; forgotten again when the upload failed.
void VTFileSys_NoteOwnUpload(const char* path, uint64_t size);
void VTFileSys_ForgetOwnUpload(const char* path, uint64_t size);
// The client's own moves on the service, noted before the request goes out (its echo may be
// read before the answer), so that their echo moves nothing; forgotten again when it failed.
void VTFileSys_NoteOwnMove(const char* from, const char* to);
void VTFileSys_ForgetOwnMove(const char* from, const char* to);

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
