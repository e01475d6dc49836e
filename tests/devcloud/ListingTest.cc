// Listing, file information and the name-space calls with their refusal reasons.
#include <gtest/gtest.h>

#include "ServiceClient.h"

namespace devcloud_test {
namespace {

const char* kConfig = R"({
  "accounts": [
    {"user": "demo", "password": "demo",
     "teamFolders": [{"name": "Marketing", "owner": "alice", "path": "/Teams/Marketing", "perm": 3}],
     "shared": [{"owner": "alice", "path": "/Reports/q1.txt", "perm": 5}]},
    {"user": "alice", "password": "a"}
  ],
  "lastModifiedStyle": "mixed"
})";

// Fixture that starts a service from kConfig and signs the demo account in. dc is declared before
// s because members are built in declaration order and the Session constructor signs in against
// dc.
class ListingTest : public ::testing::Test {
protected:
    // Stops the test early if the service did not start or the sign-in was refused. The Session
    // constructor only sets a token on success, so an empty token would make every later call
    // unauthenticated.
    void SetUp() override {
        ASSERT_TRUE(dc.ok());
        ASSERT_FALSE(s.token().empty());
    }
    // Returns the parsed body, which is an empty object when the answer is not JSON; Session::Call
    // places its token and host headers ahead of the given ones.
    json Hdr(const std::string& method, const std::string& call, std::vector<std::string> headers) {
        return s.CallJson(method, call, std::move(headers));
    }
    DevCloud dc{kConfig};
    Session s{dc};
};

// Success is a JSON boolean, while CanWrite, Quota, Used and Size come back as strings, so each is
// compared with the matching type. Used counts only demo's own bytes: the one-byte notes.txt gives
// "1", and the seven-byte file written into the other account is not counted.
TEST_F(ListingTest, RootHoldsSpecialEntriesQuotaAndCanWrite) {
    ASSERT_TRUE(dc.PutFile("alice", "/Reports/q1.txt", "quarter"));
    ASSERT_TRUE(dc.PutFile("demo", "/notes.txt", "n"));
    json root = s.List("");
    EXPECT_EQ(root["Success"], true);
    EXPECT_EQ(root["CanWrite"], "true");
    EXPECT_EQ(root["Quota"], "5");
    EXPECT_EQ(root["Used"], "1");
    std::map<std::string, json> byKey;
    // A duplicated key would keep only the last entry, so the checks below see one entry per name.
    for (const auto& e : root["Contents"]) byKey[e["key"]] = e;
    ASSERT_TRUE(byKey.count("Marketing"));
    // SPVendorData is URL-encoded; decoded, it joins "TeamFolder:" with the team folder path given
    // in kConfig.
    EXPECT_EQ(UrlDecode(byKey["Marketing"]["SPVendorData"]), "TeamFolder:/Teams/Marketing");
    EXPECT_EQ(byKey["Marketing"]["IsFolder"], "true");
    // Both fixed keys must appear in the root; the first is the folder that the listing below
    // opens.
    EXPECT_TRUE(byKey.count("69A884C0-9F3B-4736-AF57-CCA7C3CDC1B8"));
    EXPECT_TRUE(byKey.count("A91B4B1A-E9A5-45B3-BD29-CE7CF649487C"));
    EXPECT_EQ(byKey["notes.txt"]["Size"], "1");
    // rfind at position 0 only matches at the start, so this checks that the ETag begins with
    // "$$".
    EXPECT_EQ(byKey["notes.txt"]["ETag"].get<std::string>().rfind("$$", 0), 0u);

    // The key's hyphens are percent-encoded as %2d. Listing it returns the single item shared with
    // demo in kConfig, with that entry's perm of 5.
    json shared = s.List("69A884C0%2d9F3B%2d4736%2dAF57%2dCCA7C3CDC1B8");
    ASSERT_EQ(Keys(shared), std::vector<std::string>{"q1.txt"});
    EXPECT_EQ(shared["Contents"][0]["Perm"], 5);
    // Turning canWrite off must show in the next root listing, and a folder creation must then
    // fail with a refusal sentence rather than a reason code.
    ASSERT_TRUE(dc.SetAccount("demo", {{"canWrite", false}}));
    EXPECT_EQ(s.List("")["CanWrite"], "false");
    EXPECT_EQ(Hdr("PUT", "jsondir/altpath", {"x-vant-altpath: top"})["Reason"], "Access is denied");
}

