// Result parsing, messages, the signature header and the offline switch: everything of the
// service client that needs no service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/cloud/ClientStrings.h"
#include "core/cloud/CloudHooks.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/os/OS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/TempDir.h"

namespace {

// Runs the service client's offline logic through table-driven cases. Raw responses go through
// ParseResult, ParseResultWithMsg and ParseLoginResult, and codes go through WOSMuiGetErrorMsg.
// Header-setting calls write into a RecordingConnection that keeps every name/value pair so the
// test can look one up afterwards. ClientFixture points HOME at a fresh temporary folder,
// initialises system info and settings, and clears both offline counter slots before each test, so
// stored settings and counters start the same every time. Tests that install a VTCloudHooks table
// put null back at the end so later tests run without it.
struct ReasonCase {
    const char* response;
    unsigned int expected;
};

// A true Success gives 0 even when a Reason is present, and it is matched in any letter case. A
// false or missing Success gives the same code as an unknown reason such as QUOTA. Two different
// reasons share 141, and the share-folder and share-file refusals share one code. The substring
// rules need exact case, as the DOES NOT EXIST row shows.
TEST(ParseResult, MapsSuccessAndReasonsInTableOrder) {
    const ReasonCase cases[] = {
        {R"({"Success":"true"})", 0},
        {R"({"Success":"TRUE","Reason":"NOT_FOUND"})", 0},
        {R"({"Success":"false"})", 0xdead0001},
        {R"({"Other":"x"})", 0xdead0001},
        {R"({"Success":"false","Reason":"same_name_file_exist"})", 141},
        {R"({"Success":"false","Reason":"DIR_ALREADY_EXIST"})", 141},
        {R"({"Success":"false","Reason":"FOLDER_NOT_EMPTY"})", 0xdead008e},
        {R"({"Success":"false","Reason":"NEED_CLIENT_SUPPOT"})", 0xdead008f},
        {R"({"Success":"false","Reason":"CONTINUE_NEEDED"})", 0xdead0090},
        {R"({"Success":"false","Reason":"OPERATION_NOT_ALLOWED"})", 0xffff0006},
        {R"({"Success":"false","Reason":"The requested item does not exist"})", 0xdead0048},
        {R"({"Success":"false","Reason":"Folder /a/b does not exist here"})", 0xdead0048},
        // "contains" rules are case-sensitive.
        {R"({"Success":"false","Reason":"Folder DOES NOT EXIST"})", 0xdead0001},
        {R"({"Success":"false","Reason":"x ACCESS_DENIED_DELETE y"})", 0xdead0044},
        {R"({"Success":"false","Reason":"Access is denied."})", 0xdead0044},
        {R"({"Success":"false","Reason":"not_found"})", 0xdead0048},
        {R"({"Success":"false","Reason":"OPERATION_NOT_ALLOWED_AS_TEAM_FOLDER"})", 0xffff0081},
        {R"({"Success":"false","Reason":"OPERATION_NOT_ALLOWED_AS_SHARE_FOLDER"})", 0xffff0082},
        {R"({"Success":"false","Reason":"CANT_RENAME_SPECIAL_FOLDER"})", 0xffff0083},
        {R"({"Success":"false","Reason":"OPERATION_NOT_ALLOWED_AS_SHARE_FILE"})", 0xffff0082},
        {R"({"Success":"false","Reason":"QUOTA"})", 0xdead0001},
        // The parser's own code for text that is not JSON.
        {"no braces", 0xdead0076},
    };
    // Streaming the response into the message names the failing row, since the loop alone would
    // only report the compared values.
    for (const auto& c : cases) {
        EXPECT_EQ(ParseResult(c.response), c.expected) << c.response;
    }
}

// ParseResultWithMsg reads only the RemoveStorageResult object. FOLDER_NOT_EMPTY and
// DIR_ALREADY_EXIST map as in ParseResult, but NOT_FOUND and access-denied text, which ParseResult
// maps to their own codes, fall to the fallback code here.
TEST(ParseResult, RemoveStorageResultKnowsOnlyTheFirstRows) {
    const ReasonCase cases[] = {
        {R"({"RemoveStorageResult":{"Success":"True"}})", 0},
        {R"({"RemoveStorageResult":{"Success":"false","Reason":"FOLDER_NOT_EMPTY"}})", 0xdead008e},
        {R"({"RemoveStorageResult":{"Success":"false","Reason":"DIR_ALREADY_EXIST"}})", 141},
        {R"({"RemoveStorageResult":{"Success":"false","Reason":"NOT_FOUND"}})", 0xdead0001},
        {R"({"RemoveStorageResult":{"Success":"false","Reason":"Access is denied"}})", 0xdead0001},
        // The generic keys outside the wrapper do not count.
        {R"({"Success":"true"})", 0xdead0001},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseResultWithMsg(c.response), c.expected) << c.response;
    }
}

