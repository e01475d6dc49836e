// The service client against the dev service: every sign-in form, branding, group policy,
// strings, every namespace call, the offline switch and names that are hard to carry.
// The dev service checks the protocol of every request; a request it rejected is a failure.
#include <fstream>
#include <functional>
#include <set>

#include "DevServiceFixture.h"
#include "core/cloud/ClientStrings.h"
#include "core/cloud/CloudHooks.h"
#include "core/encode/Encode.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/json/WOSJSON.h"
#include "core/os/OS.h"

namespace {

// Timeout argument given to each namespace call that takes one; SetLastModified and the link,
// ticket and local-folder calls take none.
constexpr unsigned int kTimeOut = 30;
// Must match ann's password in the fixture's service config. It holds &, <, ' and " so the sign-in
// test can check that each is escaped in the XML login body.
constexpr const char* kAnnPassword = "pw&<'\"x";

std::string Setting(const char* name) {
    char* value = VTSettings_GetString(name);
    std::string s = value ? value : "<none>";
    VTMem_Free(value);
    return s;
}

std::string UiString(int id) {
    char* text = VTFileSys_GetString(id);
    std::string s = text ? text : "<none>";
    VTMem_Free(text);
    return s;
}

class CloudService : public ServiceTest {
protected:
    // No request the client sent may have been refused as malformed.
    void ExpectNoRejected(const std::vector<json>& requests) {
        for (const auto& r : requests) {
            // A request with no "rejected" field defaults to "", so only requests the dev service
            // actually refused fail here. The method and target are printed so the bad call can be
            // found.
            EXPECT_EQ(r.value("rejected", ""), "")
                << r.value("method", "") << " " << r.value("target", "");
        }
    }
    // Asks the dev service directly; TakeRequests leaves such test calls out, so they never
    // disturb checks on the client's own requests.
    json Stat(const std::string& path, const char* user = "ann") {
        return service_.Stat(user, path);
    }
    bool Exists(const std::string& path, const char* user = "ann") {
        return Stat(path, user).value("ok", false);
    }
    // Builds service-side state without going through the client. "put" writes "hello", and "to"
    // is sent only when a destination is given. A failed ASSERT here returns from this helper, and
    // gtest still marks the test as failed.
    void Fs(const char* op, const std::string& path, const std::string& to = "") {
        json extra = {{"content", "hello"}};
        if (!to.empty()) extra["to"] = to;
        ASSERT_TRUE(service_.Act("ann", op, path, extra).value("ok", false)) << op << " " << path;
    }
    // Replaces each %XX with its byte; for example "B%2fmoved.txt" becomes "B/moved.txt". The
    // bound i + 2 < size keeps both hex digits in range. After a replacement the loop resumes past
    // the new byte, so a decoded '%' is not decoded again.
    static std::string UrlDecoded(std::string text) {
        for (size_t i = 0; i + 2 < text.size(); ++i) {
            if (text[i] == '%')
                text.replace(i, 3, 1,
                             static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        }
        return text;
    }
    // Names of a folder's entries as the service lists them (first page).
    std::set<std::string> ListNames(const std::string& folder) {
        // Dropping the first character of the encoded path gives the header the same form as the
        // client's own requests, which send "Docs" for "/Docs".
        char* encoded = SDUrlEncodeUTF8(folder.c_str(), 0);
        const std::string header = encoded + 1;
        VTMem_Free(encoded);
        WOSHttpSyncedConnectionInterface* conn =
            client_->GetNameSpaceConnection("GET", "jsondir/altpath");
        std::set<std::string> names;
        // No namespace connection yields an empty set, which then fails the caller's comparison
        // with the expected names.
        if (conn == nullptr) return names;
        conn->SetRequestHdr("x-vant-altpath", header.c_str());
        conn->SetRequestHdr("x-vant-device", "BrenquistTE");
        // This GET has no body, so the content length is zero and Send gets no buffer.
        conn->SetContentLength(0);
        unsigned long length = 0;
        unsigned char* reply = nullptr;
        // The reply is read only when both the send and the response succeed. The connection is
        // destroyed either way, before any parsing.
        if (conn->Send(nullptr, 0) && conn->GetResponse()) reply = conn->ReadAll(&length);
        WOSHttpDestroyHttpSyncedConnection(conn);
        if (reply == nullptr) return names;
        WOSJSONObjectInterface* root = nullptr;
        // A zero return means the parse succeeded. root is released only on that path, while reply
        // is freed on both paths.
        if (WOSParseJSONObject(reinterpret_cast<char*>(reply), &root) == 0) {
            WOSJSONArrayInterface* contents = root->GetArrayValueByName("Contents");
            // A reply without "Contents" leaves contents null, and the loop condition then ends at
            // once with no names.
            for (uint64_t i = 0; contents && i < contents->GetValueCount(); ++i) {
                auto* item =
                    static_cast<WOSJSONObjectInterface*>(contents->GetValueArray()[i]->GetValue());
                if (const char* key = item->GetStringValueByName("key")) {
                    std::string name = key;
                    // Entry keys come back encoded. The std::string keeps its old length after the
                    // in-place decode, so the name is inserted through c_str(), which stops at the
                    // first NUL.
                    InplaceUDecode(name.data());
                    names.insert(name.c_str());
                }
            }
            root->Release();
        }
        VTMem_Free(reply);
        return names;
    }
};

// ---- Sign-in -----------------------------------------------------------------------------

TEST_F(CloudService, PasswordSignInFillsTheSessionThenBrandsAndAppliesPolicy) {
    // The access point is passed with a trailing slash, while the session is expected to store it
    // without one.
    ASSERT_EQ(client_->LoginToVantrellCloud((AccessPoint() + "/").c_str(), "ann", kAnnPassword),
              0u);
    EXPECT_FALSE(client_->m_Token.empty());
    EXPECT_EQ(client_->m_AccessPoint, AccessPoint());
    EXPECT_EQ(client_->m_NSHost, "127.0.0.1");
    EXPECT_EQ(client_->m_NSPort, static_cast<unsigned long>(service_.port()));
    EXPECT_EQ(client_->m_BasePath, "/namespace/n.svc/");
    // The config gives ann a quota of 5, and the session holds it in bytes: 5 << 30 = 5368709120.
    EXPECT_EQ(client_->m_Quota, 5ull << 30);
    // Built from the account's firstName and lastName joined by a space.
    EXPECT_EQ(client_->m_FullName, "Ann Lee");
    EXPECT_EQ(Setting("StorageUrl"), "/namespace/n.svc/");
    EXPECT_EQ(Setting("WriterName"), "ann");

    // The login must be the first request the sign-in sends, with at least two requests after it.
    const auto requests = TakeRequests();
    ExpectNoRejected(requests);
    ASSERT_GE(requests.size(), 3u);
    const json& login = requests.front();
    // The password's markup is escaped with named entities: & as &amp;, < as &lt;, ' as &apos; and
    // " as &quot;.
    EXPECT_NE(login.value("body", "").find("<password>pw&amp;&lt;&apos;&quot;x</password>"),
              std::string::npos)
        << login.value("body", "");
    // rfind(prefix, 0) == 0 is a starts-with test on the agent header.
    EXPECT_EQ(HeaderOf(login, "x-vant-agent").rfind("Mac Client;", 0), 0u);

    // Branding: relative icon addresses become absolute on the service host, others stay.
    EXPECT_EQ(Setting("Brand_MIcon"), AccessPoint() + "/icons/m.png");
    // This address is already absolute, so it is stored unchanged.
    EXPECT_EQ(Setting("Brand_MSIcon"), "https://cdn.example.com/s.png");
    EXPECT_EQ(Setting("Brand_HomePage"), "https://home");
    EXPECT_EQ(Setting("BrandingProductName"), "Vazar Test");
    // The branding's Brand_MacLang value becomes the session language, and later string loads send
    // it.
    EXPECT_EQ(client_->m_Language, "fr");

    // Group policy: "name@type" settings are stored and turned into switches; others ignored.
    EXPECT_EQ(Setting("EnableOffline"), "True");
    // The policy "ChunkSize@1" is stored as the DWORD 8, while "EnableOffline@4" is kept as the
    // string "True".
    EXPECT_EQ(VTSettings_GetDWORD("ChunkSize", 0), 8u);
    // "NoAtSign" has no @type suffix, so the client stores nothing for it.
    EXPECT_EQ(Setting("NoAtSign"), "<none>");
    // EnableOffline "True" sets the offline-enabled switch to 1, while ForceLock "False" leaves
    // its switch at 0.
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE_ENABLED), 1u);
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_FORCE_LOCK), 0u);
    EXPECT_EQ(client_->m_LockProcessList,
              "microsoft word;microsoft excel;microsoft powerpoint;textedit");
}

