// The trace log: one buffered stream of time-stamped records, and the purge of old trace files.
#include "core/trace/Trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/trace/TraceStream.h"

namespace {

// Messages are formatted into kBufferSize bytes with a limit of kMessageLimit, so a record keeps
// at most kMessageLimit - 1 bytes of text.
constexpr size_t kBufferSize = 2048;
constexpr size_t kMessageLimit = 2000;
constexpr const char* kDroppedText = "unknown error";
constexpr uint64_t kMsPerSecond = 1000;
// Trace files at least this many seconds old are deleted (ten days and a second).
constexpr int64_t kPurgeAgeSeconds = 864001;

// The stream pointer is read without the lock for the cheap "tracing off" test; the lock keeps a
// write from racing with the swap to a new file.
std::atomic<FILE*> gStream{nullptr};
std::mutex gStreamLock;

}  // namespace

bool VTTrace_OpenStream(const char* path) {
    FILE* file = std::fopen(path, "a");
    if (file == nullptr) return false;
    std::lock_guard<std::mutex> hold(gStreamLock);
    FILE* old = gStream.exchange(file);
    if (old != nullptr) std::fclose(old);
    return true;
}

void TracePrintf(int /*level*/, const char* format, ...) {
    if (gStream.load(std::memory_order_acquire) == nullptr || format == nullptr) return;
    char text[kBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, kMessageLimit, format, args);
    va_end(args);
    if (std::strstr(text, kDroppedText) != nullptr) return;
    unsigned long long seconds = GetTickCount() / kMsPerSecond;
    std::lock_guard<std::mutex> hold(gStreamLock);
    FILE* stream = gStream.load(std::memory_order_relaxed);
    if (stream != nullptr) std::fprintf(stream, "~%llu~ %s", seconds, text);
}

void VTSystemInfo_FlushTrace() {
    std::lock_guard<std::mutex> hold(gStreamLock);
    FILE* stream = gStream.load(std::memory_order_relaxed);
    if (stream != nullptr) std::fflush(stream);
}

void PurgeTraceFile(const char* folder) {
    if (folder == nullptr) return;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    _tagFINDDATA data;
    HANDLE search = FindFirstFile(folder, &data);
    if (search == nullptr) return;
    do {
        if (std::strcmp(data.cFileName, ".") == 0 || std::strcmp(data.cFileName, "..") == 0) {
            continue;
        }
        if (data.dwFileAttributes == FILE_ATTRIBUTE_DIRECTORY) continue;
        const int64_t modified = static_cast<int64_t>(data.ftLastWriteTime / kMsPerSecond);
        if (now - modified >= kPurgeAgeSeconds) {
            char path[VT_HOME_PATH_SIZE + VT_FIND_NAME_SIZE];
            std::snprintf(path, sizeof(path), "%s/%s", folder, data.cFileName);
            DeleteFile(path);
        }
    } while (FindNextFile(search, &data));
    FindClose(search);
}
