// Uploads: the upload session the service opens for each file, the single request, the form
// post, the chunked session through the storage end point, the change-log entry and the reports
// that follow an upload.
//
// An upload that did not deliver the file's bytes never counts as done: a session without a
// usable upload connection, a method this client cannot carry out, or a failed read or seek
// fails the upload so that the scheduler tries it again. The one exception is a session in
// which the service says it already holds the same content.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud/CatalogueSink.h"
#include "core/cloud/CloudHooks.h"
#include "core/cloud/CloudRequest.h"
#include "core/cloud/UploadSession.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/encode/Encode.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/json/WOSJSON.h"
#include "core/os/OS.h"
#include "core/trace/Trace.h"

using namespace vt_cloud;

namespace vt_cloud {

// A null flag means the caller gave no way to stop, so the transfer runs to its end; any nonzero
// byte counts as a stop request.
bool Stopped(volatile unsigned char* stopFlag) {
    return stopFlag != nullptr && *stopFlag != 0;
}

// Bytes the upload limiter grants before a piece is read (all of them without a limiter).
unsigned long GrantUpload(unsigned long wanted) {
    // Without an acquireUploadToken hook there is no limiter, and the whole request is granted at
    // once.
    const VTUploadHooks* hooks = VTCloud_GetUploadHooks();
    if (hooks->acquireUploadToken == nullptr) return wanted;
    const unsigned long granted = hooks->acquireUploadToken(wanted);
    // The grant is held between 1 and the wanted count, so every read moves forward. For wanted
    // 65536, a grant of 100000 gives 65536 and a grant of 0 gives 1. std::clamp needs wanted to be
    // at least 1.
    return std::clamp<unsigned long>(granted, 1, wanted);
}

// PutFile passes a null path and zeros when an upload ends, which clears the running-task display.
void ShowRunningTask(const char* path, unsigned long long total, unsigned long long done) {
    const VTUploadHooks* hooks = VTCloud_GetUploadHooks();
    if (hooks->setCurrentRunningTask) hooks->setCurrentRunningTask(path, total, done);
}

bool SeekTo(HANDLE file, unsigned long long offset) {
    // Success means the new position equals the asked-for offset, so a seek that fails or lands
    // anywhere else reports false.
    return SetFilePointer(file, static_cast<int64_t>(offset), nullptr, FILE_BEGIN) ==
           static_cast<int64_t>(offset);
}

// The main connection of a whole-file transfer, with the file rewound; null when either fails.
WOSHttpSyncedConnectionInterface* MainConnectionAtStart(_CLOUDUPLOADSESSION* session, HANDLE file) {
    // With no main connection there is nothing to send through, and the caller fails the upload.
    if (session == nullptr || !session->mainConnection) return nullptr;
    // The file is rewound because an earlier transfer of the same session may have read on, for
    // example a chunked session that failed before PutFile falls back to the whole-file request.
    if (!SeekTo(file, 0)) {
        TracePrintf(1, "[PutFile]failed to read file:%s\n", session->path.c_str());
        return nullptr;
    }
    return session->mainConnection.get();
}

// Sends `length` bytes of the file from its current position (which is `offset` in the file)
// in pieces of at most pieceMax bytes, each charged to the upload limiter first.
// shortReadFails: a read that returns fewer bytes than asked fails at once (session parts);
// otherwise only a read of nothing before the end does.
BodyFailure SendFileRange(_CLOUDUPLOADSESSION* session, WOSHttpSyncedConnectionInterface* conn,
                          HANDLE file, unsigned long long offset, unsigned long long length,
                          unsigned long pieceMax, bool shortReadFails,
                          volatile unsigned char* stopFlag, unsigned long long* progress) {
    // One buffer of pieceMax bytes is reused for every piece; a limiter grant never exceeds the
    // wanted count, so a piece always fits.
    std::vector<unsigned char> piece(pieceMax);
    unsigned long long sent = 0;
    // For length 2500000 and pieceMax 1048576 with full grants, pieces go out as 1048576, 1048576
    // and 402848 bytes. A smaller grant only splits the work into more rounds.
    while (sent < length) {
        // The stop flag is checked before each piece, so a stop is seen within one piece's read
        // and send.
        if (Stopped(stopFlag)) return BodyFailure::kStopped;
        const unsigned long wanted =
            static_cast<unsigned long>(std::min<unsigned long long>(pieceMax, length - sent));
        const unsigned long granted = GrantUpload(wanted);
        DWORD done = 0;
        if (!ReadFile(file, piece.data(), granted, &done, nullptr)) return BodyFailure::kRead;
        // A read of zero bytes before `length` is reached fails even when short reads are allowed,
        // because the loop would otherwise spin at end of file.
        if (done == 0) return BodyFailure::kNothingRead;
        // Session parts need exact sizes because the service places them by offset; whole-file
        // transfers accept a short read and ask again for the rest in the next round.
        if (shortReadFails && done < granted) return BodyFailure::kRead;
        // The transform gets the absolute file offset, not the position inside this range, so a
        // session part starting at 10485760 transforms its bytes as the whole-file transfer would.
        conn->DARETransform(piece.data(), done, offset + sent);
        if (!conn->Send(piece.data(), done)) return BodyFailure::kSend;
        sent += done;
        // Progress is absolute within the file, so successive session parts carry it on rather
        // than restarting at zero.
        if (progress != nullptr) *progress = offset + sent;
        ShowRunningTask(session->path.c_str(), session->size, offset + sent);
        // The service's "Reserved" value, in milliseconds, becomes a pause after every piece; 0
        // means no pause.
        if (session->pause != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(session->pause));
        }
    }
    return BodyFailure::kNone;
}

// The status of an answer after the body went out (or failed to): 0 when none came.
int ResponseStatus(WOSHttpSyncedConnectionInterface* conn) {
    // A status of 0 lets callers tell "no answer at all" apart from a real HTTP status.
    return conn->GetResponse() ? conn->GetStatusCode() : 0;
}

bool IsNone(const char* text) {
    // The literal text "null" counts as absent, just like a null or empty value from the service's
    // JSON.
    return text == nullptr || text[0] == '\0' || strcmp(text, "null") == 0;
}

std::string TextOr(const char* text, const char* fallback) {
    return IsNone(text) ? std::string(fallback) : std::string(text);
}

}  // namespace vt_cloud

