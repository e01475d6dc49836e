// Download: sessions, shared handles with their middle files, the download thread with resume
// by range requests, and reads that wait for their bytes.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/cloud/CatalogueSink.h"
#include "core/cloud/CloudHooks.h"
#include "core/cloud/CloudRequest.h"
#include "core/cloud/FileCacheName.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/json/WOSJSON.h"
#include "core/trace/Trace.h"

using namespace vt_cloud;

namespace {

// Passed to GetNameSpaceConnection as the session request's suffix; kDevice goes out as the
// x-vant-device header; kMiddleFileSuffix ends every middle file path that OpenCloudFileForRead
// builds.
constexpr const char* kSessionSuffix = "jsonsession/altpath";
constexpr const char* kDevice = "BrenquistTE";
constexpr const char* kMiddleFileSuffix = ".$$wtmp";

// Answers to a content request.
constexpr int kStatusOk = 200;
constexpr int kStatusPartial = 206;
constexpr int kStatusForbidden = 403;
constexpr int kStatusNotFound = 404;
// A status divided by this gives its class, e.g. 416 / 100 = 4, which ContinueGetFile compares
// with kClientErrorClass.
constexpr int kStatusClassDivisor = 100;
constexpr int kClientErrorClass = 4;

// Results of this file that no other part of the client produces.
constexpr unsigned int kResumeNotSupported = 0xdead0091;
// IsFinalResumeResult treats any code whose upper 16 bits are all set as final: 0xffff0012 &
// 0xffff0000 == 0xffff0000. kResumeNotSupported has other upper bits, so it is checked on its own.
constexpr unsigned int kCodeFamilyMask = 0xffff0000;
constexpr unsigned int kClientCodeFamily = 0xffff0000;

// Size of the one buffer that ReadPieces reuses, and the most it asks for in one Read call;
// AcquirePiece may grant less.
constexpr unsigned long kPieceSize = 65536;
// ReadProcesserEx calls GetFile at most this many times per thread; each GetFile may still resume
// on its own.
constexpr unsigned int kAttemptsPerThread = 3;
// Receive time out handed to GetFile, turned into milliseconds there: 120 * 1000 = 120000.
constexpr unsigned int kDownloadTimeOutSec = 120;
// ContinueGetFile calls GetFile makes before it falls back to a full download, used only when a
// tracked handle already holds part of the file.
constexpr unsigned int kResumeTries = 3;
// GetFile's resume loop ends after this many ContinueGetFile calls in a row that add no bytes.
constexpr unsigned int kResumeCallsWithoutProgress = 3;
constexpr int kMsPerSecond = 1000;

// Opening waits for the download to become usable.
constexpr int kOpenWaits = 240;
// Each wait ends early when the state changes or the size becomes known. A failed state skips the
// wait but still uses up one of the 240 turns.
constexpr auto kOpenWaitStep = std::chrono::milliseconds(500);
// Restarts of a failed download that one OpenCloudFileForRead or ReadCloudFile call may make.
constexpr unsigned int kMaxRestarts = 5;
// Reading: at most 15 one-second waits, and a read stops waiting once this much lies ahead.
constexpr unsigned int kMaxReadWaitSec = 15;
// ReadCloudFile stops waiting once at least this many bytes past the offset have arrived, even
// when the caller asked for more.
constexpr uint64_t kEnoughReadAhead = 1048577;
// The reader open gets 10 tries and the positioned read gets 15, each try one kRetryPause apart.
constexpr int kReaderOpenTries = 10;
constexpr int kReadTries = 15;
constexpr auto kRetryPause = std::chrono::seconds(1);

// Shared by the whole process. ContinueGetFile clears it when a server answers a range request
// with 200, and every later resume then returns kResumeNotSupported at once, until
// SetRangeRequestsSupported(true) is called.
std::atomic<bool> gRangeSupported{true};

// A resume loop stops on a true result here and goes on to a full download, or returns.
bool IsFinalResumeResult(unsigned int rc) {
    return rc == kResumeNotSupported || (rc & kCodeFamilyMask) == kClientCodeFamily;
}

// Trying again cannot change these answers, so the thread, the open wait and the read wait all
// stop on them instead of restarting.
bool IsFinalDownloadResult(unsigned int rc) {
    return rc == vt_err::kAccessDenied || rc == vt_err::kNotFound;
}

void ReportProgress(const _tagCLOUDFILEHANDLE* h, uint64_t progress, uint64_t total) {
    // Only tracked handles report, which OpenCloudFileForRead sets when trackerOff is 0. The hook
    // may be absent.
    if (!h->tracker) return;
    if (auto set = VTCloud_GetHooks()->setCurrentTaskStatus) set(h->path.c_str(), progress, total);
}

unsigned long AcquirePiece(unsigned long wanted) {
    auto acquire = VTCloud_GetHooks()->acquireDownloadToken;
    // With no token hook the full piece is read.
    if (acquire == nullptr) return wanted;
    const unsigned long granted = acquire(wanted);
    // A grant of 0 or one above the request falls back to the request: wanted 65536 and granted 0
    // gives 65536, granted 4096 gives 4096, granted 100000 gives 65536.
    return granted == 0 || granted > wanted ? wanted : granted;
}

// Content statuses other than the one expected: 403 and 404 are the file's own answers, every
// other status fails this attempt only. Never is an error body taken for content.
unsigned int MapContentStatus(int status) {
    // Only 403 and 404 become results that IsFinalDownloadResult treats as final; kBadStatus lets
    // the caller try again.
    if (status == kStatusForbidden) return vt_err::kAccessDenied;
    if (status == kStatusNotFound) return vt_err::kNotFound;
    return vt_err::kBadStatus;
}

// Owns a file of the portable layer.
struct FileCloser {
    // FilePtr closes the middle file on every return path of GetFile.
    void operator()(_tagHANDLE* h) const { CloseHandle(h); }
};
using FilePtr = std::unique_ptr<_tagHANDLE, FileCloser>;

// pwrite may write fewer bytes than asked, so the loop moves both the data pointer and the offset.
// If 40000 of 65536 bytes are written, the next call writes 25536 bytes at offset + 40000. An
// error or a zero-byte write returns false.
bool WriteAt(HANDLE file, const unsigned char* data, size_t n, uint64_t offset) {
    while (n > 0) {
        const ssize_t done = pwrite(file->descriptor, data, n, static_cast<off_t>(offset));
        if (done <= 0) return false;
        data += done;
        n -= static_cast<size_t>(done);
        offset += static_cast<uint64_t>(done);
    }
    return true;
}

// Forgets the partial content: the next bytes written start the file again.
void DiscardMiddleFile(_tagCLOUDFILEHANDLE* h, HANDLE file) {
    // The counter is reset before the truncation, and it stays 0 even when truncation fails. The
    // next write then lands at offset 0 and readers wait for bytes again.
    h->downloaded.store(0);
    if (file != nullptr && ftruncate(file->descriptor, 0) != 0) {
        TracePrintf(1, "[FCB]ReadFile, failed to empty middle file:%s\n", h->path.c_str());
    }
}

}  // namespace

