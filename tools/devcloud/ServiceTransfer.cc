// Download and upload sessions and the endpoints that carry file content.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "ServiceImpl.h"

namespace devcloud {
namespace {

// Serves file content out and takes it in through several upload routes that share session maps
// guarded by mu_. A download starts with DownloadSessionCall, which records a one-time session and
// returns a signed /content/ URL for Content to serve, whole or from an offset. An upload starts
// with UploadSessionCall, which picks a method. The method either hands off to the storage route
// (BeginStorageSession, PartUp, EndStorageSession) or stores a session that UploadBody later fills
// by PUT, form POST or file-server parts. Received bytes go to a temporary file, which OpCommit
// moves in only once the declared size has arrived. FileSink, ReceivePart and ReadForm move body
// bytes to disk in kIoChunk (1 MiB) pieces, undoing the DareStream by file offset.
constexpr size_t kIoChunk = 1 << 20;
// A file of this many bytes or more must send x-vant-reportsize "false" and is told
// ReportSizeChange "false". A smaller file must not send the header at all.
constexpr uint64_t kReportSizeLimit = 1048577;
// Used when a stall fault gives no delay: 600000 ms, which is ten minutes.
constexpr int kDefaultStallMs = 600000;
// Download and upload sessions older than this many seconds are dropped by PruneSessions.
constexpr int64_t kSessionLifetimeSeconds = 3600;
constexpr const char* kFormBoundary = "-----------------------------7d833df2407ca";
constexpr const char* kFormContentType =
    "multipart/form-data; boundary=---------------------------7d833df2407ca";
constexpr const char* kChangeLogPrefix = "Team Client\tTeam Client\t";
// All bits set; passed to CheckFileServerPart as the offset of the closing file-server request,
// which has no real offset.
constexpr uint64_t kFileServerEnd = ~uint64_t{0};

// Owns a file descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    // Only a non-negative descriptor is closed. A failed open stores -1 and closes nothing.
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    // Copying is deleted so that exactly one owner closes the descriptor.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Collects received bytes and writes them at their file offsets in large pieces, undoing the
// content key stream on the way.
class FileSink {
public:
    FileSink(int fd, uint64_t offset, const DareStream* dare) : fd_(fd), pos_(offset), dare_(dare) {
        buf_.reserve(kIoChunk);
    }
    bool Write(const char* data, size_t n) {
        while (n > 0) {
            // This fills the buffer up to kIoChunk and flushes each time it is full. With 1048000
            // bytes buffered and n = 1000, it takes 576, flushes, then buffers the remaining 424.
            size_t take = std::min(n, kIoChunk - buf_.size());
            buf_.append(data, take);
            data += take;
            n -= take;
            if (buf_.size() == kIoChunk && !Flush()) return false;
        }
        return true;
    }
    bool Flush() {
        if (buf_.empty()) return true;
        // The key stream is applied with the file offset of the first buffered byte, so the result
        // does not depend on how the body was split into chunks.
        if (dare_) dare_->Apply(buf_.data(), buf_.size(), pos_);
        size_t done = 0;
        // pwrite may write less than asked, so the loop continues from where it stopped; an error
        // or a zero-byte write fails the whole flush.
        while (done < buf_.size()) {
            ssize_t w = pwrite(fd_, buf_.data() + done, buf_.size() - done,
                               static_cast<off_t>(pos_ + done));
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        // pos_ advances only after the whole buffer is on disk, so the next flush starts right
        // after it.
        pos_ += buf_.size();
        buf_.clear();
        return true;
    }

private:
    int fd_;
    uint64_t pos_;
    const DareStream* dare_;
    std::string buf_;
};

// Writes a request body of `length` bytes at `offset` of the file at path.
bool ReceivePart(const http::BodyReader& r, const std::string& path, uint64_t offset,
                 uint64_t length, const DareStream* dare) {
    // There is no O_TRUNC, so parts already written at other offsets of the same file are kept.
    Fd fd(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    if (fd.get() < 0) return false;
    FileSink sink(fd.get(), offset, dare);
    uint64_t got = 0;
    bool ok = r([&](const char* d, size_t n) {
        got += n;
        return sink.Write(d, n);
    });
    // The final Flush writes the last partial buffer. The count check rejects a body shorter or
    // longer than length, although bytes already received have been written by then.
    return ok && sink.Flush() && got == length;
}

constexpr const char* kFormDisposition = "Content-Disposition: form-data; name=\"";
constexpr size_t kFormHeadCap = 8192;

struct FormPart {
    std::string field;
    std::string fileName;
    std::string type;
};

// Reads a one-part form post of `length` bytes as the client frames it (the head, the content,
// the closing boundary) and hands the content to sink. "" on success, else what was wrong.
std::string ReadForm(const http::BodyReader& r, uint64_t length, FormPart& part,
                     const http::Sink& sink) {
    // The closing boundary that must follow the content: CRLF, the boundary, "--", CRLF.
    const std::string tailWant = std::string("\r\n") + kFormBoundary + "--\r\n";
    std::string head;
    std::string tail;
    bool inHead = true;
    uint64_t content = 0;  // bytes of content still to come once the head is read
    std::string problem;
    auto take = [&](const char* d, size_t n) {
        while (n > 0) {
            if (inHead) {
                // The head is capped at kFormHeadCap (8192) bytes; a head with no blank line
                // within that fails.
                size_t keep = std::min(n, kFormHeadCap - head.size());
                head.append(d, keep);
                size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (head.size() >= kFormHeadCap) {
                        problem = "form head has no end";
                        return false;
                    }
                    d += keep;
                    n -= keep;
                    continue;
                }
                // Bytes past the head go back to the content.
                size_t over = head.size() - (end + 4);
                // Suppose the head held 100 bytes, a 50-byte chunk is appended and the blank line
                // ends at 124. Then over = 150 - 124 = 26: the pointer moves 24 bytes into the
                // chunk and those 26 bytes are processed again as content.
                head.resize(end + 4);
                d += keep - over;
                n = over + (n - keep);
                inHead = false;
                // length is the full Content-Length, so it must at least hold the head and the
                // closing boundary.
                if (length < head.size() + tailWant.size()) {
                    problem = "form Content-Length is shorter than its framing";
                    return false;
                }
                // Everything between the head and the closing boundary is content; for length
                // 1000, a 200-byte head and a 50-byte tail, that is 750 bytes.
                content = length - head.size() - tailWant.size();
                continue;
            }
            // Only up to the remaining content goes to sink; anything past it is tail.
            size_t give = static_cast<size_t>(std::min<uint64_t>(n, content));
            if (give > 0 && !sink(d, give)) {
                problem = "form content could not be stored";
                return false;
            }
            content -= give;
            d += give;
            n -= give;
            if (n > 0) {
                // One byte more than the tail is enough to tell a longer body.
                if (tail.size() <= tailWant.size())
                    tail.append(d, std::min(n, tailWant.size() + 1 - tail.size()));
                n = 0;
            }
        }
        return true;
    };
    bool ok = r(take);
    // A problem set by the callback takes precedence over the reader's own failure, so the more
    // specific reason is reported.
    if (!problem.empty()) return problem;
    if (!ok) return "form body could not be received";
    if (inHead) return "form head has no end";
    // The head: boundary line, disposition with field and file name, content type, blank line.
    std::string start = std::string(kFormBoundary) + "\r\n" + kFormDisposition;
    // The field name ends at the quote before filename=, and the file name ends at the quote
    // before the Content-Type line.
    size_t fieldEnd = head.find("\"; filename=\"", start.size());
    size_t nameEnd =
        head.find("\"\r\nContent-Type: ", fieldEnd == std::string::npos ? 0 : fieldEnd);
    if (head.rfind(start, 0) != 0 || fieldEnd == std::string::npos ||
        nameEnd == std::string::npos) {
        return "form head is not framed as the client frames it: '" + head + "'";
    }
    part.field = head.substr(start.size(), fieldEnd - start.size());
    size_t nameStart = fieldEnd + std::string_view("\"; filename=\"").size();
    part.fileName = head.substr(nameStart, nameEnd - nameStart);
    size_t typeStart = nameEnd + std::string_view("\"\r\nContent-Type: ").size();
    // The content type runs from after "Content-Type: " to just before the final blank line.
    part.type = head.substr(typeStart, head.size() - 4 - typeStart);
    // The tail is checked after the head, so a badly framed head is reported first.
    if (tail != tailWant) return "form body does not end with the closing boundary";
    return "";
}

std::optional<uint64_t> Number(const std::string& s) {
    // Only plain decimal digits are accepted, so an empty string, a sign or a space gives nothing.
    // strtoull saturates at its maximum on overflow.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::strtoull(s.c_str(), nullptr, 10);
}

struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;  // inclusive
    bool satisfiable = true;
};

// Parses one "bytes=" range against a size; nothing for a malformed header.
std::optional<ByteRange> ParseRange(const std::string& h, uint64_t size) {
    // A list of ranges, which contains a comma, is not supported and counts as malformed.
    if (h.rfind("bytes=", 0) != 0 || h.find(',') != std::string::npos) return std::nullopt;
    std::string spec = h.substr(6);
    size_t dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string a = spec.substr(0, dash);
    std::string b = spec.substr(dash + 1);
    ByteRange r;
    // A suffix range counts from the end. With size 1000, "bytes=-500" gives 500 to 999, and
    // "bytes=-2000" gives 0 to 999.
    if (a.empty()) {
        auto n = Number(b);
        if (!n) return std::nullopt;
        // "bytes=-0", or any suffix range on an empty file, cannot be satisfied.
        if (*n == 0 || size == 0) return ByteRange{0, 0, false};
        r.start = *n >= size ? 0 : size - *n;
        r.end = size - 1;
        return r;
    }
    auto s = Number(a);
    if (!s) return std::nullopt;
    r.start = *s;
    if (b.empty()) {
        r.end = size ? size - 1 : 0;
    } else {
        auto e = Number(b);
        if (!e || *e < *s) return std::nullopt;
        // The end is clamped to the last byte. With size 1000, "bytes=200-5000" gives 200 to 999,
        // and "bytes=200-" gives the same.
        r.end = std::min<uint64_t>(*e, size ? size - 1 : 0);
    }
    // The range is satisfiable only if it starts inside the file; "bytes=1000-" on 1000 bytes is
    // not.
    r.satisfiable = r.start < size;
    return r;
}

}  // namespace

// Forgets sessions older than an hour, with their half-received files. Called under mu_.
void ServiceImpl::PruneSessions() {
    int64_t oldest = NowSeconds() - kSessionLifetimeSeconds;
    std::erase_if(downloads_, [&](const auto& kv) { return kv.second.created < oldest; });
    std::erase_if(uploads_, [&](const auto& kv) {
        if (kv.second->created >= oldest) return false;
        std::error_code ec;
        // A finished upload's temp file has already been committed, so only unfinished ones are
        // deleted.
        if (!kv.second->done && !kv.second->temp.empty())
            std::filesystem::remove(kv.second->temp, ec);
        return true;
    });
}

bool ServiceImpl::Stalled(Call& c) {
    // Only a fault of kind "stall" applies; any other call proceeds.
    if (!c.fault || c.fault->kind != "stall") return false;
    // Stop reading the body, as a storage server that hangs would, then give up on it.
    Sleep(c.fault->delayMs ? c.fault->delayMs : kDefaultStallMs);
    // The response is dropped rather than sent.
    c.res.drop = true;
    return true;
}

void ServiceImpl::DownloadSessionCall(Call& c) {
    std::string path;
    std::string device;
    // The headers must appear in the listed order. Ordered reports the failure itself, as do the
    // other checks.
    if (!SignedIn(c, false) || !NoBody(c) || !HeaderPath(c, "x-vant-altpath", path) ||
        !Header(c, "x-vant-device", device) ||
        !Ordered(c, {"x-vant-hostid", "x-vant-altpath", "x-vant-device"})) {
        return;
    }
    if (device != kDeviceName) {
        Reject(c, "x-vant-device is '" + device + "', expected '" + kDeviceName + "'");
        return;
    }
    // The lock is held for the rest of the call, the reply included.
    std::lock_guard<std::mutex> lock(mu_);
    auto t = Resolve(*c.account, path);
    std::optional<Item> it;
    if (t) it = store_.Get(t->owner, t->path);
    if (!it || it->folder) return Fail(c, "NOT_FOUND");
    // Refusals are keyed by the lower-cased "owner:path", so the case of the path does not matter.
    auto deny = denied_.find(Lower(t->owner + ":" + t->path));
    if (deny != denied_.end()) return Fail(c, deny->second);
    PruneSessions();
    std::string id = RandomHex(16);
    // The session keeps the content id, the size, a fresh signature, the configured DARE password
    // and its creation time.
    DownloadSession s{it->content, it->size, RandomHex(8), cfg_.darePassword, NowSeconds()};
    downloads_[id] = s;
    json reply = {{"Success", true},
                  {"Url", UrlEncode(BaseUrl(c.req) + "/content/" + id)},
                  {"Meta", {{{"name", "x-vant-sig"}, {"value", UrlEncode(s.sig)}}}}};
    // DAREPwd is sent only when a password is configured.
    if (!s.dare.empty()) reply["DAREPwd"] = UrlEncode(s.dare);
    Reply(c, reply);
}

void ServiceImpl::Content(Call& c) {
    // The session id is everything after "/content/".
    std::string id = c.req.path.substr(std::string_view("/content/").size());
    std::optional<DownloadSession> s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = downloads_.find(id);
        if (it != downloads_.end()) s = it->second;
    }
    std::string host;
    // The session is copied under the lock and checked afterwards, so the header checks run first
    // even for an unknown session.
    if (!Header(c, "Host", host) || !Ordered(c, {"Host", "x-vant-sig", "Range"})) return;
    if (!s) {
        Reject(c, "unknown download session");
        c.res.status = 404;
        return;
    }
    if (c.req.Header("x-vant-sig") != s->sig) {
        Reject(c, "missing or wrong Meta header x-vant-sig");
        c.res.status = 403;
        return;
    }
    // A resume asks for the rest of the file from where it stopped, nothing else.
    if (c.req.HasHeader("Range")) {
        std::string range = c.req.Header("Range");
        // A Range must be exactly "bytes=N-": "bytes=4096-" yields "4096", while "bytes=-" yields
        // "" and "bytes=0-99" yields "0-9"; both fail Number.
        std::string from = range.rfind("bytes=", 0) == 0 && !range.empty() && range.back() == '-'
                               ? range.substr(6, range.size() - 7)
                               : "";
        if (!Number(from)) {
            Reject(c, "Range '" + range + "' is not of the form 'bytes=N-'");
            return;
        }
    }
    bool usedUp = false;
    {
        // A content URL serves one download: once it has been sent whole it is used up.
        std::lock_guard<std::mutex> lock(mu_);
        auto it = downloads_.find(id);
        usedUp = it == downloads_.end() || it->second.served;
        // A truncate fault leaves the session unserved, so the client can fetch it again.
        bool cut = c.fault && c.fault->kind == "truncate";
        if (!usedUp && !cut) it->second.served = true;
    }
    if (usedUp) {
        Reject(c, "download session already served; a new transfer needs a new session");
        return;
    }
    // The descriptor is shared, so the provider lambda keeps it open after this method returns. An
    // empty content id stores -1.
    auto fd = std::make_shared<Fd>(
        s->content.empty() ? -1 : open(store_.ContentPath(s->content).c_str(), O_RDONLY));
    if (!s->content.empty() && fd->get() < 0) {
        c.res.status = 404;
        c.res.SetContent("content is gone", "text/plain");
        return;
    }
    uint64_t start = 0;
    uint64_t length = s->size;
    c.res.status = 200;
    // A norange fault ignores the Range header and answers 200 with the whole file.
    bool ranged = c.req.HasHeader("Range") && !(c.fault && c.fault->kind == "norange");
    if (ranged) {
        auto r = ParseRange(c.req.Header("Range"), s->size);
        if (!r) {
            Reject(c, "malformed Range header");
            return;
        }
        if (!r->satisfiable) {
            c.res.status = 416;
            c.res.SetHeader("Content-Range", "bytes */" + std::to_string(s->size));
            c.res.SetContent("", "text/plain");
            return;
        }
        start = r->start;
        // The inclusive end makes the length end minus start plus one; 500 to 999 is 500 bytes.
        length = r->end - r->start + 1;
        c.res.status = 206;
        c.res.SetHeader("Content-Range", "bytes " + std::to_string(r->start) + "-" +
                                             std::to_string(r->end) + "/" +
                                             std::to_string(s->size));
    }
    c.res.SetHeader("Accept-Ranges", "bytes");
    c.res.SetHeader("Etag", "\"" + s->sig + "\"");
    if (length == 0) {
        c.res.SetContent("", "application/octet-stream");
        return;
    }
    auto dare = std::make_shared<DareStream>(s->dare);
    if (!dare->Valid()) {
        // Plain content goes out straight from the file on a plain connection.
        c.res.fileFd = fd->get();
        c.res.fileOffset = start;
    }
    c.res.SetProvider(
        length, "application/octet-stream", [fd, dare, start, length](const http::Sink& sink) {
            // The buffer is at most kIoChunk and no larger than the requested length.
            std::string buf(std::min<uint64_t>(kIoChunk, length), '\0');
            uint64_t done = 0;
            while (done < length) {
                size_t want = std::min<uint64_t>(length - done, buf.size());
                // Each read is at an absolute file offset, so the position of the shared
                // descriptor does not matter.
                ssize_t n = pread(fd->get(), buf.data(), want, static_cast<off_t>(start + done));
                if (n <= 0) return false;
                // The key stream is applied at the same absolute offset, so a range that starts
                // mid-file decodes correctly.
                dare->Apply(buf.data(), static_cast<size_t>(n), start + done);
                if (!sink(buf.data(), static_cast<size_t>(n))) return false;
                done += static_cast<uint64_t>(n);
            }
            return true;
        });
}

