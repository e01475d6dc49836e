// Status polling with the change feed, remote commands, the update check and locks.
#include <gtest/gtest.h>

#include <future>

#include "ServiceClient.h"

namespace devcloud_test {
namespace {

// pollingInterval comes back as PollingInterval, nodeHoldMs is how long a node request waits for a
// command before answering NOP, and update names the version and package URL that are offered.
const char* kConfig = R"({
  "accounts": [
    {"user": "demo", "password": "demo",
     "teamFolders": [{"name": "Marketing", "owner": "alice", "path": "/Teams/Marketing"}]},
    {"user": "alice", "password": "a"}
  ],
  "pollingInterval": 7000,
  "nodeHoldMs": 200,
  "update": {"version": "0.3.0", "url": "http://127.0.0.1:1/pkg.dmg"}
})";

// Fixture with a signed-in demo session; dc comes first because s signs in against it while being
// built. Poll and Lock build the headers and envelopes that most of the tests repeat.
class PollTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(s.token().empty()); }
    // These headers put an underscore after x-vant, unlike the hyphenated headers elsewhere. last
    // is the change cursor, and current, when given, is the change version the client already
    // holds.
    json Poll(const std::string& last, const std::string& current = "") {
        std::vector<std::string> h = {"x-vant_lastchange: " + last};
        if (!current.empty()) h.push_back("x-vant_currentver: " + current);
        return s.CallJson("GET", "pollsysstatus", h);
    }
    // refresh adds x-vant-refresh, which renews a lock this host already holds. The path is given
    // as demo sees it, so team folder files sit under /Marketing.
    json Lock(const std::string& path, bool refresh = false) {
        std::vector<std::string> extra;
        if (refresh) extra.push_back("x-vant-refresh: 1");
        return s.PostJson("jsonlockfileex",
                          Doc("JsonDistributedLockFileEx",
                              {{"Path", path}, {"HostId", kHostId}, {"HostName", "mac1"}}),
                          extra);
    }
    DevCloud dc{kConfig};
    Session s{dc};
};

// Polling from cursor "0" with the version just returned answers NoChange; after the changes, the
// same request returns the feed in the order of the actions. A rename is listed under its old
// name, with the new name in Trace after "^^", and both the create and the delete of the folder
// appear. The other account's private file never appears.
TEST_F(PollTest, FeedCarriesOwnAndOthersChangesAfterTheCursor) {
    json first = Poll("0");
    ASSERT_EQ(first["Success"], true);
    EXPECT_EQ(first["PollingInterval"], 7000);
    std::string ver = first["DChangeVer"];
    EXPECT_EQ(Poll("0", ver)["Reason"], "NoChange");

    ASSERT_TRUE(dc.PutFile("demo", "/a.txt", "1"));
    ASSERT_TRUE(dc.Act("demo", "rename", "/a.txt", {{"to", "/b.txt"}}).value("ok", false));
    ASSERT_TRUE(dc.Act("demo", "mkdir", "/dir").value("ok", false));
    ASSERT_TRUE(dc.Act("demo", "delete", "/dir").value("ok", false));
    ASSERT_TRUE(dc.PutFile("alice", "/Teams/Marketing/plan.txt", "p"));
    ASSERT_TRUE(dc.PutFile("alice", "/private.txt", "hidden"));
    json feed = Poll("0", ver);
    EXPECT_NE(feed["Reason"], "NoChange");
    std::vector<std::tuple<std::string, std::string, std::string>> got;
    std::string demoGuid;
    for (const auto& e : feed["FileChanges"]) {
        got.emplace_back(UrlDecode(e["ResolvedFileName"]), e["Action"], UrlDecode(e["Trace"]));
        // Records the user id given for demo's own changes, which must be filled in.
        if (UrlDecode(e["UserEmail"]) == "demo") demoGuid = e["ResolvedUserId"];
    }
    std::vector<std::tuple<std::string, std::string, std::string>> want = {
        {"a.txt", "updatefile", ""},
        {"a.txt", "rename", "^^b.txt"},
        {"dir", "createdir", ""},
        {"dir", "deletefolder", ""},
        {"Teams/Marketing/plan.txt", "updatefile", ""},  // another member's change: owner's path
    };
    EXPECT_EQ(got, want);
    EXPECT_FALSE(demoGuid.empty());
    // With the last ChangeId as cursor, a poll must return no newer file changes and the same
    // DChangeVer.
    std::string lastId = feed["FileChanges"].back()["ChangeId"];
    EXPECT_TRUE(Poll(lastId)["FileChanges"].empty());
    EXPECT_EQ(feed["DChangeVer"], Poll(lastId)["DChangeVer"]);

    // Changes injected through the service's control call reach the next poll exactly once; the
    // poll after that finds Changes empty again.
    ASSERT_TRUE(
        dc.Call("POST", "changes",
                {{"user", "demo"},
                 {"Changes", {{{"MTarget", "x"}, {"MIndex", "1"}}}},
                 {"FileChanges", {{{"Action", "setperm"}, {"ResolvedFileName", "d"}}}}})["ok"]);
    json injected = Poll(lastId);
    EXPECT_EQ(injected["Changes"].size(), 1u);
    ASSERT_EQ(injected["FileChanges"].size(), 1u);
    EXPECT_EQ(injected["FileChanges"][0]["Action"], "setperm");
    EXPECT_TRUE(Poll(lastId)["Changes"].empty());

    // After ExpireTokens the same token is refused with SESSION_TOKEN_EXPIRED inside a normal
    // answer.
    ASSERT_TRUE(dc.ExpireTokens());
    EXPECT_EQ(Poll(lastId)["Reason"], "SESSION_TOKEN_EXPIRED");
}