// ---- Threads --------------------------------------------------------------------------------

DownloadThreadCount::~DownloadThreadCount() {
    // Sets the stop flag of every handle whose thread has not yet released it, then blocks until
    // every thread has called Ended.
    std::unique_lock<std::mutex> guard(lock_);
    for (_tagCLOUDFILEHANDLE* h : handles_) h->stop.store(1);
    idle_.wait(guard, [this] { return running_ == 0; });
}

// Called before the thread is created, so the destructor already waits for a thread that is about
// to start.
void DownloadThreadCount::Started(_tagCLOUDFILEHANDLE* handle) {
    std::lock_guard<std::mutex> guard(lock_);
    handles_.insert(handle);
    ++running_;
}

// Removes the handle without changing the count. ReadProcesserEx calls this before CloseCloudFile
// may delete the handle, so the set never holds a freed handle while the destructor walks it.
void DownloadThreadCount::Releasing(_tagCLOUDFILEHANDLE* handle) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = handles_.find(handle);
    if (it != handles_.end()) handles_.erase(it);
}

// Called last by each thread, after its handle is closed, so a destructor that wakes here finds no
// thread still using the owner.
void DownloadThreadCount::Ended() {
    std::lock_guard<std::mutex> guard(lock_);
    --running_;
    idle_.notify_all();
}

bool ZOZEvizo::RangeRequestsSupported() {
    return gRangeSupported.load();
}

void ZOZEvizo::SetRangeRequestsSupported(bool supported) {
    gRangeSupported.store(supported);
}

// Thread body. It runs GetFile up to kAttemptsPerThread times and records each result in
// lastResult for the waiters in OpenCloudFileForRead and ReadCloudFile. It stops early on success,
// on access denied (after an alert), on a stop request (marking the handle stopped), and on not
// found or offline.
unsigned ReadProcesserEx(void* arg) {
    auto* h = static_cast<_tagCLOUDFILEHANDLE*>(arg);
    ZOZEvizo* owner = h->owner;
    for (unsigned int attempt = 0; attempt < kAttemptsPerThread; ++attempt) {
        const unsigned int rc = owner->GetFile(h, h->stopFlag, kDownloadTimeOutSec);
        h->lastResult.store(rc);
        if (rc == vt_err::kSuccess) {
            h->state.store(kDownloadComplete);
            break;
        }
        if (rc == vt_err::kAccessDenied) {
            VTCloud_Alert("Sorry, you don't have permission to download file:%s\n",
                          h->path.c_str());
            break;
        }
        if (h->stopFlag->load() != 0) {
            h->stopped.store(1);
            break;
        }
        // Neither a missing file nor the offline switch changes by trying again at once.
        if (rc == vt_err::kNotFound || rc == vt_err::kOffline) break;
    }
    // The state is always complete or failed before the waiters are woken, so none of them waits
    // on a state of running that no thread still serves.
    if (h->state.load() != kDownloadComplete) h->state.store(kDownloadFailed);
    h->Notify();
    // This order matters: leave the destructor's set, drop the thread's reference (which may
    // delete the handle), and only then lower the running count.
    owner->m_DownloadThreads.Releasing(h);
    owner->CloseCloudFile(h);
    owner->m_DownloadThreads.Ended();
    return 0;
}

