#include "core/cloud/FileCacheName.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "core/trace/Trace.h"

namespace {

constexpr std::string_view kFinderMetadata = ".DS_Store";
constexpr char kFinderMetadataMark = 'P';
constexpr char kPipe = '|';
constexpr char kPipeStored = '+';

// The volume path with the cache's two spelling changes applied.
std::string StoredSpelling(std::string_view path) {
    std::string name(path);
    const size_t ds = name.find(kFinderMetadata);
    if (ds != std::string::npos) name[ds] = kFinderMetadataMark;
    for (char& c : name) {
        if (c == kPipe) c = kPipeStored;
    }
    return name;
}

bool Refuse(const char* why, const char* path) {
    TracePrintf(1, "[FileMgr]cache name refused (%s):%s\n", why, path);
    SetLastError(ERROR_INVALID_NAME);
    return false;
}

// Makes `folder` (whose parent exists) unless it is there; a symbolic link in its place is
// refused, since following it would leave the cache.
bool EnsurePrivateFolder(const std::string& folder, const char* path) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            SetLastError(errno);
            return false;
        }
        if (mkdir(folder.c_str(), kCacheFolderMode) == 0) return true;
        // Another thread may have made it meanwhile: look again.
        if (errno != EEXIST || lstat(folder.c_str(), &st) != 0) {
            SetLastError(errno);
            return false;
        }
    }
    if (S_ISLNK(st.st_mode)) return Refuse("link", path);
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ENOTDIR);
        return false;
    }
    return true;
}

// Walks the stored spelling below the cache root: every component must be a plain name, every
// folder on the way is made when missing, and nothing on the way may be a symbolic link.
bool CheckAndCreate(const std::string& root, const std::string& stored, bool isFolder,
                    const char* path) {
    std::string current = root;
    size_t pos = 1;  // past the leading "/"
    while (pos <= stored.size()) {
        size_t end = stored.find('/', pos);
        if (end == std::string::npos) end = stored.size();
        const std::string_view component(stored.data() + pos, end - pos);
        const bool last = stored.find_first_not_of('/', end) == std::string::npos;
        pos = end + 1;
        if (component.empty()) continue;
        if (component == "." || component == "..") return Refuse("dot component", path);
        current.append("/").append(component);
        if (!last || isFolder) {
            if (!EnsurePrivateFolder(current, path)) return false;
            continue;
        }
        // The leaf of a file: the caller opens it, which would follow a planted link.
        struct stat st;
        if (lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return Refuse("link", path);
        }
    }
    return true;
}

}  // namespace

char* WOSGetFileCacheName(const char* path, BOOL isFolder) {
    if (path == nullptr || path[0] != '/') {
        Refuse("not a volume path", path ? path : "(null)");
        return nullptr;
    }
    const std::string stored = StoredSpelling(path);
    if (!isFolder && stored.find_first_not_of('/') == std::string::npos) {
        Refuse("no file name", path);
        return nullptr;
    }

    char home[VT_HOME_PATH_SIZE];
    VTSystemInfo_GetHomePath(home, kFileCacheFolder, FALSE);
    if (home[0] == '\0') return nullptr;
    const std::string root = home;
    // The cache root itself may be a link the user set up on purpose; only what lies below it
    // comes from names we do not control.
    if (GetFileAttributes(root.c_str()) != FILE_ATTRIBUTE_DIRECTORY &&
        mkdir(root.c_str(), kCacheFolderMode) != 0 && errno != EEXIST) {
        SetLastError(errno);
        return nullptr;
    }
    if (!CheckAndCreate(root, stored, isFolder != 0, path)) return nullptr;

    const std::string name = root + stored;
    char* out = static_cast<char*>(VTMem_Allocate(name.size() + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, name.c_str(), name.size() + 1);
    return out;
}

BOOL WOSMakeCacheFilePrivate(HANDLE file) {
    return file != nullptr && file->kind == VT_HANDLE_FILE &&
           fchmod(file->descriptor, kCacheFileMode) == 0;
}

HANDLE WOSOpenCacheFile(const char* path, DWORD access, DWORD disposition) {
    if (path == nullptr) return nullptr;
    struct stat before;
    if (lstat(path, &before) == 0 && !S_ISREG(before.st_mode)) {
        Refuse("not a regular file", path);
        return nullptr;
    }
    HANDLE file = CreateFile(path, access, 3, nullptr, disposition);
    if (file == nullptr) return nullptr;
    // A link planted between the look and the open shows as a different file here.
    struct stat opened;
    struct stat now;
    if (fstat(file->descriptor, &opened) != 0 || lstat(path, &now) != 0 ||
        !S_ISREG(opened.st_mode) || opened.st_dev != now.st_dev || opened.st_ino != now.st_ino) {
        CloseHandle(file);
        Refuse("link", path);
        return nullptr;
    }
    if ((access & VT_ACCESS_WRITE) != 0) WOSMakeCacheFilePrivate(file);
    return file;
}
