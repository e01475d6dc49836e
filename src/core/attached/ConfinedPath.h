#pragma once
// Paths inside an attached folder, resolved beneath its root and nowhere else.
//
// Names of items below an attached folder come from the cloud (change-feed names), so they are
// hostile: "..", absolute paths, empty or "." components, backslashes, NULs and control
// characters are refused outright, and every component is opened relative to the one before it
// without following a symbolic link, so a link inside the folder cannot redirect a write or a
// delete outside it either.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Splits a path inside an attached folder into its components. `leadingSlash`: the path must
// begin with one "/" (which is dropped); otherwise it must not. False (and `why` set) for an
// empty path or any unsafe component.
[[nodiscard]] bool SplitInnerPath(std::string_view path, bool leadingSlash,
                                  std::vector<std::string>* parts, std::string* why);

// Joins components with "/".
std::string JoinParts(const std::vector<std::string>& parts, size_t count);

// Opens the attached root itself (a folder, not a symbolic link). Invalid on failure (errno set).
UniqueFd OpenLocalRoot(const char* root);

// Opens the folder made of the first `count` components beneath `rootFd`, never following a
// symbolic link; missing levels are created when `create` is set. Invalid on failure, errno
// set (ELOOP or ENOTDIR when a component is a link or not a folder).
UniqueFd OpenDirBeneath(int rootFd, const std::vector<std::string>& parts, size_t count,
                        bool create);

// lstat of a name in an open folder. False with errno set when it fails.
bool StatAt(int dirFd, const std::string& name, struct stat* st);

// Modification time of a stat result in milliseconds.
uint64_t MtimeMs(const struct stat& st);
