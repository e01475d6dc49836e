#pragma once
// What the upload benchmarks share: the test file, timing, and curl's own upload of the file
// through a single-request session of the dev service, the side the client is measured against.

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/cloud/CloudRequest.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/os/OS.h"
#include "support/DevCloud.h"

extern char** environ;

namespace vt::bench {

inline constexpr unsigned long long kMiB = 1ULL << 20;
inline constexpr unsigned long long kDefaultMiB = 1024;
inline constexpr int kDefaultRuns = 3;

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

inline void WriteFile(const std::string& path, unsigned long long size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(kMiB, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (unsigned long long done = 0; done < size; done += kMiB) {
        out.write(block.data(), static_cast<std::streamsize>(std::min(kMiB, size - done)));
    }
}

inline std::string Decode(const std::string& text) {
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

// Runs a command (looked up in PATH) to its end; seconds, or -1 when it failed.
inline double RunTimed(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = Seconds(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : args) line += " " + a;
        fprintf(stderr, "failed (%d):%s\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                line.c_str());
        return -1;
    }
    return seconds;
}

// A path (without its leading "/") as the client encodes path headers: letters, digits and "/"
// as they are, every other byte escaped.
inline std::string EncodeLeaf(const std::string& leaf) {
    std::string out;
    char b[4];
    for (unsigned char ch : leaf) {
        if (std::isalnum(ch) || ch == '/') {
            out.push_back(static_cast<char>(ch));
        } else {
            snprintf(b, sizeof b, "%%%02x", ch);
            out += b;
        }
    }
    return out;
}

// curl's own upload (headers in the order the service expects of a client) of the file through a
// single-request session; seconds, or -1 on failure. `leaf` is the cloud path without its leading
// "/" ("bench/a.bin"); the service takes files of the default chunk size (50 MiB) and below with
// the small capability set, and a file above 20 MiB only after a chunked session was asked for,
// as the client does before it falls back to one request.
inline double CurlUpload(const vt::test::DevCloud& dc, const std::string& token,
                         const std::string& file, unsigned long long size,
                         const std::string& leaf) {
    constexpr unsigned long long kReportSizeLimit = 1048577;
    constexpr unsigned long long kChunkSize = 50ull << 20;
    constexpr unsigned long long kSingleRequestLimit = 20971520;
    const bool text = leaf.size() > 4 && leaf.substr(leaf.size() - 4) == ".txt";
    std::vector<std::string> headers = {
        "Content-Type: text/xml",
        "x-vant-token: " + token,
        "x-vant-hostid: bench",
        "x-vant-altpath: " + EncodeLeaf(leaf),
        std::string("x-vant-contenttype: ") + (text ? "text/plain" : "application/binary"),
        "x-vant-size: " + std::to_string(size),
        "x-vant-original-size: 0",
        std::string("x-vant-uploadcap: ") +
            (size > kChunkSize ? "s3multipart;swiftmultipart;azurepart;versionparts;filesvrmultipart"
                               : "azurepart;versionparts")};
    if (size >= kReportSizeLimit) headers.push_back("x-vant-reportsize: false");
    const auto reply = dc.Http("PUT", "/namespace/n.svc/jsonsession/altpath", headers);
    const nlohmann::json session = nlohmann::json::parse(reply.body, nullptr, false);
    if (session.is_discarded() || !session.contains("Url")) {
        fprintf(stderr, "upload session refused: %s\n", reply.body.c_str());
        return -1;
    }
    if (size > kSingleRequestLimit) {
        const std::string n = std::to_string(size);
        dc.Http("POST", "/storage/u.svc/beginuploadsession",
                {std::string("Content-Type: ") + vt_cloud::kDocumentContentType,
                 "x-vant-token: " + token},
                vt_cloud::DocumentEnvelope("BeginUploadSession",
                                           {{"Path", vt_cloud::XmlEncode(("/" + leaf).c_str())},
                                            {"Size", n},
                                            {"OrigSize", n},
                                            {"LastModified", ""}}));
    }
    std::string store;
    for (const auto& p : session.value("Para", nlohmann::json::array())) {
        if (p.value("name", "") == "x-vant-storeconfig") store = Decode(p.value("value", ""));
    }
    const std::string url = Decode(session.value("Url", ""));
    const std::string next = session.value("NextStep", "");
    if (next == "swiftmultipart") {
        // The object URL is signed: the whole file goes there in one request.
        return RunTimed({"curl", "-s", "-f", "-o", "/dev/null", "-T", file, url});
    }
    if (next == "filesvrmultipart") {
        // One part of the whole file, then the closing "end".
        const double seconds = RunTimed(
            {"curl", "-s", "-f", "-o", "/dev/null", "-T", file, "-H", "x-vant-offset: 0", url});
        const size_t at = url.find("/filesvr/");
        if (seconds < 0 || at == std::string::npos) return -1;
        const auto start = Clock::now();
        if (dc.Http("PUT", url.substr(at), {"x-vant-offset: -1"}, "end").status != 200) return -1;
        return seconds + Seconds(start);
    }
    if (!next.empty() || !session.contains("Meta") || session["Meta"].empty()) {
        fprintf(stderr, "upload session is not one request: %s\n", reply.body.c_str());
        return -1;
    }
    std::vector<std::string> args = {"curl",
                                     "-s",
                                     "-f",
                                     "-o",
                                     "/dev/null",
                                     "-T",
                                     file,
                                     "-H",
                                     "x-vant-token: " + token,
                                     "-H",
                                     "x-vant-storeconfig: " + store,
                                     "-H",
                                     "x-vant-sig: " + Decode(session["Meta"][0].value("value", "")),
                                     url};
    return RunTimed(std::move(args));
}

// PutFile of the whole file; seconds, or -1 on failure.
inline double ClientUpload(ZOZEvizo& client, const std::string& file, unsigned long long size,
                           const std::string& path, double* tail = nullptr) {
    constexpr unsigned int kTimeOutSec = 600;
    HANDLE h = CreateFile(file.c_str(), VT_ACCESS_READ, 0, nullptr, VT_OPEN_EXISTING);
    if (h == nullptr) return -1;
    // The time from the last byte sent to the end: what the completion step costs.
    unsigned long long progress = 0;
    std::atomic<bool> done{false};
    Clock::time_point lastByte{};
    std::thread watcher([&] {
        std::atomic_ref<unsigned long long> sent(progress);
        while (!done.load()) {
            if (lastByte == Clock::time_point{} && sent.load(std::memory_order_relaxed) >= size) {
                lastByte = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto start = Clock::now();
    const unsigned int rc =
        client.PutFile(path.c_str(), h, size, 0, kTimeOutSec, nullptr, &progress, 0);
    const auto end = Clock::now();
    done.store(true);
    watcher.join();
    const double seconds = std::chrono::duration<double>(end - start).count();
    CloseHandle(h);
    if (tail != nullptr) {
        *tail = lastByte == Clock::time_point{}
                    ? 0.0
                    : std::chrono::duration<double>(end - lastByte).count();
    }
    if (rc != 0) fprintf(stderr, "PutFile %s: %x\n", path.c_str(), rc);
    return rc == 0 ? seconds : -1;
}

}  // namespace vt::bench
