// Files, folders and directory searches on POSIX calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/os/OS.h"

namespace {

// These permission bits apply only when open or mkdir creates something, and the process umask
// still clears bits from them.
constexpr mode_t kFileMode = 0666;
constexpr mode_t kDirectoryMode = 0777;
constexpr uint64_t kMsPerSecond = 1000;
// A 64-bit size is split into two 32-bit halves: 5 GiB (0x140000000) has high half 1 and low half
// 0x40000000.
constexpr int kHighShift = 32;
constexpr uint64_t kLowMask = 0xFFFFFFFFu;
// WOSCopyFile moves data in steps of this size.
constexpr DWORD kCopyStep = 16u * 1024 * 1024;

// Handles of other kinds (event, thread, search) are refused, so their unused descriptor field
// never reaches read or write.
bool IsFile(HANDLE h) {
    return h != nullptr && h->kind == VT_HANDLE_FILE;
}

// One read or write call on a file handle, with its count in `done`.
template <typename Call>
BOOL Transfer(HANDLE h, DWORD* done, Call call) {
    // The count is zeroed first, so the caller sees 0 on every failure path, the invalid handle
    // included.
    if (done != nullptr) *done = 0;
    if (!IsFile(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    ssize_t n;
    // A call interrupted by a signal is retried, not reported. A short count is still success, so
    // callers loop for the rest.
    do {
        n = call(h->descriptor);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // errno is stored as it is, so GetLastError then returns a POSIX code rather than one of
        // the ERROR_ constants.
        SetLastError(static_cast<DWORD>(errno));
        return 0;
    }
    if (done != nullptr) *done = static_cast<DWORD>(n);
    return 1;
}

int OpenFlags(DWORD access, DWORD disposition) {
    int flags = O_CLOEXEC;
    // Only the low two bits count. For example, access 7 masks to 3 and opens read-write.
    switch (access & VT_ACCESS_READWRITE) {
        case VT_ACCESS_READWRITE:
            flags |= O_RDWR;
            break;
        case VT_ACCESS_WRITE:
            flags |= O_WRONLY;
            break;
        default:
            flags |= O_RDONLY;
            break;
    }
    // VT_OPEN_EXISTING and unknown values add no flag, so the file must exist and keeps its
    // content. VT_TRUNCATE_EXISTING has no O_CREAT and fails on a missing file.
    switch (disposition) {
        case VT_CREATE_IF_MISSING:
            flags |= O_CREAT;
            break;
        case VT_CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case VT_TRUNCATE_EXISTING:
            flags |= O_TRUNC;
            break;
        case VT_OPEN_ALWAYS_SYNC:
            flags |= O_CREAT | O_DSYNC;
            break;
        default:
            break;
    }
    return flags;
}

// Without `high` the upper half is dropped, so a 5 GiB size reads as 1 GiB.
DWORD SplitSize(uint64_t size, DWORD* high) {
    if (high != nullptr) *high = static_cast<DWORD>(size >> kHighShift);
    return static_cast<DWORD>(size & kLowMask);
}

void FillFromStat(const struct stat& st, _tagFINDDATA* data) {
    data->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    data->nFileSize = static_cast<uint64_t>(st.st_size);
    // st_mtime holds whole seconds, so sub-second parts are lost: 12 s becomes 12000 ms.
    data->ftLastWriteTime = static_cast<uint64_t>(st.st_mtime) * kMsPerSecond;
}

// Reads the next entry that can be examined into `data`; false at the end of the listing.
// An entry that vanished or cannot be examined (say a dangling link) is passed over: ending
// the listing there would report a partial listing as complete.
bool ReadEntry(DIR* dir, const char* directory, _tagFINDDATA* data) {
    // readdir returns entries in file-system order and null both at the end and on error; either
    // one ends the listing.
    while (dirent* entry = readdir(dir)) {
        // A name longer than the field is cut to 511 bytes plus the terminator.
        std::snprintf(data->cFileName, sizeof(data->cFileName), "%s", entry->d_name);
        // Normalising may shorten the stored name in place, which is why the path below is built
        // from d_name.
        Vant_NormallizeString(data->cFileName);
        // "." is returned at once, without a stat call, so the attribute fields of `data` are not
        // written for it. ".." is examined like any other entry.
        if (std::strcmp(entry->d_name, ".") == 0) return true;
        // The buffer fits a full search path plus a full name; a longer combination is cut by
        // snprintf.
        char path[VT_HANDLE_PATH_SIZE + VT_FIND_NAME_SIZE];
        std::snprintf(path, sizeof(path), "%s/%s", directory, entry->d_name);
        struct stat st;
        // The entry is examined under its name on disk, not its normalised form.
        if (stat(path, &st) == 0) {
            FillFromStat(st, data);
            return true;
        }
    }
    return false;
}

// Copies [from, to) of one descriptor into the same place of another.
bool CopyRange(int in, int out, char* buffer, uint64_t from, uint64_t to) {
    // Each pass moves at most kCopyStep bytes. A 40 MiB range takes reads of 16, 16 and 8 MiB, or
    // more reads if pread returns short counts.
    while (from < to) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, kCopyStep));
        // pread and pwrite take explicit offsets. The file positions of both descriptors are
        // neither used nor moved, and each byte lands at its source offset, so skipped ranges stay
        // holes.
        const ssize_t got = pread(in, buffer, want, static_cast<off_t>(from));
        if (got < 0 && errno == EINTR) continue;
        // No data before the size taken at the start: the source shrank while being copied.
        if (got <= 0) return false;
        size_t put = 0;
        // A short write is continued where it stopped. A zero return counts as failure, so the
        // loop cannot spin forever.
        while (put < static_cast<size_t>(got)) {
            const ssize_t w = pwrite(out, buffer + put, static_cast<size_t>(got) - put,
                                     static_cast<off_t>(from + put));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            put += static_cast<size_t>(w);
        }
        // The range advances by what was read, so a short read is picked up on the next pass.
        from += static_cast<uint64_t>(got);
    }
    return true;
}