void ServiceImpl::UploadSessionCall(Call& c) {
    std::string path;
    std::string type;
    std::string sizeText;
    std::string origText;
    std::string cap;
    if (!SignedIn(c, false) || !NoBody(c) || !HeaderPath(c, "x-vant-altpath", path) ||
        !Header(c, "x-vant-contenttype", type) || !Header(c, "x-vant-size", sizeText) ||
        !Header(c, "x-vant-original-size", origText) || !Header(c, "x-vant-uploadcap", cap) ||
        !Ordered(c, {"x-vant-hostid", "x-vant-altpath", "x-vant-contenttype", "x-vant-size",
                     "x-vant-original-size", "x-vant-etag", "x-vant-uploadcap",
                     "x-vant-uploadversion", "x-vant-reportsize"})) {
        return;
    }
    auto size = Number(sizeText);
    if (!size || !Number(origText)) {
        Reject(c, "x-vant-size or x-vant-original-size is not a number");
        return;
    }
    // The content type and the capability set follow from the path and the size.
    if (!CheckUploadRequest(c, path, *size)) return;
    bool reportFlag = c.req.HasHeader("x-vant-reportsize");
    // Both directions are checked. A file of 1048577 bytes or more needs the header with "false",
    // and a smaller file must not send it.
    if (*size >= kReportSizeLimit &&
        (!reportFlag || c.req.Header("x-vant-reportsize") != "false")) {
        Reject(c, "x-vant-reportsize 'false' missing for a file of 1048577 bytes or more");
        return;
    }
    if (*size < kReportSizeLimit && reportFlag) {
        Reject(c, "x-vant-reportsize sent for a file below 1048577 bytes");
        return;
    }
    if (c.req.HasHeader("x-vant-etag")) {
        std::string etag = c.req.Header("x-vant-etag");
        // The etag is optional, but if it is present it must be wrapped in double quotes.
        if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') {
            Reject(c, "x-vant-etag is not in double quotes");
            return;
        }
    }
    if (c.req.HasHeader("x-vant-uploadpara")) {
        // Storage multi-part protocols are not offered by this service.
        return Fail(c, "NOT_SUPPORTED");
    }
    const Account& a = *c.account;
    std::lock_guard<std::mutex> lock(mu_);
    auto t = Resolve(a, path);
    if (!t) return Fail(c, "NOT_FOUND");
    // Only these four target kinds may receive an upload; every other kind is refused.
    if (t->kind != Target::kOwn && t->kind != Target::kInTeam && t->kind != Target::kInShared &&
        t->kind != Target::kSharedTop) {
        return Fail(c, "OPERATION_NOT_ALLOWED");
    }
    auto old = store_.Get(t->owner, t->path);
    if (old && old->folder) return Fail(c, "DIR_ALREADY_EXIST");
    // The client creates the parents of a file before uploading it; the sync area is the
    // service's own, and objects (Swift parts among them) go there without folders.
    auto parent = store_.Get(t->owner, ParentOf(t->path));
    const bool syncArea =
        t->path.find("/43811DCD-8C5A-4EF9-B903-2EEA9CE88487/") != std::string::npos;
    // The parent folder must already exist, unless the target is a shared top, lies in the sync
    // area or sits directly under the root.
    if (t->kind != Target::kSharedTop && !syncArea && ParentOf(t->path) != "/" &&
        !(parent && parent->folder))
        return Fail(c, "NOT_FOUND");
    // A refusal set on the file or on any folder above it (nobody may write there).
    for (std::string at = t->path;; at = ParentOf(at)) {
        auto deny = denied_.find(Lower(t->owner + ":" + at));
        if (deny != denied_.end()) return Fail(c, deny->second);
        // The walk checks the file and each folder above it, and stops after the root or an empty
        // path.
        if (at.empty() || at == "/") break;
    }
    // A lock belongs to a user on one host: the same user elsewhere may not write either.
    std::string hostId = c.req.Header("x-vant-hostid");
    auto lk = locks_.find(Lower(t->owner + ":" + t->path));
    // A lock counts only until it expires. It blocks everyone except the same user (compared
    // without case) on the same host.
    if (lk != locks_.end() && lk->second.expires > NowSeconds() &&
        !(IEquals(lk->second.user, a.user) && lk->second.hostId == hostId)) {
        return Fail(c, "File is locked by " + lk->second.user);
    }
    if (VersionConflict(c, old)) return;
    // The old file's size is subtracted because the upload replaces it. With 1 GB quota
    // (1073741824 bytes), 1000000000 used and an old file of 100000000, a 150000000-byte upload
    // still fits.
    uint64_t used = a.used + store_.UsedBytes(a.user) - (old ? old->size : 0);
    if (used + *size > (a.quotaGb << 30)) return Fail(c, "QUOTA_EXCEEDED");
    std::string method = ChooseUploadMethod(a.user, *size, cap);
    const bool storage = IsStorageMethod(method);
    // Any method that is neither a storage method nor one of the three named here becomes
    // "single".
    if (!storage && method != "putformupload" && method != "sameetagcopydone" &&
        method != "filesvrmultipart") {
        method = "single";
    }
    auto s = std::make_shared<UploadSession>();
    s->id = RandomHex(16);
    s->user = a.user;
    s->owner = t->owner;
    s->path = t->path;
    s->viewPath = path;
    s->size = *size;
    s->prevSize = *Number(origText);
    s->hostId = hostId;
    s->method = method;
    s->token = c.token;
    s->created = NowSeconds();
    // A storage upload is never put into uploads_, so UploadBody never sees it.
    if (storage) {
        // The content goes to the storage back-end; the session is kept so that the reports
        // after it can be checked like those of any other upload.
        NoteUpload(s);
        return StorageSessionReply(c, method, *t, path, *size);
    }
    PruneSessions();
    s->sig = RandomHex(8);
    s->dare = cfg_.darePassword;
    s->changeLog = cfg_.changeLog;
    s->changeLogText = "update " + path;
    // With sameetagcopydone the session is complete at once, and UploadBody refuses any content
    // for it.
    s->done = method == "sameetagcopydone";
    uploads_[s->id] = s;
    NoteUpload(s);
    std::string base = BaseUrl(c.req);
    // A single upload needs no next step, so the string is empty; other methods name themselves.
    std::string nextStep = method == "single" ? "" : method;
    // The storage configuration header must come back on the upload, as a real back-end needs it.
    json para = json::array(
        {{{"name", "x-vant-token"}, {"value", UrlEncode(c.token)}},
         {{"name", "x-vant-storeconfig"}, {"value", UrlEncode("store " + s->id.substr(0, 8))}}});
    json reply = {
        {"Success", true},
        {"Method", method == "putformupload" ? "POST" : "PUT"},
        {"Url",
         UrlEncode(base + (method == "filesvrmultipart" ? "/filesvr/" : "/upload/") + s->id)},
        {"NextStep", nextStep},
        {"Meta", {{{"name", "x-vant-sig"}, {"value", UrlEncode(s->sig)}}}},
        {"NeedsReport", "true"},
        {"ReportSizeChange", *size < kReportSizeLimit ? "true" : "false"},
        {"UploadVerStr", "v" + s->id.substr(0, 8)},
        {"FormPostFileField", "file1"},
        {"FormPostFileName", LeafOf(path)}};
    if (s->changeLog) {
        para.push_back({{"name", "ChangeLog"}, {"value", UrlEncode(s->changeLogText)}});
        para.push_back(
            {{"name", "SignedChangeLogUri"}, {"value", UrlEncode(base + "/changelog/" + s->id)}});
        // The change log's own form names differ from the file's, so that mixing them up shows.
        s->logField = "logfile";
        para.push_back({{"name", "FormPostFileField"}, {"value", s->logField}});
        para.push_back({{"name", "FormPostFileName"}, {"value", s->logName}});
        reply["SignedMeta"] = {{{"name", "x-vant-sig"}, {"value", UrlEncode(s->sig)}}};
    }
    reply["Para"] = para;
    if (!s->dare.empty()) reply["DAREPwd"] = UrlEncode(s->dare);
    ApplySessionExtras(reply, *s);
    Reply(c, reply);
}

