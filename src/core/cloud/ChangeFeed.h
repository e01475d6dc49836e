#pragma once
// What the status poll, the command channel and the update check need from the layers above the
// service client: the file system applies change-feed entries, runs remote commands, ends the
// session and offers a downloaded package. Installed once at start; unset members do nothing.

#include <cstdint>
#include <string>

struct VTChangeHooks {
    // One change of the file-change feed, already mapped to a local path. `notify`: the change
    // is this user's own (the attached folders hear of it). True when the change is only the
    // echo of this client's own upload: nothing changed, nothing to tell the user.
    bool (*fileChange)(const char* action, const char* path, const char* changeText,
                       uint64_t batchTick, bool notify);
    // A folder changed by this user elsewhere: re-list it in the background.
    void (*refreshFolder)(const char* folder, const char* user);
    // After a file-change batch (the cursor is stored by then).
    void (*batchDone)(uint64_t batchTick);
    // The service ended the session ("SESSION_TOKEN_EXPIRED", a wipe). `why` is for the user.
    void (*endSession)(const char* why);
    // A remote command: fills *reply, returns the success flag of the reply.
    bool (*handleCommand)(const char* command, const char* parameter, std::string* reply);
    // A newer client package was downloaded to `file`; on Linux it is offered, never installed.
    void (*offerPackage)(const char* version, const char* file);
};

void VTCloud_SetChangeHooks(const VTChangeHooks* hooks);
const VTChangeHooks* VTCloud_GetChangeHooks();

// The status polling interval in milliseconds: 15000 until the service sends another. Values the
// service sends below kMinPollingIntervalMs are raised to it, so a bad value cannot make the
// poll loop spin.
inline constexpr uint32_t kDefaultPollingIntervalMs = 15000;
inline constexpr uint32_t kMinPollingIntervalMs = 1000;
uint32_t VTCloud_GetPollingInterval();
void VTCloud_SetPollingInterval(uint32_t ms);

// The update package limits: HTTPS only, at most this many bytes, a version of digits and dots.
inline constexpr uint64_t kMaxUpdatePackageBytes = 512ull << 20;
bool VTCloud_IsAcceptableUpdate(const char* version, const char* url);