TEST_F(CloudService, UserNameWithMarkupIsEscapedInTheBody) {
    ASSERT_EQ(client_->LoginToVantrellCloud(AccessPoint().c_str(), "r&d<team>", "pw"), 0u);
    const json login = OnlyRequest("jsonlogin");
    // The user name is escaped with numeric entities (&#38;, &#60;, &#62;), unlike the named
    // entities used for the password.
    EXPECT_NE(login.value("body", "").find("<username>r&#38;d&#60;team&#62;</username>"),
              std::string::npos);
}

TEST_F(CloudService, TokenSignInReusesTheSessionAndLoadsTheStrings) {
    SignIn();
    const std::string token = client_->m_Token;
    ZOZEvizo second;
    // This is the two-argument overload, used on a fresh client that has only the first client's
    // token.
    ASSERT_EQ(second.LoginToVantrellCloud(AccessPoint().c_str(), token.c_str()), 0u);
    EXPECT_EQ(second.m_Token, token);
    EXPECT_EQ(Setting("LastAccessPoint"), AccessPoint());

    // The strings request carries the session language "fr" in its header.
    const json strings = OnlyRequest("/portal/strings_mac.aspx");
    EXPECT_EQ(HeaderOf(strings, "x-vant_strid"), "fr");
    // The escaped quotes in the service's table come back as plain quote characters.
    EXPECT_EQ(UiString(7), "Dit \"bonjour\"");
    EXPECT_EQ(UiString(99), "<none>");
}

