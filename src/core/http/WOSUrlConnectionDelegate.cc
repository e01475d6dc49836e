#include "core/http/WOSUrlConnectionDelegate.h"

#include <algorithm>
#include <cstring>

#include "core/trace/Trace.h"

namespace vt_http {

void WOSUrlConnectionDelegate::DidReceiveResponse(int statusCode) {
    m_statusCode = statusCode;
    m_ResponseReady.Set();
}

bool WOSUrlConnectionDelegate::DidReceiveData(const unsigned char* data, uint64_t n) {
    if (m_failed || m_done) return false;
    if (m_staging.capacity() < kStagingSize) m_staging.reserve(kStagingSize);
    while (n > 0) {
        size_t k = std::min<uint64_t>(n, kStagingSize - m_staging.size());
        m_staging.insert(m_staging.end(), data, data + k);
        data += k;
        n -= k;
        if (m_staging.size() == kStagingSize && !Flush()) return false;
    }
    return true;
}

bool WOSUrlConnectionDelegate::Flush() {
    if (m_staging.empty()) return !m_failed && !m_done;
    bool ok = HandOff(m_staging.data(), m_staging.size());
    m_staging.clear();
    return ok;
}

bool WOSUrlConnectionDelegate::HandOff(const unsigned char* data, uint64_t n) {
    if (m_failed || m_done) return false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_block = data;
        m_left = n;
        m_totalReceived += n;
    }
    m_DataAvaliable.Set();
    // The block must stay put until the caller has copied it.
    while (!m_ReadComplete.Wait(kHandOffStepMs)) {
        if (m_done) break;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    bool copied = m_left == 0;
    m_block = nullptr;
    m_left = 0;
    return copied && !m_failed;
}

void WOSUrlConnectionDelegate::DidFinishLoading() {
    m_done = true;
    m_ResponseReady.Set();  // a response without a header block still ends the wait
    m_DataAvaliable.Set();
}

void WOSUrlConnectionDelegate::DidFail(const char* description, int code) {
    TracePrintf(1, "[Connection]failed:%s, %d\n", description, code);
    m_failed = true;
    m_done = true;
    m_upload->Fail();
    m_ResponseReady.Set();
    m_DataAvaliable.Set();
    m_ReadComplete.Set();
}

bool WOSUrlConnectionDelegate::WaitForResponse() {
    if (!m_ResponseReady.Wait(static_cast<DWORD>(timeOut))) {
        MarkDone();
        return false;
    }
    return !m_failed && m_statusCode != 0;
}

int64_t WOSUrlConnectionDelegate::Read(unsigned char* buffer, uint64_t n) {
    for (;;) {
        if (!m_DataAvaliable.Wait(static_cast<DWORD>(timeOut))) {
            MarkDone();
            return -1;
        }
        if (m_failed) return -1;
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_left == 0) {
            if (m_done) return 0;
            continue;  // a block was used up just now; wait for the next one
        }
        uint64_t k = std::min(n, m_left);
        memcpy(buffer, m_block, k);
        m_block += k;
        m_left -= k;
        if (m_left == 0) {
            if (!m_done) m_DataAvaliable.Reset();
            m_ReadComplete.Set();
        }
        return static_cast<int64_t>(k);
    }
}

void WOSUrlConnectionDelegate::MarkDone() {
    m_done = true;
    m_upload->Fail();
    m_ResponseReady.Set();
    m_DataAvaliable.Set();
    m_ReadComplete.Set();
}

}  // namespace vt_http
