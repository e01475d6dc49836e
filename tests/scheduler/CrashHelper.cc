// Runs the default task with sub-tasks "/f0".."/f<count-1>" and hangs inside the handler of
// "/f<block>" after writing a marker file, so a test can kill it mid-run.
// Usage: sched_crash_helper HOME COUNT BLOCK LOG MARKER
// Or queues "/f0".."/f<count-1>" into the default task as fast as it can, writing the number of
// every add that returned to the descriptor FD, so a test can kill it during the burst.
// Usage: sched_crash_helper burst HOME COUNT FD
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "core/audit/VTAudit.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

namespace {
std::string gBlock, gLog, gMarker;

void Append(const std::string& path, const std::string& line) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

VTTSOutcome Handle(const VTTSSubTaskItem* it) {
    if (gBlock == it->para1) {
        Append(gMarker, "blocked\n");
        for (;;) pause();
    }
    Append(gLog, std::string(it->para1) + "\n");
    return VTTS_OUTCOME_SUCCESS;
}

int Burst(const char* home, int count, int fd) {
    setenv("HOME", home, 1);
    VTSystemInfo_Initialize("tester");
    VTSettings_Initialize();
    VTAudit_Initialize();
    if (VTTS_Initialize() != 0) return 3;
    for (int32_t i = 0; i < count; ++i) {
        std::string p = "/f" + std::to_string(i);
        if (VTTS_AddDefaultTask("MKCOL", p.c_str(), nullptr, nullptr) != 1) return 4;
        if (write(fd, &i, sizeof(i)) != static_cast<ssize_t>(sizeof(i))) return 6;
    }
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    constexpr int kBurstArgs = 5;
    if (argc == kBurstArgs && std::string(argv[1]) == "burst")
        return Burst(argv[2], atoi(argv[3]), atoi(argv[4]));
    constexpr int kArgs = 6;
    if (argc != kArgs) return 2;
    setenv("HOME", argv[1], 1);
    int count = atoi(argv[2]);
    gBlock = "/f" + std::string(argv[3]);
    gLog = argv[4];
    gMarker = argv[5];
    VTSystemInfo_Initialize("tester");
    VTSettings_Initialize();
    VTAudit_Initialize();
    if (VTTS_Initialize() != 0) return 3;
    VTTS_RegisterHandler("MKCOL", &Handle);
    for (int i = 0; i < count; ++i) {
        std::string p = "/f" + std::to_string(i);
        if (VTTS_AddDefaultTask("MKCOL", p.c_str(), nullptr, nullptr) != 1) return 4;
    }
    VTTS_ProcessDueTasks();
    return 5;  // never reached: the handler of the blocking row hangs
}