void ServiceImpl::UploadBody(Call& c, const http::BodyReader& r, const std::string& kind) {
    // The path is "/" + kind + "/" + id, so for kind "upload" and path "/upload/ab12" the id
    // starts at index 8.
    std::string id = c.req.path.substr(kind.size() + 2);
    std::shared_ptr<UploadSession> s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = uploads_.find(id);
        if (it != uploads_.end()) s = it->second;
    }
    if (!s) {
        Reject(c, "unknown upload session");
        c.res.status = 404;
        return;
    }
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        done = s->done;
    }
    // One session carries one upload: a completed one takes no further content, parts or end.
    if (done && kind != "changelog") {
        Reject(c, "upload session already completed; a new upload needs a new session");
        return;
    }
    // A stall fault takes effect before any of the body is read.
    if (Stalled(c)) return;
    std::string lengthText;
    if (!Header(c, "Content-Length", lengthText)) return;
    // Content-Length is parsed without validation, so text that is not a number gives 0.
    uint64_t length = std::strtoull(lengthText.c_str(), nullptr, 10);
    DareStream dare(s->dare);
    bool form = s->method == "putformupload";
    if (kind == "filesvr") {
        std::string offText;
        if (!Header(c, "x-vant-offset", offText)) return;
        if (offText == "-1") {
            if (!CheckFileServerPart(c, *s, kFileServerEnd, 0)) return;
            std::string body;
            // Only the first 16 bytes of each chunk are kept; the body must be exactly "end".
            r([&](const char* d, size_t n) {
                body.append(d, std::min<size_t>(n, 16));
                return true;
            });
            if (body != "end") {
                Reject(c, "final file-server request does not carry 'end'");
                return;
            }
            // The parts must cover the whole file.
            auto parts = s->parts;
            std::sort(parts.begin(), parts.end());
            uint64_t covered = 0;
            for (const auto& [off, len] : parts) {
                // Parts are sorted by offset and merged; a gap stops the scan. Parts (0,100),
                // (100,50) and (200,50) of a 250-byte file cover only 150 bytes and get 422.
                if (off > covered) break;
                covered = std::max(covered, off + len);
            }
            if (covered != s->size) {
                Reject(c, "parts cover " + std::to_string(covered) + " of " +
                              std::to_string(s->size) + " bytes");
                c.res.status = 422;
                return;
            }
            std::string temp = s->temp.empty() ? store_.NewTempPath() : s->temp;
            // With no parts stored (a zero-size file) an empty file is created; the temporary Fd
            // closes it at once.
            if (s->temp.empty()) Fd(open(temp.c_str(), O_CREAT | O_WRONLY, 0600));
            const Account* a = FindAccount(cfg_, s->user);
            std::string err = a ? OpCommit(*a, s->viewPath, temp, s->size) : "NOT_FOUND";
            if (!err.empty()) return Fail(c, err);
            s->done = true;
            return Reply(c, {{"Success", true}});
        }
        auto off = Number(offText);
        if (!off) {
            Reject(c, "x-vant-offset is not a number");
            return;
        }
        // A part must end within the declared size; offset 200 with length 100 on a 250-byte file
        // fails.
        if (*off + length > s->size) {
            Reject(c, "part ends beyond the declared size");
            c.res.status = 422;
            return;
        }
        if (!CheckFileServerPart(c, *s, *off, length)) return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The temp file is chosen once under the lock, so every part of the session goes into
            // the same file.
            if (s->temp.empty()) s->temp = store_.NewTempPath();
        }
        if (!ReceivePart(r, s->temp, *off, length, &dare)) {
            Reject(c, "part body shorter than its Content-Length");
            return;
        }
        std::lock_guard<std::mutex> lock(mu_);
        // Parts are recorded only after they are fully written, so the coverage check counts
        // received bytes only.
        s->parts.emplace_back(*off, length);
        return Reply(c, {{"Success", true}});
    }
    if (c.req.Header("x-vant-sig") != s->sig) {
        Reject(c, "missing or wrong Meta header x-vant-sig");
        c.res.status = 403;
        return;
    }
    std::string host;
    // From here on each route also needs the Host header, with these headers in this order.
    if (!Header(c, "Host", host) || !Ordered(c, {"Host", "x-vant-token", "x-vant-storeconfig",
                                                 "x-vant-homeconfig", "x-vant-sig"})) {
        return;
    }
    bool post = c.req.method == "POST";
    if (kind == "changelog") {
        if (!CheckChangeLog(c, *s, form)) return;
    } else if (post != form) {
        Reject(c, "upload sent with " + c.req.method + ", session asked for " +
                      (form ? "POST" : "PUT"));
        return;
    }
    if (kind != "changelog" && form && c.req.Header("Content-Type") != kFormContentType) {
        Reject(c, "form post without the multipart Content-Type and boundary");
        return;
    }
    FormPart part;
    auto checkPart = [&](const std::string& fieldWant, const std::string& fileWant) -> std::string {
        if (part.field != fieldWant)
            return "form field is '" + part.field + "', expected '" + fieldWant + "'";
        if (part.fileName != fileWant)
            return "form file name is '" + part.fileName + "', expected '" + fileWant + "'";
        return "";
    };
    if (kind == "changelog") {
        std::string body;
        auto collect = [&](const char* d, size_t n) {
            body.append(d, n);
            // The change log is collected in memory, and collection stops with a failure once it
            // reaches kIoChunk bytes.
            return body.size() < kIoChunk;
        };
        std::string problem;
        if (form) {
            problem = ReadForm(r, length, part, collect);
            if (problem.empty()) problem = checkPart(s->logField, s->logName);
        } else if (!r(collect)) {
            problem = "change-log body could not be received";
        }
        std::string want = std::string(kChangeLogPrefix) + s->changeLogText;
        std::string plain = body;
        // The change log is its own stream starting at offset 0, so it is decoded from there.
        dare.Apply(plain.data(), plain.size(), 0);
        // With a DAREPwd the entry goes out transformed like the content.
        if (problem.empty() && (s->dare.empty() ? body : plain) != want)
            problem = "change-log body is not the expected entry" +
                      std::string(s->dare.empty() ? "" : " transformed with the session's DAREPwd");
        if (!problem.empty()) {
            Reject(c, problem);
            return;
        }
        return Reply(c, {{"Success", true}});
    }
    // These are the values handed out in Para by UploadSessionCall.
    if (c.req.Header("x-vant-token") != s->token ||
        c.req.Header("x-vant-storeconfig") != "store " + s->id.substr(0, 8)) {
        Reject(c, "missing or wrong x-vant-token or x-vant-storeconfig on the upload");
        c.res.status = 403;
        return;
    }
    if (!form && !CheckSingleUpload(c, *s)) return;
    std::string temp = store_.NewTempPath();
    Fd fd(open(temp.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600));
    FileSink sink(fd.get(), 0, &dare);
    uint64_t written = 0;
    auto receive = [&](const char* d, size_t n) {
        written += n;
        // Receiving fails as soon as the running count passes the declared size, so a longer body
        // is never fully written.
        return written <= s->size && sink.Write(d, n);
    };
    std::error_code ec;
    std::string problem;
    if (form) {
        problem = ReadForm(r, length, part, receive);
        if (problem.empty() && !sink.Flush()) problem = "upload could not be stored";
        if (problem.empty()) problem = checkPart("file1", LeafOf(s->viewPath));
        // CheckFormType sends its own reply on failure, so only the temp file is removed here.
        if (problem.empty() && !CheckFormType(c, part.type, *s)) {
            std::filesystem::remove(temp, ec);
            return;
        }
    } else if (!r(receive) || !sink.Flush()) {
        problem = "upload body could not be received or is longer than x-vant-size";
    } else if (length != s->size) {
        problem = "Content-Length " + std::to_string(length) + " differs from x-vant-size " +
                  std::to_string(s->size);
    }
    // This also catches a form whose content is shorter than the declared size.
    if (problem.empty() && written != s->size) {
        problem = "received " + std::to_string(written) + " bytes of " + std::to_string(s->size);
    }
    if (!problem.empty()) {
        std::filesystem::remove(temp, ec);
        Reject(c, problem);
        return;
    }
    const Account* a = FindAccount(cfg_, s->user);
    std::string err = a ? OpCommit(*a, s->viewPath, temp, s->size) : "NOT_FOUND";
    if (!err.empty()) return Fail(c, err);
    s->done = true;
    // A successful content upload answers 201 with a fixed JSON body rather than through Reply.
    c.res.status = 201;
    c.res.SetContent("{\"Success\":true}", "application/json");
}

