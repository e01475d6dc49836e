/*
 * Runs one HTTP request per Open on a libcurl multi handle driven by a thread of its own, while
 * the caller's thread feeds the body through an HttpUploadStream and takes the response from a
 * WOSUrlConnectionDelegate. Open resets the per-request state, and SetRequestHdr and
 * SetContentLength only act before the first Send. That first Send calls Start, which builds the
 * easy handle, wires the callbacks to a Hooks record and launches RunTransfer. The callbacks reach
 * the caller only through the upload stream, the delegate and the atomic cancel flag, and Close
 * stops and joins the thread before the libcurl objects are freed.
 */
#include "core/http/WOSHttpSyncedConnection.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/http/HttpTransport.h"
#include "core/http/HttpUploadStream.h"
#include "core/http/SelfGrowBuffer.h"
#include "core/http/WOSUrlConnectionDelegate.h"
#include "core/trace/Trace.h"

using vt_http::CurlEasyPtr;
using vt_http::CurlSlistPtr;

namespace {

// Bigger blocks mean fewer hand-offs between the two threads.
constexpr long kTransferBufferSize = 512 * 1024;
// The transfer thread looks at the cancel flag at least this often.
constexpr int kRunLoopStepMs = 1000;
// Piece size of ReadAll when the length is not known.
constexpr unsigned long kReadAllPiece = 4096;

// What the libcurl callbacks of one request work on.
struct Hooks {
    vt_http::WOSUrlConnectionDelegate* delegate = nullptr;
    vt_http::HttpUploadStream* upload = nullptr;
    std::atomic<bool>* cancel = nullptr;
    // Points at Transfer::responseSignalled, so OnHeader can tell the headers of the final
    // response from lines that arrive after it was signalled.
    bool* responseSignalled = nullptr;
    // Easy handle the callbacks query for the response code.
    CURL* easy = nullptr;
};

}  // namespace

// Holds the easy handle, the multi handle and the curl header list of one request, plus the Hooks
// record whose address libcurl passes to every callback. It is created in Start and reset by Close
// only after the transfer thread has been joined, because the callbacks use its Hooks until then.
struct WOSHttpSyncedConnection::Transfer {
    CurlEasyPtr easy;
    CURLM* multi = nullptr;
    CurlSlistPtr headers;
    bool responseSignalled = false;
    Hooks hooks;

    // Detaches the easy handle from the multi handle before cleaning the multi handle up.
    ~Transfer() {
        if (multi != nullptr) {
            if (easy) curl_multi_remove_handle(multi, easy.get());
            curl_multi_cleanup(multi);
        }
    }
};

// The header list and upload stream exist from construction, so SetUploadStallTimeOut and Close
// work before any Open.
WOSHttpSyncedConnection::WOSHttpSyncedConnection()
    : m_requestHeaders(std::make_unique<vt_http::HeaderList>()),
      m_upload(std::make_unique<vt_http::HttpUploadStream>()),
      m_stallTimeOutMs(vt_http::HttpUploadStream::kDefaultStallTimeOutMs),
      m_waitTimeOutMs(vt_http::kDefaultWaitTimeOutMs) {}

// Joins any running transfer thread first, because that thread uses m_delegate, m_upload and
// m_transfer.
WOSHttpSyncedConnection::~WOSHttpSyncedConnection() {
    Close();
}

int WOSHttpSyncedConnection::Open(const char* host, unsigned long port, const char* method,
                                  const char* path, signed char useSSL) {
    // A null host, method or path returns 0 and changes nothing.
    if (host == nullptr || method == nullptr || path == nullptr) return 0;
    printf("Open conn:%s\n", path);
    // Ends any earlier request on this object, so one connection can be reused for a series of
    // requests.
    Close();
    m_url = vt_http::BuildUrl(host, port, path, useSSL != 0);
    m_method = method;
    m_requestHeaders->Clear();
    m_delegate.reset();
    // A fresh stream per request, because the delegate of the previous request may have called
    // Fail on the old one.
    m_upload = std::make_unique<vt_http::HttpUploadStream>();
    m_upload->SetStallTimeOut(m_stallTimeOutMs);
    m_contentLength = 0;
    m_lengthDeclared = false;
    m_notStarted = true;
    // Cleared only after Close, which sets the flag to stop the old thread.
    m_cancel = false;
    m_bodyMode = kBodyByLength;
    m_opened = true;
    return 1;
}

int WOSHttpSyncedConnection::SetRequestHdr(const char* name, const char* value) {
    // Headers are taken only between Open and the first Send; Start copies them into libcurl's
    // list, so a later change would have no effect.
    if (!m_opened || !m_notStarted || name == nullptr) return 0;
    m_requestHeaders->Set(name, value);
    return 1;
}

