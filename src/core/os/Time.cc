// System times: wall-clock milliseconds since 1970-01-01 UTC.
#include <sys/time.h>

#include <ctime>

#include "core/os/OS.h"

namespace {
constexpr uint64_t kMsPerSecond = 1000;
constexpr uint64_t kUsPerMs = 1000;
}  // namespace

uint64_t GetTickCount() {
    timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    return static_cast<uint64_t>(tv.tv_sec) * kMsPerSecond +
           static_cast<uint64_t>(tv.tv_usec) / kUsPerMs;
}

void GetSystemTime(SYSTEMTIME* t) {
    if (t != nullptr) *t = GetTickCount();
}

void AddSecondsToSystemTime(SYSTEMTIME* t, int64_t seconds) {
    if (t != nullptr) *t += static_cast<uint64_t>(seconds) * kMsPerSecond;
}

void ReduceSecondsFromSystemTime(SYSTEMTIME* t, int64_t seconds) {
    if (t != nullptr) *t -= static_cast<uint64_t>(seconds) * kMsPerSecond;
}

void SystemTimeToLocalString(SYSTEMTIME t, char* buffer) {
    if (buffer == nullptr) return;
    time_t seconds = static_cast<time_t>(t / kMsPerSecond);
    tm local;
    if (localtime_r(&seconds, &local) == nullptr ||
        strftime(buffer, VT_LOCAL_TIME_STRING_SIZE, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        buffer[0] = '\0';
    }
}
