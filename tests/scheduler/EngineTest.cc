// Running tasks: states after success, failure, pause and delete; parked failures; the limit of
// consecutive failures; the default task's counters; delayed-write uploads.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "SchedTestSupport.h"
#include "core/scheduler/Scheduler.h"
#include "core/scheduler/SchedulerState.h"

namespace vt::test {
namespace {

using vt::sched::TheScheduler;

// Shared by all the handlers below and reset in SetUp. Each counts one call per invocation.
std::atomic<int> gCalls{0};
std::atomic<int> gSucceedAt{0};  // 1-based call that succeeds; 0: every call fails
std::atomic<bool> gPauseOnFirst{false};
std::atomic<bool> gDeleteOnFirst{false};

VTTSOutcome Succeed(const VTTSSubTaskItem*) {
    ++gCalls;
    return VTTS_OUTCOME_SUCCESS;
}

// Succeeds only on the call whose number equals gSucceedAt. With gSucceedAt 3, the third call
// succeeds and all others fail.
VTTSOutcome Fail(const VTTSSubTaskItem*) {
    int n = ++gCalls;
    return n == gSucceedAt ? VTTS_OUTCOME_SUCCESS : VTTS_OUTCOME_FAILURE;
}

// On the first call only, it pauses or deletes the task that owns the row, from inside the
// handler, and still reports success. The tests then check that the run stops after that row.
VTTSOutcome InterruptOnFirst(const VTTSSubTaskItem* it) {
    if (++gCalls == 1) {
        if (gPauseOnFirst) VTTS_PauseTask(it->taskId);
        if (gDeleteOnFirst) TheScheduler()->DeletePendingTask(it->taskId);
    }
    return VTTS_OUTCOME_SUCCESS;
}

// These globals outlive each test, so SetUp resets them after the base fixture has prepared the
// scheduler.
class Engine : public SchedFixture {
protected:
    void SetUp() override {
        SchedFixture::SetUp();
        gCalls = 0;
        gSucceedAt = 0;
        gPauseOnFirst = false;
        gDeleteOnFirst = false;
    }
    // Formats a millisecond time the way the task table's StartTime text is written, so expected
    // start times can be compared as strings.
    std::string LocalText(uint64_t ms) { return vt::sched::LocalTimeText(ms); }
};

TEST_F(Engine, SuccessDeletesTheSystemTaskAndItsFile) {
    VTTS_RegisterHandler("MKCOL", &Succeed);
    ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", "/a", nullptr, nullptr), 1);
    ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", "/b", nullptr, nullptr), 1);
    // The id is taken before the pass, because a successful pass deletes the task.
    std::string first = Task(VTTS_DEFAULT_TASK).id;
    EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    EXPECT_EQ(gCalls, 2);
    EXPECT_TRUE(Tasks().empty());
    EXPECT_FALSE(std::filesystem::exists(SchedulerFolder() + "/" + first + ".db"));
    // total and left start at 9, so the check shows that the call really wrote 0 for a missing
    // task.
    DWORD state = 0, total = 9, left = 9;
    VTTS_GetDefaultTaskState(&state, nullptr, &total, &left, nullptr, nullptr, nullptr);
    EXPECT_EQ(state, VTTS_TASK_MISSING);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(left, 0u);
    // The next sub-task recreates the task under a new id.
    ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", "/c", nullptr, nullptr), 1);
    std::string second = Task(VTTS_DEFAULT_TASK).id;
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
}

TEST_F(Engine, FailureRetriesAfterTheTimeoutThenParksThenWaitsLong) {
    VTTS_RegisterHandler("MKCOL", &Fail);
    ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", "/a", nullptr, nullptr), 1);
    EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    EXPECT_EQ(gCalls, 5);  // five passes, each retrying the failed row
    TaskRow t = Task(VTTS_DEFAULT_TASK);
    EXPECT_EQ(t.state, static_cast<int>(VTTS_TASK_FAILED));
    // After five failing passes, the task is failed and due again 120 seconds later.
    EXPECT_EQ(t.startTime, LocalText(FakeClock() + 120 * 1000));
    EXPECT_EQ(DefaultRows().at(0).state, static_cast<int>(VTTS_SUB_FAILED));

    // At 119 seconds the task is not due. At 120 it runs once more, and that retry is the sixth
    // call.
    AdvanceSeconds(119);
    EXPECT_EQ(VTTS_ProcessDueTasks(), 0);
    AdvanceSeconds(1);
    EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    // A retry that changed nothing parks the failure and waits half an hour.
    EXPECT_EQ(gCalls, 6);
    EXPECT_EQ(DefaultRows().at(0).state, static_cast<int>(VTTS_SUB_PARKED));
    t = Task(VTTS_DEFAULT_TASK);
    EXPECT_EQ(t.state, static_cast<int>(VTTS_TASK_FAILED));
    EXPECT_EQ(t.startTime, LocalText(FakeClock() + 1800 * 1000));
}

// Only a retry that changed nothing parks: when some rows of a retry succeed, the others
// stay failed and come back after the short time-out.
TEST_F(Engine, RetryWithSomeSuccessKeepsTheRestOnTheShortRetry) {
    VTTS_RegisterHandler("MKCOL", &Fail);
    ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", "/a", nullptr, nullptr), 1);
    ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", "/b", nullptr, nullptr), 1);
    EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    ASSERT_EQ(DefaultRows().size(), 2u);

    // Counts from whatever the first pass used, so only the next call succeeds.
    gSucceedAt = gCalls + 1;  // the retry's first row succeeds, the other keeps failing
    AdvanceSeconds(120);
    EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    const std::vector<SubRow> rows = DefaultRows();
    // The row that succeeded is gone. The other stays FAILED instead of PARKED, because the retry
    // did change something.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, static_cast<int>(VTTS_SUB_FAILED));
    TaskRow t = Task(VTTS_DEFAULT_TASK);
    EXPECT_EQ(t.state, static_cast<int>(VTTS_TASK_FAILED));
    EXPECT_EQ(t.startTime, LocalText(FakeClock() + 120 * 1000));
}

// A parked row is retried only when a pass falls on a minute that is a multiple of five. Otherwise
// the pass runs but leaves the row alone.
TEST_F(Engine, ParkedFailuresAreRetriedOnlyOnAFiveMinuteMark) {
    const struct {
        int64_t minuteOffset;  // from the base minute, which is one past a multiple of five
        int callsAfter;
    } cases[] = {{33, 6}, {64, 7}};  // each run moves the next start 30 minutes on
    VTTS_RegisterHandler("MKCOL", &Fail);
    ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", "/a", nullptr, nullptr), 1);
    VTTS_ProcessDueTasks();
    AdvanceSeconds(120);
    VTTS_ProcessDueTasks();
    ASSERT_EQ(gCalls, 6);
    ASSERT_EQ(DefaultRows().at(0).state, static_cast<int>(VTTS_SUB_PARKED));
    // Trace: parking happened at minute 2 with a next start at 32. At minute 33 (base + 33 is one
    // short of a mark), the pass runs but makes no call, so calls stay at 6, and it moves the next
    // start to minute 63. Minute 64 lands on a mark, so the row is retried, and the call count
    // reaches 7.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minuteOffset);
        gFakeNow = kBaseTimeMs + static_cast<uint64_t>(c.minuteOffset) * kMinuteMs;
        EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
        EXPECT_EQ(gCalls, c.callsAfter);
    }
}

// When the service answers again, parked failures and failures waiting for their retry time go
// at once instead of after half an hour (or the retry time-out); a paused task stays paused and
// a task without failures is not started.
TEST_F(Engine, FailedWorkGoesAtOnceWhenTheServiceIsReachableAgain) {
    VTTS_RegisterHandler("MKCOL", &Fail);
    // With no task at all, there is nothing to reschedule, so the call returns 0.
    EXPECT_EQ(VTTS_RetryFailedWork(), 0);  // no task at all
    ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", "/a", nullptr, nullptr), 1);
    VTTS_ProcessDueTasks();
    AdvanceSeconds(120);
    VTTS_ProcessDueTasks();
    ASSERT_EQ(DefaultRows().at(0).state, static_cast<int>(VTTS_SUB_PARKED));
    ASSERT_EQ(gCalls, 6);

    AdvanceSeconds(60);  // not on a five-minute mark, and long before the half hour
    EXPECT_EQ(VTTS_ProcessDueTasks(), 0);
    gSucceedAt = gCalls + 1;
    // Returns 1 because it made the parked task due now. The next pass then retries the row even
    // though it is off the mark.
    EXPECT_EQ(VTTS_RetryFailedWork(), 1);
    EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    EXPECT_EQ(gCalls, 7);
    EXPECT_TRUE(DefaultRows().empty());
    EXPECT_EQ(VTTS_RetryFailedWork(), 0);  // nothing failed is left

    // A row waiting for the short retry goes at once as well.
    gSucceedAt = 0;
    ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", "/b", nullptr, nullptr), 1);
    VTTS_ProcessDueTasks();
    // All calls fail again, so after the first pass the row waits FAILED for its 120-second retry.
    ASSERT_EQ(DefaultRows().at(0).state, static_cast<int>(VTTS_SUB_FAILED));
    const int before = gCalls;
    // Before RetryFailedWork, the failed row is not yet due.
    EXPECT_EQ(VTTS_ProcessDueTasks(), 0);
    EXPECT_EQ(VTTS_RetryFailedWork(), 1);
    EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    EXPECT_GT(gCalls, before);

    // The user's pause wins.
    VTTS_PauseDefaultTask();
    EXPECT_EQ(VTTS_RetryFailedWork(), 0);
    EXPECT_EQ(Task(VTTS_DEFAULT_TASK).state, static_cast<int>(VTTS_TASK_PAUSED));
}

TEST_F(Engine, PausedTaskWaitsUntilStarted) {
    VTTS_RegisterHandler("MKCOL", &Succeed);
    ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", "/a", nullptr, nullptr), 1);
    VTTS_PauseDefaultTask();
    EXPECT_EQ(Task(VTTS_DEFAULT_TASK).state, static_cast<int>(VTTS_TASK_PAUSED));
    // Queuing into a paused task keeps it paused.
    ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", "/b", nullptr, nullptr), 1);
    // A paused task is skipped by the pass (return 0), and no handler is called.
    EXPECT_EQ(VTTS_ProcessDueTasks(), 0);
    EXPECT_EQ(gCalls, 0);
    VTTS_StartDefaultTask();
    EXPECT_EQ(Task(VTTS_DEFAULT_TASK).state, static_cast<int>(VTTS_TASK_SCHEDULED));
    EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    EXPECT_EQ(gCalls, 2);
}

TEST_F(Engine, PauseOrDeleteDuringARunStopsIt) {
    const struct {
        const char* name;
        bool pause;
        int stateAfter;
        size_t rowsAfter;
    } cases[] = {{"pause", true, static_cast<int>(VTTS_TASK_PAUSED), 2}, {"delete", false, -1, 0}};
    VTTS_RegisterHandler("MKCOL", &InterruptOnFirst);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gCalls = 0;
        gPauseOnFirst = c.pause;
        gDeleteOnFirst = !c.pause;
        for (const char* p : {"/a", "/b", "/c"})
            ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", p, nullptr, nullptr), 1);
        std::string id = Task(VTTS_DEFAULT_TASK).id;
        EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
        // The run stops right after the first row's handler, whether the task was paused or
        // deleted.
        EXPECT_EQ(gCalls, 1);
        EXPECT_EQ(Task(VTTS_DEFAULT_TASK).state, c.stateAfter);
        EXPECT_EQ(SubTasks(id).size(), c.rowsAfter);
        // Rows left after a pause are back in state 0, ready to run again.
        for (const SubRow& r : SubTasks(id)) EXPECT_EQ(r.state, 0);
        EXPECT_EQ(std::filesystem::exists(SchedulerFolder() + "/" + id + ".db"), c.pause);
        // The paused task still holds "/b" and "/c". Without deleting it, the next round's adds of
        // those paths would be refused.
        if (c.pause) TheScheduler()->DeletePendingTask(id);
    }
}

