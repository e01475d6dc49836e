// Requests a correct client never sends: each is refused as malformed with its reason and
// recorded as refused, so that a client fault of that kind cannot pass unnoticed.
#include <gtest/gtest.h>

#include <functional>

#include "ServiceClient.h"

namespace devcloud_test {
namespace {

// Extra header for bodies built by Form; a server parsing the post locates the parts of such a
// body by this boundary.
constexpr const char* kFormType =
    "Content-Type: multipart/form-data; boundary=---------------------------7d833df2407ca";
// The capability list that the rows treat as correct only for files above the client chunk size:
// at 100 bytes with a chunk size of 100 it is refused, and at 101 bytes it is the expected list.
constexpr const char* kLargeCaps =
    "s3multipart;swiftmultipart;azurepart;versionparts;filesvrmultipart";

// Fixture whose helpers build each request the way the client frames it, so that a row changes
// only the one detail it tests. Each test gets its own DevCloud and a Session bound to it.
class ConformanceTest : public ::testing::Test {
public:
    // "/a b.txt" gives the download rows a file to fetch, and its ".txt" extension gives the type
    // rows the path type 'text/plain'.
    void SetUp() override {
        ASSERT_FALSE(s.token().empty());
        ASSERT_TRUE(dc.PutFile("demo", "/a b.txt", "0123456789"));
    }
    std::string Local(const std::string& url) const { return url.substr(dc.baseUrl().size()); }
    // A download session's content request as the client sends it, with extra headers last.
    DevCloud::HttpResponse Fetch(const json& session, std::vector<std::string> extra = {}) const {
        return s.Fetch(session, std::move(extra));
    }

