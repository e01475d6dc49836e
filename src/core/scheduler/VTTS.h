#pragma once
// The task scheduler's interface for the rest of the client. Work that must reach the cloud is
// queued as sub-tasks of persistent tasks; a dispatcher thread runs due tasks, and each sub-task
// is handed to the handler registered for its type. Every function may be called from any
// thread; before VTTS_Initialize they answer 0 (or do nothing).
#include <cstdint>

#include "core/os/OS.h"

// Task states (column State of the task table).
constexpr DWORD VTTS_TASK_SCHEDULED = 0;
constexpr DWORD VTTS_TASK_RUNNING = 1;
constexpr DWORD VTTS_TASK_PAUSED = 2;
constexpr DWORD VTTS_TASK_FAILED = 3;
constexpr DWORD VTTS_TASK_MISSING = 4;
constexpr DWORD VTTS_TASK_COMPLETED = 5;

// Sub-task states (column TaskState of a task's sub-task table).
constexpr DWORD VTTS_SUB_PENDING = 0;
constexpr DWORD VTTS_SUB_IN_PROGRESS = 1;
constexpr DWORD VTTS_SUB_DEFERRED = 2;
constexpr DWORD VTTS_SUB_FAILED = 3;
constexpr DWORD VTTS_SUB_NONE = 4;  // answer for a missing row
constexpr DWORD VTTS_SUB_COMPLETED = 7;
constexpr DWORD VTTS_SUB_PARKED = 8;
constexpr DWORD VTTS_SUB_COMPLETED2 = 9;

// Local error codes used by the scheduler.
constexpr DWORD VTTS_E_FAILED = 0xdead0001;
constexpr DWORD VTTS_E_NO_MORE = 0xdead0048;

// Names of the three system tasks.
constexpr const char* VTTS_DEFAULT_TASK = "System Default Task";
constexpr const char* VTTS_REFRESH_TASK = "System Refresh Task";
constexpr const char* VTTS_UPDATE_TASK = "System Update Task";

// ---------------------------------------------------------------------------------------------
// Sub-task handlers. The file system core and the attached-folder engine register one function
// per sub-task type ("PUT", "MKCOL", "DELETE", "Move", "DIR", ...). A type without a handler is
// simply dropped from its task when processed.

// Where a handler is called from.
enum VTTSStage {
    // Uploads only: called before the sub-task is offered to the async queue (for example to
    // create the cloud parent folder). The outcome is ignored.
    VTTS_STAGE_PREPARE = 0,
    // In the pass of the task, on the task's processing thread.
    VTTS_STAGE_RUN = 1,
    // On an async worker: queued uploads, and the non-sub-task jobs "DIR" and "FINDERPRELOAD"
    // (index 0, taskId null; the outcome is ignored).
    VTTS_STAGE_ASYNC = 2,
};

// What the scheduler does with the row afterwards.
enum VTTSOutcome {
    VTTS_OUTCOME_SUCCESS = 0,  // row deleted; the run of consecutive failures is broken
    VTTS_OUTCOME_FAILURE = 1,  // row set to failed (3) and retried by a later pass
    VTTS_OUTCOME_DONE = 2,     // row deleted without touching the failure count
    VTTS_OUTCOME_LEAVE = 3,    // row left as it is (the handler settled or re-queued it itself)
};

struct VTTSSubTaskItem {
    VTTSStage stage;
    const char* taskId;  // owning task; null for async jobs that are not sub-tasks
    const char* type;
    const char* para1;  // cloud path
    const char* para2;  // may be null
    const char* para3;  // may be null
    uint32_t index;     // TaskIndex; 0 for async jobs that are not sub-tasks
    uint64_t size;
    const GUID* runGuid;  // the run's GUID (null on async workers)
    BOOL systemTask;      // the owning task is one of the three system tasks
};

typedef VTTSOutcome (*VTTS_HANDLER)(const VTTSSubTaskItem* item);

