/*
 * Runs both ends of the per-user control socket: finding its folder, claiming it, serving requests
 * and calling a running client. A server must Bind before Start; Bind takes an exclusive lock file
 * beside the socket, kept open in lockFd_ until destruction, so only one process per folder
 * listens, then replaces any stale socket. Start launches an accept thread that admits only peers
 * of the same uid and gives each connection a detached thread, which reads line-ended requests and
 * writes the handler's one-line answers. serving_, open_ and idle_ under mutex_ let Stop end idle
 * connections and wait for answers in progress.
 */
#include "app/ControlSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr int kListenBacklog = 16;
// Requests answered at once; more connections are told to try again.
constexpr int kMaxServing = 8;
// A connection that sends nothing for this long is closed.
constexpr int kIdleTimeoutSec = 10;
constexpr size_t kReadChunk = 4096;
constexpr const char* kLockName = "control.lock";
constexpr const char* kSocketName = "control";

// Looks up the home of the real uid in the password database, independent of the environment; any
// failure, including an entry too large for the buffer, gives an empty string.
std::string AccountHome() {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return std::string();
}

// Compares device and inode rather than text, so two different paths to one folder match; a path
// that cannot be stat'ed never matches.
bool SameFolder(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end the
// process; a zero-byte send also counts as failure, so the loop cannot spin.
bool WriteAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string ErrorLine(const std::string& message) {
    // Kept free of quotes and backslashes by the callers, so no escaping is needed.
    return "{\"ok\":false,\"error\":\"" + message + "\"}\n";
}

// The path and its terminating NUL must both fit, so a path exactly sizeof(sun_path) bytes long is
// refused.
bool FillAddress(const std::string& path, sockaddr_un* addr) {
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path)) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}
}  // namespace

// HOME counts only when absolute, otherwise the password entry's home is used. The runtime folder
// is chosen only when that home is the account's own, by text or by inode; with HOME pointing
// elsewhere, or no runtime folder set, the socket goes under HOME.
std::string ControlSocketFolder() {
    const char* home = getenv("HOME");
    const std::string account = AccountHome();
    const std::string userHome = home != nullptr && home[0] == '/' ? home : account;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' &&
        (userHome == account || SameFolder(userHome, account))) {
        return std::string(runtime) + "/vantrell";
    }
    return userHome + "/vantrell";
}

std::string ControlSocketPath() {
    return ControlSocketFolder() + "/" + kSocketName;
}

// An existing folder (EEXIST) is accepted and then checked. O_NOFOLLOW makes a symlink at the path
// fail to open, and the owner check and fchmod act on the opened descriptor. Mode 0755 gives 0755
// & 077 = 055, non-zero, so it is set to 0700; a folder already at 0700 is left alone.
bool EnsurePrivateFolder(const std::string& folder, std::string* why) {
    if (mkdir(folder.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
        *why = "cannot create " + folder + ": " + strerror(errno);
        return false;
    }
    // Opened without following a link, then checked and tightened through the descriptor, so
    // that nothing can be swapped in between.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = folder + " is not a folder: " + strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && st.st_uid != getuid()) {
        *why = folder + " belongs to another user";
        ok = false;
    }
    if (ok && (st.st_mode & 077) != 0 && fchmod(fd, kPrivateFolderMode) != 0) {
        *why = "cannot make " + folder + " private: " + strerror(errno);
        ok = false;
    }
    close(fd);
    return ok;
}

// SO_PEERCRED reports the credentials the peer had when it connected. The uid is stored even for a
// refused peer so the refusal can name it; if the query fails, the peer is refused.
bool ControlPeerAllowed(int fd, uid_t* peerUid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
        return false;
    }
    if (peerUid != nullptr) *peerUid = cred.uid;
    return cred.uid == getuid();
}

// Stop runs first so the socket is removed and no thread still uses this object; closing the lock
// file afterwards releases the lock only once the socket is gone.
ControlServer::~ControlServer() {
    Stop();
    if (lockFd_ >= 0) close(lockFd_);
}

