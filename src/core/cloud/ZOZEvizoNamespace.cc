// Calls that change the cloud name space or fetch something about one item.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/cloud/CloudHooks.h"
#include "core/cloud/CloudRequest.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/json/WOSJSON.h"
#include "core/os/OS.h"
#include "core/trace/Trace.h"

using namespace vt_cloud;

namespace {
// Turns HeaderCall's time-out from seconds into the milliseconds Exchange takes, so 30 s becomes
// 30000.
constexpr unsigned int kMsPerSecond = 1000;
// CreateDir treats any status of 500 or above as no answer.
constexpr int kFirstServerErrorStatus = 500;
// Looked for in the text of a failed CreateDir reply, to tell an ended session apart from other
// refusals.
constexpr const char* kSessionExpired = "SESSION_TOKEN_EXPIRED";
// Written as the Guid element of every descriptor that AttachLocalFolder builds.
constexpr const char* kLocalStorageGuid = "{5F2D946D-EBE5-45ee-8F6E-EC37E9CDFEB5}";

using HeaderList = std::vector<std::pair<const char*, std::string>>;

// A call whose arguments travel in headers: no body, the caller's time-out.
unsigned int HeaderCall(ZOZEvizo& client, const char* method, const std::string& suffix,
                        const HeaderList& headers, unsigned int timeOutSec, std::string* reply,
                        ExchangeFailure* failure = nullptr, int* status = nullptr) {
    // Headers are set only when a connection was made. A null connection is still passed on, and
    // Exchange's result is returned either way.
    ConnPtr conn(client.GetNameSpaceConnection(method, suffix.c_str()));
    if (conn) {
        for (const auto& [name, value] : headers) conn->SetRequestHdr(name, value.c_str());
    }
    return Exchange(conn.get(), std::string(), static_cast<int>(timeOutSec * kMsPerSecond), reply,
                    status, failure);
}

// A "POST" with a document envelope.
unsigned int DocumentCall(ZOZEvizo& client, const char* suffix, const std::string& body,
                          std::string* reply, ExchangeFailure* failure = nullptr) {
    ConnPtr conn(client.GetNameSpaceConnection("POST", suffix));
    if (conn) conn->SetRequestHdr("Content-Type", kDocumentContentType);
    // Document calls run with kNoTimeOut and ask for no status code, so their callers only see
    // Exchange's return code and failure kind.
    return Exchange(conn.get(), body, kNoTimeOut, reply, nullptr, failure);
}

// Copies a text for the caller (VTMem_Allocate).
char* NewText(const std::string& text) {
    // Copies size() + 1 bytes so that the terminating NUL is included; if the allocation fails,
    // null is returned.
    auto* copy = static_cast<char*>(VTMem_Allocate(text.size() + 1));
    if (copy) memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Text before the last "/" ("" for a top-level item).
std::string ParentOf(const std::string& path) {
    // For "a/b/c" this gives "a/b"; for "/top" and "top" it gives "".
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

unsigned int MoveCall(ZOZEvizo& client, const char* suffix, const char* source,
                      const char* destination, int moveFlag, unsigned int timeOutSec,
                      std::string* reply, ExchangeFailure* failure) {
    // Both paths travel encoded in headers. A moveFlag of 0 adds the copy-only header, so the
    // source is kept; any other value moves it.
    HeaderList headers = {{"x-vant-altpath", EncodeHeaderPath(source)},
                          {"x-vant-newname", EncodeHeaderPath(destination)}};
    if (moveFlag == 0) headers.emplace_back("x-vant-copyonly", "true");
    return HeaderCall(client, "PUT", suffix, headers, timeOutSec, reply, failure);
}
}  // namespace

unsigned int ZOZEvizo::CreateDir(const char* path, unsigned int timeOutSec) {
    // Checked before any connection is made, so an offline client never touches the network.
    if (IsOffline()) return vt_err::kOffline;
    std::string reply;
    int status = 0;
    const unsigned int rc =
        HeaderCall(*this, "PUT", "jsondir/altpath", {{"x-vant-altpath", EncodeHeaderPath(path)}},
                   timeOutSec, &reply, nullptr, &status);
    // No answer, or one from a failing server rather than from the service's own checks: the
    // folder may well be made on a later try, so the caller must not take it as a refusal.
    if (rc != vt_err::kSuccess || status >= kFirstServerErrorStatus) return vt_err::kHttpConnFailed;
    const unsigned int result = ParseResult(reply.c_str());
    // Error codes in this range mean the reply could not be parsed, so they are reported as
    // malformed JSON rather than as the service's answer.
    if (result >= WOS_JSON_BAD_OBJECT_CHAR && result <= WOS_JSON_TOO_DEEP) {
        return vt_err::kMalformattedJson;  // cut short on the way
    }
    // The session ended (the client signs in again or stops): nothing was said of the folder.
    if (result != vt_err::kSuccess && reply.find(kSessionExpired) != std::string::npos) {
        return vt_err::kLoginFailed;
    }
    // A folder that already exists counts as made, so calling CreateDir twice with the same path
    // succeeds both times.
    return result == vt_err::kAlreadyExist ? vt_err::kSuccess : result;
}

unsigned int ZOZEvizo::DeleteDir(const char* path, unsigned int timeOutSec) {
    if (IsOffline()) return vt_err::kOffline;
    std::string reply;
    const unsigned int rc =
        HeaderCall(*this, "DELETE", "jsondir/altpath", {{"x-vant-altpath", EncodeHeaderPath(path)}},
                   timeOutSec, &reply);
    // A transport failure is returned as it is; unlike CreateDir, the status code is not examined.
    if (rc != vt_err::kSuccess) return rc;
    const unsigned int result = ParseResult(reply.c_str());
    // A folder that is already gone counts as deleted.
    return result == vt_err::kNotFound ? vt_err::kSuccess : result;
}

unsigned int ZOZEvizo::DeleteFile(const char* path, unsigned int timeOutSec) {
    if (IsOffline()) return vt_err::kOffline;
    // A null path is traced as an empty text here and in the closing trace.
    TracePrintf(3, "[CloudDelete]:%s\n", path ? path : "");
    std::string reply;
    unsigned int rc = HeaderCall(*this, "DELETE", "jsonfile/altpath",
                                 {{"x-vant-altpath", EncodeHeaderPath(path)}}, timeOutSec, &reply);
    if (rc == vt_err::kSuccess) {
        rc = ParseResult(reply.c_str());
        // As with DeleteDir, deleting a file that is not there succeeds.
        if (rc == vt_err::kNotFound) rc = vt_err::kSuccess;
    }
    TracePrintf(3, "[CloudDelete]:%s, done:%x\n", path ? path : "", rc);
    return rc;
}

unsigned int ZOZEvizo::MoveFile(const char* source, const char* destination, int moveFlag,
                                unsigned int timeOutSec) {
    if (IsOffline()) return vt_err::kOffline;
    std::string reply;
    const unsigned int rc = MoveCall(*this, "jsonmove/altpath", source, destination, moveFlag,
                                     timeOutSec, &reply, nullptr);
    // Returns Exchange's failure code, or the result parsed from the reply once the exchange
    // succeeded.
    return rc == vt_err::kSuccess ? ParseResult(reply.c_str()) : rc;
}

unsigned int ZOZEvizo::MoveFolderFiles(const char* source, const char* destination, int moveFlag,
                                       unsigned int timeOutSec) {
    if (IsOffline()) return vt_err::kOffline;
    std::string reply;
    ExchangeFailure failure = ExchangeFailure::kNone;
    const unsigned int rc = MoveCall(*this, "jsonmovefolderfiles/altpath", source, destination,
                                     moveFlag, timeOutSec, &reply, &failure);
    // The failure kind only selects a trace line; the return value still comes from rc and the
    // parsed reply.
    switch (failure) {
        case ExchangeFailure::kNoConnection:
        case ExchangeFailure::kSend:
            TracePrintf(2, "[MoveFolder]Failed to send\n");
            break;
        case ExchangeFailure::kResponse:
            TracePrintf(2, "[MoveFolder]Failed to get rsponse\n");
            break;
        case ExchangeFailure::kRead:
            TracePrintf(2, "[MoveFolder]Failed to get rsponse-1\n");
            break;
        case ExchangeFailure::kNone:
            break;
    }
    return rc == vt_err::kSuccess ? ParseResult(reply.c_str()) : rc;
}

unsigned int ZOZEvizo::Move(const char* source, const char* destination, unsigned int timeOutSec) {
    if (IsOffline()) return vt_err::kOffline;
    const std::string from = source ? source : "";
    const std::string to = destination ? destination : "";
    const size_t slash = to.rfind('/');
    // Only the last part of the destination is sent as the new name, e.g. "a/b/c.txt" gives
    // "c.txt" and the parent "a/b".
    const std::string leaf = slash == std::string::npos ? to : to.substr(slash + 1);
    HeaderList headers = {{"x-vant-altpath", EncodeHeaderPath(from.c_str())}};
    const std::string fromParent = ParentOf(from);
    const std::string toParent = ParentOf(to);
    // The destination header is added only when the parents differ ignoring case. "a/x" to "A/y"
    // is a plain rename to "y", two top-level items need no header, and "a/x" to "b/x" adds "b".
    if ((!fromParent.empty() || !toParent.empty()) && !EqualsNoCase(fromParent, toParent)) {
        headers.emplace_back("x-vant-dstpath", EncodeHeaderPath(toParent.c_str()));
    }
    std::string reply;
    unsigned int rc =
        HeaderCall(*this, "PUT", "jsonrename/altpath?name=" + UrlEncodeValue(leaf.c_str()), headers,
                   timeOutSec, &reply);
    if (rc == vt_err::kSuccess) rc = ParseResult(reply.c_str());
    TracePrintf(3, "[SPCLOUD]Move: %s-->%s,%s\n", from.c_str(), to.c_str(),
                rc == vt_err::kSuccess ? "done" : "failed");
    return rc;
}

unsigned int ZOZEvizo::SetLastModified(const char* path, const char* timeText) {
    const char* relative = path ? path : "";
    // Only one leading slash is dropped, so "/a/b" is sent as "a/b".
    if (*relative == '/') ++relative;
    const std::string body = DocumentEnvelope(
        "JsonSetLastModified",
        {{"Path", XmlEncode(relative)}, {"LastModified", timeText ? timeText : ""}});
    std::string reply;
    const unsigned int rc = DocumentCall(*this, "jsonsetlastmodified", body, &reply);
    return rc == vt_err::kSuccess ? ParseResult(reply.c_str()) : rc;
}

char* ZOZEvizo::GetPublicLink(const char* path) {
    // A null path becomes an empty URI.
    std::string uri = path ? path : "";
    // The service's link syntax reserves these characters.
    for (char& c : uri) {
        if (c == '+')
            c = ':';
        else if (c == '#')
            c = '|';
        else if (c == '&')
            c = '*';
    }
    const std::string body =
        DocumentEnvelope("EnableFilePublicLink", {{"FileUri", XmlEncode(uri.c_str())}});
    std::string reply;
    ExchangeFailure failure = ExchangeFailure::kNone;
    // DocumentCall's return code is not read; the outcome is decided by the failure kind and then
    // by the parsed reply.
    DocumentCall(*this, "enablefilepubliclink", body, &reply, &failure);
    switch (failure) {
        case ExchangeFailure::kNoConnection:
        case ExchangeFailure::kSend:
            TracePrintf(2, "[GetPublicLink]%s, failed to send\n", uri.c_str());
            return nullptr;
        case ExchangeFailure::kResponse:
            TracePrintf(2, "[GetPublicLink]%s, failed to get response\n", uri.c_str());
            return nullptr;
        case ExchangeFailure::kRead:
            TracePrintf(2, "[GetPublicLink]%s, failed to read\n", uri.c_str());
            return nullptr;
        case ExchangeFailure::kNone:
            break;
    }
    unsigned int parseRc = 0;
    JsonPtr root = ParseJson(reply.c_str(), &parseRc);
    // A reply that does not parse as JSON ends the call with null after tracing the raw text.
    if (!root) {
        TracePrintf(2, "[GetPublicLink]failed to parse:%sss\n", reply.c_str());
        return nullptr;
    }
    const char* success = JsonText(root.get(), "Success");
    const char* context = JsonText(root.get(), "Context");
    // Success needs "Success" equal to "true" ignoring case together with a Context. The link is
    // URL-decoded and handed back in a VTMem_Allocate copy that the caller owns.
    if (success && EqualsNoCase(success, "true") && context) return NewText(UrlDecode(context));
    if (const char* reason = JsonText(root.get(), "Reason")) {
        // The service's reason is shown through the alert hook as well as traced; without a
        // reason, only the raw reply is traced.
        VTCloud_Alert("%s", reason);
        TracePrintf(2, "[GetPublicLink]failed: %s\n", reason);
    } else {
        TracePrintf(2, "[GetPublicLink]failed-1:%s\n", reply.c_str());
    }
    return nullptr;
}

char* ZOZEvizo::GetWebAppTicket(const char* uri) {
    if (IsOffline()) return nullptr;
    // The dashboard page talks to this client through the command channel.
    if (uri && strstr(uri, "DeviceDashboard.aspx")) {
        // The hook is called only when one is installed, and before the ticket is asked for.
        if (auto start = VTCloud_GetHooks()->startCmdChannel) start();
    }
    const std::string body = DocumentEnvelope("GetRawWebAppTicket", {{"Uri", XmlEncode(uri)}});
    std::string reply;
    if (DocumentCall(*this, "getwebappticket", body, &reply) != vt_err::kSuccess) return nullptr;
    unsigned int parseRc = 0;
    JsonPtr root = ParseJson(reply.c_str(), &parseRc);
    // Unlike GetPublicLink, the fields sit inside a nested result object, and Context is returned
    // as it is, without URL decoding.
    WOSJSONObjectInterface* result = JsonObject(root.get(), "GetRawWebAppTicketResult");
    const char* success = JsonText(result, "Success");
    const char* context = JsonText(result, "Context");
    if (success && EqualsNoCase(success, "true") && context) return NewText(context);
    return nullptr;
}

unsigned int ZOZEvizo::AttachLocalFolder(const char* name, const char* localPath) {
    if (IsOffline()) return vt_err::kOffline;
    // The host id fills both the HostId element and the first field of VendorData.
    const std::string hostId = EnsureHostId();
    // Encoded once and used twice, as the last field of VendorData
    // ("hostId:Versioned:hostName:path") and as Loc.
    const std::string path = HtmlEncode(localPath);
    const std::string descriptor =
        "<StorageDescriptor><Name>" + HtmlEncode(name) + "</Name><Guid>" + kLocalStorageGuid +
        "</Guid><Endpoint>" + HtmlEncode(m_LSEndPoint.c_str()) + "</Endpoint><HostId>" +
        HtmlEncode(hostId.c_str()) + "</HostId><LocalMode>Versioned</LocalMode><VendorData>" +
        HtmlEncode(hostId.c_str()) + ":Versioned:" + HtmlEncode(m_HostName.c_str()) + ":" + path +
        "</VendorData><Loc>" + path + "</Loc></StorageDescriptor>";
    // CommitLocalStorageToCloudSpace encodes the whole descriptor again, markup included, so it
    // travels as the text of the Value element.
    return CommitLocalStorageToCloudSpace(name, descriptor.c_str());
}

unsigned int ZOZEvizo::CommitLocalStorageToCloudSpace(const char* name, const char* descriptor) {
    if (IsOffline()) return vt_err::kOffline;
    const std::string body = DocumentEnvelope(
        "AddStorage", {{"Name", HtmlEncode(name)}, {"Value", HtmlEncode(descriptor)}});
    std::string reply;
    if (DocumentCall(*this, "jsonaddstorage", body, &reply) != vt_err::kSuccess) {
        // Every transport failure is reduced to kGeneric, so callers cannot tell it from a
        // refusal.
        return vt_err::kGeneric;
    }
    // Success is found by matching the literal text "Success":true with no space, anywhere in the
    // reply; any other spelling counts as failure.
    return reply.find("\"Success\":true") != std::string::npos ? vt_err::kSuccess
                                                               : vt_err::kGeneric;
}

unsigned int ZOZEvizo::DetachLocalFolder(const char* name) {
    if (IsOffline()) return vt_err::kOffline;
    const std::string body = DocumentEnvelope("RemoveStorage", {{"Name", XmlEncode(name)}});
    std::string reply;
    const unsigned int rc = DocumentCall(*this, "jsonremovestorage", body, &reply);
    // A transport failure is returned as it is; otherwise the result comes from ParseResultWithMsg
    // on the reply.
    return rc == vt_err::kSuccess ? ParseResultWithMsg(reply.c_str()) : rc;
}
