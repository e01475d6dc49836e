// Random faults for long runs: each request, with a chosen probability, gets one fault kind
// drawn by weight from those that fit it, from a seeded generator, so a run can be replayed.
// While a log file exists in the data folder (the first arming makes it), every injected fault
// and every committed upload (path, size, content hash, the fault on the request that carried
// it) is appended to it; the log survives a restart of the service on the same folder.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Http.h"

namespace devcloud {

struct Fault;

class Chaos {
public:
    // Kinds that fit a request, drawn by weight: status (500/502/503), drop, truncate
    // (0..maxTruncate body bytes), delay (up to maxDelayMs), stall (upload endpoints, stallMs),
    // norange (ranged content requests), expired (namespace calls answer
    // SESSION_TOKEN_EXPIRED).
    static constexpr const char* kKinds[] = {"status", "drop",    "truncate", "delay",
                                             "stall",  "norange", "expired"};

    // The service's one draw (one service runs in a process).
    static Chaos& Instance();

    void SetDataDir(const std::string& dir);
    // Arms (rate > 0) or calms (rate 0) the draw; "" or what was wrong with the body.
    std::string Configure(const nlohmann::json& body);
    // The fault for this request, or none. Thread-safe.
    std::optional<Fault> Draw(const http::Request& req);
    // Counts of injected faults by kind, the draw's settings and the number of requests seen.
    nlohmann::json Stats();
    // Appends a committed upload to the log (when logging). `temp` holds the content.
    void NoteCommit(const std::string& owner, const std::string& path, uint64_t size,
                    const std::string& temp);
    // The fault kind of the request this thread is serving ("" for none), for NoteCommit.
    static void SetCallFault(const std::string& kind);

private:
    bool Applies(const std::string& kind, const http::Request& req) const;
    void Append(const nlohmann::json& line);

    std::mutex mu_;
    std::string logPath_;
    std::mt19937_64 rng_;
    uint64_t seed_ = 0;
    double rate_ = 0;
    std::vector<std::pair<std::string, double>> weights_;
    std::vector<std::string> prefixes_;
    int maxDelayMs_ = 2000;
    int stallMs_ = 5000;
    uint64_t maxTruncate_ = 65536;
    uint64_t seen_ = 0;
    std::map<std::string, uint64_t> injected_;
};

}  // namespace devcloud
