// Sign-in, branding, group policy and the UI strings page.
#include "ServiceImpl.h"

namespace devcloud {
namespace {

// Handles sign-in and a few configuration pages. Login first checks three request headers. The
// form name then picks one of four credential paths: password, second-step code, saved token or
// approved web session. Each path ends with a user name, and a shared tail issues or reuses a
// token and builds the reply from the account and the configuration. The pending second-step
// contexts, the token store and the web sessions are shared with other calls and are touched only
// while mu_ is held. ResultKey picks the JSON key that wraps every Login reply, and any unknown
// form falls to the web-session key and path. Branding, GroupPolicy and UiStrings read
// configuration and reply, and only Branding can skip the sign-in check.
const char* ResultKey(const std::string& form) {
    if (form == "jsonlogin") return "JsonLoginResult";
    if (form == "jsontokenlogin") return "JsonTokenLoginResult";
    if (form == "jsonsecondstepauth") return "SecondStepAuthResult";
    return "JsonClientWebLoginExResult";
}

}  // namespace

void ServiceImpl::Login(Call& c, const std::string& form) {
    std::string type;
    std::string agent;
    std::string client;
    if (!Header(c, "Content-Type", type) || !Header(c, "x-vant-agent", agent) ||
        !Header(c, "x-vant-client", client)) {
        return;
    }
    if (type != "text/xml") {
        Reject(c, "Content-Type is '" + type + "', expected 'text/xml'");
        return;
    }
    // The agent must start with the prefix and contain exactly four semicolons, which makes five
    // fields; an agent that lacks the host id has only three and is rejected.
    if (agent.rfind("Mac Client;", 0) != 0 || std::count(agent.begin(), agent.end(), ';') != 4) {
        Reject(c, "x-vant-agent is not 'Mac Client;host;os;version;hostid'");
        return;
    }
    if (client.rfind("Mac Client,", 0) != 0) {
        Reject(c, "x-vant-client does not begin with 'Mac Client,'");
        return;
    }
    const char* key = ResultKey(form);
    // A refusal is an ordinary reply under the form's result key with Success false. Extra fields
    // such as Context1 are merged into the same object.
    auto refuse = [&](const std::string& reason, json extra = json::object()) {
        extra["Success"] = false;
        extra["Reason"] = reason;
        Reply(c, {{key, extra}});
    };
    XmlCall x;
    std::string user;
    if (form == "jsonlogin") {
        if (!Envelope(c, Envelope::kCompact, "JsonLogin", {"username", "password"}, x)) return;
        if (!CheckSignature(c, x.Arg("username"), x.Arg("password"))) return;
        const Account* a = FindAccount(cfg_, x.Arg("username"));
        if (!a || a->password != x.Arg("password")) return refuse("Invalid user name or password");
        if (a->webOnly) return refuse("Only web access is allowed");
        // An account with a second-step code gets no token yet. A random context is remembered
        // against the user name and sent back for the jsonsecondstepauth call to present.
        if (!a->secondStepCode.empty()) {
            std::string ctx = RandomHex(16);
            {
                std::lock_guard<std::mutex> lock(mu_);
                secondStep_[ctx] = a->user;
            }
            return refuse("Two-Step Verification is required", {{"Context1", UrlEncode(ctx)}});
        }
        user = a->user;
    } else if (form == "jsonsecondstepauth") {
        if (!Envelope(c, Envelope::kCompact, "SecondStepAuth", {"Context", "AuthCode"}, x)) return;
        std::string pending;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = secondStep_.find(x.Arg("Context"));
            if (it != secondStep_.end()) pending = it->second;
        }
        // An unknown context leaves pending empty, so it is refused here without an account
        // lookup.
        const Account* a = pending.empty() ? nullptr : FindAccount(cfg_, pending);
        if (!a) return refuse("Invalid second-step context");
        // The signature is checked against the pending account's own user name and password, not
        // against values from this request.
        if (!CheckSignature(c, a->user, a->password)) return;
        // A wrong code leaves the context stored, so the client can retry with it. Only a correct
        // code reaches the erase below.
        if (x.Arg("AuthCode") != a->secondStepCode) return refuse("Invalid verification code");
        {
            std::lock_guard<std::mutex> lock(mu_);
            secondStep_.erase(x.Arg("Context"));
        }
        user = a->user;
    } else if (form == "jsontokenlogin") {
        if (!Envelope(c, Envelope::kCompact, "JsonTokenLogin", {"Token"}, x)) return;
        // The token and web-session forms carry no password, so the signature is checked with "*"
        // for both parts.
        if (!CheckSignature(c, "*", "*")) return;
        std::optional<Token> t;
        {
            std::lock_guard<std::mutex> lock(mu_);
            t = store_.LookupToken(x.Arg("Token"));
        }
        if (!t) return refuse("Invalid token");
        // An expiry of 0 means the token never expires. Otherwise a token is refused from its
        // expiry second onward.
        if (t->expires != 0 && t->expires <= NowSeconds()) return refuse("SESSION_TOKEN_EXPIRED");
        user = t->user;
    } else {
        if (!Envelope(c, Envelope::kCompact, "JsonClientWebLoginEx", {"WebSessionId"}, x)) return;
        if (!CheckSignature(c, "*", "*")) return;
        std::optional<WebSession> ws;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = webSessions_.find(x.Arg("WebSessionId"));
            if (it != webSessions_.end()) ws = it->second;
        }
        if (!ws) return refuse("Invalid web session");
        // A session that exists but is not yet approved gets its own reason, different from an
        // unknown session.
        if (!ws->approved) return refuse("PENDING_LOGIN_RESULT");
        user = ws->user;
    }
    // All four paths end with a name, and the account is looked up again so the reply uses the
    // current configuration.
    const Account* a = FindAccount(cfg_, user);
    if (!a) return refuse("Unknown account");
    c.account = a;
    // Token login hands back the token it was given and does not save it again. Other forms mint a
    // token and save it with the configured lifetime; with lifetime 3600 at second 1000 it expires
    // at 4600, and lifetime 0 stores 0, which never expires.
    std::string token = form == "jsontokenlogin" ? x.Arg("Token") : RandomHex(16);
    uint64_t used = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (form != "jsontokenlogin") {
            int64_t expires =
                cfg_.tokenLifetimeSeconds ? NowSeconds() + cfg_.tokenLifetimeSeconds : 0;
            store_.SaveToken(token, Token{a->user, expires});
        }
        // The reported usage is the account's configured used bytes plus the bytes it holds in the
        // store.
        used = a->used + store_.UsedBytes(a->user);
    }
    std::string base = BaseUrl(c.req);
    std::string product;
    // If several entries are named Brand_ProductName, the last one wins; with none the product
    // stays empty.
    for (const auto& [n, v] : cfg_.branding) {
        if (n == "Brand_ProductName") product = v;
    }
    // Configured endpoints override these; otherwise each endpoint is built from this server's own
    // base URL.
    const std::string nsEndPoint = cfg_.nsEndPoint.empty() ? base + kNsPrefix : cfg_.nsEndPoint;
    const std::string portal = cfg_.portalServer.empty() ? base + "/portal/" : cfg_.portalServer;
    json result = {{"Success", true},
                   {"Cookie", UrlEncode(token)},
                   {"NSEndPoint", UrlEncode(nsEndPoint)},
                   {"RelayServer", UrlEncode(base + "/relay/")},
                   {"LSEndPoint", UrlEncode(base + "/ls/")},
                   {"PortalServer", UrlEncode(portal)},
                   {"BrandingProductName", product},
                   {"User",
                    {{"UserGuid", a->guid},
                     {"FirstName", a->firstName},
                     {"LastName", a->lastName},
                     {"Used", std::to_string(used)},
                     {"Quota", std::to_string(a->quotaGb)},
                     {"DomainId", a->domainId},
                     {"IsAdmin", a->admin ? "true" : "false"},
                     {"DisableClientSideCache", a->disableClientSideCache ? "true" : "false"},
                     {"Email", a->user}}}};
    Reply(c, {{key, result}});
}

