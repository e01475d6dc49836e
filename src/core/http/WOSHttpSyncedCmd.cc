/*
 * Runs one HTTP exchange per `Send` on the calling thread through a libcurl easy handle made for
 * that call. `Open` replaces the whole `State` with the URL and method. `SetRequestHdr` and
 * `SetContentLength` act only while the command is open. `Send` collects response headers into a
 * `HeaderList` and the body into a string capped at `kMaxBodySize`. `Read`, `ReadAll` and
 * `GetRespHdrValue` then serve copies from that state until the next `Open`.
 */
#include "core/http/WOSHttpSyncedCmd.h"

#include <cstdio>
#include <cstring>

#include "core/http/HttpTransport.h"
#include "core/trace/Trace.h"

struct WOSHttpSyncedCmd::State {
    bool opened = false;
    std::string url;
    std::string method;
    vt_http::HeaderList requestHeaders;
    bool lengthSet = false;
    vt_http::HeaderList responseHeaders;
    std::string body;
    bool tooLarge = false;
    int waitTimeOutMs = vt_http::kDefaultWaitTimeOutMs;
};

WOSHttpSyncedCmd::WOSHttpSyncedCmd() : m_state(std::make_unique<State>()) {}
WOSHttpSyncedCmd::~WOSHttpSyncedCmd() = default;

int WOSHttpSyncedCmd::Open(const char* host, unsigned long port, const char* method,
                           const char* path, signed char useSSL) {
    if (host == nullptr || method == nullptr || path == nullptr) return 0;
    printf("Open conn:%s\n", path);
    // The timeout is carried across because the `State` replacement would otherwise reset it to
    // the default.
    int waitTimeOutMs = m_state->waitTimeOutMs;
    m_state = std::make_unique<State>();
    m_state->waitTimeOutMs = waitTimeOutMs;
    m_statusCode = 0;
    m_state->url = vt_http::BuildUrl(host, port, path, useSSL != 0);
    m_state->method = method;
    m_state->opened = true;
    return 1;
}

int WOSHttpSyncedCmd::SetRequestHdr(const char* name, const char* value) {
    if (!m_state->opened || name == nullptr || value == nullptr) return 0;
    m_state->requestHeaders.Set(name, value);
    return 1;
}

void WOSHttpSyncedCmd::SetContentLength(unsigned long long n) {
    if (!m_state->opened) return;
    m_state->requestHeaders.Set("Content-Length", std::to_string(n).c_str());
    m_state->lengthSet = true;
}

// Only the read time-out is kept; a value of 0 or less leaves the current one.
void WOSHttpSyncedCmd::SetTimeOut(int, int, int, int readTimeOutMs) {
    if (readTimeOutMs > 0) m_state->waitTimeOutMs = readTimeOutMs;
}

namespace {

size_t CollectHeader(char* line, size_t size, size_t count, void* user) {
    vt_http::ParseHeaderLine(line, size * count, static_cast<vt_http::HeaderList*>(user));
    // The full size is always returned, because any other count makes libcurl abort the transfer.
    return size * count;
}

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<std::pair<std::string*, bool*>*>(user);
    size_t n = size * count;
    if (state->first->size() + n > WOSHttpSyncedCmd::kMaxBodySize) {
        *state->second = true;
        // Returning less than n makes libcurl stop with a write error, so a body past 64 MiB fails
        // the whole `Send` instead of being truncated.
        return 0;
    }
    state->first->append(data, n);
    return n;
}

}  // namespace

