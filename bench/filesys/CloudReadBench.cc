// Cold sequential read of one large file through the cloud read handle, against curl fetching
// the same file from the same dev service, in one run. Prints both throughputs, their ratio and
// the peak resident memory of each side.
//
// Usage: filesys_cloud_read_bench [MiB] [runs]   (defaults 1024 and 3; the median is reported)
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cloud/CloudErrors.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"

namespace {

// Both sides fetch this file: main uploads it and ClientSide opens it by this path, while
// NewSession names it through its escaped x-vant-altpath header, so the two must be kept pointing
// at the same file.
constexpr const char* kPath = "/big.bin";
constexpr unsigned long kReadSize = 128 * 1024;  // what the kernel asks a FUSE drive for
// Passed as the wait limit to every VTFileSys_ReadCloudFile call and to the ListDir in main.
constexpr unsigned int kWaitSec = 120;
// Decimal megabytes, while the file size is in MiB, so 1024 MiB read in 10 s prints 1073741824 /
// 10 / 1e6, about 107 MB/s.
constexpr double kMB = 1e6;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Peak resident set of this process, KiB.
long PeakRssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA;
// returning size * n reports every byte as taken, anything less makes libcurl abort the transfer.
size_t Keep(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A fresh download session's content URL and its signature header, asked with libcurl.
bool NewSession(const vt::test::DevCloud& cloud, const std::string& token, std::string* url,
                std::string* sigHeader) {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: text/xml");
    headers = curl_slist_append(headers, ("x-vant-token: " + token).c_str());
    headers = curl_slist_append(headers, "x-vant-hostid: bench");
    headers = curl_slist_append(headers, "x-vant-altpath: big%2ebin");
    headers = curl_slist_append(headers, "x-vant-device: BrenquistTE");
    const std::string target = cloud.baseUrl() + "/namespace/n.svc/jsonsession/altpath";
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (!ok) return false;
    // With exceptions off, bad JSON yields a discarded value instead of throwing, which is caught
    // by the check below.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.contains("Url")) return false;
    // A length of 0 makes curl_easy_unescape measure the string itself; both results are copied
    // into std::strings before curl_free releases them.
    char* u = curl_easy_unescape(nullptr, j["Url"].get<std::string>().c_str(), 0, nullptr);
    char* s =
        curl_easy_unescape(nullptr, j["Meta"][0]["value"].get<std::string>().c_str(), 0, nullptr);
    *url = u;
    *sigHeader = std::string("x-vant-sig: ") + s;
    curl_free(u);
    curl_free(s);
    return true;
}

// Only the latest run is kept: each call overwrites both fields, so the memory figures printed at
// the end come from the final run.
struct Side {
    double seconds = 0;
    long peakKiB = 0;
};

// The curl command line tool, as a user would fetch the file into `output` (the client keeps
// what it downloads too, so the comparison writes a file beside the cache; /dev/null gives the
// network alone); its peak memory from the kernel.
bool CurlSide(const vt::test::DevCloud& cloud, const std::string& token, const std::string& output,
              Side* side) {
    std::string url, sig;
    if (!NewSession(cloud, token, &url, &sig)) return false;
    // Timing starts after the session request, so it covers process start-up and the download, not
    // asking for the session.
    const auto start = std::chrono::steady_clock::now();
    // curl runs as its own process so its memory stays out of this one's figure; if exec fails the
    // child exits with 127, which makes this side report failure.
    pid_t pid = fork();
    if (pid == 0) {
        execlp("curl", "curl", "-s", "-f", "-o", output.c_str(), "-H", sig.c_str(), url.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 returns the child's resource use; on Linux ru_maxrss is in KiB, matching PeakRssKiB.
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return false;
    side->seconds = Seconds(start);
    side->peakKiB = usage.ru_maxrss;
    // Each run's copy is removed so the next one writes afresh; /dev/null is left alone.
    if (output != "/dev/null") unlink(output.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ClientSide(uint64_t size, Side* side) {
    std::vector<char> buffer(kReadSize);
    const auto start = std::chrono::steady_clock::now();
    _tagCLOUDFILEHANDLE* h = VTFileSys_OpenCloudFileForRead(kPath, 0);
    if (h == nullptr) return false;
    uint64_t offset = 0;
    bool ok = true;
    while (offset < size) {
        unsigned long got = 0;
        const unsigned int rc =
            VTFileSys_ReadCloudFile(h, buffer.data(), offset, kReadSize, &got, kWaitSec);
        // A read that returns no bytes before the end counts as failure, which also keeps the loop
        // from spinning forever on the same offset.
        if (rc != 0 || got == 0) {
            fprintf(stderr, "read failed at %llu: %#x\n", static_cast<unsigned long long>(offset),
                    rc);
            ok = false;
            break;
        }
        offset += got;
    }
    VTFileSys_CloseCloudFile(h);  // read to the end: the middle file goes, the next run is cold
    side->seconds = Seconds(start);
    side->peakKiB = PeakRssKiB();
    return ok;
}

// Takes a copy, sorts it and returns the upper middle: for 3 runs index 1, for 4 runs index 2, the
// larger of the two middle values.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    // The default 1024 MiB gives 1073741824 bytes, read in 8192 pieces of kReadSize.
    const uint64_t size = mib * 1024 * 1024;

    // HOME points at a temporary folder for the whole process; the shared memory key is set before
    // the settings are initialized.
    vt::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv(VT_SHM_KEY_ENV, "private", 1);
    VTSystemInfo_Initialize("bench");
    VTSettings_Initialize();
    vt::test::DevCloud cloud;
    auto mgr = std::make_unique<FileMgr>();
    if (!cloud.ok() || !mgr->Initialize()) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    // The file manager and client are published through these globals before sign-in; gZOZEvizo is
    // cleared only after the client is destroyed.
    gFileMgr = mgr.get();
    auto client = std::make_unique<ZOZEvizo>();
    gZOZEvizo = client.get();
    // The || short-circuits: sign-in, then upload of `size` bytes through the dev service, then a
    // listing of "/", any failure ending with exit code 1.
    if (client->LoginToVantrellCloud(cloud.baseUrl().c_str(), "demo", "demo") != 0 ||
        !cloud.Act("demo", "put", kPath, {{"size", size}}).value("ok", false) ||
        client->ListDir("/", kWaitSec) != 0) {
        fprintf(stderr, "sign-in, upload or listing failed\n");
        return 1;
    }

    const std::string curlFile = home.path() + "/curl-copy.bin";
    std::vector<double> curlRates, nullRates, clientRates, ratios, nullRatios;
    Side curlSide, nullSide, clientSide;
    for (int run = 0; run < runs; ++run) {
        // Each run goes curl to a file, curl to /dev/null, then the client; one failure ends the
        // whole benchmark.
        if (!CurlSide(cloud, client->m_Token, curlFile, &curlSide) ||
            !CurlSide(cloud, client->m_Token, "/dev/null", &nullSide) ||
            !ClientSide(size, &clientSide)) {
            fprintf(stderr, "run %d failed\n", run);
            return 1;
        }
        curlRates.push_back(size / curlSide.seconds / kMB);
        nullRates.push_back(size / nullSide.seconds / kMB);
        clientRates.push_back(size / clientSide.seconds / kMB);
        // The ratios divide the client's rate by curl's, so above 1 means the client was faster.
        ratios.push_back(clientRates.back() / curlRates.back());
        nullRatios.push_back(clientRates.back() / nullRates.back());
        printf(
            "run %d: curl to a file %.0f MB/s, curl to /dev/null %.0f MB/s, client %.0f MB/s, "
            "ratio %.2f (to /dev/null %.2f)\n",
            run, curlRates.back(), nullRates.back(), clientRates.back(), ratios.back(),
            nullRatios.back());
        fflush(stdout);
    }
    printf(
        "cold sequential read of %llu MiB, median of %d: curl to a file %.0f MB/s, curl to "
        "/dev/null %.0f MB/s, client %.0f MB/s; median ratio %.2f against curl to a file, %.2f "
        "against /dev/null (goal >= 0.8)\n",
        static_cast<unsigned long long>(mib), runs, Median(curlRates), Median(nullRates),
        Median(clientRates), Median(ratios), Median(nullRatios));
    // Two different measures: the client's is this process's lifetime high-water mark, curl's the
    // kernel's figure for its last child.
    printf("peak resident memory: client process %.1f MiB, curl %.1f MiB (goal < 64 MiB)\n",
           clientSide.peakKiB / 1024.0, curlSide.peakKiB / 1024.0);
    client.reset();
    gZOZEvizo = nullptr;
    return 0;
}