void WOSHttpSyncedConnection::SetContentLength(unsigned long long n) {
    if (!m_opened || !m_notStarted) return;  // the body of a running request is fixed
    m_contentLength = n;
    m_lengthDeclared = true;
    // The same value later decides in Start whether libcurl uploads a body at all.
    m_upload->SetContentLength(n);
    SetRequestHdr("Content-Length", std::to_string(n).c_str());
}

// Only the read time-out is used. It is kept for the next Start and, when a request already runs,
// passed straight to its delegate so that later waits use it. Zero or negative values are ignored.
void WOSHttpSyncedConnection::SetTimeOut(int, int, int, int readTimeOutMs) {
    if (readTimeOutMs <= 0) return;
    m_waitTimeOutMs = readTimeOutMs;
    if (m_delegate != nullptr) m_delegate->timeOut = readTimeOutMs;
}

// Applied to the current stream and kept, so that Open applies it to the next stream as well.
void WOSHttpSyncedConnection::SetUploadStallTimeOut(DWORD ms) {
    m_stallTimeOutMs = ms;
    m_upload->SetStallTimeOut(ms);
}

// --- libcurl callbacks (transfer thread) --------------------------------------------------------

namespace {

// Called by libcurl for each header line, and the returned n tells libcurl the whole line was
// taken. The response code is fetched only when ParseHeaderLine returns true. A code of 200 or
// more wakes the caller once, so a 100 status is passed over and the 200 that follows it is
// reported.
size_t OnHeader(char* line, size_t size, size_t count, void* user) {
    auto* h = static_cast<Hooks*>(user);
    size_t n = size * count;
    // Trailers after the body must not touch headers the caller may be reading.
    if (*h->responseSignalled) return n;
    if (vt_http::ParseHeaderLine(line, n, &h->delegate->headers)) {
        long code = 0;
        curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &code);
        constexpr long kFirstFinalStatus = 200;
        if (code >= kFirstFinalStatus) {  // interim 1xx responses are passed over
            *h->responseSignalled = true;
            h->delegate->DidReceiveResponse(static_cast<int>(code));
        }
    }
    return n;
}

// Returning 0 instead of n makes libcurl abort with a write error, which is how a caller that gave
// up (delegate done or failed) stops the download.
size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* h = static_cast<Hooks*>(user);
    size_t n = size * count;
    return h->delegate->DidReceiveData(reinterpret_cast<unsigned char*>(data), n) ? n : 0;
}

// Fills libcurl's upload buffer from the stream that Send writes. A positive count is added to the
// sent total, a return of 0 tells libcurl the body has ended, and a negative result aborts the
// transfer.
size_t OnUpload(char* out, size_t size, size_t count, void* user) {
    auto* h = static_cast<Hooks*>(user);
    int64_t k = h->upload->Read(reinterpret_cast<unsigned char*>(out), size * count);
    if (k > 0) vt_http::CountBytesSent(static_cast<uint64_t>(k));
    return k < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(k);
}

// libcurl calls this regularly during the transfer, and a nonzero return aborts it, so m_cancel or
// a process-wide stop ends the request even while no data moves.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Hooks*>(user)->cancel->load() || vt_http::Stopping() ? 1 : 0;
}

}  // namespace