// Known codes each have their own user text. Codes without an entry get Generic Error, including
// 0, the fallback code and 0xdead0092, which CreateDir returns while offline.
TEST(WOSMuiGetErrorMsg, GivesTheUserTextOrGenericError) {
    const struct {
        unsigned int code;
        const char* text;
    } cases[] = {
        {141, "Alreay exists"},
        {104, "Reach end of file"},
        {0xffff0006, "rename is not supported"},
        {0xffff0082, "Can not delete shared folder/file"},
        {0xdead0047, "Conflict Operation, ie. same name file/folder exists"},
        {0xdead0048, "Not Found"},
        {0xdead0097, "Received failed http status code"},
        {0xdead0092, "Generic Error"},
        {0xdead0001, "Generic Error"},
        {0, "Generic Error"},
    };
    // Printing the code in hex makes a failure line match the way the codes are written in the
    // table.
    for (const auto& c : cases)
        EXPECT_STREQ(WOSMuiGetErrorMsg(c.code), c.text) << std::hex << c.code;
}

// The expected strings are fixed for these inputs, so any change to what goes into the digest, its
// order or its encoding breaks the test. Null user and secret are accepted and give a signature of
// their own.
TEST(BrandingSignature, IsBase64OfMd5OverUserSecretTimeAndGuid) {
    EXPECT_EQ(MakeBrandingSignature("alice", "S3cret&", "2026-12-12 10:00:00Z"),
              "EYTKm5ku9mkPWeWrCstwAA==");
    EXPECT_EQ(MakeBrandingSignature(nullptr, nullptr, "2026-12-12 10:00:00Z"),
              "Q+/fRaWY8GmpnPEN6tgG3A==");
}

// Each URL either lacks an http or https scheme or has no path after the host, even when a port is
// given, and every one must give null.
TEST(GetConnetionFromUrl, RefusesOtherSchemesAndUrlsWithoutPath) {
    for (const char* url : {"ftp://host/x", "host/x", "https://host", "http://host:8080"}) {
        // copy.data() hands over a non-const pointer into a copy rather than the string literal
        // itself.
        std::string copy = url;
        EXPECT_EQ(GetConnetionFromUrl(copy.data()), nullptr) << url;
    }
}

// A line is kept only when its key is str in either letter case, then an underscore, a number and
// a double-quoted value. Only the outer quotes are stripped, so inner quotes stay and an empty
// quoted value stays empty. CRLF, a lone LF and a lone CR each end a line, and a last line without
// a newline still counts.
TEST(UIStrings, OnlyStrLinesWithQuotedTextCount) {
    const std::string body =
        "str_1=\"Sign in\"\r\n"
        "STR_2=\"Say \"hi\" now\"\n"
        "title=\"not a string\"\r"
        "str_3=unquoted\n"
        "\n"
        "str_40=\"\"";
    // The id is the number after the underscore, so str_40 gives 40.
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "Sign in"}, {2, "Say \"hi\" now"}, {40, ""}};
    EXPECT_EQ(ParseUIStringLines(body), expected);
}

