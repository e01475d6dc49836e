// `storm_bench [minutes] [seed] [writers] [name=value ...]`: the fault storm for a long run (30
// minutes by default): the workload through the client program's drive while the service fails at
// random, restarts, and the client is killed and started again; then the drain and the checks.
// Prints the figures; exits 1 when a check failed, 77 when this machine cannot mount.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "storm/Storm.h"

int main(int argc, char** argv) {
    constexpr int kDefaultMinutes = 30;
    constexpr int kFdSlack = 48;
    constexpr long kRssSlackKb = 128 * 1024;
    std::string why;
    if (!vt::storm::CanMount(&why)) {
        std::fprintf(stderr, "storm_bench: cannot mount: %s\n", why.c_str());
        return 77;
    }
    vt::storm::StormOptions o;
    o.appBin = VT_APP_BIN;
    const int minutes = argc > 1 ? std::atoi(argv[1]) : kDefaultMinutes;
    o.seconds = minutes * 60;
    o.seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    o.writers = argc > 3 ? std::atoi(argv[3]) : 4;
    o.largeMax = 12 << 20;
    o.verbose = true;
    // Narrowing a run down to one kind of trouble: seconds=, rate=, kills=, restarts=,
    // expiries=, kinds= (a JSON object of weights).
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t eq = a.find('=');
        const std::string k = a.substr(0, eq), v = eq == std::string::npos ? "" : a.substr(eq + 1);
        if (k == "seconds")
            o.seconds = std::atoi(v.c_str());
        else if (k == "rate")
            o.faultRate = std::atof(v.c_str());
        else if (k == "kills")
            o.clientKills = std::atoi(v.c_str());
        else if (k == "restarts")
            o.serviceRestarts = std::atoi(v.c_str());
        else if (k == "expiries")
            o.tokenExpiries = std::atoi(v.c_str());
        else if (k == "kinds")
            o.faultKinds = nlohmann::json::parse(v);
        else if (k == "across")
            o.renameAcross = v == "1";
        else if (k == "tail")
            o.tailSec = std::atoi(v.c_str());
        else if (k == "drain")
            o.drainLimitSec = std::atoi(v.c_str());
        else if (k == "largemax")
            o.largeMax = std::strtoull(v.c_str(), nullptr, 10);
        else {
            std::fprintf(stderr, "storm_bench: unknown setting %s\n", a.c_str());
            return 2;
        }
    }
    vt::test::DevCloud cloud(R"({"pollingInterval": )" + std::to_string(o.pollMs) +
                             R"(, "nodeHoldMs": 2000})");
    if (!cloud.ok()) {
        std::fprintf(stderr, "storm_bench: the dev service did not start\n");
        return 1;
    }
    vt::storm::StormReport r;
    {
        vt::storm::Storm storm(o, cloud);
        r = storm.Run();
    }
    std::printf("seed %llu, %d minutes, %d writers\n%s\n", static_cast<unsigned long long>(o.seed),
                minutes, o.writers, r.Summary().c_str());
    bool ok = r.opFailures.empty() && r.drained && r.mismatches.empty() && r.duplicates.empty();
    for (const auto& f : r.opFailures) std::printf("op failure: %s\n", f.c_str());
    for (const auto& m : r.mismatches) std::printf("mismatch: %s\n", m.c_str());
    for (const auto& d : r.duplicates) std::printf("uploaded twice: %s\n", d.c_str());
    for (const auto& d : r.excusedDuplicates)
        std::printf("uploaded twice after a cut answer: %s\n", d.c_str());
    for (size_t i = 0; i < r.samples.size(); ++i) {
        const auto& s = r.samples[i];
        if (s.empty()) continue;
        long maxRss = 0;
        int maxFds = 0;
        for (const auto& x : s) {
            maxRss = std::max(maxRss, x.rssKb);
            maxFds = std::max(maxFds, x.fds);
        }
        std::printf(
            "client run %zu: %zu samples, rss %ld -> %ld KiB (max %ld), fds %d -> %d (max %d)\n",
            i + 1, s.size(), s.front().rssKb, s.back().rssKb, maxRss, s.front().fds, s.back().fds,
            maxFds);
        if (i + 1 == r.samples.size()) {
            ok = ok && s.back().fds <= s.front().fds + kFdSlack &&
                 s.back().rssKb <= s.front().rssKb + kRssSlackKb;
        }
    }
    std::printf("%s\n", ok ? "storm: every check passed" : "storm: CHECKS FAILED");
    return ok ? 0 : 1;
}
