#pragma once
// The one synchronous interface through which every call to the service and every transfer to a
// storage back-end goes: open a request, set headers, send the body, wait for the response, read
// the body. Two implementations:
//  - WOSHttpSyncedConnection streams the request body from the caller's buffers and hands the
//    response to the caller piece by piece; the transfer runs on a thread of its own per request,
//    so files of any size pass through in bounded memory.
//  - WOSHttpSyncedCmd does the whole exchange in one Send and keeps the response in memory; it
//    serves small requests such as status polling.
//
// Order of use: Open, SetTimeOut (optional), SetRequestHdr (any number), SetContentLength, Send
// (one or more times; Send(null, 0) starts a request without body), GetResponse,
// GetStatusCode / GetRespHdrValue, Read or ReadAll, Close, destroy.
//
// Server certificates are verified against the system store. A PEM file named by the environment
// variable VANTRELL_CA_FILE is trusted in addition (self-signed deployments and tests).
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/encode/WOSComponentInterface.h"
#include "core/os/OS.h"

// Environment variable naming an extra CA file trusted besides the system store.
inline constexpr const char kHttpExtraCAFileEnv[] = "VANTRELL_CA_FILE";

class WOSHttpSyncedConnectionInterface : public WOSComponentInterface {
public:
    // Builds "https://host:port/path" (or http) and sets the method; the path includes any query.
    virtual int Open(const char* host, unsigned long port, const char* method, const char* path,
                     signed char useSSL) = 0;
    // 0 before Open. On the streaming connection a null value removes the header.
    virtual int SetRequestHdr(const char* name, const char* value) = 0;
    // Sends (a piece of) the body; 1 only if all n bytes were taken.
    virtual int Send(unsigned char* data, unsigned long n) = 0;
    // Waits for the status and headers; 1 on success.
    virtual int GetResponse() = 0;
    // Reads response body bytes; `done` receives the count, 0 at the end of the body. 0 on failure.
    virtual int Read(unsigned char* buffer, unsigned long n, unsigned long* done) = 0;
    // The whole (remaining) body in a new buffer released with VTMem_Free; null on failure.
    virtual unsigned char* ReadAll(unsigned long* length) = 0;
    // Streaming connection: owned by the connection (valid until it is destroyed).
    // Whole-message command: a new copy the caller releases with VTMem_Free.
    virtual const char* GetRespHdrValue(const char* name) = 0;
    virtual int GetStatusCode() = 0;
    virtual unsigned long long GetContentLength() = 0;
    virtual void SetContentLength(unsigned long long n) = 0;
    // Ends the request and frees its platform objects.
    virtual void Close() = 0;
    // The first three are accepted for compatibility; readTimeOutMs is how long GetResponse and
    // Read wait for the other side.
    virtual void SetTimeOut(int resolveTimeOutMs, int connectTimeOutMs, int sendTimeOutMs,
                            int readTimeOutMs) = 0;

    // The response header "Etag", owned as GetRespHdrValue says.
    const char* GetETag() { return GetRespHdrValue("Etag"); }

    // Content transformation: an XOR key stream derived from a password. 0 (no key stream) for an
    // empty password.
    int SetDAREPwd(const char* password);
    // XORs each byte at stream position offset + i with the key stream, in place; applying it twice
    // restores the data. Does nothing without a key stream.
    void DARETransform(unsigned char* buffer, unsigned long n, unsigned long long offset);

protected:
    std::vector<unsigned char> m_dareKey;  // empty until SetDAREPwd
};

// Builds the content key stream for a password (empty on failure or for an empty password).
std::vector<unsigned char> GetDARESeed(const char* password);

// The process is stopping: every running exchange ends within about a second (a held poll, a
// stalled transfer) and every later one fails at once. There is no way back.
void WOSHttpStopAllConnections();
// Request body bytes that streaming connections of the process have sent so far (uploads;
// polls send none), for telling a moving upload from a stalled one.
unsigned long long WOSHttpBodyBytesSent();

WOSHttpSyncedConnectionInterface* WOSHttpCreateHttpSyncedConnectionEx();
void WOSHttpDestroyHttpSyncedConnection(WOSHttpSyncedConnectionInterface* c);
WOSHttpSyncedConnectionInterface* WOSHttpCreateHttpSyncedCmdEx();
WOSHttpSyncedConnectionInterface* WOSHttpCreateHttpSyncedConnectionCmd();
void WOSHttpDestroyHttpSyncedCmd(WOSHttpSyncedConnectionInterface* c);
void WOSHttpDestroyHttpSyncedConnectionCmd(WOSHttpSyncedConnectionInterface* c);

namespace vt_http {
class HttpUploadStream;
class WOSUrlConnectionDelegate;
class HeaderList;
}  // namespace vt_http

// The streaming connection. Each request runs its transfer on a thread of its own; the caller's
// thread and that thread meet only through the events of the upload stream and the delegate.
class WOSHttpSyncedConnection final : public WOSHttpSyncedConnectionInterface {
public:
    // Body modes of the response.
    static constexpr int kBodyByLength = 0;
    static constexpr int kBodyChunked = 1;
    static constexpr int kBodyToEnd = 2;

    WOSHttpSyncedConnection();
    ~WOSHttpSyncedConnection() override;

    void Destroy() override { delete this; }
    int Open(const char* host, unsigned long port, const char* method, const char* path,
             signed char useSSL) override;
    int SetRequestHdr(const char* name, const char* value) override;
    int Send(unsigned char* data, unsigned long n) override;
    int GetResponse() override;
    int Read(unsigned char* buffer, unsigned long n, unsigned long* done) override;
    unsigned char* ReadAll(unsigned long* length) override;
    const char* GetRespHdrValue(const char* name) override;
    int GetStatusCode() override;
    unsigned long long GetContentLength() override { return m_contentLength; }
    void SetContentLength(unsigned long long n) override;
    void Close() override;
    void SetTimeOut(int resolveTimeOutMs, int connectTimeOutMs, int sendTimeOutMs,
                    int readTimeOutMs) override;

    // How long a Send waits while the transfer takes none of its bytes (60 s unless changed).
    void SetUploadStallTimeOut(DWORD ms);
    int GetBodyMode() const { return m_bodyMode; }

private:
    struct Transfer;  // the libcurl objects of one request

    bool Start();
    void RunTransfer();
    static unsigned TransferThread(void* self);
    unsigned char* ReadToEnd(unsigned long* length);

    std::string m_url;
    std::string m_method;
    bool m_opened = false;
    std::unique_ptr<vt_http::HeaderList> m_requestHeaders;
    unsigned long long m_contentLength = 0;
    bool m_lengthDeclared = false;
    std::unique_ptr<vt_http::HttpUploadStream> m_upload;
    DWORD m_stallTimeOutMs;
    bool m_notStarted = true;
    std::unique_ptr<vt_http::WOSUrlConnectionDelegate> m_delegate;
    std::unique_ptr<Transfer> m_transfer;
    HANDLE m_thread = nullptr;
    std::atomic<bool> m_cancel{false};
    int m_waitTimeOutMs;
    // Values handed out by GetRespHdrValue; append-only so earlier pointers stay valid.
    std::deque<std::string> m_headerValues;
    int m_bodyMode = kBodyByLength;
};
