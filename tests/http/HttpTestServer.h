#pragma once
// Loopback servers for the transport tests: a cpp-httplib server for well-behaved exchanges and a
// raw socket server for misbehaving ones (truncated bodies, dropped connections, stalled uploads).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vt::test {

class HttplibServer {
public:
    explicit HttplibServer(std::unique_ptr<httplib::Server> server = nullptr)
        : server_(server ? std::move(server) : std::make_unique<httplib::Server>()) {}
    ~HttplibServer() { Stop(); }

    httplib::Server& operator*() { return *server_; }
    httplib::Server* operator->() { return server_.get(); }

    // Binds an ephemeral loopback port and serves on a thread of its own.
    void Start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void Stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }
    int port() const { return port_; }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// Accepts one connection and hands its descriptor to `handler`, which owns the conversation.
class RawServer {
public:
    using Handler = std::function<void(int fd)>;

    explicit RawServer(Handler handler) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(listen_, 1);
        thread_ = std::thread([this, handler] {
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            handler(fd);
            close(fd);
        });
    }
    ~RawServer() {
        shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listen_);
    }
    int port() const { return port_; }

    // Reads up to the end of the request headers.
    static std::string ReadHead(int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head += c;
        return head;
    }
    static void WriteAll(int fd, const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t k = write(fd, text.data() + done, text.size() - done);
            if (k <= 0) return;
            done += static_cast<size_t>(k);
        }
    }

private:
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace vt::test
