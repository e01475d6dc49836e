// Queues sub-tasks into the default task, then runs the task with a handler that does nothing.
// Prints adds per second, sub-tasks processed per second and the peak resident memory.
// Usage: sched_bench [COUNT] [FOLDER]   (defaults: 100000, a new folder under $TMPDIR or /tmp)
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/audit/VTAudit.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

namespace {

constexpr int kDefaultCount = 100000;

VTTSOutcome DoNothing(const VTTSSubTaskItem*) {
    return VTTS_OUTCOME_SUCCESS;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long PeakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? atoi(argv[1]) : kDefaultCount;
    std::string folder;
    if (argc > 2) {
        folder = argv[2];
    } else {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/sched-bench-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) return 1;
        folder = tmpl;
    }
    setenv("HOME", folder.c_str(), 1);
    setenv("VANTRELL_SHM_KEY", "private", 1);
    VTSystemInfo_Initialize("bench");
    VTSettings_Initialize();
    VTAudit_Initialize();
    if (VTTS_Initialize() != 0) return 1;
    VTTS_RegisterHandler("MKCOL", &DoNothing);

    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::string path = "/bench/folder" + std::to_string(i);
        if (VTTS_AddDefaultTask("MKCOL", path.c_str(), nullptr, nullptr) != 1) {
            fprintf(stderr, "queueing %s failed\n", path.c_str());
            return 1;
        }
    }
    double addSec = Seconds(t0);
    long addPeak = PeakKiB();

    DWORD state = 0, total = 0, left = 0;
    VTTS_GetDefaultTaskState(&state, nullptr, &total, &left, nullptr, nullptr, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    int runs = VTTS_ProcessDueTasks();
    double runSec = Seconds(t1);
    DWORD after = 0;
    VTTS_GetDefaultTaskState(&state, nullptr, &after, &left, nullptr, nullptr, nullptr);
    VTTS_Shutdown();

    printf("folder             %s\n", folder.c_str());
    printf("sub-tasks          %d (queued %u, left after the run %u, runs %d)\n", count, total,
           left, runs);
    printf("adds/s             %.0f  (%.2f s)\n", count / addSec, addSec);
    printf("processed/s        %.0f  (%.2f s)\n", count / runSec, runSec);
    printf("peak RSS KiB       %ld after queuing, %ld in all\n", addPeak, PeakKiB());
    if (argc <= 2) std::filesystem::remove_all(folder);
    return left == 0 && runs == 1 ? 0 : 1;
}