namespace {

// Local error codes of the transfer steps.
constexpr unsigned int kPartRejected = 0xdead009a;  // 422: the part does not fit the session
// UploadSessionPART returns this when a read yields nothing before the part is complete.
constexpr unsigned int kNothingRead = 0xdead002a;

// PutFile's timeout is given in seconds and the connections take milliseconds: 60 seconds becomes
// 60000.
constexpr unsigned int kMsPerSecond = 1000;
// Files up to this size go out in one request; larger ones through the chunked session.
constexpr unsigned long long kSingleRequestMax = 20971520;
// From this size on the service is told not to expect a size report.
constexpr unsigned long long kNoSizeReportFrom = 1048577;
// Pieces inside one session part are at most 1048576 bytes; each one is charged to the limiter
// separately.
constexpr unsigned long kSessionPieceSize = 1048576;
// Each session part is tried up to five times, with the file rewound to the part's offset before
// each try.
constexpr int kPartAttempts = 5;
// A 403 on a whole-file transfer, or on a send that was refused, becomes kAccessDenied rather than
// a generic failure.
constexpr int kStatusForbidden = 403;
// A 422 on a session part maps to kPartRejected.
constexpr int kStatusUnprocessable = 422;

// The service-side area of attached-folder copies; uploads there have no previous size.
constexpr const char* kSyncAreaFolder = "/43811DCD-8C5A-4EF9-B903-2EEA9CE88487";
// Only this many leading characters of kSyncAreaFolder are compared, without regard to case, to
// decide whether a path lies in the area.
constexpr size_t kSyncAreaPrefixLength = 24;

// Offered when the file is larger than m_ChunkSize and versioned parts were not asked for.
constexpr const char* kCapsLarge =
    "s3multipart;swiftmultipart;azurepart;versionparts;filesvrmultipart";
// Offered for files up to m_ChunkSize when versioned parts were not asked for.
constexpr const char* kCapsSmall = "azurepart;versionparts";
// Offered alone, whatever the size, when the caller asks for versioned parts.
constexpr const char* kCapsVersioned = "versionparts";

// Delimiter lines in the body. Multipart framing requires each one to be "--" plus the boundary
// named in kFormContentType, so these two constants must change together.
constexpr const char* kFormBoundary = "-----------------------------7d833df2407ca";
constexpr const char* kFormContentType =
    "multipart/form-data; boundary=---------------------------7d833df2407ca";
// Used when the service names no form field for the file.
constexpr const char* kDefaultFormField = "file1";
// Put in front of the service's change-log text before the whole entry is URL-decoded, so this
// tab-separated prefix passes through the decoding too.
constexpr const char* kChangeLogPrefix = "Team Client\tTeam Client\t";
// The NextStep value that marks the content as already held by the service; PutFile then sends no
// bytes.
constexpr const char* kCopyDoneStep = "sameetagcopydone";

std::string Number(unsigned long long n) {
    return std::to_string(n);
}

// Result of a whole-file transfer (single request, form post) from its answer.
unsigned int MainFileResult(const _CLOUDUPLOADSESSION* session, int status) {
    // Both 200 and 201 count as stored. Any other status, including 0 for no answer, is traced and
    // returned as kGeneric.
    if (status == kStatusOk || status == kStatusCreated) return vt_err::kSuccess;
    if (status == kStatusForbidden) return vt_err::kAccessDenied;
    TracePrintf(1, "[PutFile]bad status code:%s,%d\n", session->path.c_str(), status);
    return vt_err::kGeneric;
}

// A refused body may have been answered before it was all sent: a 403 keeps its meaning.
unsigned int SendFailureResult(WOSHttpSyncedConnectionInterface* conn) {
    // This reads whatever answer arrived after the send failed; when none arrived, the status is 0
    // and the result is kGeneric.
    return ResponseStatus(conn) == kStatusForbidden ? vt_err::kAccessDenied : vt_err::kGeneric;
}

unsigned int TraceBodyFailure(const _CLOUDUPLOADSESSION* session,
                              WOSHttpSyncedConnectionInterface* conn, BodyFailure failure) {
    const char* path = session->path.c_str();
    switch (failure) {
        // kNone maps to success, so callers may pass any SendFileRange result straight through.
        case BodyFailure::kNone:
            return vt_err::kSuccess;
        case BodyFailure::kStopped:
            TracePrintf(1, "[PutFile]failed forced stop:%s\n", path);
            return vt_err::kGeneric;
        case BodyFailure::kRead:
        case BodyFailure::kNothingRead:
            TracePrintf(1, "[PutFile]failed to read file:%s\n", path);
            return vt_err::kGeneric;
        case BodyFailure::kSend:
            TracePrintf(1, "[PutFile]failed to send:%s\n", path);
            return SendFailureResult(conn);
    }
    // Reached only by a value outside the listed cases.
    return vt_err::kGeneric;
}

// Head of a one-part multipart body carrying a file.
std::string FormHead(const std::string& field, const std::string& fileName, const char* mimeType) {
    // For field "" and file name "a.txt" with no MIME type, the head is the delimiter line, then
    // Content-Disposition with name="file1" and filename="a.txt", then "Content-Type:
    // application/octet-stream" and a blank line, after which the file bytes follow.
    std::string head = kFormBoundary;
    head += "\r\nContent-Disposition: form-data; name=\"";
    head += field.empty() ? kDefaultFormField : field;
    head += "\"; filename=\"";
    head += fileName;
    head += "\"\r\nContent-Type: ";
    head += mimeType ? mimeType : "application/octet-stream";
    head += "\r\n\r\n";
    return head;
}

std::string FormTail() {
    // The leading CRLF ends the file part; the trailing "--" marks the end of the whole body.
    return std::string("\r\n") + kFormBoundary + "--\r\n";
}

bool SendText(WOSHttpSyncedConnectionInterface* conn, std::string& text) {
    // The string is non-const because Send takes a mutable byte pointer. Any nonzero return counts
    // as sent.
    return conn->Send(reinterpret_cast<unsigned char*>(text.data()), text.size()) != 0;
}

// The change-log entry as it is sent.
std::string ChangeLogEntry(const _CLOUDUPLOADSESSION* session) {
    // Prefix and text are decoded together, so a percent sign or plus sign in the prefix would be
    // decoded as well.
    return UrlDecode(std::string(kChangeLogPrefix) + session->changeLogText);
}

// Keeps uploads of one path apart: each call queues behind the earlier ones of the same path
// (compared without regard to case, as the catalogue does) and runs when it reaches the front.
class UploadQueue {
public:
    // Waits for this call's turn; false when the stop flag was set while waiting (the call is
    // then no longer queued).
    bool Enter(const std::string& key, uint64_t* ticket, volatile unsigned char* stopFlag) {
        // Stop is not signalled through the condition variable, so waiters wake at least every 200
        // ms to look at the flag again.
        constexpr auto kStopCheck = std::chrono::milliseconds(200);
        std::unique_lock<std::mutex> lock(m_lock);
        *ticket = ++m_lastTicket;
        // operator[] creates the path's deque on first use. RemoveLocked erases it again once it
        // is empty.
        std::deque<uint64_t>& queue = m_paths[key];
        queue.push_back(*ticket);
        // Tickets are handed out in increasing order under the lock, so calls for one path run in
        // the order they arrived.
        while (queue.front() != *ticket) {
            if (Stopped(stopFlag)) {
                // A stopped waiter takes its ticket out itself, because UploadTurn only calls
                // Leave for calls that entered.
                RemoveLocked(key, *ticket);
                return false;
            }
            // A timed-out wait and a notify look the same here; the loop checks the front and the
            // stop flag again either way.
            m_changed.wait_for(lock, kStopCheck);
        }
        return true;
    }
    // The running call stays at the front of its deque until Leave, so OthersWaiting sees it as
    // one of the entries.
    void Leave(const std::string& key, uint64_t ticket) {
        std::lock_guard<std::mutex> lock(m_lock);
        RemoveLocked(key, ticket);
    }
    // True when uploads of the path other than the running one are waiting.
    bool OthersWaiting(const std::string& key) {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_paths.find(key);
        // A count above 1 means some call besides the front one is queued. A path with no entry
        // has no uploads at all.
        return it != m_paths.end() && it->second.size() > 1;
    }

private:
    void RemoveLocked(const std::string& key, uint64_t ticket) {
        auto it = m_paths.find(key);
        if (it == m_paths.end()) return;
        // The ticket is removed wherever it sits, which covers both a finished front call and a
        // waiter that gave up in the middle of the deque.
        std::erase(it->second, ticket);
        if (it->second.empty()) m_paths.erase(it);
        // All waiters of every path wake, but only the call whose ticket is now at the front of
        // its own deque goes on.
        m_changed.notify_all();
    }

