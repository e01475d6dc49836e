#pragma once
// The transfer thread's side of a streaming connection: collects the status and headers, hands
// each received block to the caller and waits until the caller has copied it. Internal to the HTTP
// library.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/http/HttpTransport.h"
#include "core/http/HttpUploadStream.h"

namespace vt_http {

class WOSUrlConnectionDelegate {
public:
    explicit WOSUrlConnectionDelegate(HttpUploadStream* upload) : m_upload(upload) {}

    // Transfer thread.
    void DidReceiveResponse(int statusCode);  // headers already collected in `headers`
    // Collects received bytes into the staging block and hands it over when it is full; false
    // when the caller gave up.
    bool DidReceiveData(const unsigned char* data, uint64_t n);
    // Hands over what is staged, so the caller never waits for bytes that already arrived. Called
    // whenever the transfer has no more data at hand.
    bool Flush();
    void DidFinishLoading();
    void DidFail(const char* description, int code);

    // Caller's thread.
    // False on time-out (the request then ends) or when the exchange failed before a status came.
    bool WaitForResponse();
    // Copies up to n bytes: the count, 0 at the end of the body, -1 on failure or time-out.
    int64_t Read(unsigned char* buffer, uint64_t n);
    // Ends the exchange from the caller's side; the transfer thread stops waiting.
    void MarkDone();

    bool Done() const { return m_done.load(); }
    bool Failed() const { return m_failed.load(); }
    int StatusCode() const { return m_statusCode; }

    HeaderList headers;  // written by the transfer thread before m_ResponseReady is set
    int timeOut = kDefaultWaitTimeOutMs;

private:
    // Steps in which the transfer thread re-checks whether the caller gave up.
    static constexpr DWORD kHandOffStepMs = 100;
    // libcurl delivers at most 16 KiB per call; handing over bigger blocks saves thread switches.
    static constexpr size_t kStagingSize = 512 * 1024;

    // Hands the current staging block to the caller once the one before it has been copied, and
    // moves on to the other block, so receiving and copying overlap. False when the caller gave up.
    bool HandOff();
    // Waits until the caller has copied the block handed over last.
    bool WaitConsumed();
    void SetDoneAndWake();

    HttpUploadStream* m_upload;
    int m_statusCode = 0;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_failed{false};
    Event m_ResponseReady{true};
    Event m_DataAvaliable{true};
    Event m_ReadComplete{false};
    std::mutex m_lock;  // guards the current block
    const unsigned char* m_block = nullptr;
    uint64_t m_left = 0;
    uint64_t m_totalReceived = 0;
    // Two staging blocks, transfer thread only: one may be with the caller while the other fills.
    std::vector<unsigned char> m_staging[2];
    int m_current = 0;
    bool m_outstanding = false;
};

}  // namespace vt_http