// The folder is made private before the lock is taken, and the old socket is unlinked only with
// the lock held, so a running client's socket is never removed. EWOULDBLOCK means another process
// holds the lock and gives kRunning; other errors give kFailed. chmod runs before listen, so the
// socket is 0600 before any connection can be accepted.
ControlServer::Claim ControlServer::Bind(std::string* why) {
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash);
    if (!EnsurePrivateFolder(folder, why)) return Claim::kFailed;
    const std::string lockPath = folder + "/" + kLockName;
    lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (lockFd_ < 0) {
        *why = "cannot open " + lockPath + ": " + strerror(errno);
        return Claim::kFailed;
    }
    if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const bool taken = errno == EWOULDBLOCK;
        *why = taken ? "another client of this user is running" : strerror(errno);
        close(lockFd_);
        lockFd_ = -1;
        return taken ? Claim::kRunning : Claim::kFailed;
    }
    // The lock is ours, so whatever socket is there was left by a client that ended.
    sockaddr_un addr{};
    if (!FillAddress(path_, &addr)) {
        *why = "the socket path " + path_ + " is too long";
        return Claim::kFailed;
    }
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
        *why = "cannot remove the old socket " + path_ + ": " + strerror(errno);
        return Claim::kFailed;
    }
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 ||
        bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        chmod(path_.c_str(), kPrivateFileMode) != 0 || listen(listenFd_, kListenBacklog) != 0) {
        *why = "cannot listen on " + path_ + ": " + strerror(errno);
        if (listenFd_ >= 0) close(listenFd_);
        listenFd_ = -1;
        return Claim::kFailed;
    }
    return Claim::kClaimed;
}

// Refused unless Bind opened the listening socket and no accept thread runs yet. The wake pipe
// exists before the thread starts, since AcceptLoop polls its read end from its first pass.
bool ControlServer::Start(Handler handler) {
    if (listenFd_ < 0 || acceptThread_.joinable()) return false;
    if (pipe2(wakeFds_, O_CLOEXEC) != 0) return false;
    handler_ = std::move(handler);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

// A byte on the wake pipe makes the accept thread's poll return so it can be joined, and no
// connection threads start after that. Shutting reads makes a blocking recv return 0, ending Serve
// for connections waiting for a request, while an answer in progress finishes; the wait lasts
// until serving_ reaches zero. After one Stop a second finds every descriptor at -1 and the thread
// joined, which lets the destructor call it again.
void ControlServer::Stop() {
    if (acceptThread_.joinable()) {
        const char wake = 1;
        (void)!write(wakeFds_[1], &wake, 1);
        acceptThread_.join();
    }
    {
        // Connections waiting for a request end now; a request being answered is finished.
        std::unique_lock<std::mutex> lock(mutex_);
        for (const int fd : open_) shutdown(fd, SHUT_RD);
        idle_.wait(lock, [this] { return serving_ == 0; });
    }
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
        unlink(path_.c_str());
    }
    for (int& fd : wakeFds_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// Any poll error other than EINTR ends the loop, as does any event on the wake pipe. Refused and
// surplus connections get one error line and are closed on this thread; admitted ones are counted
// and recorded under the mutex before their thread starts, so Stop's wait and shutdown cover them.
void ControlServer::AcceptLoop() {
    // The stop signals belong to the session's own wait; this thread never takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        uid_t peer = 0;
        if (!ControlPeerAllowed(fd, &peer)) {
            WriteAll(fd, ErrorLine("refused: the control socket is for its own user only (uid " +
                                   std::to_string(getuid()) + "), not uid " +
                                   std::to_string(peer)));
            close(fd);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (serving_ >= kMaxServing) {
                WriteAll(fd, ErrorLine("busy; try again"));
                close(fd);
                continue;
            }
            ++serving_;
            open_.insert(fd);
        }
        // The threads are detached, so Stop cannot join them; it relies on this decrement and
        // notify under the mutex instead.
        std::thread([this, fd] {
            Serve(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            --serving_;
            idle_.notify_all();
        }).detach();
    }
}

// The timeouts make a silent peer end the connection, since recv then fails after 10 seconds and
// the loop treats that as closed. Input is split at line feeds, so "status\nsto" answers status
// and keeps "sto" for the next round. The loop ends on close, a failed write, an over-long
// request, or when the handler sets hold.
void ControlServer::Serve(int fd) {
    const timeval idle = {kIdleTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof(idle));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof(idle));
    std::string buffer;
    bool hold = false;
    bool open = true;
    while (open && !hold) {
        size_t newline = buffer.find('\n');
        while (newline == std::string::npos) {
            if (buffer.size() > kControlMaxRequest) break;
            char chunk[kReadChunk];
            const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open = false;
                break;
            }
            buffer.append(chunk, static_cast<size_t>(n));
            newline = buffer.find('\n');
        }
        // A line longer than kControlMaxRequest is refused whether or not its line feed has
        // arrived: here none came within the limit, below one came too late.
        if (newline == std::string::npos && buffer.size() > kControlMaxRequest) {
            WriteAll(fd, ErrorLine("request too long (at most " +
                                   std::to_string(kControlMaxRequest) + " bytes)"));
            break;
        }
        if (newline == std::string::npos) {
            // The peer closed without a line feed: the rest is its last request.
            if (buffer.empty()) break;
            // The erase below clamps to the buffer size, so taking the whole remainder does not
            // step one past its end.
            newline = buffer.size();
        } else if (newline > kControlMaxRequest) {
            WriteAll(fd, ErrorLine("request too long (at most " +
                                   std::to_string(kControlMaxRequest) + " bytes)"));
            break;
        }
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1 <= buffer.size() ? newline + 1 : buffer.size());
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (!WriteAll(fd, handler_(line, &hold) + "\n")) break;
    }
    // Forgotten before it is closed: Stop must never reach a descriptor number reused since.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_.erase(fd);
    }
    // A held connection stays open until the process ends; its end tells the caller.
    if (!hold) close(fd);
}