// A refill is one transaction: adds that ask for their own join it, and the strings appear
// together when it ends.
TEST(UIStrings, AddsJoinTheRefillTransaction) {
    vt::test::TempDir home;
    // HOME is set before VTSystemInfo_Initialize so the initialisation sees the temporary folder.
    setenv("HOME", home.path().c_str(), 1);
    VTSystemInfo_Initialize("strings");
    // Writer and reader are separate objects opened on the same name, so reader sees only what
    // writer has committed.
    ClientStrings writer;
    ClientStrings reader;
    ASSERT_TRUE(writer.Initialize("joined"));
    ASSERT_TRUE(reader.Initialize("joined"));
    auto take = [&reader](int id) {
        char* text = reader.GetString(id);
        std::string out = text != nullptr ? text : "<none>";
        VTMem_Free(text);
        return out;
    };
    ASSERT_TRUE(writer.BeginTrans());
    // Id 0 with null text empties the stored strings, as the last step shows; here it runs inside
    // the open transaction.
    EXPECT_TRUE(writer.AddString(0, nullptr, false));
    // True asks for the add's own transaction, but with one already open the add joins it, so its
    // own end commits nothing.
    EXPECT_TRUE(writer.AddString(1, "one", true));
    EXPECT_TRUE(writer.AddString(2, "two", false));
    EXPECT_EQ(take(1), "<none>");  // not committed by the add's own end
    EXPECT_TRUE(writer.EndTrans());
    EXPECT_EQ(take(1) + "," + take(2), "one,two");
    // Outside a transaction the clearing add commits at once, so string 2 is gone for the reader.
    EXPECT_TRUE(writer.AddString(0, nullptr, true));
    EXPECT_EQ(take(2), "<none>");
}

// Records the headers a call sets; sends nothing.
class RecordingConnection : public WOSHttpSyncedConnectionInterface {
public:
    int Open(const char*, unsigned long, const char*, const char*, signed char) override {
        return 1;
    }
    // A null value is stored as empty text, since a std::string cannot be built from null.
    int SetRequestHdr(const char* name, const char* value) override {
        headers.emplace_back(name, value ? value : "");
        return 1;
    }
    // The calls past header setting return zero, null or nothing, so no call through this
    // connection ever gets a response.
    int Send(unsigned char*, unsigned long) override { return 0; }
    int GetResponse() override { return 0; }
    int Read(unsigned char*, unsigned long, unsigned long*) override { return 0; }
    unsigned char* ReadAll(unsigned long*) override { return nullptr; }
    const char* GetRespHdrValue(const char*) override { return nullptr; }
    int GetStatusCode() override { return 0; }
    unsigned long long GetContentLength() override { return 0; }
    void SetContentLength(unsigned long long) override {}
    void Close() override {}
    void SetTimeOut(int, int, int, int) override {}
    void Destroy() override {}

    // Returns the last value recorded for name, or <absent> if none was recorded. It also clears
    // every recorded header so each call under test is checked on its own.
    std::string Take(const char* name) {
        std::string value = "<absent>";
        for (const auto& [n, v] : headers) {
            if (n == name) value = v;
        }
        headers.clear();
        return value;
    }
    // Kept in the order set, duplicates included, which is why Take keeps the last match.
    std::vector<std::pair<std::string, std::string>> headers;
};

// A client with a home folder and settings store of its own.
class ClientFixture : public ::testing::Test {
protected:
    // Both offline slots are reset so each test starts with neither switch set.
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        VTSystemInfo_Initialize("tester");
        VTSettings_Initialize();
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
        WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 0);
    }
    vt::test::TempDir home_;
    ZOZEvizo client_;
};

// With no token the client is offline whatever the switches say. With a token, either slot at 1 is
// enough. Once the token is cleared again, CreateDir gives 0xdead0092.
TEST_F(ClientFixture, OfflineWithoutTokenOrWithEitherSwitch) {
    EXPECT_TRUE(client_.IsOffline());
    client_.m_Token = "t";
    EXPECT_FALSE(client_.IsOffline());
    for (DWORD slot : {VT_FLAG_OFFLINE, VT_FLAG_OFFLINE_FORCED}) {
        WOSTraceCounterSet(slot, 1);
        EXPECT_TRUE(client_.IsOffline()) << slot;
        WOSTraceCounterSet(slot, 0);
    }
    client_.m_Token.clear();
    EXPECT_EQ(client_.CreateDir("/a", 5), 0xdead0092);
}

