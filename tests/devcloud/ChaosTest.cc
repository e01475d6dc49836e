// Random faults from a seed: the same seed gives the same faults, only kinds that fit a request
// are drawn, and the log of faults and committed uploads survives a restart.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "ServiceClient.h"

namespace devcloud_test {
namespace {

// 200 calls per run; at rate 0.5 the checks below expect failures strictly between 50 and 150.
constexpr int kCalls = 200;

// Each call lists the root folder; a status of 0 is counted as a dropped connection below.
std::vector<long> ListingStatuses(Session& s, int n) {
    std::vector<long> out;
    for (int i = 0; i < n; ++i)
        out.push_back(
            s.Call("GET", "jsondir/", {"x-vant-altpath: ", "x-vant-device: BrenquistTE"}).status);
    return out;
}

// The chaos log holds one JSON object per line under the service's data folder; a missing file
// gives no lines.
std::vector<json> LogLines(const DevCloud& dc) {
    std::ifstream in(dc.dataDir() + "/data/chaos.log");
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
}

TEST(Chaos, SameSeedSameFaultsAtAboutTheRate) {
    DevCloud dc;
    Session s{dc};
    ASSERT_FALSE(s.token().empty());
    const json plan = {{"seed", 7}, {"rate", 0.5}, {"kinds", {{"status", 1}, {"drop", 1}}}};
    ASSERT_TRUE(dc.Chaos(plan).value("ok", false));
    const std::vector<long> first = ListingStatuses(s, kCalls);
    // Re-arming with the same plan restarts the draw, so the second run must repeat the first
    // status for status.
    ASSERT_TRUE(dc.Chaos(plan).value("ok", false));
    EXPECT_EQ(ListingStatuses(s, kCalls), first);

    int failed = 0, dropped = 0;
    for (long st : first) {
        failed += st != 200;
        dropped += st == 0;
        EXPECT_TRUE(st == 200 || st == 0 || st == 500 || st == 502 || st == 503) << st;
    }
    EXPECT_GT(failed, kCalls / 4);
    EXPECT_LT(failed, kCalls * 3 / 4);
    EXPECT_GT(dropped, 0);
    EXPECT_LT(dropped, failed);
    const json stats = dc.ChaosStats();
    // Both runs count, giving 2 × 200 = 400 requests, and each failure of one run is injected
    // again in the other, so the injections total twice that run's failures.
    EXPECT_EQ(stats["requests"], 2 * kCalls);
    EXPECT_EQ(stats["injected"]["status"].get<int>() + stats["injected"]["drop"].get<int>(),
              2 * failed);

    ASSERT_TRUE(dc.Chaos({{"seed", 8}, {"rate", 0.5}, {"kinds", {{"status", 1}, {"drop", 1}}}})
                    .value("ok", false));
    // Seed 8 must give a different sequence.
    EXPECT_NE(ListingStatuses(s, kCalls), first);
    // Rate 0 calms the service at once.
    ASSERT_TRUE(dc.Chaos({{"rate", 0}}).value("ok", false));
    for (long st : ListingStatuses(s, 20)) EXPECT_EQ(st, 200);
    // An unknown kind and a rate above 1 are refused; the default of true makes a missing ok field
    // fail the check.
    EXPECT_FALSE(dc.Chaos({{"rate", 0.5}, {"kinds", {{"bogus", 1}}}}).value("ok", true));
    EXPECT_FALSE(dc.Chaos({{"rate", 2}}).value("ok", true));
}

TEST(Chaos, OnlyKindsThatFitTheRequestAreDrawn) {
    DevCloud dc;
    Session s{dc};
    ASSERT_TRUE(dc.PutFile("demo", "/f.txt", std::string(1000, 'z')));
    // Neither a stall (uploads only) nor an ignored range fits a listing.
    ASSERT_TRUE(dc.Chaos({{"seed", 1}, {"rate", 1}, {"kinds", {{"stall", 1}, {"norange", 1}}}})
                    .value("ok", false));
    // At rate 1 every request draws, yet listings pass untouched and nothing is counted as
    // injected.
    for (long st : ListingStatuses(s, 10)) EXPECT_EQ(st, 200);
    EXPECT_EQ(dc.ChaosStats()["injected"], json::object());
    // A ranged download is answered whole.
    auto whole = s.Fetch(s.DownloadSession("f%2etxt"), {"Range: bytes=500-"});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), 1000u);
    EXPECT_EQ(dc.ChaosStats()["injected"], (json{{"norange", 1}}));

    // An expired token hits signed-in calls, never the sign-in itself.
    ASSERT_TRUE(
        dc.Chaos({{"seed", 1}, {"rate", 1}, {"kinds", {{"expired", 1}}}}).value("ok", false));
    EXPECT_EQ(s.List("")["Reason"], "SESSION_TOKEN_EXPIRED");
    // A new session still signs in while the expired-token fault is armed.
    Session again{dc};
    EXPECT_FALSE(again.token().empty());
}

TEST(Chaos, CommitsAndFaultsAreLoggedAcrossARestart) {
    DevCloud dc;
    Session s{dc};
    // Nothing is logged before the first arming.
    ASSERT_TRUE(dc.PutFile("demo", "/before.txt", "early"));
    ASSERT_TRUE(
        dc.Chaos({{"seed", 3}, {"rate", 1}, {"kinds", {{"status", 1}}}}).value("ok", false));
    EXPECT_NE(ListingStatuses(s, 1).front(), 200);
    ASSERT_TRUE(dc.PutFile("demo", "/a.txt", "first content"));
    // The log file survives the restart, and the calm service appends to it.
    ASSERT_TRUE(dc.Restart());
    // Calm after the restart, yet the log goes on.
    ASSERT_TRUE(dc.PutFile("demo", "/b.txt", "second"));
    const std::vector<json> lines = LogLines(dc);
    // One fault from the single listing and two commits; the write before arming is absent.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["ev"], "fault");
    EXPECT_EQ(lines[0]["kind"], "status");
    EXPECT_EQ(lines[0]["path"], "/namespace/n.svc/jsondir/");
    EXPECT_EQ(lines[1]["ev"], "commit");
    EXPECT_EQ(lines[1]["path"], "/a.txt");
    // 13 is the length of "first content".
    EXPECT_EQ(lines[1]["size"], 13);
    EXPECT_EQ(lines[1]["hash"], DevCloud::ContentHash("first content"));
    EXPECT_EQ(lines[2]["path"], "/b.txt");
    EXPECT_EQ(lines[2]["hash"], DevCloud::ContentHash("second"));

    const json tree = dc.Tree("demo");
    std::set<std::string> paths;
    for (const auto& it : tree) paths.insert(it["path"].get<std::string>());
    // All three writes are stored, including the one made before arming.
    EXPECT_EQ(paths, (std::set<std::string>{"/before.txt", "/a.txt", "/b.txt"}));
}

}  // namespace
}  // namespace devcloud_test