void ServiceImpl::BeginStorageSession(Call& c) {
    XmlCall x;
    // Unlike the other calls, this one takes a document-style envelope.
    if (!SignedIn(c, true) || !Envelope(c, Envelope::kDocument, "BeginUploadSession",
                                        {"Path", "Size", "OrigSize", "LastModified"}, x)) {
        return;
    }
    auto size = Number(x.Arg("Size"));
    if (!size || !Number(x.Arg("OrigSize"))) {
        Reject(c, "Size or OrigSize is not a number");
        return;
    }
    // The client gives the size twice and no time.
    if (x.Arg("OrigSize") != x.Arg("Size") || !x.Arg("LastModified").empty()) {
        Reject(c, "OrigSize differs from Size or LastModified is not empty");
        return;
    }
    std::string path = x.Arg("Path");
    // A path without a leading slash gets one.
    if (path.empty() || path[0] != '/') path = "/" + path;
    // A unique_lock allows unlocking before the Reject below. The later replies are still sent
    // while the lock is held.
    std::unique_lock<std::mutex> lock(mu_);
    std::shared_ptr<UploadSession> upload;
    // OpenUploadFor checks the upload and hands back the upload session it belongs to.
    // EndStorageSession later marks that session complete.
    std::string problem = OpenUploadFor(c.account->user, path, *size, upload);
    if (!problem.empty()) {
        lock.unlock();
        Reject(c, problem);
        return;
    }
    auto t = Resolve(*c.account, path);
    if (!t) return Fail(c, "NOT_FOUND");
    auto s = std::make_shared<StorageSession>();
    s->upload = upload;
    s->chunk = cfg_.sessionChunkSize;
    s->user = c.account->user;
    s->owner = t->owner;
    s->path = path;
    s->size = *size;
    s->temp = store_.NewTempPath();
    // The temp file is created empty (and truncated) now; the temporary Fd closes it immediately,
    // and the parts are written into it later.
    Fd(open(s->temp.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600));
    std::string id = RandomHex(16);
    storageSessions_[id] = s;
    Reply(c, {{"Success", true},
              {"SessionId", id},
              {"ChunkSize", std::to_string(cfg_.sessionChunkSize)}});
}

