#pragma once
// Pieces every service call is built from: owners for connections, JSON trees and transport
// strings, the encodings as std::string, the two XML envelopes and the send/receive sequence.
// Internal to the service client.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

class WOSHttpSyncedConnectionInterface;
class WOSJSONObjectInterface;

namespace vt_cloud {

// A streaming connection, destroyed with WOSHttpDestroyHttpSyncedConnection.
struct ConnDeleter {
    void operator()(WOSHttpSyncedConnectionInterface* conn) const;
};
using ConnPtr = std::unique_ptr<WOSHttpSyncedConnectionInterface, ConnDeleter>;

// A whole-message command, destroyed with WOSHttpDestroyHttpSyncedCmd.
struct CmdDeleter {
    void operator()(WOSHttpSyncedConnectionInterface* conn) const;
};
using CmdPtr = std::unique_ptr<WOSHttpSyncedConnectionInterface, CmdDeleter>;

// A parsed JSON tree (the root is released).
struct JsonDeleter {
    void operator()(WOSJSONObjectInterface* object) const;
};
using JsonPtr = std::unique_ptr<WOSJSONObjectInterface, JsonDeleter>;

// Parses text into a tree; *rc gets the parser's code (0 on success).
JsonPtr ParseJson(const char* text, unsigned int* rc);
// A member's text, or null when absent or not text.
const char* JsonText(WOSJSONObjectInterface* object, const char* name);
// A member object, or null.
WOSJSONObjectInterface* JsonObject(WOSJSONObjectInterface* object, const char* name);
// Calls fn(element) for every element of the array member that is an object.
template <class Fn>
void ForEachObjectIn(WOSJSONObjectInterface* object, const char* arrayName, Fn fn);
// Non-template worker of ForEachObjectIn.
void ForEachObjectInImpl(WOSJSONObjectInterface* object, const char* arrayName,
                         void (*fn)(void*, WOSJSONObjectInterface*), void* context);

template <class Fn>
void ForEachObjectIn(WOSJSONObjectInterface* object, const char* arrayName, Fn fn) {
    ForEachObjectInImpl(
        object, arrayName,
        [](void* context, WOSJSONObjectInterface* element) {
            (*static_cast<Fn*>(context))(element);
        },
        &fn);
}

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// A streaming connection opened with `method` for a full, already decoded "http://" or
// "https://" URL (a port after the host overrides the scheme's), with the "Host" header set;
// null for another scheme, a URL without a "/" after the host, a failed Open, or an "http://"
// URL while the session runs over HTTPS.
// hostWithPort: the "Host" header names a port that is not the scheme's default, as storage
// signatures cover it (requests signed for "host:port" must say so); otherwise the host alone.
ConnPtr OpenUrlConnection(std::string_view url, const char* method, bool hostWithPort = false);

// Percent-decoding of %XX escapes ("+" stays as it is).
std::string UrlDecode(std::string_view text);
// A cloud path as it travels in a header: SDUrlEncodeUTF8 without the leading "/".
std::string EncodeHeaderPath(const char* path);
// A single value for a query string (every byte but letters and digits escaped).
std::string UrlEncodeValue(const char* text);
// Element content escaping (WOSXmlEncode) and entity escaping (GHTMLEncodeUTF8).
std::string XmlEncode(const char* text);
std::string HtmlEncode(const char* text);

using XmlChildren = std::initializer_list<std::pair<const char*, std::string>>;
// "<?xml ...?><Root  xmlns=\"ns\"><a>v</a>...</Root>" (values already escaped).
std::string DocumentEnvelope(const char* root, XmlChildren children);
// "<Root xmlns='ns'><a>v</a>...</Root>" (values already escaped).
std::string CompactEnvelope(const char* root, XmlChildren children);

// Content type of a document envelope.
inline constexpr const char* kDocumentContentType = "application/xml; charset=utf-8";
// No time-out set by the call.
inline constexpr int kNoTimeOut = -1;
// First three SetTimeOut arguments used with every response time-out.
inline constexpr int kConnectTimeOutMs = 60000;

// Which step of an exchange failed.
enum class ExchangeFailure { kNone, kNoConnection, kSend, kResponse, kRead };

// The send sequence: SetContentLength(body), SetTimeOut (unless kNoTimeOut), Send, GetResponse,
// ReadAll. Returns 0 with the body in *text, or 0xdead0001 when there is no connection, a step
// fails or the body is empty. *status gets the HTTP status and *failure the failed step when
// asked.
unsigned int Exchange(WOSHttpSyncedConnectionInterface* conn, const std::string& body,
                      int responseTimeOutMs, std::string* text, int* status = nullptr,
                      ExchangeFailure* failure = nullptr);

// A setting's text (empty when absent).
std::string TakeSetting(const char* name);

// The current UTC time as "%Y-%m-%d %H:%M:%SZ".
std::string UtcTimeText();

}  // namespace vt_cloud