    // This one mutex guards the ticket counter and the map of every path.
    std::mutex m_lock;
    std::condition_variable m_changed;
    // The source of tickets; it only grows, so no two calls ever share a ticket.
    uint64_t m_lastTicket = 0;
    // Keys are lower-cased paths; each deque holds the tickets of calls in arrival order, with the
    // running call at the front.
    std::map<std::string, std::deque<uint64_t>> m_paths;
};

// One queue for the whole process, so calls on different ZOZEvizo objects are ordered too.
UploadQueue gUploadQueue;

std::string LowerKey(const std::string& path) {
    std::string key = path;
    // Each character goes through unsigned char before tolower, which keeps bytes above 127 valid
    // input.
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return key;
}

// Holds one call's place in the upload queue for its lifetime.
class UploadTurn {
public:
    // The members are initialised in declaration order, so m_key is lower-cased and m_ticket set
    // to 0 before Enter uses the key and writes the ticket. Reordering the fields would break
    // this.
    UploadTurn(const std::string& path, volatile unsigned char* stopFlag)
        : m_key(LowerKey(path)), m_entered(gUploadQueue.Enter(m_key, &m_ticket, stopFlag)) {}
    ~UploadTurn() {
        // A call that was stopped while waiting has already left the queue, so only entered calls
        // leave here.
        if (m_entered) gUploadQueue.Leave(m_key, m_ticket);
    }
    // Copying is deleted so that one ticket is never left twice.
    UploadTurn(const UploadTurn&) = delete;
    UploadTurn& operator=(const UploadTurn&) = delete;

    // False means the stop flag ended the wait; the caller must then not upload.
    bool Entered() const { return m_entered; }
    bool OthersWaiting() const { return gUploadQueue.OthersWaiting(m_key); }

private:
    std::string m_key;
    uint64_t m_ticket = 0;
    // Set by the result of Enter in the constructor.
    bool m_entered;
};

// Reads the "name"/"value" objects of an array into a callback.
template <class Fn>
void ForEachNameValue(WOSJSONArrayInterface* array, Fn fn) {
    if (array == nullptr) return;
    WOSJSONValueInterface** values = array->GetValueArray();
    const uint64_t count = array->GetValueCount();
    for (uint64_t i = 0; i < count; ++i) {
        // Null entries and entries that are not objects are skipped without stopping the walk.
        if (values[i] == nullptr || values[i]->GetValueType() != WOS_JSON_OBJECT) continue;
        auto* object = static_cast<WOSJSONObjectInterface*>(values[i]->GetValue());
        const char* name = JsonText(object, "name");
        // Objects without "name" are skipped. The value is passed as null when it is missing.
        if (name != nullptr) fn(name, JsonText(object, "value"));
    }
}

}  // namespace

// ---- Session -----------------------------------------------------------------------------

