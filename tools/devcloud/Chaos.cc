/*
 * Implements the process-wide fault injector. Configure checks a JSON body before taking the lock,
 * then swaps in the weights, rate, path prefixes and limits under mu_. Draw, called for each
 * request, uses the seeded generator to decide whether to inject a fault and which one, and
 * appends it to the log. NoteCommit records each committed upload with a content hash and the
 * fault kind that SetCallFault stored for the current thread. Logging stays on only while the log
 * file exists, and Configure creates that file only once SetDataDir has given it a path, so
 * SetDataDir must be called first.
 */
#include "Chaos.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ServiceImpl.h"

namespace devcloud {
namespace {

constexpr const char* kLogName = "chaos.log";
// The "status" kind picks from these, indexed by the draw's extra number modulo the array size.
constexpr int kStatuses[] = {500, 502, 503};
// Files are read in pieces of 1 MiB (1,048,576 bytes).
constexpr size_t kHashPiece = 1 << 20;
constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Each serving thread keeps its own kind, so NoteCommit reports the fault of the request on its
// own thread without locking.
thread_local std::string tCallFault;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// FNV-1a over the file: cheap, and the test computes the same over its model.
std::string HashFile(const std::string& path) {
    uint64_t h = kFnvOffset;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(kHashPiece);
    // The loop stops after a short read; gcount covers the final partial piece. A file that cannot
    // be opened ends the loop at once and yields the hash of no bytes.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            h ^= static_cast<unsigned char>(buf[static_cast<size_t>(i)]);
            h *= kFnvPrime;
        }
    }
    // Sixteen hex digits plus the terminator; %016llx zero-pads, so the text is always 16
    // characters.
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

// Upload endpoints, the only requests the "stall" kind fits.
bool IsUploadPath(const std::string& p) {
    return p.rfind("/upload/", 0) == 0 || p.rfind("/filesvr/", 0) == 0 ||
           p == std::string(kStoragePrefix) + "part.up";
}

// This matches a substring anywhere, so any path containing these words counts as sign-in and is
// spared the "expired" kind.
bool IsSignIn(const std::string& p) {
    return p.find("login") != std::string::npos || p.find("secondstepauth") != std::string::npos;
}

}  // namespace

Chaos& Chaos::Instance() {
    static Chaos chaos;
    return chaos;
}

// Until this is called logPath_ is empty, and Configure and Draw skip all logging.
void Chaos::SetDataDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mu_);
    logPath_ = (std::filesystem::path(dir) / kLogName).string();
}

std::string Chaos::Configure(const nlohmann::json& body) {
    // Every check below returns before the lock is taken, so a rejected body leaves the previous
    // settings in place.
    std::vector<std::pair<std::string, double>> weights;
    if (body.contains("kinds")) {
        if (!body["kinds"].is_object()) return "kinds must map a kind to its weight";
        for (auto it = body["kinds"].begin(); it != body["kinds"].end(); ++it) {
            if (std::find(std::begin(kKinds), std::end(kKinds), it.key()) == std::end(kKinds))
                return "unknown fault kind " + it.key();
            if (!it->is_number() || it->get<double>() < 0) return "weights are numbers >= 0";
            weights.emplace_back(it.key(), it->get<double>());
        }
    } else {
        // Without "kinds", every kind except "expired" gets weight 1.
        for (const char* k : kKinds) {
            if (std::string(k) != "expired") weights.emplace_back(k, 1.0);
        }
    }
    const double rate = body.value("rate", 0.0);
    if (rate < 0 || rate > 1) return "rate is a probability from 0 to 1";
    std::vector<std::string> prefixes;
    if (body.contains("prefixes")) {
        for (const auto& p : body["prefixes"]) prefixes.push_back(p.get<std::string>());
    }
    std::lock_guard<std::mutex> lock(mu_);
    // The generator is reseeded only when the body carries a seed; otherwise it continues from its
    // current state, so replaying a run needs the seed in the body.
    if (body.contains("seed")) {
        seed_ = body["seed"].get<uint64_t>();
        rng_.seed(seed_);
    }
    rate_ = rate;
    weights_ = std::move(weights);
    prefixes_ = std::move(prefixes);
    // These are clamped to at least 1 because Draw takes extra modulo them, and zero would divide
    // by zero. Missing keys keep the current values.
    maxDelayMs_ = std::max(1, body.value("maxDelayMs", maxDelayMs_));
    stallMs_ = std::max(1, body.value("stallMs", stallMs_));
    maxTruncate_ = std::max<uint64_t>(1, body.value("maxTruncate", maxTruncate_));
    // Arming (or asking for the log) starts it; once there, it goes on across restarts on this folder.
    if ((rate_ > 0 || body.value("log", false)) && !logPath_.empty())
        std::ofstream(logPath_, std::ios::app);
    // An empty text means the body was accepted.
    return "";
}

