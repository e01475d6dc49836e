// Sign-in forms, branding, group policy and the UI strings page.
#include <gtest/gtest.h>

#include "ServiceClient.h"

namespace devcloud_test {
namespace {

// demo's quota and used come back in the sign-in answer. The second account needs a second step
// with its code, and the third may only use the web. Branding, group policy and the default and
// "fr" string sets feed the last test.
const char* kConfig = R"({
  "accounts": [
    {"user": "demo", "password": "demo", "quota": 7, "used": 1024},
    {"user": "two@x.test", "password": "pw&<1", "secondStepCode": "123456"},
    {"user": "web@x.test", "password": "w", "webOnly": true}
  ],
  "branding": {"Brand_ProductName": "Vazar Oraru", "Brand_MDriveIcon": "/img/drive icon.png"},
  "groupPolicy": {"EnableDistributedLocking@2": "true", "MacLockProcess@1": "textedit"},
  "uiStrings": {"default": {"1": "Sign in", "2": "Quit"}, "fr": {"1": "Connexion"}}
})";

// Fixture holding only the service; tests that need a token create their own Session.
class SignInTest : public ::testing::Test {
protected:
    DevCloud dc{kConfig};

    // The signature is built from user and secret, which may differ from the envelope args: "*"
    // for token and web sign-ins, and the plain password when the envelope carries an
    // entity-encoded one. Returns the member under key, or null when it is absent.
    json Login(const std::string& form, const std::string& root, const Args& args,
               const std::string& user, const std::string& secret, const char* key) {
        auto r = dc.Http("POST", "/namespace/n.svc/" + form, SignInHeaders(user, secret),
                         Compact(root, args));
        return Parse(r.body)[key];
    }
};

TEST_F(SignInTest, PasswordSignInGivesEndPointsTokenAndUser) {
    ASSERT_TRUE(dc.ok());
    json j = Login("jsonlogin", "JsonLogin", {{"username", "demo"}, {"password", "demo"}}, "demo",
                   "demo", "JsonLoginResult");
    EXPECT_EQ(j["Success"], true);
    // NSEndPoint is URL-encoded and must decode to this server's own base URL plus the namespace
    // path.
    EXPECT_EQ(UrlDecode(j["NSEndPoint"]), dc.baseUrl() + "/namespace/n.svc/");
    for (const char* k : {"Cookie", "RelayServer", "LSEndPoint", "PortalServer"}) {
        EXPECT_FALSE(j[k].get<std::string>().empty()) << k;
    }
    // The quota 7 and used 1024 from kConfig come back as strings.
    EXPECT_EQ(j["User"]["Quota"], "7");
    EXPECT_EQ(j["User"]["Used"], "1024");
    EXPECT_EQ(j["User"]["Email"], "demo");
    EXPECT_EQ(j["User"]["IsAdmin"], "false");
    EXPECT_FALSE(j["User"]["UserGuid"].get<std::string>().empty());
}

// A wrong password and an unknown user get the same reason text.
TEST_F(SignInTest, RefusalsCarryTheirReasons) {
    struct Case {
        const char* user;
        const char* password;
        std::string reason;
    } cases[] = {
        {"demo", "wrong", "Invalid user name or password"},
        {"nobody", "x", "Invalid user name or password"},
        {"web@x.test", "w", "Only web access is allowed"},
    };
    for (const auto& c : cases) {
        json j = Login("jsonlogin", "JsonLogin", {{"username", c.user}, {"password", c.password}},
                       c.user, c.password, "JsonLoginResult");
        EXPECT_EQ(j["Success"], false) << c.user;
        EXPECT_EQ(j["Reason"], c.reason) << c.user;
    }
}

