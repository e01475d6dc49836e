// Answers the client depends on: shared files reached through body paths, folders and times in
// the change feed, configured session answers, version conflicts, the update package and the
// empty-body fault.
#include <gtest/gtest.h>

#include "ServiceClient.h"

namespace devcloud_test {
namespace {

// Two accounts share one file of a third account with permission 0, and the update entry offers
// 9.0.0, above the 0.1.0 the update test reports.
const char* kConfig = R"({
  "accounts": [
    {"user": "demo", "password": "demo",
     "shared": [{"owner": "alice", "path": "/Reports/q1.txt", "perm": 0}]},
    {"user": "bob", "password": "b",
     "shared": [{"owner": "alice", "path": "/Reports/q1.txt", "perm": 0}]},
    {"user": "alice", "password": "a"}
  ],
  "update": {"version": "9.0.0"}
})";

// Used as the leading segment of body paths that reach the shared file; in an altpath header its
// dashes are encoded as %2d.
constexpr const char* kShared = "69A884C0-9F3B-4736-AF57-CCA7C3CDC1B8";

class AnswerTest : public ::testing::Test {
protected:
    // Every test needs a signed-in session and the shared file present with the content "old", so
    // an upload can be seen to replace it.
    void SetUp() override {
        ASSERT_FALSE(s.token().empty());
        ASSERT_TRUE(dc.PutFile("alice", "/Reports/q1.txt", "old"));
    }
    // Strips the service's base URL so that a URL handed out in an answer can be requested through
    // dc.Http, which takes local paths.
    std::string Local(const std::string& url) { return url.substr(dc.baseUrl().size()); }
    // Asks for an upload session by alternate path with the declared size; extra headers such as
    // an etag go before the capability header, which is always last.
    json Upload(const std::string& alt, uint64_t size, std::vector<std::string> extra = {}) {
        std::vector<std::string> h = {"x-vant-altpath: " + alt, "x-vant-contenttype: text/plain",
                                      "x-vant-size: " + std::to_string(size),
                                      "x-vant-original-size: 0"};
        h.insert(h.end(), extra.begin(), extra.end());
        h.push_back("x-vant-uploadcap: azurepart;versionparts");
        return s.CallJson("PUT", "jsonsession/altpath", h);
    }
    // Always sends the same host id, so a refusal means another user or host holds the lock; the
    // answer's Reason names the account that holds it.
    json Lock(Session& who, const std::string& path) {
        return who.PostJson("jsonlockfileex",
                            Doc("JsonDistributedLockFileEx",
                                {{"Path", path}, {"HostId", kHostId}, {"HostName", "mac"}}));
    }
    // Actions and paths of the feed after the cursor.
    std::vector<std::pair<std::string, std::string>> Feed(Session& who, const std::string& after) {
        std::vector<std::pair<std::string, std::string>> out;
        // A cursor of 0 asks for the whole feed; the names in the answer are URL-encoded and are
        // decoded here before comparison.
        json poll = who.CallJson("GET", "pollsysstatus", {"x-vant_lastchange: " + after});
        for (const auto& e : poll["FileChanges"])
            out.emplace_back(e["Action"], UrlDecode(e["ResolvedFileName"]));
        return out;
    }
    std::string Cursor() {
        // DChangeVer from a full poll marks the point after which later changes are listed.
        return s.CallJson("GET", "pollsysstatus", {"x-vant_lastchange: 0"})["DChangeVer"];
    }

    // Declared before the session because members are built in declaration order and the session
    // signs in against the service.
    DevCloud dc{kConfig};
    Session s{dc};
};

TEST_F(AnswerTest, BodyPathsReachSharedFiles) {
    // A chunked upload of a shared file reaches its owner's file.
    const std::string path = std::string("/") + kShared + "/q1.txt";
    std::string key = kShared;
    // Searching resumes at the replaced position, which now holds '%' rather than a dash, so each
    // dash is replaced once and the loop ends.
    for (size_t i = key.find('-'); i != std::string::npos; i = key.find('-', i))
        key.replace(i, 1, "%2d");
    // Declares 3 bytes, the length of "new"; the dot is encoded as %2e just as the dashes are.
    json up = Upload(key + "/q1%2etxt", 3);
    ASSERT_EQ(up["Success"], true) << up.dump();
    // The chunked session takes the plain path with the shared segment, not the encoded altpath.
    json begin = s.PostJson("/storage/u.svc/beginuploadsession",
                            Doc("BeginUploadSession",
                                {{"Path", path}, {"Size", "3"}, {"OrigSize", "3"}, {"LastModified", ""}}));
    ASSERT_EQ(begin["Success"], true) << begin.dump();
    std::string id = begin["SessionId"];
    // A single part at offset 0 carries the whole 3-byte content, so ending the session commits
    // it.
    auto part = dc.Http("PUT", "/storage/u.svc/part.up",
                        {"Content-Type: text/xml", "x-vant-token: " + s.token(),
                         "x-vant-hostid: " + std::string(kHostId), "x-vant-offset: 0",
                         "x-vant-sessionid: " + id},
                        "new");
    EXPECT_EQ(part.status, 200);
    EXPECT_EQ(s.PostJson("/storage/u.svc/enduploadsession",
                         Doc("EndUploadSession", {{"SessionId", id}}))["Success"],
              true);
    // The owner's copy changes, showing that the shared path resolved to the owner's file rather
    // than to a new file of the uploader.
    EXPECT_EQ(dc.FileContent("alice", "/Reports/q1.txt"), "new");

    // Two users locking the same shared file conflict; the owner's own lock does too.
    Session bob(dc, "bob", "b");
    EXPECT_EQ(Lock(s, path)["Success"], true);
    // The second account sharing the file is refused, and Reason names the account of the session
    // that locked it first.
    json held = Lock(bob, path);
    EXPECT_EQ(held["Success"], false);
    EXPECT_EQ(held["Reason"], "demo");
    Session alice(dc, "alice", "a");
    // The owner reaches the same file by its own path and is refused just the same.
    EXPECT_EQ(Lock(alice, "/Reports/q1.txt")["Reason"], "demo");
}

