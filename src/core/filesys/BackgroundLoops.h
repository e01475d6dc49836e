#pragma once
// The core's background threads, started by VTFileSys_Initialize in this order: the command
// channel, the drive refresh, the status poll, the new-client poll, the prefetch of offline
// folders, and the upload and download bandwidth controllers (the cache purge runs beside them).
// Unlike the rest of the process they can be stopped, so that a second sign-in or a test starts
// from nothing.

#include <cstdint>
#include <ctime>
#include <string>

struct VTLoopTimings {
    uint32_t driveRefreshStartMs = 30000;
    uint32_t driveRefreshMs = 10000;
    uint32_t offlinePollMs = 5000;      // status poll while offline
    uint32_t signInRetryMs = 30000;     // sign-in attempts while offline without a token
    uint32_t newClientStartMs = 30000;
    uint32_t newClientMs = 600000;
    uint32_t prefetchStartMs = 120000;
    uint32_t prefetchMs = 600000;
    uint32_t offlineWaitMs = 10000;     // prefetch: between looks while offline
    uint32_t commandIdleSec = 120;      // the command channel stays open this long after activity
    uint32_t commandWaitMs = 10000;
    uint32_t commandRetryMs = 2000;
    uint32_t bandwidthTickMs = 50;
    uint32_t uploadRereadTicks = 100;   // every 5 s
    uint32_t downloadRereadTicks = 200; // every 10 s
};
// Null restores the product values. Takes effect for loops started afterwards.
void VTFileSys_SetLoopTimings(const VTLoopTimings* timings);
VTLoopTimings VTFileSys_GetLoopTimings();

// The local time the day-time bandwidth rates follow (tests install their own). Null: time().
typedef time_t (*VT_WALL_CLOCK)();
void VTFileSys_SetWallClock(VT_WALL_CLOCK clock);

// What a re-sign-in while offline uses: the kind of credential the session started with.
void VTFileSys_SetSavedCredential(const char* accessPoint, const char* user, const char* secret,
                                  bool isToken);

void VTFileSys_StartLoops();
void VTFileSys_StopLoops();
// Wakes the loop that looks at changes put off while files were in use (after a last close).
void VTFileSys_WakeSettleLoop();

// ---- Bandwidth -----------------------------------------------------------------------------------
// Bytes (1 to wanted) the caller may send or read now; waits while the slot is empty. With no
// rate configured, `wanted` at once.
unsigned long AcquireUploadToken(unsigned long wanted);
unsigned long AcquireDownloadToken(unsigned long wanted);
// The rate in bytes per second the controller would use at `now` with the current settings.
uint64_t VTFileSys_BandwidthRate(bool upload, time_t now);
// The rate the running controller uses (0: unlimited).
uint64_t VTFileSys_CurrentBandwidth(bool upload);

// ---- Command channel -----------------------------------------------------------------------------
void StartCmdChannel();
void OnCommandPing();

// ---- Prefetch ------------------------------------------------------------------------------------
// Fetches the files of a folder kept offline, recursively; stops at the cache limit or when the
// disk runs low. False when it stopped early for either.
bool PrefetchFolder(const std::string& folder);
// Free bytes the disk of the cache must keep.
inline constexpr uint64_t kMinFreeDiskBytes = 512ull << 20;
