/*
 * Building blocks for service calls. Owners wrap the connections and JSON trees, and the library
 * encoders are turned into std::string. A call typically opens a connection, builds an envelope
 * from escaped values, runs Exchange, then reads the reply with ParseJson and the member
 * accessors. TakeString frees every library-allocated string, so callers only ever handle
 * std::string.
 */
#include "core/cloud/CloudRequest.h"

#include <strings.h>

#include <cstring>
#include <ctime>

#include "core/cloud/AccessPoint.h"
#include "core/cloud/CloudErrors.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/encode/Encode.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/json/WOSJSON.h"
#include "core/os/OS.h"
#include "core/settings/VTSettings.h"

namespace vt_cloud {

namespace {
// Takes over a VTMem_Allocate'd string from the encoders.
std::string TakeString(char* text) {
    // Null from an encoder becomes an empty string; otherwise the text is copied and then the
    // library buffer is freed.
    if (text == nullptr) return {};
    std::string s(text);
    VTMem_Free(text);
    return s;
}

// Returns -1 for any character that is not a hex digit, which UrlDecode uses to leave bad escapes
// as they are.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void ConnDeleter::operator()(WOSHttpSyncedConnectionInterface* conn) const {
    WOSHttpDestroyHttpSyncedConnection(conn);
}

// Whole-message commands need a different destroy function than streaming connections, so each
// kind must be held by its matching owner.
void CmdDeleter::operator()(WOSHttpSyncedConnectionInterface* conn) const {
    WOSHttpDestroyHttpSyncedCmd(conn);
}

void JsonDeleter::operator()(WOSJSONObjectInterface* object) const {
    if (object) object->Release();
}

JsonPtr ParseJson(const char* text, unsigned int* rc) {
    WOSJSONObjectInterface* object = nullptr;
    // Null text is parsed as an empty string. *rc is written even on failure, and a nonzero code
    // returns null.
    const unsigned int code = WOSParseJSONObject(text ? text : "", &object);
    if (rc) *rc = code;
    if (code != 0) return nullptr;
    return JsonPtr(object);
}

const char* JsonText(WOSJSONObjectInterface* object, const char* name) {
    return object ? object->GetStringValueByName(name) : nullptr;
}

WOSJSONObjectInterface* JsonObject(WOSJSONObjectInterface* object, const char* name) {
    return object ? object->GetObjectValueByName(name) : nullptr;
}

void ForEachObjectInImpl(WOSJSONObjectInterface* object, const char* arrayName,
                         void (*fn)(void*, WOSJSONObjectInterface*), void* context) {
    // A missing array makes no calls, and elements that are not objects (strings, numbers, nulls)
    // are skipped.
    WOSJSONArrayInterface* array = object ? object->GetArrayValueByName(arrayName) : nullptr;
    if (array == nullptr) return;
    WOSJSONValueInterface** values = array->GetValueArray();
    const auto count = array->GetValueCount();
    for (decltype(array->GetValueCount()) i = 0; i < count; ++i) {
        WOSJSONValueInterface* value = values[i];
        if (value && value->GetValueType() == WOS_JSON_OBJECT) {
            fn(context, static_cast<WOSJSONObjectInterface*>(value->GetValue()));
        }
    }
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // Comparing sizes first means strncasecmp only ever compares equal lengths, so "ab" and "abc"
    // differ.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

ConnPtr OpenUrlConnection(std::string_view url, const char* method, bool hostWithPort) {
    // A storage or content address from the service never lowers the session's transport.
    if (!VTCloud_AddressSecureEnough(url)) return nullptr;
    // Worked case: for scheme https, host h, ":8443" and path "/b/c", this gives ssl on, host "h",
    // port 8443 and path "/b/c". The Host header is "h:8443" only with hostWithPort; 443 is never
    // written out.
    constexpr unsigned long kHttpsPort = 443;
    constexpr unsigned long kHttpPort = 80;
    unsigned long port;
    bool ssl;
    if (StartsWithNoCase(url, "https://")) {
        url.remove_prefix(strlen("https://"));
        port = kHttpsPort;
        ssl = true;
    } else if (StartsWithNoCase(url, "http://")) {
        url.remove_prefix(strlen("http://"));
        port = kHttpPort;
        ssl = false;
    } else {
        return nullptr;
    }
    const size_t slash = url.find('/');
    // The path keeps its leading '/'; a URL with no path, such as one ending right after the host,
    // is rejected.
    if (slash == std::string_view::npos) return nullptr;
    std::string host(url.substr(0, slash));
    const std::string path(url.substr(slash));
    const size_t colon = host.find(':');
    const unsigned long defaultPort = port;
    if (colon != std::string::npos) {
        // The digits after the colon replace the scheme's port, and the colon and port are cut
        // from the host.
        port = strtoul(host.c_str() + colon + 1, nullptr, 10);
        host.resize(colon);
    }
    ConnPtr conn(WOSHttpCreateHttpSyncedConnectionEx());
    if (!conn || !conn->Open(host.c_str(), port, method, path.c_str(), ssl ? 1 : 0)) {
        return nullptr;
    }
    const std::string hostHeader =
        hostWithPort && port != defaultPort ? host + ":" + std::to_string(port) : host;
    conn->SetRequestHdr("Host", hostHeader.c_str());
    return conn;
}

std::string UrlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape is decoded only with two hex digits after it: "%41b" gives "Ab", while "%zz"
        // and a trailing "%4" are copied literally.
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
            HexDigit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string EncodeHeaderPath(const char* path) {
    std::string encoded = TakeString(SDUrlEncodeUTF8(path ? path : "", 0));
    // Only one leading '/' is removed, so an encoded "/d/a" leaves "d/a" in its encoded form.
    if (!encoded.empty() && encoded[0] == '/') encoded.erase(0, 1);
    return encoded;
}

std::string UrlEncodeValue(const char* text) {
    return TakeString(WOSUrlEncodeUTF8(text ? text : "", 0));
}

std::string XmlEncode(const char* text) {
    return TakeString(WOSXmlEncode(text ? text : ""));
}

std::string HtmlEncode(const char* text) {
    return TakeString(GHTMLEncodeUTF8(text ? text : "", 0));
}

namespace {
void AppendChildren(std::string& out, XmlChildren children) {
    for (const auto& [name, value] : children) {
        out += '<';
        out += name;
        out += '>';
        out += value;
        out += "</";
        out += name;
        out += '>';
    }
}
}  // namespace

std::string DocumentEnvelope(const char* root, XmlChildren children) {
    std::string out = "<?xml version='1.0' encoding='utf-8' ?><";
    out += root;
    // This is the one form with an XML declaration, two spaces before xmlns and double quotes.
    // Children are pasted in raw, so each value must already be escaped.
    out += "  xmlns=\"" + GetServiceXmlNamespace() + "\">";
    AppendChildren(out, children);
    out += "</";
    out += root;
    out += '>';
    return out;
}

std::string CompactEnvelope(const char* root, XmlChildren children) {
    std::string out = "<";
    out += root;
    // The compact form has no declaration and uses single quotes around the namespace.
    out += " xmlns='" + GetServiceXmlNamespace() + "'>";
    AppendChildren(out, children);
    out += "</";
    out += root;
    out += '>';
    return out;
}

unsigned int Exchange(WOSHttpSyncedConnectionInterface* conn, const std::string& body,
                      int responseTimeOutMs, std::string* text, int* status,
                      ExchangeFailure* failure) {
    // Each failure records the step that failed and returns the generic error code.
    const auto fail = [&](ExchangeFailure step) {
        if (failure) *failure = step;
        return vt_err::kGeneric;
    };
    if (failure) *failure = ExchangeFailure::kNone;
    if (conn == nullptr) return fail(ExchangeFailure::kNoConnection);
    conn->SetContentLength(body.size());
    // kNoTimeOut leaves the connection's own time-outs in place. Otherwise the connect time-out is
    // fixed and both response time-outs take the caller's value.
    if (responseTimeOutMs != kNoTimeOut) {
        conn->SetTimeOut(0, kConnectTimeOutMs, responseTimeOutMs, responseTimeOutMs);
    }
    // Send takes a mutable pointer, hence the cast; an empty body is sent as null with length 0.
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(body.data()));
    if (!conn->Send(body.empty() ? nullptr : data, body.size())) {
        return fail(ExchangeFailure::kSend);
    }
    if (!conn->GetResponse()) return fail(ExchangeFailure::kResponse);
    // The status is stored before the body is read, so a caller still gets it when the read fails.
    if (status) *status = static_cast<int>(conn->GetStatusCode());
    unsigned long length = 0;
    auto* reply = reinterpret_cast<char*>(conn->ReadAll(&length));
    if (reply == nullptr) return fail(ExchangeFailure::kRead);
    // The reply is cut at its first NUL byte within the reported length. An empty result counts as
    // a read failure even when the status was set.
    const std::string received(reply, strnlen(reply, length));
    VTMem_Free(reply);
    if (received.empty()) return fail(ExchangeFailure::kRead);
    // *text is written only on success.
    if (text) *text = received;
    return vt_err::kSuccess;
}

std::string TakeSetting(const char* name) {
    // An absent setting comes back null and becomes an empty string.
    return TakeString(VTSettings_GetString(name));
}

std::string UtcTimeText() {
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    char buffer[64];
    // The formatted text is 20 characters, so it fits the 64-byte buffer.
    strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%SZ", &utc);
    return buffer;
}

}  // namespace vt_cloud
