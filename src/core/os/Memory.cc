// Heap memory, recursive locks, atomic counters and the last error.
#include <cstdlib>

#include "core/os/OS.h"

void* VTMem_Allocate(size_t size) {
    return std::malloc(size);
}

void VTMem_Free(void* p) {
    std::free(p);
}

// The mutex is recursive, so a thread already holding it may lock it again; each lock needs its
// own unlock.
VTLOCK VTLock_Create() {
    auto* lock = static_cast<pthread_mutex_t*>(VTMem_Allocate(sizeof(pthread_mutex_t)));
    if (lock == nullptr) return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        VTMem_Free(lock);
        return nullptr;
    }
    return lock;
}

int VTLock_Lock(VTLOCK lock) {
    return pthread_mutex_lock(lock);
}

int VTLock_Unlock(VTLOCK lock) {
    return pthread_mutex_unlock(lock);
}

void VTLock_Destroy(VTLOCK lock) {
    if (lock == nullptr) return;
    pthread_mutex_destroy(lock);
    VTMem_Free(lock);
}

LONG InterlockedIncrement(volatile LONG* p) {
    // Both counters are sequentially consistent and return the new value: a counter at 1 gives 2
    // here.
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(volatile LONG* p) {
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}

namespace {
// Each new thread starts with the last error at 0.
thread_local DWORD tLastError = 0;
}

void SetLastError(DWORD code) {
    tLastError = code;
}

DWORD GetLastError() {
    return tLastError;
}
