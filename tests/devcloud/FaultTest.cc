// Faults injected through the test interface, each on the next N requests of a path prefix.
#include <gtest/gtest.h>

#include "ServiceClient.h"

namespace devcloud_test {
namespace {

// The 1000-byte file lets the content tests check truncation and resume lengths exactly.
class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(s.token().empty());
        ASSERT_TRUE(dc.PutFile("demo", "/f.txt", std::string(1000, 'z')));
    }
    DevCloud dc;
    Session s{dc};
};

TEST_F(FaultTest, StatusDropTruncateAndDelayApplyToTheNextRequestsOnly) {
    const std::string listing = "/namespace/n.svc/jsondir";
    // A count of 2 makes exactly two listings fail with 503, and the third succeeds.
    ASSERT_TRUE(dc.Fault(listing, "status", 2, {{"status", 503}}));
    EXPECT_EQ(s.Call("GET", "jsondir/", {"x-vant-device: BrenquistTE"}).status, 503);
    EXPECT_EQ(s.Call("GET", "jsondir/", {"x-vant-device: BrenquistTE"}).status, 503);
    EXPECT_EQ(s.List("")["Success"], true);

    // Any refusal reason can be given, with the status the service would use.
    ASSERT_TRUE(
        dc.Fault(listing, "status", 1, {{"status", 200}, {"reason", "NEED_CLIENT_SUPPOT"}}));
    EXPECT_EQ(s.List("")["Reason"], "NEED_CLIENT_SUPPOT");

    ASSERT_TRUE(dc.Fault(listing, "drop"));
    // A dropped request yields status 0, and the next listing is unaffected.
    EXPECT_EQ(s.Call("GET", "jsondir/", {"x-vant-device: BrenquistTE"}).status, 0);
    EXPECT_EQ(s.List("")["Success"], true);

    ASSERT_TRUE(dc.Fault(listing, "truncate", 1, {{"bytes", 10}}));
    auto cut = s.Call("GET", "jsondir/", {"x-vant-device: BrenquistTE"});
    EXPECT_EQ(cut.status, 0);  // the body ended before its length

    // A delay slows the request without changing its outcome.
    ASSERT_TRUE(dc.Fault(listing, "delay", 1, {{"delayMs", 50}}));
    EXPECT_EQ(s.List("")["Success"], true);

    // Faults of another prefix leave this one alone; a method filter narrows them.
    ASSERT_TRUE(dc.Fault("/namespace/n.svc/jsonfile", "status", 1,
                         {{"method", "DELETE"}, {"status", 500}}));
    EXPECT_EQ(s.List("")["Success"], true);
    // The prefix matches "jsonfile" requests, and the method filter limits the fault to DELETE.
    EXPECT_EQ(s.Call("DELETE", "jsonfile/altpath", {"x-vant-altpath: f%2etxt"}).status, 500);
    EXPECT_TRUE(dc.ClearFaults());
}

TEST_F(FaultTest, ContentFaults) {
    // The next content request ignores its Range and returns all 1000 bytes with 200; the one
    // after gets 206 again.
    ASSERT_TRUE(dc.Fault("/content/", "norange"));
    auto whole = s.Fetch(s.DownloadSession("f%2etxt"), {"Range: bytes=500-"});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), 1000u);
    EXPECT_EQ(s.Fetch(s.DownloadSession("f%2etxt"), {"Range: bytes=500-"}).status, 206);

    // A transfer cut short leaves its session usable for the resume.
    json session = s.DownloadSession("f%2etxt");
    ASSERT_TRUE(dc.Fault("/content/", "truncate", 1, {{"bytes", 300}}));
    // The first fetch is cut after 300 of 1000 bytes.
    auto cut = s.Fetch(session);
    EXPECT_EQ(cut.status, 0);  // connection closed after 300 of 1000 bytes
    // The resume from 300 returns the remaining 1000 - 300 = 700 bytes, which completes the
    // transfer, so a second resume is refused with 400.
    auto rest = s.Fetch(session, {"Range: bytes=300-"});
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(rest.body.size(), 700u);
    EXPECT_EQ(s.Fetch(session, {"Range: bytes=300-"}).status, 400);

    // Error statuses keep their status and carry no file bytes.
    ASSERT_TRUE(dc.Fault("/content/", "status", 1, {{"status", 503}}));
    auto failed = s.Fetch(s.DownloadSession("f%2etxt"));
    EXPECT_EQ(failed.status, 503);
    EXPECT_NE(failed.body.size(), 1000u);
}

TEST_F(FaultTest, StalledUploadIsNeverStored) {
    json up = s.CallJson("PUT", "jsonsession/altpath",
                         {"x-vant-altpath: s", "x-vant-contenttype: application/binary", "x-vant-size: 4",
                          "x-vant-original-size: 0", "x-vant-uploadcap: azurepart;versionparts"});
    // The stall holds the next upload for 100 ms and then ends it with status 0, storing nothing.
    ASSERT_TRUE(dc.Fault("/upload/", "stall", 1, {{"delayMs", 100}}));
    std::vector<std::string> h;
    for (const auto& p : up["Para"])
        h.push_back(p["name"].get<std::string>() + ": " + UrlDecode(p["value"]));
    for (const auto& m : up["Meta"])
        h.push_back(m["name"].get<std::string>() + ": " + UrlDecode(m["value"]));
    auto r = dc.Http("PUT", UrlDecode(up["Url"]).substr(dc.baseUrl().size()), h, "data");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(dc.FileContent("demo", "/s"));
    // Repeating the same request afterwards stores the file normally.
    EXPECT_EQ(dc.Http("PUT", UrlDecode(up["Url"]).substr(dc.baseUrl().size()), h, "data").status,
              201);
}

TEST_F(FaultTest, InjectedRequestsAreRecorded) {
    dc.ClearRequests();
    ASSERT_TRUE(dc.Fault("/namespace/n.svc/getgrouppolicy", "status", 1, {{"status", 502}}));
    s.Call("GET", "getgrouppolicy");
    // An injected request is recorded with its injected status and the client's headers, but not
    // REMOTE_ADDR.
    json recs = dc.RequestsTo("getgrouppolicy");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["status"], 502);
    EXPECT_EQ(recs[0]["headers"]["x-vant-hostid"], kHostId);
    EXPECT_FALSE(recs[0]["headers"].contains("REMOTE_ADDR"));
}

}  // namespace
}  // namespace devcloud_test