void ServiceImpl::Branding(Call& c, bool atAccessPoint) {
    // At the access point no sign-in is required, only the XML content type. Elsewhere the caller
    // must be signed in.
    if (atAccessPoint) {
        std::string type;
        if (!Header(c, "Content-Type", type)) return;
        if (type != "text/xml") {
            Reject(c, "Content-Type is '" + type + "', expected 'text/xml'");
            return;
        }
    } else if (!SignedIn(c, false)) {
        return;
    }
    XmlCall x;
    if (!Envelope(c, Envelope::kCompact, "GetBrandingSettings", {"Brid"}, x)) return;
    json list = json::array();
    // Only values are URL-encoded; names go out as stored.
    for (const auto& [n, v] : cfg_.branding) list.push_back({{"name", n}, {"value", UrlEncode(v)}});
    Reply(c, {{"Success", true}, {"MetaList", list}});
}

void ServiceImpl::GroupPolicy(Call& c) {
    std::string host;
    // The host-id header must be present, but its value is not used.
    if (!SignedIn(c, false) || !NoBody(c) || !Header(c, "x-vant-hostid", host)) return;
    json list = json::array();
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& [n, v] : cfg_.groupPolicy) {
            list.push_back({{"Name", UrlEncode(n)}, {"Value", UrlEncode(v)}});
        }
    }
    // Success is the string "True" here, not a JSON boolean as in the other replies.
    Reply(c, {{"GetGroupPolicyResult", {{"Success", "True"}, {"MetaList", list}}}});
}

void ServiceImpl::UiStrings(Call& c) {
    std::string host;
    if (!Header(c, "Host", host)) return;
    std::string lang = c.req.Header("x-vant_strid");
    std::string body;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = cfg_.uiStrings.find(lang);
        // An unknown language falls back to the "default" table. If that is missing too, the reply
        // is an empty body with status 200.
        if (it == cfg_.uiStrings.end()) it = cfg_.uiStrings.find("default");
        if (it != cfg_.uiStrings.end()) {
            // Each string becomes one CRLF-ended line of the form str_<id>="<text>".
            for (const auto& [id, text] : it->second) body += "str_" + id + "=\"" + text + "\"\r\n";
        }
    }
    c.res.status = 200;
    c.res.SetContent(body, "text/plain; charset=utf-8");
}

}  // namespace devcloud
