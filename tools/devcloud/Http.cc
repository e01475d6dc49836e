/*
 * Implements the blocking HTTP/1.1 server declared in Http.h on Boost.Asio and Beast. Listen binds
 * the acceptor and loads a TLS context when a certificate is given. Run accepts connections and
 * gives each a detached thread that runs Connection and then Serve's keep-alive loop. Serve reads
 * each request head and, as StreamedFn decides, either buffers the body or hands the handler a
 * BodyReader, then writes the Response while honouring its drop, truncateAt and close fields. The
 * stopping flag, the set of open sockets and the active count in Impl, guarded by mu, let Stop
 * shut every socket down, and Run returns once active falls to zero.
 */
#include "Http.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include "Codec.h"

namespace devcloud::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Largest request head Beast parses; a larger head makes read_header fail and the connection ends
// without an answer.
constexpr size_t kHeaderLimit = 1 << 20;
// Cap on a buffered request body; a larger body makes bhttp::read fail and the connection ends
// without an answer.
constexpr uint64_t kBufferedBodyLimit = 256ull << 20;
// Size of the piece buffer for streamed request bodies and of LingeringClose's discard buffer.
constexpr size_t kStreamPiece = 1 << 20;
// One sendfile call asks for at most this many bytes; SendFile loops until the whole count has
// gone.
constexpr uint64_t kSendFilePiece = 1ull << 30;
// How long an early answer waits for the rest of a request body before the socket closes.
constexpr int kLingerMs = 2000;
// Receive timeout of each recv in LingeringClose (0.1 s), so the loop checks its deadline again
// even when the client sends nothing.
constexpr long kLingerStepUs = 100000;

// Splits on '&' and skips empty pieces; a piece without '=' gets an empty value; a key or value
// that UrlDecode rejects is kept raw. The multimap keeps repeated keys, so "a=1&&b&a=2" adds a
// twice and b once with an empty value.
void ParseQuery(const std::string& query, std::multimap<std::string, std::string>& out) {
    size_t pos = 0;
    // The empty test keeps an empty query from adding an empty key; otherwise the break below ends
    // the loop once no further '&' exists.
    while (pos <= query.size() && !query.empty()) {
        size_t amp = query.find('&', pos);
        // When no '&' follows, the length npos takes the rest of the string.
        std::string pair = query.substr(pos, amp == std::string::npos ? amp : amp - pos);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            std::string k = pair.substr(0, eq);
            std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
            out.emplace(UrlDecode(k).value_or(k), UrlDecode(v).value_or(v));
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
}

// Sends `count` bytes of a file from `offset` through a blocking socket.
bool SendFile(int sock, int fd, uint64_t offset, uint64_t count, uint64_t& sent) {
    // sendfile advances pos itself, so each call goes on where the last one ended while sent
    // counts toward count.
    off_t pos = static_cast<off_t>(offset);
    while (sent < count) {
        ssize_t n = ::sendfile(
            sock, fd, &pos, static_cast<size_t>(std::min<uint64_t>(count - sent, kSendFilePiece)));
        // Zero or an error, such as a peer that closed, stops the transfer; the caller then sees
        // sent below the length it wanted.
        if (n <= 0) return false;
        sent += static_cast<uint64_t>(n);
    }
    return true;
}

// An answer given before the request body was read (a refusal of an upload) must reach the
// client: closing a socket with unread input resets the connection, and the reset can destroy
// the answer before the client reads it. So the sending side is closed first and what the client
// still sends is read and thrown away, for a bounded time, before the socket goes.
void LingeringClose(int sock) {
    ::shutdown(sock, SHUT_WR);
    // Each recv waits at most 0.1 s, so a silent client cannot hold the loop past its deadline.
    timeval tv{0, kLingerStepUs};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<char> sink(kStreamPiece);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
    while (std::chrono::steady_clock::now() < until) {
        ssize_t n = ::recv(sock, sink.data(), sink.size(), 0);
        // Zero means the client closed its side, so nothing more will come.
        if (n == 0) break;
        // Timeouts and interruptions only retry until the deadline; any other error ends the wait.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }
}

}  // namespace

// Header names compare case-insensitively, so "expect" finds "Expect".
bool Request::HasHeader(std::string_view name) const {
    return HeaderCount(name) > 0;
}

// Returns the first match in the order sent; later duplicates are seen only through HeaderCount.
std::string Request::Header(std::string_view name) const {
    for (const auto& f : fields) {
        if (IEquals(f.name, name)) return f.value;
    }
    return "";
}

size_t Request::HeaderCount(std::string_view name) const {
    size_t n = 0;
    for (const auto& f : fields) n += IEquals(f.name, name) ? 1 : 0;
    return n;
}

// With a repeated argument, find returns one of its values; an absent one gives "".
std::string Request::Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? "" : it->second;
}

