/*
 * Turns a byte count into the text shown to the user, choosing bytes, KB, MB, GB or TB by fixed
 * thresholds. Every scaled form goes through Scaled's "%6.3f" layout.
 */
#include "app/FormatBytes.h"

#include <cstdio>

namespace {
constexpr uint64_t kKiB = 1ULL << 10;
constexpr uint64_t kMiB = 1ULL << 20;
constexpr uint64_t kGiB = 1ULL << 30;
constexpr uint64_t kTiB = 1ULL << 40;
constexpr size_t kTextSize = 64;

std::string Scaled(uint64_t n, uint64_t unit, const char* name) {
    char text[kTextSize];
    snprintf(text, sizeof(text), "%6.3f %s", static_cast<double>(n) / static_cast<double>(unit),
             name);
    return text;
}

std::string Larger(uint64_t n) {
    if (n >= kTiB + 1) return Scaled(n, kTiB, "TB");
    if (n >= kGiB) return Scaled(n, kGiB, "GB");
    return Scaled(n, kMiB, "MB");
}
}  // namespace

std::string FormatBytes(uint64_t n) {
    // Example: 1048576 (exactly 1 MiB) fails this test and comes out as "1024.000 KB", while
    // 1048577 goes to Larger and comes out as " 1.000 MB".
    if (n >= kMiB + 1) return Larger(n);
    if (n < kKiB + 1) {
        char text[kTextSize];
        snprintf(text, sizeof(text), "%llu Bytes", static_cast<unsigned long long>(n));
        return text;
    }
    return Scaled(n, kKiB, "KB");
}

std::string GetSizeStr(uint64_t n) {
    return n >= kMiB + 1 ? Larger(n) : Scaled(n, kKiB, "KB");
}