// The caller must already have counted one reference for the thread, as RestartDownload does; the
// thread drops it in ReadProcesserEx. A thread handle left by an earlier run is closed first.
bool ZOZEvizo::StartDownloadThread(_tagCLOUDFILEHANDLE* h) {
    if (h->downloadThread != nullptr) {
        CloseHandle(h->downloadThread);
        h->downloadThread = nullptr;
    }
    m_DownloadThreads.Started(h);
    h->downloadThread = _beginthreadex(nullptr, 0, ReadProcesserEx, h);
    if (h->downloadThread != nullptr) return true;
    // Creation failed: the registration is undone and the handle is marked failed, so waiters see
    // the failure.
    m_DownloadThreads.Releasing(h);
    m_DownloadThreads.Ended();
    h->state.store(kDownloadFailed);
    h->lastResult.store(vt_err::kGeneric);
    h->refCount.fetch_sub(1);  // the thread's reference; the caller still holds one
    return false;
}

// Runs under m_Lock and only from the failed state, so when an opener and a reader both see the
// failure, only one of them starts a thread. It returns true even when the thread cannot start;
// the state is then failed again, and the caller's loop sees it on its next turn.
bool ZOZEvizo::RestartDownload(_tagCLOUDFILEHANDLE* h) {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    if (h->state.load() != kDownloadFailed) return false;  // someone else was quicker
    h->refCount.fetch_add(1);
    h->state.store(kDownloadRunning);
    // Stop flags left by the last run are cleared, or the new thread would cancel at its first
    // check.
    h->stop.store(0);
    h->stopped.store(0);
    StartDownloadThread(h);
    return true;
}

// ---- Download session -----------------------------------------------------------------------

WOSHttpSyncedConnectionInterface* ZOZEvizo::GetDownloadConnection(const char* path,
                                                                  unsigned int* result) {
    // result is optional. It stays kGeneric on every early return, so only a parsed session reply
    // can report anything else.
    unsigned int ignored = 0;
    if (result == nullptr) result = &ignored;
    *result = vt_err::kGeneric;
    if (path == nullptr) return nullptr;
    // A fresh session is asked for on each call; the reply names the content URL that the returned
    // connection will fetch.
    ConnPtr conn(GetNameSpaceConnection("GET", kSessionSuffix));
    if (!conn) return nullptr;
    conn->SetRequestHdr("x-vant-altpath", EncodeHeaderPath(path).c_str());
    conn->SetRequestHdr("x-vant-device", kDevice);
    std::string text;
    // The session request has an empty body and no time out.
    if (Exchange(conn.get(), std::string(), kNoTimeOut, &text) != vt_err::kSuccess) {
        return nullptr;
    }
    return ParseDownloadSessionResult(text.c_str(), result);
}

WOSHttpSyncedConnectionInterface* ZOZEvizo::ParseDownloadSessionResult(const char* response,
                                                                       unsigned int* result) {
    // Reply fields: Success, Reason, Url, an optional DAREPwd and a list of Meta headers. A
    // missing Success counts as failure, just like "false" in any case.
    unsigned int ignored = 0;
    if (result == nullptr) result = &ignored;
    *result = vt_err::kGeneric;
    unsigned int rc = 0;
    JsonPtr root = ParseJson(response, &rc);
    if (!root) return nullptr;

    const char* success = JsonText(root.get(), "Success");
    if (success == nullptr || EqualsNoCase(success, "false")) {
        const char* reason = JsonText(root.get(), "Reason");
        // Only these two reasons become specific results; any other reason stays kGeneric.
        if (reason != nullptr && strcmp(reason, "ACCESS_DENIED") == 0) {
            *result = vt_err::kAccessDenied;
        } else if (reason != nullptr && strcmp(reason, "NOT_FOUND") == 0) {
            *result = vt_err::kNotFound;
        }
        return nullptr;
    }
    const char* url = JsonText(root.get(), "Url");
    // An empty Url or the text "null" means no content connection can be made.
    if (url == nullptr || *url == '\0' || EqualsNoCase(url, "null")) return nullptr;
    std::string urlText = url;
    ConnPtr conn(GetConnetionFromUrl(urlText.data()));
    if (!conn) return nullptr;

    const char* dare = JsonText(root.get(), "DAREPwd");
    // If DAREPwd is present, the connection must accept it, or the whole session fails.
    if (dare != nullptr && *dare != '\0' && !EqualsNoCase(dare, "null")) {
        if (!conn->SetDAREPwd(UrlDecode(dare).c_str())) return nullptr;
    }
    // Each Meta entry with a name becomes a request header on the content connection. A missing or
    // empty value is passed as nullptr, and entries without a name are skipped.
    ForEachObjectIn(root.get(), "Meta", [&conn](WOSJSONObjectInterface* meta) {
        const char* name = JsonText(meta, "name");
        if (name == nullptr) return;
        const char* value = JsonText(meta, "value");
        const std::string decoded = value != nullptr ? UrlDecode(value) : std::string();
        conn->SetRequestHdr(name, decoded.empty() ? nullptr : decoded.c_str());
    });
    *result = vt_err::kSuccess;
    // Ownership passes to the caller, who holds it in a ConnPtr.
    return conn.release();
}

