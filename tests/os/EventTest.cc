// Events, waits, threads, locks, counters and the last error.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/os/OS.h"

namespace {

// Shared by all three worker threads: the event they wait on and the count each one bumps once
// released.
struct Waiter {
    HANDLE event;
    std::atomic<int>* released;
};

// Thread body: only a successful wait counts, and notify_all wakes AwaitCount on the main thread.
unsigned WaitThenCount(void* p) {
    auto* w = static_cast<Waiter*>(p);
    if (WaitForSingleObject(w->event, INFINITE) == WAIT_OBJECT_0) {
        w->released->fetch_add(1);
        w->released->notify_all();
    }
    return 0;
}

// Blocks until the counter reaches atLeast. Atomic wait returns only once the value differs from
// v, and the loop rereads it, so an early wake just waits again.
void AwaitCount(std::atomic<int>& counter, int atLeast) {
    for (int v = counter.load(); v < atLeast; v = counter.load()) counter.wait(v);
}

// Three threads wait on one auto-reset event. Each SetEvent must free exactly one of them, so
// after round n the count is exactly n and the release has already reset the event.
TEST(EventTest, AutoResetSetReleasesOneWaiterOfThree) {
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE);
    ASSERT_NE(event, nullptr);
    std::atomic<int> released{0};
    Waiter waiter{event, &released};
    std::vector<HANDLE> threads;
    for (int i = 0; i < 3; ++i) {
        HANDLE t = _beginthreadex(nullptr, 0, WaitThenCount, &waiter);
        ASSERT_NE(t, nullptr);
        threads.push_back(t);
    }
    for (int round = 1; round <= 3; ++round) {
        EXPECT_EQ(SetEvent(event), 1);
        AwaitCount(released, round);
        // The one released waiter consumed the signal; the others still wait.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_EQ(released.load(), round);
    }
    // By round three every thread has returned, so the infinite waits join them before their
    // handles are closed.
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(CloseHandle(t), 1);
    }
    CloseHandle(event);
}

// Each case gives the event's creation flags and the results of two successive waits, showing
// whether a successful wait consumes the signal.
struct WaitCase {
    const char* name;
    BOOL manualReset;
    BOOL initialState;
    DWORD firstWait;   // wait with time-out 0
    DWORD secondWait;  // the next wait with time-out 10 ms
};

class EventWaitTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(EventWaitTest, StateAfterWaits) {
    const WaitCase& c = GetParam();
    HANDLE event = CreateEvent(nullptr, c.manualReset, c.initialState);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.firstWait);
    EXPECT_EQ(WaitForSingleObject(event, 10), c.secondWait);
    CloseHandle(event);
}

