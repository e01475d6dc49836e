// Upward sync of an attached folder, in one run:
//  1. the first full scan of a tree of FOLDERS folders with FILES files each (every file queued
//     for upload), and the scan of the same tree once everything is recorded (a restart), each
//     against `find -printf '%s %T@'` over the same tree, with the ratios;
//  2. UPLOADS small new files written into a watched attached folder, until all are on the
//     service;
//  3. the client's resident memory before and after a tree of FOLDERS folders is watched.
// Usage: attached_upward_bench [folders] [files-per-folder] [uploads]. Use a Release build for
// figures; TMPDIR decides the disk.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/attached/DropFolder.h"
#include "core/attached/UpwardSync.h"
#include "core/audit/VTAudit.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/TaskHandlers.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kFindRuns = 5;
constexpr auto kUploadLimit = std::chrono::minutes(20);

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void MakeTree(const std::string& root, int folders, int files) {
    for (int d = 0; d < folders; ++d) {
        // Ten top folders, the rest spread below them: a tree, not one flat level.
        const std::string dir = root + "/top" + std::to_string(d % 10) + "/f" + std::to_string(d);
        fs::create_directories(dir);
        for (int f = 0; f < files; ++f) {
            std::ofstream(dir + "/file" + std::to_string(f) + ".txt") << "content " << d << "/" << f;
        }
    }
}

double FindSeconds(const std::string& root) {
    std::vector<double> runs;
    const std::string command = "find '" + root + "' -printf '%s %T@\\n' > /dev/null";
    for (int i = 0; i < kFindRuns; ++i) {
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) return -1;
        runs.push_back(Seconds(start));
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

_DROPFOLDERITEM Item(const char* name, const std::string& local) {
    _DROPFOLDERITEM item{};
    snprintf(item.cloudName, sizeof(item.cloudName), "%s", name);
    snprintf(item.localPath, sizeof(item.localPath), "%s", local.c_str());
    snprintf(item.syncId, sizeof(item.syncId), "gsync_%s", name);
    item.syncFlag = 1;
    item.inUse = 1;
    return item;
}

size_t FilesOnService(vt::test::DevCloud& dc, const std::string& folder) {
    size_t n = 0;
    for (const auto& item : dc.Tree("demo", folder)) n += !item.value("folder", true);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int folders = argc > 1 ? atoi(argv[1]) : 1000;
    const int files = argc > 2 ? atoi(argv[2]) : 10;
    const int uploads = argc > 3 ? atoi(argv[3]) : 1000;
    setenv("VANTRELL_SHM_KEY", "private", 1);
    vt::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    VTSystemInfo_Initialize("bench");
    VTSettings_Initialize();
    VTAudit_Initialize();
    VTTSTimings timings;
    timings.startDelayMs = 200;
    timings.dispatchWaitMs = 500;
    VTTS_SetTimings(&timings);
    VTUpwardTimings upward;
    upward.startDelayMs = 0;
    VTAttachedFolder_SetUpwardTimings(&upward);
    vt::test::DevCloud dc;
    if (!dc.ok() || VTTS_Initialize() != 0) {
        fprintf(stderr, "dev service or task databases failed\n");
        return 1;
    }
    VTTaskHandlers_Register();
    VTAttachedFolder_Register();
    if (VTFileSys_Login(dc.baseUrl().c_str(), "demo", "demo") != 0) {
        fprintf(stderr, "sign-in failed\n");
        return 1;
    }
    // The engine without task processing: the scans queue, nothing is sent yet.
    VTAttachedFolder_Start();

    // 1. Scans against find.
    const std::string tree = home.path() + "/Tree";
    MakeTree(tree, folders, files);
    const double find = FindSeconds(tree);
    const _DROPFOLDERITEM item = Item("Tree", tree);
    auto start = Clock::now();
    ScanForFileChange(tree.c_str(), item, tree.c_str(), 1, 0);
    const double first = Seconds(start);
    start = Clock::now();
    ScanForFileChange(tree.c_str(), item, tree.c_str(), 1, 0);
    const double again = Seconds(start);
    DWORD state = 0, total = 0, pending = 0;
    VTTS_GetDefaultTaskStateEx(&state, nullptr, &total, &pending, nullptr, nullptr, nullptr);
    printf("tree: %d folders, %d files\n", folders, folders * files);
    printf("find -printf:          %8.3f s (median of %d)\n", find, kFindRuns);
    printf("first scan:            %8.3f s  ratio %.1fx  (%u tasks queued)\n", first,
           first / find, static_cast<unsigned>(total));
    printf("scan, all recorded:    %8.3f s  ratio %.1fx\n", again, again / find);
    VTTS_DeleteDfaultSubTasksBeginWith("/");

    // 3. Memory with the tree watched (before the uploads, whose buffers would blur it).
    VTAttachedFolder_Shutdown();
    const long before = ResidentKiB();
    VTAttachedFolder_Start();
    VTAttachedFolder_StartMonitor(item);
    while (!VTAttachedFolder_MonitorReady(item.syncId)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const long after = ResidentKiB();
    printf("watching %zu folders:  %ld KiB resident before, %ld KiB after (+%ld KiB)\n",
           VTAttachedFolder_WatchCount(item.syncId), before, after, after - before);
    VTAttachedFolder_Shutdown();

    // 2. New small files written into an attached folder, until all are on the service.
    VTTS_StartTaskProcess();
    const std::string local = home.path() + "/Up";
    fs::create_directories(local);
    if (VTFileSys_AttachLocalFolder("Up", local.c_str()) != 0) {
        fprintf(stderr, "attach failed\n");
        return 1;
    }
    while (!VTAttachedFolder_MonitorReady("gsync_Up")) {
        VTFileSys_RefreshDir("/", 30);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    start = Clock::now();
    for (int i = 0; i < uploads; ++i) {
        std::ofstream(local + "/small" + std::to_string(i) + ".txt") << "small file " << i;
    }
    size_t arrived = 0;
    while ((arrived = FilesOnService(dc, "/Up")) < static_cast<size_t>(uploads) &&
           Clock::now() - start < kUploadLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double upload = Seconds(start);
    printf("%d small new files:    %8.3f s until all on the service (%zu arrived, %.0f files/s)\n",
           uploads, upload, arrived, arrived / upload);
    VTAttachedFolder_Shutdown();
    VTFileSys_Shutdown();
    return arrived == static_cast<size_t>(uploads) ? 0 : 1;
}
