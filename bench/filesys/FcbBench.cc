// Sequential reads of one large file through a control block, each side by side with its
// baseline in the same run:
//   cold: the file is not cached; the control block downloads it through the dev service,
//         against curl downloading the same file from the same service to a file;
//   warm: the file is cached; the control block serves it from the cache file, against reading
//         the cache file directly.
// Each pair runs three times; the medians, their ratio and the peak resident memory of every
// side are printed. Usage: filesys_fcb_bench [MiB] (default 1024).

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/audit/VTAudit.h"
#include "core/cloud/FileCacheName.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/FileCtrlBlock.h"
#include "core/filesys/FileMgr.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kDefaultMiB = 1024;
// The size of the reads the kernel's FUSE layer passes on.
constexpr DWORD kReadSize = 128 * 1024;
constexpr int kRuns = 3;
constexpr const char* kPath = "/bench/big.bin";
constexpr const char* kAltPath = "bench%2fbig%2ebin";
constexpr const char* kAccount = "demo";

using Clock = std::chrono::steady_clock;

// Peak resident memory since the last reset, in MiB.
void ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
double PeakRssMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

struct Side {
    std::vector<double> seconds;
    double peakMiB = 0;
    double Median() {
        std::sort(seconds.begin(), seconds.end());
        return seconds[seconds.size() / 2];
    }
};

// Runs one side, timing it and recording its peak memory; false when it failed.
bool Measure(Side& side, const std::function<uint64_t()>& run, uint64_t expected) {
    ResetPeakRss();
    auto start = Clock::now();
    uint64_t bytes = run();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    side.peakMiB = std::max(side.peakMiB, PeakRssMiB());
    side.seconds.push_back(s);
    if (bytes != expected) {
        std::fprintf(stderr, "read %llu bytes, expected %llu\n",
                     static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(expected));
        return false;
    }
    return true;
}

// curl's side writes the file to disk, as `curl -o` does.
struct Sink {
    FILE* file;
    uint64_t bytes;
};
size_t ToFile(char* p, size_t size, size_t n, void* sink) {
    auto* s = static_cast<Sink*>(sink);
    size_t put = std::fwrite(p, size, n, s->file);
    s->bytes += put * size;
    return put * size;
}
size_t Collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

std::string UrlDecode(const std::string& s) {
    int n = 0;
    char* out = curl_easy_unescape(nullptr, s.c_str(), static_cast<int>(s.size()), &n);
    std::string r(out, static_cast<size_t>(n));
    curl_free(out);
    return r;
}

// curl: asks for a download session as the client would, then fetches its content.
uint64_t CurlDownload(const vt::test::DevCloud& cloud, const std::string& token,
                      const std::string& target) {
    CURL* curl = curl_easy_init();
    std::string answer;
    curl_slist* h = nullptr;
    for (std::string line :
         {"Content-Type: text/xml", "x-vant-hostid: bench", "x-vant-device: BrenquistTE"}) {
        h = curl_slist_append(h, line.c_str());
    }
    h = curl_slist_append(h, ("x-vant-token: " + token).c_str());
    h = curl_slist_append(h, (std::string("x-vant-altpath: ") + kAltPath).c_str());
    std::string sessionUrl = cloud.baseUrl() + "/namespace/n.svc/jsonsession/altpath";
    curl_easy_setopt(curl, CURLOPT_URL, sessionUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_perform(curl);
    curl_slist_free_all(h);
    curl_easy_reset(curl);
    nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.contains("Url")) {
        curl_easy_cleanup(curl);
        return 0;
    }
    curl_slist* meta = nullptr;
    for (const auto& m : j["Meta"]) {
        meta = curl_slist_append(
            meta, (m["name"].get<std::string>() + ": " + UrlDecode(m["value"])).c_str());
    }
    std::string url = UrlDecode(j["Url"]);
    Sink sink{std::fopen(target.c_str(), "wb"), 0};
    if (sink.file == nullptr) {
        curl_slist_free_all(meta);
        curl_easy_cleanup(curl);
        return 0;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, meta);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_perform(curl);
    std::fclose(sink.file);
    std::remove(target.c_str());
    curl_slist_free_all(meta);
    curl_easy_cleanup(curl);
    return sink.bytes;
}