TEST_F(SignInTest, SecondStepUsesTheContextOfTheFirst) {
    // The password is entity-encoded in the envelope; the signature uses it as typed.
    json first =
        Login("jsonlogin", "JsonLogin", {{"username", "two@x.test"}, {"password", "pw&amp;&lt;1"}},
              "two@x.test", "pw&<1", "JsonLoginResult");
    // The first step fails on purpose, with a Two-Step Verification reason, and returns Context1,
    // which is URL-decoded and sent back as Context.
    ASSERT_EQ(first["Success"], false);
    EXPECT_NE(first["Reason"].get<std::string>().find("Two-Step Verification"), std::string::npos);
    std::string ctx = UrlDecode(first["Context1"]);
    // With the same context, a wrong code fails and then the code from kConfig succeeds, so a
    // failed attempt does not use up the context.
    json bad =
        Login("jsonsecondstepauth", "SecondStepAuth", {{"Context", ctx}, {"AuthCode", "000000"}},
              "two@x.test", "pw&<1", "SecondStepAuthResult");
    EXPECT_EQ(bad["Success"], false);
    json good =
        Login("jsonsecondstepauth", "SecondStepAuth", {{"Context", ctx}, {"AuthCode", "123456"}},
              "two@x.test", "pw&<1", "SecondStepAuthResult");
    EXPECT_EQ(good["Success"], true);
    EXPECT_EQ(good["User"]["Email"], "two@x.test");
}

// Token sign-in answers with the same token. After ExpireTokens for demo, both token sign-in and a
// namespace listing report SESSION_TOKEN_EXPIRED.
TEST_F(SignInTest, TokenSignInAndExpiry) {
    Session s(dc);
    ASSERT_FALSE(s.token().empty());
    json ok = Login("jsontokenlogin", "JsonTokenLogin", {{"Token", s.token()}}, "*", "*",
                    "JsonTokenLoginResult");
    EXPECT_EQ(ok["Success"], true);
    EXPECT_EQ(UrlDecode(ok["Cookie"]), s.token());
    ASSERT_TRUE(dc.ExpireTokens("demo"));
    json expired = Login("jsontokenlogin", "JsonTokenLogin", {{"Token", s.token()}}, "*", "*",
                         "JsonTokenLoginResult");
    EXPECT_EQ(expired["Reason"], "SESSION_TOKEN_EXPIRED");
    EXPECT_EQ(s.List("")["Reason"], "SESSION_TOKEN_EXPIRED");
}

// The web session is created on the service side. Polling it gives PENDING_LOGIN_RESULT until
// ApproveWebSession, and then the same request succeeds.
TEST_F(SignInTest, WebSessionIsPendingUntilApproved) {
    std::string id = dc.NewWebSession("demo");
    ASSERT_FALSE(id.empty());
    Args args = {{"WebSessionId", id}};
    EXPECT_EQ(Login("jsonclientweblogin", "JsonClientWebLoginEx", args, "*", "*",
                    "JsonClientWebLoginExResult")["Reason"],
              "PENDING_LOGIN_RESULT");
    ASSERT_TRUE(dc.ApproveWebSession(id));
    EXPECT_EQ(Login("jsonclientweblogin", "JsonClientWebLoginEx", args, "*", "*",
                    "JsonClientWebLoginExResult")["Success"],
              true);
}

// Each case clears the record first, so exactly one request is logged, and its "rejected" note
// must name the same defect as the 400 answer. The defects are: a signature made with another
// secret, a body with an XML declaration, password before username, a foreign xmlns, and a missing
// x-vant-agent header.
TEST_F(SignInTest, MalformedSignInsAreRejectedAndRecorded) {
    struct Case {
        std::string body;
        std::vector<std::string> headers;
        std::string why;
    } cases[] = {
        {Compact("JsonLogin", {{"username", "demo"}, {"password", "demo"}}),
         SignInHeaders("demo", "other"), "x-branding-id"},
        {Doc("JsonLogin", {{"username", "demo"}, {"password", "demo"}}),
         SignInHeaders("demo", "demo"), "declaration"},
        {Compact("JsonLogin", {{"password", "demo"}, {"username", "demo"}}),
         SignInHeaders("demo", "demo"), "argument 1"},
        {"<JsonLogin "
         "xmlns='urn:other'><username>demo</username><password>demo</password></JsonLogin>",
         SignInHeaders("demo", "demo"), "xmlns"},
        {Compact("JsonLogin", {{"username", "demo"}, {"password", "demo"}}),
         {"Content-Type: text/xml", "x-vant-client: Mac Client,h"},
         "x-vant-agent"},
    };
    for (const auto& c : cases) {
        dc.ClearRequests();
        auto r = dc.Http("POST", "/namespace/n.svc/jsonlogin", c.headers, c.body);
        EXPECT_EQ(r.status, 400) << c.why;
        std::string reason = Parse(r.body)["Reason"];
        EXPECT_NE(reason.find(c.why), std::string::npos) << reason;
        json recs = dc.Requests();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_NE(recs[0]["rejected"].get<std::string>().find(c.why), std::string::npos);
    }
}

