/*
 * Checks whether the current FUSE request comes from the drive's owner, taking the caller's uid
 * from the FUSE context or from a test override, and traces each refused uid once; CallerIsOwner
 * and NoteRefusedCaller share that uid lookup.
 */
#include "drive/CallerGuard.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "core/trace/Trace.h"

uid_t DriveOwnerUid() {
    // The uid the client was started as; it never changes while the drive is mounted.
    static const uid_t owner = getuid();
    return owner;
}

namespace {
std::atomic<bool> gTestCallerSet{false};
std::atomic<uid_t> gTestCaller{0};

// The caller's uid; false outside a request.
bool CallerUid(uid_t* uid) {
    if (gTestCallerSet.load()) {
        *uid = gTestCaller.load();
        return true;
    }
    const fuse_context* ctx = fuse_get_context();
    if (ctx == nullptr) return false;
    *uid = ctx->uid;
    return true;
}
}  // namespace

void CallerGuard_SetCallerForTest(const uid_t* uid) {
    if (uid != nullptr) gTestCaller = *uid;
    gTestCallerSet = uid != nullptr;
}

bool CallerIsOwner() {
    uid_t uid = 0;
    // No caller (outside a request) counts as the owner.
    return !CallerUid(&uid) || uid == DriveOwnerUid();
}

void NoteRefusedCaller() {
    uid_t uid = 0;
    if (!CallerUid(&uid)) return;
    static std::mutex lock;
    static std::set<uid_t> noted;
    {
        std::lock_guard<std::mutex> hold(lock);
        // A uid already in the set means it was traced before; the lock is dropped before tracing.
        if (!noted.insert(uid).second) return;
    }
    TracePrintf(1, "[Drive]requests of uid %u refused: the drive is uid %u's\n",
                static_cast<unsigned>(uid), static_cast<unsigned>(DriveOwnerUid()));
}
