#pragma once
// Loop timings for end-to-end tests that follow the service: the change feed and the drive
// refresh come round in about a second instead of the product's minutes, the new-client and
// prefetch loops stay out of the way, and the stored change cursor is dropped (each test has a
// new service, whose change ids start again).
#include <cstdint>

#include "core/cloud/ChangeFeed.h"
#include "core/filesys/BackgroundLoops.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/TaskHandlers.h"

namespace vt::e2e {

inline void UseQuickFollowLoops(uint32_t pollIntervalMs) {
    VTLoopTimings loops;
    loops.driveRefreshStartMs = 1000;
    loops.driveRefreshMs = 1000;
    loops.offlinePollMs = 500;
    loops.signInRetryMs = 1000;
    loops.newClientStartMs = 600000;
    loops.prefetchStartMs = 600000;
    loops.commandWaitMs = 300;
    loops.commandRetryMs = 300;
    VTFileSys_SetLoopTimings(&loops);
    // The service's interval applies from its first answer; until then the product's default
    // would hold the first poll back by 15 s.
    VTCloud_SetPollingInterval(pollIntervalMs);
    VTSettings_SetString("LastFileChangeIndex", nullptr);
}

// A test's fresh start: online, the scheduler's passes every 300 ms, the quick loops above and
// the drive's task handlers in place.
inline void StartQuickFollowTest(uint32_t pollIntervalMs) {
    WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
    WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 0);
    VTTSTimings sched;
    sched.startDelayMs = 300;
    sched.dispatchWaitMs = 300;
    VTTS_SetTimings(&sched);
    UseQuickFollowLoops(pollIntervalMs);
    VTTaskHandlers_Register();
}

}  // namespace vt::e2e
