// Storage back-ends of large uploads, as the hosted service offers them: the upload session names
// S3 multi-part, Azure block blobs or Swift large objects, and the client asks for a signed
// request for every step.
//
// S3 and Azure are real peers run beside the service (an S3-compatible server that checks SigV4
// presigned URLs, the Azure Blob emulator that checks service SAS signatures); the service signs
// every step with the peer's credentials, exactly as the hosted service signs for its storage,
// so the client talks to the peer directly. Once the client reports the change, the object is
// read back from the peer into the store. Swift is answered by the service itself: parts are
// objects of the account, and a manifest joins every object under its prefix in the order of
// the object names, as Swift does, so parts named out of order arrive scrambled.
//
// Configuration ("storage"):
//   "s3":    {"endpoint": "http://127.0.0.1:P", "bucket", "accessKey", "secretKey", "region"}
//   "azure": {"endpoint": "http://127.0.0.1:P", "account", "key" (base64), "container"}
//   "swiftContainer": name of the Swift container (default "vantrell")
//   "swiftAttachedStorage": true: Swift sessions say the file lies on attached storage
//   "commitOnReport": false: S3 and Azure objects stay on the peer (benchmarks)
// The back-end is chosen by the upload rules ("uploadMethods", by size, optionally per "user").
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "ServiceImpl.h"

namespace devcloud {
namespace {

// Container name used when "storage" names none: the Azure container, the S3 bucket and the
// container segment of Swift object URLs.
constexpr const char* kDefaultContainer = "vantrell";
constexpr const char* kAzureVersion = "2021-08-06";
// Lifetime of every signed address handed out: the S3 "X-Amz-Expires", the Azure "se" expiry and
// the Swift "temp_url_expires" are all this many seconds ahead of now.
constexpr int kSignedLifetimeSeconds = 3600;
// A session of a file smaller than this answers "ReportSizeChange" "true": a 1048576-byte file
// gets "true", a 1048577-byte file gets "false".
constexpr uint64_t kReportSizeLimit = 1048577;
// Largest part of a peer's answer kept in memory when it is not written to a file; size and hash
// still cover every byte.
constexpr size_t kIoChunk = 1 << 20;
// Whole-transfer limit of one peer request, so a peer that stops answering cannot hold the caller
// forever.
constexpr long kPeerTimeoutSeconds = 600;

// Lowercase hex of a byte run, two digits a byte, as SigV4 wants its hashes and signatures.
std::string Hex(const unsigned char* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Raw (binary) HMAC-SHA256 of data under key; both SigV4 key derivation and Azure SAS signatures
// chain through it.
std::string Hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

// Lowercase hex SHA-256 of data; SigV4 signs the hash of the canonical request, not the request
// itself.
std::string Sha256Hex(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
    return Hex(out, n);
}

// Formats a Unix time in UTC with strftime, so signatures do not depend on the local time zone.
std::string TimeText(int64_t t, const char* format) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    gmtime_r(&tt, &tmv);
    char buf[64];
    strftime(buf, sizeof buf, format, &tmv);
    return buf;
}

// RFC 3986 encoding (unreserved characters kept); "/" kept when keepSlash.
std::string Rfc3986(std::string_view text, bool keepSlash) {
    std::string out;
    char b[4];
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' ||
            (keepSlash && ch == '/')) {
            out.push_back(static_cast<char>(ch));
        } else {
            // Uppercase hex escapes, so "a b/c" with keepSlash becomes "a%20b/c" and without it
            // "a%20b%2Fc"; signer and URL must encode the same way or the peer's recomputed
            // signature differs.
            snprintf(b, sizeof b, "%%%02X", ch);
            out += b;
        }
    }
    return out;
}

// "http://host:port" -> "host:port" ("host" alone on the scheme's default port), as HTTP
// names the authority in "Host" and as S3 signatures cover it.
std::string HostOf(const std::string& endpoint) {
    // The scheme is the text before "://"; only "https" makes 443 the default port, anything else
    // makes it 80.
    const size_t scheme = endpoint.find("://");
    const bool tls = endpoint.compare(0, scheme, "https") == 0;
    std::string rest = endpoint.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    const size_t colon = rest.find(':');
    if (colon != std::string::npos && rest.substr(colon + 1) == (tls ? "443" : "80")) {
        rest.resize(colon);
    }
    return rest;
}

using Query = std::vector<std::pair<std::string, std::string>>;