// A poll without the cursor header, or with a cursor that is not a number, gets status 400.
TEST_F(PollTest, PollNeedsItsHeaders) {
    EXPECT_EQ(s.Call("GET", "pollsysstatus").status, 400);
    EXPECT_EQ(s.Call("GET", "pollsysstatus", {"x-vant_lastchange: abc"}).status, 400);
}

// With no command queued, noderequest waits nodeHoldMs (200 ms) and then answers NOP. The second
// request runs on another thread, so a command queued while it waits can be delivered to it.
TEST_F(PollTest, CommandsAreHeldDeliveredAndAnswered) {
    std::string body = Doc("NodeRequest", {{"InstanceId", kHostId}, {"Synced", "true"}});
    std::vector<std::string> h = {"x-vant-hostname: mac1", "x-vant-verinfo: Mac Client;3",
                                  "x-vant-allow: 1"};
    EXPECT_EQ(s.PostJson("noderequest", body, h)["Cmd"], "NOP");  // held for nodeHoldMs, then NOP

    auto pending =
        std::async(std::launch::async, [&] { return s.PostJson("noderequest", body, h); });
    std::string id = dc.QueueCommand("GetVersion", "", kHostId);
    ASSERT_FALSE(id.empty());
    json cmd = pending.get();
    // If the command was queued after the hold ended, the held request has already answered NOP
    // and the command waits for the next request, so the test asks once more rather than failing
    // on timing.
    if (cmd["Cmd"] == "NOP")
        cmd = s.PostJson("noderequest", body, h);  // queued after the hold ended
    EXPECT_EQ(cmd["Cmd"], "GetVersion");
    EXPECT_EQ(cmd["CmdId"], id);

    // "Mac Client\n3" base64-encoded.
    json reply = s.PostJson("noderesponse", Doc("NodeResponse", {{"InstanceId", kHostId},
                                                                 {"CmdId", id},
                                                                 {"CmdResult", "TWFjIENsaWVudAoz"},
                                                                 {"Success", "true"}}));
    EXPECT_EQ(reply["Success"], true);
    json responses = dc.NodeResponses();
    ASSERT_EQ(responses.size(), 1u);
    // The service decodes CmdResult from base64 before recording it, so the stored result contains
    // the newline.
    EXPECT_EQ(responses[0]["result"], "Mac Client\n3");
    EXPECT_EQ(s.Post("noderequest", body).status, 400);  // without its headers
}

