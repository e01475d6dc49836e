#pragma once
// Upward sync of attached folders: the pacing of the monitors, adjustable for tests and tools.
// The monitor and scan functions themselves are declared with the registry (DropFolder.h).
#include <cstddef>
#include <cstdint>

struct VTUpwardTimings {
    // Changes are gathered this long before a folder is scanned; an empty file goes up once it
    // stayed empty this long.
    uint32_t latencyMs = 3000;
    // After the first full scan, events are taken up only after this pause.
    uint32_t startDelayMs = 15000;
    // Folders that could not be watched (the system's watch limit) are scanned this often.
    uint32_t fallbackScanMs = 60000;
    // Test seam: the watch limit as if the system's were this (0: the system's own).
    size_t watchLimit = 0;
};
// Applies to monitors started afterwards. Null restores the product values.
void VTAttachedFolder_SetUpwardTimings(const VTUpwardTimings* timings);

// Test seam: behave as if the event queue of the folder's monitor overflowed. False when no
// monitor runs for that sync id.
bool VTAttachedFolder_InjectOverflow(const char* syncId);
// Test seam: while set, the monitor of a sync id loses every event, as when the kernel's queue
// overflows; InjectOverflow ends it. False when no monitor runs for that sync id.
bool VTAttachedFolder_LoseEvents(const char* syncId, bool lose);
// Number of folders the monitor of a sync id watches (0: none runs or it has not started yet).
size_t VTAttachedFolder_WatchCount(const char* syncId);
// True once the monitor of a sync id finished its first full scan and watches for events.
bool VTAttachedFolder_MonitorReady(const char* syncId);
