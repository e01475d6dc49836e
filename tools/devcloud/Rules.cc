// Rules of the transfer protocols that go beyond the form of one request: what an upload
// session asks of the client, the order of chunked and file-server parts, the change log, the
// reports that follow an upload, the status poll and the update package.
#include <strings.h>

#include "ServiceImpl.h"

namespace devcloud {
namespace {

// Extension and content type, in the client's order; the first match wins. The two entries
// ending in "#" never match a name.
constexpr std::pair<const char*, const char*> kContentTypes[] = {
    {".doc", "application/msword"}, {".zip", "application/x-compressed"},
    {".rar", "application/x-compressed"}, {".docx", "application/msword"},
    {".dot", "application/msword"}, {".csv", "application/vnd.ms-excel"},
    {".ods", "application/vnd.ms-excel"}, {".tsv", "text/tab-separated-values"},
    {".tab", "text/tab-separated-values"}, {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.ms-excel"}, {".odp", "application/vnd.ms-powerpoint"},
    {".ppt", "application/vnd.ms-powerpoint"}, {".pptx", "application/vnd.ms-powerpoint"},
    {".pps", "application/vnd.ms-powerpoint"}, {".ppsx", "application/vnd.ms-powerpoint"},
    {".ods#", "application/x-vnd.oasis.opendocument.spreadsheet"},
    {".odt#", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/x-vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"}, {".rtf", "application/rtf"},
    {".sxw", "application/vnd.sun.xml.writer"}, {".txt", "text/plain"}, {".log", "text/plain"},
    {".vcf", "text/plain"}, {".pdf", "application/pdf"}, {".vsd", "application/vnd.visio"},
    {".txt", "text/plain"}, {".ics", "text/plain"}, {".htm", "text/html"}, {".xml", "text/xml"},
    {".js", "text/javascript"}, {".css", "text/css"}, {".html", "text/html"},
    {".jpg", "image/jpeg"}, {".png", "image/png"}, {".tif", "image/tiff"}, {".bmp", "image/bmp"},
    {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"}, {".mov", "video/quicktime"}, {".mpe", "video/mpeg"},
    {".avi", "video/x-msvideo"}, {".wmv", "video/x-ms-wmv"}, {".asf", "video/x-ms-asf"},
    {".asx", "video/x-ms-asx"}, {".emf", "image/x-emf"}, {".psd", "image/x-photoshop"},
    {".wmf", "image/wmf"}, {".aifc", "audio/x-aifc"}, {".aiff", "audio/x-aiff"},
    {".au", "audio/x-au"}, {".m4a", "audio/x-m4a"}, {".m4p", "audio/x-m4p"},
    {".midi", "audio/midi"}, {".mid", "audio/mid"}, {".mp2", "audio/mp2"}, {".mp3", "audio/mp3"},
    {".wav", "audio/wav"}, {".wma", "audio/wma"}, {".3G2", "video/3G2"}, {".3GP", "video/3GP"},
    {".DIVX", "video/DIVX"}, {".FLV", "video/FLV"}, {".M2V", "video/M2V"}, {".M4V", "video/M4V"},
    {".MKV", "video/MKV"}, {".MP4", "video/MP4"}, {".OGV", "video/wma"},
    {".swf", "application/x-shockwave-flash"}};

// The sets of capabilities the client offers on an upload session.
constexpr const char* kCapsLarge = "s3multipart;swiftmultipart;azurepart;versionparts;filesvrmultipart";
// Offered up to clientChunkSize bytes; kCapsLarge is offered above it.
constexpr const char* kCapsSmall = "azurepart;versionparts";
constexpr const char* kCapsVersioned = "versionparts";
// Above this size a single-request upload tries the chunked session first.
constexpr uint64_t kSingleRequestLimit = 20971520;
// The whole body the update package request returns.
constexpr const char* kUpdatePackage = "vantrell update package\n";

// Lowercases both parts, so lookups in lastUpload_ ignore case: "Ann" and "/Docs/A.txt" give
// "ann:/docs/a.txt".
std::string Key(const std::string& user, const std::string& path) {
    return Lower(user + ":" + path);
}

// Strings come back as they are and other JSON values as their dump text, so true gives "true" and
// 5 gives "5"; an absent key gives "".
std::string Text(const json& j, const char* k) {
    if (!j.contains(k)) return "";
    return j[k].is_string() ? j[k].get<std::string>() : j[k].dump();
}

// The path a sync-area upload reports for ("gsync_" + path + "@..."), or "".
std::string SyncAreaReportPath(const std::string& path) {
    // Only paths under this prefix, compared case-insensitively, are taken as sync-area copies.
    if (!IStartsWith(path, "/43811DCD-8C5A-4EF9-B903")) return "";
    size_t gsync = path.find("gsync_");
    size_t at = path.rfind('@');
    // The last '@' must lie past the '_' of "gsync_", so the slice below holds at least one
    // character and out[0] exists.
    if (gsync == std::string::npos || at == std::string::npos || at <= gsync + 5) return "";
    // The slice runs from the '_' of "gsync_" up to the last '@': ".../gsync_docs/a.txt@7" gives
    // "_docs/a.txt", and the '_' then becomes '/', giving "/docs/a.txt".
    std::string out = path.substr(gsync + 5, at - gsync - 5);
    out[0] = '/';
    return out;
}

}  // namespace

void ServiceImpl::NoteUpload(const std::shared_ptr<UploadSession>& s) {
    // Called under mu_. A sync-area copy reports for the file it stands for, from size 0.
    auto& slot = lastUpload_[Key(s->user, s->viewPath)];
    // A Swift manifest is an empty object of the file's own upload: the reports that follow
    // are about that upload, not about the manifest.
    bool manifest = s->method == "swiftobject" && slot && slot->method == "swiftmultipart" &&
                    !slot->done;
    // Any other upload replaces the last one recorded for its path.
    if (!manifest) slot = s;
    std::string reported = SyncAreaReportPath(s->viewPath);
    // Reports on the path the copy stands for then find this session too.
    if (!reported.empty()) lastUpload_[Key(s->user, reported)] = s;
}

// Marks the last upload of the path done only when its method passes IsStorageMethod; no entry, or
// another method, changes nothing.
void ServiceImpl::NoteStorageDone(const std::string& user, const std::string& path) {
    auto it = lastUpload_.find(Key(user, path));
    if (it != lastUpload_.end() && IsStorageMethod(it->second->method)) it->second->done = true;
}

// Drops any query, takes the extension from the last dot and compares it case-insensitively with
// the table in order, so "a.TXT?x=1" gives "text/plain". A dot in a folder name gives a miss:
// "/v1.2/readme" tries ".2/readme" and gets "application/binary".
const char* MimeTypeOf(std::string_view path) {
    path = path.substr(0, path.find('?'));
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return "application/binary";
    std::string ext(path.substr(dot));
    for (const auto& [e, type] : kContentTypes) {
        if (strcasecmp(e, ext.c_str()) == 0) return type;
    }
    return "application/binary";
}

bool ServiceImpl::CheckUploadRequest(Call& c, const std::string& path, uint64_t size) {
    // The header must equal the path's type exactly; an absent header gives "" and is rejected.
    std::string type = c.req.Header("x-vant-contenttype");
    const char* want = MimeTypeOf(path);
    if (type != want) {
        return Reject(c, "x-vant-contenttype is '" + type + "', the type of the path is '" +
                             want + "'");
    }
    std::string cap = c.req.Header("x-vant-uploadcap");
    uint64_t chunk;
    {
        std::lock_guard<std::mutex> lock(mu_);
        chunk = cfg_.clientChunkSize;
    }
    // A versioned part (the storage protocols' own parts) offers only "versionparts".
    const char* wantCap = size > chunk ? kCapsLarge : kCapsSmall;
    if (cap != kCapsVersioned && cap != wantCap) {
        return Reject(c, "x-vant-uploadcap '" + cap + "' for " + std::to_string(size) +
                             " bytes, expected '" + wantCap + "'");
    }
    return true;
}

bool ServiceImpl::VersionConflict(Call& c, const std::optional<Item>& old) {
    if (!cfg_.versionConflicts || !c.req.HasHeader("x-vant-etag")) return false;
    // With an old item of version 7 the header must be "\"$$7\"" with its quotes; with no old item
    // only an empty header passes.
    std::string want = old ? "\"$$" + std::to_string(old->version) + "\"" : "";
    if (c.req.Header("x-vant-etag") == want) return false;
    // Returns true after Fail, so the caller stops handling the request.
    Fail(c, "VERSION_CONFLICT");
    return true;
}

void ServiceImpl::ApplySessionExtras(json& reply, UploadSession& s) {
    const json& x = cfg_.uploadSession;
    // Starts from what the reply built so far says; the config keys below then override.
    // reply["Method"] must hold a string, as get throws otherwise.
    s.reportSize = reply["ReportSizeChange"] == "true";
    s.logMethod = reply["Method"].get<std::string>();
    for (const char* k : {"Reserved", "NeedsReport", "ReportSizeChange"}) {
        // Configured values overwrite the reply's own fields, always as text.
        if (x.contains(k)) reply[k] = Text(x, k);
    }
    // Any value other than "false" turns the report on.
    if (x.contains("NeedsReport")) s.needsReport = Text(x, "NeedsReport") != "false";
    if (x.contains("ReportSizeChange")) s.reportSize = Text(x, "ReportSizeChange") == "true";
    json& para = reply["Para"];
    // With ParaUrl the address moves into Para as "url" and the Url field is left empty.
    if (x.value("ParaUrl", false)) {
        para.push_back({{"name", "url"}, {"value", reply["Url"]}});
        reply["Url"] = "";
    }
    // Token and LogRequestMethod matter only to sessions that send a change log.
    if (!s.changeLog) return;
    if (x.contains("Token")) {
        s.logToken = Text(x, "Token");
        // The Para value is URL-encoded, but logToken keeps the raw text, which CheckChangeLog
        // compares with x-vant-token.
        para.push_back({{"name", "Token"}, {"value", UrlEncode(s.logToken)}});
    }
    if (x.contains("LogRequestMethod")) {
        s.logMethod = Text(x, "LogRequestMethod");
        para.push_back({{"name", "LogRequestMethod"}, {"value", s.logMethod}});
    }
}

// A BeginUploadSession body that fails to parse is ignored, as is an unknown token. A matching
// attempt marks the last upload of the same path and size, so CheckSingleUpload then lets a large
// single request through.
void ServiceImpl::NoteChunkedAttempt(Call& c) {
    XmlCall x;
    if (!ParseEnvelope(c.req.body, Envelope::kDocument, cfg_.xmlNamespace, "BeginUploadSession",
                       {"Path", "Size", "OrigSize", "LastModified"}, x)
             .empty()) {
        return;
    }
    std::string path = x.Arg("Path");
    // Adds the leading slash so the key matches the one NoteUpload stored.
    if (path.empty() || path[0] != '/') path = "/" + path;
    std::lock_guard<std::mutex> lock(mu_);
    auto token = store_.LookupToken(c.req.Header("x-vant-token"));
    if (!token) return;
    auto it = lastUpload_.find(Key(token->user, path));
    // Size is compared as decimal text, so "0100" does not match a size of 100.
    if (it != lastUpload_.end() && std::to_string(it->second->size) == x.Arg("Size"))
        it->second->chunkedTried = true;
}

bool ServiceImpl::CheckSingleUpload(Call& c, const UploadSession& s) {
    // Only large single-request uploads with no prior chunked attempt are refused; the limit is
    // compared strictly.
    if (s.method == "single" && s.size > kSingleRequestLimit && !s.chunkedTried) {
        return Reject(c, "a file of " + std::to_string(s.size) +
                             " bytes goes through a chunked session before a single request");
    }
    return true;
}

bool ServiceImpl::CheckFormType(Call& c, const std::string& type, const UploadSession& s) {
    const char* want = MimeTypeOf(s.viewPath);
    if (type != want) {
        return Reject(c, "form part Content-Type is '" + type + "', the type of the path is '" +
                             want + "'");
    }
    return true;
}

bool ServiceImpl::CheckFileServerPart(Call& c, UploadSession& s, uint64_t offset,
                                      uint64_t length) {
    if (c.req.method != "PUT") return Reject(c, "file-server request sent with " + c.req.method);
    for (const char* h : {"x-vant-token", "x-vant-storeconfig", "x-vant-homeconfig", "x-vant-sig"}) {
        if (c.req.HasHeader(h)) return Reject(c, std::string("file-server request carries ") + h);
    }
    // The closing request carries this all-ones offset and skips the order checks.
    if (offset == ~uint64_t{0}) return true;  // the closing "end"
    if (length == 0) return Reject(c, "empty file-server part");
    uint64_t end = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The expected offset ends the last recorded part: parts (0,100) and (100,100) give 200.
        end = s.parts.empty() ? 0 : s.parts.back().first + s.parts.back().second;
        // A retry sends the last part again from its offset; anything else comes in order.
        if (!s.parts.empty() && offset == s.parts.back().first) {
            // Drops the last recorded part and accepts the retry at its offset without further
            // checks.
            s.parts.pop_back();
            return true;
        }
    }
    // With parts ending at 200, a part at 300 is rejected with "expected 200".
    if (offset != end) {
        return Reject(c, "file-server part at " + std::to_string(offset) + ", expected " +
                             std::to_string(end));
    }
    return true;
}

bool ServiceImpl::CheckChangeLog(Call& c, UploadSession& s, bool form) {
    if (!s.changeLog) return Reject(c, "change log sent for a session that asked for none");
    if (c.req.method != s.logMethod) {
        return Reject(c, "change log sent with " + c.req.method + ", session asked for " +
                             s.logMethod);
    }
    // Without a session Token the request must carry no x-vant-token; with one, the header must
    // equal it exactly.
    if (s.logToken.empty() ? c.req.HasHeader("x-vant-token")
                           : c.req.Header("x-vant-token") != s.logToken) {
        return Reject(c, "change log x-vant-token is not the session's Token");
    }
    if (form && c.req.Header("Content-Type") !=
                    "multipart/form-data; boundary=---------------------------7d833df2407ca") {
        return Reject(c, "change-log form post without the multipart Content-Type and boundary");
    }
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Test and set under mu_, so two concurrent posts cannot both pass.
        again = s.changeLogSent;
        s.changeLogSent = true;
    }
    if (again) return Reject(c, "change log sent twice");
    return true;
}

std::string ServiceImpl::OpenUploadFor(const std::string& user, const std::string& path,
                                       uint64_t size, std::shared_ptr<UploadSession>& out) {
    // Called under mu_.
    auto it = lastUpload_.find(Key(user, path));
    // Only an open single-request session with the exact size qualifies; done sessions and other
    // methods give the error text.
    if (it == lastUpload_.end() || it->second->done || it->second->size != size ||
        it->second->method != "single") {
        return "no open single-request upload session of " + path + " with " +
               std::to_string(size) + " bytes";
    }
    out = it->second;
    return "";
}

std::string ServiceImpl::CheckStoragePart(StorageSession& s, uint64_t offset, uint64_t length) {
    // Called under mu_.
    if (length == 0) return "empty part.up";
    // Only the last accepted part may come again: with lastOffset 100 and received 200, a part at
    // 100 rewinds received to 100 and passes, while a part at 0 is rejected with "expected 200".
    if (offset == s.lastOffset && offset < s.received) s.received = offset;  // a retry
    if (offset != s.received) {
        return "part.up at " + std::to_string(offset) + ", expected " + std::to_string(s.received);
    }
    if (offset + length > s.size) return "part.up ends beyond the session's size";
    // Every part but the last must be exactly ChunkSize. With chunk 100 and size 250, parts 0+100,
    // 100+100 and 200+50 pass, while 200+40 is rejected because it neither fills a chunk nor ends
    // at the size.
    if (length != s.chunk && offset + length != s.size) {
        return "part.up of " + std::to_string(length) + " bytes, ChunkSize is " +
               std::to_string(s.chunk);
    }
    s.lastOffset = offset;
    return "";
}

bool ServiceImpl::CheckReport(Call& c, const XmlCall& x, bool fire) {
    // A change report (fire) names its file in Target; a size report names it in path.
    std::string path = fire ? x.Arg("Target") : x.Arg("path");
    if (fire && x.Arg("OpType") != "updatefile")
        return Reject(c, "OpType is '" + x.Arg("OpType") + "', expected 'updatefile'");
    if (fire && !x.Arg("Desc").empty()) return Reject(c, "Desc is not empty");
    if (!fire && x.Arg("AddOrDelete") != "true")
        return Reject(c, "AddOrDelete is '" + x.Arg("AddOrDelete") + "', expected 'true'");
    if (!fire && x.Arg("OldSize") == x.Arg("NewSize"))
        return Reject(c, "size report with equal sizes");
    // An S3 or Azure upload completes on the peer: the service reads it back at its report.
    CommitStorageObject(*c.account, path);
    std::shared_ptr<UploadSession> found;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = lastUpload_.find(Key(c.account->user, path));
        // Only a completed upload can be reported on; one still open counts as none.
        if (it != lastUpload_.end() && it->second->done) found = it->second;
    }
    if (!found) return Reject(c, "report for " + path + " without a completed upload");
    const UploadSession& s = *found;
    if (fire && !s.needsReport) return Reject(c, "change report the session did not ask for");
    if (!fire && !s.reportSize) return Reject(c, "size report the session did not ask for");
    // A report on a path other than the session's own, such as the file a sync-area copy stands
    // for, expects an old size of 0.
    uint64_t oldSize = IEquals(path, s.viewPath) ? s.prevSize : 0;
    if (!fire && (x.Arg("NewSize") != std::to_string(s.size) ||
                  x.Arg("OldSize") != std::to_string(oldSize))) {
        return Reject(c, "size report " + x.Arg("OldSize") + " -> " + x.Arg("NewSize") +
                             " differs from the upload's " + std::to_string(oldSize) + " -> " +
                             std::to_string(s.size));
    }
    return true;
}

bool ServiceImpl::CheckSyncStatus(Call& c) {
    if (!c.req.HasHeader("x-vant-syncstatus")) return true;
    std::string v = c.req.Header("x-vant-syncstatus");
    // Exactly one digit from 1 to 6; an absent header passes above.
    if (v.size() != 1 || v[0] < '1' || v[0] > '6')
        return Reject(c, "x-vant-syncstatus '" + v + "' is none of 1 to 6");
    return true;
}

bool ServiceImpl::CheckInstanceId(Call& c, const std::string& instanceId) {
    std::string host = c.req.Header("x-vant-hostid");
    // An absent x-vant-hostid gives "", so only an empty InstanceId passes then.
    if (instanceId != host)
        return Reject(c, "InstanceId '" + instanceId + "' is not the host id '" + host + "'");
    return true;
}

void ServiceImpl::MakeParents(const std::string& owner, const std::string& path,
                              const Account& actor) {
    // Called under mu_, inside a store transaction.
    std::string folder = path.substr(0, path.rfind('/'));
    // Walks each folder prefix: "/a/b/c.txt" gives "/a" and then "/a/b"; a file at the root gives
    // an empty folder and the loop never runs.
    for (size_t pos = 1; pos <= folder.size();) {
        size_t slash = folder.find('/', pos);
        std::string sub = folder.substr(0, slash);
        if (!store_.Get(owner, sub)) {
            // The change is recorded first, so its version becomes the new folder item's version.
            int64_t v = RecordChange(owner, sub, "createdir", "", actor);
            store_.Put(Item{owner, sub, LeafOf(sub), true, 0, NowSeconds(), v, "", ""});
        }
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
}

void ServiceImpl::UpdatePackage(Call& c) {
    // Any method other than GET is rejected, and the rejection is the whole answer.
    if (c.req.method != "GET") {
        Reject(c, "update package fetched with " + c.req.method);
        return;
    }
    c.res.status = 200;
    c.res.SetContent(kUpdatePackage, "application/octet-stream");
}

}  // namespace devcloud