// A pass stops after 1000 consecutive failures. With all calls failing, it makes exactly 1000
// calls. When call 500 succeeds, the count restarts and all 1005 rows run. failureCount then
// reports the 505 failures after that success, not all 1004.
TEST_F(Engine, ConsecutiveFailuresEndAPassAndASuccessResetsTheCount) {
    constexpr int kRows = 1005;
    const struct {
        int succeedAt;
        int calls;
        uint64_t failureCount;
    } cases[] = {{0, 1000, 1000}, {500, kRows, kRows - 500}};
    VTTS_RegisterHandler("DELETE", &Fail);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.succeedAt);
        gCalls = 0;
        gSucceedAt = c.succeedAt;
        // The public add creates the default task. The other 1004 rows are written straight into
        // its sub-task store in one transaction.
        ASSERT_EQ(VTTS_AddDefaultTask("DELETE", "/d0", nullptr, nullptr), 1);
        auto info = TheScheduler()->GetTaskByName(VTTS_DEFAULT_TASK, true);
        ASSERT_TRUE(info);
        auto w = TheScheduler()->SubTasks().GetSubTaskDB(info->TaskId);
        w->BeginTrans();
        for (int i = 1; i < kRows; ++i) {
            std::string p = "/d" + std::to_string(i);
            ASSERT_TRUE(w->AddSubTaskItem("DELETE", p.c_str(), nullptr, nullptr,
                                          w->AllocateNextIndex(), 0, false, false, 0));
        }
        w->EndTrans();
        // The list walk is called directly here, so the task is put into the running state by hand
        // first. The last argument, 1000, is where the all-failing case stops.
        TheScheduler()->SetTaskState(info->TaskId, VTTS_TASK_RUNNING, true);
        bool hadFailure = false;
        uint64_t failureCount = 0;
        EXPECT_EQ(TheScheduler()->ProcessThroughSubTaskList(*info, info->RunGuid, false,
                                                            &hadFailure, &failureCount, 1000),
                  1);
        EXPECT_EQ(gCalls, c.calls);
        EXPECT_EQ(failureCount, c.failureCount);
        EXPECT_TRUE(hadFailure);
        // Removes the task, so the next case starts from a freshly created one.
        TheScheduler()->DeletePendingTask(info->TaskId);
    }
}