int WOSHttpSyncedCmd::Send(unsigned char* data, unsigned long n) {
    State& s = *m_state;
    if (!s.opened) return 0;
    // A null buffer is sent as an empty body.
    if (data == nullptr) n = 0;
    vt_http::CurlEasyPtr easy(curl_easy_init());
    if (!easy || !vt_http::SetCommonOptions(easy.get(), s.url, s.method)) return 0;
    CURL* c = easy.get();

    // Without an explicit length, the header is recomputed from n on every `Send`.
    if (!s.lengthSet) s.requestHeaders.Set("Content-Length", std::to_string(n).c_str());
    // A GET or HEAD with no body keeps the method set by `SetCommonOptions`. Any other request
    // posts the buffer, and `CURLOPT_CUSTOMREQUEST` then names the real method.
    bool bodyless = n == 0 && (s.method == "GET" || s.method == "HEAD");
    if (!bodyless) {
        // A bodyless POST-style request still needs a non-null body pointer, so an empty literal
        // is used.
        static const char kEmpty[] = "";
        curl_easy_setopt(c, CURLOPT_POSTFIELDS,
                         data != nullptr ? static_cast<void*>(data) : const_cast<char*>(kEmpty));
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, s.method.c_str());
    }
    // The list must outlive `curl_easy_perform`; `headers` frees it only when `Send` returns.
    vt_http::CurlSlistPtr headers = s.requestHeaders.ToCurl({"Expect"});
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // This bounds the whole exchange, not just the wait for data.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.waitTimeOutMs));

    s.responseHeaders.Clear();
    s.body.clear();
    s.tooLarge = false;
    // The sink lives on the stack; this is enough because the transfer finishes before `Send`
    // returns.
    std::pair<std::string*, bool*> sink{&s.body, &s.tooLarge};
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &s.responseHeaders);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    CURLcode rc = curl_easy_perform(c);
    long code = 0;
    // Stays 0 when no status line arrived, so a status code is reported even for a failed
    // transfer.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    m_statusCode = static_cast<int>(code);
    if (rc != CURLE_OK) {
        TracePrintf(1, "[Connection]failed:%s, %d\n", curl_easy_strerror(rc), static_cast<int>(rc));
        // A body cut short is no body at all.
        s.body.clear();
        return 0;
    }
    // 1 only when a status code was received.
    return code != 0 ? 1 : 0;
}

int WOSHttpSyncedCmd::Read(unsigned char* buffer, unsigned long n, unsigned long* done) {
    if (buffer == nullptr) return 0;
    // Every call copies from the start of the body, so a short buffer always gets only the first n
    // bytes.
    size_t k = std::min<size_t>(n, m_state->body.size());
    memcpy(buffer, m_state->body.data(), k);
    if (done != nullptr) *done = k;
    return 1;
}

unsigned char* WOSHttpSyncedCmd::ReadAll(unsigned long* length) {
    const std::string& body = m_state->body;
    if (length != nullptr) *length = body.size();
    if (body.empty()) return nullptr;
    // The extra byte holds the terminating NUL; the copy comes from `VTMem_Allocate`.
    auto* out = static_cast<unsigned char*>(VTMem_Allocate(body.size() + 1));
    if (out == nullptr) return nullptr;
    memcpy(out, body.data(), body.size());
    out[body.size()] = 0;
    return out;
}

const char* WOSHttpSyncedCmd::GetRespHdrValue(const char* name) {
    const std::string* value = m_state->responseHeaders.Find(name);
    if (value == nullptr) return nullptr;
    // The header value is converted to NFC on every call.
    std::string nfc = vt_http::ToNfc(*value);
    auto* out = static_cast<char*>(VTMem_Allocate(nfc.size() + 1));
    if (out != nullptr) memcpy(out, nfc.c_str(), nfc.size() + 1);
    return out;
}

void WOSHttpSyncedCmd::Close() {
    // The stored response stays readable; only header setting and `Send` are blocked until the
    // next `Open`.
    m_state->opened = false;
}

// --- Factories ----------------------------------------------------------------------------------

WOSHttpSyncedConnectionInterface* WOSHttpCreateHttpSyncedConnectionEx() {
    return new WOSHttpSyncedConnection();
}

void WOSHttpDestroyHttpSyncedConnection(WOSHttpSyncedConnectionInterface* c) {
    if (c != nullptr) c->Release();
}

WOSHttpSyncedConnectionInterface* WOSHttpCreateHttpSyncedCmdEx() {
    return new WOSHttpSyncedCmd();
}

WOSHttpSyncedConnectionInterface* WOSHttpCreateHttpSyncedConnectionCmd() {
    return WOSHttpCreateHttpSyncedCmdEx();
}

void WOSHttpDestroyHttpSyncedCmd(WOSHttpSyncedConnectionInterface* c) {
    if (c != nullptr) c->Release();
}

void WOSHttpDestroyHttpSyncedConnectionCmd(WOSHttpSyncedConnectionInterface* c) {
    WOSHttpDestroyHttpSyncedCmd(c);
}
