/*
 * Runs the dev service. Start opens the store, makes sure each team folder exists in its owner's
 * space, and creates a self-signed certificate when TLS is on. It then binds an HTTP server whose
 * request handler is Dispatch. Dispatch sends test-interface calls, from loopback peers only, to
 * TestApi. Every other request is recorded in a capped deque, gets any injected or chaos fault
 * applied, and is routed by path to a handler; handlers validate input through Header, Ordered,
 * HeaderPath, SignedIn and Envelope. mu_ guards the records, faults and store reads, and Stop sets
 * stopping_ and wakes waiters before stopping the server.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "Chaos.h"
#include "ServiceImpl.h"

namespace devcloud {
namespace {

// At most this many request records are kept. Begin drops the oldest once the deque grows past it,
// so an old sequence number may no longer have a record.
constexpr size_t kRecordCap = 20000;
// Only the first 64 KiB of a body is kept in a record, for buffered and streamed bodies alike;
// bodySize still holds the full length.
constexpr size_t kRecordBodyCap = 64 * 1024;
// Sleep checks stopping_ at this interval, so Stop cuts a delay fault short within about one step.
constexpr int kSleepStepMs = 20;
// A generated certificate stays valid for 3650 days from creation.
constexpr int kCertDays = 3650;

bool IsLoopback(const std::string& addr) {
    return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

// Writes a fresh self-signed certificate for localhost and 127.0.0.1 unless one exists.
std::string EnsureCertificate(const std::string& cert, const std::string& key) {
    // An existing pair is reused as is. If only one of the two files exists, both are generated
    // and written again.
    if (std::filesystem::exists(cert) && std::filesystem::exists(key)) return "";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    std::string err;
    // Failures collect in err, and each later stage runs only while err is still empty. The key
    // and certificate are freed at the end on every path.
    if (!pkey || !x) err = "cannot create a key";
    if (err.empty()) {
        // The serial is the current time in seconds, so certificates made in different seconds get
        // different serials.
        ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(NowSeconds()));
        // Backdated by an hour so a client whose clock is slightly behind still finds the
        // certificate valid.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 60L * 60 * 24 * kCertDays);
        // Version value 2 means X.509 v3, which the subject alternative name extension needs.
        X509_set_version(x, 2);
        X509_set_pubkey(x, pkey);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Issuer equals subject, so the certificate is self-signed.
        X509_set_issuer_name(x, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // Both issuer and subject in the extension context are x itself, matching a self-signed
        // certificate.
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                                  "DNS:localhost,IP:127.0.0.1,IP:::1");
        // If the extension can't be built, the certificate is still signed and written without it.
        if (ext) {
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        if (!X509_sign(x, pkey, EVP_sha256())) err = "cannot sign the certificate";
    }
    if (err.empty()) {
        // The key is written first. A failure there is recorded, but the certificate is still
        // attempted, and a later failure's text replaces the earlier one in err.
        FILE* f = fopen(key.c_str(), "wb");
        if (!f || !PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr)) {
            err = "cannot write " + key;
        }
        if (f) fclose(f);
        f = fopen(cert.c_str(), "wb");
        if (!f || !PEM_write_X509(f, x)) err = "cannot write " + cert;
        if (f) fclose(f);
    }
    // OpenSSL's free functions accept null, so cleanup is safe even when creation failed.
    X509_free(x);
    EVP_PKEY_free(pkey);
    return err;
}

}  // namespace

// Lowers byte by byte with std::tolower. The unsigned char cast keeps bytes above 127 from
// reaching tolower as negative values.
std::string Lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Case-insensitive prefix test through IEquals; for example "/Team/A" starts with "/team".
bool IStartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

// Avoids a doubled slash at the root: ("/", "a") gives "/a", while ("/x", "a") gives "/x/a".
std::string JoinPath(const std::string& folder, const std::string& leaf) {
    return folder == "/" ? "/" + leaf : folder + "/" + leaf;
}

// Must succeed before Run or Port are used. Returns an error text, or an empty text on success.
std::string ServiceImpl::Start() {
    std::string err = store_.Open(opts_.dataDir);
    if (!err.empty()) return err;
    // Chaos learns the data folder before any request can arrive.
    Chaos::Instance().SetDataDir(opts_.dataDir);
    // Team folders and shared items must exist in their owners' spaces.
    for (const auto& a : cfg_.accounts) {
        for (const auto& tf : a.teamFolders) store_.EnsureFolders(tf.owner, tf.path, 1);
    }
    std::string cert;
    std::string key;
    if (opts_.tls) {
        // Certificate and key live in the data folder, so a generated pair is reused across
        // restarts.
        cert = opts_.dataDir + "/tls-cert.pem";
        key = opts_.dataDir + "/tls-key.pem";
        err = EnsureCertificate(cert, key);
        if (!err.empty()) return err;
    }
    // The first callback handles every request. The second picks the paths whose bodies are
    // streamed; Dispatch treats a null reader as a buffered body.
    svr_ = std::make_unique<http::Server>(
        [this](const http::Request& req, http::Response& res, const http::BodyReader* reader) {
            Dispatch(req, res, reader);
        },
        [](const http::Request& req) {
            // Content uploads are streamed to their files; everything else is small.
            const std::string& p = req.path;
            return p.rfind("/upload/", 0) == 0 || p.rfind("/filesvr/", 0) == 0 ||
                   p.rfind("/changelog/", 0) == 0 || p == "/storage/u.svc/part.up" ||
                   p.rfind("/v1/", 0) == 0;
        });
    // When TLS is off, cert and key are empty texts.
    err = svr_->Listen(opts_.host, opts_.port, cert, key);
    if (!err.empty()) return err;
    // The bound port is read back because opts_.port defaults to 0, which lets the system choose a
    // free port.
    port_ = svr_->Port();
    return "";
}

// Blocks serving requests until Stop is called.
void ServiceImpl::Run() {
    svr_->Run();
}

void ServiceImpl::Stop() {
    // stopping_ is set first so that a Sleep in progress, or a waiter woken below, sees it and
    // gives up.
    stopping_ = true;
    {
        // Notifying while holding mu_ means a thread that has checked stopping_ but not yet
        // started waiting on cv_ can't miss this wakeup.
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
    }
    if (svr_) svr_->Stop();
}

// Appends a record of the request and returns its sequence number, which Finish and Reject later
// use to find it. With keepBody the buffered body is copied up to kRecordBodyCap. For a streamed
// body only the declared Content-Length is noted here; the tee in Dispatch captures the bytes
// later.
int64_t ServiceImpl::Begin(const http::Request& req, bool keepBody) {
    Record r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    r.headers = req.fields;
    r.ts = NowSeconds();
    if (keepBody) {
        r.bodySize = req.body.size();
        r.body = req.body.substr(0, kRecordBodyCap);
    } else if (req.HasHeader("Content-Length")) {
        // strtoull yields 0 for a non-numeric length.
        r.bodySize = std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
    }
    // The record is built outside the lock; only numbering and insertion are locked.
    std::lock_guard<std::mutex> lock(mu_);
    r.seq = nextSeq_++;
    records_.push_back(std::move(r));
    // Sequence numbers stay contiguous from the front, so a record's index is its seq minus
    // front().seq.
    if (records_.size() > kRecordCap) records_.pop_front();
    return records_.back().seq;
}

void ServiceImpl::Finish(Call& c) {
    std::lock_guard<std::mutex> lock(mu_);
    // Skips a record already evicted, whose seq is below the front. Example: with front seq 100,
    // c.rec 103 is at index 3.
    if (records_.empty() || c.rec < records_.front().seq) return;
    Record& r = records_[static_cast<size_t>(c.rec - records_.front().seq)];
    // A dropped connection is recorded with status 0.
    r.status = c.res.drop ? 0 : c.res.status;
    if (c.account) r.user = c.account->user;
    // The streamed body captured by the tee replaces the record's body.
    if (!c.rawBody.empty()) r.body = std::move(c.rawBody);
}

// Explicit faults are checked in list order, and the first whose path prefix, method and required
// header all match is used. An empty method or header matches anything, and the method compares
// case-insensitively. Each use decrements the fault's count and removes it at zero. Only when none
// match is a chaos fault drawn.
std::optional<Fault> ServiceImpl::TakeFault(const http::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (req.path.rfind(it->prefix, 0) != 0) continue;
        if (!it->method.empty() && !IEquals(it->method, req.method)) continue;
        if (!it->header.empty() && !req.HasHeader(it->header)) continue;
        // Copied before erasing, because erase invalidates it.
        Fault f = *it;
        if (--it->count <= 0) faults_.erase(it);
        return f;
    }
    return Chaos::Instance().Draw(req);
}

// Waits in kSleepStepMs steps and returns false as soon as stopping_ is set; true means the full
// time passed. Example: 50 ms sleeps in three 20 ms steps.
bool ServiceImpl::Sleep(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kSleepStepMs));
    }
    return !stopping_;
}

// Only a truncate fault sets truncateAt. It runs after the handler, so the reply is built in full
// first.
void ServiceImpl::ApplyTruncate(Call& c) {
    if (c.fault && c.fault->kind == "truncate") c.res.truncateAt = c.fault->bytes;
}

void ServiceImpl::Dispatch(const http::Request& req, http::Response& res,
                           const http::BodyReader* rawReader) {
    Call c{req, res};
    if (req.path.rfind(kTestPrefix, 0) == 0) {
        // The test interface answers only loopback peers; others get a bare 403. Test calls are
        // never recorded.
        if (!IsLoopback(req.remoteAddr)) {
            res.status = 403;
            return;
        }
        TestApi(c);
        return;
    }
    // A streamed body hasn't been read yet, so only buffered requests keep their body at this
    // point.
    c.rec = Begin(req, rawReader == nullptr);
    // The record keeps the first bytes of a streamed body as they are read.
    http::BodyReader tee;
    const http::BodyReader* reader = nullptr;
    if (rawReader) {
        // The tee wraps the raw reader. Each chunk is appended to c.rawBody until kRecordBodyCap
        // bytes are held, then passed unchanged to the handler's sink. The sink's return value
        // goes back to the raw reader.
        tee = [&c, rawReader](const http::Sink& sink) {
            return (*rawReader)([&c, &sink](const char* d, size_t n) {
                if (c.rawBody.size() < kRecordBodyCap)
                    c.rawBody.append(d, std::min(n, kRecordBodyCap - c.rawBody.size()));
                return sink(d, n);
            });
        };
        reader = &tee;
    }
    // Chunked-upload attempts are noted before a fault is taken, so a faulted attempt still
    // counts.
    if (req.path == "/storage/u.svc/beginuploadsession") NoteChunkedAttempt(c);
    c.fault = TakeFault(req);
    // The chosen fault kind, or an empty text, is published to Chaos for the rest of this call.
    Chaos::SetCallFault(c.fault ? c.fault->kind : "");
    if (c.fault) {
        const std::string& kind = c.fault->kind;
        // A delay pauses and then handles the call normally. If Stop cuts the sleep short, the
        // request returns without Finish.
        if (kind == "delay" && !Sleep(c.fault->delayMs)) return;
        if (kind == "status") {
            // A status fault answers with the fault's status and reason, and the handler never
            // runs.
            Reply(c, {{"Success", false}, {"Reason", c.fault->reason}}, c.fault->status);
            Finish(c);
            return;
        }
        if (kind == "empty") {
            // A failed answer that still says 200: no body at all.
            res.status = 200;
            res.SetContent("", "application/json");
            Finish(c);
            return;
        }
        if (kind == "drop") {
            // The response is marked to be dropped, and Finish records it with status 0.
            res.drop = true;
            Finish(c);
            return;
        }
    }
    const std::string& p = req.path;
    if (p == "/portal/strings_mac.aspx" && req.method == "GET") {
        UiStrings(c);
    } else if (p.rfind(kNsPrefix, 0) == 0) {
        Namespace(c, p.substr(std::string_view(kNsPrefix).size()), reader);
    } else if (p.rfind(kStoragePrefix, 0) == 0) {
        std::string name = p.substr(std::string_view(kStoragePrefix).size());
        if (name == "beginuploadsession" && req.method == "POST") {
            BeginStorageSession(c);
        } else if (name == "enduploadsession" && req.method == "POST") {
            EndStorageSession(c);
        } else if (name == "part.up" && req.method == "PUT" && reader) {
            PartUp(c, *reader);
        } else {
            Reject(c, "unknown storage call " + req.method + " " + name);
        }
    } else if (p.rfind("/update/", 0) == 0) {
        UpdatePackage(c);
    } else if (p.rfind("/content/", 0) == 0 && req.method == "GET") {
        Content(c);
    } else if (reader && p.rfind("/upload/", 0) == 0) {
        UploadBody(c, *reader, "upload");
    } else if (reader && p.rfind("/filesvr/", 0) == 0) {
        UploadBody(c, *reader, "filesvr");
    } else if (reader && p.rfind("/changelog/", 0) == 0) {
        UploadBody(c, *reader, "changelog");
    } else if (reader && p.rfind("/v1/", 0) == 0) {
        SwiftObject(c, *reader);
    } else {
        // Reject replies 400, and the status is then changed to 404 for unknown paths.
        Reject(c, "unknown path " + req.method + " " + p);
        res.status = 404;
    }
    // Truncation and recording run after every handler, whether it replied or rejected.
    ApplyTruncate(c);
    Finish(c);
}

// Splits the call into a name, up to the first '/', and the rest, then checks the alt-path
// addressing before routing by method and name. Example: "jsondir/altpath" gives name "jsondir"
// and rest "/altpath".
void ServiceImpl::Namespace(Call& c, const std::string& call, const http::BodyReader*) {
    std::string name = call.substr(0, call.find('/'));
    std::string rest = call.size() > name.size() ? call.substr(name.size()) : "";
    const std::string& m = c.req.method;
    auto is = [&](const char* method, const char* n) { return m == method && name == n; };
    // Calls that carry a path in a header are addressed as "<call>/altpath"; a listing of a
    // path that encodes to at most two characters puts that path there instead.
    static const char* const kAltPathCalls[] = {"jsondir",   "jsonfileinfo", "jsonsession",
                                                "jsonfile",  "jsonmove",     "jsonmovefolderfiles",
                                                "jsonrename"};
    for (const char* n : kAltPathCalls) {
        if (name != n) continue;
        std::string alt = c.req.Header("x-vant-altpath");
        // For a GET listing whose altpath header is empty or one byte long, the rest must carry
        // the header itself. Header "a" wants "jsondir/a", and an empty header wants "jsondir/".
        bool shortForm = name == "jsondir" && m == "GET" && alt.size() <= 1;
        std::string want = shortForm ? "/" + alt : "/altpath";
        if (rest != want) {
            Reject(c, "call path '" + call + "' should end in '" + want + "'");
            return;
        }
    }
    if (m == "POST" && (name == "jsonlogin" || name == "jsontokenlogin" ||
                        name == "jsonsecondstepauth" || name == "jsonclientweblogin")) {
        Login(c, name);
    } else if (is("POST", "getbrandingsettings")) {
        // Branding is told whether the caller sent no token.
        Branding(c, !c.req.HasHeader("x-vant-token"));
    } else if (is("GET", "getgrouppolicy")) {
        GroupPolicy(c);
    } else if (is("GET", "jsondir")) {
        ListDir(c);
    } else if ((m == "PUT" || m == "DELETE") && name == "jsondir") {
        DirOp(c);
    } else if (is("GET", "jsonfileinfo")) {
        FileInfo(c);
    } else if (is("GET", "jsonsession")) {
        DownloadSessionCall(c);
    } else if (is("PUT", "jsonsession")) {
        // A PUT session is either a part step or a whole upload session, as IsPartStep decides
        // from the request.
        IsPartStep(c.req) ? PartStep(c) : UploadSessionCall(c);
    } else if (is("DELETE", "jsonfile")) {
        FileDelete(c);
    } else if (is("PUT", "jsonmove")) {
        Move(c, false);
    } else if (is("PUT", "jsonmovefolderfiles")) {
        Move(c, true);
    } else if (is("PUT", "jsonrename")) {
        Rename(c);
    } else if (is("POST", "jsonsetlastmodified")) {
        SetLastModified(c);
    } else if (is("POST", "enablefilepubliclink")) {
        PublicLink(c);
    } else if (is("POST", "getwebappticket")) {
        WebAppTicket(c);
    } else if (is("POST", "jsonaddstorage")) {
        AddStorage(c);
    } else if (is("POST", "jsonremovestorage")) {
        RemoveStorage(c);
    } else if (is("POST", "jsonlockfileex")) {
        LockFile(c, false);
    } else if (is("POST", "jsonunlockfileex")) {
        LockFile(c, true);
    } else if (is("GET", "pollsysstatus")) {
        PollStatus(c);
    } else if (is("POST", "noderequest")) {
        NodeRequest(c);
    } else if (is("POST", "noderesponse")) {
        NodeResponse(c);
    } else if (is("POST", "jsoncheckupdate")) {
        CheckUpdate(c);
    } else if (is("POST", "reportchange")) {
        Report(c, false);
    } else if (is("POST", "firechangenotification")) {
        Report(c, true);
    } else {
        Reject(c, "unknown call " + m + " " + name);
        c.res.status = 404;
    }
}

void ServiceImpl::Reply(Call& c, const json& j, int status) {
    c.res.status = status;
    c.res.SetContent(j.dump(), "application/json; charset=utf-8");
    c.replied = true;
}

// Adds Success false and the Reason to extra, overriding fields of the same names, and replies
// with Reply's default status.
void ServiceImpl::Fail(Call& c, const std::string& reason, json extra) {
    extra["Success"] = false;
    extra["Reason"] = reason;
    Reply(c, extra);
}

// Notes the reason in the request's record if it is still kept, then answers 400 with a
// MALFORMED_REQUEST reason. Always returns false, so validators can return its result directly.
bool ServiceImpl::Reject(Call& c, const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!records_.empty() && c.rec >= records_.front().seq) {
            records_[static_cast<size_t>(c.rec - records_.front().seq)].rejected = what;
        }
    }
    Reply(c, {{"Success", false}, {"Reason", "MALFORMED_REQUEST: " + what}}, 400);
    return false;
}

// Requires exactly one occurrence of the header. Example: two x-vant-token lines give "header
// x-vant-token sent 2 times".
bool ServiceImpl::Header(Call& c, const char* name, std::string& out) {
    size_t n = c.req.HeaderCount(name);
    if (n == 0) return Reject(c, std::string("missing header ") + name);
    if (n > 1)
        return Reject(c, std::string("header ") + name + " sent " + std::to_string(n) + " times");
    out = c.req.Header(name);
    return true;
}

// Checks that the named headers that are present appear in the given order. For each name, its
// first matching field must not come before the previous present name; absent names are skipped.
// Example: hostid at index 3 and altpath at index 2, with names {hostid, altpath}, is rejected.
bool ServiceImpl::Ordered(Call& c, std::initializer_list<const char*> names) {
    // Only the named headers count; the transport may place its own headers anywhere.
    size_t last = 0;
    const char* lastName = nullptr;
    for (const char* name : names) {
        const auto& f = c.req.fields;
        for (size_t i = 0; i < f.size(); ++i) {
            if (!IEquals(f[i].name, name)) continue;
            if (lastName && i < last) {
                return Reject(c, std::string("header ") + name + " comes before " + lastName);
            }
            last = i;
            lastName = name;
            break;
        }
    }
    return true;
}

bool ServiceImpl::HeaderPath(Call& c, const char* name, std::string& path) {
    std::string raw;
    if (!Header(c, name, raw)) return false;
    const std::string what = std::string(name) + " '" + raw + "'";
    // Path headers are relative, so a leading '/' is refused.
    if (!raw.empty() && raw[0] == '/') return Reject(c, what + " begins with '/'");
    // Path headers carry letters, digits and "/" as they are and every other byte escaped.
    for (size_t i = 0; i < raw.size(); ++i) {
        unsigned char ch = static_cast<unsigned char>(raw[i]);
        if (ch == '%') {
            // An escape needs two more bytes. "ab%4" has '%' at i=2, and i+2=4 is not below the
            // size 4, so it is rejected.
            if (i + 2 >= raw.size()) return Reject(c, what + " has a truncated escape");
            if (raw[i + 1] == '2' && std::tolower(static_cast<unsigned char>(raw[i + 2])) == 'f')
                return Reject(c, what + " escapes '/' as %2f");
            // Skips the two escape bytes; UrlDecode below checks that they form a valid escape.
            i += 2;
            continue;
        }
        // Any other unescaped byte is refused. For example, "a.txt" is rejected because its dot
        // must arrive escaped.
        if (!std::isalnum(ch) && ch != '/') {
            return Reject(c, what + " is not URL-encoded (byte '" +
                                 std::string(1, static_cast<char>(ch)) + "')");
        }
    }
    auto decoded = UrlDecode(raw);
    if (!decoded) return Reject(c, what + " has a malformed escape");
    for (unsigned char ch : *decoded) {
        // Decoding may not produce control bytes: anything below space, and DEL, is refused.
        if (ch < ' ' || ch == 0x7f) return Reject(c, what + " holds a control character");
    }
    // Example: raw "docs/a/" becomes "/docs/a", and an empty raw value becomes "/".
    path = "/" + *decoded;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A doubled slash means an empty name inside the path; "docs//a" is refused.
    if (path.find("//") != std::string::npos) return Reject(c, what + " has an empty name");
    // The client addresses the shared-with-me folder by its key, never by its name.
    if (path == std::string("/") + kSharedName ||
        path.rfind(std::string("/") + kSharedName + "/", 0) == 0) {
        return Reject(c, what + " names '" + kSharedName + "' instead of its key");
    }
    return true;
}

bool ServiceImpl::NoBody(Call& c) {
    if (!c.req.body.empty()) return Reject(c, "this call takes no body");
    return true;
}

// Checks Content-Type, token and header order, then looks up the token. documentBody chooses the
// XML document content type. On success c.token and c.account are set. An expired token gets a
// SESSION_TOKEN_EXPIRED failure instead of a 400, and expires 0 means the token never expires.
bool ServiceImpl::SignedIn(Call& c, bool documentBody) {
    std::string type;
    if (!Header(c, "Content-Type", type)) return false;
    const char* want = documentBody ? "application/xml; charset=utf-8" : "text/xml";
    if (type != want) return Reject(c, "Content-Type is '" + type + "', expected '" + want + "'");
    if (!Header(c, "x-vant-token", c.token) ||
        !Ordered(c, {"Content-Type", "x-vant-token", "x-vant-hostid"})) {
        return false;
    }
    std::optional<Token> t;
    {
        // The store is read under mu_, as the handlers do.
        std::lock_guard<std::mutex> lock(mu_);
        t = store_.LookupToken(c.token);
    }
    if (!t) return Reject(c, "unknown token");
    if (t->expires != 0 && t->expires <= NowSeconds()) {
        Fail(c, "SESSION_TOKEN_EXPIRED");
        return false;
    }
    c.account = FindAccount(cfg_, t->user);
    if (!c.account) return Reject(c, "token of an unknown account");
    return true;
}

// Parses the body with the configured namespace, root and argument names into out; a parse error
// text becomes the rejection reason.
bool ServiceImpl::Envelope(Call& c, devcloud::Envelope style, std::string_view root,
                           const std::vector<std::string_view>& names, XmlCall& out) {
    std::string err = ParseEnvelope(c.req.body, style, cfg_.xmlNamespace, root, names, out);
    if (!err.empty()) return Reject(c, err);
    return true;
}

// Recomputes the MD5 Base64 signature over user, secret, date and kSignatureGuid joined by
// newlines, and compares it with x-branding-id. Both headers must appear exactly once.
bool ServiceImpl::CheckSignature(Call& c, const std::string& user, const std::string& secret) {
    std::string sig;
    std::string date;
    if (!Header(c, "x-branding-id", sig) || !Header(c, "x-vant-date", date)) return false;
    std::string want = Md5Base64(user + "\n" + secret + "\n" + date + "\n" + kSignatureGuid);
    if (sig != want) return Reject(c, "x-branding-id does not match its signature text");
    return true;
}

// Maps a path as the account sees it to the owner and path where the item is stored; names match
// case-insensitively. Example: with team folder "Team" at owner b's "/t", "/team/x" gives kInTeam,
// owner b and "/t/x". Under the shared key, the next name must match the leaf of a shared item or
// the result is nullopt. Every other path is the account's own.
std::optional<Target> ServiceImpl::Resolve(const Account& a, const std::string& path) {
    if (path == "/") return Target{Target::kRoot, a.user, "/", 0};
    // first is the first name and rest keeps its leading slash: "/a/b/c" gives "a" and "/b/c".
    size_t slash = path.find('/', 1);
    std::string first = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    if (IEquals(first, kSharedKey)) {
        if (rest.empty()) return Target{Target::kSharedRoot, a.user, "/", kSharedPerm};
        size_t s2 = rest.find('/', 1);
        std::string leaf = rest.substr(1, s2 == std::string::npos ? std::string::npos : s2 - 1);
        std::string rest2 = s2 == std::string::npos ? "" : rest.substr(s2);
        // If two shared items have the same leaf, the first one listed wins.
        for (const auto& s : a.shared) {
            if (IEquals(LeafOf(s.path), leaf)) {
                return Target{rest2.empty() ? Target::kSharedTop : Target::kInShared, s.owner,
                              s.path + rest2, s.perm};
            }
        }
        return std::nullopt;
    }
    for (const auto& tf : a.teamFolders) {
        if (IEquals(tf.name, first)) {
            return Target{rest.empty() ? Target::kTeamTop : Target::kInTeam, tf.owner,
                          tf.path + rest, tf.perm};
        }
    }
    return Target{Target::kOwn, a.user, path, 0};
}

std::string ServiceImpl::BaseUrl(const http::Request& req) const {
    std::string host = req.Header("Host");
    if (host.empty()) host = opts_.host + ":" + std::to_string(port_);
    if (host.find(':') == std::string::npos) host += ":" + std::to_string(port_);
    return std::string(opts_.tls ? "https://" : "http://") + host;
}

// Style "http" always uses HTTP dates and "mixed" uses them for odd indexes; any other style gives
// ISO times. Under mixed, index 3 gets an HTTP date.
std::string ServiceImpl::LastModifiedText(int64_t t, size_t index) const {
    if (cfg_.lastModifiedStyle == "http") return HttpTime(t);
    if (cfg_.lastModifiedStyle == "mixed" && index % 2 == 1) return HttpTime(t);
    return IsoTime(t);
}

// Adds a change for owner and path, stamped with the actor's user and the current time. Returns
// the store's number for it, which callers use as the item's version.
int64_t ServiceImpl::RecordChange(const std::string& owner, const std::string& path,
                                  const std::string& action, const std::string& trace,
                                  const Account& actor) {
    return store_.AddChange(Change{0, owner, path, action, trace, actor.user, NowSeconds()});
}

// --- Service (public face) ---

Service::Service(Options options, Config config)
    : impl_(std::make_unique<ServiceImpl>(std::move(options), std::move(config))) {}
Service::~Service() = default;
// The public methods forward to ServiceImpl. Start must succeed before Run is called.
std::string Service::Start() {
    return impl_->Start();
}
int Service::Port() const {
    return impl_->Port();
}
void Service::Run() {
    impl_->Run();
}
void Service::Stop() {
    impl_->Stop();
}

}  // namespace devcloud