TEST_F(Engine, DefaultTaskCounters) {
    VTTS_RegisterHandler("MKCOL", &Succeed);
    for (const char* p : {"/a", "/b", "/c"})
        ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", p, nullptr, nullptr), 1);
    DWORD state = 9, total = 0, left = 0;
    VTTS_GetDefaultTaskState(&state, nullptr, &total, &left, nullptr, nullptr, nullptr);
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(left, 3u);
    unsigned int syncState = 9;
    unsigned long long syncTotal = 0;
    ASSERT_EQ(VTTS_GetSyncStatusInput(&syncState, &syncTotal), 1);
    EXPECT_EQ(syncTotal, 3u);

    // Deletes the row stored as index 2, "/b".
    ASSERT_EQ(VTTS_DeleteSubTask(Task(VTTS_DEFAULT_TASK).id.c_str(), 2), 1);
    VTTS_GetDefaultTaskState(&state, nullptr, &total, &left, nullptr, nullptr, nullptr);
    // After the delete, total still reports 3 and only left drops.
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(left, 2u);

    DWORD pending = 0, inProgress = 9, failed = 9, completed = 9;
    // StateEx counts the rows again: 2 in total, both pending.
    ASSERT_EQ(VTTS_GetDefaultTaskStateEx(&state, nullptr, &total, &pending, &inProgress, &failed,
                                         &completed),
              1);
    EXPECT_EQ(state, VTTS_TASK_SCHEDULED);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(pending, 2u);
    EXPECT_EQ(inProgress + failed + completed, 0u);
    char* list = VTTS_EnumTasks();
    ASSERT_NE(list, nullptr);
    // The listing line is tab-separated: id, name and description, then numbers that include the
    // two remaining rows.
    EXPECT_EQ(std::string(list), Task(VTTS_DEFAULT_TASK).id +
                                     "\tSystem Default Task\tSystem Default Task\t0\t2\t2\t0\t0\n");
    VTMem_Free(list);
    // After those recounting calls, the plain query reports a total of 2 as well.
    VTTS_GetDefaultTaskState(&state, nullptr, &total, &left, nullptr, nullptr, nullptr);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(left, 2u);

    EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    VTTS_GetDefaultTaskState(&state, nullptr, &total, &left, nullptr, nullptr, nullptr);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(left, 0u);
    // StateEx returns 0 once the task is gone.
    EXPECT_EQ(
        VTTS_GetDefaultTaskStateEx(&state, nullptr, &total, nullptr, nullptr, nullptr, nullptr), 0);
}

