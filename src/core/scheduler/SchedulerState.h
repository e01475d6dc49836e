#pragma once
// Process-wide state of the scheduler: the values the settings hook applies, the default task's
// identity and counters, the handler table, the hooks, and the clock.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/scheduler/VTTS.h"

namespace vt::sched {

struct RunSettings {
    std::atomic<DWORD> maxFailedTaskCount{1000};
    std::atomic<DWORD> failedTaskRetryTimeout{120};  // seconds
    std::atomic<bool> keepCompletedTaskInDB{true};
    std::atomic<DWORD> uploadWorkerCount{5};
    std::atomic<DWORD> downloadWorkerCount{5};
    std::atomic<bool> enableTaskVerification{false};
};
RunSettings& Settings();
// Every key the settings hook stored (including those nothing reads), lower-cased key.
std::string StoredSetting(const std::string& key);

// The default task: its id once known, its cached state and its counters.
std::string DefaultTaskId();
void SetDefaultTaskId(const std::string& id);
bool IsDefaultTask(const std::string& taskId);
extern std::atomic<DWORD> gDefaultTaskState;
extern std::atomic<int64_t> gDefaultTotal;
extern std::atomic<int64_t> gDefaultLeft;

VTTS_HANDLER FindHandler(const char* type);
VTTSHooks Hooks();

uint64_t Now();
void SleepMs(DWORD ms);
// "%Y-%m-%d %H:%M:%S" of a time in ms since 1970, local or UTC.
std::string LocalTimeText(uint64_t ms);
std::string UtcTimeText(uint64_t ms);
std::string NewGuidText();
bool EqualsNoCase(const char* a, const char* b);

class Scheduler;
class AsyncTaskQueue;
// The process-wide engine; null before VTTS_Initialize.
Scheduler* TheScheduler();
AsyncTaskQueue& TheAsyncQueue();

}  // namespace vt::sched