// Copies the whole content; the holes of a sparse source stay holes in the copy, so a file
// extended far beyond what was written costs no disk in its copy either.
BOOL CopyContent(HANDLE source, HANDLE destination) {
    // If fstat fails, GetFileSize gives 0, which is handled below like an empty source.
    DWORD high = 0;
    DWORD low = GetFileSize(source, &high);
    const uint64_t size = static_cast<uint64_t>(high) << kHighShift | low;
    // An empty or unmeasurable source returns before the destination is touched, so the
    // destination stays as WOSCopyFile opened it.
    if (size == 0) return 0;
    const int in = source->descriptor;
    const int out = destination->descriptor;
    // Truncating to zero first makes the holes read back as zeros; otherwise old destination bytes
    // would survive where the source has holes.
    if (ftruncate(out, 0) != 0) return 0;
    // One buffer serves every CopyRange call and is freed on every path after this point.
    auto* buffer = static_cast<char*>(VTMem_Allocate(kCopyStep));
    if (buffer == nullptr) return 0;
    bool ok = true;
    uint64_t pos = 0;
    while (ok && pos < size) {
        // SEEK_DATA gives the first offset at or after `pos` that holds data.
        off_t data = lseek(in, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0) {
            // Nothing but a hole up to the end; a file system without hole support copies
            // everything.
            if (errno == ENXIO) break;
            // Any other error copies the whole rest as plain bytes, holes included.
            ok = CopyRange(in, out, buffer, pos, size);
            break;
        }
        off_t hole = lseek(in, data, SEEK_HOLE);
        // A data run ends at the next hole, capped at the starting size, or at the end if
        // SEEK_HOLE fails. In a 1 MiB file with data at 4096 and a hole at 8192, [4096, 8192) is
        // copied and the search resumes at 8192.
        const uint64_t end = hole < 0 ? size : std::min<uint64_t>(static_cast<uint64_t>(hole), size);
        // Data found at or past the starting size means the source grew; those bytes are not
        // copied.
        if (static_cast<uint64_t>(data) >= end) break;
        ok = CopyRange(in, out, buffer, static_cast<uint64_t>(data), end);
        pos = end;
    }
    VTMem_Free(buffer);
    // The size the source had, holes at the end included.
    return ok && ftruncate(out, static_cast<off_t>(size)) == 0 ? 1 : 0;
}

}  // namespace