TEST_F(CloudService, StringsWithoutLanguageSendNoLanguageHeader) {
    const std::string host = "127.0.0.1:" + std::to_string(service_.port());
    // With "none", no language header is sent and the service answers with its "default" table.
    // That is why string 1 is "Sign in" and not "Connexion".
    LoadUIStrings(host.c_str(), "none", false);
    const json strings = OnlyRequest("/portal/strings_mac.aspx");
    EXPECT_EQ(HeaderOf(strings, "x-vant_strid"), "<absent>");
    EXPECT_EQ(UiString(1), "Sign in");
}

TEST_F(CloudService, TwoStepSignInNeedsTheRightCode) {
    // tess has a second-step code. The first step returns 0xdead0098 and leaves no token, a wrong
    // code returns 0xdead0001, and only "424242" completes the sign-in.
    ASSERT_EQ(client_->LoginToVantrellCloud(AccessPoint().c_str(), "tess", "tess"), 0xdead0098);
    EXPECT_TRUE(client_->m_Token.empty());
    EXPECT_EQ(client_->SecondStepLogin(AccessPoint().c_str(), "000000"), 0xdead0001);
    EXPECT_EQ(client_->SecondStepLogin(AccessPoint().c_str(), "424242"), 0u);
    EXPECT_FALSE(client_->m_Token.empty());
    ExpectNoRejected(TakeRequests());
}

TEST_F(CloudService, WebSignInIsPendingUntilApproved) {
    const std::string id = service_.NewWebSession("ann");
    ASSERT_FALSE(id.empty());
    // Before approval the web session reports 0xdead0099. After approval the user name comes from
    // the session and is saved as LastUserName.
    EXPECT_EQ(client_->WebLoginToVantrellCloud(AccessPoint().c_str(), id.c_str()), 0xdead0099);
    ASSERT_TRUE(service_.ApproveWebSession(id));
    EXPECT_EQ(client_->WebLoginToVantrellCloud(AccessPoint().c_str(), id.c_str()), 0u);
    EXPECT_EQ(client_->m_UserName, "ann");
    EXPECT_EQ(Setting("LastUserName"), "ann");
    ExpectNoRejected(TakeRequests());
}