// Three failed polls in a row leave the slot at 0 and the fourth sets it. One good poll clears it
// and restarts the count, so three failures, a good poll and three more failures never reach four
// in a row.
TEST_F(ClientFixture, FourthFailedPollSwitchesOfflineAndOneGoodPollBack) {
    for (int i = 0; i < 3; ++i) client_.OnPollResult(false);
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE), 0u);
    client_.OnPollResult(false);
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE), 1u);
    client_.OnPollResult(true);
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE), 0u);
    // A good poll starts the count again: three more failures stay online.
    for (int i = 0; i < 3; ++i) client_.OnPollResult(false);
    client_.OnPollResult(true);
    for (int i = 0; i < 3; ++i) client_.OnPollResult(false);
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE), 0u);
}

// The layers above hear that the service answers again exactly when a good poll ends a run of
// failed polls (with or without an offline spell), and at no other poll.
TEST_F(ClientFixture, GoodPollAfterFailuresTellsThatTheServiceIsReachable) {
    // The hook is a captureless lambda, so the count it bumps must be static; it is zeroed here
    // because a static keeps its value across runs.
    static int reachable;
    reachable = 0;
    VTCloudHooks hooks{};
    hooks.serviceReachable = [] { ++reachable; };
    VTCloud_SetHooks(&hooks);
    // Trace of {false, true, true, false, true}: the first good poll ends a run of one failure
    // (1), the second ends no run, and the last ends the run of one failure before it (2).
    const struct {
        std::vector<bool> polls;
        int told;
    } cases[] = {
        {{true, true}, 0},
        {{false, true}, 1},
        {{false, false, false, false, true}, 1},  // offline, then back
        {{false, true, true, false, true}, 2},
        {{false, false}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.polls));
        reachable = 0;
        for (bool good : c.polls) client_.OnPollResult(good);
        EXPECT_EQ(reachable, c.told);
        // Without this poll, a case ending in failures such as {false, false} would leave a run
        // that the next case's first good poll would report.
        client_.OnPollResult(true);  // the next case starts from a good poll
    }
    VTCloud_SetHooks(nullptr);
}

// Holds the return value and both out-values the getDefaultTaskState hook hands back.
struct TaskState {
    int readable;
    unsigned int state;
    unsigned long long total;
};
// Global because the captureless hook lambda can only reach it by name.
TaskState gTaskState;

// A status equal to the last one sent is not sent again. {1,0,0} gives 3 like the hook-less call
// and is skipped. With readable 1 and total 9, states 0 to 3 give 5, 1, 6 and 2. Readable 0 gives
// 4 whatever the state, so {0,3,0} repeats 4 and is skipped.
TEST_F(ClientFixture, SyncStatusIsSentWhenItChanges) {
    VTCloudHooks hooks{};
    hooks.getDefaultTaskState = [](unsigned int* state, unsigned long long* total) {
        *state = gTaskState.state;
        *total = gTaskState.total;
        return gTaskState.readable;
    };
    RecordingConnection conn;
    // Without a scheduler nothing is pending.
    client_.SetSyncStatus(&conn);
    EXPECT_EQ(conn.Take("x-vant-syncstatus"), "3");
    VTCloud_SetHooks(&hooks);
    const struct {
        TaskState task;
        const char* sent;
    } cases[] = {
        {{1, 0, 0}, "<absent>"},  // unchanged: not sent again
        {{1, 0, 9}, "5"},        {{1, 1, 9}, "1"}, {{1, 2, 9}, "6"},
        {{1, 3, 9}, "2"},        {{0, 1, 0}, "4"}, {{0, 3, 0}, "<absent>"},
    };
    for (const auto& c : cases) {
        gTaskState = c.task;
        client_.SetSyncStatus(&conn);
        EXPECT_EQ(conn.Take("x-vant-syncstatus"), c.sent) << c.task.state << " " << c.task.total;
    }
    VTCloud_SetHooks(nullptr);
}