// Branding is fetched without a token. Its values are URL-decoded, so the space in the icon path
// comes through.
TEST_F(SignInTest, BrandingPolicyAndStrings) {
    std::string body = Compact("GetBrandingSettings", {{"Brid", "devcloud"}});
    auto atAccessPoint =
        dc.Http("POST", "/namespace/n.svc/getbrandingsettings", {"Content-Type: text/xml"}, body);
    json b = Parse(atAccessPoint.body);
    EXPECT_EQ(b["Success"], true);
    std::map<std::string, std::string> meta;
    for (const auto& e : b["MetaList"]) meta[e["name"]] = UrlDecode(e["value"]);
    EXPECT_EQ(meta["Brand_ProductName"], "Vazar Oraru");
    EXPECT_EQ(meta["Brand_MDriveIcon"], "/img/drive icon.png");

    Session s(dc);
    json gp = s.CallJson("GET", "getgrouppolicy")["GetGroupPolicyResult"];
    // Group policy reports Success as the string "True", not as a boolean.
    EXPECT_EQ(gp["Success"], "True");
    std::map<std::string, std::string> policy;
    for (const auto& e : gp["MetaList"]) policy[UrlDecode(e["Name"])] = UrlDecode(e["Value"]);
    EXPECT_EQ(policy["EnableDistributedLocking@2"], "true");
    // SetGroupPolicy replaces the whole set, so afterwards only the new entry is listed.
    ASSERT_TRUE(dc.SetGroupPolicy({{"ForceLock@2", "true"}}));
    gp = s.CallJson("GET", "getgrouppolicy")["GetGroupPolicyResult"];
    ASSERT_EQ(gp["MetaList"].size(), 1u);
    EXPECT_EQ(UrlDecode(gp["MetaList"][0]["Name"]), "ForceLock@2");

    // Without a header the strings page uses the default set; x-vant_strid selects "fr".
    auto strings = dc.Http("GET", "/portal/strings_mac.aspx");
    EXPECT_NE(strings.body.find("str_1=\"Sign in\""), std::string::npos);
    auto fr = dc.Http("GET", "/portal/strings_mac.aspx", {"x-vant_strid: fr"});
    EXPECT_NE(fr.body.find("str_1=\"Connexion\""), std::string::npos);
}

}  // namespace
}  // namespace devcloud_test

namespace devcloud_test {
namespace {

// An empty config with tls set to true starts an HTTPS server, which writes its own certificate
// under its data directory. The sign-in answer's NSEndPoint switches to https as well.
TEST(TlsSignInTest, ServesHttpsWithItsOwnCertificate) {
    DevCloud dc("", /*tls=*/true);
    ASSERT_TRUE(dc.ok());
    EXPECT_EQ(dc.baseUrl().rfind("https://", 0), 0u);
    Session s(dc);
    ASSERT_FALSE(s.token().empty());
    auto r = dc.Http("POST", "/namespace/n.svc/jsonlogin", SignInHeaders("demo", "demo"),
                     Compact("JsonLogin", {{"username", "demo"}, {"password", "demo"}}));
    EXPECT_EQ(UrlDecode(Parse(r.body)["JsonLoginResult"]["NSEndPoint"]).rfind("https://", 0), 0u);
    EXPECT_EQ(s.List("")["Success"], true);
    EXPECT_TRUE(std::filesystem::exists(dc.dataDir() + "/data/tls-cert.pem"));
}

}  // namespace
}  // namespace devcloud_test
