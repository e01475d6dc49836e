#pragma once
// Runs one storage peer for a test: the S3-compatible server or the Azure Blob emulator, both
// installed from the npm registry into the build tree by scripts/install-peers.sh. The peer runs
// on a free loopback port in a temporary folder and is stopped (and the folder removed) on
// destruction; it also ends with the test process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#ifndef VT_PEERS_DIR
#define VT_PEERS_DIR "build/peers"
#endif
#ifndef VT_PEER_SCRIPTS_DIR
#define VT_PEER_SCRIPTS_DIR "tests/support/peers"
#endif

namespace vt::test {

class StoragePeer {
public:
    enum Kind { kS3, kAzure };

    // The published development credentials of the peers.
    static constexpr const char* kS3AccessKey = "S3RVER";
    static constexpr const char* kS3SecretKey = "S3RVER";
    static constexpr const char* kAzureAccount = "devstoreaccount1";
    static constexpr const char* kAzureKey =
        "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

    explicit StoragePeer(Kind kind) : kind_(kind) { Launch(); }
    ~StoragePeer() { Shutdown(); }
    StoragePeer(const StoragePeer&) = delete;
    StoragePeer& operator=(const StoragePeer&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // The folder the peer keeps its data in.
    std::string dataDir() const { return data_.path(); }
    // Why the peer did not start (empty when it did).
    const std::string& error() const { return error_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The dev service's "storage" entry for this peer.
    nlohmann::json StorageConfig() const {
        if (kind_ == kS3) {
            return {{"s3",
                     {{"endpoint", endpoint()},
                      {"bucket", "vantrell"},
                      {"accessKey", kS3AccessKey},
                      {"secretKey", kS3SecretKey},
                      {"region", "us-east-1"}}}};
        }
        return {{"azure",
                 {{"endpoint", endpoint()},
                  {"account", kAzureAccount},
                  {"key", kAzureKey},
                  {"container", "vantrell"}}}};
    }

private:
    static constexpr int kStartTimeoutMs = 60000;
    static constexpr int kStopTimeoutMs = 10000;
    static constexpr int kStepMs = 20;

    void Launch() {
        const std::string peers = VT_PEERS_DIR;
        std::vector<std::string> args;
        if (kind_ == kS3) {
            if (!std::filesystem::exists(peers + "/node_modules/@20minutes/s3rver")) {
                error_ = "the S3 peer is not installed in " + peers +
                         " (run scripts/install-peers.sh " + peers + ")";
                return;
            }
            args = {"node", std::string(VT_PEER_SCRIPTS_DIR) + "/s3rver.js", peers, data_.path()};
        } else {
            const std::string bin = peers + "/node_modules/.bin/azurite-blob";
            if (!std::filesystem::exists(bin)) {
                error_ = "the Azure peer is not installed in " + peers +
                         " (run scripts/install-peers.sh " + peers + ")";
                return;
            }
            args = {bin,          "--blobHost", "127.0.0.1",         "--blobPort",
                    "0",          "--location", data_.path(),        "--disableTelemetry",
                    "--silent"};
        }
        int fds[2] = {-1, -1};
        pid_ = SpawnWithPipe(args, &fds[0]);
        if (pid_ < 0) return;
        // "s3rver listening on PORT" / "... successfully listens on http://127.0.0.1:PORT"
        std::string out;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
        const char* ready = kind_ == kS3 ? "listening on " : "listens on http://127.0.0.1:";
        while (std::chrono::steady_clock::now() < until) {
            const size_t at = out.find(ready);
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                port_ = std::atoi(out.c_str() + at + strlen(ready));
                break;
            }
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, kStepMs * 10) <= 0) continue;
            char buf[512];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        // Kept open while the peer runs: a peer writing to a closed pipe would die of it.
        out_ = fds[0];
        if (port_ <= 0) error_ = "the peer did not start: " + out;
    }

    void Shutdown() {
        // The pipe closes after the peer has ended: it writes a farewell line on SIGTERM.
        StopChild(pid_, kStopTimeoutMs);
        if (out_ >= 0) close(out_);
        out_ = -1;
    }

    Kind kind_;
    TempDir data_;
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string error_;
};

}  // namespace vt::test