    // Upload session request headers as the client sends them, for a file without extension
    // of at most the chunk size unless told otherwise.
    static std::vector<std::string> UploadHeaders(const std::string& alt, uint64_t size,
                                                  const std::string& type = "application/binary",
                                                  const std::string& cap = "azurepart;versionparts") {
        // Headers are listed in the client's order, with the original size always 0 and the
        // capability list last.
        std::vector<std::string> h = {"x-vant-altpath: " + alt, "x-vant-contenttype: " + type,
                                      "x-vant-size: " + std::to_string(size),
                                      "x-vant-original-size: 0", "x-vant-uploadcap: " + cap};
        // Only sizes from 1048577 bytes up get the switch, so 1048576 gets no x-vant-reportsize
        // and 1048577 gets "false". The small-file row adds the header by hand to cross this line.
        if (size >= 1048577) h.push_back("x-vant-reportsize: false");
        return h;
    }
    json Upload(const std::string& alt, uint64_t size, const std::string& type = "application/binary") {
        // Returns the parsed session answer, which carries Para, Meta, Url and Method for the
        // helpers below.
        return s.CallJson("PUT", "jsonsession/altpath", UploadHeaders(alt, size, type));
    }
    // The headers of the session's content request: configuration, then "Meta" (or "SignedMeta").
    static std::vector<std::string> SessionHeaders(const json& up, bool config = true,
                                                   const char* meta = "Meta") {
        // Of the Para entries, only the token and the store configuration are sent, in the order
        // the answer lists them. With config false, only the entries of the meta array remain.
        std::vector<std::string> h;
        for (const auto& p : up["Para"]) {
            if (config && (p["name"] == "x-vant-token" || p["name"] == "x-vant-storeconfig"))
                h.push_back(p["name"].get<std::string>() + ": " + UrlDecode(p["value"]));
        }
        // Every entry of the chosen array is sent with its value URL-decoded, after the
        // configuration headers.
        for (const auto& m : up[meta])
            h.push_back(m["name"].get<std::string>() + ": " + UrlDecode(m["value"]));
        return h;
    }
    // Returns the first matching Para value, decoded, or an empty string when no entry has that
    // name.
    static std::string ParaValue(const json& up, const std::string& name) {
        for (const auto& p : up["Para"]) {
            if (p["name"] == name) return UrlDecode(p["value"]);
        }
        return "";
    }
    DevCloud::HttpResponse Put(const json& up, const std::string& body) const {
        // The method comes from the session answer rather than being fixed, and the body is sent
        // whole as one request.
        return dc.Http(up["Method"], Local(UrlDecode(up["Url"])), SessionHeaders(up), body);
    }
    // A file-server part or end request; extra headers first.
    DevCloud::HttpResponse FsPart(const json& up, const std::string& off, const std::string& body,
                                  std::vector<std::string> extra = {},
                                  const std::string& method = "PUT") const {
        // The offset goes after any extra headers, so a row's additions always come first.
        extra.push_back("x-vant-offset: " + off);
        return dc.Http(method, Local(UrlDecode(up["Url"])), extra, body);
    }
    DevCloud::HttpResponse Begin(const std::string& path, uint64_t size, uint64_t orig) const {
        // Size and OrigSize are decimal strings and LastModified is left empty. The rows show that
        // the service matches Path and Size against an open upload session.
        return s.Post("/storage/u.svc/beginuploadsession",
                      Doc("BeginUploadSession", {{"Path", path},
                                                 {"Size", std::to_string(size)},
                                                 {"OrigSize", std::to_string(orig)},
                                                 {"LastModified", ""}}));
    }
    DevCloud::HttpResponse PartUp(const std::string& id, uint64_t off, const std::string& body) const {
        // The header order is Content-Type, token, host id, offset, then session id, with the
        // offset in decimal.
        return dc.Http("PUT", "/storage/u.svc/part.up",
                       {"Content-Type: text/xml", "x-vant-token: " + s.token(),
                        "x-vant-hostid: " + std::string(kHostId),
                        "x-vant-offset: " + std::to_string(off), "x-vant-sessionid: " + id},
                       body);
    }
    DevCloud::HttpResponse End(const std::string& id) const {
        return s.Post("/storage/u.svc/enduploadsession", Doc("EndUploadSession", {{"SessionId", id}}));
    }
    // An upload session of "/c" with 5 bytes and an open chunked session for it (chunks of 2).
    std::string OpenChunked() {
        // Sets a chunk size of 2, so a 5-byte file splits into parts at offsets 0, 2 and 4, with a
        // last part of 1 byte.
        EXPECT_TRUE(dc.Settings({{"sessionChunkSize", 2}}));
        EXPECT_EQ(Upload("c", 5)["Success"], true);
        // Begin uses the same path and size as the upload session, so the chunked session opens.
        // The result is an empty string when the answer has no SessionId.
        return Parse(Begin("/c", 5, 5).body).value("SessionId", "");
    }
    DevCloud::HttpResponse SizeReport(const std::string& path, const std::string& oldSize,
                                      const std::string& newSize,
                                      const std::string& addOrDelete = "true") const {
        // Sizes go as strings, so rows can send any text. AddOrDelete defaults to "true", the only
        // value the rows accept.
        return s.Post("reportchange", Doc("ReportChange", {{"AddOrDelete", addOrDelete},
                                                           {"path", path},
                                                           {"OldSize", oldSize},
                                                           {"NewSize", newSize}}));
    }
    DevCloud::HttpResponse ChangeReport(const std::string& path, const std::string& op = "updatefile",
                                        const std::string& desc = "") const {
        // OpType defaults to "updatefile" and Desc to empty, the two values the rows show are
        // accepted.
        return s.Post("firechangenotification",
                      Doc("FireChangeNotification", {{"OpType", op}, {"Target", path}, {"Desc", desc}}));
    }
    // A file-server upload session of "/fs" with 4 bytes.
    json FsSession() {
        // A minSize of 0 sends every size to file-server multi-part. A client chunk size of 1 puts
        // the 4-byte file above the chunk size, so kLargeCaps is the capability list this upload
        // must send.
        EXPECT_TRUE(dc.Settings({{"uploadMethods", {{{"minSize", 0}, {"method", "filesvrmultipart"}}}},
                                 {"clientChunkSize", 1}}));
        json up = s.CallJson("PUT", "jsonsession/altpath",
                             UploadHeaders("fs", 4, "application/binary", kLargeCaps));
        EXPECT_EQ(up["NextStep"], "filesvrmultipart");
        return up;
    }
    // A completed upload of "/r" with 3 bytes; the session answer is returned.
    json Uploaded() {
        json up = Upload("r", 3);
        // The 201 from the single request completes the upload, which the report and change-log
        // rows need first.
        EXPECT_EQ(Put(up, "abc").status, 201);
        return up;
    }
    // A change-log request of a session with a change log, as the client frames a form post.
    DevCloud::HttpResponse ChangeLog(const json& up, const std::string& body,
                                     std::vector<std::string> extra = {}) const {
        // Only the SignedMeta headers are sent, with no token or store configuration, followed by
        // the row's extras, such as kFormType.
        auto h = SessionHeaders(up, false, "SignedMeta");
        h.insert(h.end(), extra.begin(), extra.end());
        // The target is the session's SignedChangeLogUri, not its upload Url, and the method is
        // the session's upload Method.
        return dc.Http(up["Method"], Local(ParaValue(up, "SignedChangeLogUri")), h, body);
    }
    static std::string Entry(const json& up) {
        // Two tab-separated name fields, followed by the ChangeLog value the session handed out.
        return "Team Client\tTeam Client\t" + ParaValue(up, "ChangeLog");
    }
    static std::string Form(const std::string& field, const std::string& name,
                            const std::string& type, const std::string& content) {
        const std::string boundary = "-----------------------------7d833df2407ca";
        // A single part with CRLF line ends, closed by the delimiter followed by "--".
        return boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
               "\"; filename=\"" + name + "\"\r\nContent-Type: " + type + "\r\n\r\n" +
               content + "\r\n" + boundary + "--\r\n";
    }

