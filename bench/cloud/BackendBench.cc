// Large uploads through each storage back-end against curl sending the same bytes to the same
// peer in one request, in one run: S3 multi-part and Azure blocks against their npm peers (curl
// sends one signed PUT of the whole object), Swift large objects and the file server against
// the dev service (curl sends one upload request). Prints the rates, the median ratio
// curl time / client time per back-end, and the peak resident memory of the client process.
//
//   cloud_backend_bench [MiB] [runs] [back-end ...]     (back-ends: s3 azure swift filesvr)
//
// VT_BENCH_PART_MIB sets the part size the client uses (default: the product's 50 MiB).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/cloud/ZOZEvizo.h"
#include "core/os/OS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/DevCloud.h"
#include "support/StoragePeers.h"
#include "support/TempDir.h"
#include "support/UploadBenchSupport.h"

extern char** environ;

namespace {

using namespace vt::bench;

// curl's single signed PUT of the whole object to the peer; seconds, or -1.
double CurlToPeer(const vt::test::DevCloud& dc, const std::string& backend,
                  const std::string& file, const std::string& path) {
    const nlohmann::json signedPut = dc.Call(
        "GET", "peersign?user=demo&backend=" + backend + "&path=" + vt::test::DevCloud::Escape(path));
    if (!signedPut.value("ok", false)) return -1;
    std::vector<std::string> args = {"curl", "-s", "-f", "-o", "/dev/null", "-T", file,
                                     "-H",   "Host: " + signedPut.value("host", "")};
    if (backend == "azure") {
        for (const char* h : {"x-ms-blob-type: BlockBlob", "x-ms-version: 2021-08-06"}) {
            args.push_back("-H");
            args.push_back(h);
        }
    }
    args.push_back(signedPut.value("url", ""));
    return RunTimed(std::move(args));
}

// curl sending the same bytes to Azure as the client does: blocks of `partMiB`, one request
// each, then the block list. It shows what the peer itself charges for blocks. Seconds of the
// requests only (cutting the file into pieces is not counted), or -1.
double CurlBlocksToAzure(const vt::test::DevCloud& dc, const std::string& file,
                         unsigned long long size, unsigned long long partBytes,
                         const std::string& path) {
    const nlohmann::json signedPut = dc.Call(
        "GET", "peersign?user=demo&backend=azure&path=" + vt::test::DevCloud::Escape(path));
    if (!signedPut.value("ok", false)) return -1;
    const std::string url = signedPut.value("url", "");
    const std::string host = "Host: " + signedPut.value("host", "");
    const std::string piece = file + ".piece";
    std::ifstream in(file, std::ios::binary);
    // Pieces are copied in small steps: the client's peak memory is measured in this process.
    std::vector<char> buffer(1 << 20);
    std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    double seconds = 0;
    for (unsigned long long offset = 0, n = 0; offset < size; offset += partBytes, ++n) {
        const size_t length = static_cast<size_t>(std::min(partBytes, size - offset));
        {
            std::ofstream out(piece, std::ios::binary | std::ios::trunc);
            for (size_t left = length; left > 0;) {
                const size_t step = std::min(left, buffer.size());
                in.read(buffer.data(), static_cast<std::streamsize>(step));
                out.write(buffer.data(), static_cast<std::streamsize>(step));
                left -= step;
            }
        }
        const double t = RunTimed({"curl", "-s", "-f", "-o", "/dev/null", "-T", piece, "-H", host,
                                   "-H", "x-ms-version: 2021-08-06",
                                   url + "&comp=block&blockid=" + GenBase64UrlEncode(n + 1, true)});
        if (t < 0) return -1;
        seconds += t;
        list += "<Latest>" + GenBase64UrlEncode(n + 1, false) + "</Latest>";
    }
    list += "</BlockList>";
    std::ofstream(piece, std::ios::binary | std::ios::trunc) << list;
    const double t = RunTimed({"curl", "-s", "-f", "-o", "/dev/null", "-T", piece, "-H", host, "-H",
                               "x-ms-version: 2021-08-06", url + "&comp=blocklist"});
    std::remove(piece.c_str());
    return t < 0 ? -1 : seconds + t;
}

// Runs one back-end; the median ratio, or a negative value on failure.
double RunBackend(const std::string& backend, const std::string& file, unsigned long long size,
                  int runs) {
    const bool hasPeer = backend == "s3" || backend == "azure";
    std::unique_ptr<vt::test::StoragePeer> peer;
    nlohmann::json storage = {{"commitOnReport", false}};
    if (hasPeer) {
        peer = std::make_unique<vt::test::StoragePeer>(backend == "s3"
                                                           ? vt::test::StoragePeer::kS3
                                                           : vt::test::StoragePeer::kAzure);
        if (!peer->ok()) {
            fprintf(stderr, "%s\n", peer->error().c_str());
            return -1;
        }
        storage.update(peer->StorageConfig());
    }
    const std::string method = backend == "s3"      ? "s3multipart"
                               : backend == "azure" ? "azuremultipart"
                               : backend == "swift" ? "swiftmultipart"
                                                    : "filesvrmultipart";
    const nlohmann::json config = {
        {"accounts", {{{"user", "demo"}, {"password", "demo"}, {"quota", 100}}}},
        {"uploadMethods", {{{"minSize", 0}, {"method", method}}}},
        {"storage", storage}};
    vt::test::DevCloud dc(config.dump());
    if (!dc.ok()) {
        fprintf(stderr, "dev service did not start\n");
        return -1;
    }
    // VT_BENCH_PART_MIB: another part size than the product's, to see what parts cost.
    if (const char* part = getenv("VT_BENCH_PART_MIB")) {
        VTSettings_SetDWORD("PartSize", static_cast<DWORD>(strtoul(part, nullptr, 10)));
    }
    ZOZEvizo client;
    gZOZEvizo = &client;
    if (client.LoginToVantrellCloud(dc.baseUrl().c_str(), "demo", "demo") != 0) {
        fprintf(stderr, "sign-in failed\n");
        return -1;
    }
    std::vector<double> ratios;
    for (int run = 0; run < runs; ++run) {
        const std::string n = std::to_string(run);
        auto curl = [&]() {
            return hasPeer ? CurlToPeer(dc, backend, file, "/curl" + n + ".bin")
                           : CurlUpload(dc, client.m_Token, file, size, "curl" + n + ".bin");
        };
        // Alternate which side goes first, so that neither always meets a warm peer.
        double curlSeconds;
        double clientSeconds;
        double tail = 0;
        if (run % 2 == 0) {
            curlSeconds = curl();
            clientSeconds = ClientUpload(client, file, size, "/client" + n + ".bin", &tail);
        } else {
            clientSeconds = ClientUpload(client, file, size, "/client" + n + ".bin", &tail);
            curlSeconds = curl();
        }
        if (curlSeconds <= 0 || clientSeconds <= 0) {
            fprintf(stderr, "%s run %d failed (curl %.2f s, client %.2f s)\n", backend.c_str(),
                    run, curlSeconds, clientSeconds);
            gZOZEvizo = nullptr;
            return -1;
        }
        if (backend == "azure") {
            const double blocks =
                CurlBlocksToAzure(dc, file, size, client.m_PartSize, "/blocks" + n + ".bin");
            printf("azure run %d: curl in the client's blocks %.2f s, ratio to the client %.2f\n",
                   run, blocks, blocks > 0 ? blocks / clientSeconds : 0.0);
        }
        const double mb = static_cast<double>(size) / 1e6;
        printf("%s run %d: curl %.0f MB/s (%.2f s), client %.0f MB/s (%.2f s, of which %.2f s "
               "after the last byte: the completion), ratio %.2f\n",
               backend.c_str(), run, mb / curlSeconds, curlSeconds, mb / clientSeconds,
               clientSeconds, tail, curlSeconds / clientSeconds);
        fflush(stdout);
        ratios.push_back(curlSeconds / clientSeconds);
        if (!hasPeer) {
            dc.Act("demo", "delete", "/client" + n + ".bin");
            dc.Act("demo", "delete", "/curl" + n + ".bin");
        }
    }
    gZOZEvizo = nullptr;
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long long size =
        (argc > 1 ? strtoull(argv[1], nullptr, 10) : kDefaultMiB) * kMiB;
    const int runs = argc > 2 ? atoi(argv[2]) : kDefaultRuns;
    std::vector<std::string> backends;
    for (int i = 3; i < argc; ++i) backends.push_back(argv[i]);
    if (backends.empty()) backends = {"s3", "azure", "swift", "filesvr"};
    setenv("VANTRELL_SHM_KEY", "private", 1);

    vt::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    VTSystemInfo_Initialize("bench");
    VTSettings_Initialize();
    const std::string file = home / "upload.bin";
    WriteFile(file, size);

    int failures = 0;
    std::vector<std::pair<std::string, double>> medians;
    for (const std::string& backend : backends) {
        const double ratio = RunBackend(backend, file, size, runs);
        if (ratio < 0) ++failures;
        medians.push_back({backend, ratio});
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    for (const auto& [backend, ratio] : medians) {
        printf("median ratio %s client/curl: %.2f%s\n", backend.c_str(), ratio,
               backend == "s3" || backend == "azure" ? " (goal >= 0.7)" : "");
    }
    printf("peak resident memory of the client process: %.1f MiB (goal < 64)\n",
           static_cast<double>(usage.ru_maxrss) / 1024.0);
    return failures == 0 ? 0 : 1;
}