// The control block: open for reading and read to the end in pieces.
uint64_t ReadThroughBlock(FileMgr* mgr) {
    FileCtrlBlock* fcb = mgr->OpenOrCreateFCB(kPath, kAccessRead, kShareRead | kShareWrite,
                                              kDispOpenForRead, false, false);
    if (fcb == nullptr) return 0;
    std::vector<char> buffer(kReadSize);
    uint64_t offset = 0;
    for (;;) {
        DWORD n = 0;
        if (!fcb->ReadFile(buffer.data(), kReadSize, &n, offset, false) || n == 0) break;
        offset += n;
    }
    fcb->Release();
    return offset;
}

uint64_t ReadFileDirectly(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<char> buffer(kReadSize);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = pread(fd, buffer.data(), kReadSize, static_cast<off_t>(total));
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
    }
    close(fd);
    return total;
}

void Report(const char* what, Side& block, Side& baseline, const char* baselineName,
            uint64_t bytes) {
    double b = block.Median();
    double base = baseline.Median();
    std::printf(
        "%s: control block %.2f s (%.0f MB/s, peak %.1f MiB), %s %.2f s (%.0f MB/s, "
        "peak %.1f MiB), ratio %.2f\n",
        what, b, bytes / b / 1e6, block.peakMiB, baselineName, base, bytes / base / 1e6,
        baseline.peakMiB, base / b);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : kDefaultMiB;
    const uint64_t size = mib * kMiB;
    setenv("VANTRELL_SHM_KEY", "private", 1);
    vt::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    VTSystemInfo_Initialize("bench");
    VTSettings_Initialize();
    VTAudit_Initialize();
    vt::test::DevCloud cloud;
    if (!cloud.ok()) {
        std::fprintf(stderr, "the dev service did not start\n");
        return 1;
    }
    auto client = std::make_unique<ZOZEvizo>();
    gZOZEvizo = client.get();
    if (client->LoginToVantrellCloud(cloud.baseUrl().c_str(), kAccount, kAccount) != 0) return 1;
    auto mgr = std::make_unique<FileMgr>();
    if (!mgr->Initialize()) return 1;
    gFileMgr = mgr.get();
    if (!cloud.Act(kAccount, "put", kPath, {{"size", size}}).value("ok", false) ||
        client->ListDir("/bench", 30) != 0) {
        std::fprintf(stderr, "cannot put the file on the service\n");
        return 1;
    }

    Side coldBlock, coldCurl, warmBlock, warmDirect;
    bool ok = true;
    for (int run = 0; run < kRuns && ok; ++run) {
        ok = ok &&
             Measure(
                 coldCurl, [&] { return CurlDownload(cloud, client->m_Token, home / "curl.bin"); },
                 size);
        mgr->PurgeFileCacheItem(kPath);
        ok = ok && Measure(
                       coldBlock, [&] { return ReadThroughBlock(mgr.get()); }, size);
    }
    char* cacheName = WOSGetFileCacheName(kPath, FALSE);
    std::string cacheFile = cacheName != nullptr ? cacheName : "";
    VTMem_Free(cacheName);
    for (int run = 0; run < kRuns && ok; ++run) {
        ok = ok && Measure(
                       warmDirect, [&] { return ReadFileDirectly(cacheFile); }, size);
        ok = ok && Measure(
                       warmBlock, [&] { return ReadThroughBlock(mgr.get()); }, size);
    }
    if (!ok) return 1;
    std::printf("file of %zu MiB, reads of %u KiB, median of %d runs\n", mib, kReadSize / 1024,
                kRuns);
    Report("cold", coldBlock, coldCurl, "curl", size);
    Report("warm", warmBlock, warmDirect, "direct read", size);
    gFileMgr = nullptr;
    gZOZEvizo = nullptr;
    return 0;
}