// Replaces the first field of that name in place, keeping its position, and appends only when none
// exists; later duplicates are left as they are.
void Response::SetHeader(const std::string& name, const std::string& value) {
    for (auto& f : fields) {
        if (IEquals(f.name, name)) {
            f.value = value;
            return;
        }
    }
    fields.push_back({name, value});
}

std::string Response::Header(std::string_view name) const {
    for (const auto& f : fields) {
        if (IEquals(f.name, name)) return f.value;
    }
    return "";
}

// Clearing provider makes Serve send this body; SetProvider clears body in turn, so one source is
// ever set.
void Response::SetContent(std::string text, const std::string& type) {
    body = std::move(text);
    provider = nullptr;
    SetHeader("Content-Type", type);
}

void Response::SetProvider(uint64_t length, const std::string& type, Provider p) {
    body.clear();
    provider = std::move(p);
    providerLength = length;
    SetHeader("Content-Type", type);
}

struct Server::Impl {
    Handler handler;
    StreamedFn streamed;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<asio::ssl::context> tls;
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::condition_variable idle;
    // Stop shuts down every descriptor listed here to wake threads blocked in reads or writes.
    std::set<int> open;  // sockets of connections being served
    // Number of connection threads not yet finished; Run waits for it to reach zero.
    size_t active = 0;

    template <class Stream>
    void Serve(Stream& stream, const std::string& remote);
    void Connection(tcp::socket sock);
};

