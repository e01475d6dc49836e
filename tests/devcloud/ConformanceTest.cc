// Requests a correct client never sends: each is refused as malformed with its reason and
// recorded as refused, so that a client fault of that kind cannot pass unnoticed.
#include <gtest/gtest.h>

#include <functional>

#include "ServiceClient.h"

namespace devcloud_test {
namespace {

class ConformanceTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_FALSE(s.token().empty());
        ASSERT_TRUE(dc.PutFile("demo", "/a b.txt", "0123456789"));
    }
    std::string Local(const std::string& url) const { return url.substr(dc.baseUrl().size()); }
    // A download session's content request as the client sends it, with extra headers last.
    DevCloud::HttpResponse Fetch(const json& session, std::vector<std::string> extra = {}) const {
        return s.Fetch(session, std::move(extra));
    }

    DevCloud dc;
    Session s{dc};
};

struct Row {
    const char* rule;
    std::function<DevCloud::HttpResponse(ConformanceTest&, Session&, DevCloud&)> send;
    const char* reason;  // part of the refusal's reason
};

TEST_F(ConformanceTest, MalformedRequestsAreRefusedWithTheirReason) {
    const std::string tok = "x-vant-token: " + s.token();
    const Row rows[] = {
        {"path header not URL-encoded",
         [](auto&, Session& s, auto&) {
             return s.Call("GET", "jsonfileinfo/altpath", {"x-vant-altpath: a b%2etxt"});
         },
         "is not URL-encoded"},
        {"path header with a leading slash",
         [](auto&, Session& s, auto&) {
             return s.Call("GET", "jsonfileinfo/altpath", {"x-vant-altpath: /a%20b%2etxt"});
         },
         "begins with '/'"},
        {"path header with an escaped slash",
         [](auto&, Session& s, auto&) {
             return s.Call("PUT", "jsonmove/altpath",
                           {"x-vant-altpath: a%20b%2etxt", "x-vant-newname: d%2fc%2etxt"});
         },
         "escapes '/'"},
        {"path header with a broken escape",
         [](auto&, Session& s, auto&) {
             return s.Call("GET", "jsonfileinfo/altpath", {"x-vant-altpath: a%2"});
         },
         "truncated escape"},
        {"header sent twice",
         [](auto&, Session& s, auto&) {
             return s.Call("GET", "jsonfileinfo/altpath",
                           {"x-vant-altpath: a%20b%2etxt", "x-vant-altpath: a%20b%2etxt"});
         },
         "sent 2 times"},
        {"token before Content-Type",
         [tok](auto&, Session&, DevCloud& dc) {
             return dc.Http("GET", "/namespace/n.svc/jsonfileinfo/altpath",
                            {tok, "Content-Type: text/xml", "x-vant-altpath: a%20b%2etxt"});
         },
         "header x-vant-token comes before Content-Type"},
        {"listing headers out of order",
         [](auto&, Session& s, auto&) {
             return s.Call("GET", "jsondir/altpath",
                           {"x-vant-device: BrenquistTE", "x-vant-altpath: Docs"});
         },
         "comes before"},
        {"document envelope with one blank before xmlns",
         [](auto&, Session& s, auto&) {
             return s.Post("jsonsetlastmodified",
                           "<?xml version='1.0' encoding='utf-8' ?><JsonSetLastModified "
                           "xmlns=\"" +
                               std::string(kNs) +
                               "\"><Path>/a b.txt</Path><LastModified>2026-12-12 10:00:00"
                               "</LastModified></JsonSetLastModified>");
         },
         "two blanks before xmlns"},
        {"download session with another device name",
         [](auto&, Session& s, auto&) {
             return s.Call("GET", "jsonsession/altpath",
                           {"x-vant-altpath: a%20b%2etxt", "x-vant-device: Other"});
         },
         "x-vant-device is 'Other'"},
        {"download session with an empty device name",
         [](auto&, Session& s, auto&) {
             return s.Call("GET", "jsonsession/altpath",
                           {"x-vant-altpath: a%20b%2etxt", "x-vant-device:"});
         },
         "x-vant-device is ''"},
        {"resume with a closed range",
         [](ConformanceTest& t, Session& s, auto&) {
             return t.Fetch(s.DownloadSession("a%20b%2etxt"), {"Range: bytes=2-5"});
         },
         "is not of the form 'bytes=N-'"},
        {"resume with a suffix range",
         [](ConformanceTest& t, Session& s, auto&) {
             return t.Fetch(s.DownloadSession("a%20b%2etxt"), {"Range: bytes=-5"});
         },
         "is not of the form 'bytes=N-'"},
        {"content URL used for a second transfer",
         [](ConformanceTest& t, Session& s, auto&) {
             json session = s.DownloadSession("a%20b%2etxt");
             t.Fetch(session);
             return t.Fetch(session);
         },
         "already served"},
        {"Range before the Meta header",
         [](ConformanceTest& t, Session& s, DevCloud& dc) {
             json session = s.DownloadSession("a%20b%2etxt");
             return dc.Http(
                 "GET", t.Local(UrlDecode(session["Url"])),
                 {"Range: bytes=2-", "x-vant-sig: " + UrlDecode(session["Meta"][0]["value"])});
         },
         "header Range comes before x-vant-sig"},
        {"second upload through a completed session",
         [](ConformanceTest& t, Session& s, DevCloud& dc) {
             json up = s.CallJson(
                 "PUT", "jsonsession/altpath",
                 {"x-vant-altpath: u", "x-vant-contenttype: a/b", "x-vant-size: 2",
                  "x-vant-original-size: 0", "x-vant-uploadcap: azurepart;versionparts"});
             std::vector<std::string> h;
             for (const auto& p : up["Para"])
                 h.push_back(p["name"].get<std::string>() + ": " + UrlDecode(p["value"]));
             for (const auto& m : up["Meta"])
                 h.push_back(m["name"].get<std::string>() + ": " + UrlDecode(m["value"]));
             std::string url = t.Local(UrlDecode(up["Url"]));
             EXPECT_EQ(dc.Http("PUT", url, h, "ab").status, 201);
             return dc.Http("PUT", url, h, "cd");
         },
         "already completed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        dc.ClearRequests();
        auto r = row.send(*this, s, dc);
        EXPECT_EQ(r.status, 400);
        std::string reason = Parse(r.body).value("Reason", "");
        EXPECT_EQ(reason.rfind("MALFORMED_REQUEST: ", 0), 0u) << reason;
        EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
        json last = dc.Requests().back();
        EXPECT_NE(last.value("rejected", ""), "");
    }
}

}  // namespace
}  // namespace devcloud_test