    // dc is declared before s, so it is constructed first; s{dc} relies on this because members
    // initialise in declaration order.
    DevCloud dc;
    Session s{dc};
};


// One malformed request: rule labels the trace, send builds any needed state and returns the
// response to judge, and reason must appear in the refusal.
struct Row {
    const char* rule;
    std::function<DevCloud::HttpResponse(ConformanceTest&, Session&, DevCloud&)> send;
    std::string reason;  // part of the refusal's reason
};

TEST_F(ConformanceTest, MalformedRequestsAreRefusedWithTheirReason) {
    // Captured by value into the lambda that builds its headers by hand.
    const std::string tok = "x-vant-token: " + s.token();
    const Row rows[] = {
        {"path header not URL-encoded",
         [](auto&, Session& s, auto&) {
             // The raw space in "a b" is what is refused; the dot is escaped as the client escapes
             // it.
             return s.Call("GET", "jsonfileinfo/altpath", {"x-vant-altpath: a b%2etxt"});
         },
         "is not URL-encoded"},
        {"path header with a leading slash",
         [](auto&, Session& s, auto&) {
             // Everything else is encoded, so only the leading slash is at fault.
             return s.Call("GET", "jsonfileinfo/altpath", {"x-vant-altpath: /a%20b%2etxt"});
         },
         "begins with '/'"},
        {"path header with an escaped slash",
         [](auto&, Session& s, auto&) {
             // The path is correct; the new name carries an escaped slash, "%2f".
             return s.Call("PUT", "jsonmove/altpath",
                           {"x-vant-altpath: a%20b%2etxt", "x-vant-newname: d%2fc%2etxt"});
         },
         "escapes '/'"},
        {"path header with a broken escape",
         [](auto&, Session& s, auto&) {
             // "%2" stops one digit short of a full escape.
             return s.Call("GET", "jsonfileinfo/altpath", {"x-vant-altpath: a%2"});
         },
         "truncated escape"},
        {"header sent twice",
         [](auto&, Session& s, auto&) {
             // Identical header values still count as two sendings.
             return s.Call("GET", "jsonfileinfo/altpath",
                           {"x-vant-altpath: a%20b%2etxt", "x-vant-altpath: a%20b%2etxt"});
         },
         "sent 2 times"},
        {"token before Content-Type",
         [tok](auto&, Session&, DevCloud& dc) {
             // Built through dc.Http instead of the Session helpers so that the token can precede
             // Content-Type.
             return dc.Http("GET", "/namespace/n.svc/jsonfileinfo/altpath",
                            {tok, "Content-Type: text/xml", "x-vant-altpath: a%20b%2etxt"});
         },
         "header x-vant-token comes before Content-Type"},
        {"listing headers out of order",
         [](auto&, Session& s, auto&) {
             // The device header is placed before the path header, the reverse of the listing's
             // order.
             return s.Call("GET", "jsondir/altpath",
                           {"x-vant-device: BrenquistTE", "x-vant-altpath: Docs"});
         },
         "comes before"},
        {"document envelope with one blank before xmlns",
         [](auto&, Session& s, auto&) {
             // The envelope has a single blank before xmlns; the refusal asks for two.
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
             // The session answer is not needed; the request itself is refused for its device
             // name.
             return s.Call("GET", "jsonsession/altpath",
                           {"x-vant-altpath: a%20b%2etxt", "x-vant-device: Other"});
         },
         "x-vant-device is 'Other'"},
        {"download session with an empty device name",
         [](auto&, Session& s, auto&) {
             // An empty value is refused as well, and the reason shows it as ''.
             return s.Call("GET", "jsonsession/altpath",
                           {"x-vant-altpath: a%20b%2etxt", "x-vant-device:"});
         },
         "x-vant-device is ''"},
        {"resume with a closed range",
         [](ConformanceTest& t, Session& s, auto&) {
             // Only an open-ended "bytes=N-" range is accepted, so the closed range 2-5 is
             // refused.
             return t.Fetch(s.DownloadSession("a%20b%2etxt"), {"Range: bytes=2-5"});
         },
         "is not of the form 'bytes=N-'"},
        {"resume with a suffix range",
         [](ConformanceTest& t, Session& s, auto&) {
             // A suffix range of the last 5 bytes fails the same form check.
             return t.Fetch(s.DownloadSession("a%20b%2etxt"), {"Range: bytes=-5"});
         },
         "is not of the form 'bytes=N-'"},
        {"content URL used for a second transfer",
         [](ConformanceTest& t, Session& s, auto&) {
             json session = s.DownloadSession("a%20b%2etxt");
             // The first fetch consumes the content URL, so the returned second fetch is the one
             // refused.
             t.Fetch(session);
             return t.Fetch(session);
         },
         "already served"},
        {"Range before the Meta header",
         [](ConformanceTest& t, Session& s, DevCloud& dc) {
             json session = s.DownloadSession("a%20b%2etxt");
             // x-vant-sig takes the first Meta value, and putting Range ahead of it breaks the
             // header order.
             return dc.Http(
                 "GET", t.Local(UrlDecode(session["Url"])),
                 {"Range: bytes=2-", "x-vant-sig: " + UrlDecode(session["Meta"][0]["value"])});
         },
         "header Range comes before x-vant-sig"},
        {"second upload through a completed session",
         [](ConformanceTest& t, Session& s, DevCloud& dc) {
             // Built inline and sending every Para entry, unlike SessionHeaders, so the first PUT
             // is a complete, accepted upload.
             json up = s.CallJson(
                 "PUT", "jsonsession/altpath",
                 {"x-vant-altpath: u", "x-vant-contenttype: application/binary", "x-vant-size: 2",
                  "x-vant-original-size: 0", "x-vant-uploadcap: azurepart;versionparts"});
             std::vector<std::string> h;
             for (const auto& p : up["Para"])
                 h.push_back(p["name"].get<std::string>() + ": " + UrlDecode(p["value"]));
             for (const auto& m : up["Meta"])
                 h.push_back(m["name"].get<std::string>() + ": " + UrlDecode(m["value"]));
             std::string url = t.Local(UrlDecode(up["Url"]));
             // The 201 here completes the session, so the same URL and headers with new bytes are
             // refused.
             EXPECT_EQ(dc.Http("PUT", url, h, "ab").status, 201);
             return dc.Http("PUT", url, h, "cd");
         },
         "already completed"},
        // Upload session request.
        {"upload session with a type other than the path's",
         [](ConformanceTest& t, Session& s, auto&) {
             // "/a b.txt" already exists as 'text/plain', so declaring a binary type conflicts
             // with the path.
             return s.Call("PUT", "jsonsession/altpath",
                           t.UploadHeaders("a%20b%2etxt", 4, "application/binary"));
         },
         "x-vant-contenttype is 'application/binary', the type of the path is 'text/plain'"},
        {"type taken from the last extension only, case ignored",
         [](ConformanceTest& t, Session& s, auto&) {
             // Only ".DOC" counts, and its case is ignored, so the path maps to
             // 'application/msword' rather than 'application/pdf'.
             return s.Call("PUT", "jsonsession/altpath",
                           t.UploadHeaders("x%2epdf%2eDOC", 4, "application/pdf"));
         },
         "the type of the path is 'application/msword'"},
        {"full capability set for a file at the chunk size",
         [](ConformanceTest& t, Session& s, DevCloud& dc) {
             // A file of exactly the chunk size (100 of 100) still counts as small, so the large
             // list is refused.
             EXPECT_TRUE(dc.Settings({{"clientChunkSize", 100}}));
             return s.Call("PUT", "jsonsession/altpath",
                           t.UploadHeaders("u", 100, "application/binary", kLargeCaps));
         },
         "x-vant-uploadcap '" + std::string(kLargeCaps) + "' for 100 bytes"},
        {"small capability set for a file above the chunk size",
         [](ConformanceTest& t, Session& s, DevCloud& dc) {
             EXPECT_TRUE(dc.Settings({{"clientChunkSize", 100}}));
             // 101 bytes is one above the chunk size, so the default small list is refused and
             // kLargeCaps is named.
             return s.Call("PUT", "jsonsession/altpath", t.UploadHeaders("u", 101));
         },
         "expected '" + std::string(kLargeCaps) + "'"},
        {"size report switch sent for a small file",
         [](ConformanceTest& t, Session& s, auto&) {
             // UploadHeaders adds nothing at 1048576 bytes, so the header is pushed by hand.
             auto h = t.UploadHeaders("u", 1048576);
             h.push_back("x-vant-reportsize: false");
             return s.Call("PUT", "jsonsession/altpath", h);
         },
         "x-vant-reportsize sent for a file below 1048577 bytes"},
        // Single request and chunked session.
        {"single request above 20971520 bytes without a chunked session first",
         [](ConformanceTest& t, auto&, auto&) {
             // 20971521 is one byte above the 20971520 limit, and no chunked session precedes the
             // single request.
             json up = t.Upload("u", 20971521);
             return t.Put(up, std::string(20971521, 'x'));
         },
         "goes through a chunked session before a single request"},
        {"chunked session without an upload session of that path and size",
         [](ConformanceTest& t, auto&, auto&) {
             EXPECT_EQ(t.Upload("c", 5)["Success"], true);
             // The open session is for 5 bytes, so asking for 6 matches none.
             return t.Begin("/c", 6, 6);
         },
         "no open single-request upload session of /c with 6 bytes"},
        {"chunked session with OrigSize other than Size",
         [](ConformanceTest& t, auto&, auto&) {
             EXPECT_EQ(t.Upload("c", 5)["Success"], true);
             // Size 5 with OrigSize 0; the two must be equal.
             return t.Begin("/c", 5, 0);
         },
         "OrigSize differs from Size"},
        {"part shorter than ChunkSize before the last",
         [](ConformanceTest& t, auto&, auto&) { return t.PartUp(t.OpenChunked(), 0, "a"); },
         "part.up of 1 bytes, ChunkSize is 2"},
        {"part out of order",
         [](ConformanceTest& t, auto&, auto&) {
             std::string id = t.OpenChunked();
             // After 2 bytes at offset 0, the next expected offset is 2, so offset 4 skips a part.
             EXPECT_EQ(t.PartUp(id, 0, "ab").status, 200);
             return t.PartUp(id, 4, "e");
         },
         "part.up at 4, expected 2"},
        {"empty part",
         [](ConformanceTest& t, auto&, auto&) { return t.PartUp(t.OpenChunked(), 0, ""); },
         "empty part.up"},
        {"end of the chunked session before all parts",
         [](ConformanceTest& t, auto&, auto&) {
             std::string id = t.OpenChunked();
             EXPECT_EQ(t.PartUp(id, 0, "ab").status, 200);
             EXPECT_EQ(t.PartUp(id, 2, "cd").status, 200);
             // Parts at 0 and 2 bring 4 of the 5 bytes, so ending now is too early.
             return t.End(id);
         },
         "enduploadsession after 4 of 5 bytes"},
        // File-server multi-part.
        {"file-server part by POST",
         [](ConformanceTest& t, auto&, auto&) {
             // File-server parts must use PUT.
             return t.FsPart(t.FsSession(), "0", "ab", {}, "POST");
         },
         "file-server request sent with POST"},
        {"file-server end by POST",
         [](ConformanceTest& t, auto&, auto&) {
             json up = t.FsSession();
             EXPECT_EQ(t.FsPart(up, "0", "abcd").status, 200);
             // Offset "-1" marks the end request, and it too must use PUT.
             return t.FsPart(up, "-1", "end", {}, "POST");
         },
         "file-server request sent with POST"},
        {"file-server parts out of order",
         [](ConformanceTest& t, auto&, auto&) {
             json up = t.FsSession();
             EXPECT_EQ(t.FsPart(up, "0", "ab").status, 200);
             // After 2 bytes at 0, the expected offset is 2, not 3.
             return t.FsPart(up, "3", "d");
         },
         "file-server part at 3, expected 2"},
        {"empty file-server part",
         [](ConformanceTest& t, auto&, auto&) {
             json up = t.FsSession();
             EXPECT_EQ(t.FsPart(up, "0", "abcd").status, 200);
             // All 4 bytes are in, so the offset is right and only the empty body is refused.
             return t.FsPart(up, "4", "");
         },
         "empty file-server part"},
        {"file-server part with the token",
         [](ConformanceTest& t, Session& s, auto&) {
             // File-server requests must carry no session token.
             return t.FsPart(t.FsSession(), "0", "ab", {"x-vant-token: " + s.token()});
         },
         "file-server request carries x-vant-token"},
        {"file-server part with the Meta header",
         [](ConformanceTest& t, auto&, auto&) {
             json up = t.FsSession();
             // With config false, only the Meta headers are sent, which the refusal reports as
             // x-vant-sig.
             return t.FsPart(up, "0", "ab", t.SessionHeaders(up, false));
         },
         "file-server request carries x-vant-sig"},
        // Change log.
        {"change log sent twice",
         [](ConformanceTest& t, auto&, DevCloud& dc) {
             EXPECT_TRUE(dc.Settings({{"changeLog", true}}));
             json up = t.Uploaded();
             // The first log is accepted, so the repeat is what is refused.
             EXPECT_EQ(t.ChangeLog(up, t.Entry(up)).status, 200);
             return t.ChangeLog(up, t.Entry(up));
         },
         "change log sent twice"},
        {"change log not transformed with the session's DAREPwd",
         [](ConformanceTest& t, auto&, DevCloud& dc) {
             // With a DARE password set, the session expects a transformed log, and Entry sends
             // plain text.
             EXPECT_TRUE(dc.Settings({{"changeLog", true}, {"darePassword", "pw"}}));
             json up = t.Upload("r", 0);
             return t.ChangeLog(up, t.Entry(up));
         },
         "transformed with the session's DAREPwd"},
        {"change-log form post with the file's form names",
         [](ConformanceTest& t, auto&, DevCloud& dc) {
             // Form uploads make the change log a form post, whose field must be 'logfile'.
             EXPECT_TRUE(dc.Settings({{"changeLog", true},
                                      {"uploadMethods", {{{"minSize", 0}, {"method", "putformupload"}}}}}));
             json up = t.Upload("r", 0);
             return t.ChangeLog(up, Form("file1", "r", "application/binary", t.Entry(up)), {kFormType});
         },
         "form field is 'file1', expected 'logfile'"},
        {"change log without the session's Token",
         [](ConformanceTest& t, auto&, DevCloud& dc) {
             // The session is given its own Token, which the change log must present as
             // x-vant-token.
             EXPECT_TRUE(dc.Settings({{"changeLog", true}, {"uploadSession", {{"Token", "log-token"}}}}));
             json up = t.Upload("r", 0);
             return t.ChangeLog(up, t.Entry(up));
         },
         "change log x-vant-token is not the session's Token"},
        {"change log by another method than LogRequestMethod",
         [](ConformanceTest& t, auto&, DevCloud& dc) {
             // The session asks for POST, while ChangeLog uses the upload Method, which the reason
             // shows as PUT.
             EXPECT_TRUE(dc.Settings({{"changeLog", true}, {"uploadSession", {{"LogRequestMethod", "POST"}}}}));
             json up = t.Upload("r", 0);
             return t.ChangeLog(up, t.Entry(up));
         },
         "change log sent with PUT, session asked for POST"},
        // Reports.
        {"size report with equal sizes",
         [](ConformanceTest& t, auto&, auto&) {
             t.Uploaded();
             // Reporting 3 -> 3 after a 3-byte upload claims no change.
             return t.SizeReport("/r", "3", "3");
         },
         "size report with equal sizes"},
        {"size report with other sizes than the upload's",
         [](ConformanceTest& t, auto&, auto&) {
             t.Uploaded();
             // The upload went from 0 to 3 bytes, so 0 -> 4 does not match it.
             return t.SizeReport("/r", "0", "4");
         },
         "differs from the upload's 0 -> 3"},
        {"size report the session switched off",
         [](ConformanceTest& t, auto&, DevCloud& dc) {
             // ReportSizeChange "false" means the client must not report, even with correct sizes.
             EXPECT_TRUE(dc.Settings({{"uploadSession", {{"ReportSizeChange", "false"}}}}));
             t.Uploaded();
             return t.SizeReport("/r", "0", "3");
         },
         "size report the session did not ask for"},
        {"size report before the upload completed",
         [](ConformanceTest& t, auto&, auto&) {
             // No content PUT follows, so the upload is still open when reported.
             t.Upload("r", 3);
             return t.SizeReport("/r", "0", "3");
         },
         "without a completed upload"},
        {"size report with AddOrDelete other than true",
         [](ConformanceTest& t, auto&, auto&) {
             t.Uploaded();
             return t.SizeReport("/r", "0", "3", "false");
         },
         "AddOrDelete is 'false'"},
        {"change report the session did not ask for",
         [](ConformanceTest& t, auto&, DevCloud& dc) {
             EXPECT_TRUE(dc.Settings({{"uploadSession", {{"NeedsReport", "false"}}}}));
             t.Uploaded();
             // NeedsReport "false" means this report must not be sent.
             return t.ChangeReport("/r");
         },
         "change report the session did not ask for"},
        {"change report with another OpType",
         [](ConformanceTest& t, auto&, auto&) {
             t.Uploaded();
             // After an upload, only "updatefile" is accepted.
             return t.ChangeReport("/r", "createfile");
         },
         "OpType is 'createfile'"},
        {"change report with a Desc",
         [](ConformanceTest& t, auto&, auto&) {
             t.Uploaded();
             // Desc must stay empty for this report.
             return t.ChangeReport("/r", "updatefile", "x");
         },
         "Desc is not empty"},
        // Polls.
        {"status poll with an undefined sync status",
         [](auto&, Session& s, auto&) {
             // Only values 1 to 6 are defined, so 7 is refused.
             return s.Call("GET", "pollsysstatus", {"x-vant_lastchange: 0", "x-vant-syncstatus: 7"});
         },
         "x-vant-syncstatus '7' is none of 1 to 6"},
        {"command poll for another instance",
         [](auto&, Session& s, auto&) {
             // InstanceId must equal the host id the client uses elsewhere, here kHostId.
             return s.Post("noderequest", Doc("NodeRequest", {{"InstanceId", "OTHER"}, {"Synced", "true"}}),
                           {"x-vant-hostname: mac", "x-vant-verinfo: Mac Client;3", "x-vant-allow: 1"});
         },
         "InstanceId 'OTHER' is not the host id"},
        {"update check for a 32-bit client",
         [](auto&, Session& s, auto&) {
             // The service accepts only 'true' for Is64Bit.
             return s.Post("jsoncheckupdate",
                           Doc("JsonUpdateCheck", {{"ProductType", "Mac Client:13.0"},
                                                   {"ProductVersion", "0.1.0"},
                                                   {"Is64Bit", "false"}}));
         },
         "Is64Bit is 'false', expected 'true'"},
        // Locks and form posts.
        {"lock renewal flag other than 1",
         [](auto&, Session& s, auto&) {
             // The renewal flag must be the literal '1'.
             return s.Post("jsonlockfileex",
                           Doc("JsonDistributedLockFileEx",
                               {{"Path", "/a b.txt"}, {"HostId", kHostId}, {"HostName", "mac"}}),
                           {"x-vant-refresh: true"});
         },
         "x-vant-refresh is 'true', expected '1'"},
        {"form post whose part has another type than the path's",
         [](ConformanceTest& t, auto&, DevCloud& dc) {
             EXPECT_TRUE(dc.Settings({{"uploadMethods", {{{"minSize", 0}, {"method", "putformupload"}}}}}));
             // The ".png" extension gives the path the type 'image/png'.
             json up = t.Upload("f%2epng", 2, "image/png");
             auto h = t.SessionHeaders(up);
             h.push_back(kFormType);
             // The form part declares a binary type against the path's 'image/png'.
             return dc.Http("POST", t.Local(UrlDecode(up["Url"])), h,
                            Form("file1", "f.png", "application/binary", "ab"));
         },
         "form part Content-Type is 'application/binary', the type of the path is 'image/png'"},
    };
    // Files and sessions made by earlier rows persist; only the settings and the request log are
    // reset per row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        // Each row starts from the default settings.
        ASSERT_TRUE(dc.Settings({{"clientChunkSize", 52428800},
                                 {"sessionChunkSize", 52428800},
                                 {"changeLog", false},
                                 {"darePassword", ""},
                                 {"uploadSession", json::object()},
                                 {"uploadMethods", {{{"minSize", 0}, {"method", "single"}}}}}));
        // Clearing the log makes Requests().back() the last request of this row, the one that
        // should be refused.
        dc.ClearRequests();
        auto r = row.send(*this, s, dc);
        EXPECT_EQ(r.status, 400);
        std::string reason = Parse(r.body).value("Reason", "");
        // rfind with a start position of 0 tests the prefix only, so the reason must start with
        // "MALFORMED_REQUEST: ".
        EXPECT_EQ(reason.rfind("MALFORMED_REQUEST: ", 0), 0u) << reason;
        EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
        json last = dc.Requests().back();
        // The refusal must also be recorded, shown by a non-empty "rejected" field.
        EXPECT_NE(last.value("rejected", ""), "");
    }
}

}  // namespace
}  // namespace devcloud_test
