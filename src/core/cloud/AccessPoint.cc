/*
 * Turns the user's access-point text into host, port and TLS flag. It refuses a scheme other than
 * http or https, a user name or password in the URL, a missing host, and plain http to a
 * non-loopback host unless allowed. Two process-wide atomic flags hold the user's insecure-HTTP
 * choice and the current session's TLS rule. VTCloud_AddressSecureEnough reads the session flag to
 * vet each address the service hands out, so that flag must be set at sign-in before those checks
 * run.
 */
#include "core/cloud/AccessPoint.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/trace/Trace.h"

namespace {
constexpr unsigned long kHttpsPort = 443;
constexpr unsigned long kHttpPort = 80;
constexpr unsigned char kLoopbackNet = 127;
// Longest part of a refused address written to the trace.
constexpr size_t kTracedUrlLength = 200;

std::atomic<bool> gAllowInsecureHttp{false};
std::atomic<bool> gSessionNeedsTls{false};

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL; empty when it is absent.
std::string Part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    // A failed lookup and a null text both give the empty string, so callers cannot tell an absent
    // part from an error.
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
    std::string value(text);
    curl_free(text);
    return value;
}

// Returns false so that a check can end with return Refuse(...); why may be null.
bool Refuse(std::string* why, const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
}
}  // namespace

bool VTCloud_IsLoopbackHost(std::string_view host) {
    std::string name(host);
    // Strips the brackets an IPv6 host carries in a URL, so "[::1]" is parsed as ::1.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    if (strcasecmp(name.c_str(), "localhost") == 0) return true;
    unsigned char v4[sizeof(in_addr)];
    if (inet_pton(AF_INET, name.c_str(), v4) == 1) return v4[0] == kLoopbackNet;
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool VTCloud_ParseAccessPoint(std::string_view text, bool allowInsecureHttp, VTAccessPoint* out,
                              std::string* why) {
    const std::string given(text);
    UrlPtr url(curl_url());
    if (!url) return Refuse(why, "out of memory");
    // No scheme guessing: "https//host" or a bare host name must not turn into plain HTTP.
    const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, given.c_str(), 0);
    if (rc != CURLUE_OK) {
        return Refuse(why, "not a URL (" + std::string(curl_url_strerror(rc)) +
                               "); write it as https://host[:port]");
    }
    const std::string scheme = Part(url.get(), CURLUPART_SCHEME);
    if (strcasecmp(scheme.c_str(), "https") != 0 && strcasecmp(scheme.c_str(), "http") != 0) {
        return Refuse(why, "the scheme \"" + scheme + "\" is not https");
    }
    if (!Part(url.get(), CURLUPART_USER).empty() || !Part(url.get(), CURLUPART_PASSWORD).empty()) {
        return Refuse(why, "a user name or password inside the URL is not accepted");
    }
    const std::string host = Part(url.get(), CURLUPART_HOST);
    if (host.empty()) return Refuse(why, "the URL names no host");
    const bool ssl = strcasecmp(scheme.c_str(), "https") == 0;
    if (!ssl && !allowInsecureHttp && !VTCloud_IsLoopbackHost(host)) {
        return Refuse(why,
                      "plain http:// would send the password in clear; use https:// (or "
                      "--allow-insecure-http on a network you trust)");
    }
    const std::string port = Part(url.get(), CURLUPART_PORT);
    VTAccessPoint ap;
    ap.host = host;
    ap.ssl = ssl;
    ap.port = port.empty() ? (ssl ? kHttpsPort : kHttpPort) : strtoul(port.c_str(), nullptr, 10);
    // A null out lets a caller only validate the text.
    if (out != nullptr) *out = ap;
    return true;
}

void VTCloud_SetAllowInsecureHttp(bool allow) {
    gAllowInsecureHttp.store(allow);
}

bool VTCloud_AllowInsecureHttp() {
    return gAllowInsecureHttp.load();
}

void VTCloud_SetSessionNeedsTls(bool needsTls) {
    gSessionNeedsTls.store(needsTls);
}

bool VTCloud_SessionNeedsTls() {
    return gSessionNeedsTls.load();
}

bool VTCloud_AddressSecureEnough(std::string_view url) {
    if (!gSessionNeedsTls.load()) return true;
    constexpr std::string_view kHttps = "https://";
    if (url.size() >= kHttps.size() && strncasecmp(url.data(), kHttps.data(), kHttps.size()) == 0) {
        return true;
    }
    TracePrintf(1, "[Sysctrl]refused an address less secure than the access point: %.*s\n",
                static_cast<int>(std::min(url.size(), kTracedUrlLength)), url.data());
    return false;
}