// ---- One attempt ----------------------------------------------------------------------------

unsigned int ZOZEvizo::ReadPieces(_tagCLOUDFILEHANDLE* h, WOSHttpSyncedConnectionInterface* conn,
                                  HANDLE file, std::atomic<char>* stopFlag) {
    // Copies the response body into the middle file at h->downloaded, piece by piece. It returns
    // success at the known total, or at the end of a body whose length is unknown, and a failure
    // or cancel otherwise.
    const char* path = h->path.c_str();
    std::unique_ptr<unsigned char[]> piece(new unsigned char[kPieceSize]);
    for (;;) {
        const unsigned long wanted = AcquirePiece(kPieceSize);
        if (stopFlag->load() != 0) {
            TracePrintf(2, "[FCB]ReadFile, download stopped%s\n", path);
            return vt_err::kTaskCanceled;
        }
        // For a tracked handle, a count of 1 means only this thread's reference is left and nobody
        // is reading, so the download cancels itself.
        if (h->tracker && h->refCount.load() == 1) {
            TracePrintf(2, "[FCB]ReadFile, stop download request-refcount%s\n", path);
            stopFlag->store(1);
            return vt_err::kTaskCanceled;
        }
        unsigned long got = 0;
        // A got of 0 below means the body ended.
        if (!conn->Read(piece.get(), wanted, &got)) return vt_err::kReadFileFailed;
        const uint64_t at = h->downloaded.load();
        if (got == 0) {
            // A body of unannounced length ends where the server ends it.
            if (h->totalSize.load() == 0 && at > 0) h->totalSize.store(at);
            if (at == h->totalSize.load()) {
                TracePrintf(3, "[FCB]ReadFile, read to end:%s\n", path);
                return vt_err::kSuccess;
            }
            return vt_err::kReadFileFailed;  // the stream ended early
        }
        // The transform is given the absolute file offset of the piece, the same offset the piece
        // is then written at.
        conn->DARETransform(piece.get(), got, at);
        if (!WriteAt(file, piece.get(), got, at)) {
            TracePrintf(1, "[FCB]ReadFile, failed to write middle file:%s\n", path);
            return vt_err::kWriteFileFailed;
        }
        const uint64_t now = at + got;
        // The count is raised only after the write, so a reader that trusts downloaded never reads
        // bytes that are not yet on disk.
        h->downloaded.store(now);
        h->Notify();
        const uint64_t total = h->totalSize.load();
        ReportProgress(h, now, total);
        // With an unknown total (0), now is never 0 after a nonzero read, so the loop goes on
        // until the stream ends.
        if (now == total) {
            TracePrintf(3, "[FCB]ReadFile, complete to read fromnetwork:%s\n", path);
            return vt_err::kSuccess;
        }
        if (stopFlag->load() != 0) {
            TracePrintf(2, "[FCB]ReadFile, read cannceled:%s\n", path);
            return vt_err::kTaskCanceled;
        }
    }
}