// SetBrandingId picks the time itself, so the test reads x-vant-date back and recomputes the
// signature over it. Equality shows the id header was computed over exactly the time that was
// sent.
TEST_F(ClientFixture, SignatureHeadersCarryTheTimeTheyAreComputedOver) {
    RecordingConnection conn;
    SetBrandingId(&conn, "alice", "S3cret&");
    std::string id, date;
    for (const auto& [n, v] : conn.headers) {
        if (n == "x-branding-id") id = v;
        if (n == "x-vant-date") date = v;
    }
    ASSERT_EQ(date.size(), strlen("2026-12-12 10:00:00Z"));
    EXPECT_EQ(date.back(), 'Z');
    EXPECT_EQ(id, MakeBrandingSignature("alice", "S3cret&", date.c_str()));
}

// Both sign-ins fail, but the access point has already been split apart. The trailing slash is
// dropped, m_AccessPoint keeps the scheme's letter case, and SSL is recognised in upper case.
TEST_F(ClientFixture, AccessPointGivesHostPortAndScheme) {
    // Nothing listens there: the sign-in fails, but the access point has been taken apart.
    EXPECT_EQ(client_.LoginToVantrellCloud("HTTPS://127.0.0.1:9/", "u", "p"), 0xdead006f);
    EXPECT_EQ(client_.m_AccessPoint, "HTTPS://127.0.0.1:9");
    EXPECT_EQ(client_.m_AccessPointHost, "127.0.0.1");
    EXPECT_EQ(client_.m_AccessPointPort, 9u);
    EXPECT_TRUE(client_.m_AccessPointSSL);
    // The token sign-in splits the access point the same way, and http without a port gives 80.
    EXPECT_EQ(client_.LoginToVantrellCloud("http://127.0.0.1", "tok"), 0xdead006f);
    EXPECT_EQ(client_.m_AccessPointPort, 80u);
    EXPECT_FALSE(client_.m_AccessPointSSL);
}

// The id is stored under DropFolderLocalId, and a second client under the same HOME reads it back
// instead of making a new one.
TEST_F(ClientFixture, HostIdIsCreatedOnceAndKept) {
    const std::string id = client_.EnsureHostId();
    EXPECT_EQ(id.size(), 36u);
    char* stored = VTSettings_GetString("DropFolderLocalId");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(id, stored);
    VTMem_Free(stored);
    ZOZEvizo other;
    EXPECT_EQ(other.EnsureHostId(), id);

    char agent[1024];
    GetAgentString(agent, sizeof agent);
    const std::string text = agent;
    // rfind from position 0 succeeds only on a prefix, so the agent string must begin with Mac
    // Client; and end with the host id.
    EXPECT_EQ(text.rfind("Mac Client;", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - id.size()), id) << text;
}

// The JSON is found inside surrounding markup and under a d wrapper. Cookie and endpoints are
// URL-decoded, so %2B becomes + and non-ASCII text survives. Quota is multiplied by 1024³, so 5
// becomes 5368709120, while Used is kept as is. First and last name are joined with a space, Email
// fills m_UserName, and the decoded PortalServer goes to settings.
TEST_F(ClientFixture, LoginResultFillsTheSession) {
    const char* response =
        R"(<x>{"d":{"JsonLoginResult":{"Success":"true","Cookie":"tok%2Bén","NSEndPoint":)"
        R"("https%3A%2F%2Fns.example.com%3A8443%2Fvazar%2Fapi%2F","RelayServer":"r",)"
        R"("LSEndPoint":"ls","PortalServer":"https%3A%2F%2Fportal%2F","User":{"UserGuid":"G1",)"
        R"("FirstName":"Ann","LastName":"Lee","Quota":"5","Used":"1024","DomainId":"D9",)"
        R"("IsAdmin":"true","Email":"ann@example.com"}}}}</x>)";
    ASSERT_EQ(client_.ParseLoginResult(response), 0u);
    EXPECT_EQ(client_.m_Token, "tok+én");
    EXPECT_EQ(client_.m_NSHost, "ns.example.com");
    EXPECT_EQ(client_.m_NSPort, 8443u);
    EXPECT_TRUE(client_.m_NSSSL);
    EXPECT_EQ(client_.m_BasePath, "/vazar/api/");
    EXPECT_EQ(client_.m_Quota, 5368709120ull);
    EXPECT_EQ(client_.m_Used, 1024u);
    EXPECT_EQ(client_.m_FullName, "Ann Lee");
    EXPECT_EQ(client_.m_DomainId, "D9");
    EXPECT_TRUE(client_.m_IsAdmin);
    EXPECT_EQ(client_.m_UserName, "ann@example.com");
    char* portal = VTSettings_GetString("PortalServer");
    ASSERT_NE(portal, nullptr);
    EXPECT_STREQ(portal, "https://portal/");
    VTMem_Free(portal);
}

