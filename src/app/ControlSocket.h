#pragma once
// The control socket of a running client: a Unix domain socket private to the user, one JSON
// request line in, one JSON answer line out. The running client owns it for its whole life and
// holds a lock beside it, so a second client of the same user finds it taken and refuses to
// start; a socket left behind by a crashed client has no lock holder and is replaced.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// The longest request line taken; a longer one is answered with an error and the connection
// closed.
constexpr size_t kControlMaxRequest = 64 * 1024;
// The longest answer a command-line client reads (task lists of many items).
constexpr size_t kControlMaxAnswer = 64 * 1024 * 1024;

// The folder of the socket: "$XDG_RUNTIME_DIR/vantrell" while HOME is the account's home folder,
// else (no runtime folder, or a client run with another HOME, as tests do) "$HOME/vantrell".
std::string ControlSocketFolder();
std::string ControlSocketPath();

// Creates the socket's folder (0700) or checks an existing one: it must be a real folder of this
// user; group and other permissions are taken away. False with the reason otherwise.
bool EnsurePrivateFolder(const std::string& folder, std::string* why);

class ControlServer {
public:
    // Answers one request line. Setting *hold keeps the connection open until the process
    // ends (the caller of "stop" learns this way when the client has gone).
    using Handler = std::function<std::string(const std::string& line, bool* hold)>;

    enum class Claim { kClaimed, kRunning, kFailed };

    explicit ControlServer(std::string path) : path_(std::move(path)) {}
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;
    ~ControlServer();

    // Takes the lock and binds the socket. kRunning: another live client holds it.
    Claim Bind(std::string* why);
    // Serves requests on a thread of its own, each connection on its own thread (a few at once).
    bool Start(Handler handler);
    // Stops serving (new connections are refused), waits for the requests being answered and
    // removes the socket. Connections kept by `hold` stay open.
    void Stop();

    const std::string& path() const { return path_; }

private:
    void AcceptLoop();
    void Serve(int fd);

    std::string path_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    Handler handler_;
    std::thread acceptThread_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int serving_ = 0;
    std::set<int> open_;  // connections being served, woken by Stop
};

// One connection of a command-line client to the running client.
class ControlConnection {
public:
    enum class Result { kOk, kNoClient, kFailed };

    ControlConnection() = default;
    ControlConnection(const ControlConnection&) = delete;
    ControlConnection& operator=(const ControlConnection&) = delete;
    ~ControlConnection();

    // kNoClient when nothing listens at the path (no socket, or a stale one).
    Result Connect(const std::string& path, std::string* why);
    // Sends the line (a line feed is added) and reads the answer line.
    Result Call(const std::string& request, std::string* answer, int timeoutMs, std::string* why);
    // Waits until the client closes the connection (it ended). False on time-out.
    bool WaitClosed(int timeoutMs);

private:
    int fd_ = -1;
    std::string buffered_;
};

// The peer of a connected Unix socket may use the control socket: it runs as this user.
bool ControlPeerAllowed(int fd, uid_t* peerUid);
