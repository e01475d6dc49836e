#pragma once
// The request body of a streaming connection: the caller's thread writes its buffers in, the
// transfer thread reads them out, without copying them in between. Internal to the HTTP library.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/http/HttpTransport.h"

namespace vt_http {

class HttpUploadStream {
public:
    // How long a write waits while the transfer takes none of its bytes.
    static constexpr DWORD kDefaultStallTimeOutMs = 60000;

    void SetContentLength(uint64_t n) { m_contentLength = n; }
    void SetStallTimeOut(DWORD ms) { m_stallTimeOutMs = ms; }

    // Caller's thread: hands over the buffer and waits until the transfer has taken all of it.
    // Returns n, or 0 when the transfer stalled (which fails the stream) or failed.
    uint64_t Write(const unsigned char* data, uint64_t n);
    // Transfer thread: copies up to n bytes of the current buffer, waiting for one if needed.
    // 0 at the end of the body; -1 when the stream failed.
    int64_t Read(unsigned char* out, uint64_t n);
    // The connection failed or is being closed: no side may wait on.
    void Fail();
    bool Failed() const { return m_failedConn.load(); }

private:
    uint64_t m_contentLength = 0;
    uint64_t m_totalRead = 0;  // by the transfer, under m_lock
    std::mutex m_lock;
    const unsigned char* m_buffer = nullptr;
    uint64_t m_left = 0;
    std::atomic<bool> m_failedConn{false};
    DWORD m_stallTimeOutMs = kDefaultStallTimeOutMs;
    Event m_hReadableEvent{true};
    Event m_hWriteCompleteEvent{true};
};

}  // namespace vt_http