// Every later call opens the namespace host with these; a scheme without a port means its own.
TEST_F(ClientFixture, LoginResultNamespacePortDefaultsToTheScheme) {
    const struct {
        const char* endPoint;
        unsigned long port;
        bool ssl;
        const char* basePath;
    } cases[] = {
        {"https%3A%2F%2Fns.example.com%2Fvazar%2Fapi%2F", 443, true, "/vazar/api/"},
        {"HTTPS%3A%2F%2Fns.example.com", 443, true, ""},
        {"http%3A%2F%2Fns.example.com%2Fapi%2F", 80, false, "/api/"},
        {"http%3A%2F%2Fns.example.com%3A8080%2F", 8080, false, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endPoint);
        // Zeroing the port keeps a value left from the previous case from passing as the default.
        client_.m_NSPort = 0;
        const std::string response =
            std::string(R"({"JsonLoginResult":{"Success":"true","Cookie":"c","NSEndPoint":")") +
            c.endPoint + R"(","RelayServer":"r","LSEndPoint":"l","User":{}}})";
        // An endpoint without a path gives an empty base path, and a lone slash gives /.
        ASSERT_EQ(client_.ParseLoginResult(response.c_str()), 0u);
        EXPECT_EQ(client_.m_NSHost, "ns.example.com");
        EXPECT_EQ(client_.m_NSPort, c.port);
        EXPECT_EQ(client_.m_NSSSL, c.ssl);
        EXPECT_EQ(client_.m_BasePath, c.basePath);
    }
}

// Every row leaves m_Token empty. A missing result object or missing Success gives 0xdead006f. The
// token and web-login wrappers have codes for particular reasons. An ordinary refusal, and a
// success lacking RelayServer or User or using a non-http scheme, give the fallback code.
TEST_F(ClientFixture, LoginResultRefusals) {
    const ReasonCase cases[] = {
        {R"({"Nothing":{}})", 0xdead006f},
        {R"({"JsonLoginResult":{"Cookie":"c"}})", 0xdead006f},
        {R"({"JsonTokenLoginResult":{"Success":"false","Reason":"Only web access is allowed"}})",
         0xdead0093},
        {R"({"JsonClientWebLoginExResult":{"Success":"false","Reason":"PENDING_LOGIN_RESULT"}})",
         0xdead0099},
        {R"({"JsonLoginResult":{"Success":"false","Reason":"Wrong password",)"
         R"("PortalServer":"https%3A%2F%2Fportal-2%2F"}})",
         0xdead0001},
        {R"({"JsonLoginResult":{"Success":"true","Cookie":"c","NSEndPoint":"http%3A%2F%2Fh%2F",)"
         R"("LSEndPoint":"l","User":{}}})",
         0xdead0001},
        {R"({"JsonLoginResult":{"Success":"true","Cookie":"c","NSEndPoint":"ftp%3A%2F%2Fh%2F",)"
         R"("RelayServer":"r","LSEndPoint":"l","User":{}}})",
         0xdead0001},
        {R"({"JsonLoginResult":{"Success":"true","Cookie":"c","NSEndPoint":"http%3A%2F%2Fh%2F",)"
         R"("RelayServer":"r","LSEndPoint":"l"}})",
         0xdead0001},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client_.ParseLoginResult(c.response), c.expected) << c.response;
        EXPECT_TRUE(client_.m_Token.empty()) << c.response;
    }
    // The portal address is kept even from a refusal.
    char* portal = VTSettings_GetString("PortalServer");
    ASSERT_NE(portal, nullptr);
    // The refusal row is the last to carry a portal, so settings hold its decoded address.
    EXPECT_STREQ(portal, "https://portal-2/");
    VTMem_Free(portal);
}

}  // namespace