// A SigV4 presigned URL (query authentication, only "host" signed, payload unsigned).
std::string S3Presign(const json& s3, const std::string& method, const std::string& key,
                      Query query, bool spoil) {
    // The signing date comes from the current time, so the URL works for kSignedLifetimeSeconds
    // from this call; region defaults to "us-east-1".
    const std::string endpoint = s3.value("endpoint", "");
    const std::string region = s3.value("region", "us-east-1");
    // With spoil the secret is altered, so the URL looks right but the peer refuses its signature;
    // the storage fault switches use this to make one step fail.
    const std::string secret = s3.value("secretKey", "") + (spoil ? "-wrong" : "");
    const int64_t now = NowSeconds();
    const std::string amzDate = TimeText(now, "%Y%m%dT%H%M%SZ");
    const std::string day = amzDate.substr(0, 8);
    const std::string scope = day + "/" + region + "/s3/aws4_request";
    // The authentication arguments join the caller's ones (such as "uploads" or "partNumber")
    // before sorting, because the canonical query must list every argument except the signature in
    // order.
    query.push_back({"X-Amz-Algorithm", "AWS4-HMAC-SHA256"});
    query.push_back({"X-Amz-Credential", s3.value("accessKey", "") + "/" + scope});
    query.push_back({"X-Amz-Date", amzDate});
    query.push_back({"X-Amz-Expires", std::to_string(kSignedLifetimeSeconds)});
    query.push_back({"X-Amz-SignedHeaders", "host"});
    // Sorted on the raw pairs, key first and then value; the same order is then used both in the
    // string that is signed and in the URL.
    std::sort(query.begin(), query.end());
    std::string canonicalQuery;
    for (const auto& [k, v] : query) {
        if (!canonicalQuery.empty()) canonicalQuery += "&";
        canonicalQuery += Rfc3986(k, false) + "=" + Rfc3986(v, false);
    }
    // Path-style address: "/<bucket>/<key>", with "/" inside the key kept; an empty key addresses
    // the bucket itself, as the bucket creation uses.
    std::string uri = "/";
    uri += s3.value("bucket", kDefaultContainer);
    if (!key.empty()) {
        uri += "/";
        uri += Rfc3986(key, true);
    }
    // Canonical request: method, URI, query, the one header line, a blank line, the signed header
    // names and the payload marker, so the body is never hashed.
    const std::string canonical = method + "\n" + uri + "\n" + canonicalQuery + "\nhost:" +
                                  HostOf(endpoint) + "\n\nhost\nUNSIGNED-PAYLOAD";
    const std::string toSign =
        "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + Sha256Hex(canonical);
    // The signing key is derived day, region, service, "aws4_request" in turn; changing any of
    // these lines' order breaks every signature.
    std::string signingKey = Hmac("AWS4" + secret, day);
    signingKey = Hmac(signingKey, region);
    signingKey = Hmac(signingKey, "s3");
    signingKey = Hmac(signingKey, "aws4_request");
    const std::string signature = Hmac(signingKey, toSign);
    // The signature is appended after the canonical query and is not itself part of what was
    // signed.
    return endpoint + uri + "?" + canonicalQuery + "&X-Amz-Signature=" +
           Hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
}

// The configured key is base64; a key that does not decode becomes empty, and spoil appends text
// so the SAS signature is refused.
std::string AzureKey(const json& az, bool spoil) {
    std::string key = Base64Decode(az.value("key", "")).value_or("");
    if (spoil) key += "-wrong";
    return key;
}

// A blob URL with a service SAS (sr=b) of the given permissions, before `extra` query arguments.
std::string AzureBlobUrl(const json& az, const std::string& blob, const std::string& permissions,
                         const std::string& extra, bool spoil) {
    // Defaults to the emulator's well-known account name when "account" is absent.
    const std::string account = az.value("account", "devstoreaccount1");
    const std::string container = az.value("container", kDefaultContainer);
    const std::string expiry =
        TimeText(NowSeconds() + kSignedLifetimeSeconds, "%Y-%m-%dT%H:%M:%SZ");
    // Permissions, start, expiry, resource, identifier, IP, protocol, version, resource type,
    // snapshot, encryption scope and the five response headers, one a line.
    const std::string toSign = permissions + "\n\n" + expiry + "\n/blob/" + account + "/" +
                               container + "/" + blob + "\n\n\n\n" + kAzureVersion +
                               "\nb\n\n\n\n\n\n\n";
    // Base64 of the HMAC over the string-to-sign; it is then percent-encoded below because base64
    // may hold "+", "/" and "=".
    const std::string sig = Base64(Hmac(AzureKey(az, spoil), toSign));
    // The caller's extra arguments (such as "comp=block&blockid=...") come before the SAS
    // arguments; they are not part of the string that is signed.
    return az.value("endpoint", "") + "/" + account + "/" + container + "/" + Rfc3986(blob, true) +
           "?" + extra + (extra.empty() ? "" : "&") + "sv=" + kAzureVersion +
           "&sr=b&sp=" + permissions + "&se=" + Rfc3986(expiry, false) +
           "&sig=" + Rfc3986(sig, false);
}