// Tasks other than the system tasks settle according to their schedule.
TEST_F(Engine, SucceededTaskSettlesBySchedule) {
    const struct {
        const char* name;
        uint64_t type;
        uint64_t flags;
        uint8_t repeating;
        bool keep;
        int stateAfter;
    } cases[] = {
        {"kept", 0, VTTS_FLAG_SUBTASKS_ADDED, 0, true, static_cast<int>(VTTS_TASK_COMPLETED)},
        {"rewound", 0, VTTS_FLAG_SUBTASKS_ADDED | VTTS_FLAG_REWIND_ON_DONE, 0, false,
         static_cast<int>(VTTS_TASK_COMPLETED)},
        {"runOnce", VTTS_SCHED_RUN_ONCE, VTTS_FLAG_SUBTASKS_ADDED, 0, true, -1},
        {"neverKept", 0, VTTS_FLAG_SUBTASKS_ADDED | 8, 0, true, -1},
        {"notKept", 0, VTTS_FLAG_SUBTASKS_ADDED, 0, false, -1},
        {"repeating", 0, VTTS_FLAG_SUBTASKS_ADDED, 1, true, static_cast<int>(VTTS_TASK_SCHEDULED)},
    };
    VTTS_RegisterHandler("MKCOL", &Succeed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnSettingChange(nullptr, "KeepCompletedTaskInDB", VT_SETTING_STRING,
                        c.keep ? "true" : "false");
        // Zero-initialized, so every schedule field not set below is 0.
        _SCHINFO si{};
        si.ScheduleType = c.type;
        si.Flags = c.flags;
        si.Repeating = c.repeating;
        // Starting now makes the task due on the next pass.
        si.StartTime = FakeClock();
        strcpy(si.DisplayName, c.name);
        std::string id;
        ASSERT_EQ(TheScheduler()->ScheduleTaskNoTrans("h", c.name, "", si, "", &id), 0u);
        auto w = TheScheduler()->SubTasks().GetSubTaskDB(id);
        ASSERT_TRUE(w->AddSubTaskItem("MKCOL", "/x", nullptr, nullptr, w->AllocateNextIndex(), 0,
                                      true, false, 0));
        gCalls = 0;
        EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
        EXPECT_EQ(gCalls, 1);
        EXPECT_EQ(Task(c.name).state, c.stateAfter);
        // Kept tasks are deleted, so the next case's pass runs only its own task.
        if (c.stateAfter >= 0) TheScheduler()->DeletePendingTask(id);
    }
    // Only the repeating task's run is logged.
    std::vector<std::string> log;
    Query(SchedulerFolder() + "/processlog.db",
          "SELECT TaskName, StopReason, TotalTask, FailedTask, ProcessTask, TaskType FROM "
          "TaskProcessLog",
          [&](sqlite3_stmt* s) {
              log.push_back(Text(s, 0) + " " + Text(s, 1) + " " + Text(s, 2) + " " + Text(s, 3) +
                            " " + Text(s, 4) + " " + Text(s, 5));
          });
    // The log row reads: name, stop reason, then the counts of one total row, no failures and one
    // processed row, and type 0.
    EXPECT_EQ(log, std::vector<std::string>{"repeating Completed 1 0 1 0"});
}