void ServiceImpl::PartUp(Call& c, const http::BodyReader& r) {
    std::string offText;
    std::string id;
    std::string lengthText;
    if (!SignedIn(c, false) || !Header(c, "x-vant-offset", offText) ||
        !Header(c, "x-vant-sessionid", id) || !Header(c, "Content-Length", lengthText) ||
        !Ordered(c, {"x-vant-hostid", "x-vant-offset", "x-vant-sessionid"})) {
        return;
    }
    if (Stalled(c)) return;
    auto off = Number(offText);
    uint64_t length = std::strtoull(lengthText.c_str(), nullptr, 10);
    std::shared_ptr<StorageSession> s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = storageSessions_.find(id);
        if (it != storageSessions_.end()) s = it->second;
    }
    // An unknown session gets 404 before the offset is validated.
    if (!s) {
        c.res.status = 404;
        c.res.SetContent("unknown session", "text/plain");
        return;
    }
    if (!off) {
        Reject(c, "x-vant-offset is not a number");
        return;
    }
    std::string problem;
    {
        // Parts carry the announced ChunkSize (the last one the rest), one after another.
        std::lock_guard<std::mutex> lock(mu_);
        problem = CheckStoragePart(*s, *off, length);
    }
    if (!problem.empty()) {
        Reject(c, problem);
        return;
    }
    // Storage parts get no key stream, so the bytes are stored as received.
    if (!ReceivePart(r, s->temp, *off, length, nullptr)) {
        Reject(c, "part body shorter than its Content-Length");
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // received keeps the highest end written. Because parts arrive in order, that equals the bytes
    // received.
    s->received = std::max(s->received, *off + length);
    c.res.status = 200;
}