// An account SAS for the container calls.
std::string AzureContainerUrl(const json& az) {
    // Account SAS: unlike the blob SAS it signs the account name first and grants read, write,
    // delete, list, add and create on blob service, container and object resources.
    const std::string account = az.value("account", "devstoreaccount1");
    const std::string expiry =
        TimeText(NowSeconds() + kSignedLifetimeSeconds, "%Y-%m-%dT%H:%M:%SZ");
    // Empty lines are start time, IP range, protocol and the trailing fields; their number must
    // match what the emulator rebuilds.
    const std::string toSign =
        account + "\nrwdlac\nb\nsco\n\n" + expiry + "\n\n\n" + kAzureVersion + "\n\n";
    const std::string sig = Base64(Hmac(AzureKey(az, false), toSign));
    return az.value("endpoint", "") + "/" + account + "/" + az.value("container", kDefaultContainer) +
           "?restype=container&sv=" + kAzureVersion + "&ss=b&srt=sco&sp=rwdlac&se=" +
           Rfc3986(expiry, false) + "&sig=" + Rfc3986(sig, false);
}

// Result of PeerCall: status stays 0 when curl could not complete the request; body holds at most
// about kIoChunk bytes; size and sha256 cover the whole answer.
struct PeerReply {
    long status = 0;
    std::string body;
    uint64_t size = 0;
    std::string sha256;
};