std::mutex gRunLock;
std::condition_variable gRunCv;
int gRunCount = 0;
// The prepare stage is ignored, so only a real run is counted and signalled to the waiting test.
VTTSOutcome SignalRun(const VTTSSubTaskItem* it) {
    if (it->stage == VTTS_STAGE_PREPARE) return VTTS_OUTCOME_SUCCESS;
    std::lock_guard<std::mutex> g(gRunLock);
    ++gRunCount;
    gRunCv.notify_all();
    return VTTS_OUTCOME_SUCCESS;
}

// The product path: the dispatcher thread starts the task once processing starts, and uploads
// go through the async workers.
TEST_F(Engine, DispatcherRunsQueuedWorkOnlyAfterProcessingStarts) {
    VTTS_RegisterHandler("PUT", &SignalRun);
    ASSERT_EQ(VTTS_AddDefaultTask("PUT", "/a", nullptr, nullptr), 1);
    // Gives the dispatcher time to act, to show that queuing alone runs nothing before processing
    // starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> g(gRunLock);
        EXPECT_EQ(gRunCount, 0);
    }
    EXPECT_EQ(VTTS_StartTaskProcess(), 1);
    std::unique_lock<std::mutex> g(gRunLock);
    // Waits up to 60 seconds for exactly one run, without depending on the dispatcher's timing.
    EXPECT_TRUE(gRunCv.wait_for(g, std::chrono::seconds(60), [] { return gRunCount == 1; }));
}