// Called from the first Send; it turns the method, headers and declared length into a configured
// easy handle and launches the transfer thread. m_notStarted is cleared first, so a Start that
// fails is not run again.
bool WOSHttpSyncedConnection::Start() {
    m_notStarted = false;
    // The body reaches the caller exactly as the server sent it.
    m_requestHeaders->Remove("Accept-Encoding");

    auto t = std::make_unique<Transfer>();
    t->easy.reset(curl_easy_init());
    if (!t->easy || !vt_http::SetCommonOptions(t->easy.get(), m_url, m_method)) return false;
    CURL* c = t->easy.get();

    // A body is uploaded only for a declared nonzero length and never for HEAD. For example,
    // SetContentLength(0) on a PUT sends no body but keeps its "Content-Length: 0" header.
    bool upload = m_lengthDeclared && m_contentLength > 0 && m_method != "HEAD";
    if (upload) {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        // CURLOPT_UPLOAD on its own makes libcurl send a PUT, so the caller's method is set
        // explicitly.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m_method.c_str());
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m_contentLength));
        curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBufferSize);
    } else {
        m_upload->SetContentLength(0);  // nothing will read a body: Send refuses data at once
    }
    // libcurl writes the length itself for a body; a 0 length is sent as the caller set it.
    t->headers = m_requestHeaders->ToCurl({upload ? "Content-Length" : "", "Expect"});
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers.get());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kTransferBufferSize);

    // Given the upload stream, so that the end or failure of the exchange also fails the stream a
    // sender writes to.
    m_delegate = std::make_unique<vt_http::WOSUrlConnectionDelegate>(m_upload.get());
    m_delegate->timeOut = m_waitTimeOutMs;

    // One Hooks record inside Transfer is the user pointer for all four callbacks.
    Hooks* hooks = &t->hooks;
    *hooks = Hooks{m_delegate.get(), m_upload.get(), &m_cancel, &t->responseSignalled, c};
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, hooks);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, hooks);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, hooks);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, hooks);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    t->multi = curl_multi_init();
    // On this false return the Transfer is still owned by t and is destroyed at once, freeing the
    // easy handle.
    if (t->multi == nullptr || curl_multi_add_handle(t->multi, c) != CURLM_OK) return false;
    // Set before the thread starts, because RunTransfer reads m_transfer->multi first.
    m_transfer = std::move(t);

    m_thread = _beginthreadex(nullptr, 0, TransferThread, this);
    // The delegate is failed so that GetResponse and Read return at once instead of waiting for
    // their time-out.
    if (m_thread == nullptr) {
        m_delegate->DidFail("no transfer thread", 0);
        return false;
    }
    return true;
}

// Entry point for _beginthreadex with the connection as its argument; the object outlives the
// thread because Close, also run by the destructor, joins it.
unsigned WOSHttpSyncedConnection::TransferThread(void* self) {
    static_cast<WOSHttpSyncedConnection*>(self)->RunTransfer();
    return 0;
}

// Each pass lets libcurl do the work that is ready, flushes staged bytes to the caller, checks for
// completion, and then sleeps in curl_multi_poll until a wakeup or kRunLoopStepMs. A multi error
// or a completed transfer reports exactly one outcome to the delegate and returns. A set m_cancel
// leaves the loop without a report.
void WOSHttpSyncedConnection::RunTransfer() {
    CURLM* multi = m_transfer->multi;
    while (!m_cancel) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            m_delegate->DidFail(curl_multi_strerror(mc), static_cast<int>(mc));
            return;
        }
        // Nothing more is at hand: what arrived so far goes to the caller now.
        bool delivered = m_delegate->Flush();
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURLcode rc = msg->data.result;
            // A transfer libcurl calls OK still counts as failed when the last flush was refused,
            // because then not all of the data reached the caller.
            if (rc == CURLE_OK && delivered) {
                m_delegate->DidFinishLoading();
            } else {
                m_delegate->DidFail(curl_easy_strerror(rc), static_cast<int>(rc));
            }
            return;
        }
        curl_multi_poll(multi, nullptr, 0, kRunLoopStepMs, nullptr);
    }
}

// Returns 1 only when all n bytes went into the upload stream. A null or empty call just starts
// the request, which is how a request without a body is begun. Once the delegate has failed, every
// Send returns 0.
int WOSHttpSyncedConnection::Send(unsigned char* data, unsigned long n) {
    if (!m_opened) return 0;
    if (m_notStarted && !Start()) return 0;
    if (m_delegate == nullptr || m_delegate->Failed()) return 0;
    if (data == nullptr || n == 0) return 1;
    if (m_upload->Write(data, n) == n) return 1;
    // The Failed check on the delegate keeps a failure already reported by the transfer from being
    // overwritten by this one.
    if (m_upload->Failed() && !m_delegate->Failed()) {
        // The transfer may be blocked on a full socket where it never looks at the stream: end
        // it here so that GetResponse and Read do not wait on.
        m_delegate->DidFail("upload stalled", 0);
        m_cancel = true;
        curl_multi_wakeup(m_transfer->multi);
    }
    return 0;
}

// Blocks until the status arrives, the exchange fails or the read time-out expires, then works out
// how the body is framed. Content-Length takes precedence over chunked, and gzip overrides both.
// For example, Content-Length: 10 with Content-Encoding: gzip leaves m_contentLength at 10 but
// selects kBodyToEnd, so ReadAll reads to the end instead of expecting 10 bytes.
int WOSHttpSyncedConnection::GetResponse() {
    if (m_delegate == nullptr || !m_delegate->WaitForResponse()) return 0;
    const vt_http::HeaderList& h = m_delegate->headers;
    const std::string* length = h.Find("Content-Length");
    const std::string* transfer = h.Find("Transfer-Encoding");
    const std::string* encoding = h.Find("Content-Encoding");
    if (length != nullptr) {
        m_bodyMode = kBodyByLength;
        // Text that is not a number gives 0, and ReadAll then returns null, the same as for an
        // empty body.
        m_contentLength = strtoull(length->c_str(), nullptr, 10);
    } else if (transfer != nullptr && strcasecmp(transfer->c_str(), "chunked") == 0) {
        m_bodyMode = kBodyChunked;
    } else {
        m_bodyMode = kBodyToEnd;
    }
    if (encoding != nullptr && strcasecmp(encoding->c_str(), "gzip") == 0) m_bodyMode = kBodyToEnd;
    return 1;
}

