// Events, threads, waits and the closing of handles.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/os/OS.h"

namespace {

constexpr long kNsPerMs = 1000000;
constexpr long kNsPerSecond = 1000000000;
constexpr DWORD kMsPerSecond = 1000;

// The descriptor is set to -1 so a zeroed record never looks like descriptor 0.
HANDLE NewHandle(uint64_t kind) {
    auto* h = static_cast<HANDLE>(VTMem_Allocate(sizeof(_tagHANDLE)));
    if (h == nullptr) return nullptr;
    std::memset(h, 0, sizeof(*h));
    h->kind = kind;
    h->descriptor = -1;
    return h;
}

bool IsKind(HANDLE h, uint64_t kind) {
    return h != nullptr && h->kind == kind;
}

// Deadline of a finite wait. The monotonic clock keeps waits right when the wall clock is set.
timespec DeadlineAfter(DWORD timeoutMs) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / kMsPerSecond;
    // Now 5.9 s with a 1500 ms timeout: seconds become 6, nanoseconds 1.4e9, and the carry below
    // makes it 7 s and 0.4e9.
    deadline.tv_nsec += static_cast<long>(timeoutMs % kMsPerSecond) * kNsPerMs;
    if (deadline.tv_nsec >= kNsPerSecond) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= kNsPerSecond;
    }
    return deadline;
}

DWORD WaitForEvent(HANDLE h, DWORD timeoutMs) {
    // The flags are read under the mutex. The loop re-checks after every wake because waits can
    // wake spuriously and another waiter may take an auto-reset signal first.
    pthread_mutex_lock(&h->mutex);
    if (!h->signalled) {
        const bool finite = timeoutMs != INFINITE;
        timespec deadline{};
        // The deadline is fixed once, so spurious wakes never extend the wait. A timeout of 0 on
        // an unsignalled event returns WAIT_TIMEOUT at once.
        if (finite) deadline = DeadlineAfter(timeoutMs);
        while (!h->signalled) {
            // The deadline comes from the monotonic clock, which is the clock CreateEvent sets on
            // the condition.
            int rc = finite ? pthread_cond_timedwait(&h->condition, &h->mutex, &deadline)
                            : pthread_cond_wait(&h->condition, &h->mutex);
            if (rc == ETIMEDOUT) {
                pthread_mutex_unlock(&h->mutex);
                return WAIT_TIMEOUT;
            }
            if (rc != 0) {
                pthread_mutex_unlock(&h->mutex);
                return WAIT_FAILED;
            }
        }
    }
    // An auto-reset event lets one waiter through per SetEvent; the others wait on.
    if (!h->manualReset) h->signalled = 0;
    pthread_mutex_unlock(&h->mutex);
    return WAIT_OBJECT_0;
}

struct ThreadStart {
    VT_THREAD_START start;
    void* arg;
};

void* ThreadMain(void* p) {
    // The new thread copies its start record and frees it itself, because _beginthreadex may
    // return before the thread runs. The start routine's result is discarded.
    ThreadStart s = *static_cast<ThreadStart*>(p);
    VTMem_Free(p);
    s.start(s.arg);
    return nullptr;
}

}  // namespace

HANDLE CreateEvent(void* /*attributes*/, BOOL manualReset, BOOL initialState,
                   const char* /*name*/) {
    HANDLE h = NewHandle(VT_HANDLE_EVENT);
    if (h == nullptr) return nullptr;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_PRIVATE);
    // Without this clock setting, pthread_cond_timedwait would compare monotonic deadlines against
    // the wall clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&h->condition, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        VTMem_Free(h);
        return nullptr;
    }
    if (pthread_mutex_init(&h->mutex, nullptr) != 0) {
        pthread_cond_destroy(&h->condition);
        VTMem_Free(h);
        return nullptr;
    }
    h->signalled = initialState ? 1 : 0;
    h->manualReset = manualReset ? 1 : 0;
    return h;
}

BOOL SetEvent(HANDLE h) {
    if (!IsKind(h, VT_HANDLE_EVENT)) return 0;
    pthread_mutex_lock(&h->mutex);
    // An event that is already signalled needs no broadcast.
    if (h->signalled) {
        pthread_mutex_unlock(&h->mutex);
        return 1;
    }
    h->signalled = 1;
    pthread_mutex_unlock(&h->mutex);
    // The broadcast wakes every waiter. For an auto-reset event only the first to relock passes;
    // the rest see the cleared flag and wait again.
    pthread_cond_broadcast(&h->condition);
    return 1;
}

BOOL ResetEvent(HANDLE h) {
    if (!IsKind(h, VT_HANDLE_EVENT)) return 0;
    pthread_mutex_lock(&h->mutex);
    h->signalled = 0;
    pthread_mutex_unlock(&h->mutex);
    return 1;
}

DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs) {
    if (IsKind(h, VT_HANDLE_THREAD)) {
        // A joined thread cannot be joined again; that would be undefined, not a wait.
        if (h->joined) return WAIT_FAILED;
        // The join blocks without limit; timeoutMs is not used for threads.
        if (pthread_join(h->thread, nullptr) != 0) return WAIT_FAILED;
        h->joined = 1;
        return WAIT_OBJECT_0;
    }
    // Any other kind, files and searches included, fails at once.
    if (!IsKind(h, VT_HANDLE_EVENT)) return WAIT_FAILED;
    return WaitForEvent(h, timeoutMs);
}

HANDLE _beginthreadex(void* /*security*/, unsigned /*stackSize*/, VT_THREAD_START start, void* arg,
                      unsigned /*initFlag*/, unsigned* /*threadId*/) {
    if (start == nullptr) return nullptr;
    HANDLE h = NewHandle(VT_HANDLE_THREAD);
    auto* s = static_cast<ThreadStart*>(VTMem_Allocate(sizeof(ThreadStart)));
    if (h == nullptr || s == nullptr) {
        // Freeing null is a no-op, so one cleanup covers either allocation failing.
        VTMem_Free(h);
        VTMem_Free(s);
        return nullptr;
    }
    *s = ThreadStart{start, arg};
    // Once the thread starts, ThreadMain owns `s`.
    if (pthread_create(&h->thread, nullptr, ThreadMain, s) != 0) {
        VTMem_Free(s);
        VTMem_Free(h);
        return nullptr;
    }
    return h;
}

void _endthreadex(unsigned /*code*/) {}

BOOL CloseHandle(HANDLE h) {
    if (h == nullptr) return 0;
    switch (h->kind) {
        case VT_HANDLE_FILE:
            if (h->descriptor >= 0) close(h->descriptor);
            break;
        case VT_HANDLE_THREAD:
            // Detaching lets the system reclaim the thread when it ends; the thread itself keeps
            // running.
            if (!h->joined) pthread_detach(h->thread);
            break;
        case VT_HANDLE_EVENT:
            pthread_mutex_destroy(&h->mutex);
            pthread_cond_destroy(&h->condition);
            break;
        case VT_HANDLE_SEARCH:
            // Belongs to FindClose; closing the stream here still keeps it from leaking.
            if (h->directoryStream != nullptr) closedir(static_cast<DIR*>(h->directoryStream));
            break;
        default:
            break;
    }
    // The record is freed for every kind, unknown kinds included.
    VTMem_Free(h);
    return 1;
}