HANDLE CreateFile(const char* path, DWORD access, DWORD /*shareMode*/, void* /*securityAttributes*/,
                  DWORD disposition, DWORD /*flags*/, HANDLE /*templateFile*/) {
    // A null path fails without setting the last error.
    if (path == nullptr) return nullptr;
    // The mode matters only when the disposition adds O_CREAT.
    int fd = open(path, OpenFlags(access, disposition), kFileMode);
    if (fd < 0) {
        SetLastError(static_cast<DWORD>(-1));
        return nullptr;
    }
    auto* h = static_cast<HANDLE>(VTMem_Allocate(sizeof(_tagHANDLE)));
    if (h == nullptr) {
        close(fd);
        return nullptr;
    }
    // Zeroing puts the event, thread and search fields of a file handle in a known state;
    // CloseHandle frees the record.
    std::memset(h, 0, sizeof(*h));
    h->kind = VT_HANDLE_FILE;
    h->descriptor = fd;
    return h;
}

BOOL ReadFile(HANDLE h, void* buffer, DWORD length, DWORD* done, void* /*overlapped*/) {
    // The lambda captures by reference, but Transfer calls it at once, so no reference outlives
    // this call.
    return Transfer(h, done, [&](int fd) { return read(fd, buffer, length); });
}

BOOL WriteFile(HANDLE h, const void* buffer, DWORD length, DWORD* done, void* /*overlapped*/) {
    return Transfer(h, done, [&](int fd) { return write(fd, buffer, length); });
}