unsigned int ZOZEvizo::CreateUploadSession(const char* path, unsigned long long size,
                                           unsigned long long previousSize,
                                           _CLOUDUPLOADSESSION* session, const char* changeText,
                                           const char* uploadVersion, bool versionedParts) {
    // Without a path or a session there is nothing to describe, so the call returns kGeneric.
    if (path == nullptr || session == nullptr) return vt_err::kGeneric;
    std::string cloudPath = path;
    // The service names versions "$[...$": the first "$1$" marks one.
    const size_t versionMark = cloudPath.find("$1$");
    // Replacing the character after the first "$" turns "/a/b.txt$1$" into "/a/b.txt$[$". Only the
    // first mark is changed.
    if (versionMark != std::string::npos) cloudPath[versionMark + 1] = '[';

    // These defaults stay in the session when the service's answer gives no other values, or when
    // the request fails.
    session->size = size;
    session->previousSize = previousSize;
    session->reportSize = true;
    session->needsReport = true;
    session->method = kUploadSingle;
    session->changeLogMethod = kUploadSingle;
    session->path = cloudPath;

    // When no connection is made, the headers are skipped and Exchange still receives the null
    // connection, which it reports as kNoConnection.
    ConnPtr conn(GetNameSpaceConnection("PUT", "jsonsession/altpath"));
    if (conn) {
        conn->SetRequestHdr("x-vant-altpath", EncodeHeaderPath(cloudPath.c_str()).c_str());
        conn->SetRequestHdr("x-vant-contenttype", WOSGetMimeType(cloudPath.c_str()));
        conn->SetRequestHdr("x-vant-size", Number(size).c_str());
        conn->SetRequestHdr("x-vant-original-size", Number(previousSize).c_str());
        if (changeText != nullptr) {
            // The change text is sent in double quotes.
            conn->SetRequestHdr("x-vant-etag", (std::string("\"") + changeText + "\"").c_str());
        }
        // Versioned parts take priority over size; otherwise the file size compared with
        // m_ChunkSize picks between the two capability lists.
        const char* caps = versionedParts       ? kCapsVersioned
                           : size > m_ChunkSize ? kCapsLarge
                                                : kCapsSmall;
        conn->SetRequestHdr("x-vant-uploadcap", caps);
        if (uploadVersion != nullptr && uploadVersion[0] != '\0') {
            conn->SetRequestHdr("x-vant-uploadversion", uploadVersion);
        }
        // A size of 1048576 still allows a size report, while 1048577 sets both the session flag
        // and the header to false.
        if (size >= kNoSizeReportFrom) {
            session->reportSize = false;
            conn->SetRequestHdr("x-vant-reportsize", "false");
        }
    }
    std::string reply;
    ExchangeFailure failure = ExchangeFailure::kNone;
    const unsigned int rc =
        Exchange(conn.get(), std::string(), kNoTimeOut, &reply, nullptr, &failure);
    // The switch only traces which step failed; the return value below does not depend on it.
    switch (failure) {
        case ExchangeFailure::kNoConnection:
        case ExchangeFailure::kSend:
            TracePrintf(1, "[CreateUploadSession]failed to send:%s\n", path);
            break;
        case ExchangeFailure::kResponse:
            TracePrintf(1, "[CreateUploadSession]failed to get response:%s\n", path);
            break;
        case ExchangeFailure::kRead:
            TracePrintf(1, "[CreateUploadSession]failed to read response:%s\n", path);
            break;
        case ExchangeFailure::kNone:
            break;
    }
    // Any transport failure comes back as kGeneric whatever Exchange returned, so callers cannot
    // tell the cause from the result.
    if (rc != vt_err::kSuccess) return vt_err::kGeneric;
    return ParseUploadSessionResult(reply.c_str(), session);
}

unsigned int ZOZEvizo::ParseUploadSessionResult(const char* response,
                                                _CLOUDUPLOADSESSION* session) {
    // A null session returns kGeneric; so does a reply that does not parse as JSON.
    if (session == nullptr) return vt_err::kGeneric;
    unsigned int parseRc = 0;
    JsonPtr root = ParseJson(response, &parseRc);
    if (!root) return vt_err::kGeneric;
    const char* success = JsonText(root.get(), "Success");
    // The first matching phrase in the Reason decides the result. A failed answer with no Reason,
    // or an unknown one, becomes kGeneric.
    if (success == nullptr || !EqualsNoCase(success, "true")) {
        TracePrintf(1, "[CreateUploadSession]failed response\n");
        const char* reason = JsonText(root.get(), "Reason");
        if (reason == nullptr) return vt_err::kGeneric;
        TracePrintf(1, "[CreateUploadSession]failed response:%s\n", reason);
        const std::string_view r(reason);
        if (r.find("File is locked") != std::string_view::npos) return vt_err::kFileIsLocked;
        if (r.find("OPERATION_NOT_ALLOWED") != std::string_view::npos) return 0xdead0041;
        if (r.find("ACCESS_DENIED") != std::string_view::npos) return vt_err::kAccessDenied;
        return vt_err::kGeneric;
    }

    WOSJSONArrayInterface* meta = root->GetArrayValueByName("Meta");
    WOSJSONArrayInterface* para = root->GetArrayValueByName("Para");
    WOSJSONArrayInterface* signedMeta = root->GetArrayValueByName("SignedMeta");
    // NextStep is needed before Para is checked, since it alone decides the outcome when there are
    // no parameters.
    const std::string nextStep = TextOr(JsonText(root.get(), "NextStep"));
    // Without parameters the service has nothing to receive. That is a finished upload only
    // when it says it already holds the content; otherwise PutFile finds no connection.
    if (para == nullptr) {
        // Both the single-request method and the empty connections set earlier remain in place
        // here.
        session->contentAlreadyStored = EqualsNoCase(nextStep, kCopyDoneStep);
        return vt_err::kSuccess;
    }

    const char* needsReport = JsonText(root.get(), "NeedsReport");
    // Only the exact text "false" turns the change report off; any other value keeps it on.
    if (needsReport != nullptr && strcmp(needsReport, "false") == 0) session->needsReport = false;
    const char* reportSize = JsonText(root.get(), "ReportSizeChange");
    // When present, the flag becomes true only for the exact text "true", so any other value turns
    // the size report off.
    if (reportSize != nullptr) session->reportSize = strcmp(reportSize, "true") == 0;
    // The HTTP verb of the main request defaults to PUT. It is also the starting verb for the
    // change-log request.
    const std::string method = TextOr(JsonText(root.get(), "Method"), "PUT");
    std::string url = TextOr(JsonText(root.get(), "Url"));
    // Empty values here make FormHead fall back to its defaults.
    session->formField = TextOr(JsonText(root.get(), "FormPostFileField"));
    session->formFileName = TextOr(JsonText(root.get(), "FormPostFileName"));
    if (const char* reserved = JsonText(root.get(), "Reserved")) {
        // Text that is not a number parses as 0, which means no pause between pieces.
        session->pause = static_cast<unsigned int>(strtoul(reserved, nullptr, 10));
    }
    session->uploadVersion = TextOr(JsonText(root.get(), "UploadVerStr"));
    // A longer version string is cut to kUploadVersionMax characters.
    if (session->uploadVersion.size() > kUploadVersionMax) {
        session->uploadVersion.resize(kUploadVersionMax);
    }
    // The password is decoded once and applied to both the main and the change-log connections
    // below.
    const std::string darePassword = UrlDecode(TextOr(JsonText(root.get(), "DAREPwd")));
    session->darePassword = darePassword;
    const char* attached = JsonText(root.get(), "AttachedStorage");
    // Only the exact text "true" marks attached storage.
    session->attachedStorage = attached != nullptr && strcmp(attached, "true") == 0;

    std::string token, storeConfig, homeConfig, changeLogToken, changeLogUri;
    std::string changeLogMethod = method;
    // Names are compared without regard to case. A later entry with the same name overwrites an
    // earlier one, except for "url", which only fills an empty URL.
    ForEachNameValue(para, [&](const char* name, const char* value) {
        const std::string v = value ? value : "";
        if (EqualsNoCase(name, "url")) {
            // A top-level "Url" wins over a "url" entry in Para.
            if (url.empty()) url = TextOr(value);
        } else if (EqualsNoCase(name, "x-vant-token")) {
            token = v;
        } else if (EqualsNoCase(name, "x-vant-storeconfig")) {
            storeConfig = v;
        } else if (EqualsNoCase(name, "x-vant-homeconfig")) {
            homeConfig = v;
        } else if (EqualsNoCase(name, "ChangeLog")) {
            session->changeLogText = v;
        } else if (EqualsNoCase(name, "Token")) {
            changeLogToken = v;
        } else if (EqualsNoCase(name, "SignedChangeLogUri")) {
            changeLogUri = v;
        } else if (EqualsNoCase(name, "FormPostFileName")) {
            session->changeLogFormFileName = v;
        } else if (EqualsNoCase(name, "FormPostFileField")) {
            session->changeLogFormField = v;
        } else if (EqualsNoCase(name, "LogRequestMethod")) {
            // An empty LogRequestMethod keeps the main request's verb for the change-log request.
            if (!v.empty()) changeLogMethod = v;
        }
    });

    // A NextStep not named here leaves the single-request method set at the start. Only a form
    // post also switches the change log to a form post.
    if (EqualsNoCase(nextStep, "putformupload")) {
        session->method = kUploadFormPost;
        session->changeLogMethod = kUploadFormPost;
    } else if (EqualsNoCase(nextStep, "s3multipart")) {
        session->method = kUploadS3Multipart;
    } else if (EqualsNoCase(nextStep, "azuremultipart")) {
        session->method = kUploadAzureMultipart;
    } else if (EqualsNoCase(nextStep, "swiftmultipart")) {
        session->method = kUploadSwiftMultipart;
    } else if (EqualsNoCase(nextStep, "filesvrmultipart")) {
        session->method = kUploadFileServerMultipart;
    }
    // This runs even when a multipart NextStep was matched; only kCopyDoneStep sets the flag true.
    session->contentAlreadyStored = EqualsNoCase(nextStep, kCopyDoneStep);

    auto withPassword = [&](WOSHttpSyncedConnectionInterface* conn) {
        // A null connection is passed back unchanged.
        if (conn != nullptr && !darePassword.empty()) conn->SetDAREPwd(darePassword.c_str());
        return conn;
    };
    // With no URL from either place, there is no main connection, and PutFile fails the upload
    // unless the content is already stored or the method is Azure multipart.
    if (!url.empty()) {
        session->uploadUrl = url;
        // When the service already holds the content, the URL is recorded but no connection is
        // opened.
        if (!session->contentAlreadyStored) {
            session->mainConnection.reset(
                withPassword(CreatePutConnection(method.c_str(), url.c_str(), token.c_str(),
                                                 storeConfig.c_str(), homeConfig.c_str(), meta)));
        }
    }
    // The change-log connection does not depend on the main one and uses the signed metadata as
    // its headers.
    if (!changeLogUri.empty()) {
        session->changeLogConnection.reset(withPassword(
            CreatePutConnection(changeLogMethod.c_str(), changeLogUri.c_str(),
                                changeLogToken.c_str(), nullptr, nullptr, signedMeta)));
    }
    return vt_err::kSuccess;
}