TEST_F(CloudService, RefusedAndFailedSignIns) {
    // wendy is marked webOnly, so a password sign-in gets its own code. A wrong password and an
    // unknown token both get 0xdead0001.
    EXPECT_EQ(client_->LoginToVantrellCloud(AccessPoint().c_str(), "wendy", "wendy"), 0xdead0093);
    EXPECT_EQ(client_->LoginToVantrellCloud(AccessPoint().c_str(), "ann", "wrong"), 0xdead0001);
    EXPECT_EQ(client_->LoginToVantrellCloud(AccessPoint().c_str(), "bogus-token"), 0xdead0001);
    ExpectNoRejected(TakeRequests());

    // Makes the token-login endpoint answer with status 500. A server failure then gives
    // 0xdead006f, the same code as an unreachable host, and not the refusal code.
    ASSERT_TRUE(service_.Fault("/namespace/n.svc/jsontokenlogin", "status", 1, {{"status", 500}}));
    EXPECT_EQ(client_->LoginToVantrellCloud(AccessPoint().c_str(), "bogus-token"), 0xdead006f);
    // Nothing listens on the discard port.
    EXPECT_EQ(client_->LoginToVantrellCloud("http://127.0.0.1:9", "ann", kAnnPassword), 0xdead006f);
    EXPECT_TRUE(client_->m_Token.empty());
}

TEST_F(CloudService, BrandingBeforeSignInComesFromTheInstallerMarker) {
    const std::string host = "127.0.0.1:" + std::to_string(service_.port());
    // Each buffer is preset so the test can tell whether the loader wrote to it.
    char url[1024] = "untouched", product[1024] = "untouched", drive[1024] = "untouched",
         ssoName[1024] = "untouched", ssoLink[1024] = "untouched";
    // A marker without the installer image name changes nothing and sends nothing.
    std::ofstream(home_ / ".vantrellinstall")
        << "image-path: /Volumes/Vantrell (brand-1_0_" << host << "_7)";
    WOSHttpLoadBrandingSettingsFromName(url, product, drive, ssoName, ssoLink);
    EXPECT_STREQ(url, "untouched");
    EXPECT_TRUE(TakeRequests().empty());

    std::ofstream(home_ / ".vantrellinstall")
        << "x\nimage-path: /Users/u/Downloads/Vantrell (brand-1_0_" << host << "_7).dmg\n";
    WOSHttpLoadBrandingSettingsFromName(url, product, drive, ssoName, ssoLink);
    EXPECT_EQ(std::string(url), "http://" + host);
    EXPECT_STREQ(product, "Vazar Test");
    // The config has no SSO branding, so the SSO outputs stay untouched.
    EXPECT_STREQ(ssoName, "untouched");
    const auto requests = TakeRequests();
    ExpectNoRejected(requests);
    EXPECT_EQ(requests.size(), 2u);  // branding, then the strings
}

TEST_F(CloudService, UrlConnectionDecodesTheUrlAndNamesTheHostWithoutPort) {
    // "%5f" is an encoded underscore. The connection decodes the url in place in the caller's
    // buffer.
    std::string url = AccessPoint() + "/portal/strings%5fmac.aspx";
    WOSHttpSyncedConnectionInterface* conn = GetConnetionFromUrl(url.data());
    ASSERT_NE(conn, nullptr);
    // EXPECT_STREQ is used because the in-place decode shortens the text but not the std::string's
    // length, so only the C-string view matches.
    EXPECT_STREQ(url.c_str(), (AccessPoint() + "/portal/strings_mac.aspx").c_str());
    EXPECT_TRUE(conn->Send(nullptr, 0) && conn->GetResponse());
    EXPECT_EQ(conn->GetStatusCode(), 200);
    WOSHttpDestroyHttpSyncedConnection(conn);
    // The Host header carries the host name without the port.
    EXPECT_EQ(HeaderOf(OnlyRequest("/portal/strings_mac.aspx"), "Host"), "127.0.0.1");
}

// ---- Namespace operations ----------------------------------------------------------------