int64_t SetFilePointer(HANDLE h, int64_t low, LONG* high, DWORD method) {
    if (!IsFile(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    int64_t offset = low;
    if (high != nullptr) {
        // A negative *high is sign-extended before the shift. *high = -1 with low = 0 gives
        // -4294967296, a backward offset for use with FILE_END.
        offset = static_cast<int64_t>(static_cast<uint64_t>(*high) << kHighShift |
                                      (static_cast<uint64_t>(low) & kLowMask));
    }
    // Any method other than FILE_BEGIN seeks from the end, value 1 included.
    off_t pos = lseek(h->descriptor, offset, method == FILE_BEGIN ? SEEK_SET : SEEK_END);
    if (pos < 0) {
        SetLastError(static_cast<DWORD>(errno));
        return -1;
    }
    // The new position comes back whole; *high is not written.
    return pos;
}

BOOL SetEndOfFile(HANDLE h) {
    if (!IsFile(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The file is cut or extended, with zeros, to exactly where the last read, write or seek left
    // the position.
    off_t pos = lseek(h->descriptor, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(h->descriptor, pos) != 0) {
        SetLastError(static_cast<DWORD>(errno));
        return 0;
    }
    return 1;
}

BOOL Flush(HANDLE h) {
    // Only file handles are synced. Any other handle, like a failed fsync, still gives 1.
    if (IsFile(h)) fsync(h->descriptor);
    return 1;
}

DWORD GetFileSize(HANDLE h, DWORD* high) {
    if (!IsFile(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        // On failure the low half is 0, as for an empty file. Only the last error tells the two
        // apart, and *high is not written.
        return 0;
    }
    struct stat st;
    if (fstat(h->descriptor, &st) != 0) {
        SetLastError(static_cast<DWORD>(errno));
        return 0;
    }
    return SplitSize(static_cast<uint64_t>(st.st_size), high);
}

DWORD WOSGetFileSize(const char* path, DWORD* high) {
    struct stat st;
    // lstat reports a symbolic link's own length, not its target's.
    if (path == nullptr || lstat(path, &st) != 0) {
        SetLastError(static_cast<DWORD>(errno));
        return 0;
    }
    return SplitSize(static_cast<uint64_t>(st.st_size), high);
}

DWORD GetFileAttributes(const char* path) {
    struct stat st;
    // A null path fails without setting the last error.
    if (path == nullptr) return INVALID_FILE_ATTRIBUTES;
    if (lstat(path, &st) != 0) {
        SetLastError(static_cast<DWORD>(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    // A link to a directory gives 0 here, because lstat examines the link itself.
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
}

BOOL WOSGetFileAttributesEx(const char* path, _tagFINDDATA* data) {
    struct stat st;
    // stat follows links, unlike GetFileAttributes, so a link to a folder reports 2 here.
    if (path == nullptr || data == nullptr || stat(path, &st) != 0) return 0;
    FillFromStat(st, data);
    return 1;
}

int EnsureDirectoryExist(char* path) {
    if (path == nullptr) return -1;
    // An existing path returns its attributes, 0 even for a plain file. For "a/b/c" with only "a"
    // existing, the call cuts to "a/b", then to "a", finds it, makes "a/b", then "a/b/c".
    DWORD attributes = GetFileAttributes(path);
    if (attributes != INVALID_FILE_ATTRIBUTES) return static_cast<int>(attributes);
    char* slash = std::strrchr(path, '/');
    // The check against `path` keeps "/x" from being cut to an empty string.
    if (slash != nullptr && slash != path) {
        *slash = '\0';
        // The parent's result is ignored; a failed parent shows up as the mkdir below failing.
        EnsureDirectoryExist(path);
        *slash = '/';
    }
    if (mkdir(path, kDirectoryMode) == 0) return 0;
    // Another thread may have made it meanwhile, or the path ends in "/" and the cut above
    // already made it: either way it exists now.
    if (errno == EEXIST && GetFileAttributes(path) == FILE_ATTRIBUTE_DIRECTORY) return 0;
    return -1;
}

BOOL DeleteFile(const char* path) {
    return path != nullptr && unlink(path) == 0;
}

BOOL MoveFile(const char* oldPath, const char* newPath) {
    // rename replaces an existing target in one step within a file system and fails across file
    // systems.
    return oldPath != nullptr && newPath != nullptr && rename(oldPath, newPath) == 0;
}

int RemoveDirectory(const char* path) {
    // rmdir removes only empty directories and returns 0 or -1.
    return path == nullptr ? -1 : rmdir(path);
}

BOOL WOSCopyFile(const char* source, const char* destination, BOOL /*failIfExists*/) {
    HANDLE in = CreateFile(source, VT_ACCESS_READ, 0, nullptr, VT_OPEN_EXISTING);
    if (in == nullptr) return 0;
    // The destination is truncated when it exists. Otherwise it is created with O_DSYNC, so each
    // write returns only after its data is on disk.
    HANDLE out = CreateFile(destination, VT_ACCESS_READWRITE, 0, nullptr, VT_TRUNCATE_EXISTING);
    if (out == nullptr) {
        out = CreateFile(destination, VT_ACCESS_READWRITE, 0, nullptr, VT_OPEN_ALWAYS_SYNC);
    }
    if (out == nullptr) {
        CloseHandle(in);
        return 0;
    }
    BOOL ok = CopyContent(in, out);
    // Both handles are closed whatever the result; a failed copy leaves whatever was written so
    // far.
    CloseHandle(in);
    CloseHandle(out);
    return ok;
}

HANDLE FindFirstFile(const char* directory, _tagFINDDATA* data) {
    if (directory == nullptr || data == nullptr) return nullptr;
    DIR* dir = opendir(directory);
    if (dir == nullptr) return nullptr;
    HANDLE h = nullptr;
    // A handle is allocated only if at least one entry can be examined. An empty listing or a
    // failed allocation closes the stream and returns null.
    if (ReadEntry(dir, directory, data)) {
        h = static_cast<HANDLE>(VTMem_Allocate(sizeof(_tagHANDLE)));
    }
    if (h == nullptr) {
        closedir(dir);
        return nullptr;
    }
    std::memset(h, 0, sizeof(*h));
    h->kind = VT_HANDLE_SEARCH;
    // Searches have no descriptor; -1 marks that.
    h->descriptor = -1;
    h->directoryStream = dir;
    // The path, cut to 1023 bytes, is kept because ReadEntry builds each entry's full path from
    // it.
    std::snprintf(h->directoryPath, sizeof(h->directoryPath), "%s", directory);
    return h;
}

BOOL FindNextFile(HANDLE h, _tagFINDDATA* data) {
    if (h == nullptr || h->kind != VT_HANDLE_SEARCH || data == nullptr) return 0;
    // The stream's position carries over, so each call continues after the entry returned last.
    return ReadEntry(static_cast<DIR*>(h->directoryStream), h->directoryPath, data) ? 1 : 0;
}

BOOL FindClose(HANDLE h) {
    if (h == nullptr || h->kind != VT_HANDLE_SEARCH) return 0;
    // The record is freed here directly, so the stream is closed exactly once.
    closedir(static_cast<DIR*>(h->directoryStream));
    VTMem_Free(h);
    return 1;
}