// Maps the delegate's -1 to a return of 0. *done is zeroed first, so a failing call never leaves a
// stale count.
int WOSHttpSyncedConnection::Read(unsigned char* buffer, unsigned long n, unsigned long* done) {
    if (done != nullptr) *done = 0;
    if (m_delegate == nullptr || buffer == nullptr) return 0;
    int64_t k = m_delegate->Read(buffer, n);
    if (k < 0) return 0;
    if (done != nullptr) *done = static_cast<unsigned long>(k);
    return 1;
}

// With a known length, allocates length + 1 zeroed bytes, so the result also ends in a NUL. It
// then calls Read until every declared byte has arrived. The other body modes go to ReadToEnd.
unsigned char* WOSHttpSyncedConnection::ReadAll(unsigned long* length) {
    if (length != nullptr) *length = 0;
    if (m_bodyMode != kBodyByLength) return ReadToEnd(length);
    // A declared length of 0 returns null with *length 0, the same as a failure.
    if (m_contentLength == 0) return nullptr;

    auto* out = static_cast<unsigned char*>(VTMem_Allocate(m_contentLength + 1));
    if (out == nullptr) return nullptr;
    memset(out, 0, m_contentLength + 1);
    unsigned long long have = 0;
    while (have < m_contentLength) {
        unsigned long got = 0;
        if (!Read(out + have, static_cast<unsigned long>(m_contentLength - have), &got) ||
            got == 0) {
            // A failure, or the body ended before its declared length: never report a part.
            if (got == 0) {
                TracePrintf(1, "[Connection]truncated:%llu of %llu\n", have, m_contentLength);
            }
            VTMem_Free(out);
            return nullptr;
        }
        have += got;
    }
    if (length != nullptr) *length = static_cast<unsigned long>(have);
    return out;
}

// Reserves kReadAllPiece bytes before each Read and trims the part that Read left unused. For
// example, a Read of 1000 bytes removes the last 3096 reserved bytes. A Read of 0 ends the loop,
// and any failed Read returns null.
unsigned char* WOSHttpSyncedConnection::ReadToEnd(unsigned long* length) {
    SelfGrowBuffer buffer;
    for (;;) {
        unsigned char* piece = buffer.Reserve(kReadAllPiece);
        if (piece == nullptr) return nullptr;
        unsigned long got = 0;
        if (!Read(piece, kReadAllPiece, &got)) return nullptr;
        buffer.RemoveDataBlock(buffer.GetLength() - (kReadAllPiece - got), kReadAllPiece - got);
        if (got == 0) break;
    }
    uint64_t n = 0;
    unsigned char* data = buffer.Detach(&n);
    if (length != nullptr) *length = static_cast<unsigned long>(n);
    return data;
}

// Each call stores another ToNfc copy of the value in m_headerValues, so repeated calls for one
// name add copies. That list is never cleared, so every returned pointer stays valid until the
// connection is destroyed.
const char* WOSHttpSyncedConnection::GetRespHdrValue(const char* name) {
    if (m_delegate == nullptr || name == nullptr) return nullptr;
    const std::string* value = m_delegate->headers.Find(name);
    if (value == nullptr) return nullptr;
    m_headerValues.push_back(vt_http::ToNfc(*value));
    return m_headerValues.back().c_str();
}

int WOSHttpSyncedConnection::GetStatusCode() {
    return m_delegate == nullptr ? 0 : m_delegate->StatusCode();
}

void WOSHttpStopAllConnections() {
    vt_http::StopAll();
}

unsigned long long WOSHttpBodyBytesSent() {
    return vt_http::BytesSent();
}

// The order of steps matters. The cancel flag ends the RunTransfer loop, MarkDone releases a
// transfer thread waiting for a block to be copied, and the wakeup cuts curl_multi_poll short, so
// the join does not sit out a full poll step. A second call finds m_thread null and only resets
// state.
void WOSHttpSyncedConnection::Close() {
    if (m_thread != nullptr) {
        m_cancel = true;
        m_delegate->MarkDone();
        curl_multi_wakeup(m_transfer->multi);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
    m_transfer.reset();
    m_opened = false;
}
