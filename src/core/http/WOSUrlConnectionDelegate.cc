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
    while (n > 0) {
        std::vector<unsigned char>& block = m_staging[m_current];
        if (block.capacity() < kStagingSize) block.reserve(kStagingSize);
        size_t k = std::min<uint64_t>(n, kStagingSize - block.size());
        block.insert(block.end(), data, data + k);
        data += k;
        n -= k;
        if (block.size() == kStagingSize && !HandOff()) return false;
    }
    return true;
}

bool WOSUrlConnectionDelegate::Flush() {
    if (m_staging[m_current].empty()) return !m_failed && !m_done;
    return HandOff();
}

bool WOSUrlConnectionDelegate::WaitConsumed() {
    if (!m_outstanding) return true;
    // The block must stay put until the caller has copied it.
    while (!m_ReadComplete.Wait(kHandOffStepMs)) {
        if (m_done) break;
    }
    m_outstanding = false;
    std::lock_guard<std::mutex> guard(m_lock);
    bool copied = m_left == 0;
    m_block = nullptr;
    m_left = 0;
    return copied && !m_failed;
}

bool WOSUrlConnectionDelegate::HandOff() {
    if (m_failed || m_done || !WaitConsumed()) return false;
    std::vector<unsigned char>& block = m_staging[m_current];
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_block = block.data();
        m_left = block.size();
        m_totalReceived += block.size();
    }
    m_outstanding = true;
    m_DataAvaliable.Set();
    m_current ^= 1;
    m_staging[m_current].clear();  // the block copied before
    return true;
}

void WOSUrlConnectionDelegate::DidFinishLoading() {
    SetDoneAndWake();
    // The server may answer before the whole body was sent (a refusal): nothing will take the
    // rest, so a sender must not wait for it.
    m_upload->Fail();
    m_ResponseReady.Set();  // a response without a header block still ends the wait
}

void WOSUrlConnectionDelegate::SetDoneAndWake() {
    // Under the block lock: a Read that is finishing a block either sees the flag or resets the
    // event before it is set here, never after.
    std::lock_guard<std::mutex> guard(m_lock);
    m_done = true;
    m_DataAvaliable.Set();
}

void WOSUrlConnectionDelegate::DidFail(const char* description, int code) {
    TracePrintf(1, "[Connection]failed:%s, %d\n", description, code);
    m_failed = true;
    SetDoneAndWake();
    m_upload->Fail();
    m_ResponseReady.Set();
    m_ReadComplete.Set();
}

bool WOSUrlConnectionDelegate::WaitForResponse() {
    if (!m_ResponseReady.Wait(static_cast<DWORD>(timeOut))) {
        MarkDone();
        return false;
    }
    // A failure after the status arrived (a body cut short) is reported by Read, whether or not
    // it happened before this call.
    return m_statusCode != 0;
}

int64_t WOSUrlConnectionDelegate::Read(unsigned char* buffer, uint64_t n) {
    for (;;) {
        if (!m_DataAvaliable.Wait(static_cast<DWORD>(timeOut))) {
            MarkDone();
            return -1;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_left == 0) {
            if (m_failed) return -1;
            if (m_done) return 0;
            continue;  // a block was used up just now; wait for the next one
        }
        // A block handed over before the connection failed still goes to the caller: what
        // arrived is kept, and a resume starts where it ends.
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
    SetDoneAndWake();
    m_upload->Fail();
    m_ResponseReady.Set();
    m_ReadComplete.Set();
}

}  // namespace vt_http
