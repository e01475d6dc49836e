// The dev service's HTTP(S) layer: hands each request to the service as it was sent (raw header
// values in their order, empty headers kept, the raw body) and gives the service direct control
// of the connection for the faults it injects.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devcloud::http {

struct Field {
    std::string name;   // as sent
    std::string value;  // as sent, without surrounding blanks
};

// Takes a piece of a body; false stops the transfer.
using Sink = std::function<bool(const char* data, size_t size)>;
// Hands the rest of a request body to a sink; false when the body could not be read whole or
// the sink stopped it.
using BodyReader = std::function<bool(const Sink&)>;
// Writes a response body through a sink; false when it could not be written whole.
using Provider = std::function<bool(const Sink&)>;

struct Request {
    std::string method;
    std::string target;  // as sent
    std::string path;    // target without the query
    std::vector<Field> fields;
    std::multimap<std::string, std::string> params;  // decoded query arguments
    std::string body;                                // buffered requests only
    std::string remoteAddr;

    bool HasHeader(std::string_view name) const;
    // The first value of a header, "" when absent.
    std::string Header(std::string_view name) const;
    size_t HeaderCount(std::string_view name) const;
    bool HasParam(const std::string& name) const { return params.count(name) > 0; }
    std::string Param(const std::string& name) const;
};

struct Response {
    int status = 200;
    std::vector<Field> fields;
    std::string body;
    Provider provider;  // streams a body of providerLength bytes instead of `body`
    uint64_t providerLength = 0;
    // When the provider's bytes are those of this open file from fileOffset on, a plain
    // connection sends them straight from the file (the provider keeps the file open).
    int fileFd = -1;
    uint64_t fileOffset = 0;
    std::optional<uint64_t> truncateAt;  // send this many body bytes, then close
    bool drop = false;                   // close the connection without an answer
    bool close = false;                  // close the connection after the answer

    void SetHeader(const std::string& name, const std::string& value);
    std::string Header(std::string_view name) const;
    void SetContent(std::string text, const std::string& type);
    void SetProvider(uint64_t length, const std::string& type, Provider p);
};

class Server {
public:
    // Serves one request. `reader` is given for requests whose body is streamed; their body is
    // not in Request::body.
    using Handler = std::function<void(const Request&, Response&, const BodyReader* reader)>;
    // Tells from the request line and headers whether the body is streamed to the handler.
    using StreamedFn = std::function<bool(const Request&)>;

    Server(Handler handler, StreamedFn streamed);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads the certificate when both files are given; "" on success.
    std::string Listen(const std::string& host, int port, const std::string& certFile = "",
                       const std::string& keyFile = "");
    int Port() const { return port_; }
    // Accepts connections until Stop, each served by a thread of its own.
    void Run();
    // Closes the listening socket and every open connection; Run then returns.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace devcloud::http