ControlConnection::~ControlConnection() {
    if (fd_ >= 0) close(fd_);
}

// ENOENT, ECONNREFUSED and ENOTDIR become kNoClient: no socket file, a socket left with nobody
// listening, or a path part that is not a folder. Other errors, such as a denied permission, are
// kFailed.
ControlConnection::Result ControlConnection::Connect(const std::string& path, std::string* why) {
    sockaddr_un addr{};
    if (!FillAddress(path, &addr)) {
        *why = "the socket path " + path + " is too long";
        return Result::kFailed;
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        *why = strerror(errno);
        return Result::kFailed;
    }
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        *why = path + ": " + strerror(err);
        close(fd_);
        fd_ = -1;
        return err == ENOENT || err == ECONNREFUSED || err == ENOTDIR ? Result::kNoClient
                                                                      : Result::kFailed;
    }
    return Result::kOk;
}

// buffered_ keeps bytes after the first line feed, so a later Call returns an answer already
// received. The deadline covers the whole wait: with timeoutMs 2000 and data at 1500 ms, the next
// poll waits at most about 500 ms. An answer over kControlMaxAnswer without a line feed fails
// rather than growing.
ControlConnection::Result ControlConnection::Call(const std::string& request, std::string* answer,
                                                  int timeoutMs, std::string* why) {
    if (fd_ < 0) return Result::kFailed;
    // A client that refuses the connection answers and closes before reading anything: its
    // answer is read even when the request could not be sent.
    const bool sent = WriteAll(fd_, request + "\n");
    // errno is captured now because the calls below overwrite it.
    const std::string sendError = sent ? "" : strerror(errno);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            *answer = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return Result::kOk;
        }
        if (buffered_.size() > kControlMaxAnswer) {
            *why = "the answer is too long";
            return Result::kFailed;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            *why = "no answer in time";
            return Result::kFailed;
        }
        pollfd p = {fd_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // A poll timeout or error loops back so the deadline check above reports it.
        if (ready <= 0) continue;
        char chunk[kReadChunk];
        const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = sent ? "the client closed the connection without an answer"
                        : "cannot send the request: " + sendError;
            return Result::kFailed;
        }
        buffered_.append(chunk, static_cast<size_t>(n));
    }
}

// Discards anything still sent until end of file or a hard error, which is when the server side of
// a held connection closes. Returns false only if the deadline passes first, and true at once when
// there is no connection; the descriptor itself stays open until destruction.
bool ControlConnection::WaitClosed(int timeoutMs) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[kReadChunk];
        const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return true;
}