// Installs (or with null removes) the handler of a type; types compare without regard to case.
// Returns 1.
int VTTS_RegisterHandler(const char* type, VTTS_HANDLER handler);

// For handlers working on their own task's list (taskId from the item):
// every row below `folder` (para1 LIKE folder + "/%") that is not completed gets `state`; 1 on
// success.
int VTTS_SetChildSubTaskState(const char* taskId, const char* folder, DWORD state);
// Appends a pending row with the next index (processed later in the same pass); 1 on success.
int VTTS_AddTaskSubTask(const char* taskId, const char* type, const char* para1, const char* para2,
                        const char* para3);
// Groups several changes to one task's list into one transaction (other threads wait).
int VTTS_BeginSubTaskTrans(const char* taskId);
int VTTS_EndSubTaskTrans(const char* taskId);

// Calls into the layers above that are not per-type handlers. Unset members do nothing.
struct VTTSHooks {
    void (*attachedFolderStart)();                   // when task processing starts
    void (*syncTaskCompleted)(const char* taskId);   // after every task run
    const char* (*errorMessage)(unsigned int code);  // text of a local error code
    // Refresh a cloud folder's listing and tell the desktop it changed (completed sub-tasks).
    void (*refreshFolder)(const char* folder);
};
void VTTS_SetHooks(const VTTSHooks* hooks);  // copied; null clears them
VTTSHooks VTTS_GetHooks();                  // a copy of the installed hooks

// ---------------------------------------------------------------------------------------------
// Life cycle

// Opens the task databases, resets tasks left running by an earlier process and starts the
// dispatcher, which waits for VTTS_StartTaskProcess. 0 on success, else the database error.
DWORD VTTS_Initialize();
// Recomputes the default-task state, wakes the dispatcher and starts the async workers and the
// attached-folder engine. 1.
int VTTS_StartTaskProcess();
// Stops the dispatcher, the async workers and every running task (their rows stay in state 1,
// as after a crash) and closes the databases. The client itself never calls it.
void VTTS_Shutdown();

// ---------------------------------------------------------------------------------------------
// Queuing and inspecting work

// Queues a sub-task into the system task of its type. 1 when queued, 0 when rejected.
int VTTS_AddDefaultTask(const char* type, const char* para1, const char* para2, const char* para3);
// Cached default-task state and counts; the other outputs are 0. 1.
int VTTS_GetDefaultTaskState(DWORD* state, DWORD* ignored, DWORD* total, DWORD* left, DWORD* a,
                             DWORD* b, DWORD* c);
// Recounted from the database. 1 when the default task exists.
int VTTS_GetDefaultTaskStateEx(DWORD* state, DWORD* ignored, DWORD* total, DWORD* pending,
                               DWORD* inProgress, DWORD* failed, DWORD* completed);
// What the service client's sync-status header reads: the cached default-task state and the
// default task's total sub-task count. 1, or 0 before VTTS_Initialize.
int VTTS_GetSyncStatusInput(unsigned int* state, unsigned long long* total);

int VTTS_PauseDefaultTask();
int VTTS_StartDefaultTask();
// The service is reachable again after an outage: failed work of the default task (parked for
// the long wait, or waiting for its retry time) starts at once instead of waiting it out. A
// paused task stays paused. 1 when work was started.
int VTTS_RetryFailedWork();
DWORD VTTS_PauseTask(const char* taskId);  // 0 on success
DWORD VTTS_StartTask(const char* taskId);  // 0 on success

