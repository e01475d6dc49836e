// Inserts 10,000 catalogue rows one by one, each in its own transaction, then refreshes each of
// them one by one as a listing would, on the machine's disk and on tmpfs, alternately.
// Prints the median inserts and updates per second of both, with their ratio.
// Usage: filesys_catalogue_write_bench [ROWS] [DISK_PARENT] [TMPFS_PARENT] [ROUNDS]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "core/filesys/FileMgr.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/DiskAndMemory.h"

namespace {

constexpr int kDefaultRows = 10000;
constexpr int kDefaultRounds = 3;
constexpr uint64_t kNoPermissions = 0x80000000;
constexpr int8_t kOwnTransaction = 1;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool Measure(int rows, const std::string& folder, std::vector<double>& figures) {
    setenv("HOME", folder.c_str(), 1);
    setenv("VANTRELL_SHM_KEY", "private", 1);
    VTSystemInfo_Initialize("bench");
    VTSettings_Initialize();
    auto mgr = std::make_unique<FileMgr>();
    if (!mgr->Initialize()) return false;

    auto path = [](int i) { return "/bench/file" + std::to_string(i) + ".dat"; };
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rows; ++i) {
        if (!mgr->InsertFileItem(path(i).c_str(), kItemStateListed, kNoRuntimeData, 0, 0,
                                 kOwnTransaction, kNoPermissions, i)) {
            fprintf(stderr, "insert %d failed\n", i);
            return false;
        }
    }
    double insertSec = Seconds(t0);

    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < rows; ++i) {
        uint64_t when = 1800000000000ull + static_cast<uint64_t>(i);
        if (!mgr->UpdateFileItem(path(i).c_str(), nullptr, when, when, kNoPermissions, i + 1,
                                 kOwnTransaction, 1)) {
            fprintf(stderr, "update %d failed\n", i);
            return false;
        }
    }
    double updateSec = Seconds(t1);
    mgr.reset();
    figures = {rows / insertSec, rows / updateSec};
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? atoi(argv[1]) : kDefaultRows;
    const std::string disk = argc > 2 ? argv[2] : vt::bench::kDefaultDiskParent;
    const std::string memory = argc > 3 ? argv[3] : vt::bench::kDefaultMemoryParent;
    const int rounds = argc > 4 ? atoi(argv[4]) : kDefaultRounds;
    printf("rows                %d\n", rows);
    return vt::bench::CompareDiskAndMemory(
        disk, memory, {"inserts/s", "updates/s"}, rounds,
        [rows](const std::string& folder, std::vector<double>& figures) {
            return Measure(rows, folder, figures);
        });
}
