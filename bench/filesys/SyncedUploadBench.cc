// Upload throughput of the file system's synced upload (the work of an upload task: the copy
// it takes of the file, the upload session and its parts) against curl sending the same file to
// the same dev service in the same run, and the client's peak resident memory.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"
#include "support/UploadBenchSupport.h"

extern char** environ;

namespace {

using namespace vt::bench;

double ClientUpload(const std::string& file, const std::string& path) {
    const auto start = Clock::now();
    const unsigned int rc = VTFileSys_SyncedUpload(path.c_str(), file.c_str());
    const double seconds = Seconds(start);
    return rc == 0 ? seconds : -1;
}

// The way an upload task calls it: with a snapshot taken when the task was queued (here a
// second link to the file, which the upload removes), so no copy is made first.
double SnapshotUpload(const std::string& file, const std::string& path) {
    const std::string snapshot = file + "_$gtu1";
    if (link(file.c_str(), snapshot.c_str()) != 0) return -1;
    return ClientUpload(snapshot, path);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long long size =
        (argc > 1 ? strtoull(argv[1], nullptr, 10) : kDefaultMiB) * kMiB;
    const int runs = argc > 2 ? atoi(argv[2]) : kDefaultRuns;
    setenv("VANTRELL_SHM_KEY", "private", 1);
    vt::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    vt::test::DevCloud dc;
    if (!dc.ok() || VTFileSys_Login(dc.baseUrl().c_str(), "demo", "demo") != 0) {
        fprintf(stderr, "dev service or sign-in failed\n");
        return 1;
    }
    const std::string file = home / "upload.bin";
    WriteFile(file, size);
    std::vector<double> ratios;
    std::vector<double> snapshotRatios;
    for (int run = 0; run < runs; ++run) {
        const std::string n = std::to_string(run);
        double curlSeconds;
        double clientSeconds;
        // Alternate which side goes first, so that neither always meets a warm service.
        if (run % 2 == 0) {
            curlSeconds = CurlUpload(dc, gZOZEvizo->m_Token, file, size, "curl" + n + ".bin");
            clientSeconds = ClientUpload(file, "/client" + n + ".bin");
        } else {
            clientSeconds = ClientUpload(file, "/client" + n + ".bin");
            curlSeconds = CurlUpload(dc, gZOZEvizo->m_Token, file, size, "curl" + n + ".bin");
        }
        if (curlSeconds <= 0 || clientSeconds <= 0) {
            fprintf(stderr, "run %d failed (curl %.2f s, client %.2f s)\n", run, curlSeconds,
                    clientSeconds);
            return 1;
        }
        const double mb = static_cast<double>(size) / 1e6;
        printf("run %d: curl %.0f MB/s (%.2f s), SyncedUpload %.0f MB/s (%.2f s), ratio %.2f\n",
               run, mb / curlSeconds, curlSeconds, mb / clientSeconds, clientSeconds,
               curlSeconds / clientSeconds);
        ratios.push_back(curlSeconds / clientSeconds);
        const double snapshotSeconds = SnapshotUpload(file, "/snapshot" + n + ".bin");
        if (snapshotSeconds <= 0) {
            fprintf(stderr, "run %d: snapshot upload failed\n", run);
            return 1;
        }
        printf("run %d: from a snapshot %.0f MB/s (%.2f s), ratio %.2f\n", run,
               mb / snapshotSeconds, snapshotSeconds, curlSeconds / snapshotSeconds);
        snapshotRatios.push_back(curlSeconds / snapshotSeconds);
        dc.Act("demo", "delete", "/snapshot" + n + ".bin");
        dc.Act("demo", "delete", "/client" + n + ".bin");
        dc.Act("demo", "delete", "/curl" + n + ".bin");
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(snapshotRatios.begin(), snapshotRatios.end());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    printf("median ratio SyncedUpload/curl: %.2f (goal >= 0.8)\n", ratios[ratios.size() / 2]);
    printf("median ratio SyncedUpload from a snapshot/curl: %.2f\n",
           snapshotRatios[snapshotRatios.size() / 2]);
    printf("peak resident memory of the client process: %.1f MiB (goal < 64)\n",
           static_cast<double>(usage.ru_maxrss) / 1024.0);
    VTFileSys_Shutdown();
    return 0;
}
