// Sign-in (password, token, second step, web session), branding, group policy and the
// user-interface strings.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/cloud/AccessPoint.h"
#include "core/cloud/ClientStrings.h"
#include "core/cloud/CloudHooks.h"
#include "core/cloud/CloudRequest.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/json/WOSJSON.h"
#include "core/os/OS.h"
#include "core/settings/ServiceSettings.h"
#include "core/settings/VTSettings.h"
#include "core/settings/WOSMemSettings.h"
#include "core/trace/Trace.h"

using namespace vt_cloud;

namespace {
constexpr unsigned long kHttpsPort = 443;
constexpr unsigned long kHttpPort = 80;
constexpr int kLoginTimeOutMs = 300000;
constexpr int kHttpServerError = 500;
constexpr size_t kMaxNameSpaceHostText = 255;
constexpr int kQuotaShift = 30;  // gigabytes to bytes
constexpr size_t kMarkerFileLimit = 31000;
constexpr int kBrandingAttempts = 3;
constexpr size_t kBrandOutputSize = 1024;  // caller buffers of the pre-sign-in branding
constexpr const char* kDefaultLockProcessList =
    "microsoft word;microsoft excel;microsoft powerpoint;textedit";

// Values kept between the two steps of a two-step sign-in, and the language of the
// pre-sign-in branding.
std::mutex gLoginStateLock;
std::string gFirstUserName;
std::string gFirstPassword;
std::string gFirstContext;
std::string gBrandLanguage = "none";

// Host text of an access point or a branding host: "host" or "host:port".
struct Endpoint {
    std::string host;
    unsigned long port = kHttpPort;
    bool ssl = false;
};

// "host[:port]" given to the pre-sign-in calls; without a port the scheme's default.
Endpoint ParseHostText(const char* hostText, bool ssl) {
    // Only the first colon splits host from port, e.g. ("srv:8443", true) gives host "srv" and
    // port 8443, while ("srv", true) keeps port 443; a port text that is not a number makes
    // strtoul return 0.
    Endpoint ep;
    ep.ssl = ssl;
    ep.port = ssl ? kHttpsPort : kHttpPort;
    ep.host = hostText ? hostText : "";
    const size_t colon = ep.host.find(':');
    if (colon != std::string::npos) {
        ep.port = strtoul(ep.host.c_str() + colon + 1, nullptr, 10);
        ep.host.resize(colon);
    }
    return ep;
}

// "host[:port]"; the port is written only when it is not the scheme's own, so that services on
// other ports are reached (and named) correctly.
std::string HostWithPort(const std::string& host, unsigned long port, bool ssl) {
    // e.g. ("srv", 443, true) gives "srv" and ("srv", 8443, true) gives "srv:8443"; a port of 80
    // under SSL is still written out.
    if (port == (ssl ? kHttpsPort : kHttpPort)) return host;
    return host + ":" + std::to_string(port);
}

// "scheme://host[:port]", for making a relative icon address absolute.
std::string Origin(const std::string& host, unsigned long port, bool ssl) {
    return (ssl ? "https://" : "http://") + HostWithPort(host, port, ssl);
}

// HOME wins when it is set and non-empty, then the password database entry of the current user; an
// empty string comes back when neither gives a folder.
std::string HomeFolder() {
    const char* home = getenv("HOME");
    if (home && *home) return home;
    const passwd* pw = getpwuid(getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

// A null buffer is skipped, so callers may ask for only some values; snprintf always ends the text
// with NUL and cuts anything beyond 1023 characters, so every buffer must hold kBrandOutputSize
// bytes.
void CopyOut(char* out, const std::string& value) {
    if (out == nullptr) return;
    snprintf(out, kBrandOutputSize, "%s", value.c_str());
}

// Only these three branding names hold icon addresses that the signed-in branding parser turns
// absolute when they start with "/".
bool IsIconName(const char* name) {
    return strcmp(name, "Brand_MSIcon") == 0 || strcmp(name, "Brand_MIcon") == 0 ||
           strcmp(name, "Brand_MDriveIcon") == 0;
}

// A "Success" that exists and is not "false".
bool BrandingSucceeded(WOSJSONObjectInterface* root) {
    // A missing "Success" is a failure; any value other than "false", in any case, is a success.
    const char* success = JsonText(root, "Success");
    return success != nullptr && !EqualsNoCase(success, "false");
}
}  // namespace

// ---- Sign-in requests --------------------------------------------------------------------

unsigned int ZOZEvizo::PostLogin(const char* path, const std::string& body, bool tokenOrWeb,
                                 const char* brandUser, const char* brandSecret) {
    // Posts the body to the access point set by SetAccessPoint and returns whatever
    // ParseLoginResult makes of the reply; every transport failure, an unopened connection or an
    // empty read becomes kLoginFailed instead.
    ConnPtr conn(WOSHttpCreateHttpSyncedConnectionEx());
    if (!conn || !conn->Open(m_AccessPointHost.c_str(), m_AccessPointPort, "POST", path,
                             m_AccessPointSSL ? 1 : 0)) {
        VTCloud_Alert("Failed to contact:%s", m_AccessPoint.c_str());
        return vt_err::kLoginFailed;
    }
    conn->SetContentLength(body.size());
    conn->SetRequestHdr("Content-Type", "text/xml");
    // Token and web sign-ins get the long login timeout and the "*" branding id before the agent
    // headers; password and second-step sign-ins pass the user's own name and secret to
    // SetBrandingId after them.
    if (tokenOrWeb) {
        conn->SetTimeOut(0, kConnectTimeOutMs, kLoginTimeOutMs, kLoginTimeOutMs);
        SetBrandingId(conn.get(), "*", "*");
    }
    char agent[1024];
    GetAgentString(agent, sizeof agent);
    conn->SetRequestHdr("x-vant-agent", agent);
    conn->SetRequestHdr("x-vant-client", ("Mac Client," + m_HostName).c_str());
    if (!tokenOrWeb) SetBrandingId(conn.get(), brandUser, brandSecret);

    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(body.data()));
    if (!conn->Send(data, body.size()) || !conn->GetResponse()) {
        if (tokenOrWeb) {
            VTCloud_Alert("[Sysctrl]failed to contact host, get response:%s\n",
                          m_AccessPoint.c_str());
        }
        return vt_err::kLoginFailed;
    }
    // A 500 status is refused only on token and web sign-ins; for the other two the body is still
    // parsed.
    if (tokenOrWeb && conn->GetStatusCode() == kHttpServerError) {
        VTCloud_Alert("[Sysctrl]failed to contact host, get response - 500:%s\n",
                      m_AccessPoint.c_str());
        return vt_err::kLoginFailed;
    }
    unsigned long length = 0;
    auto* reply = reinterpret_cast<char*>(conn->ReadAll(&length));
    if (reply == nullptr) return vt_err::kLoginFailed;
    // The read buffer need not end with NUL, so strnlen bounds the copy to the reported length; an
    // embedded NUL also ends the text there.
    const std::string text(reply, strnlen(reply, length));
    VTMem_Free(reply);
    conn.reset();
    return ParseLoginResult(text.c_str());
}

// The name-space end point is persisted here so that a later token sign-in can start from it
// before the service names one.
void ZOZEvizo::StoreNameSpaceSettings() {
    VTSettings_SetString("StorageUrl", m_BasePath.c_str());
    VTSettings_SetString("NSServerAddr", m_NSHost.c_str());
    VTSettings_SetBoolean("NSUseSSL", m_NSSSL ? TRUE : FALSE);
    VTSettings_SetDWORD("NSPort", static_cast<DWORD>(m_NSPort));
}

// Branding runs before the strings because a Brand_MacLang value found there replaces m_Language,
// which is the language the strings are then asked for; group policy comes last.
void ZOZEvizo::AfterSignIn(bool loadStrings) {
    StoreNameSpaceSettings();
    LoadBrandingSettings(m_DomainId.c_str());
    if (loadStrings) {
        LoadUIStrings(HostWithPort(m_AccessPointHost, m_AccessPointPort, m_AccessPointSSL).c_str(),
                      m_Language.c_str(), m_AccessPointSSL);
    }
    LoadGroupPolicy();
}

namespace {
// Takes the access point of a sign-in; false (with an alert saying why) for one that is not an
// "https://" URL, or a plain "http://" one the user did not allow. Nothing is sent then.
bool SetAccessPoint(ZOZEvizo& client, const char* accessPoint, bool stripSlash) {
    std::string ap = accessPoint ? accessPoint : "";
    if (stripSlash && !ap.empty() && ap.back() == '/') ap.pop_back();
    VTAccessPoint ep;
    std::string why;
    // The text is kept even when refused so later alerts can name it; the host is cleared so a
    // refused access point leaves no usable end point.
    client.m_AccessPoint = ap;
    if (!VTCloud_ParseAccessPoint(ap, VTCloud_AllowInsecureHttp(), &ep, &why)) {
        VTCloud_Alert("The access point %s is refused: %s\n", ap.c_str(), why.c_str());
        client.m_AccessPointHost.clear();
        return false;
    }
    client.m_AccessPointHost = ep.host;
    client.m_AccessPointPort = ep.port;
    client.m_AccessPointSSL = ep.ssl;
    VTCloud_SetSessionNeedsTls(ep.ssl);
    return true;
}
}  // namespace

// The password is stored for the second step before the request, so a kSecondStepRequired result
// leaves SecondStepLogin what it needs; AfterSignIn runs without user-interface strings here.
unsigned int ZOZEvizo::LoginToVantrellCloud(const char* accessPoint, const char* userName,
                                            const char* password) {
    if (!SetAccessPoint(*this, accessPoint, true)) return vt_err::kGeneric;
    const std::string user = userName ? userName : "";
    const std::string secret = password ? password : "";
    // Written before the request, so even a failed attempt records the writer name.
    VTSettings_SetString("WriterName", user.c_str());
    {
        std::lock_guard<std::mutex> guard(gLoginStateLock);
        gFirstUserName = user;
        gFirstPassword = secret;
    }
    m_UserName = user;
    m_Password = secret;
    // The user name is escaped like the other values: "&" or "<" in it must not break the body.
    const std::string body = CompactEnvelope(
        "JsonLogin",
        {{"username", XmlEncode(user.c_str())}, {"password", HtmlEncode(secret.c_str())}});
    const unsigned int rc =
        PostLogin("/namespace/n.svc/jsonlogin", body, false, user.c_str(), secret.c_str());
    if (rc == vt_err::kSuccess) AfterSignIn(false);
    return rc;
}

// Sends the context and credentials left by the last password sign-in in this process; with none,
// they are the empty initial values.
unsigned int ZOZEvizo::SecondStepLogin(const char* accessPoint, const char* code) {
    if (!SetAccessPoint(*this, accessPoint, true)) return vt_err::kGeneric;
    std::string user, secret, context;
    {
        std::lock_guard<std::mutex> guard(gLoginStateLock);
        user = gFirstUserName;
        secret = gFirstPassword;
        context = gFirstContext;
    }
    const std::string body = CompactEnvelope(
        "SecondStepAuth", {{"Context", XmlEncode(context.c_str())}, {"AuthCode", XmlEncode(code)}});
    const unsigned int rc =
        PostLogin("/namespace/n.svc/jsonsecondstepauth", body, false, user.c_str(), secret.c_str());
    if (rc == vt_err::kSuccess) AfterSignIn(false);
    return rc;
}

unsigned int ZOZEvizo::InternalLoginToVantrellCloud(const char* accessPoint, const char* token) {
    if (!SetAccessPoint(*this, accessPoint, false)) return vt_err::kGeneric;
    // A later start reuses the end point of the last session until the service names one.
    m_BasePath = TakeSetting("StorageUrl");
    m_NSHost = TakeSetting("NSServerAddr");
    m_NSSSL = VTSettings_GetBoolean("NSUseSSL", FALSE) != 0;
    // A port never stored defaults to 80.
    m_NSPort = VTSettings_GetDWORD("NSPort", kHttpPort);
    // A given token is taken only when the client holds none; tokenTaken marks that, so a failure
    // clears just the token set here and keeps an earlier one.
    const bool tokenTaken = m_Token.empty() && token;
    if (tokenTaken) m_Token = token;

    const std::string body = CompactEnvelope("JsonTokenLogin", {{"Token", HtmlEncode(token)}});
    const unsigned int rc = PostLogin("/namespace/n.svc/jsontokenlogin", body, true, "*", "*");
    if (rc != vt_err::kSuccess) {
        // A refused token must not pass for a session: without a token the client counts
        // itself offline and signs in again later.
        if (tokenTaken) m_Token.clear();
        return rc;
    }
    // On success m_Token already holds the Cookie from ParseLoginResult, not the token that was
    // sent.
    AfterSignIn(true);
    VTSettings_SetString("LastAccessPoint", m_AccessPoint.c_str());
    // The stored CurrentUser fills in only when neither an earlier name nor the result's Email
    // gave one.
    if (m_UserName.empty()) m_UserName = TakeSetting("CurrentUser");
    if (!m_UserName.empty()) VTSettings_SetString("LastUserName", m_UserName.c_str());
    return rc;
}

unsigned int ZOZEvizo::LoginToVantrellCloud(const char* accessPoint, const char* token) {
    TracePrintf(2, "[Sysctrl]before login\n");
    // LoadTransferSizes runs whether or not the sign-in worked; the trace prints the result code
    // in hex.
    const unsigned int rc = InternalLoginToVantrellCloud(accessPoint, token);
    LoadTransferSizes();
    TracePrintf(2, "[Sysctrl]after login:%x\n", rc);
    return rc;
}

unsigned int ZOZEvizo::InternalWebLoginToVantrellCloud(const char* accessPoint,
                                                       const char* webSessionId) {
    if (!SetAccessPoint(*this, accessPoint, false)) return vt_err::kGeneric;
    const std::string body =
        CompactEnvelope("JsonClientWebLoginEx", {{"WebSessionId", XmlEncode(webSessionId)}});
    const unsigned int rc = PostLogin("/namespace/n.svc/jsonclientweblogin", body, true, "*", "*");
    if (rc != vt_err::kSuccess) return rc;
    AfterSignIn(true);
    // The per-user stores are set up again for the name the session belongs to, so the name-space
    // settings that AfterSignIn wrote before are written once more into the new store.
    if (!m_UserName.empty()) {
        // The session may belong to another user than the one the store was opened for.
        VTSystemInfo_Initialize(m_UserName.c_str());
        VTSettings_Initialize();
        StoreNameSpaceSettings();
        VTSettings_SetString("LastUserName", m_UserName.c_str());
        VTSettings_SetString("LastAccessPoint", m_AccessPoint.c_str());
        VTSettings_SetString("LastKnownUserId", m_UserId.c_str());
    }
    return rc;
}

unsigned int ZOZEvizo::WebLoginToVantrellCloud(const char* accessPoint, const char* webSessionId) {
    TracePrintf(2, "[Sysctrl]before login\n");
    const unsigned int rc = InternalWebLoginToVantrellCloud(accessPoint, webSessionId);
    LoadTransferSizes();
    TracePrintf(2, "[Sysctrl]after login:%x\n", rc);
    return rc;
}

// ---- Sign-in result ----------------------------------------------------------------------

unsigned int ZOZEvizo::ParseLoginResult(const char* response) {
    // The keys are tried in this order and the first found wins; the text from that key's opening
    // quote to the last "}" in the reply is parsed, and nothing is parsed when either is missing
    // or the brace comes first.
    static const char* const kResultKeys[] = {"\"JsonLoginResult\"", "\"JsonTokenLoginResult\"",
                                              "\"SecondStepAuthResult\"",
                                              "\"JsonClientWebLoginExResult\""};
    const std::string text = response ? response : "";
    size_t keyPos = std::string::npos;
    for (const char* key : kResultKeys) {
        keyPos = text.find(key);
        if (keyPos != std::string::npos) break;
    }
    const size_t lastBrace = text.rfind('}');
    unsigned int parseRc = 0;
    JsonPtr root;
    if (keyPos != std::string::npos && lastBrace != std::string::npos && lastBrace > keyPos) {
        root = ParseJson(text.substr(keyPos, lastBrace + 1 - keyPos).c_str(), &parseRc);
    }
    const char* success = JsonText(root.get(), "Success");
    const char* reason = JsonText(root.get(), "Reason");
    // PortalServer is read before Success is checked, so even a failed result can store it, and
    // only when VTCloud_AddressSecureEnough accepts the decoded address.
    if (const char* portal = JsonText(root.get(), "PortalServer")) {
        // Web tickets go to this address: not in clear when the sign-in was not.
        const std::string address = UrlDecode(portal);
        if (VTCloud_AddressSecureEnough(address)) {
            VTSettings_SetString("PortalServer", address.c_str());
        }
    }
    // An unparsable result or one without Success gives kLoginFailed, the same code as a transport
    // failure.
    if (!root || success == nullptr) {
        TracePrintf(1, "[Sysctrl]ParseLoginResult, failed to get login result:, %s %s\n",
                    m_AccessPoint.c_str(), text.c_str());
        return vt_err::kLoginFailed;
    }
    const char* product = JsonText(root.get(), "BrandingProductName");
    // The literal text "NULL" counts as no product name.
    if (product && *product && strcmp(product, "NULL") != 0 &&
        VTSettings_ServiceMaySet(VTServiceSettingSource::kBranding, "Brand_ProductName",
                                 VT_SETTING_STRING, product)) {
        VTSettings_SetString("BrandingProductName", product);
    }

    // Known reasons map to their own codes by exact match, except the two-step case, which matches
    // a substring; any other reason gives kGeneric.
    if (!EqualsNoCase(success, "true")) {
        const std::string why = reason ? reason : "";
        if (why == "Only web access is allowed") {
            TracePrintf(1, "[Sysctrl]ParseLoginResult, web only %s %s\n", m_AccessPoint.c_str(),
                        text.c_str());
            return vt_err::kWebAccessOnly;
        }
        if (why == "PENDING_LOGIN_RESULT") return vt_err::kLoginPending;
        if (why.find("Two-Step Verification") != std::string::npos) {
            const char* context = JsonText(root.get(), "Context1");
            std::lock_guard<std::mutex> guard(gLoginStateLock);
            // Context1 is stored URL-decoded for SecondStepLogin; a missing one stores an empty
            // context.
            gFirstContext = UrlDecode(context ? context : "");
            return vt_err::kSecondStepRequired;
        }
        TracePrintf(1, "[Sysctrl]ParseLoginResult, failed: %s %s, %s\n", m_AccessPoint.c_str(),
                    why.c_str(), text.c_str());
        return vt_err::kGeneric;
    }

    const char* cookie = JsonText(root.get(), "Cookie");
    const char* nsEndPoint = JsonText(root.get(), "NSEndPoint");
    const char* relay = JsonText(root.get(), "RelayServer");
    const char* lsEndPoint = JsonText(root.get(), "LSEndPoint");
    WOSJSONObjectInterface* user = JsonObject(root.get(), "User");
    // Every refusal logs the reply and returns kGeneric; no member of the object is changed before
    // all the checks below pass.
    const auto refuse = [&](const char* what) {
        TracePrintf(1, "[Sysctrl]ParseLoginResult, failed: %s %s, %s\n", m_AccessPoint.c_str(),
                    what, text.c_str());
        return vt_err::kGeneric;
    };
    if (!cookie || !nsEndPoint || !relay || !lsEndPoint) return refuse("missing end points");

    std::string ns = UrlDecode(nsEndPoint);
    bool nsSSL;
    unsigned long nsPort;
    if (StartsWithNoCase(ns, "https://")) {
        nsSSL = true;
        nsPort = kHttpsPort;
        ns.erase(0, strlen("https://"));
    } else if (StartsWithNoCase(ns, "http://")) {
        nsSSL = false;
        nsPort = kHttpPort;
        ns.erase(0, strlen("http://"));
    } else {
        return refuse("bad NSEndPoint");
    }
    // The token travels to the name space: it must not go in clear where the password did not.
    if (m_AccessPointSSL && !nsSSL) return refuse("NSEndPoint less secure than the access point");
    // The cut comes before the path and port are split, so a longer text can lose its base path or
    // port.
    if (ns.size() > kMaxNameSpaceHostText) ns.resize(kMaxNameSpaceHostText);
    std::string basePath;
    const size_t slash = ns.find('/');
    if (slash != std::string::npos) {
        basePath = ns.substr(slash);
        ns.resize(slash);
    }
    // The port is searched for only in the host part since the path is gone already; a port that
    // is not a number becomes 0.
    const size_t colon = ns.find(':');
    if (colon != std::string::npos) {
        nsPort = strtoul(ns.c_str() + colon + 1, nullptr, 10);
        ns.resize(colon);
    }
    // Nothing is kept from a result that lacks the user: a half-filled session would pass for
    // a signed-in one.
    if (user == nullptr) return refuse("missing User");

    m_Token = UrlDecode(cookie);
    m_RelayServer = UrlDecode(relay);
    m_LSEndPoint = UrlDecode(lsEndPoint);
    m_NSHost = ns;
    m_NSPort = nsPort;
    m_NSSSL = nsSSL;
    m_BasePath = basePath;

    if (const char* id = JsonText(user, "UserGuid")) {
        m_UserId = id;
        VTSettings_SetString("LastKnownUserId", id);
    }
    const char* first = JsonText(user, "FirstName");
    const char* last = JsonText(user, "LastName");
    // The full name changes only when both parts are present.
    if (first && last) m_FullName = std::string(first) + " " + last;
    const char* used = JsonText(user, "Used");
    const char* quota = JsonText(user, "Quota");
    // Both values must be present, or the earlier quota and usage stay.
    if (used && quota) {
        m_Quota = strtoull(quota, nullptr, 10) << kQuotaShift;
        m_Used = strtoull(used, nullptr, 10);
    }
    if (const char* domain = JsonText(user, "DomainId")) m_DomainId = domain;
    const char* admin = JsonText(user, "IsAdmin");
    // Both flags are false unless their value is "true" in any case, and are set afresh on every
    // successful sign-in.
    m_IsAdmin = admin && EqualsNoCase(admin, "true");
    const char* noCache = JsonText(user, "DisableClientSideCache");
    m_DisableClientSideCache = noCache && EqualsNoCase(noCache, "true");
    // Email only fills a user name that is still empty.
    if (m_UserName.empty()) {
        if (const char* email = JsonText(user, "Email")) m_UserName = email;
    }
    return vt_err::kSuccess;
}

// ---- Branding after sign-in --------------------------------------------------------------

void ZOZEvizo::LoadBrandingSettings(const char* brandingId) {
    // Offline or failed requests return quietly, leaving the earlier branding settings in place.
    if (IsOffline()) return;
    ConnPtr conn(GetNameSpaceConnection("POST", "getbrandingsettings"));
    const std::string body =
        CompactEnvelope("GetBrandingSettings", {{"Brid", XmlEncode(brandingId)}});
    std::string reply;
    if (Exchange(conn.get(), body, kNoTimeOut, &reply) != vt_err::kSuccess) return;
    ParseBrandingResult(reply.c_str());
}

unsigned int ZOZEvizo::ParseBrandingResult(const char* response) {
    unsigned int rc = 0;
    JsonPtr root = ParseJson(response, &rc);
    if (!root) return rc;
    // Only a successful reply deletes the three icon settings, so icons the service no longer
    // names disappear, while a failed one keeps them.
    if (!BrandingSucceeded(root.get())) return vt_err::kGeneric;
    for (const char* icon : {"Brand_MSIcon", "Brand_MIcon", "Brand_MDriveIcon"}) {
        VTSettings_DelSetting(icon);
    }
    ForEachObjectIn(root.get(), "MetaList", [&](WOSJSONObjectInterface* item) {
        const char* name = JsonText(item, "name");
        if (name == nullptr) return;
        const char* raw = JsonText(item, "value");
        std::string value = UrlDecode(raw ? raw : "");
        if (IsIconName(name) && !value.empty() && value[0] == '/') {
            value = Origin(m_NSHost, m_NSPort, m_NSSSL) + value;
        }
        // A value VTSettings_ServiceMaySet refuses skips just this item; the rest of the list is
        // still read.
        if (!VTSettings_ServiceMaySet(VTServiceSettingSource::kBranding, name, VT_SETTING_STRING,
                                      value.c_str())) {
            return;
        }
        if (strcmp(name, "Brand_ProductName") == 0) {
            VTSettings_SetString("BrandingProductName", value.c_str());
        } else if (strcmp(name, "Brand_MacLang") == 0) {
            // The language is not stored as a setting; it becomes m_Language, which AfterSignIn
            // passes to LoadUIStrings.
            m_Language = value;
        } else {
            VTSettings_SetString(name, value.c_str());
        }
    });
    return vt_err::kSuccess;
}

// ---- Group policy ------------------------------------------------------------------------

void ZOZEvizo::LoadGroupPolicy() {
    EnsureHostId();
    ConnPtr conn(GetNameSpaceConnection("GET", "getgrouppolicy"));
    std::string reply;
    // When the request or its parsing fails, no policy is applied, yet the trace counters and lock
    // list below are still refreshed from the current settings.
    if (Exchange(conn.get(), std::string(), kNoTimeOut, &reply) == vt_err::kSuccess) {
        unsigned int rc = 0;
        JsonPtr root = ParseJson(reply.c_str(), &rc);
        WOSJSONObjectInterface* result = JsonObject(root.get(), "GetGroupPolicyResult");
        const char* success = JsonText(result, "Success");
        if (success && EqualsNoCase(success, "True")) {
            ForEachObjectIn(result, "MetaList", [](WOSJSONObjectInterface* item) {
                const char* rawName = JsonText(item, "Name");
                const char* rawValue = JsonText(item, "Value");
                if (!rawName || !rawValue) return;
                const std::string name = UrlDecode(rawName);
                const std::string value = UrlDecode(rawValue);
                // The type follows "@" in the name, e.g. "ForceLock@1" sets "ForceLock" with type
                // 1; names without "@" are skipped, and a type that is not a number becomes 0.
                const size_t at = name.find('@');
                if (at == std::string::npos) return;
                const DWORD type = static_cast<DWORD>(strtoul(name.c_str() + at + 1, nullptr, 10));
                VTSettings_SetFromService(VTServiceSettingSource::kGroupPolicy,
                                          name.substr(0, at).c_str(), type, value.c_str());
            });
        }
    }

    // Each switch is mirrored as 0 or 1 into its trace counter, read after the policy above has
    // been applied.
    static const struct {
        const char* setting;
        DWORD slot;
    } kSwitches[] = {{"EnableOffline", VT_FLAG_OFFLINE_ENABLED},
                     {"ForceLock", VT_FLAG_FORCE_LOCK},
                     {"EnableDistributedLocking", VT_FLAG_DISTRIBUTED_LOCKING},
                     {"DisableClientAttach", VT_FLAG_ATTACH_DISABLED},
                     {"DelaySync", VT_FLAG_DELAY_SYNC}};
    for (const auto& s : kSwitches) {
        WOSTraceCounterSet(s.slot, VTSettings_GetBoolean(s.setting, FALSE) ? 1 : 0);
    }
    if (VTSettings_GetBoolean("NoAutoLogon", FALSE)) {
        // The hook runs only when one is registered.
        if (auto clean = VTCloud_GetHooks()->cleanOutLoginInfo) clean();
    }
    const std::string lockList = TakeSetting("MacLockProcess");
    // An empty or missing MacLockProcess falls back to the default list.
    m_LockProcessList = lockList.empty() ? kDefaultLockProcessList : lockList;
    WOSMemSettingsCacheSettings();
}

// ---- User-interface strings --------------------------------------------------------------

void LoadUIStrings(const char* host, const char* language, bool ssl) {
    // Any failure to connect, fetch or start the transaction returns with nothing added; otherwise
    // entry 0 with no text goes in first, then each parsed id and text, all within one
    // transaction.
    ClientStrings* strings = VTCloud_GetClientStrings();
    const Endpoint ep = ParseHostText(host, ssl);
    ConnPtr conn(WOSHttpCreateHttpSyncedConnectionEx());
    if (!strings || !conn ||
        !conn->Open(ep.host.c_str(), ep.port, "GET", "/portal/strings_mac.aspx", ep.ssl ? 1 : 0)) {
        return;
    }
    // The Host header carries the host text as given, port included.
    conn->SetRequestHdr("Host", host);
    // A null language or "none" sends no language header.
    if (language && strcmp(language, "none") != 0) conn->SetRequestHdr("x-vant_strid", language);
    std::string body;
    if (Exchange(conn.get(), std::string(), kNoTimeOut, &body) != vt_err::kSuccess) return;

    const auto entries = ParseUIStringLines(body);
    if (!strings->BeginTrans()) return;
    strings->AddString(0, nullptr, false);
    for (const auto& [id, text] : entries) strings->AddString(id, text.c_str(), false);
    strings->EndTrans();
}

// ---- Branding before sign-in -------------------------------------------------------------

unsigned int ParseBrandingResult(const char* response, const char* host, bool ssl, char* url,
                                 char* productName, char* driveIcon, char* ssoName, char* ssoLink) {
    (void)url;
    // Each buffer gets its value only when the reply names it, so the others keep what the caller
    // put there; Brand_MacLang goes to gBrandLanguage for the string load that follows.
    unsigned int rc = 0;
    JsonPtr root = ParseJson(response, &rc);
    if (!root) return rc;
    if (!BrandingSucceeded(root.get())) return vt_err::kGeneric;
    const Endpoint ep = ParseHostText(host, ssl);
    ForEachObjectIn(root.get(), "MetaList", [&](WOSJSONObjectInterface* item) {
        const char* name = JsonText(item, "name");
        if (name == nullptr) return;
        const char* raw = JsonText(item, "value");
        std::string value = UrlDecode(raw ? raw : "");
        if (strcmp(name, "Brand_ProductName") == 0) {
            CopyOut(productName, value);
        } else if (strcmp(name, "Brand_MDriveIcon") == 0) {
            if (!value.empty() && value[0] == '/') value = Origin(ep.host, ep.port, ep.ssl) + value;
            CopyOut(driveIcon, value);
        } else if (strcmp(name, "Brand_MacLang") == 0) {
            std::lock_guard<std::mutex> guard(gLoginStateLock);
            gBrandLanguage = value;
        } else if (strcmp(name, "Brand_SSOName") == 0) {
            CopyOut(ssoName, value);
        } else if (strcmp(name, "Brand_SSOLink") == 0) {
            CopyOut(ssoLink, value);
        }
    });
    return vt_err::kSuccess;
}

// One attempt: a failed open, a failed exchange or a failed parse returns its error code, and the
// caller's buffers are filled only on a parsed, successful reply.
unsigned int InternalLoadBrandingSettings(const char* host, const char* brandingId, bool ssl,
                                          char* url, char* productName, char* driveIcon,
                                          char* ssoName, char* ssoLink) {
    const Endpoint ep = ParseHostText(host, ssl);
    ConnPtr conn(WOSHttpCreateHttpSyncedConnectionEx());
    if (!conn || !conn->Open(ep.host.c_str(), ep.port, "POST",
                             "/namespace/n.svc/getbrandingsettings", ep.ssl ? 1 : 0)) {
        return vt_err::kGeneric;
    }
    conn->SetRequestHdr("Content-Type", "text/xml");
    const std::string body =
        CompactEnvelope("GetBrandingSettings", {{"Brid", XmlEncode(brandingId)}});
    std::string reply;
    const unsigned int rc = Exchange(conn.get(), body, kNoTimeOut, &reply);
    if (rc != vt_err::kSuccess) return rc;
    return ParseBrandingResult(reply.c_str(), host, ssl, url, productName, driveIcon, ssoName,
                               ssoLink);
}

void WOSHttpLoadBrandingSettings(const char* host, const char* brandingId, bool ssl, char* url,
                                 char* productName, char* driveIcon, char* ssoName, char* ssoLink) {
    // Up to three attempts, stopping at the first success; the strings below load even when all
    // three fail.
    for (int attempt = 0; attempt < kBrandingAttempts; ++attempt) {
        if (InternalLoadBrandingSettings(host, brandingId, ssl, url, productName, driveIcon,
                                         ssoName, ssoLink) == vt_err::kSuccess) {
            break;
        }
    }
    std::string language;
    {
        std::lock_guard<std::mutex> guard(gLoginStateLock);
        // The language from the last successful branding in this process, or "none" when no
        // branding has named one.
        language = gBrandLanguage;
    }
    LoadUIStrings(host, language.c_str(), ssl);
}

void WOSHttpLoadBrandingSettingsFromName(char* url, char* productName, char* driveIcon,
                                         char* ssoName, char* ssoLink) {
    // Without the marker file in the home folder nothing is written to any buffer.
    std::ifstream in(HomeFolder() + "/.vantrellinstall", std::ios::binary);
    if (!in) return;
    // At most 31000 bytes are read, and the text ends at its first NUL.
    std::string text(kMarkerFileLimit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    text.resize(strnlen(text.c_str(), text.size()));

    // e.g. "image-path": "/Volumes/x/Setup(42_1_srv_7).dmg" gives name "Setup(42_1_srv_7)", inner
    // "42_1_srv_7", branding id "42", SSL on and host "srv".
    const size_t imagePath = text.find("image-path");
    if (imagePath == std::string::npos) return;
    const size_t colon = text.find(':', imagePath);
    if (colon == std::string::npos) return;
    const size_t dmg = text.find(".dmg", colon);
    if (dmg == std::string::npos) return;
    std::string name = text.substr(colon + 1, dmg - colon - 1);
    const size_t lastSlash = name.rfind('/');
    if (lastSlash != std::string::npos) name.erase(0, lastSlash + 1);
    const size_t open = name.find('(');
    // Without "(" or a ")" after it, nothing is loaded.
    const size_t close = open == std::string::npos ? open : name.find(')', open);
    if (close == std::string::npos) return;
    const std::string inner = name.substr(open + 1, close - open - 1);

    const size_t first = inner.find('_');
    const size_t second = first == std::string::npos ? first : inner.find('_', first + 1);
    if (second == std::string::npos) return;
    const std::string brandingId = inner.substr(0, first);
    // Only "1" turns SSL on; any other flag means plain HTTP.
    const bool ssl = inner.substr(first + 1, second - first - 1) == "1";
    std::string host = inner.substr(second + 1);
    const size_t lastUnderscore = host.rfind('_');
    // Only the last underscore part is dropped, so a host without a further underscore stays
    // whole.
    if (lastUnderscore != std::string::npos) host.resize(lastUnderscore);

    // The address goes out before the branding load, so the caller gets it even when every
    // branding attempt fails.
    CopyOut(url, (ssl ? "https://" : "http://") + host);
    WOSHttpLoadBrandingSettings(host.c_str(), brandingId.c_str(), ssl, url, productName, driveIcon,
                                ssoName, ssoLink);
}