WOSHttpSyncedConnectionInterface* ZOZEvizo::CreatePutConnection(const char* method, const char* url,
                                                                const char* token,
                                                                const char* storeConfig,
                                                                const char* homeConfig,
                                                                WOSJSONArrayInterface* headers) {
    // Without a verb or a URL no connection is made; the caller then keeps an empty connection
    // holder.
    if (method == nullptr || url == nullptr) return nullptr;
    // Storage requests are signed over "Host" with its port.
    ConnPtr conn = OpenUrlConnection(UrlDecode(url), method, true);
    // A URL that opens no connection yields null, just like missing arguments.
    if (!conn) return nullptr;
    const auto setDecoded = [&](const char* name, const char* value) {
        // Absent values, including the text "null", add no header at all; other values are
        // URL-decoded.
        if (!IsNone(value)) conn->SetRequestHdr(name, UrlDecode(value).c_str());
    };
    setDecoded("x-vant-token", token);
    setDecoded("x-vant-storeconfig", storeConfig);
    setDecoded("x-vant-homeconfig", homeConfig);
    ForEachNameValue(headers, [&](const char* name, const char* value) {
        const std::string v = value ? UrlDecode(value) : std::string();
        // Header values are URL-decoded, and an empty value is passed as null.
        conn->SetRequestHdr(name, v.empty() ? nullptr : v.c_str());
    });
    // Ownership passes to the caller; ParseUploadSessionResult hands it to the session's
    // connection holders.
    return conn.release();
}

void ZOZEvizo::CloseUploadSession(_CLOUDUPLOADSESSION* session) {
    // Both connections are released; a second call finds them empty and has nothing to release.
    if (session == nullptr) return;
    session->mainConnection.reset();
    session->changeLogConnection.reset();
}

// ---- Whole-file transfers ----------------------------------------------------------------

unsigned int ZOZEvizo::UploadMainFile(_CLOUDUPLOADSESSION* session, HANDLE file,
                                      volatile unsigned char* stopFlag,
                                      unsigned long long* progress) {
    // The helper has already traced a failed rewind, so only the result is returned here.
    WOSHttpSyncedConnectionInterface* conn = MainConnectionAtStart(session, file);
    if (conn == nullptr) return vt_err::kGeneric;
    conn->SetContentLength(session->size);
    // For an empty file, a zero-length body is sent explicitly, because the range loop below does
    // nothing when the length is 0.
    if (session->size == 0 && !conn->Send(nullptr, 0)) {
        return TraceBodyFailure(session, conn, BodyFailure::kSend);
    }
    const BodyFailure failure =
        SendFileRange(session, conn, file, 0, session->size, kPieceSize, false, stopFlag, progress);
    if (failure != BodyFailure::kNone) return TraceBodyFailure(session, conn, failure);
    // The answer is read only after the whole body has gone out.
    return MainFileResult(session, ResponseStatus(conn));
}

unsigned int ZOZEvizo::UploadMainFilePost(_CLOUDUPLOADSESSION* session, HANDLE file,
                                          volatile unsigned char* stopFlag,
                                          unsigned long long* progress) {
    WOSHttpSyncedConnectionInterface* conn = MainConnectionAtStart(session, file);
    if (conn == nullptr) return vt_err::kGeneric;
    // The MIME type comes from the path of the file on the service.
    std::string head =
        FormHead(session->formField, session->formFileName, WOSGetMimeType(session->path.c_str()));
    std::string tail = FormTail();
    conn->SetRequestHdr("Content-Type", kFormContentType);
    // The declared length covers the form head, the file and the tail: a 150-byte head, a
    // 1000-byte file and a 47-byte tail give 1197.
    conn->SetContentLength(head.size() + session->size + tail.size());
    if (!SendText(conn, head)) return TraceBodyFailure(session, conn, BodyFailure::kSend);
    const BodyFailure failure =
        SendFileRange(session, conn, file, 0, session->size, kPieceSize, false, stopFlag, progress);
    if (failure != BodyFailure::kNone) return TraceBodyFailure(session, conn, failure);
    // The tail goes out only after every byte of the file has been sent.
    if (!SendText(conn, tail)) return TraceBodyFailure(session, conn, BodyFailure::kSend);
    return MainFileResult(session, ResponseStatus(conn));
}

