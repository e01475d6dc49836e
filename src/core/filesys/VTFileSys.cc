// Process-wide values of the file system interface.

#include "core/filesys/VTFileSys.h"

#include <atomic>
#include <climits>

#include "core/cloud/CatalogueSink.h"
#include "core/scheduler/VTTS.h"

namespace {
// Written by one thread, read by many without a lock.
std::atomic<uint32_t> gChangeVer{1};
std::atomic<bool> gHasHomeStorage{false};
std::atomic<uint64_t> gLastChangeLogTime{0};
// How long a processed change log keeps cached content trusted.
constexpr uint64_t kChangeLogTrustMs = 120000;
}  // namespace

bool VTFileSys_CacheOnChange() {
    uint64_t last = gLastChangeLogTime.load();
    return last != 0 && GetTickCount() < last + kChangeLogTrustMs;
}

void VTFileSys_OnChangeLogProcessed() {
    gLastChangeLogTime.store(GetTickCount());
}

void VTFileSys_ResetChangeLogTime() {
    gLastChangeLogTime.store(0);
}

uint32_t VTFileSys_GetChangeVer() {
    return gChangeVer.load();
}

uint32_t VTFileSys_UpdateChangeVer() {
    uint32_t current = gChangeVer.load();
    uint32_t next;
    do {
        // The version travels as a signed 32-bit number: wrap to 0 before it turns negative.
        next = current >= static_cast<uint32_t>(INT32_MAX) ? 0 : current + 1;
    } while (!gChangeVer.compare_exchange_weak(current, next));
    return next;
}

void VTFileSys_SetHasHomeStorage(bool value) {
    gHasHomeStorage.store(value);
}
bool VTFileSys_HasHomeStorage() {
    return gHasHomeStorage.load();
}

void VTFileSys_RegisterListingHooks() {
    VTListingHooks hooks{};
    hooks.isOfflined = VTFileSys_IsOfflined;
    hooks.setHasHomeStorage = VTFileSys_SetHasHomeStorage;
    hooks.addDefaultTask = [](const char* type, const char* para1) {
        return VTTS_AddDefaultTask(type, para1, "", "") != 0;
    };
    VTCloud_SetListingHooks(&hooks);
}
