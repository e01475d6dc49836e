#include "app/Password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {
// Longer input is not a password someone typed or stored; refusing it bounds the read.
constexpr size_t kMaxPasswordBytes = 4096;

// Reads up to a line break or the end; false on a read error or an over-long line.
bool ReadLine(int fd, std::string* line, std::string* error) {
    line->clear();
    char c = 0;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string("cannot read the password: ") + strerror(errno);
            return false;
        }
        if (n == 0 || c == '\n') break;
        if (line->size() >= kMaxPasswordBytes) {
            *error = "the password is too long";
            return false;
        }
        line->push_back(c);
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}
}  // namespace

std::optional<std::string> ReadPasswordFromStdin(const std::string& prompt, std::string* error) {
    std::string scratch;
    if (error == nullptr) error = &scratch;
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        // Echo goes off before the prompt shows: whatever is typed once the prompt is there is
        // neither shown nor discarded by the mode change.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        // The prompt goes to the terminal itself: standard output may be a log file.
        const int tty = open("/dev/tty", O_WRONLY | O_CLOEXEC);
        const int out = tty >= 0 ? tty : STDERR_FILENO;
        if (write(out, prompt.data(), prompt.size()) < 0) {
            // Nothing to do: the read below still works without the prompt.
        }
        if (tty >= 0) close(tty);
    }
    std::string line;
    const bool ok = ReadLine(STDIN_FILENO, &line, error);
    if (terminal) tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
    if (!ok) return std::nullopt;
    if (line.empty()) {
        *error = "no password was given on standard input";
        return std::nullopt;
    }
    return line;
}

std::optional<std::string> ReadPasswordFromFd(int fd, std::string* error) {
    std::string scratch;
    if (error == nullptr) error = &scratch;
    if (fcntl(fd, F_GETFD) < 0) {
        *error = "--password-fd " + std::to_string(fd) + ": no such open descriptor";
        return std::nullopt;
    }
    std::string line;
    const bool ok = ReadLine(fd, &line, error);
    if (fd > STDERR_FILENO) close(fd);
    if (!ok) return std::nullopt;
    if (line.empty()) {
        *error = "--password-fd " + std::to_string(fd) + " gave no password";
        return std::nullopt;
    }
    return line;
}

std::optional<std::string> TakePasswordFromEnvironment(const char* name) {
    const char* value = getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string secret(value);
    // The process's first environment lives in memory that /proc/PID/environ shows; overwrite it
    // before dropping the variable.
    const size_t nameLength = strlen(name);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (strncmp(*entry, name, nameLength) == 0 && (*entry)[nameLength] == '=') {
            memset(*entry + nameLength + 1, 0, strlen(*entry + nameLength + 1));
        }
    }
    unsetenv(name);
    if (secret.empty()) return std::nullopt;
    return secret;
}