unsigned int ZOZEvizo::UploadChangeLog(_CLOUDUPLOADSESSION* session) {
    // No change-log connection means the service asked for no entry, and the call fails without
    // sending anything.
    if (session == nullptr || !session->changeLogConnection) return vt_err::kGeneric;
    WOSHttpSyncedConnectionInterface* conn = session->changeLogConnection.get();
    std::string entry = ChangeLogEntry(session);
    conn->SetContentLength(entry.size());
    // The entry is transformed in place before it is sent; the declared length was taken from its
    // size just before.
    conn->DARETransform(reinterpret_cast<unsigned char*>(entry.data()), entry.size(), 0);
    if (!SendText(conn, entry)) return vt_err::kGeneric;
    const int status = ResponseStatus(conn);
    // Only 200 or 201 count as success; no answer yields status 0, which becomes kGeneric.
    return status == kStatusOk || status == kStatusCreated ? vt_err::kSuccess : vt_err::kGeneric;
}

unsigned int ZOZEvizo::UploadChangeLogPost(_CLOUDUPLOADSESSION* session) {
    if (session == nullptr || !session->changeLogConnection) return vt_err::kGeneric;
    WOSHttpSyncedConnectionInterface* conn = session->changeLogConnection.get();
    // The MIME type comes from the change-log form file name, not from the uploaded file's path.
    std::string head = FormHead(session->changeLogFormField, session->changeLogFormFileName,
                                WOSGetMimeType(session->changeLogFormFileName.c_str()));
    std::string entry = ChangeLogEntry(session);
    std::string tail = FormTail();
    conn->SetRequestHdr("Content-Type", kFormContentType);
    conn->SetContentLength(head.size() + entry.size() + tail.size());
    // Only the entry is transformed, at offset 0; the form head and tail go out unchanged.
    conn->DARETransform(reinterpret_cast<unsigned char*>(entry.data()), entry.size(), 0);
    // Sending stops at the first part that fails.
    if (!SendText(conn, head) || !SendText(conn, entry) || !SendText(conn, tail)) {
        return vt_err::kGeneric;
    }
    const int status = ResponseStatus(conn);
    return status == kStatusOk || status == kStatusCreated ? vt_err::kSuccess : vt_err::kGeneric;
}

// ---- Reports -----------------------------------------------------------------------------

unsigned int ZOZEvizo::ReportFileSize(const char* path, unsigned long long newSize,
                                      unsigned long long oldSize, bool skipWhenEqual) {
    if (path == nullptr) return vt_err::kGeneric;
    // With skipWhenEqual set and the sizes equal, no request is made and the result is success.
    if (skipWhenEqual && oldSize == newSize) return vt_err::kSuccess;
    const std::string body = DocumentEnvelope("ReportChange", {{"AddOrDelete", "true"},
                                                               {"path", HtmlEncode(path)},
                                                               {"OldSize", Number(oldSize)},
                                                               {"NewSize", Number(newSize)}});
    // When the connection fails, Exchange receives null and returns its own failure code.
    ConnPtr conn(GetNameSpaceConnection("POST", "reportchange"));
    if (conn) conn->SetRequestHdr("Content-Type", kDocumentContentType);
    std::string ignored;
    // The reply body is not looked at; the result is whatever Exchange returns.
    return Exchange(conn.get(), body, kNoTimeOut, &ignored);
}

unsigned int ZOZEvizo::ReportFileChange(const char* path) {
    if (path == nullptr) return vt_err::kGeneric;
    const std::string body =
        DocumentEnvelope("FireChangeNotification",
                         {{"OpType", "updatefile"}, {"Target", HtmlEncode(path)}, {"Desc", ""}});
    ConnPtr conn(GetNameSpaceConnection("POST", "firechangenotification"));
    if (conn) conn->SetRequestHdr("Content-Type", kDocumentContentType);
    std::string ignored;
    // As in ReportFileSize, only the Exchange result is returned.
    return Exchange(conn.get(), body, kNoTimeOut, &ignored);
}

// ---- Chunked session ---------------------------------------------------------------------

unsigned int ZOZEvizo::BeginSessionUpload(_CLOUDUPLOADSESSION* session, std::string* sessionId,
                                          unsigned long long* partSize) {
    // All three outputs are needed; with any of them null, nothing is sent.
    if (session == nullptr || sessionId == nullptr || partSize == nullptr) {
        return vt_err::kGeneric;
    }
    // Size and OrigSize both carry the current size.
    const std::string size = Number(session->size);
    const std::string body =
        DocumentEnvelope("BeginUploadSession", {{"Path", XmlEncode(session->path.c_str())},
                                                {"Size", size},
                                                {"OrigSize", size},
                                                {"LastModified", ""}});
    ConnPtr conn(GetStorageConnection("POST", "beginuploadsession"));
    if (conn) conn->SetRequestHdr("Content-Type", kDocumentContentType);
    std::string reply;
    const unsigned int rc = Exchange(conn.get(), body, kNoTimeOut, &reply);
    // A transport failure keeps Exchange's own code, unlike CreateUploadSession.
    if (rc != vt_err::kSuccess) return rc;
    // The outputs are written only when parsing succeeds, so on failure partSize keeps the
    // caller's value.
    return ParseBegionSessionUploadResult(reply.c_str(), sessionId, partSize);
}

unsigned int ZOZEvizo::ParseBegionSessionUploadResult(const char* response, std::string* sessionId,
                                                      unsigned long long* partSize) {
    unsigned int parseRc = 0;
    JsonPtr root = ParseJson(response, &parseRc);
    if (!root) return vt_err::kGeneric;
    const char* success = JsonText(root.get(), "Success");
    const char* id = JsonText(root.get(), "SessionId");
    const char* chunk = JsonText(root.get(), "ChunkSize");
    // The answer needs "true" success plus a real session id and part size; a missing or "null"
    // value rejects it.
    if (success == nullptr || !EqualsNoCase(success, "true") || IsNone(id) || IsNone(chunk)) {
        return vt_err::kGeneric;
    }
    // A part size of nothing would never move through the file.
    const unsigned long long size = strtoull(chunk, nullptr, 10);
    // Text that is not a number also parses as 0 and is rejected here.
    if (size == 0) return vt_err::kGeneric;
    *sessionId = id;
    *partSize = size;
    return vt_err::kSuccess;
}