template <class Stream>
void Server::Impl::Serve(Stream& stream, const std::string& remote) {
    // The buffer outlives each request, so bytes read beyond one request serve as the start of the
    // next on the same connection.
    beast::flat_buffer buf;
    for (;;) {
        beast::error_code ec;
        // Only the head is read first, so StreamedFn can choose how the body is taken before any
        // body byte is consumed.
        bhttp::request_parser<bhttp::empty_body> head;
        head.header_limit(kHeaderLimit);
        // No limit on this parser; the buffered path sets its own below and a streamed body has
        // none.
        head.body_limit(boost::none);
        bhttp::read_header(stream, buf, head, ec);
        if (ec) return;
        const auto& h = head.get();
        Request req;
        req.method = std::string(h.method_string());
        req.target = std::string(h.target());
        size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) ParseQuery(req.target.substr(q + 1), req.params);
        for (const auto& f : h)
            req.fields.push_back({std::string(f.name_string()), std::string(f.value())});
        req.remoteAddr = remote;
        bool keepAlive = h.keep_alive();
        Response res;
        // Whether the request body was read to its end; when not, the connection must close, as
        // the unread bytes would be parsed as the next request.
        bool consumed = true;
        // A client that waits for leave to send its body gets it when the body is wanted.
        bool wantsContinue = IEquals(req.Header("Expect"), "100-continue");
        // Sends the interim 100 Continue at most once, just before the first body read, so a
        // handler that answers without reading the body lets the client skip sending it.
        auto letBodyCome = [&]() -> bool {
            if (!wantsContinue) return true;
            wantsContinue = false;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            beast::error_code wec;
            asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), wec);
            return !wec;
        };
        if (!streamed(req)) {
            // Built from the head parser, it keeps the parsed header state and goes on with the
            // body.
            bhttp::request_parser<bhttp::string_body> p(std::move(head));
            p.body_limit(kBufferedBodyLimit);
            // A request without a body is already done, so no Continue is sent and nothing is
            // read.
            if (!p.is_done()) {
                if (!letBodyCome()) return;
                bhttp::read(stream, buf, p, ec);
                if (ec) return;
            }
            req.body = std::move(p.get().body());
            handler(req, res, nullptr);
        } else {
            bhttp::request_parser<bhttp::buffer_body> p(std::move(head));
            std::vector<char> piece(kStreamPiece);
            bool broken = false;
            BodyReader reader = [&](const Sink& sink) {
                if (!p.is_done() && !letBodyCome()) {
                    broken = true;
                    return false;
                }
                while (!p.is_done()) {
                    p.get().body().data = piece.data();
                    p.get().body().size = piece.size();
                    beast::error_code rec;
                    bhttp::read(stream, buf, p, rec);
                    // need_buffer only means the piece is full; the loop hands it to the sink and
                    // reads on.
                    if (rec == bhttp::error::need_buffer) rec = {};
                    if (rec) {
                        broken = true;
                        return false;
                    }
                    // Beast lowers body().size by the bytes it wrote, so with a 1 MiB piece and 0
                    // left after a read, n is 1 MiB.
                    size_t n = piece.size() - p.get().body().size;
                    if (n > 0 && !sink(piece.data(), n)) return false;
                }
                return true;
            };
            handler(req, res, &reader);
            // A handler that never called the reader, or whose sink stopped it early, leaves the
            // body unread, so the connection closes after the answer.
            consumed = p.is_done() && !broken;
        }
        // Returning sends nothing; Connection then closes the socket, which is the drop fault, and
        // during shutdown no answer is written.
        if (res.drop || stopping) return;

        // A truncated answer must close, because its Content-Length promises bytes that never
        // come.
        bool closeAfter = res.close || !keepAlive || !consumed || res.truncateAt.has_value();
        bhttp::response<bhttp::empty_body> out;
        out.result(static_cast<unsigned>(res.status));
        out.version(11);
        for (const auto& f : res.fields) out.insert(f.name, f.value);
        uint64_t length = res.provider ? res.providerLength : res.body.size();
        bool headOnly = req.method == "HEAD";
        // Content-Length is the full length even for HEAD and for truncated answers.
        out.content_length(length);
        if (closeAfter) out.set(bhttp::field::connection, "close");
        bhttp::response_serializer<bhttp::empty_body> sr(out);
        bhttp::write_header(stream, sr, ec);
        if (ec) return;
        uint64_t limit = res.truncateAt.value_or(UINT64_MAX);
        uint64_t sent = 0;
        // Stops at the truncation limit: with limit 100, sent 60 and a 50-byte piece it writes 40,
        // leaves sent at 100 and returns false so the provider stops.
        Sink write = [&](const char* data, size_t n) {
            if (sent >= limit) return false;
            size_t take = static_cast<size_t>(std::min<uint64_t>(n, limit - sent));
            asio::write(stream, asio::buffer(data, take), ec);
            if (ec) return false;
            sent += take;
            return take == n;
        };
        bool whole = true;
        if (!headOnly && length > 0) {
            // Sending straight from the file is possible only on a plain socket; a TLS stream must
            // encrypt through the provider.
            if constexpr (std::is_same_v<Stream, tcp::socket>) {
                if (res.provider && res.fileFd >= 0) {
                    // With truncateAt below the length, sent stays below length, so whole is false
                    // and the connection closes after the cut.
                    whole = SendFile(stream.native_handle(), res.fileFd, res.fileOffset,
                                     std::min(length, limit), sent) &&
                            sent == length;
                    if (!whole || closeAfter) return;
                    // The next request is read on the same connection.
                    continue;
                }
            }
            whole = res.provider ? res.provider(write) : write(res.body.data(), res.body.size());
            whole = whole && sent == length;
        }
        // An early answer to a body left unread is sent whole first and then drained; closeAfter
        // is set in that case, so the return follows.
        if (whole && !consumed) {
            if constexpr (std::is_same_v<Stream, tcp::socket>)
                LingeringClose(stream.native_handle());
        }
        if (!whole || closeAfter) return;
    }
}