TEST_F(Engine, CurrentTransferShowsTheNameWithoutItsVersionTail) {
    char name[VTTS_TEXT_BUFFER_SIZE] = "";
    uint64_t total = 0, done = 0;
    // Returns 0 while no transfer has been set.
    EXPECT_EQ(VTTS_GetCurrentRunningTask(name, &total, &done), 0);
    VTTS_SetCurrentRunningTask("/f/x.doc@m12", 100, 40);
    ASSERT_EQ(VTTS_GetCurrentRunningTask(name, &total, &done), 1);
    // Both the folder part and the "@m12" tail are stripped.
    EXPECT_STREQ(name, "x.doc");
    EXPECT_EQ(total, 100u);
    EXPECT_EQ(done, 40u);
}

// Records the order of handler calls as "type path", under a lock.
std::mutex gOrderLock;
std::vector<std::string> gOrder;
void Note(const VTTSSubTaskItem* it) {
    std::lock_guard<std::mutex> g(gOrderLock);
    gOrder.push_back(std::string(it->type) + " " + it->para1);
}

// Expands a folder delete into its items, files first, within one transaction.
VTTSOutcome ExpandDelete(const VTTSSubTaskItem* it) {
    Note(it);
    std::string folder = it->para1;
    // The three rows are added inside one transaction, and they run in this pass right after the
    // row that added them.
    VTTS_BeginSubTaskTrans(it->taskId);
    for (const char* name : {"/x", "/y"})
        VTTS_AddTaskSubTask(it->taskId, "DELETE", (folder + name).c_str(), nullptr, nullptr);
    VTTS_AddTaskSubTask(it->taskId, "DELETEFOLDER", folder.c_str(), nullptr, nullptr);
    VTTS_EndSubTaskTrans(it->taskId);
    return VTTS_OUTCOME_DONE;
}

VTTSOutcome NoteSuccess(const VTTSSubTaskItem* it) {
    Note(it);
    return VTTS_OUTCOME_SUCCESS;
}

// A failed folder creation fails what was queued below it, for the next pass.
VTTSOutcome FailFolderOnce(const VTTSSubTaskItem* it) {
    Note(it);
    // static, so only the first MKCOL call in the whole test binary fails.
    static std::atomic<bool> failed{false};
    if (!failed.exchange(true)) {
        // Fails the rows queued below "/new", here the SETFILETIME of "/new/f", so they wait for
        // the next pass instead of running now.
        VTTS_SetChildSubTaskState(it->taskId, it->para1, VTTS_SUB_FAILED);
        return VTTS_OUTCOME_FAILURE;
    }
    return VTTS_OUTCOME_SUCCESS;
}

