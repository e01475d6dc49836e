// The bounded console log: a stdio stream whose writes go to a descriptor that is moved to a
// fresh file when the current one is full.
#include "core/trace/ConsoleLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPermissionBits = 07777;

struct RotatingLog {
    std::string path;
    size_t limit = 0;
    int fd = -1;        // the descriptor the stream writes to; the current file is moved onto it
    size_t size = 0;    // bytes in the current file
    bool owned = true;  // made for its stream, which deletes it when closed
};

// The log standard output writes through once taken over. Never destroyed: the C library
// flushes standard output after every destructor has run.
RotatingLog& StdoutLog() {
    static auto* log = new RotatingLog{"", 0, -1, 0, false};
    return *log;
}

// Opens the log file for appending, private to the user (also one an older client left open).
int OpenPrivate(const std::string& path, size_t* size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                        kPrivateFileMode);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    if ((st.st_mode & kPermissionBits) != kPrivateFileMode) fchmod(fd, kPrivateFileMode);
    *size = static_cast<size_t>(st.st_size);
    return fd;
}

// The current file becomes the old one and a fresh file takes its descriptor. When no fresh file
// can be made the current one is emptied instead: the log stays bounded either way.
void Rotate(RotatingLog* log) {
    const std::string old = log->path + VT_CONSOLE_LOG_OLD_SUFFIX;
    size_t size = 0;
    const int fresh =
        rename(log->path.c_str(), old.c_str()) == 0 ? OpenPrivate(log->path, &size) : -1;
    if (fresh >= 0 && dup2(fresh, log->fd) >= 0) {
        close(fresh);
        log->size = size;
        return;
    }
    if (fresh >= 0) close(fresh);
    if (ftruncate(log->fd, 0) == 0) log->size = 0;
}

ssize_t WriteLog(void* cookie, const char* data, size_t n) {
    auto* log = static_cast<RotatingLog*>(cookie);
    if (log->size > 0 && log->size + n > log->limit) Rotate(log);
    ssize_t written;
    do {
        written = write(log->fd, data, n);
    } while (written < 0 && errno == EINTR);
    if (written < 0) return -1;
    log->size += static_cast<size_t>(written);
    return written;
}

int CloseLog(void* cookie) {
    auto* log = static_cast<RotatingLog*>(cookie);
    const int rc = close(log->fd);
    if (log->owned) delete log;
    return rc;
}

FILE* StreamOn(RotatingLog* log) {
    cookie_io_functions_t io{};
    io.write = WriteLog;
    io.close = CloseLog;
    FILE* stream = fopencookie(log, "w", io);
    if (stream == nullptr) return nullptr;
    // A line at a time: a new file never starts in the middle of a line.
    setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
    return stream;
}

}  // namespace

FILE* VTConsoleLog_Open(const char* path, size_t limit) {
    if (path == nullptr) return nullptr;
    auto* log = new RotatingLog{path, limit, -1, 0, true};
    log->fd = OpenPrivate(log->path, &log->size);
    FILE* stream = log->fd >= 0 ? StreamOn(log) : nullptr;
    if (stream == nullptr) {
        if (log->fd >= 0) close(log->fd);
        delete log;
    }
    return stream;
}

bool VTConsoleLog_TakeStdout(const char* path, size_t limit) {
    RotatingLog* log = &StdoutLog();
    if (path == nullptr || log->fd >= 0) return false;
    log->path = path;
    log->limit = limit;
    const int file = OpenPrivate(log->path, &log->size);
    if (file < 0) return false;
    std::fflush(stdout);
    const bool moved = dup2(file, STDOUT_FILENO) >= 0;
    close(file);
    if (moved) log->fd = STDOUT_FILENO;
    FILE* stream = moved ? StreamOn(log) : nullptr;
    if (stream == nullptr) return false;
    // The C library lets stdout be replaced; printf and puts then write through the log.
    stdout = stream;
    return true;
}
