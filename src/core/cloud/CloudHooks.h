#pragma once
// What the service client needs from the layers above it (scheduler, file system, front end).
// Those layers install their functions once at start; every hook left null falls back to a
// harmless default, so the client also works alone (tools, tests).

#include <mutex>

struct VTCloudHooks {
    // The scheduler's default-task state and its total sub-task count; returns 0 when the
    // state cannot be read. Unset: nothing pending (state 0, total 0).
    int (*getDefaultTaskState)(unsigned int* state, unsigned long long* total);
    // Shows a text to the user. Unset: the text goes to standard error.
    void (*alert)(const char* text);
    // Forgets the saved sign-in (the service's "NoAutoLogon" policy). Unset: nothing.
    void (*cleanOutLoginInfo)();
    // Starts the remote-command channel. Unset: nothing.
    void (*startCmdChannel)();
    // The service answers again after failed polls or an offline spell: work that failed
    // meanwhile may go now. Called without the client's locks held. Unset: nothing.
    void (*serviceReachable)();

    // ---- Download
    // Progress of the running download (total 0: no download running). Unset: no progress is
    // shown anywhere.
    void (*setCurrentTaskStatus)(const char* path, unsigned long long progress,
                                 unsigned long long total);
    // The download bandwidth limiter: bytes (1 to wanted) the next network read may take.
    // Unset: downloads are not throttled.
    unsigned long (*acquireDownloadToken)(unsigned long wanted);
};

// Installs the hooks (copied); null restores the defaults.
void VTCloud_SetHooks(const VTCloudHooks* hooks);
// The installed hooks (never null; unset members are null).
const VTCloudHooks* VTCloud_GetHooks();

// Tells the layers above that the service answers again (the serviceReachable hook).
void VTCloud_ServiceReachable();

// Shows a text to the user through the alert hook (printf-style); also traced.
void VTCloud_Alert(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Upload hooks: what uploads need from the scheduler and the bandwidth controllers ------
struct VTUploadHooks {
    // The upload bandwidth limiter: waits for and grants 1 to wanted bytes. Unset: no throttling
    // (every request is granted in full at once).
    unsigned long (*acquireUploadToken)(unsigned long wanted);
    // The scheduler's current-transfer display (path null: nothing running). Unset: nothing.
    void (*setCurrentRunningTask)(const char* path, unsigned long long total,
                                  unsigned long long done);
    // True while another upload of the path is still queued with the scheduler, so the
    // catalogue's Uploading mark must stay. Unset: the client knows only its own uploads.
    bool (*hasQueuedUpload)(const char* path);
    // Queues a default task of the scheduler (type and first parameter); 0 on failure. Unset:
    // the client carries out the clean-up it would queue ("DELETEFOLDER") itself, at once.
    int (*addDefaultTask)(const char* type, const char* para1);
    // Held while an upload that ended tests for a queued one and clears the mark; whoever marks
    // a row Uploading and queues its upload holds it across both, so the test never falls
    // between them. Unset: no such lock.
    std::mutex* uploadMarkLock;
};

// Installs the upload hooks (copied); null restores the defaults.
void VTCloud_SetUploadHooks(const VTUploadHooks* hooks);
const VTUploadHooks* VTCloud_GetUploadHooks();
