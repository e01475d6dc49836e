// Random GUIDs and their hyphenated text form.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/os/OS.h"

namespace {

constexpr size_t kGuidBytes = 16;
// 36 characters: 32 hex digits and four hyphens.
constexpr size_t kGuidTextLength = VT_GUID_STRING_SIZE - 1;
// Byte positions after which the text form has a hyphen (8-4-4-4-12 digits).
constexpr bool IsHyphenAfter(size_t byteIndex) {
    // The hyphens split the 16 bytes into groups of 4, 2, 2, 2 and 6.
    return byteIndex == 3 || byteIndex == 5 || byteIndex == 7 || byteIndex == 9;
}
constexpr size_t kVersionByte = 6;
constexpr unsigned char kVersion4 = 0x40;
constexpr size_t kVariantByte = 8;
constexpr unsigned char kVariantRfc4122 = 0x80;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void UuidCreate(GUID* guid) {
    if (guid == nullptr) return;
    size_t filled = 0;
    while (filled < kGuidBytes) {
        // getrandom may return fewer bytes than asked, so the loop fills the rest. EINTR retries,
        // and any other error falls back below.
        ssize_t n = getrandom(guid->bytes + filled, kGuidBytes - filled, 0);
        if (n > 0) {
            filled += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled < kGuidBytes) {
        // No kernel randomness: the library's source still gives distinct identifiers.
        std::random_device rd;
        for (size_t i = filled; i < kGuidBytes; ++i) guid->bytes[i] = static_cast<uint8_t>(rd());
    }
    // The top four bits of byte 6 become the version: 0xA7 turns into 0x47. The top two bits of
    // byte 8 become 10: 0xFF turns into 0xBF.
    guid->bytes[kVersionByte] = (guid->bytes[kVersionByte] & 0x0F) | kVersion4;
    guid->bytes[kVariantByte] = (guid->bytes[kVariantByte] & 0x3F) | kVariantRfc4122;
}

char* GetStringFromGUID(const GUID* guid) {
    if (guid == nullptr) return nullptr;
    auto* text = static_cast<char*>(VTMem_Allocate(VT_GUID_STRING_SIZE));
    if (text == nullptr) return nullptr;
    char* out = text;
    for (size_t i = 0; i < kGuidBytes; ++i) {
        // Each byte writes two upper-case digits. Size 3 leaves room for the terminator, which the
        // next digit or hyphen overwrites.
        out += std::snprintf(out, 3, "%02X", guid->bytes[i]);
        if (IsHyphenAfter(i)) *out++ = '-';
    }
    *out = '\0';
    return text;
}

char* GUID2String(const GUID* guid) {
    return GetStringFromGUID(guid);
}

int GetGUIDFromString(const char* text, GUID* guid) {
    // The length must be exactly 36; both upper- and lower-case digits are accepted.
    if (text == nullptr || guid == nullptr || std::strlen(text) != kGuidTextLength) return -1;
    // Bytes go into a local copy, so *guid is untouched on any failure.
    GUID parsed;
    const char* in = text;
    for (size_t i = 0; i < kGuidBytes; ++i) {
        int hi = HexValue(in[0]);
        int lo = HexValue(in[1]);
        if (hi < 0 || lo < 0) return -1;
        parsed.bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
        in += 2;
        if (IsHyphenAfter(i)) {
            if (*in != '-') return -1;
            ++in;
        }
    }
    *guid = parsed;
    return 0;
}