// 0.2.9 is older than 0.3.0 and is offered the update. 0.10.0 gets none, which shows the
// comparison is numeric per component: as text, "0.10.0" would sort before "0.3.0".
TEST_F(PollTest, UpdateCheckOffersOnlyNewerVersions) {
    auto check = [&](const std::string& v) {
        return s.PostJson(
            "jsoncheckupdate",
            Doc("JsonUpdateCheck",
                {{"ProductType", "Mac Client:13.0"}, {"ProductVersion", v}, {"Is64Bit", "true"}}));
    };
    json newer = check("0.2.9");
    EXPECT_EQ(newer["UpdateStatus"], "newversion");
    EXPECT_EQ(newer["PublishedVersion"], "0.3.0");
    // The update is offered as one task, whose Value is the URL-encoded package address from
    // kConfig.
    EXPECT_EQ(newer["TaskList"][0]["Name"], "upgradedwg");
    EXPECT_EQ(UrlDecode(newer["TaskList"][0]["Value"]), "http://127.0.0.1:1/pkg.dmg");
    EXPECT_EQ(check("0.3.0")["UpdateStatus"], "noupdate");
    EXPECT_EQ(check("0.10.0")["UpdateStatus"], "noupdate");
}

// demo sees the team folder as /Marketing while its files live under the owner's /Teams/Marketing,
// so these locks go through that mapping.
TEST_F(PollTest, LocksByHostAndOtherUsers) {
    ASSERT_TRUE(dc.PutFile("demo", "/doc.txt", "d"));
    EXPECT_EQ(Lock("/doc.txt")["Success"], true);
    EXPECT_EQ(Lock("/doc.txt", true)["Success"], true);
    // Only items that exist can be locked.
    EXPECT_EQ(Lock("/Marketing/plan.doc")["Reason"], "NOT_FOUND");
    ASSERT_TRUE(dc.PutFile("alice", "/Teams/Marketing/plan.doc", "p"));
    json other = Lock("/Marketing/plan.doc");
    EXPECT_EQ(other["Success"], true);

    ASSERT_TRUE(dc.PutFile("alice", "/Teams/Marketing/team.doc", "t"));
    ASSERT_TRUE(dc.Lock("alice", "/Teams/Marketing/team.doc", "alice-mac"));
    json held = Lock("/Marketing/team.doc");
    // A lock held by another user is refused with that user's name as Reason and the holder's host
    // name as Context.
    EXPECT_EQ(held["Success"], false);
    EXPECT_EQ(held["Reason"], "alice");
    EXPECT_EQ(held["Context"], "alice-mac");
    // An upload of a file another user holds is refused as locked.
    json up = s.CallJson(
        "PUT", "jsonsession/altpath",
        {"x-vant-altpath: Marketing/team%2edoc", "x-vant-contenttype: application/msword",
         "x-vant-size: 1",
         "x-vant-original-size: 0", "x-vant-uploadcap: azurepart;versionparts"});
    EXPECT_NE(up.value("Reason", "").find("File is locked"), std::string::npos);

    auto unlock = s.Post("jsonunlockfileex", Doc("JsonDistributedUnLockFileEx",
                                                 {{"Path", "/doc.txt"}, {"HostId", kHostId}}));
    EXPECT_NE(unlock.body.find("\"Success\":true"), std::string::npos);
    // After the unlock there is no lock left to renew, so the refresh answers NOT_FOUND with a
    // non-empty Context.
    json lost = Lock("/doc.txt", true);
    EXPECT_EQ(lost["Reason"], "NOT_FOUND");
    EXPECT_FALSE(lost["Context"].get<std::string>().empty());
}

// Content and tokens are kept across Restart. A new Session signs in again and lists the kept
// folder, and the old token still works on a raw call.
TEST_F(PollTest, ContentSurvivesARestart) {
    ASSERT_TRUE(dc.PutFile("demo", "/keep/me.txt", "still here"));
    // The token is copied before the restart so the old one can be tried afterwards.
    std::string token = s.token();
    ASSERT_TRUE(dc.Restart());
    EXPECT_EQ(dc.FileContent("demo", "/keep/me.txt"), "still here");
    Session again(dc);
    EXPECT_EQ(Keys(again.List("keep")), std::vector<std::string>{"me.txt"});
    // Tokens survive too, so a signed-in client goes on after the service restarts.
    auto r = dc.Http("GET", "/namespace/n.svc/jsondir/altpath",
                     {"Content-Type: text/xml", "x-vant-token: " + token, "x-vant-altpath: keep",
                      "x-vant-device: BrenquistTE"});
    EXPECT_EQ(Parse(r.body)["Success"], true);
}

}  // namespace
}  // namespace devcloud_test