TEST_F(AnswerTest, LockBelongsToUserAndHost) {
    ASSERT_TRUE(dc.PutFile("demo", "/doc.txt", "d"));
    // The lock is taken directly in the service for the same account but under a host name other
    // than the one Lock sends.
    ASSERT_TRUE(dc.Lock("demo", "/doc.txt", "other-mac"));
    // The same user on another host may neither lock nor upload while the lock is held.
    EXPECT_EQ(Lock(s, "/doc.txt")["Reason"], "demo");
    // value() yields an empty Reason when the field is missing, so find fails and the check fails
    // instead of throwing.
    EXPECT_NE(Upload("doc%2etxt", 1).value("Reason", "").find("File is locked"), std::string::npos);
    // Clearing locks in the service lets the same upload succeed, showing that the refusal came
    // from the lock.
    ASSERT_TRUE(dc.Call("POST", "expire-locks")["ok"]);
    EXPECT_EQ(Upload("doc%2etxt", 1)["Success"], true);
}

TEST_F(AnswerTest, FoldersAndTimesEnterTheChangeFeed) {
    // The client creates parents first: an upload into a missing folder is refused.
    EXPECT_EQ(Upload("no/such/f%2etxt", 1)["Reason"], "NOT_FOUND");
    std::string cursor = Cursor();
    // Folders the service makes for a file enter the feed before the file.
    ASSERT_TRUE(dc.PutFile("demo", "/p/q/r.txt", "x"));
    using Change = std::pair<std::string, std::string>;
    // Each parent appears once, outermost first, before the update of the file.
    EXPECT_EQ(Feed(s, cursor), (std::vector<Change>{
                                   {"createdir", "p"}, {"createdir", "p/q"}, {"updatefile", "p/q/r.txt"}}));

    cursor = Cursor();
    // The version is read before the time is set, so the check after it shows that changing only
    // the time bumps the version.
    int64_t before = dc.Stat("demo", "/p/q/r.txt")["version"];
    json set = s.PostJson("jsonsetlastmodified",
                          Doc("JsonSetLastModified",
                              {{"Path", "p/q/r.txt"}, {"LastModified", "2026-12-12 10:00:00"}}));
    ASSERT_EQ(set["Success"], true);
    EXPECT_GT(dc.Stat("demo", "/p/q/r.txt")["version"].get<int64_t>(), before);
    // Setting the time is reported as an update of the file itself, with no folder entries.
    EXPECT_EQ(Feed(s, cursor), (std::vector<Change>{{"updatefile", "p/q/r.txt"}}));
}

TEST_F(AnswerTest, ConfiguredSessionAnswers) {
    // changeLog turns on the change-log upload, and uploadSession supplies literal values that the
    // session answer must echo; with ParaUrl the upload URL moves into Para and Url stays empty.
    ASSERT_TRUE(dc.Settings({{"changeLog", true},
                             {"uploadSession",
                              {{"Reserved", "25"},
                               {"NeedsReport", "false"},
                               {"ReportSizeChange", "false"},
                               {"ParaUrl", true},
                               {"Token", "log token"},
                               {"LogRequestMethod", "POST"}}}}));
    json up = Upload("a%2etxt", 2);
    ASSERT_EQ(up["Success"], true);
    EXPECT_EQ(up["Reserved"], "25");
    EXPECT_EQ(up["NeedsReport"], "false");
    EXPECT_EQ(up["ReportSizeChange"], "false");
    EXPECT_EQ(up["Url"], "");
    std::map<std::string, std::string> para;
    // Para is a list of name/value pairs with encoded values; folding it into a map of decoded
    // values lets entries be looked up by name.
    for (const auto& p : up["Para"]) para[p["name"]] = UrlDecode(p["value"]);
    EXPECT_EQ(para["Token"], "log token");
    EXPECT_EQ(para["LogRequestMethod"], "POST");
    ASSERT_FALSE(para["url"].empty());

    // The content goes to the Para URL; the change log by POST with the session's Token.
    auto put = dc.Http("PUT", Local(para["url"]),
                       {"x-vant-token: " + para["x-vant-token"],
                        "x-vant-storeconfig: " + para["x-vant-storeconfig"],
                        "x-vant-sig: " + UrlDecode(up["Meta"][0]["value"])},
                       "ab");
    // The content PUT needs the token and store config from Para and the signature from Meta; 201
    // means the 2 declared bytes were stored.
    EXPECT_EQ(put.status, 201);
    // The change log is posted to its signed URI with the configured token and the SignedMeta
    // signature; its body is two tab-separated fields followed by the ChangeLog value from Para.
    auto log = dc.Http("POST", Local(para["SignedChangeLogUri"]),
                       {"x-vant-token: log token",
                        "x-vant-sig: " + UrlDecode(up["SignedMeta"][0]["value"])},
                       "Team Client\tTeam Client\t" + para["ChangeLog"]);
    EXPECT_EQ(log.status, 200) << log.body;
}

