/*
 * Signs a test account in over HTTP and sends namespace calls shaped like a desktop client's, so
 * the dev service can be checked on its own. Free functions build the signed sign-in headers and
 * the two XML envelope forms (Compact without an XML declaration, Doc with one), and decode JSON
 * and URL-encoded answers. Session signs in once in its constructor, keeps the token and adds it,
 * with the host id, to every later call. DownloadSession and Fetch work as a pair: the session
 * answer supplies the URL and the headers that Fetch replays.
 */
#pragma once
// A plain HTTP caller of the dev service for its conformance tests: builds the envelopes and
// headers the client would send, without any of the client's code.
#include <openssl/evp.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/DevCloud.h"

namespace devcloud_test {

using nlohmann::json;
using vt::test::DevCloud;

// Namespace that every envelope declares; SignInTest shows that a sign-in naming another xmlns is
// rejected.
inline constexpr const char* kNs = "http://schemas.vantrell.cloud/api/";
// Sent as x-vant-hostid on each Session call and at the end of the agent header at sign-in.
inline constexpr const char* kHostId = "0F1E2D3C-HOST";

// An MD5 digest is 16 bytes and its base64 form is ceil(16/3)*4 = 24 characters, so the 32-byte
// buffer also fits the NUL that EVP_EncodeBlock appends; resizing to the returned count drops the
// unused tail.
inline std::string Md5Base64(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    std::string out(32, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                            static_cast<int>(len));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The signature is the base64 MD5 of user, secret, UTC date and a fixed suffix, joined by
// newlines. The same date goes out as x-vant-date so the service can recompute it, and a wrong
// secret is refused naming x-branding-id. The date is read at call time, so the headers should be
// built just before they are sent.
inline std::vector<std::string> SignInHeaders(const std::string& user, const std::string& secret) {
    char date[64];
    time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%SZ", &tm);
    std::string sig =
        Md5Base64(user + "\n" + secret + "\n" + date + "\n9E41C7B2-5D03-4A6F-B812-3C07D5E9A14F");
    return {"Content-Type: text/xml",
            "x-vant-agent: Mac Client;testhost;13.0;0.1.0;" + std::string(kHostId),
            "x-vant-client: Mac Client,testhost", "x-branding-id: " + sig,
            "x-vant-date: " + std::string(date)};
}

using Args = std::vector<std::pair<std::string, std::string>>;

// Values go in as given, without escaping, so callers entity-encode &, < and > themselves. Args
// keep their order, and the sign-in calls check that order.
inline std::string Compact(const std::string& root, const Args& args) {
    std::string s = "<" + root + " xmlns='" + kNs + "'>";
    for (const auto& [n, v] : args) s += "<" + n + ">" + v + "</" + n + ">";
    return s + "</" + root + ">";
}

// Same elements as Compact, but with an XML declaration and a double-quoted xmlns. jsonlogin
// rejects this form because of its declaration, while the POSTed body calls accept it.
inline std::string Doc(const std::string& root, const Args& args) {
    std::string s = "<?xml version='1.0' encoding='utf-8' ?><" + root + "  xmlns=\"" + kNs + "\">";
    for (const auto& [n, v] : args) s += "<" + n + ">" + v + "</" + n + ">";
    return s + "</" + root + ">";
}

// Parses without exceptions; a body that is not JSON becomes an empty object, so a lookup finds
// nothing and the comparison fails instead of the test aborting.
inline json Parse(const std::string& body) {
    json j = json::parse(body, nullptr, false);
    return j.is_discarded() ? json::object() : j;
}

// Decodes %XX escapes only, and "+" is kept as is. A "%" with fewer than two characters after it
// is copied literally: "a%2" stays "a%2", while "f%2ebin" becomes "f.bin".
inline std::string UrlDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Signs in with a password and makes namespace calls with the token it got.
class Session {
public:
    // Signs in on construction. When the sign-in is refused, token_ stays empty and later calls go
    // out with an empty token. The Cookie arrives URL-encoded and is stored decoded.
    explicit Session(const DevCloud& dc, const std::string& user = "demo",
                     const std::string& password = "demo")
        : dc_(dc) {
        auto r = dc.Http("POST", "/namespace/n.svc/jsonlogin", SignInHeaders(user, password),
                         Compact("JsonLogin", {{"username", user}, {"password", password}}));
        json j = Parse(r.body)["JsonLoginResult"];
        if (j.value("Success", false)) token_ = UrlDecode(j["Cookie"].get<std::string>());
    }
    const std::string& token() const { return token_; }

    // The token and host headers go in front of the caller's headers. Calls other than GET send no
    // body, so Content-Length: 0 is added for them.
    DevCloud::HttpResponse Call(const std::string& method, const std::string& call,
                                std::vector<std::string> headers = {}) const {
        headers.insert(headers.begin(), {"Content-Type: text/xml", "x-vant-token: " + token_,
                                         "x-vant-hostid: " + std::string(kHostId)});
        if (method != "GET") headers.push_back("Content-Length: 0");
        return dc_.Http(method, "/namespace/n.svc/" + call, headers);
    }
    json CallJson(const std::string& method, const std::string& call,
                  std::vector<std::string> headers = {}) const {
        return Parse(Call(method, call, std::move(headers)).body);
    }
    // A call starting with "/" is used as the full path; anything else is put under
    // /namespace/n.svc/. Extra headers follow the fixed ones.
    DevCloud::HttpResponse Post(const std::string& call, const std::string& body,
                                std::vector<std::string> extra = {}) const {
        std::vector<std::string> headers = {"Content-Type: application/xml; charset=utf-8",
                                            "x-vant-token: " + token_,
                                            "x-vant-hostid: " + std::string(kHostId)};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return dc_.Http("POST", call.rfind('/', 0) == 0 ? call : "/namespace/n.svc/" + call,
                        headers, body);
    }
    json PostJson(const std::string& call, const std::string& body,
                  std::vector<std::string> extra = {}) const {
        return Parse(Post(call, body, std::move(extra)).body);
    }
    // Listing of one folder page; path without its leading "/" and URL-encoded.
    json List(const std::string& alt, const std::string& marker = "") const {
        // key-marker is only sent when resuming a paged listing. For example, "" is sent as
        // "jsondir/" and "p" as "jsondir/p", while "keep" uses jsondir/altpath.
        std::vector<std::string> h = {"x-vant-altpath: " + alt, "x-vant-device: BrenquistTE"};
        if (!marker.empty()) h.push_back("key-marker: " + marker);
        // A path that encodes to at most two characters ("/" included) goes in the call path.
        return CallJson("GET", alt.size() <= 1 ? "jsondir/" + alt : "jsondir/altpath", h);
    }

    // Asks for a download session of one file; returns the answer.
    json DownloadSession(const std::string& alt) const {
        // The parsed answer holds the Url and Meta entries that Fetch needs.
        return CallJson("GET", "jsonsession/altpath",
                        {"x-vant-altpath: " + alt, "x-vant-device: BrenquistTE"});
    }
    // Fetches a download session's content with the "Meta" headers it asks for, then `extra`
    // (a resume's Range comes last, as the client sets it).
    DevCloud::HttpResponse Fetch(const json& session, std::vector<std::string> extra = {}) const {
        // Url is absolute and URL-encoded, but Http takes a path, so baseUrl is cut off the front;
        // this assumes the Url starts with it.
        std::vector<std::string> headers;
        for (const auto& m : session["Meta"])
            headers.push_back(m["name"].get<std::string>() + ": " + UrlDecode(m["value"]));
        headers.insert(headers.end(), extra.begin(), extra.end());
        return dc_.Http("GET", UrlDecode(session["Url"]).substr(dc_.baseUrl().size()), headers);
    }

private:
    // Held by reference, so the DevCloud must outlive the Session.
    const DevCloud& dc_;
    std::string token_;
};

// Keys of a listing's "Contents".
inline std::vector<std::string> Keys(const json& listing) {
    // Keys come in the order the service returned them, and the tests compare that order.
    std::vector<std::string> out;
    for (const auto& e : listing["Contents"]) out.push_back(e["key"]);
    return out;
}

}  // namespace devcloud_test