// Texts below are new allocations the caller releases with VTMem_Free.
char* VTTS_EnumTasks();
char* VTTS_EnumSubTasks(const char* taskId, DWORD stateA, DWORD stateB);
// The default task's row at a 0-based position: its index, state, type (into `name`) and para1.
// Buffers of at least VTTS_TEXT_BUFFER_SIZE bytes. 1 when found.
constexpr size_t VTTS_TEXT_BUFFER_SIZE = 1024;
int VTTS_GetSubTask(DWORD position, DWORD* index, DWORD* state, char* name, char* para1);
int VTTS_DeleteSubTask(const char* taskId, DWORD index);
// The type of a task's sub-task row (into `name`, VTTS_TEXT_BUFFER_SIZE bytes). 1 when found.
int VTTS_GetSubTaskType(const char* taskId, DWORD index, char* name);
int VTTS_DeleteDefaultSubTask(DWORD index);
int VTTS_HasDefaultUploadTask(const char* cloudPath);
// Like VTTS_HasDefaultUploadTask, but only rows not yet handed to a worker count: what an upload
// that just ended must still leave marked.
int VTTS_HasPendingDefaultUploadTask(const char* cloudPath);
// Whether a file delete of the path is queued (or running): the cloud still holds the old item.
int VTTS_HasDefaultDeleteTask(const char* cloudPath);
int VTTS_DeleteDfaultSubTasksBeginWith(const char* prefix);

// Takes back the queued uploads and folder creations of a path that is being deleted, so that
// nothing of it reaches the cloud after the delete. Bits of the result: the cloud may already
// hold the path's content because such a request is in progress; a delete of the path is
// queued (an older item of the name is still in the cloud); a waiting request was taken back.
constexpr int VTTS_WITHDRAW_IN_PROGRESS = 1;
constexpr int VTTS_WITHDRAW_DELETE_QUEUED = 2;
constexpr int VTTS_WITHDRAW_TAKEN_BACK = 4;
// The bits that say the cloud may hold an item under the path.
constexpr int VTTS_WITHDRAW_IN_CLOUD = VTTS_WITHDRAW_IN_PROGRESS | VTTS_WITHDRAW_DELETE_QUEUED;
int VTTS_WithdrawCloudCreation(const char* cloudPath);

// The transfer shown in the status window. `name` needs VTTS_TEXT_BUFFER_SIZE bytes.
int VTTS_GetCurrentRunningTask(char* name, uint64_t* total, uint64_t* done);
int VTTS_SetCurrentRunningTask(const char* path, uint64_t total, uint64_t done);

// The async queue: non-sub-task jobs ("DIR", "FINDERPRELOAD") and queued uploads.
int VTTS_AddAsyncTask(const char* type, const char* para1, const char* para2, const char* para3);
int VTTS_AddAsyncSubTask(const char* taskId, DWORD index, const char* type, const char* para1,
                         const char* para2, const char* para3);
int64_t VTTS_GetPendingSubTaskCount();

// Settings-change hook: applies the scheduler's keys to the values it runs with. 1.
int OnSettingChange(void* context, const char* key, DWORD type, const char* value);

// ---------------------------------------------------------------------------------------------
// Time. The engine reads the time through a clock and sleeps for the intervals below; tests
// install a clock they move by hand and shorten the sleeps.

struct VTTSTimings {
    DWORD startDelayMs = 15000;        // dispatcher: after the first wake-up
    DWORD dispatchWaitMs = 5000;       // dispatcher: between looks for due tasks
    DWORD asyncOfferSleepMs = 500;     // between attempts to hand an upload to the async queue
    DWORD asyncOfferAttempts = 30;     // attempts before the pass uploads itself
    DWORD drainPollMs = 500;           // pass end: polling for the async queue to drain
    DWORD delayedWriteSleepMs = 5000;  // before a delayed-write upload is re-queued
    // A pass sleeps the intervals above in full instead of waking when the async queue frees
    // a slot or drains (the older pacing; benchmarks compare against it).
    bool fixedPacing = false;
};
void VTTS_SetTimings(const VTTSTimings* timings);  // null restores the product values
VTTSTimings VTTS_GetTimings();
typedef uint64_t (*VTTS_CLOCK)();      // milliseconds since 1970
void VTTS_SetClock(VTTS_CLOCK clock);  // null restores GetTickCount
uint64_t VTTS_Now();

// Runs every due task now on the calling thread, as the dispatcher would on its own threads.
// Returns the number of tasks run. Honours the offline flags.
int VTTS_ProcessDueTasks();