TEST_F(AnswerTest, StaleVersionConflicts) {
    ASSERT_TRUE(dc.Settings({{"versionConflicts", true}}));
    ASSERT_TRUE(dc.PutFile("demo", "/v.txt", "1"));
    // The current etag is "$$" followed by the file's version, so one built from the real version
    // matches while "$$1" differs from it and is refused.
    std::string etag = "$$" + std::to_string(dc.Stat("demo", "/v.txt")["version"].get<int64_t>());
    EXPECT_EQ(Upload("v%2etxt", 1, {"x-vant-etag: \"$$1\""})["Reason"], "VERSION_CONFLICT");
    EXPECT_EQ(Upload("v%2etxt", 1, {"x-vant-etag: \"" + etag + "\""})["Success"], true);
    // Without the setting an etag is taken as it comes.
    ASSERT_TRUE(dc.Settings({{"versionConflicts", false}}));
    EXPECT_EQ(Upload("v%2etxt", 1, {"x-vant-etag: \"$$1\""})["Success"], true);
}

TEST_F(AnswerTest, SingleRequestFollowsAFailedChunkedSession) {
    // Above 20971520 bytes the client tries a chunked session first and falls back to a single
    // request when it fails; a failure the service injects counts as a try.
    const uint64_t size = 20971521;
    json up = s.CallJson("PUT", "jsonsession/altpath",
                         {"x-vant-altpath: big%2etxt", "x-vant-contenttype: text/plain",
                          "x-vant-size: " + std::to_string(size), "x-vant-original-size: 0",
                          "x-vant-uploadcap: azurepart;versionparts", "x-vant-reportsize: false"});
    ASSERT_EQ(up["Success"], true);
    // Arms an injected status fault on the begin call, which then answers 500.
    ASSERT_TRUE(dc.Fault("/storage/u.svc/beginuploadsession", "status"));
    auto begin = s.Post("/storage/u.svc/beginuploadsession",
                        Doc("BeginUploadSession", {{"Path", "/big.txt"},
                                                   {"Size", std::to_string(size)},
                                                   {"OrigSize", std::to_string(size)},
                                                   {"LastModified", ""}}));
    ASSERT_EQ(begin.status, 500);
    std::vector<std::string> h;
    // Every Para pair becomes a header, with the name as given and the value decoded, so the
    // single request carries what the session answer handed out.
    for (const auto& p : up["Para"])
        h.push_back(p["name"].get<std::string>() + ": " + UrlDecode(p["value"]));
    h.push_back("x-vant-sig: " + UrlDecode(up["Meta"][0]["value"]));
    // The whole body goes in one request, and the stored size must equal the declared one.
    EXPECT_EQ(dc.Http("PUT", Local(UrlDecode(up["Url"])), h, std::string(size, 'z')).status, 201);
    EXPECT_EQ(dc.Stat("demo", "/big.txt")["size"], size);
}

TEST_F(AnswerTest, UpdatePackageIsServed) {
    json check = s.PostJson("jsoncheckupdate",
                            Doc("JsonUpdateCheck", {{"ProductType", "Mac Client:13.0"},
                                                    {"ProductVersion", "0.1.0"},
                                                    {"Is64Bit", "true"}}));
    ASSERT_EQ(check["UpdateStatus"], "newversion");
    std::string url = UrlDecode(check["TaskList"][0]["Value"]);
    // rfind at position 0 matches only a prefix, so this checks that the package URL points at
    // this service before Local strips the base.
    ASSERT_EQ(url.rfind(dc.baseUrl(), 0), 0u) << url;
    auto pkg = dc.Http("GET", Local(url));
    EXPECT_EQ(pkg.status, 200);
    EXPECT_FALSE(pkg.body.empty());
}

TEST_F(AnswerTest, EmptyBodyFault) {
    ASSERT_TRUE(dc.Fault("/namespace/n.svc/pollsysstatus", "empty"));
    auto r = s.Call("GET", "pollsysstatus", {"x-vant_lastchange: 0"});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    // The poll after the faulted one parses with Success true, so the empty-body fault did not
    // persist.
    EXPECT_EQ(s.CallJson("GET", "pollsysstatus", {"x-vant_lastchange: 0"})["Success"], true);
}

}  // namespace
}  // namespace devcloud_test
