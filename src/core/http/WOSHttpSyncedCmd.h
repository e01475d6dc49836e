#pragma once
// The whole-message command: one Send performs the whole exchange on the caller's thread and keeps
// the response in memory. For small requests such as status polling.
#include <memory>
#include <string>

#include "core/http/WOSHttpSyncedConnection.h"

class WOSHttpSyncedCmd final : public WOSHttpSyncedConnectionInterface {
public:
    // A response body larger than this is refused rather than held in memory.
    static constexpr size_t kMaxBodySize = 64u << 20;

    WOSHttpSyncedCmd();
    ~WOSHttpSyncedCmd() override;

    void Destroy() override { delete this; }
    int Open(const char* host, unsigned long port, const char* method, const char* path,
             signed char useSSL) override;
    // Name and value must both be given.
    int SetRequestHdr(const char* name, const char* value) override;
    // The whole exchange; the body is the caller's bytes. 1 when a response arrived.
    int Send(unsigned char* data, unsigned long n) override;
    int GetResponse() override { return 1; }
    // Copies the first min(n, body length) bytes; every call starts at the body's beginning.
    int Read(unsigned char* buffer, unsigned long n, unsigned long* done) override;
    // A NUL-terminated copy of the whole body, null when it is empty.
    unsigned char* ReadAll(unsigned long* length) override;
    // A new copy the caller releases with VTMem_Free.
    const char* GetRespHdrValue(const char* name) override;
    int GetStatusCode() override { return m_statusCode; }
    unsigned long long GetContentLength() override { return 0; }
    void SetContentLength(unsigned long long n) override;
    void Close() override;
    void SetTimeOut(int resolveTimeOutMs, int connectTimeOutMs, int sendTimeOutMs,
                    int readTimeOutMs) override;

private:
    struct State;
    std::unique_ptr<State> m_state;
    int m_statusCode = 0;
};