// With pageSize 2 the five files come back in pages of 2, 2 and 1, so three calls are needed. The
// expected order a, b, c, D, e ignores case: byte order would put "D" before "a", and the files
// were written in the order e, a, D, c, b.
TEST_F(ListingTest, PagingFollowsMarkersAndLastModifiedUsesBothForms) {
    ASSERT_TRUE(dc.Settings({{"pageSize", 2}}));
    for (const char* n : {"e", "a", "D", "c", "b"})
        ASSERT_TRUE(dc.PutFile("demo", std::string("/p/") + n, "x"));
    std::vector<std::string> all;
    std::string marker;
    int pages = 0;
    bool sawIso = false;
    bool sawHttp = false;
    do {
        json page = s.List("p", marker);
        ASSERT_EQ(page["Success"], true);
        for (const auto& e : page["Contents"]) {
            all.push_back(e["key"]);
            // kConfig asks for the "mixed" last-modified style, so each entry carries either an
            // HTTP date, recognised by its "GMT", or the ISO form. The test needs at least one of
            // each.
            std::string lm = e["LastModified"];
            (lm.find("GMT") != std::string::npos ? sawHttp : sawIso) = true;
        }
        // An empty marker marks the last page; the ten-page cap ends the loop if the marker never
        // empties.
        marker = page["Marker"];
        ++pages;
    } while (!marker.empty() && pages < 10);
    EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c", "D", "e"}));
    EXPECT_EQ(pages, 3);
    EXPECT_TRUE(sawIso && sawHttp);
}

// The file is put with five bytes of content and an explicit mtime, so Size and LastModified have
// known values.
TEST_F(ListingTest, FileInfoAndMissingFolders) {
    ASSERT_TRUE(dc.Act("demo", "put", "/f.bin", {{"content", "12345"}, {"mtime", 1700000000}})
                    .value("ok", false));
    // "%2e" percent-encodes the dot, so the header names f.bin.
    json info = Hdr("GET", "jsonfileinfo/altpath", {"x-vant-altpath: f%2ebin"});
    EXPECT_EQ(info["FileExist"], "true");
    EXPECT_EQ(info["Size"], "5");
    // The mtime 1700000000 comes back rendered in UTC, with a space between date and time.
    EXPECT_EQ(info["LastModified"], "2023-11-14 22:13:20");
    // A missing file is reported as FileExist "false" in a normal answer, while listing a missing
    // folder gives Reason NOT_FOUND.
    EXPECT_EQ(Hdr("GET", "jsonfileinfo/altpath", {"x-vant-altpath: nope"})["FileExist"], "false");
    EXPECT_EQ(s.List("nope")["Reason"], "NOT_FOUND");
}

// The cases run in order, and each one sees the state the earlier ones left. The file's path:
// d/file.txt is copied to new/copy.txt, and the move onto that copy is refused. The original is
// then renamed to d/renamed.txt and moved into the team folder. Last, it is carried to /moved with
// the rest of the team folder's files. "new" can only be removed after its copy is deleted.
TEST_F(ListingTest, NameSpaceCallsAndTheirReasons) {
    ASSERT_TRUE(dc.PutFile("demo", "/d/file.txt", "abc"));
    ASSERT_TRUE(dc.PutFile("alice", "/Reports/q1.txt", "q"));
    struct Case {
        const char* what;
        std::string method;
        std::string call;
        std::vector<std::string> headers;
        std::string reason;  // empty: success
    } cases[] = {
        {"mkdir", "PUT", "jsondir/altpath", {"x-vant-altpath: new"}, ""},
        {"mkdir again", "PUT", "jsondir/altpath", {"x-vant-altpath: new"}, "DIR_ALREADY_EXIST"},
        {"mkdir over file",
         "PUT",
         "jsondir/altpath",
         {"x-vant-altpath: d/file%2etxt"},
         "SAME_NAME_FILE_EXIST"},
        {"mkdir no parent", "PUT", "jsondir/altpath", {"x-vant-altpath: x/y"}, "NOT_FOUND"},
        {"rmdir not empty", "DELETE", "jsondir/altpath", {"x-vant-altpath: d"}, "FOLDER_NOT_EMPTY"},
        {"rmdir missing", "DELETE", "jsondir/altpath", {"x-vant-altpath: gone"}, "NOT_FOUND"},
        {"rmdir team folder",
         "DELETE",
         "jsondir/altpath",
         {"x-vant-altpath: Marketing"},
         "OPERATION_NOT_ALLOWED_AS_TEAM_FOLDER"},
        {"delete shared file",
         "DELETE",
         "jsonfile/altpath",
         {"x-vant-altpath: 69A884C0%2d9F3B%2d4736%2dAF57%2dCCA7C3CDC1B8/q1%2etxt"},
         "OPERATION_NOT_ALLOWED_AS_SHARE_FILE"},
        {"rename shared root",
         "PUT",
         "jsonrename/altpath?name=x",
         {"x-vant-altpath: 69A884C0%2d9F3B%2d4736%2dAF57%2dCCA7C3CDC1B8"},
         "CANT_RENAME_SPECIAL_FOLDER"},
        {"copy",
         "PUT",
         "jsonmove/altpath",
         {"x-vant-altpath: d/file%2etxt", "x-vant-newname: new/copy%2etxt",
          "x-vant-copyonly: true"},
         ""},
        {"move onto existing",
         "PUT",
         "jsonmove/altpath",
         {"x-vant-altpath: d/file%2etxt", "x-vant-newname: new/copy%2etxt"},
         "SAME_NAME_FILE_EXIST"},
        {"rename in folder",
         "PUT",
         "jsonrename/altpath?name=renamed.txt",
         {"x-vant-altpath: d/file%2etxt"},
         ""},
        {"move to other folder",
         "PUT",
         "jsonrename/altpath?name=renamed.txt",
         {"x-vant-altpath: d/renamed%2etxt", "x-vant-dstpath: Marketing"},
         ""},
        {"delete file", "DELETE", "jsonfile/altpath", {"x-vant-altpath: new/copy%2etxt"}, ""},
        {"delete file again",
         "DELETE",
         "jsonfile/altpath",
         {"x-vant-altpath: new/copy%2etxt"},
         "NOT_FOUND"},
        {"rmdir empty", "DELETE", "jsondir/altpath", {"x-vant-altpath: new"}, ""},
        {"move folder files",
         "PUT",
         "jsonmovefolderfiles/altpath",
         {"x-vant-altpath: Marketing", "x-vant-newname: moved"},
         ""},
    };
    // On failure, success cases print the whole body so the unexpected reason shows. Refusals read
    // Reason through value(), so a missing field compares as empty instead of adding a null field.
    for (const auto& c : cases) {
        json j = Hdr(c.method, c.call, c.headers);
        if (c.reason.empty()) {
            EXPECT_EQ(j["Success"], true) << c.what << ": " << j.dump();
        } else {
            EXPECT_EQ(j["Success"], false) << c.what;
            EXPECT_EQ(j.value("Reason", ""), c.reason) << c.what;
        }
    }
    // The renamed file went into the team folder, which lives in alice's space, then moved out.
    EXPECT_EQ(dc.FileContent("demo", "/moved/renamed.txt"), "abc");
    // Team folder files live under the owner's /Teams/Marketing path, and after the last case none
    // is left there.
    EXPECT_FALSE(dc.FileContent("alice", "/Teams/Marketing/renamed.txt"));
    // The rename moved the original away, so nothing remains at its old path.
    EXPECT_EQ(dc.FileContent("demo", "/d/file.txt"), std::nullopt);
}