TEST_F(CloudService, CreateAndDeleteCountExistingAndMissingAsSuccess) {
    SignIn();
    // Discards the sign-in requests so the first recorded request is the first CreateDir.
    TakeRequests();
    EXPECT_EQ(client_->CreateDir("/Docs", kTimeOut), 0u);
    // Creating an existing folder, and deleting a missing file or folder, all return 0.
    EXPECT_EQ(client_->CreateDir("/Docs", kTimeOut), 0u);
    EXPECT_TRUE(Stat("/Docs").value("folder", false));
    Fs("put", "/Docs/a.txt");
    EXPECT_EQ(client_->DeleteFile("/Docs/a.txt", kTimeOut), 0u);
    EXPECT_EQ(client_->DeleteFile("/Docs/a.txt", kTimeOut), 0u);
    EXPECT_EQ(client_->DeleteDir("/Docs", kTimeOut), 0u);
    EXPECT_EQ(client_->DeleteDir("/Docs", kTimeOut), 0u);
    EXPECT_FALSE(Exists("/Docs"));
    const auto requests = TakeRequests();
    ExpectNoRejected(requests);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().value("method", ""), "PUT");
    // The namespace header carries the path without its leading slash.
    EXPECT_EQ(HeaderOf(requests.front(), "x-vant-altpath"), "Docs");
}

TEST_F(CloudService, RenameStaysInItsFolderAndMoveNamesTheNewOne) {
    SignIn();
    Fs("mkdir", "/A");
    Fs("mkdir", "/B");
    Fs("put", "/A/f.txt");
    TakeRequests();

    // A move within one folder is sent as a rename. The new name goes in the query, with the dot
    // percent-encoded as %2e, and there is no destination header.
    EXPECT_EQ(client_->Move("/A/f.txt", "/A/g.txt", kTimeOut), 0u);
    const json rename = OnlyRequest("jsonrename/altpath");
    EXPECT_EQ(rename.value("target", "").substr(rename.value("target", "").find('?')),
              "?name=g%2etxt");
    EXPECT_EQ(HeaderOf(rename, "x-vant-dstpath"), "<absent>");

    // Parents that differ only in letter case count as the same folder. This is still a rename,
    // and the file ends up in "/A".
    EXPECT_EQ(client_->Move("/A/g.txt", "/a/h.txt", kTimeOut), 0u);  // parents differ only in case
    EXPECT_EQ(HeaderOf(OnlyRequest("jsonrename/altpath"), "x-vant-dstpath"), "<absent>");
    EXPECT_TRUE(Exists("/A/h.txt"));

    Fs("mkdir", "/C");
    EXPECT_EQ(client_->Move("/A/h.txt", "/C/g.txt", kTimeOut), 0u);
    const json move = OnlyRequest("jsonrename/altpath");
    // A move to another folder names the destination folder "C", again without a leading slash.
    EXPECT_EQ(HeaderOf(move, "x-vant-dstpath"), "C");
    EXPECT_EQ(rename.value("rejected", ""), "");
    EXPECT_EQ(move.value("rejected", ""), "");
    EXPECT_TRUE(Exists("/C/g.txt"));
}

TEST_F(CloudService, CopyKeepsTheSourceAndMoveDoesNot) {
    SignIn();
    Fs("mkdir", "/A");
    Fs("mkdir", "/B");
    Fs("put", "/A/f.txt");
    TakeRequests();

    // Passing 0 copies: the request says copyonly and the source stays. Passing 1 moves, and the
    // new name header decodes to "B/moved.txt".
    EXPECT_EQ(client_->MoveFile("/A/f.txt", "/B/copy.txt", 0, kTimeOut), 0u);
    EXPECT_EQ(HeaderOf(OnlyRequest("jsonmove/altpath"), "x-vant-copyonly"), "true");
    EXPECT_TRUE(Exists("/A/f.txt"));
    EXPECT_TRUE(Exists("/B/copy.txt"));

    EXPECT_EQ(client_->MoveFile("/A/f.txt", "/B/moved.txt", 1, kTimeOut), 0u);
    const json move = OnlyRequest("jsonmove/altpath");
    EXPECT_EQ(HeaderOf(move, "x-vant-copyonly"), "<absent>");
    EXPECT_EQ(UrlDecoded(HeaderOf(move, "x-vant-newname")), "B/moved.txt");
    EXPECT_FALSE(Exists("/A/f.txt"));

    // Moves every entry of /B into /A. This call is checked only for its result and for the
    // service accepting its requests.
    EXPECT_EQ(client_->MoveFolderFiles("/B", "/A", 1, kTimeOut), 0u);
    ExpectNoRejected(TakeRequests());
}