unsigned int ZOZEvizo::CompleteSessionUpload(const std::string& sessionId) {
    const std::string body =
        DocumentEnvelope("EndUploadSession", {{"SessionId", XmlEncode(sessionId.c_str())}});
    ConnPtr conn(GetStorageConnection("POST", "enduploadsession"));
    if (conn) conn->SetRequestHdr("Content-Type", kDocumentContentType);
    std::string reply;
    const unsigned int rc = Exchange(conn.get(), body, kNoTimeOut, &reply);
    // After a good exchange, the reply itself decides the result.
    return rc == vt_err::kSuccess ? ParseResult(reply.c_str()) : rc;
}

unsigned int ZOZEvizo::UploadMainFileSession(_CLOUDUPLOADSESSION* session, HANDLE file,
                                             volatile unsigned char* stopFlag,
                                             unsigned long long* progress) {
    if (session == nullptr) return vt_err::kGeneric;
    std::string sessionId;
    // The starting value is m_PartSize, but BeginSessionUpload replaces it with the service's part
    // size before any part is sent.
    unsigned long long partSize = m_PartSize;
    unsigned int rc = BeginSessionUpload(session, &sessionId, &partSize);
    if (rc != vt_err::kSuccess) return rc;
    // A file of 25000000 bytes with 10485760-byte parts is sent as parts at offsets 0, 10485760
    // and 20971520, the last one 4028480 bytes long.
    for (unsigned long long offset = 0; offset < session->size;) {
        const unsigned long long length = std::min(partSize, session->size - offset);
        // The result is reset before each part, so a part that never gets a successful attempt
        // cannot pass on the previous part's success.
        rc = vt_err::kGeneric;
        for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
            if (Stopped(stopFlag)) return vt_err::kGeneric;
            // Every attempt starts at the part's offset: a failed one may have read on.
            if (!SeekTo(file, offset)) {
                TracePrintf(1, "[PutFile]failed to read file:%s\n", session->path.c_str());
                return vt_err::kReadFileFailed;
            }
            // Each attempt opens a new storage connection and resends the whole part.
            rc = UploadSessionPART(session, file, sessionId, offset, length, stopFlag, progress);
            if (rc == vt_err::kSuccess) break;
        }
        // After five failed attempts, the last attempt's code is returned and the session is never
        // completed.
        if (rc != vt_err::kSuccess) return rc;
        offset += length;
    }
    // The session is completed only after every part was accepted.
    return CompleteSessionUpload(sessionId);
}

unsigned int ZOZEvizo::UploadSessionPART(_CLOUDUPLOADSESSION* session, HANDLE file,
                                         const std::string& sessionId, unsigned long long offset,
                                         unsigned long long length,
                                         volatile unsigned char* stopFlag,
                                         unsigned long long* progress) {
    if (session == nullptr) return vt_err::kGeneric;
    // A new connection for each part lets a retry start clean after a failed attempt.
    ConnPtr conn(GetStorageConnection("PUT", "part.up"));
    if (!conn) return kNoPartConnection;
    // Each part gets the fixed part timeouts, not the PutFile timeout.
    conn->SetTimeOut(0, kConnectTimeOutMs, kPartTimeOutMs, kPartTimeOutMs);
    conn->SetContentLength(length);
    // The offset header tells the service where this part belongs in the file.
    conn->SetRequestHdr("x-vant-offset", Number(offset).c_str());
    conn->SetRequestHdr("x-vant-sessionid", sessionId.c_str());
    const BodyFailure failure = SendFileRange(session, conn.get(), file, offset, length,
                                              kSessionPieceSize, true, stopFlag, progress);
    switch (failure) {
        case BodyFailure::kNone:
            break;
        case BodyFailure::kStopped:
            return vt_err::kGeneric;
        case BodyFailure::kRead:
            return vt_err::kReadFileFailed;
        case BodyFailure::kNothingRead:
            return kNothingRead;
        case BodyFailure::kSend:
            return vt_err::kSendFailed;
    }
    const int status = ResponseStatus(conn.get());
    // A part that went out but got no answer is reported apart from a bad status.
    if (status == 0) return vt_err::kRecvRespFailed;
    if (status == kStatusOk || status == kStatusCreated) return vt_err::kSuccess;
    // A 422 becomes kPartRejected; any other status outside 200 and 201 becomes kBadStatus.
    return status == kStatusUnprocessable ? kPartRejected : vt_err::kBadStatus;
}

// ---- The upload --------------------------------------------------------------------------

