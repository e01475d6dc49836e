#pragma once
// Pieces both transports share: libcurl set-up, certificate trust, events and header storage.
// Internal to the HTTP library.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/os/OS.h"

namespace vt_http {

// Default wait for the other side, and the idle limit of a transfer.
constexpr int kDefaultWaitTimeOutMs = 120000;
constexpr long kTransferIdleSeconds = 120;

// Owns an event of the portable layer.
class Event {
public:
    explicit Event(bool manualReset) : h_(CreateEvent(nullptr, manualReset, FALSE)) {}
    ~Event() {
        if (h_ != nullptr) CloseHandle(h_);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set() { SetEvent(h_); }
    void Reset() { ResetEvent(h_); }
    // True when signalled within the time (INFINITE waits for ever).
    bool Wait(DWORD timeoutMs) { return WaitForSingleObject(h_, timeoutMs) == WAIT_OBJECT_0; }
    bool Valid() const { return h_ != nullptr; }

private:
    HANDLE h_;
};

struct CurlEasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Request headers in the order they were set; names compare without regard to case.
class HeaderList {
public:
    void Set(const char* name, const char* value);  // null value removes
    void Remove(const char* name) { Set(name, nullptr); }
    const std::string* Find(const char* name) const;
    // Adds a response header line; repeated names are joined with ", ".
    void AddJoined(const std::string& name, const std::string& value);
    void Clear() { items_.clear(); }
    // The libcurl list; names in `skip` are left out. "Expect: 100-continue" is always turned
    // off: it would hold every upload back for a round trip.
    CurlSlistPtr ToCurl(std::initializer_list<const char*> skip) const;

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Parses one header line of a response into `headers`. Returns true for the blank line that ends
// a header block; a status line clears the headers of an earlier (interim) response.
bool ParseHeaderLine(const char* line, size_t n, HeaderList* headers);

// "https://host:port/path" or "http://...".
std::string BuildUrl(const char* host, unsigned long port, const char* path, bool ssl);

// Process-wide libcurl initialisation, done once.
void EnsureCurlGlobalInit();

// Common options of every request: URL, method, certificate checks (with the extra CA file),
// no signals, no automatic decoding, and the end of the transfer once the process is stopping.
// False (and nothing to send) while the process is stopping.
bool SetCommonOptions(CURL* curl, const std::string& url, const std::string& method);

// Set once the process is stopping: every exchange fails from then on.
bool Stopping();
void StopAll();
// Counts request body bytes sent by streaming connections (for telling a stalled upload from a
// slow one).
void CountBytesSent(uint64_t n);
uint64_t BytesSent();

// The value converted to precomposed (NFC) UTF-8; unchanged when it is not valid UTF-8.
std::string ToNfc(const std::string& value);

}  // namespace vt_http
