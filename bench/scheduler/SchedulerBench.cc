// Queues sub-tasks into the default task one by one, then runs the task with a handler that
// does nothing, in a folder on the machine's disk and on tmpfs, alternately for a few rounds.
// Prints the median adds and sub-tasks processed per second of both, with their ratio.
// Usage: sched_bench [COUNT] [DISK_PARENT] [TMPFS_PARENT] [ROUNDS]
//        (defaults: 10000, /var/tmp, /dev/shm, 3; a new folder is made under each)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/audit/VTAudit.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/DiskAndMemory.h"

namespace {

constexpr int kDefaultCount = 10000;
constexpr int kDefaultRounds = 3;

VTTSOutcome DoNothing(const VTTSSubTaskItem*) {
    return VTTS_OUTCOME_SUCCESS;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool Measure(int count, const std::string& folder, std::vector<double>& figures) {
    setenv("HOME", folder.c_str(), 1);
    setenv("VANTRELL_SHM_KEY", "private", 1);
    VTSystemInfo_Initialize("bench");
    VTSettings_Initialize();
    VTAudit_Initialize();
    if (VTTS_Initialize() != 0) return false;
    VTTS_RegisterHandler("MKCOL", &DoNothing);

    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::string path = "/bench/folder" + std::to_string(i);
        if (VTTS_AddDefaultTask("MKCOL", path.c_str(), nullptr, nullptr) != 1) {
            fprintf(stderr, "queueing %s failed\n", path.c_str());
            return false;
        }
    }
    double addSec = Seconds(t0);

    auto t1 = std::chrono::steady_clock::now();
    int runs = VTTS_ProcessDueTasks();
    double runSec = Seconds(t1);
    DWORD state = 0, total = 0, left = 0;
    VTTS_GetDefaultTaskState(&state, nullptr, &total, &left, nullptr, nullptr, nullptr);
    VTTS_Shutdown();
    if (left != 0 || runs != 1) {
        fprintf(stderr, "the run left %u sub-tasks (runs %d)\n", left, runs);
        return false;
    }
    figures = {count / addSec, count / runSec};
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? atoi(argv[1]) : kDefaultCount;
    const std::string disk = argc > 2 ? argv[2] : vt::bench::kDefaultDiskParent;
    const std::string memory = argc > 3 ? argv[3] : vt::bench::kDefaultMemoryParent;
    const int rounds = argc > 4 ? atoi(argv[4]) : kDefaultRounds;
    printf("sub-tasks           %d\n", count);
    return vt::bench::CompareDiskAndMemory(
        disk, memory, {"adds/s", "processed/s"}, rounds,
        [count](const std::string& folder, std::vector<double>& figures) {
            return Measure(count, folder, figures);
        });
}