void Server::Impl::Connection(tcp::socket sock) {
    beast::error_code ec;
    // Turns off Nagle's delay so small answers go out at once.
    sock.set_option(tcp::no_delay(true), ec);
    std::string remote = sock.remote_endpoint(ec).address().to_string();
    int fd = sock.native_handle();
    {
        std::lock_guard<std::mutex> lock(mu);
        // Registered before serving so Stop can reach it; if Stop already went through the set,
        // the socket is shut here and Serve returns at once.
        open.insert(fd);
        if (stopping) ::shutdown(fd, SHUT_RDWR);
    }
    if (tls) {
        asio::ssl::stream<tcp::socket&> stream(sock, *tls);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) {
            Serve(stream, remote);
            // Sends the TLS close notice after the last answer.
            stream.shutdown(ec);
        }
    } else {
        Serve(sock, remote);
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        // Removed before the close below, so Stop never shuts a descriptor number that could be
        // reused by a new socket.
        open.erase(fd);
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

Server::Server(Handler handler, StreamedFn streamed) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->streamed = std::move(streamed);
}

Server::~Server() {
    Stop();
}

// TLS is set up only when certFile is non-empty, and keyFile is read as PEM.
std::string Server::Listen(const std::string& host, int port, const std::string& certFile,
                           const std::string& keyFile) {
    beast::error_code ec;
    if (!certFile.empty()) {
        impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(certFile, ec);
        if (!ec) impl_->tls->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
        if (ec) return "cannot load the certificate: " + ec.message();
    }
    // make_address parses a literal IPv4 or IPv6 address only; host names are not resolved.
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return "bad host address " + host;
    tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    // Reuse lets a restarted service bind the port while old connections still linger.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "cannot bind " + host + ":" + std::to_string(port) + ": " + ec.message();
    // Reads the port back, so a port of 0 yields the one the system chose.
    port_ = a.local_endpoint(ec).port();
    return "";
}

void Server::Run() {
    Impl& m = *impl_;
    while (!m.stopping) {
        tcp::socket sock(m.io);
        beast::error_code ec;
        m.acceptor.accept(sock, ec);
        if (m.stopping) break;
        // A failed accept is skipped and the loop accepts again.
        if (ec) continue;
        {
            std::lock_guard<std::mutex> lock(m.mu);
            // Counted before the thread starts, so Run's final wait cannot see zero while a
            // connection is still being handed over.
            ++m.active;
        }
        std::thread([&m, s = std::move(sock)]() mutable {
            m.Connection(std::move(s));
            std::lock_guard<std::mutex> lock(m.mu);
            if (--m.active == 0) m.idle.notify_all();
        }).detach();
    }
    std::unique_lock<std::mutex> lock(m.mu);
    m.idle.wait(lock, [&] { return m.active == 0; });
}

void Server::Stop() {
    Impl& m = *impl_;
    // The exchange runs the shutdown once, so the destructor's call after an explicit Stop does
    // nothing.
    if (m.stopping.exchange(true)) return;
    // Wakes the blocked accept and every blocked read or write; their threads then end.
    if (m.acceptor.is_open()) ::shutdown(m.acceptor.native_handle(), SHUT_RDWR);
    std::lock_guard<std::mutex> lock(m.mu);
    // Connections that register after this loop see stopping in Connection and shut themselves
    // down.
    for (int fd : m.open) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace devcloud::http