// Kinds not named here fit every request.
bool Chaos::Applies(const std::string& kind, const http::Request& req) const {
    const std::string& p = req.path;
    if (kind == "stall") return IsUploadPath(p);
    if (kind == "norange") return p.rfind("/content/", 0) == 0 && req.HasHeader("Range");
    if (kind == "expired") return p.rfind(kNsPrefix, 0) == 0 && !IsSignIn(p);
    return true;
}

std::optional<Fault> Chaos::Draw(const http::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    // While calm, requests are neither counted nor given any random numbers.
    if (rate_ <= 0) return std::nullopt;
    // Requests outside the configured prefixes neither count in seen_ nor consume random numbers,
    // so they cannot shift a replay.
    if (!prefixes_.empty() &&
        std::none_of(prefixes_.begin(), prefixes_.end(),
                     [&](const std::string& pre) { return req.path.rfind(pre, 0) == 0; })) {
        return std::nullopt;
    }
    ++seen_;
    // One number decides whether, a second which kind: the sequence of draws depends only on
    // the seed and the requests seen, not on which kinds fit.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double hit = unit(rng_);
    const double pick = unit(rng_);
    // The third number is always drawn and sizes the status, truncate or delay fault.
    const uint64_t extra = rng_();
    if (hit >= rate_) return std::nullopt;
    double total = 0;
    // Only the weights of fitting kinds are summed. Example: with the default weights on a plain
    // request (not an upload, not a ranged content request), status, drop, truncate and delay fit,
    // so the total is 4. A pick of 0.6 gives at = 2.4, which passes status (1.4 left) and drop
    // (0.4 left) and lands on truncate.
    for (const auto& [kind, w] : weights_) total += Applies(kind, req) ? w : 0;
    if (total <= 0) return std::nullopt;
    double at = pick * total;
    std::string chosen;
    for (const auto& [kind, w] : weights_) {
        // Zero weights are skipped, so those kinds are never chosen. chosen keeps the last fitting
        // kind, so if rounding leaves at at or above the remaining weight, the last fitting kind
        // wins.
        if (!Applies(kind, req) || w <= 0) continue;
        chosen = kind;
        if (at < w) break;
        at -= w;
    }
    Fault f;
    f.prefix = req.path;
    f.kind = chosen;
    // Example: extra 7 gives 7 % 3 = 1, so the status is 502.
    if (chosen == "status") {
        f.status = kStatuses[extra % std::size(kStatuses)];
    } else if (chosen == "expired") {
        // The caller sees an ordinary status fault with code 200 and the reason text, while the
        // log and injected_ still say "expired".
        f.kind = "status";
        f.status = 200;
        f.reason = "SESSION_TOKEN_EXPIRED";
    } else if (chosen == "truncate") {
        // The byte count ranges from 0 to maxTruncate_ - 1.
        f.bytes = extra % maxTruncate_;
    } else if (chosen == "delay") {
        f.delayMs = static_cast<int>(extra % static_cast<uint64_t>(maxDelayMs_));
    } else if (chosen == "stall") {
        f.delayMs = stallMs_;
    }
    ++injected_[chosen];
    // Faults are logged only while the file exists, so deleting it stops logging.
    if (!logPath_.empty() && std::filesystem::exists(logPath_)) {
        std::ofstream(logPath_, std::ios::app) << nlohmann::json{{"t", NowMs()},
                                                                 {"ev", "fault"},
                                                                 {"kind", chosen},
                                                                 {"method", req.method},
                                                                 {"path", req.path}}
                                                      .dump()
                                               << "\n";
    }
    return f;
}

nlohmann::json Chaos::Stats() {
    std::lock_guard<std::mutex> lock(mu_);
    nlohmann::json w = nlohmann::json::object();
    for (const auto& [k, v] : weights_) w[k] = v;
    return {
        {"seed", seed_},     {"rate", rate_},         {"kinds", w},
        {"requests", seen_}, {"injected", injected_}, {"log", logPath_.empty() ? "" : logPath_}};
}

void Chaos::NoteCommit(const std::string& owner, const std::string& path, uint64_t size,
                       const std::string& temp) {
    // The path is copied under the lock and the file is hashed without it, so a large upload does
    // not hold up Draw. The lock is taken again for the append so that lines from Draw and from
    // here do not interleave.
    std::string log;
    {
        std::lock_guard<std::mutex> lock(mu_);
        log = logPath_;
    }
    if (log.empty() || !std::filesystem::exists(log)) return;
    nlohmann::json line = {{"t", NowMs()},       {"ev", "commit"}, {"owner", owner},
                           {"path", path},       {"size", size},   {"hash", HashFile(temp)},
                           {"fault", tCallFault}};
    std::lock_guard<std::mutex> lock(mu_);
    std::ofstream(log, std::ios::app) << line.dump() << "\n";
}

// This affects only the calling thread and lasts until its next call.
void Chaos::SetCallFault(const std::string& kind) {
    tCallFault = kind;
}

}  // namespace devcloud
