/*
 * Turns cloud-supplied relative paths into checked components, then opens folders one component at
 * a time from an open root descriptor, never following a symbolic link. UniqueFd owns each
 * descriptor and closes it on destruction or reassignment. DownwardSync calls SplitInnerPath,
 * OpenLocalRoot, OpenDirBeneath for all but the last component, then StatAt on the last.
 */
#include "core/attached/ConfinedPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr mode_t kFolderMode = 0755;
constexpr size_t kMaxComponent = 255;
}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) close(fd_);
}

// The self check keeps a self-move from closing the descriptor it then holds.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.release();
    }
    return *this;
}

// parts is cleared on entry and on every refusal, so a false result never leaves partial
// components.
bool SplitInnerPath(std::string_view path, bool leadingSlash, std::vector<std::string>* parts,
                    std::string* why) {
    parts->clear();
    const auto refuse = [&](const char* reason) {
        if (why != nullptr) *why = reason;
        parts->clear();
        return false;
    };
    if (leadingSlash) {
        if (!path.starts_with('/')) return refuse("does not begin with /");
        path.remove_prefix(1);
    } else if (path.starts_with('/')) {
        return refuse("absolute path");
    }
    if (path.empty()) return refuse("empty path");
    // Embedded NULs are refused because c_str() of a component would cut the name short there.
    for (unsigned char c : path) {
        if (c == '\0') return refuse("NUL in path");
        if (c == '\\') return refuse("backslash in path");
        if (c < 0x20 || c == 0x7f) return refuse("control character in path");
    }
    size_t start = 0;
    // "a/b/c" gives three parts; "a//b" or a trailing "/" yields an empty component and fails.
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string_view part =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty()) return refuse("empty component");
        if (part == "." || part == "..") return refuse("dot component");
        if (part.size() > kMaxComponent) return refuse("component too long");
        parts->emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

// Uses the first count parts, clamped to the size: {a,b,c} with count 2 gives "a/b", and count 0
// gives "".
std::string JoinParts(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i != 0) out += '/';
        out += parts[i];
    }
    return out;
}

UniqueFd OpenLocalRoot(const char* root) {
    if (root == nullptr || root[0] != '/') {
        errno = EINVAL;
        return UniqueFd();
    }
    return UniqueFd(open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd OpenDirBeneath(int rootFd, const std::vector<std::string>& parts, size_t count,
                        bool create) {
    // Works on a duplicate, so rootFd stays open while current is replaced; count 0 returns that
    // duplicate of the root.
    UniqueFd current(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return current;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = openat(current.get(), parts[i].c_str(), kFlags);
        // EEXIST from mkdirat is tolerated when the folder appeared after the failed open; it is
        // then reopened with the same no-follow flags.
        if (fd < 0 && errno == ENOENT && create) {
            if (mkdirat(current.get(), parts[i].c_str(), kFolderMode) != 0 && errno != EEXIST) {
                return UniqueFd();
            }
            fd = openat(current.get(), parts[i].c_str(), kFlags);
        }
        if (fd < 0) return UniqueFd();
        current = UniqueFd(fd);
    }
    return current;
}

bool StatAt(int dirFd, const std::string& name, struct stat* st) {
    return fstatat(dirFd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// tv_sec 2 and tv_nsec 345678901 give 2345; time below one millisecond is dropped.
uint64_t MtimeMs(const struct stat& st) {
    constexpr uint64_t kMsPerSec = 1000;
    constexpr uint64_t kNsPerMs = 1000000;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * kMsPerSec +
           static_cast<uint64_t>(st.st_mtim.tv_nsec) / kNsPerMs;
}