unsigned int ZOZEvizo::ContinueGetFile(_tagCLOUDFILEHANDLE* h, HANDLE file,
                                       std::atomic<char>* stopFlag, unsigned int timeOutSec) {
    // Resumes the download from h->downloaded with a range request on a fresh session. It accepts
    // only a 206 whose sizes add up to the total already known.
    if (IsOffline()) return vt_err::kOffline;
    if (!gRangeSupported.load()) return kResumeNotSupported;
    const char* path = h->path.c_str();
    unsigned int rc = vt_err::kGeneric;
    ConnPtr conn(GetDownloadConnection(path, &rc));
    if (!conn) return rc;
    const uint64_t from = h->downloaded.load();
    const uint64_t total = h->totalSize.load();
    // The connect time outs are fixed, and the receive time out is timeOutSec in ms, e.g. 120000.
    conn->SetTimeOut(0, kConnectTimeOutMs, kConnectTimeOutMs,
                     static_cast<int>(timeOutSec * kMsPerSecond));
    // An open range from the current end, e.g. from 1048576 gives "bytes=1048576-".
    const std::string range = "bytes=" + std::to_string(from) + "-";
    conn->SetRequestHdr("Range", range.c_str());
    if (!conn->Send(nullptr, 0) || !conn->GetResponse()) return vt_err::kRecvRespFailed;

    const int status = conn->GetStatusCode();
    if (status == kStatusOk) {
        // The whole file again: this server ignores ranges, so stop asking for them.
        TracePrintf(1, "[FCB]ReadFile, resume not supported:%s, %d\n", path, status);
        gRangeSupported.store(false);
        return kResumeNotSupported;
    }
    // For example, a 416 with from > 0 empties the middle file, so the next attempt starts from
    // zero. A 403 or 404 keeps the middle file and is reported as final.
    if (status != kStatusPartial) {
        TracePrintf(1, "[FCB]ReadFile, resume refused:%s, %d\n", path, status);
        // A start beyond the end means the file is no longer the one whose start we hold.
        if (status != kStatusForbidden && status != kStatusNotFound && from > 0 &&
            status / kStatusClassDivisor == kClientErrorClass) {
            DiscardMiddleFile(h, file);
        }
        return MapContentStatus(status);
    }
    // The rest must complete exactly the file we hold the start of; a different size means the
    // file changed, and its old start must not be glued to a new rest.
    uint64_t served = total;
    if (const char* cr = conn->GetRespHdrValue("Content-Range")) {
        if (const char* slash = strrchr(cr, '/'); slash != nullptr && slash[1] != '*') {
            served = strtoull(slash + 1, nullptr, 10);
        }
    }
    // from 1000, Content-Length 4000 and total 5000 pass; any other sum discards the start that is
    // held.
    if (conn->GetContentLength() + from != total || served != total) {
        TracePrintf(1, "[FCB]ReadFile, mismatched size:%s\n", path);
        DiscardMiddleFile(h, file);
        return vt_err::kGeneric;
    }
    rc = ReadPieces(h, conn.get(), file, stopFlag);
    return rc;
}

unsigned int ZOZEvizo::GetFile(_tagCLOUDFILEHANDLE* h, std::atomic<char>* stopFlag,
                               unsigned int timeOutSec) {
    // One download attempt. It resumes a partial file where it can, else fetches the whole file,
    // then resumes after a broken stream while that still adds bytes.
    if (IsOffline()) return vt_err::kOffline;
    const char* path = h->path.c_str();
    // Marked running before any network work, so waiters in OpenCloudFileForRead keep waiting
    // instead of restarting.
    h->state.store(kDownloadRunning);
    // Not synchronous writes: a middle file that a crash leaves short is checked and resumed.
    FilePtr file(
        WOSOpenCacheFile(h->middlePath.c_str(), VT_ACCESS_READWRITE, VT_CREATE_IF_MISSING));
    if (!file) {
        TracePrintf(1, "[FCB]ReadFile, failed to open middle file for write:%s\n",
                    h->middlePath.c_str());
        return vt_err::kGeneric;
    }
    // The final progress report, however the attempt ends.
    struct FinalReport {
        // Its destructor runs on every return after the file opens, and reports total 0 with the
        // bytes that are present.
        _tagCLOUDFILEHANDLE* h;
        ~FinalReport() { ReportProgress(h, h->downloaded.load(), 0); }
    } finalReport{h};

    unsigned int rc = vt_err::kGeneric;
    const uint64_t present = h->downloaded.load();
    // Resume at start only for a tracked handle holding a proper part of a known size; untracked
    // handles always start over here.
    if (present > 0 && h->tracker && present < h->totalSize.load()) {
        for (unsigned int i = 0; i < kResumeTries; ++i) {
            rc = ContinueGetFile(h, file.get(), stopFlag, timeOutSec);
            if (rc == vt_err::kSuccess) return rc;
            if (stopFlag->load() != 0 || IsFinalDownloadResult(rc)) return rc;
            // A final resume result, or a discarded start, moves on to the full download below.
            if (IsFinalResumeResult(rc) || h->downloaded.load() == 0) break;
        }
    }

    // From the start.
    DiscardMiddleFile(h, file.get());
    ConnPtr conn(GetDownloadConnection(path, &rc));
    if (!conn) return rc;
    conn->SetTimeOut(0, kConnectTimeOutMs, kConnectTimeOutMs,
                     static_cast<int>(timeOutSec * kMsPerSecond));
    if (!conn->Send(nullptr, 0) || !conn->GetResponse()) return vt_err::kRecvRespFailed;
    const int status = conn->GetStatusCode();
    if (status != kStatusOk) {
        TracePrintf(1, "[FCB]ReadFile, download refused:%s, %d\n", path, status);
        return MapContentStatus(status);
    }
    // A missing length (0) keeps the total that is already held, which may be 0; ReadPieces then
    // reads until the stream ends.
    if (const unsigned long long length = conn->GetContentLength(); length != 0) {
        h->totalSize.store(length);
    }
    // Wakes OpenCloudFileForRead, which returns as soon as a running download has a size.
    h->Notify();
    rc = ReadPieces(h, conn.get(), file.get(), stopFlag);
    // The broken connection is freed before any resume opens a new one.
    conn.reset();

    // A broken stream: pick up where it stopped while that still makes progress.
    unsigned int idle = 0;
    // Cancels and write failures are not resumed. Three calls in a row without new bytes end the
    // loop, while any call that adds bytes sets idle back to 0.
    while (rc != vt_err::kSuccess && rc != vt_err::kTaskCanceled &&
           rc != vt_err::kWriteFileFailed && stopFlag->load() == 0 &&
           idle < kResumeCallsWithoutProgress) {
        const uint64_t before = h->downloaded.load();
        if (before == 0) break;  // nothing to resume from (or it was discarded)
        rc = ContinueGetFile(h, file.get(), stopFlag, timeOutSec);
        if (IsFinalResumeResult(rc) || IsFinalDownloadResult(rc)) break;
        idle = h->downloaded.load() > before ? 0 : idle + 1;
    }
    return rc;
}

