#include "core/http/HttpUploadStream.h"

#include <algorithm>
#include <cstring>

namespace vt_http {

uint64_t HttpUploadStream::Write(const unsigned char* data, uint64_t n) {
    if (data == nullptr || n == 0 || m_failedConn) return 0;
    uint64_t takenBefore;
    uint64_t start;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Bytes past the declared length would never be read.
        if (n > m_contentLength - m_totalRead) return 0;
        m_buffer = data;
        m_left = n;
        takenBefore = m_totalRead;
        start = m_totalRead;
    }
    m_hReadableEvent.Set();
    // A stall is a whole interval in which the transfer took nothing; a slow but moving link
    // keeps the write alive.
    for (;;) {
        if (m_hWriteCompleteEvent.Wait(m_stallTimeOutMs)) break;
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_totalRead == takenBefore) {
            m_buffer = nullptr;
            m_left = 0;
            m_failedConn = true;
            m_hReadableEvent.Set();  // a reader waiting for more sees the failure
            return 0;
        }
        takenBefore = m_totalRead;
    }
    m_hWriteCompleteEvent.Reset();
    // The transfer may end (or fail) right after taking the last byte: what counts is whether
    // all of this buffer was taken.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_totalRead - start == n ? n : 0;
}

int64_t HttpUploadStream::Read(unsigned char* out, uint64_t n) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_failedConn) return -1;
            if (m_contentLength == 0 || m_totalRead >= m_contentLength) return 0;
            if (m_left > 0) {
                uint64_t k = std::min(n, m_left);
                memcpy(out, m_buffer, k);
                m_buffer += k;
                m_left -= k;
                m_totalRead += k;
                if (m_left == 0) {
                    m_buffer = nullptr;
                    m_hReadableEvent.Reset();
                    m_hWriteCompleteEvent.Set();
                }
                return static_cast<int64_t>(k);
            }
        }
        m_hReadableEvent.Wait(INFINITE);
    }
}

void HttpUploadStream::Fail() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_failedConn = true;
        m_buffer = nullptr;
        m_left = 0;
    }
    m_hReadableEvent.Set();
    m_hWriteCompleteEvent.Set();
}

}  // namespace vt_http