// Trace: MKCOL /new fails and takes /new/f down with it. CreateDelete /old runs and its three
// expanded rows follow at once. On the retry, MKCOL /new succeeds and SETFILETIME /new/f finally
// runs. All of this happens within one ProcessDueTasks call, and the task ends empty.
TEST_F(Engine, HandlersQueueWorkForTheSamePassAndFailWhatLiesBelow) {
    VTTS_RegisterHandler("CreateDelete", &ExpandDelete);
    VTTS_RegisterHandler("DELETE", &NoteSuccess);
    VTTS_RegisterHandler("DELETEFOLDER", &NoteSuccess);
    VTTS_RegisterHandler("MKCOL", &FailFolderOnce);
    VTTS_RegisterHandler("SETFILETIME", &NoteSuccess);
    ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", "/new", nullptr, nullptr), 1);
    ASSERT_EQ(VTTS_AddDefaultTask("SETFILETIME", "/new/f", "t", nullptr), 1);
    ASSERT_EQ(VTTS_AddDefaultTask("CreateDelete", "/old", nullptr, nullptr), 1);
    EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    EXPECT_TRUE(Tasks().empty());
    std::lock_guard<std::mutex> g(gOrderLock);
    EXPECT_EQ(gOrder, (std::vector<std::string>{"MKCOL /new", "CreateDelete /old", "DELETE /old/x",
                                                "DELETE /old/y", "DELETEFOLDER /old", "MKCOL /new",
                                                "SETFILETIME /new/f"}));
}

std::atomic<int> gUploads{0};
// Counts only the run stage, so each upload is counted once.
VTTSOutcome CountUpload(const VTTSSubTaskItem* it) {
    if (it->stage == VTTS_STAGE_RUN) ++gUploads;
    return VTTS_OUTCOME_SUCCESS;
}

// The engine is not started by the fixture, so the setting can be written before VTTS_Initialize
// reads it.
class DelayedWrite : public SchedFixture {
protected:
    bool StartEngine() override { return false; }
};

TEST_F(DelayedWrite, UploadsOnceFiveMinutesAfterTheFirstAttempt) {
    // The extension ".pst" matches "/mail.PST", so the listed extensions are compared without
    // regard to case.
    VTSettings_SetString("FreqUpdateFile", "[.pst][.ost]");
    ASSERT_EQ(VTTS_Initialize(), 0u);
    VTTS_RegisterHandler("PUT", &CountUpload);
    // Setting that holds the time of the first upload attempt, in seconds, for this path.
    const std::string key = "delay_/mail.PST";
    const struct {
        int64_t at;  // seconds after the first attempt
        bool requeue;
        int uploads;
    } steps[] = {{0, false, 0}, {60, true, 0}, {120, true, 0}, {299, false, 0}, {300, false, 1}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        gFakeNow = kBaseTimeMs + static_cast<uint64_t>(s.at) * 1000;
        if (s.at == 0 || s.requeue) {
            ASSERT_EQ(VTTS_AddDefaultTask("PUT", "/mail.PST", nullptr, nullptr), 1);
        }
        EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
        EXPECT_EQ(gUploads, s.uploads);
        char* v = VTSettings_GetString(key.c_str());
        if (s.uploads == 0) {
            ASSERT_NE(v, nullptr);
            // The value stays at the time of the first attempt, even after the re-queues.
            EXPECT_EQ(std::stoull(v), kBaseTimeMs / 1000);
            std::vector<SubRow> rows = DefaultRows();
            ASSERT_EQ(rows.size(), 1u);
            // The deferred row is kept for a later pass, and it is the only row left.
            EXPECT_EQ(rows[0].state, static_cast<int>(VTTS_SUB_DEFERRED));
        } else {
            EXPECT_EQ(v, nullptr);
            EXPECT_TRUE(Tasks().empty());
        }
        VTMem_Free(v);
    }
}

}  // namespace
}  // namespace vt::test
