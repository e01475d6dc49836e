// The async queue: a bounded hand-off of uploads from the pass, and de-duplicated folder jobs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "SchedTestSupport.h"
#include "core/scheduler/AsyncTaskQueue.h"
#include "core/scheduler/Scheduler.h"
#include "core/scheduler/SchedulerState.h"

namespace vt::test {
namespace {

// Holds async handlers until opened.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return open; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> g(m);
            open = true;
        }
        cv.notify_all();
    }
};

Gate gGate;
std::mutex gSeenLock;
std::multiset<std::string> gAsyncSeen;
std::multiset<std::string> gRunSeen;
std::atomic<int64_t> gMaxHeld{0};
std::atomic<int64_t> gHeldAtSyncRun{-1};

void NoteHeld() {
    int64_t held = VTTS_GetPendingSubTaskCount();
    int64_t prev = gMaxHeld.load();
    while (held > prev && !gMaxHeld.compare_exchange_weak(prev, held)) {
    }
}

VTTSOutcome GatedUpload(const VTTSSubTaskItem* it) {
    if (it->stage == VTTS_STAGE_PREPARE) return VTTS_OUTCOME_SUCCESS;
    NoteHeld();
    std::lock_guard<std::mutex> g(gSeenLock);
    if (it->stage == VTTS_STAGE_RUN) {
        gRunSeen.insert(it->para1);
        if (gHeldAtSyncRun < 0) gHeldAtSyncRun = VTTS_GetPendingSubTaskCount();
        gGate.Open();  // the queue stayed full long enough; let the workers go on
        return VTTS_OUTCOME_SUCCESS;
    }
    gAsyncSeen.insert(it->para1);
    return VTTS_OUTCOME_SUCCESS;
}

// Single worker: "/block" holds it until the gate opens, "/end" marks the last job.
Gate gBlocking;
Gate gRelease;
Gate gEnded;
VTTSOutcome FolderJob(const VTTSSubTaskItem* it) {
    std::string p = it->para1;
    if (p == "/block") {
        gBlocking.Open();
        gRelease.Wait();
    }
    {
        std::lock_guard<std::mutex> g(gSeenLock);
        gAsyncSeen.insert(std::string(it->type) + " " + p);
    }
    if (p == "/end") gEnded.Open();
    return VTTS_OUTCOME_DONE;
}

class AsyncQueue : public SchedFixture {
protected:
    void StartQueue(DWORD workers) {
        vt::sched::TheAsyncQueue().Start(workers, &vt::sched::TheScheduler()->SubTasks());
    }
};

VTTSOutcome BlockingUpload(const VTTSSubTaskItem* it) {
    if (it->stage == VTTS_STAGE_ASYNC) {
        NoteHeld();
        gGate.Wait();
    }
    return GatedUpload(it);
}

TEST_F(AsyncQueue, HoldsAtMostTenUploadsAndThePassTakesOverWhenFull) {
    constexpr int kUploads = 25;
    VTTS_RegisterHandler("PUT", &BlockingUpload);
    StartQueue(5);
    for (int i = 0; i < kUploads; ++i) {
        std::string p = "/u" + std::to_string(i);
        ASSERT_EQ(VTTS_AddDefaultTask("PUT", p.c_str(), nullptr, nullptr), 1);
    }
    EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    // Five running and five waiting filled the queue; the pass uploaded the next one itself.
    EXPECT_EQ(gHeldAtSyncRun, vt::sched::kAsyncQueueMaxSubTasks);
    EXPECT_LE(gMaxHeld, vt::sched::kAsyncQueueMaxSubTasks);
    EXPECT_EQ(VTTS_GetPendingSubTaskCount(), 0);
    std::lock_guard<std::mutex> g(gSeenLock);
    EXPECT_FALSE(gRunSeen.empty());
    std::multiset<std::string> all = gAsyncSeen;
    all.insert(gRunSeen.begin(), gRunSeen.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kUploads));
    for (int i = 0; i < kUploads; ++i) EXPECT_EQ(all.count("/u" + std::to_string(i)), 1u);
    EXPECT_TRUE(Tasks().empty());
}

std::atomic<int> gQuickUploads{0};
VTTSOutcome QuickUpload(const VTTSSubTaskItem* it) {
    if (it->stage == VTTS_STAGE_ASYNC) ++gQuickUploads;
    if (it->stage == VTTS_STAGE_RUN) gRunSeen.insert(it->para1);
    return VTTS_OUTCOME_SUCCESS;
}

// Many uploads through one worker: a pass that finds the queue full goes on as soon as the worker
// settles an item, and the pass ends as soon as the queue drains, however long the intervals
// that bound those waits are. (Sleeping the intervals would take a minute here.)
TEST_F(AsyncQueue, FullQueueHandsOverAsSoonAsASlotFrees) {
    constexpr int kUploads = 40;
    constexpr auto kLimit = std::chrono::seconds(20);
    VTTSTimings t = VTTS_GetTimings();
    t.asyncOfferSleepMs = 2000;
    t.asyncOfferAttempts = 30;
    t.drainPollMs = 60000;
    VTTS_SetTimings(&t);
    {
        std::lock_guard<std::mutex> g(gSeenLock);
        gRunSeen.clear();
    }
    VTTS_RegisterHandler("PUT", &QuickUpload);
    StartQueue(1);
    for (int i = 0; i < kUploads; ++i) {
        std::string p = "/q" + std::to_string(i);
        ASSERT_EQ(VTTS_AddDefaultTask("PUT", p.c_str(), nullptr, nullptr), 1);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);
    EXPECT_EQ(gQuickUploads.load(), kUploads);  // every one by the worker, none by the pass
    EXPECT_TRUE(gRunSeen.empty());
    EXPECT_EQ(VTTS_GetPendingSubTaskCount(), 0);
    EXPECT_TRUE(Tasks().empty());
}

TEST_F(AsyncQueue, FolderJobWaitingTwiceRunsOnce) {
    {
        // Earlier tests of this binary leave their uploads here.
        std::lock_guard<std::mutex> g(gSeenLock);
        gAsyncSeen.clear();
    }
    VTTS_RegisterHandler("DIR", &FolderJob);
    VTTS_RegisterHandler("FINDERPRELOAD", &FolderJob);
    VTTS_AddAsyncTask("DIR", "/early", nullptr, nullptr);  // not started yet: dropped
    StartQueue(1);
    VTTS_AddAsyncTask("DIR", "/block", nullptr, nullptr);
    gBlocking.Wait();
    VTTS_AddAsyncTask("DIR", "/a", nullptr, nullptr);
    VTTS_AddAsyncTask("dir", "/A", nullptr, nullptr);
    VTTS_AddAsyncTask("DIR", "/b", nullptr, nullptr);
    VTTS_AddAsyncTask("FINDERPRELOAD", "/a", nullptr, nullptr);
    VTTS_AddAsyncTask("DIR", "/end", nullptr, nullptr);
    gRelease.Open();
    gEnded.Wait();
    std::lock_guard<std::mutex> g(gSeenLock);
    EXPECT_EQ(gAsyncSeen, (std::multiset<std::string>{"DIR /block", "DIR /a", "DIR /b",
                                                      "FINDERPRELOAD /a", "DIR /end"}));
}

}  // namespace
}  // namespace vt::test
