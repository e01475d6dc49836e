// Upload throughput of PutFile against curl, both sending the same file to the same dev service
// in one run, and the peak resident memory of the client side.
//
// The client goes the way every upload of that size goes (an upload session, then the chunked
// session's parts); curl sends the file in one request through an upload session of its own.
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

#include "core/cloud/UploadSession.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/os/OS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"
#include "support/UploadBenchSupport.h"

extern char** environ;

namespace {

using namespace vt::bench;

// The same client sending the file in one request through the endpoint curl uses (the way
// files up to 20 MiB go), to compare like with like.
double ClientSingleRequest(ZOZEvizo& client, const std::string& file, unsigned long long size,
                           const std::string& path) {
    HANDLE h = CreateFile(file.c_str(), VT_ACCESS_READ, 0, nullptr, VT_OPEN_EXISTING);
    if (h == nullptr) return -1;
    const auto start = Clock::now();
    _CLOUDUPLOADSESSION session;
    unsigned int rc =
        client.CreateUploadSession(path.c_str(), size, 0, &session, nullptr, nullptr, false);
    if (rc == 0) rc = client.UploadMainFile(&session, h, nullptr, nullptr);
    client.CloseUploadSession(&session);
    const double seconds = Seconds(start);
    CloseHandle(h);
    return rc == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long long size =
        (argc > 1 ? strtoull(argv[1], nullptr, 10) : kDefaultMiB) * kMiB;
    const int runs = argc > 2 ? atoi(argv[2]) : kDefaultRuns;
    setenv("VANTRELL_SHM_KEY", "private", 1);

    vt::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    VTSystemInfo_Initialize("bench");
    VTSettings_Initialize();
    vt::test::DevCloud dc;
    if (!dc.ok()) {
        fprintf(stderr, "dev service did not start\n");
        return 1;
    }
    ZOZEvizo client;
    gZOZEvizo = &client;
    if (client.LoginToVantrellCloud(dc.baseUrl().c_str(), "demo", "demo") != 0) {
        fprintf(stderr, "sign-in failed\n");
        return 1;
    }
    const std::string file = home / "upload.bin";
    WriteFile(file, size);

    std::vector<double> ratios;
    std::vector<double> singleRatios;
    for (int run = 0; run < runs; ++run) {
        // Alternate which side goes first, so that neither always meets a warm service.
        double curlSeconds;
        double clientSeconds;
        const std::string n = std::to_string(run);
        if (run % 2 == 0) {
            curlSeconds = CurlUpload(dc, client.m_Token, file, size, "curl" + n + ".bin");
            clientSeconds = ClientUpload(client, file, size, "/client" + n + ".bin");
        } else {
            clientSeconds = ClientUpload(client, file, size, "/client" + n + ".bin");
            curlSeconds = CurlUpload(dc, client.m_Token, file, size, "curl" + n + ".bin");
        }
        if (curlSeconds <= 0 || clientSeconds <= 0) {
            fprintf(stderr, "run %d failed (curl %.2f s, client %.2f s)\n", run, curlSeconds,
                    clientSeconds);
            return 1;
        }
        const double singleSeconds =
            ClientSingleRequest(client, file, size, "/single" + n + ".bin");
        if (singleSeconds <= 0) {
            fprintf(stderr, "run %d: single request failed\n", run);
            return 1;
        }
        const double mb = static_cast<double>(size) / 1e6;
        printf(
            "run %d: curl %.0f MB/s (%.2f s), PutFile %.0f MB/s (%.2f s), ratio %.2f; "
            "one request %.0f MB/s, ratio %.2f\n",
            run, mb / curlSeconds, curlSeconds, mb / clientSeconds, clientSeconds,
            curlSeconds / clientSeconds, mb / singleSeconds, curlSeconds / singleSeconds);
        ratios.push_back(curlSeconds / clientSeconds);
        singleRatios.push_back(curlSeconds / singleSeconds);
        // Stored copies are not needed any more; keep the data folder small.
        dc.Act("demo", "delete", "/client" + n + ".bin");
        dc.Act("demo", "delete", "/curl" + n + ".bin");
        dc.Act("demo", "delete", "/single" + n + ".bin");
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(singleRatios.begin(), singleRatios.end());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    printf("median ratio PutFile/curl: %.2f (goal >= 0.8)\n", ratios[ratios.size() / 2]);
    printf("median ratio one request/curl: %.2f\n", singleRatios[singleRatios.size() / 2]);
    printf("peak resident memory of the client process: %.1f MiB (goal < 64)\n",
           static_cast<double>(usage.ru_maxrss) / 1024.0);
    gZOZEvizo = nullptr;
    return 0;
}
