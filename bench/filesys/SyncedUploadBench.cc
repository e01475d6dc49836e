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

extern char** environ;

namespace {

constexpr unsigned long long kMiB = 1ULL << 20;
constexpr unsigned long long kDefaultMiB = 1024;
constexpr int kDefaultRuns = 3;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void MakeFile(const std::string& path, unsigned long long size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(kMiB, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (unsigned long long done = 0; done < size; done += kMiB) {
        out.write(block.data(), static_cast<std::streamsize>(std::min(kMiB, size - done)));
    }
}

std::string Decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// curl's own upload of the file through a single-request session; seconds, or -1 on failure.
double CurlUpload(const vt::test::DevCloud& dc, const std::string& token, const std::string& file,
                  unsigned long long size, const std::string& leaf) {
    const auto reply =
        dc.Http("PUT", "/namespace/n.svc/jsonsession/altpath",
                {"Content-Type: text/xml", "x-vant-token: " + token, "x-vant-hostid: bench",
                 "x-vant-altpath: " + leaf, "x-vant-contenttype: application/octet-stream",
                 "x-vant-size: " + std::to_string(size), "x-vant-original-size: 0",
                 "x-vant-uploadcap: azurepart;versionparts", "x-vant-reportsize: false"});
    const nlohmann::json session = nlohmann::json::parse(reply.body, nullptr, false);
    if (session.is_discarded() || !session.contains("Url")) return -1;
    std::string store;
    for (const auto& p : session["Para"]) {
        if (p.value("name", "") == "x-vant-storeconfig") store = Decode(p.value("value", ""));
    }
    std::vector<std::string> args = {"curl",
                                     "-s",
                                     "-f",
                                     "-o",
                                     "/dev/null",
                                     "-T",
                                     file,
                                     "-H",
                                     "x-vant-sig: " + Decode(session["Meta"][0].value("value", "")),
                                     "-H",
                                     "x-vant-token: " + token,
                                     "-H",
                                     "x-vant-storeconfig: " + store,
                                     Decode(session.value("Url", ""))};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = Seconds(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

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
    MakeFile(file, size);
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