unsigned int ZOZEvizo::PutFile(const char* path, HANDLE file, unsigned long long size,
                               unsigned long long previousSize, unsigned int timeOutSec,
                               volatile unsigned char* stopFlag, unsigned long long* progress,
                               int inTrans) {
    // A path and a file handle are required; without either, the call returns kGeneric.
    if (path == nullptr || file == nullptr) return vt_err::kGeneric;
    const std::string cloudPath = path;
    const bool syncArea =
        StartsWithNoCase(cloudPath, std::string_view(kSyncAreaFolder, kSyncAreaPrefixLength));
    if (syncArea) previousSize = 0;
    TracePrintf(3, "[PutFile]%s\n", path);
    // The offline check comes before queueing, so an offline call never waits behind others.
    if (IsOffline()) return vt_err::kOffline;

    // Two uploads of one path must never overlap, or the older content could land last.
    UploadTurn turn(cloudPath, stopFlag);
    // Being stopped while waiting is a failure, and nothing has been sent at that point.
    if (!turn.Entered()) {
        TracePrintf(1, "[PutFile]failed forced stop:%s\n", path);
        return vt_err::kGeneric;
    }

    _CLOUDUPLOADSESSION session;
    unsigned int rc =
        CreateUploadSession(path, size, previousSize, &session, nullptr, nullptr, false);
    if (rc != vt_err::kSuccess) {
        TracePrintf(1, "[PutFile]failed to create upload session:%s\n", path);
        // The running-task display is cleared on every return from here on.
        ShowRunningTask(nullptr, 0, 0);
        return rc;
    }

    // The seconds are turned into milliseconds for both the main and change-log connections: 60
    // becomes 60000.
    const int timeOutMs = static_cast<int>(timeOutSec * kMsPerSecond);
    bool reports = true;
    // Content the service already holds counts as uploaded: no bytes go out, and the reports below
    // still run.
    if (session.contentAlreadyStored) {
        TracePrintf(3, "[PutFile]content already on the service:%s\n", path);
    } else if (!session.mainConnection && session.method != kUploadAzureMultipart) {
        // Nothing would be sent: that is not a finished upload. (Azure blocks get their own
        // signed requests, one per block.)
        TracePrintf(1, "[PutFile]no usable upload connection:%s\n", path);
        // Failing here makes the scheduler try again rather than marking an unsent file done.
        rc = vt_err::kGeneric;
    } else {
        if (session.mainConnection) {
            // The Azure path may have no main connection, so the timeout is set only when one
            // exists.
            session.mainConnection->SetTimeOut(0, kConnectTimeOutMs, timeOutMs, timeOutMs);
        }
        std::string version;
        switch (session.method) {
            case kUploadSingle:
                // Files up to 20971520 bytes go out in one request.
                if (size <= kSingleRequestMax) {
                    TracePrintf(3, "[PutFile]upload main file, default:%s\n", path);
                    rc = UploadMainFile(&session, file, stopFlag, progress);
                } else {
                    rc = UploadMainFileSession(&session, file, stopFlag, progress);
                    if (rc == vt_err::kSuccess) {
                        // A completed chunked session skips the size and change reports below.
                        reports = false;
                    } else if (!Stopped(stopFlag)) {
                        // If the chunked session fails and no stop was asked for, the file is sent
                        // again as one request through the main connection, which rewinds the file
                        // first.
                        rc = UploadMainFile(&session, file, stopFlag, progress);
                    }
                }
                break;
            case kUploadFormPost:
                rc = UploadMainFilePost(&session, file, stopFlag, progress);
                break;
            case kUploadS3Multipart:
                rc = UploadMainFileS3PARTS(&session, file, stopFlag, progress, &version);
                break;
            case kUploadAzureMultipart:
                rc = UploadMainFileAzurePARTS(&session, file, stopFlag, progress, &version);
                break;
            case kUploadSwiftMultipart:
                rc = UploadMainFileSwiftPARTS(&session, file, stopFlag, progress, &version);
                break;
            case kUploadFileServerMultipart:
                rc = UploadMainFileFSPARTS(&session, file, stopFlag, progress, &version);
                break;
            default:
                TracePrintf(1, "[PutFile]upload method not available:%s, %u\n", path,
                            session.method);
                rc = vt_err::kGeneric;
                break;
        }
        // The version is filled in only by the multipart methods.
        if (rc == vt_err::kSuccess && !version.empty()) {
            TracePrintf(3, "[PutFile]stored version:%s, %s\n", path, version.c_str());
        }
    }
    if (rc != vt_err::kSuccess) {
        TracePrintf(1, "[PutFile]upload main file failed:%s, %x\n", path, rc);
        // On failure, the session's connections are released and nothing is reported.
        CloseUploadSession(&session);
        ShowRunningTask(nullptr, 0, 0);
        return rc;
    }

    if (session.changeLogConnection) {
        // The change-log entry gets the same timeouts as the main transfer.
        session.changeLogConnection->SetTimeOut(0, kConnectTimeOutMs, timeOutMs, timeOutMs);
        const unsigned int logRc =
            session.changeLogMethod == kUploadFormPost ? UploadChangeLogPost(&session)
            : session.changeLogMethod == kUploadSingle ? UploadChangeLog(&session)
                                                       : vt_err::kGeneric;
        // A failed change-log entry is only traced; the upload itself still succeeds.
        if (logRc != vt_err::kSuccess) {
            TracePrintf(1, "[PutFile]upload change log failed:%s,%x\n", path, logRc);
        }
    }

    // A newer copy of the file still waiting keeps the mark until it is uploaded as well.
    const VTUploadHooks* hooks = VTCloud_GetUploadHooks();
    {
        // An empty unique_lock holds no mutex, so without a hook this block runs unlocked; with
        // the hook, the lock is held until the end of the block.
        std::unique_lock<std::mutex> mark;
        if (hooks->uploadMarkLock != nullptr) {
            mark = std::unique_lock<std::mutex>(*hooks->uploadMarkLock);
        }
        // An upload of this path waiting in the scheduler also keeps the mark.
        const bool queued = hooks->hasQueuedUpload != nullptr && hooks->hasQueuedUpload(path);
        // The uploading mark is cleared only when no other call of this path waits in the queue
        // and the scheduler holds none.
        if (!turn.OthersWaiting() && !queued) {
            if (CatalogueSink* sink = VTCloud_GetCatalogueSink()) {
                sink->UpdateItemUploading(path, 0, static_cast<int8_t>(inTrans));
            }
        }
    }

    // Reports name the file as the service knows it.
    std::string reportPath = session.path;
    // Reports are skipped after a completed chunked session, and for area paths that match neither
    // rule below.
    bool reportNow = reports;
    if (syncArea) {
        const size_t gsync = cloudPath.find("gsync_");
        const size_t at = cloudPath.rfind('@');
        // Change-log files of the area, marked by "ChangeLog" and "###" in the path, are never
        // reported.
        if (cloudPath.find("ChangeLog") != std::string::npos &&
            cloudPath.find("###") != std::string::npos) {
            reportNow = false;
        } else if (gsync != std::string::npos && at != std::string::npos &&
                   at > gsync + strlen("gsync")) {
            const size_t from = gsync + strlen("gsync");
            // For ".../gsync_docs/a.txt@7", the cut gives "_docs/a.txt" and the next line turns it
            // into "/docs/a.txt".
            reportPath = cloudPath.substr(from, at - from);
            reportPath[0] = '/';
            // The size report then runs from 0 to the new size.
            session.previousSize = 0;
        } else {
            reportNow = false;
        }
    }
    if (reportNow) {
        if (session.reportSize) {
            // When the old and new sizes are equal, no report is sent. The report's result is
            // ignored.
            ReportFileSize(reportPath.c_str(), size, session.previousSize, true);
        }
        if (session.needsReport) {
            // The main connection is released before the change report is sent.
            session.mainConnection.reset();
            // The result is ignored; a failed report does not fail the upload.
            ReportFileChange(reportPath.c_str());
        }
    }
    CloseUploadSession(&session);
    ShowRunningTask(nullptr, 0, 0);
    // Reaching this point means the content was delivered or was already stored, so the upload
    // counts as done whatever the reports returned.
    return vt_err::kSuccess;
}