// One request to a peer. With toFile, the body goes there (and is hashed) instead of `body`.
PeerReply PeerCall(const std::string& method, const std::string& url, const std::string& body,
                   const std::vector<std::string>& headers, const std::string& toFile = "") {
    // A failed curl_easy_init returns the empty reply with status 0, which callers treat like any
    // non-200 answer.
    PeerReply r;
    CURL* curl = curl_easy_init();
    if (!curl) return r;
    curl_slist* list = nullptr;
    // "Host" as the client sends it (with a port that is not the default one), which is what
    // the signatures cover.
    list = curl_slist_append(list, ("Host: " + HostOf(url)).c_str());
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // State of the write callback: where to count, hash and put the body; fd stays -1 when the
    // body goes to memory.
    struct Sink {
        PeerReply* reply;
        int fd;
        EVP_MD_CTX* md;
    } sink{&r, -1, EVP_MD_CTX_new()};
    EVP_DigestInit_ex(sink.md, EVP_sha256(), nullptr);
    if (!toFile.empty()) sink.fd = open(toFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    // A capture-less lambda turned into a plain function pointer, as libcurl's C callback needs;
    // returning a count other than bytes makes curl abort the transfer.
    auto write = +[](char* data, size_t size, size_t n, void* user) -> size_t {
        auto* s = static_cast<Sink*>(user);
        const size_t bytes = size * n;
        s->reply->size += bytes;
        EVP_DigestUpdate(s->md, data, bytes);
        if (s->fd >= 0) {
            size_t done = 0;
            while (done < bytes) {
                ssize_t w = ::write(s->fd, data + done, bytes - done);
                // A failed or zero write stops the download rather than leaving a short file that
                // looks complete.
                if (w <= 0) return 0;
                done += static_cast<size_t>(w);
            }
        } else if (s->reply->body.size() < kIoChunk) {
            s->reply->body.append(data, bytes);
        }
        return bytes;
    };
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // Timeouts without signals, which libcurl needs when several threads make requests.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kPeerTimeoutSeconds);
    // HEAD must not wait for a body that never comes.
    if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // PUT and POST send the given body with an explicit length, so an empty body is sent as zero
    // bytes.
    if (method == "PUT" || method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // The status is read only on a completed transfer; a timeout or refused connection keeps
    // status 0.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(sink.md, digest, &n);
    EVP_MD_CTX_free(sink.md);
    // The hash is finished whatever the outcome, so the digest context is always freed.
    r.sha256 = Hex(digest, n);
    if (sink.fd >= 0) close(sink.fd);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return r;
}

// Where an upload's object lives on the peers: "<owner><path>" without the leading "/".
std::string ObjectName(const std::string& owner, const std::string& path) {
    // Owner and path are joined with nothing between them, so owner "ann" and path "/docs/a.txt"
    // give "ann/docs/a.txt".
    return owner + path;
}

std::string StorageKey(const std::string& owner, const std::string& path) {
    // Lower-case "owner:path", so uploads to the same file that differ only in letter case share
    // one entry of storageUploads_.
    return Lower(owner + ":" + path);
}

// Keeps empty fields: "x;4096;" gives "x", "4096" and "", and an empty text gives one empty field.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t from = 0;
    while (true) {
        size_t at = text.find(sep, from);
        out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return out;
}

// Digits only, and at least one, so "" and "-1" both fail.
bool Numeric(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Rules are looked up first among those for this user, then among those for no user, and "single"
// is the answer when none fits.
std::string ServiceImpl::ChooseUploadMethod(const std::string& user, uint64_t size,
                                            const std::string& cap) {
    // The client's sessions for Swift parts and manifests offer versioned parts only.
    if (cap == "versionparts") return "swiftobject";
    // Among the matching rules the one with the largest minSize not above size wins; with equal
    // minSize the later rule wins. With rules at 0 ("single") and 10000000 ("s3multipart"), a
    // 20000000-byte file gets "s3multipart" and a 5000-byte file "single".
    auto pick = [&](bool own) -> std::optional<std::string> {
        std::optional<std::string> method;
        uint64_t best = 0;
        for (const auto& r : cfg_.uploadMethods) {
            // own: only rules naming this user; otherwise only rules naming no user.
            if (own ? r.user != user : !r.user.empty()) continue;
            if (r.minSize <= size && (!method || r.minSize >= best)) {
                best = r.minSize;
                method = r.method;
            }
        }
        return method;
    };
    // A user's own rule that fits always beats the general rules, even when a general rule has a
    // larger minSize.
    std::string method = pick(true).value_or(pick(false).value_or("single"));
    // A method the client does not offer for this file is not given.
    const char* needs = method == "filesvrmultipart" ? "filesvrmultipart"
                        : method == "s3multipart"    ? "s3multipart"
                        : method == "swiftmultipart" ? "swiftmultipart"
                        : method == "azuremultipart" ? "azurepart"
                                                     : nullptr;
    // A substring test on the capability list; Azure is offered when the client lists "azurepart".
    if (needs != nullptr && cap.find(needs) == std::string::npos) return "single";
    // Without its peer a back-end is not offered either.
    if ((method == "s3multipart" && !cfg_.storage.contains("s3")) ||
        (method == "azuremultipart" && !cfg_.storage.contains("azure"))) {
        return "single";
    }
    return method;
}

// "swiftobject" counts too: its session reply is built by StorageSessionReply like the three
// multi-part methods.
bool ServiceImpl::IsStorageMethod(const std::string& method) {
    return method == "s3multipart" || method == "azuremultipart" || method == "swiftmultipart" ||
           method == "swiftobject";
}

// A request is a part step either when it carries upload parameters or when its capability asks
// for a completion; an S3 abort carries its upload id in "x-vant-uploadpara" and so is caught by
// the first test.
bool ServiceImpl::IsPartStep(const http::Request& req) {
    return req.HasHeader("x-vant-uploadpara") ||
           req.Header("x-vant-uploadcap").find("partcomplete") != std::string::npos;
}

// Called under mu_.
void ServiceImpl::EnsureStorage() {
    // Caller holds mu_, so the peer requests below run under the lock and only once.
    const json& storage = cfg_.storage;
    // Nothing to create when neither peer is configured; storageReady_ is set after the calls
    // whatever the peers answered, so they are not repeated.
    if (storageReady_ || !(storage.contains("s3") || storage.contains("azure"))) return;
    // The bucket and the container exist before the first upload (409: they already do).
    if (storage.contains("s3")) {
        PeerCall("PUT", S3Presign(storage["s3"], "PUT", "", {}, false), "", {});
    }
    if (storage.contains("azure")) {
        PeerCall("PUT", AzureContainerUrl(storage["azure"]), "",
                 {std::string("x-ms-version: ") + kAzureVersion});
    }
    storageReady_ = true;
}

// Called under mu_.
void ServiceImpl::StorageSessionReply(Call& c, const std::string& method, const Target& t,
                                      const std::string& viewPath, uint64_t size) {
    // Caller holds mu_; storageFaults_ and storageUploads_ are changed here without further
    // locking.
    const json& storage = cfg_.storage;
    EnsureStorage();
    const std::string object = ObjectName(t.owner, t.path);
    json reply = {{"Success", true},
                  {"Method", "PUT"},
                  {"NextStep", method == "swiftobject" ? "" : method},
                  {"Para", json::array()},
                  {"Meta", json::array()},
                  {"NeedsReport", "true"},
                  {"ReportSizeChange", size < kReportSizeLimit ? "true" : "false"},
                  {"UploadVerStr", RandomHex(4)}};
    // Each use of a step name takes one from its count set through the test interface; the
    // signature is spoiled only while the count is above zero.
    auto spoil = [&](const char* step) {
        auto it = storageFaults_.find(step);
        if (it == storageFaults_.end() || it->second <= 0) return false;
        --it->second;
        return true;
    };
    // The upload is noted by lower-case owner:path, which PartStep and CommitStorageObject look up
    // later; a second session for the same file replaces the first.
    if (method == "s3multipart") {
        if (!storage.contains("s3")) return Fail(c, "NOT_SUPPORTED");
        storageUploads_[StorageKey(t.owner, t.path)] = {
            {"backend", "s3"}, {"object", object}, {"user", c.account->user}, {"size", size}};
        reply["Method"] = "POST";
        // POST with "?uploads" starts an S3 multi-part upload; the client gets the upload id from
        // the peer and passes it back in later part steps.
        reply["Url"] = UrlEncode(
            S3Presign(storage["s3"], "POST", object, {{"uploads", ""}}, spoil("init")));
    } else if (method == "azuremultipart") {
        // No Url is given: the session has no single address, and every block and the block list
        // are signed separately by PartStep.
        if (!storage.contains("azure")) return Fail(c, "NOT_SUPPORTED");
        // Every block gets its own signed request: the session itself has no address.
        storageUploads_[StorageKey(t.owner, t.path)] = {
            {"backend", "azure"}, {"object", object}, {"user", c.account->user}, {"size", size}};
    } else {
        // Swift: the object URL carries a temporary signature, as Swift's temporary URLs do.
        const std::string sig = RandomHex(16);
        // The random signature authorizes one PUT of this user's objects; SwiftObject checks that
        // it names the same user and then forgets it.
        swiftObjects_[sig] = c.account->user;
        if (method == "swiftmultipart" && storage.value("swiftAttachedStorage", false)) {
            reply["AttachedStorage"] = "true";
        }
        // The Swift URL points back at this service, under the user's account and the configured
        // container, followed by the path as the user sees it.
        reply["Url"] = UrlEncode(BaseUrl(c.req) + "/v1/AUTH_" + c.account->user + "/" +
                                 storage.value("swiftContainer", kDefaultContainer) + viewPath +
                                 "?temp_url_sig=" + sig + "&temp_url_expires=" +
                                 std::to_string(NowSeconds() + kSignedLifetimeSeconds));
    }
    Reply(c, reply);
}

// Signs the next request of an S3 or Azure upload begun by StorageSessionReply; the capability
// chooses the step and the parameters must match its form.
void ServiceImpl::PartStep(Call& c) {
    std::string path;
    std::string cap;
    // Each check answers the request itself when it fails, so returning is all that is left to do.
    if (!SignedIn(c, false) || !NoBody(c) || !HeaderPath(c, "x-vant-altpath", path) ||
        !Header(c, "x-vant-uploadcap", cap) ||
        !Ordered(c, {"x-vant-hostid", "x-vant-altpath", "x-vant-uploadcap", "x-vant-uploadpara",
                     "x-vant-uploadversion"})) {
        return;
    }
    // Only the Azure block-list completion goes without parameters; every other step's form is
    // checked below against para.
    const bool hasPara = c.req.HasHeader("x-vant-uploadpara");
    std::string para;
    if (hasPara && !Header(c, "x-vant-uploadpara", para)) return;
    // From here on the session table and the fault counters are shared, so the rest of the step
    // runs under mu_.
    std::lock_guard<std::mutex> lock(mu_);
    auto t = Resolve(*c.account, path);
    if (!t) return Fail(c, "NOT_FOUND");
    // A path without a session begun by StorageSessionReply is answered NOT_FOUND, including after
    // the object was committed and its entry removed.
    auto up = storageUploads_.find(StorageKey(t->owner, t->path));
    if (up == storageUploads_.end()) return Fail(c, "NOT_FOUND");
    const json& u = up->second;
    const std::string object = u.value("object", "");
    auto spoil = [&](const char* step) {
        auto it = storageFaults_.find(step);
        if (it == storageFaults_.end() || it->second <= 0) return false;
        --it->second;
        return true;
    };
    json reply = {{"Success", true}, {"Method", "PUT"}, {"Meta", json::array()}};
    // "3;5242880;abc" splits into part 3, length 5242880 and upload id "abc"; an empty para gives
    // one empty field.
    const std::vector<std::string> fields = Split(para, ';');
    if (u["backend"] == "s3" && cap == "s3multipart;versionparts") {
        // "part;length;upload id"
        if (fields.size() != 3 || !Numeric(fields[0]) || fields[0] == "0" ||
            !Numeric(fields[1]) || fields[2].empty()) {
            // Part numbers must be digits and not "0", since S3 parts start at 1; the length is
            // checked for form but is not signed, since only "host" is.
            Reject(c, "x-vant-uploadpara '" + para + "' is not 'part;length;upload id'");
            return;
        }
        reply["NextStep"] = "s3multipart-part";
        // The part URL is bound to the upload id and part number, so the client cannot reuse it
        // for another part.
        reply["Url"] = UrlEncode(S3Presign(cfg_.storage["s3"], "PUT", object,
                                           {{"partNumber", fields[0]}, {"uploadId", fields[2]}},
                                           spoil("part")));
    } else if (u["backend"] == "s3" && cap == "s3partcomplete;versionparts") {
        // The completion takes just the upload id, so any ";" means the client sent a part's
        // parameters instead.
        if (para.empty() || para.find(';') != std::string::npos) {
            Reject(c, "x-vant-uploadpara '" + para + "' is not an upload id");
            return;
        }
        reply["NextStep"] = "s3multipart-part";
        reply["Method"] = "POST";
        reply["Url"] = UrlEncode(
            S3Presign(cfg_.storage["s3"], "POST", object, {{"uploadId", para}}, spoil("complete")));
    } else if (u["backend"] == "s3" && cap == "s3partabort;versionparts") {
        // AbortMultipartUpload: the client gives up an upload and the storage drops its parts.
        if (para.empty() || para.find(';') != std::string::npos) {
            Reject(c, "x-vant-uploadpara '" + para + "' is not an upload id");
            return;
        }
        reply["NextStep"] = "s3multipart-part";
        reply["Method"] = "DELETE";
        // The abort signature is never spoiled: the storage fault switches name no step for it.
        reply["Url"] = UrlEncode(
            S3Presign(cfg_.storage["s3"], "DELETE", object, {{"uploadId", para}}, false));
    } else if (u["backend"] == "azure" && cap == "azurepart;versionparts") {
        // "URL-encoded block id;length;"
        auto id = fields.size() == 3 ? UrlDecode(fields[0]) : std::nullopt;
        // The block id is URL-decoded and then base64-decoded, and the raw id must be 8 bytes
        // long.
        auto raw = id ? Base64Decode(*id) : std::nullopt;
        // The third field must be empty, so "id;4096;" passes while "id;4096" (two fields) and
        // "id;4096;x" fail.
        if (!raw || raw->size() != 8 || !Numeric(fields[1]) || !fields[2].empty()) {
            Reject(c, "x-vant-uploadpara '" + para + "' is not 'block id;length;'");
            return;
        }
        reply["NextStep"] = "azuremultipart-part";
        reply["Meta"] = {{{"name", "x-ms-version"}, {"value", kAzureVersion}}};
        // The block id goes back into the URL percent-encoded; the blob SAS allows write only.
        reply["Url"] = UrlEncode(AzureBlobUrl(cfg_.storage["azure"], object, "w",
                                              "comp=block&blockid=" + Rfc3986(*id, false),
                                              spoil("part")));
    } else if (u["backend"] == "azure" && cap == "azure-partcomplete;versionparts" && !hasPara) {
        // The block list is committed with the same write permission; the client sends the list of
        // blocks in the body of that request.
        reply["NextStep"] = "azuremultipart-part";
        reply["Meta"] = {{{"name", "x-ms-version"}, {"value", kAzureVersion}}};
        reply["Url"] = UrlEncode(
            AzureBlobUrl(cfg_.storage["azure"], object, "w", "comp=blocklist", spoil("complete")));
    } else {
        // Any other capability, or a step of the other back-end, is refused as malformed rather
        // than failed.
        Reject(c, "x-vant-uploadcap '" + cap + "' is no step of this " +
                      u["backend"].get<std::string>() + " upload");
        return;
    }
    Reply(c, reply);
}

// Runs after the client reports the change; a path without a pending S3 or Azure upload is left as
// it is.
void ServiceImpl::CommitStorageObject(const Account& a, const std::string& path) {
    json u;
    std::string temp;
    {
        // The entry is taken out under the lock, so a second report for the same file finds
        // nothing and does nothing.
        std::lock_guard<std::mutex> lock(mu_);
        auto t = Resolve(a, path);
        if (!t) return;
        auto it = storageUploads_.find(StorageKey(t->owner, t->path));
        if (it == storageUploads_.end()) return;
        // The file is marked done without its content entering the store.
        if (!cfg_.storage.value("commitOnReport", true)) {
            // The object stays on the peer; the client's word that it completed is taken.
            storageUploads_.erase(it);
            NoteStorageDone(a.user, path);
            return;
        }
        u = it->second;
        storageUploads_.erase(it);
        // The temp path is taken under the lock; the download itself runs without it, since it can
        // last up to kPeerTimeoutSeconds.
        temp = store_.NewTempPath();
    }
    const std::string object = u.value("object", "");
    // The whole object is streamed into temp and hashed; only the byte count is used here.
    const PeerReply r =
        u["backend"] == "s3"
            ? PeerCall("GET", S3Presign(cfg_.storage["s3"], "GET", object, {}, false), "", {}, temp)
            : PeerCall("GET", AzureBlobUrl(cfg_.storage["azure"], object, "r", "", false), "",
                       {std::string("x-ms-version: ") + kAzureVersion}, temp);
    std::error_code ec;
    // Any answer but 200, including a failed connection (status 0), drops the temp file; the entry
    // is already gone, so a later report does not retry.
    if (r.status != 200) {
        // Nothing complete was stored: the file stays as it was.
        std::filesystem::remove(temp, ec);
        return;
    }
    // The report is marked done only when the store took the content; NoteStorageDone needs mu_.
    if (OpCommit(a, path, temp, r.size).empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        NoteStorageDone(a.user, path);
    }
}

// Answers a Swift PUT of an object or of a large object's manifest, authorized by a temp_url_sig
// handed out by StorageSessionReply.
void ServiceImpl::SwiftObject(Call& c, const http::BodyReader& r) {
    // /v1/AUTH_<user>/<container>/<object>?temp_url_sig=...&temp_url_expires=...
    const std::string& p = c.req.path;
    // "/v1/AUTH_ann/vantrell/docs/a.txt" leaves "ann/vantrell/docs/a.txt": user "ann", container
    // "vantrell", object "docs/a.txt".
    const std::string afterAuth = p.substr(std::string_view("/v1/AUTH_").size());
    const size_t userEnd = afterAuth.find('/');
    const size_t containerEnd = userEnd == std::string::npos ? std::string::npos
                                                             : afterAuth.find('/', userEnd + 1);
    // Only PUT is taken, and the path needs both a user and a container segment before the object
    // name.
    if (c.req.method != "PUT" || p.rfind("/v1/AUTH_", 0) != 0 || containerEnd == std::string::npos) {
        Reject(c, "not a Swift object request: " + c.req.method + " " + p);
        return;
    }
    const std::string user = afterAuth.substr(0, userEnd);
    const auto object = UrlDecode(afterAuth.substr(containerEnd + 1));
    const std::string container = afterAuth.substr(userEnd + 1, containerEnd - userEnd - 1);
    std::string lengthText;
    // A name that does not URL-decode, or a missing Content-Length, is answered by those checks.
    if (!object || !Header(c, "Content-Length", lengthText)) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The signature must exist and belong to the user in the path; the expiry argument is not
        // consulted here.
        auto it = swiftObjects_.find(c.req.Param("temp_url_sig"));
        if (it == swiftObjects_.end() || it->second != user) {
            c.res.status = 401;
            c.res.SetContent("temp_url_sig invalid", "text/plain");
            return;
        }
        // Each signature is good for one object: a retry of the same PUT needs a new session.
        swiftObjects_.erase(it);
        // The account comes from the URL, since Swift requests carry no sign-in.
        c.account = FindAccount(cfg_, user);
    }
    if (!c.account) return Fail(c, "NOT_FOUND");
    const std::string viewPath = "/" + *object;
    // Digits are not checked, so a length text that is not a number becomes 0.
    const uint64_t length = std::strtoull(lengthText.c_str(), nullptr, 10);
    std::string temp;
    {
        std::lock_guard<std::mutex> lock(mu_);
        temp = store_.NewTempPath();
    }
    std::error_code ec;
    // A manifest is an empty object whose header tells which part objects make up the file.
    if (c.req.HasHeader("X-Object-Manifest")) {
        if (length != 0) {
            Reject(c, "a manifest carries no content");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The "manifest" fault refuses that many manifests with 503 before anything is joined.
            auto f = storageFaults_.find("manifest");
            if (f != storageFaults_.end() && f->second > 0) {
                --f->second;
                c.res.status = 503;
                c.res.SetContent("manifest refused", "text/plain");
                return;
            }
        }
        // "<container>/<prefix>": every object whose name begins with the prefix, joined in
        // the order of the names (byte order), whatever the order they were sent in.
        const std::string manifest = c.req.Header("X-Object-Manifest");
        // The manifest must name the same container as the URL it was sent to.
        const size_t slash = manifest.find('/');
        if (slash == std::string::npos || manifest.substr(0, slash) != container) {
            Reject(c, "X-Object-Manifest '" + manifest + "' names another container");
            return;
        }
        // "vantrell/docs/a.txt.part" gives prefix "/docs/a.txt.part" and folder "/docs"; the parts
        // are the files of that folder whose full path starts with the prefix.
        const std::string prefix = "/" + manifest.substr(slash + 1);
        const std::string folder = prefix.substr(0, std::max<size_t>(prefix.rfind('/'), 1));
        std::vector<Item> parts;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto t = Resolve(*c.account, folder);
            if (t) {
                // Only one folder is searched: parts in subfolders of it are not joined.
                for (auto& it : store_.Children(t->owner, t->path)) {
                    const std::string name = folder + "/" + it.name;
                    if (!it.folder && name.rfind(prefix, 0) == 0) parts.push_back(it);
                }
            }
        }
        // Byte order of the names: "p10" sorts before "p2", so parts numbered without leading
        // zeros join out of order, as Swift would join them.
        std::sort(parts.begin(), parts.end(),
                  [](const Item& a, const Item& b) { return a.name < b.name; });
        uint64_t size = 0;
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            for (const auto& it : parts) {
                // Parts without a content id are empty files and add no bytes.
                if (it.content.empty()) continue;
                std::ifstream in(store_.ContentPath(it.content), std::ios::binary);
                out << in.rdbuf();
                size += it.size;
            }
        }
        std::string err = OpCommit(*c.account, viewPath, temp, size);
        if (!err.empty()) return Fail(c, err);
        {
            std::lock_guard<std::mutex> lock(mu_);
            NoteStorageDone(c.account->user, viewPath);
        }
        c.res.status = 201;
        c.res.SetContent("", "text/plain");
        return;
    }
    // A plain object: the body is streamed into temp and counted; the writer returns false to stop
    // reading when a write fails.
    uint64_t got = 0;
    bool ok = false;
    {
        int fd = open(temp.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ok = fd >= 0 && r([&](const char* d, size_t n) {
                 got += n;
                 size_t done = 0;
                 while (done < n) {
                     ssize_t w = ::write(fd, d + done, n - done);
                     if (w <= 0) return false;
                     done += static_cast<size_t>(w);
                 }
                 return true;
             });
        if (fd >= 0) close(fd);
    }
    // Any failed write or a byte count other than Content-Length drops the object and its temp
    // file.
    if (!ok || got != length) {
        std::filesystem::remove(temp, ec);
        Reject(c, "object body shorter than its Content-Length");
        return;
    }
    // The object becomes the file at the user's view path; the container name is not part of that
    // path.
    std::string err = OpCommit(*c.account, viewPath, temp, got);
    if (!err.empty()) return Fail(c, err);
    {
        std::lock_guard<std::mutex> lock(mu_);
        NoteStorageDone(c.account->user, viewPath);
    }
    c.res.status = 201;
    c.res.SetContent("", "text/plain");
}

// Test calls of the storage back-ends; true once the call is answered, false to let the caller try
// its other test calls.
bool ServiceImpl::StorageTestApi(Call& c, const std::string& op) {
    const std::string& m = c.req.method;
    // POST {"step": name, "count": n} sets how many next signatures of that step are spoiled
    // ("init", "part", "complete" or "manifest"); a new call replaces the count instead of adding
    // to it.
    if (op == "storagefault" && m == "POST") {
        json body = json::parse(c.req.body, nullptr, false);
        if (body.is_discarded() || !body.contains("step")) {
            Reply(c, {{"ok", false}, {"error", "step missing"}}, 400);
            return true;
        }
        std::lock_guard<std::mutex> lock(mu_);
        // count defaults to 1; a count of 0 or below turns the fault off, since spoil only acts on
        // counts above zero.
        storageFaults_[body["step"].get<std::string>()] = body.value("count", 1);
        Reply(c, {{"ok", true}});
        return true;
    }
    // These look at an object as the peer holds it, named by user, path and backend parameters.
    if ((op == "peerobject" || op == "peerblocks" || op == "peersign") && m == "GET") {
        const Account* a = FindAccount(cfg_, c.req.Param("user"));
        if (!a) {
            Reply(c, {{"ok", false}, {"error", "no such account"}}, 400);
            return true;
        }
        std::string object;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A path that does not resolve leaves object empty.
            auto t = Resolve(*a, c.req.Param("path"));
            if (t) object = ObjectName(t->owner, t->path);
        }
        const std::string backend = c.req.Param("backend");
        const json& storage = cfg_.storage;
        // peersign only signs; nothing is sent to the peer besides making sure the bucket and
        // container exist.
        if (op == "peersign") {
            // A signed single-request PUT of the whole object (for comparisons).
            std::string url;
            {
                std::lock_guard<std::mutex> lock(mu_);
                EnsureStorage();
            }
            if (backend == "s3" && storage.contains("s3")) {
                url = S3Presign(storage["s3"], "PUT", object, {}, false);
            } else if (backend == "azure" && storage.contains("azure")) {
                url = AzureBlobUrl(storage["azure"], object, "cw", "", false);
            }
            // "ok" is false when the backend is unknown or not configured; "host" is what the
            // signature covered.
            Reply(c, {{"ok", !url.empty()}, {"url", url}, {"host", HostOf(url)}});
            return true;
        }
        PeerReply r;
        if (backend == "s3" && storage.contains("s3")) {
            r = PeerCall("GET", S3Presign(storage["s3"], "GET", object, {}, false), "", {});
        } else if (backend == "azure" && storage.contains("azure")) {
            // For Azure, peerblocks asks for the list of committed and uncommitted blocks instead
            // of the blob.
            const std::string extra = op == "peerblocks" ? "comp=blocklist&blocklisttype=all" : "";
            r = PeerCall("GET", AzureBlobUrl(storage["azure"], object, "r", extra, false), "",
                         {std::string("x-ms-version: ") + kAzureVersion});
        } else {
            Reply(c, {{"ok", false}, {"error", "no such peer"}}, 400);
            return true;
        }
        // "exists" is true only on 200; a missing object or an unreachable peer gives false.
        json out = {{"ok", true}, {"status", r.status}, {"exists", r.status == 200}};
        // The XML is the kept body, so it is cut near kIoChunk; size and sha256 instead cover the
        // whole object.
        if (op == "peerblocks") {
            out["xml"] = r.body;
        } else {
            out["size"] = r.size;
            out["sha256"] = r.sha256;
        }
        Reply(c, out);
        return true;
    }
    return false;
}

}  // namespace devcloud