// The file name holds +, # and &, which all have meaning in URLs or XML.
TEST_F(ListingTest, BodyCallsSetTimesLinksTicketsAndStorages) {
    ASSERT_TRUE(dc.PutFile("demo", "/a+b#c&d.txt", "x"));
    auto ok = [](const json& j) { return j.value("Success", false); };
    // &#38; is the XML character reference for &, so the service must decode it to find
    // /a+b#c&d.txt. The trailing Z marks UTC, and 1704164645 is that instant in epoch seconds.
    EXPECT_TRUE(
        ok(s.PostJson("jsonsetlastmodified",
                      Doc("JsonSetLastModified", {{"Path", "a+b#c&#38;d.txt"},
                                                  {"LastModified", "2024-01-02 03:04:05Z"}}))));
    EXPECT_EQ(dc.Stat("demo", "/a+b#c&d.txt")["mtime"], 1704164645);
    // The test expects this URI, which has :, | and * where the stored name has +, # and &, to
    // reach the file. "/none" below is refused with a sentence rather than a reason code.
    json link = s.PostJson("enablefilepubliclink",
                           Doc("EnableFilePublicLink", {{"FileUri", "/a:b|c*d.txt"}}));
    EXPECT_TRUE(ok(link));
    // Context is URL-encoded; once decoded, it must contain a "/pl/" path.
    EXPECT_NE(UrlDecode(link["Context"]).find("/pl/"), std::string::npos);
    EXPECT_EQ(s.PostJson("enablefilepubliclink",
                         Doc("EnableFilePublicLink", {{"FileUri", "/none"}}))["Reason"],
              "The requested item does not exist");
    json ticket = s.PostJson("getwebappticket",
                             Doc("GetRawWebAppTicket", {{"Uri", "/portal/DeviceDashboard.aspx"}}));
    // The answer is wrapped under GetRawWebAppTicketResult, so Success is read one level down.
    EXPECT_TRUE(ok(ticket["GetRawWebAppTicketResult"]));

    std::string vendor = "HOST1:Versioned:mac:/Users/me/Docs";
    // The descriptor is XML escaped with &lt; and &gt;, so it travels as the text of Value, and
    // the service has to unescape it to read Name, Guid and VendorData. The Guid has braces here,
    // but the listing below expects SPID without them.
    std::string descriptor =
        "&lt;StorageDescriptor&gt;&lt;Name&gt;Docs&lt;/"
        "Name&gt;&lt;Guid&gt;{5F2D946D-EBE5-45ee-8F6E-EC37E9CDFEB5}&lt;/Guid&gt;"
        "&lt;Endpoint&gt;x&lt;/Endpoint&gt;&lt;HostId&gt;HOST1&lt;/"
        "HostId&gt;&lt;LocalMode&gt;Versioned&lt;/LocalMode&gt;"
        "&lt;VendorData&gt;" +
        vendor +
        "&lt;/VendorData&gt;&lt;Loc&gt;/Users/me/Docs&lt;/Loc&gt;&lt;/StorageDescriptor&gt;";
    auto add =
        s.Post("jsonaddstorage", Doc("AddStorage", {{"Name", "Docs"}, {"Value", descriptor}}));
    // Searches the raw body, which assumes compact JSON with no space after the colon.
    EXPECT_NE(add.body.find("\"Success\":true"), std::string::npos);
    bool listed = false;
    json root = s.List("");
    for (const auto& e : root["Contents"]) {
        // The added storage appears in the root listing under its Name, with its VendorData
        // unencoded.
        if (e["key"] == "Docs") {
            listed = true;
            EXPECT_EQ(e["SPID"], "5F2D946D-EBE5-45ee-8F6E-EC37E9CDFEB5");
            EXPECT_EQ(e["SPVendorData"], vendor);
        }
    }
    EXPECT_TRUE(listed);
    // Removal succeeds once; a second removal of the same name reports NOT_FOUND.
    EXPECT_TRUE(ok(s.PostJson("jsonremovestorage",
                              Doc("RemoveStorage", {{"Name", "Docs"}}))["RemoveStorageResult"]));
    EXPECT_EQ(s.PostJson("jsonremovestorage",
                         Doc("RemoveStorage", {{"Name", "Docs"}}))["RemoveStorageResult"]["Reason"],
              "NOT_FOUND");
}