// ---- Handles --------------------------------------------------------------------------------

_tagCLOUDFILEHANDLE* ZOZEvizo::OpenCloudFileForRead(const char* path, unsigned long long present,
                                                    unsigned long long totalSize, int trackerOff) {
    // Returns a shared handle for path with one reference for the caller, starting a download
    // thread when needed. It waits until the size is known or the download is done. Returns
    // nullptr when offline, with no free slot, or when no size becomes known.
    if (path == nullptr) return nullptr;
    _CLOUDFILEINFO info{};
    CatalogueSink* sink = VTCloud_GetCatalogueSink();
    // Catalogue data, when present, picks the middle file's name and decides whether an open
    // handle or a left-over file still matches.
    const bool known = sink != nullptr && sink->GetCloudFileInfo(path, &info);
    if (IsOffline()) {
        VTCloud_Alert("System is offline, file: %s can not be downloaded\n", path);
        return nullptr;
    }

    _tagCLOUDFILEHANDLE* h = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_Lock);
        for (unsigned int i = 0; i < kMaxOpenDownloads && h == nullptr; ++i) {
            _tagCLOUDFILEHANDLE* open = m_OpenDownloads[i];
            if (open == nullptr || strcasecmp(open->path.c_str(), path) != 0) continue;
            const uint64_t openTotal = open->totalSize.load();
            // A differing catalogue size detaches the open handle. Its slot becomes free, and with
            // kNoDownloadSlot CloseCloudFile will not clear a slot now held by another handle.
            if (known && info.cloudSize != 0 && openTotal != 0 && info.cloudSize != openTotal) {
                // The file changed: its current holders keep the old download.
                open->slot = kNoDownloadSlot;
                m_OpenDownloads[i] = nullptr;
                continue;
            }
            // The reuse takes a reference and clears a stop that ReadPieces may have set while
            // nobody read.
            open->refCount.fetch_add(1);
            open->stop.store(0);
            h = open;
        }

        if (h == nullptr) {
            unsigned int slot = 0;
            while (slot < kMaxOpenDownloads && m_OpenDownloads[slot] != nullptr) ++slot;
            // All kMaxOpenDownloads slots are busy.
            if (slot == kMaxOpenDownloads) {
                TracePrintf(1, "[FCB]OpenCloudForRead:%s, too many downloads\n", path);
                return nullptr;
            }
            char* cacheName = WOSGetFileCacheName(path, FALSE);
            if (cacheName == nullptr) return nullptr;
            auto fresh = std::make_unique<_tagCLOUDFILEHANDLE>();
            fresh->middlePath = cacheName;
            VTMem_Free(cacheName);
            fresh->middlePath += "_";
            // Size and time in the name give each catalogue version its own middle file, e.g.
            // name_5000_17_ plus the suffix.
            if (known) {
                fresh->middlePath +=
                    std::to_string(info.size) + "_" + std::to_string(info.lastModified) + "_";
            }
            fresh->middlePath += kMiddleFileSuffix;
            fresh->path = path;
            fresh->cloudPath = path;
            // cloudPath is path with every '+' changed to '|'; path keeps the original for slot
            // lookups.
            for (char& c : fresh->cloudPath) {
                if (c == '+') c = '|';
            }
            fresh->owner = this;
            fresh->downloaded.store(present);
            fresh->totalSize.store(totalSize);
            fresh->tracker = trackerOff == 0;
            UuidCreate(&fresh->id);

            struct stat st;
            // lstat does not follow links, so a link is seen as a link. A regular file's size
            // replaces the present count passed in.
            if (lstat(fresh->middlePath.c_str(), &st) == 0) {
                if (S_ISREG(st.st_mode)) {
                    fresh->downloaded.store(static_cast<uint64_t>(st.st_size));
                } else if (S_ISLNK(st.st_mode)) {
                    // Never written through: the link goes, the download makes a real file.
                    ::DeleteFile(fresh->middlePath.c_str());
                }
            }
            if (fresh->downloaded.load() > 0) {
                // A left-over start is only worth keeping for the very version the catalogue
                // names; anything else would be glued to bytes of another version.
                _CLOUDFILEINFO service{};
                const bool same =
                    known && GetCloudFileInfo(path, &service) == vt_err::kSuccess &&
                    service.size == info.size &&
                    service.lastModified / kMsPerSecond == info.lastModified / kMsPerSecond &&
                    fresh->downloaded.load() <= service.size;
                if (same) {
                    fresh->totalSize.store(service.size);
                } else {
                    TracePrintf(2, "[FCB]OpenCloudForRead:%s, left-over download discarded\n",
                                path);
                    ::DeleteFile(fresh->middlePath.c_str());
                    fresh->downloaded.store(0);
                }
            }

            h = fresh.release();
            h->slot = slot;
            m_OpenDownloads[slot] = h;
            const uint64_t total = h->totalSize.load();
            // A left-over that already equals the known total needs no thread.
            if (total == 0 || total != h->downloaded.load()) {
                StartDownloadThread(h);
            } else {
                h->state.store(kDownloadComplete);
                // Drops the reference a thread would have held, as StartDownloadThread does when
                // creation fails.
                h->refCount.fetch_sub(1);
            }
        }
    }

    unsigned int restarts = 0;
    for (int wait = 0; wait < kOpenWaits; ++wait) {
        const unsigned int state = h->state.load();
        if (state == kDownloadComplete) break;
        // A running download that knows its size is usable: reads wait for their bytes in
        // ReadCloudFile.
        if (state == kDownloadRunning && h->totalSize.load() != 0) break;
        if (state == kDownloadFailed) {
            if (IsFinalDownloadResult(h->lastResult.load()) || restarts >= kMaxRestarts) break;
            if (RestartDownload(h)) {
                ++restarts;
                TracePrintf(2, "OpenCloudForRead:%s, create download thread-retry\n", path);
            }
            continue;
        }
        // The predicate is checked under progressLock, so a Notify between the state check and the
        // wait still ends the wait.
        std::unique_lock<std::mutex> lock(h->progressLock);
        h->progress.wait_for(lock, kOpenWaitStep,
                             [&] { return h->state.load() != state || h->totalSize.load() != 0; });
    }
    // Without a known size, the caller's reference is dropped and nothing is returned.
    if (h->totalSize.load() != 0) return h;
    CloseCloudFile(h);
    return nullptr;
}

