#pragma once
// Records of the task table: the schedule blob, the loaded task and its transfer statistics.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/os/OS.h"

// Schedule types.
constexpr uint64_t VTTS_SCHED_SYSTEM = 6;
constexpr uint64_t VTTS_SCHED_RUN_ONCE = 5;       // deleted after a successful run
constexpr uint64_t VTTS_SCHED_KEEP_SUBTASKS = 4;  // sub-tasks survive a new run

// Schedule flags.
constexpr uint64_t VTTS_FLAG_SUBTASKS_ADDED = 2;    // sub-tasks are added directly, never created
constexpr uint64_t VTTS_FLAG_REWIND_ON_DONE = 4;    // success: rewind and mark completed
constexpr uint64_t VTTS_FLAG_NEVER_KEEP_DONE = 12;  // success never leaves the task in state 5

constexpr size_t VTTS_DISPLAY_NAME_SIZE = 256;
constexpr size_t VTTS_RECURRENCE_SIZE = 15;

// Stored whole in the ScheduleInfo column: exactly 296 bytes, little-endian.
struct _SCHINFO {
    uint64_t ScheduleType;
    uint64_t StartTime;  // ms since 1970
    uint8_t Recurrence[VTTS_RECURRENCE_SIZE];
    uint8_t Repeating;
    uint64_t Flags;
    char DisplayName[VTTS_DISPLAY_NAME_SIZE];
};
constexpr size_t VTTS_SCHINFO_SIZE = 296;
static_assert(sizeof(_SCHINFO) == VTTS_SCHINFO_SIZE);
static_assert(offsetof(_SCHINFO, Repeating) == 31);
static_assert(offsetof(_SCHINFO, Flags) == 32);
static_assert(offsetof(_SCHINFO, DisplayName) == 40);

struct _TASKSTASTICS {
    uint32_t FileTrasnferCount = 0;
    uint64_t FileTrasnferSize = 0;
    uint32_t FileCabCount = 0;
    uint64_t FileCabSize = 0;
};

// Upload and download slots of a run are capped at this count.
constexpr DWORD VTTS_MAX_WORKER_SLOTS = 39;
constexpr size_t VTTS_VERSTR_MAX = 255;

// One loaded task row; the processing thread owns its copy.
struct _SCHTASKINFO {
    std::string TaskId;
    std::string TaskName;
    std::string TaskHandler;
    std::string TaskCmdLine;
    std::string TaskDesc;
    std::optional<std::string> LastRunTime;
    int32_t SubState = 0;
    int32_t TotalSubTasks = 0;
    std::optional<_SCHINFO> ScheduleInfo;  // absent when the stored blob is not 296 bytes
    GUID RunGuid{};
    DWORD UploadSlots = 0;
    DWORD DownloadSlots = 0;
    bool Backup = false;  // TaskName "ccbackup"
    bool SubTasksCreated = false;
    uint64_t RunStart = 0;
    std::string VerStr;
    int32_t State = 0;

    uint64_t Type() const { return ScheduleInfo ? ScheduleInfo->ScheduleType : 0; }
    uint64_t Flags() const { return ScheduleInfo ? ScheduleInfo->Flags : 0; }
    bool Repeating() const { return ScheduleInfo && ScheduleInfo->Repeating != 0; }
    bool IsSystem() const { return Type() == VTTS_SCHED_SYSTEM; }
    bool HasDisplayName() const { return ScheduleInfo && ScheduleInfo->DisplayName[0] != '\0'; }
};