// Each malformed call must get HTTP 400 with a Reason containing the case's why text. The defects
// are: a leading "/", a different device value, no altpath header, a folder's name sent where its
// key belongs, a call path not ending in /altpath, an encoded newline (%0a), a rename whose
// destination the service refuses, and copyonly set to false.
TEST_F(ListingTest, MalformedNameSpaceRequestsAreRejected) {
    struct Case {
        std::string method;
        std::string call;
        std::vector<std::string> headers;
        std::string why;
    } cases[] = {
        {"GET",
         "jsondir/altpath",
         {"x-vant-altpath: /d", "x-vant-device: BrenquistTE"},
         "begins with '/'"},
        {"GET", "jsondir/altpath", {"x-vant-altpath: dd", "x-vant-device: other"}, "x-vant-device"},
        {"GET", "jsondir/altpath", {"x-vant-device: BrenquistTE"}, "should end in '/'"},
        {"GET",
         "jsondir/altpath",
         {"x-vant-altpath: Files%20shared%20with%20me", "x-vant-device: BrenquistTE"},
         "instead of its key"},
        {"PUT", "jsondir/x", {"x-vant-altpath: x"}, "should end in '/altpath'"},
        {"PUT", "jsondir/altpath", {"x-vant-altpath: a%0ab"}, "control character"},
        {"PUT",
         "jsonrename/altpath?name=b",
         {"x-vant-altpath: d/a", "x-vant-dstpath: D"},
         "within one folder"},
        {"PUT",
         "jsonmove/altpath",
         {"x-vant-altpath: a", "x-vant-newname: b", "x-vant-copyonly: false"},
         "x-vant-copyonly"},
    };
    for (const auto& c : cases) {
        // Call adds the token and host headers ahead of each case's headers, so only the listed
        // defect differs from a valid call.
        auto r = s.Call(c.method, c.call, c.headers);
        EXPECT_EQ(r.status, 400) << c.why;
        EXPECT_NE(Parse(r.body).value("Reason", "").find(c.why), std::string::npos)
            << c.why << " " << r.body;
    }
    // Raw Http sends no x-vant-token, and the call is refused with status 400.
    auto noToken = dc.Http("GET", "/namespace/n.svc/getgrouppolicy",
                           {"Content-Type: text/xml", "x-vant-hostid: h"});
    EXPECT_EQ(noToken.status, 400);
    // The body is valid for set-last-modified, but the content type is text/xml where
    // Session::Post sends application/xml, so the content type alone causes the 400.
    auto wrongType = dc.Http(
        "POST", "/namespace/n.svc/jsonsetlastmodified",
        {"Content-Type: text/xml", "x-vant-token: " + s.token()},
        Doc("JsonSetLastModified", {{"Path", "a"}, {"LastModified", "2024-01-01 00:00:00"}}));
    EXPECT_EQ(wrongType.status, 400);
}

}  // namespace
}  // namespace devcloud_test