unsigned int ZOZEvizo::ReadCloudFile(_tagCLOUDFILEHANDLE* h, void* buffer,
                                     unsigned long long offset, unsigned long length,
                                     unsigned long* bytesRead, unsigned int waitSeconds) {
    // bytesRead is optional and stays 0 on every failure.
    unsigned long ignored = 0;
    if (bytesRead == nullptr) bytesRead = &ignored;
    *bytesRead = 0;
    if (h == nullptr || (buffer == nullptr && length != 0)) return vt_err::kGeneric;
    if (IsOffline()) return vt_err::kOffline;
    // The extra reference keeps the handle alive while the read waits, and Release drops it on
    // every return.
    h->refCount.fetch_add(1);
    struct Release {
        ZOZEvizo* self;
        _tagCLOUDFILEHANDLE* h;
        ~Release() { self->CloseCloudFile(h); }
    } release{this, h};

    if (waitSeconds > 0) {
        // The wait is capped at kMaxReadWaitSec, e.g. waitSeconds 60 waits at most 15 s.
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::seconds(std::min<unsigned int>(waitSeconds, kMaxReadWaitSec));
        unsigned int restarts = 0;
        for (;;) {
            const uint64_t arrived = h->downloaded.load();
            const unsigned int state = h->state.load();
            // offset 0, length 4096, arrived 10000 ends the wait. offset 0, length 4194304,
            // arrived 2097152 also ends it, and the read then returns only the 2097152 bytes
            // present.
            if (arrived > offset &&
                (arrived - offset >= length || arrived - offset >= kEnoughReadAhead)) {
                break;
            }
            if (state == kDownloadComplete) break;
            if (state == kDownloadFailed) {
                const unsigned int last = h->lastResult.load();
                // A missing or denied file is returned at once instead of waiting until the
                // deadline.
                if (IsFinalDownloadResult(last)) return last;
                if (restarts >= kMaxRestarts) break;
                if (RestartDownload(h)) {
                    ++restarts;
                    TracePrintf(2, "Read cloud file:%s, create download thread\n", h->path.c_str());
                }
                continue;
            }
            // Checked under the progress lock, so an arrival between the look above and the
            // wait is not missed.
            std::unique_lock<std::mutex> lock(h->progressLock);
            const bool moved = h->progress.wait_until(lock, deadline, [&] {
                return h->downloaded.load() != arrived || h->state.load() != state;
            });
            // Reaching the deadline with no new bytes and no state change ends the wait; what has
            // arrived decides the result below.
            if (!moved) break;
        }
    }

    const uint64_t arrived = h->downloaded.load();
    if (arrived <= offset) {
        // Offset at or past the end of a finished file gives kNoContent; otherwise the bytes have
        // not arrived yet.
        return h->state.load() == kDownloadComplete ? vt_err::kNoContent : vt_err::kTimeOut;
    }
    const uint64_t count = std::min<uint64_t>(length, arrived - offset);

    {
        std::lock_guard<std::mutex> guard(h->readerLock);
        // One read-only descriptor per handle is opened by the first reader and shared by the
        // rest. It is tried up to ten times, one second apart, and a failed download gives up at
        // once.
        for (int i = 0; h->middleReader == nullptr; ++i) {
            h->middleReader =
                WOSOpenCacheFile(h->middlePath.c_str(), VT_ACCESS_READ, VT_OPEN_EXISTING);
            if (h->middleReader != nullptr) break;
            if (h->state.load() == kDownloadFailed || i + 1 >= kReaderOpenTries) {
                return vt_err::kFileOpenFailed;
            }
            std::this_thread::sleep_for(kRetryPause);
        }
    }
    // Positioned reads: readers share one descriptor, so a seek and a read would race.
    auto* out = static_cast<unsigned char*>(buffer);
    uint64_t done = 0;
    // A short read pauses one second and asks for the rest, at most 15 tries; an error ends it at
    // once.
    for (int i = 0; done < count && i < kReadTries; ++i) {
        const ssize_t n = pread(h->middleReader->descriptor, out + done, count - done,
                                static_cast<off_t>(offset + done));
        if (n < 0) return vt_err::kReadFileFailed;
        done += static_cast<uint64_t>(n);
        if (done < count) std::this_thread::sleep_for(kRetryPause);
    }
    if (done < count) return vt_err::kReadFileFailed;
    *bytesRead = static_cast<unsigned long>(done);
    const uint64_t total = h->totalSize.load();
    // Reading the last byte marks the handle, so the last CloseCloudFile deletes the middle file.
    if (total != 0 && offset + done == total) h->fullyRead.store(true);
    return vt_err::kSuccess;
}