TEST_F(CloudService, ServiceRefusalsBecomeLocalCodes) {
    SignIn();
    Fs("mkdir", "/Full");
    Fs("put", "/Full/a.txt");
    Fs("put", "/Full/b.txt");
    const struct {
        const char* what;
        std::function<unsigned int()> call;
        unsigned int expected;
    } cases[] = {
        {"missing parent", [&] { return client_->CreateDir("/nope/x", kTimeOut); }, 0xdead0048},
        {"not empty", [&] { return client_->DeleteDir("/Full", kTimeOut); }, 0xdead008e},
        {"onto a shared folder",
         [&] {
             // "/Files shared with me/proj" exists because the config shares bob's /proj with ann.
             return client_->MoveFile("/Full/a.txt", "/Files shared with me/proj", 1, kTimeOut);
         },
         0xffff0006},
        {"delete a shared folder as a file",
         [&] { return client_->DeleteFile("/Files shared with me/proj", kTimeOut); }, 0xffff0082},
        {"delete a shared folder",
         [&] { return client_->DeleteDir("/Files shared with me/proj", kTimeOut); }, 0xffff0082},
        {"folder move from a missing source",
         [&] { return client_->MoveFolderFiles("/nope", "/Other", 1, kTimeOut); }, 0xdead0048},
        {"rename onto an existing name",
         [&] { return client_->Move("/Full/a.txt", "/Full/b.txt", kTimeOut); }, 141},
        {"time of a missing file",
         [&] { return client_->SetLastModified("/nope.txt", "2026-01-02 03:04:05"); }, 0xdead0048},
    };
    // Each case's label is printed with a failure, so a wrong code points straight at its call.
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;

    // Once the account loses write permission, creating a folder returns 0xdead0044.
    ASSERT_TRUE(service_.SetAccount("ann", {{"canWrite", false}}));
    EXPECT_EQ(client_->CreateDir("/Top", kTimeOut), 0xdead0044);
}

TEST_F(CloudService, TimesLinksTicketsAndLocalStorages) {
    // The counter is static so the captureless hook lambda can reach it. It is reset because a
    // static keeps its value across runs in one process.
    static int cmdChannelStarts;
    cmdChannelStarts = 0;
    // Zero-initialising the struct leaves every hook except startCmdChannel unset.
    VTCloudHooks hooks{};
    hooks.startCmdChannel = [] { ++cmdChannelStarts; };
    VTCloud_SetHooks(&hooks);
    SignIn();
    // The name holds +, # and &, which need care both in URLs and in XML.
    Fs("put", "/a+b#c&d.txt");
    TakeRequests();

    EXPECT_EQ(client_->SetLastModified("/a+b#c&d.txt", "2026-01-02 03:04:05"), 0u);
    // 1767323045 is the epoch-seconds value of the given time read as UTC, so the time is not
    // shifted to local time.
    EXPECT_EQ(Stat("/a+b#c&d.txt").value("mtime", int64_t{0}), 1767323045);

    char* link = client_->GetPublicLink("/a+b#c&d.txt");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(std::string(link).rfind(AccessPoint() + "/pl/", 0), 0u) << link;
    VTMem_Free(link);
    EXPECT_NE(OnlyRequest("enablefilepubliclink")
                  .value("body", "")
                  .find("<FileUri>/a:b|c*d.txt</FileUri>"),
              std::string::npos);
    EXPECT_EQ(client_->GetPublicLink("/missing"), nullptr);

    char* ticket = client_->GetWebAppTicket("https://portal/DeviceDashboard.aspx?a=1&b=2");
    ASSERT_NE(ticket, nullptr);
    EXPECT_EQ(std::string(ticket).rfind("ticket-", 0), 0u);
    VTMem_Free(ticket);
    // Exactly one command-channel start is expected across the sign-in and all the calls above.
    EXPECT_EQ(cmdChannelStarts, 1);

    EXPECT_EQ(client_->AttachLocalFolder("Laptop & Docs", "/home/u/Docs <old>"), 0u);
    EXPECT_TRUE(Exists("/Laptop & Docs"));
    // A second attach under the same name fails, as does detaching a name that is no longer
    // attached.
    EXPECT_EQ(client_->AttachLocalFolder("Laptop & Docs", "/home/u/other"), 0xdead0001);
    EXPECT_EQ(client_->DetachLocalFolder("Laptop & Docs"), 0u);
    EXPECT_EQ(client_->DetachLocalFolder("Laptop & Docs"), 0xdead0001);
    ExpectNoRejected(TakeRequests());
    // Clears the hooks so later tests do not call into this test's counter.
    VTCloud_SetHooks(nullptr);
}