void ServiceImpl::EndStorageSession(Call& c) {
    XmlCall x;
    if (!SignedIn(c, true) ||
        !Envelope(c, Envelope::kDocument, "EndUploadSession", {"SessionId"}, x))
        return;
    std::shared_ptr<StorageSession> s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = storageSessions_.find(x.Arg("SessionId"));
        if (it == storageSessions_.end()) return Fail(c, "NOT_FOUND");
        s = it->second;
        // The session is removed before its checks, so an end that fails cannot be retried with
        // the same id.
        storageSessions_.erase(it);
    }
    if (s->received != s->size) {
        // An incomplete session's temp file is deleted because nothing can complete it any more.
        std::error_code ec;
        std::filesystem::remove(s->temp, ec);
        Reject(c, "enduploadsession after " + std::to_string(s->received) + " of " +
                      std::to_string(s->size) + " bytes");
        return;
    }
    // The path committed is the one given to BeginStorageSession, with the leading slash added
    // there.
    std::string err = OpCommit(*c.account, s->path, s->temp, s->size);
    if (!err.empty()) return Fail(c, err);
    {
        // The upload is complete: no single request follows, and no report.
        std::lock_guard<std::mutex> lock(mu_);
        s->upload->done = true;
        s->upload->reportSize = false;
        s->upload->needsReport = false;
    }
    Reply(c, {{"Success", true}});
}

}  // namespace devcloud