// The lambda turns each case's name field into the test name.
INSTANTIATE_TEST_SUITE_P(
    Events, EventWaitTest,
    ::testing::Values(WaitCase{"AutoSetIsConsumed", FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
                      WaitCase{"AutoClearTimesOut", FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
                      WaitCase{"ManualSetStaysSet", TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
                      WaitCase{"ManualClearTimesOut", TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

// A manual-reset event stays signalled through any number of waits; only ResetEvent clears it.
TEST(EventTest, ManualResetReleasesEveryWaitUntilReset) {
    HANDLE event = CreateEvent(nullptr, TRUE, FALSE);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(SetEvent(event), 1);
    EXPECT_EQ(SetEvent(event), 1);  // already set: no change
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ResetEvent(event), 1);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

// Event calls check the kind of handle: given a file handle or null, the wait returns WAIT_FAILED
// and SetEvent or ResetEvent return 0.
TEST(EventTest, EventCallsIgnoreOtherHandles) {
    HANDLE file = CreateFile("/dev/null", VT_ACCESS_READ, 0, nullptr, VT_OPEN_EXISTING);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(SetEvent(file), 0);
    EXPECT_EQ(ResetEvent(file), 0);
    EXPECT_EQ(SetEvent(nullptr), 0);
    CloseHandle(file);
}

unsigned StoreFortyTwo(void* p) {
    static_cast<std::atomic<int>*>(p)->store(42);
    return 0;
}

// For a thread handle the wait joins the thread whatever the time-out, so the store is already
// visible. A second wait fails because the thread was joined, CloseHandle still succeeds, and a
// null start routine makes _beginthreadex return null.
TEST(ThreadTest, WaitJoinsOnceAndCloseAfterJoinIsSafe) {
    std::atomic<int> value{0};
    HANDLE t = _beginthreadex(nullptr, 0, StoreFortyTwo, &value);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // time-out ignored for threads
    EXPECT_EQ(value.load(), 42);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_FAILED);  // already joined
    EXPECT_EQ(CloseHandle(t), 1);
    EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr), nullptr);
}

// The thread is still blocked on gate when its handle is closed; gate opens only after the close,
// and done being set proves the thread ran on.
TEST(ThreadTest, ClosingDetachesARunningThread) {
    HANDLE gate = CreateEvent(nullptr, TRUE, FALSE);
    HANDLE done = CreateEvent(nullptr, TRUE, FALSE);
    // pair lives in this stack frame; waiting for done before returning keeps it valid for as long
    // as the thread reads it.
    struct Pair {
        HANDLE gate, done;
    } pair{gate, done};
    HANDLE t = _beginthreadex(
        nullptr, 0,
        [](void* p) -> unsigned {
            auto* pr = static_cast<Pair*>(p);
            WaitForSingleObject(pr->gate, INFINITE);
            SetEvent(pr->done);
            return 0;
        },
        &pair);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(CloseHandle(t), 1);  // the thread runs on
    SetEvent(gate);
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
    CloseHandle(gate);
    CloseHandle(done);
}

// One thread may take the lock twice and needs one unlock per take. The counter calls return the
// new value and go below zero.
TEST(LockTest, RecursiveLockAndCounters) {
    VTLOCK lock = VTLock_Create();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(VTLock_Lock(lock), 0);
    EXPECT_EQ(VTLock_Lock(lock), 0);  // same thread again
    EXPECT_EQ(VTLock_Unlock(lock), 0);
    EXPECT_EQ(VTLock_Unlock(lock), 0);
    VTLock_Destroy(lock);

    LONG counter = 0;
    EXPECT_EQ(InterlockedIncrement(&counter), 1);
    EXPECT_EQ(InterlockedDecrement(&counter), 0);
    EXPECT_EQ(InterlockedDecrement(&counter), -1);
}

// Two threads each add 20000 with no other locking, and a total of exactly 40000 shows no
// increment was lost. counter is static so that the captureless lambda, which converts to a plain
// function pointer, can reach it.
TEST(LockTest, CountersAreAtomicAcrossThreads) {
    constexpr int kPerThread = 20000;
    static LONG counter;
    counter = 0;
    auto bump = [](void*) -> unsigned {
        for (int i = 0; i < kPerThread; ++i) InterlockedIncrement(&counter);
        return 0;
    };
    HANDLE a = _beginthreadex(nullptr, 0, bump, nullptr);
    HANDLE b = _beginthreadex(nullptr, 0, bump, nullptr);
    WaitForSingleObject(a, INFINITE);
    WaitForSingleObject(b, INFINITE);
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(counter, 2 * kPerThread);
}

// Each thread sets a different code. The worker reads back only its own, and the main thread's
// value survives the worker's SetLastError.
TEST(LastErrorTest, EachThreadKeepsItsOwn) {
    SetLastError(ERROR_DISK_FULL);
    std::atomic<DWORD> seen{0};
    HANDLE t = _beginthreadex(
        nullptr, 0,
        [](void* p) -> unsigned {
            auto* s = static_cast<std::atomic<DWORD>*>(p);
            SetLastError(ERROR_SHARING_VIOLATION);
            s->store(GetLastError());
            return 0;
        },
        &seen);
    ASSERT_NE(t, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(seen.load(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

}  // namespace