// ---- Offline -----------------------------------------------------------------------------

TEST_F(CloudService, OfflineCallsFailAtOnceAndSendNothing) {
    const struct {
        const char* state;
        bool signIn;
        // A slot of 0 means no switch is set; that state relies on there being no token at all.
        DWORD slot;  // 0: none
    } states[] = {{"no token", false, 0},
                  {"offline", true, VT_FLAG_OFFLINE},
                  {"offline forced", true, VT_FLAG_OFFLINE_FORCED}};
    for (const auto& s : states) {
        SCOPED_TRACE(s.state);
        // Each state gets a fresh client, so no token carries over. The global pointer is moved to
        // the new client.
        client_ = std::make_unique<ZOZEvizo>();
        gZOZEvizo = client_.get();
        if (s.signIn) SignIn();
        if (s.slot) WOSTraceCounterSet(s.slot, 1);
        TakeRequests();
        ZOZEvizo& c = *client_;
        EXPECT_EQ(c.CreateDir("/x", kTimeOut), 0xdead0092);
        EXPECT_EQ(c.DeleteDir("/x", kTimeOut), 0xdead0092);
        EXPECT_EQ(c.DeleteFile("/x", kTimeOut), 0xdead0092);
        EXPECT_EQ(c.MoveFile("/x", "/y", 1, kTimeOut), 0xdead0092);
        EXPECT_EQ(c.MoveFolderFiles("/x", "/y", 1, kTimeOut), 0xdead0092);
        EXPECT_EQ(c.Move("/x", "/y", kTimeOut), 0xdead0092);
        EXPECT_EQ(c.AttachLocalFolder("x", "/tmp/x"), 0xdead0092);
        EXPECT_EQ(c.CommitLocalStorageToCloudSpace("x", "<StorageDescriptor/>"), 0xdead0092);
        EXPECT_EQ(c.DetachLocalFolder("x"), 0xdead0092);
        EXPECT_EQ(c.GetWebAppTicket("https://portal/x"), nullptr);
        // Every call must fail locally: not one request may reach the service.
        EXPECT_TRUE(TakeRequests().empty());
        // Clears the switch so the next state starts online.
        if (s.slot) WOSTraceCounterSet(s.slot, 0);
    }
}

// ---- Names that are hard to carry --------------------------------------------------------

TEST_F(CloudService, HardNamesReachTheServiceAndComeBackUnchanged) {
    SignIn();
    Fs("mkdir", "/Hard");
    // The last three names are non-ASCII UTF-8 byte sequences, and the two beginning with "caf"
    // differ only in their bytes. The set comparison requires both to come back as distinct names,
    // without normalisation.
    const std::string names[] = {"with space",  "plus+sign",    "hash#tag",
                                 "amp&and",     "per%cent",     "what?",
                                 "caf\xc3\xa9", "cafe\xcc\x81", "\xe6\x97\xa5\xe6\x9c\xac"};
    std::set<std::string> expected;
    for (const std::string& name : names) {
        // Each name is created at the root and then moved into /Hard. This runs it through both
        // the create request and the move request, with its destination header.
        EXPECT_EQ(client_->CreateDir(("/" + name).c_str(), kTimeOut), 0u) << name;
        EXPECT_EQ(client_->Move(("/" + name).c_str(), ("/Hard/" + name).c_str(), kTimeOut), 0u)
            << name;
        EXPECT_TRUE(Exists("/Hard/" + name)) << name;
        expected.insert(name);
    }
    // The listing decodes every key, so each name must come back byte for byte.
    EXPECT_EQ(ListNames("/Hard"), expected);

    // "Files shared with me" is addressed by its key; bob sees what ann made in his folder.
    ASSERT_TRUE(service_.Act("bob", "mkdir", "/proj").value("ok", false));
    // ann creates a folder through the shared-folder path, and it then appears under bob's own
    // "/proj".
    EXPECT_EQ(client_->CreateDir("/Files shared with me/proj/sub dir", kTimeOut), 0u);
    EXPECT_TRUE(Exists("/proj/sub dir", "bob"));
    EXPECT_EQ(ListNames("/Files shared with me/proj"), std::set<std::string>{"sub dir"});
    ExpectNoRejected(TakeRequests());
}

}  // namespace