void ZOZEvizo::CloseCloudFile(_tagCLOUDFILEHANDLE* h) {
    if (h == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    // Only the last reference goes on to free the handle; earlier calls only lower the count.
    if (h->refCount.fetch_sub(1) != 1) return;
    if (h->middleReader != nullptr) CloseHandle(h->middleReader);
    if (h->downloadThread != nullptr) CloseHandle(h->downloadThread);
    // The slot is cleared only if it still holds this handle; a detached handle keeps
    // kNoDownloadSlot and leaves the slot alone.
    if (h->slot != kNoDownloadSlot && h->slot < kMaxOpenDownloads &&
        m_OpenDownloads[h->slot] == h) {
        m_OpenDownloads[h->slot] = nullptr;
    }
    // A middle file that was never read to its end stays on disk, so a later open can resume it.
    if (h->fullyRead.load()) ::DeleteFile(h->middlePath.c_str());
    delete h;
}

_tagCLOUDFILEHANDLE* ZOZEvizo::GetOpendFile(const char* path, _CLOUDFILEINFO* info) {
    // Finds an open handle for path, ignoring case, and skips one whose known total differs from
    // info->cloudSize. Unlike OpenCloudFileForRead, it neither detaches a mismatched handle nor
    // clears a stop.
    if (path == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    for (_tagCLOUDFILEHANDLE* open : m_OpenDownloads) {
        if (open == nullptr || strcasecmp(open->path.c_str(), path) != 0) continue;
        const uint64_t total = open->totalSize.load();
        if (info != nullptr && info->cloudSize != 0 && total != 0 && info->cloudSize != total) {
            continue;
        }
        // The caller owns this reference and must release it with CloseCloudFile.
        open->refCount.fetch_add(1);
        return open;
    }
    return nullptr;
}
