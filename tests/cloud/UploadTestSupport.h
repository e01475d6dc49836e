/*
 * Helpers for upload tests that build files of a repeatable byte pattern, hash them with SHA-256
 * while writing, and open existing files for reading through the OS layer, closing the handle
 * automatically. Both hashing paths return lowercase hex through ToHex, so the hash of a written
 * file can be compared with the hash of data read back or uploaded.
 */
#pragma once
// Pieces shared by the upload tests: pattern files with their SHA-256, and open files.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/os/OS.h"

inline constexpr unsigned int kTimeOut = 60;
inline constexpr unsigned long long kMiB = 1ULL << 20;

inline std::string ToHex(const unsigned char* bytes, unsigned int n) {
    std::string hex;
    char b[3];
    for (unsigned int i = 0; i < n; ++i) {
        // Each byte becomes exactly two lowercase hex digits plus the terminator, which is why the
        // buffer holds three chars; the byte 0x0a gives "0a".
        snprintf(b, sizeof b, "%02x", bytes[i]);
        hex += b;
    }
    return hex;
}

inline std::string Sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    return ToHex(digest, n);
}

// Writes `size` bytes of a pattern that differs per seed and per position; returns its hash.
inline std::string WritePattern(const std::string& file, unsigned long long size, unsigned seed) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::string block(kMiB, '\0');
    for (unsigned long long done = 0; done < size;) {
        // The last block is cut to what is left, so a size of zero writes nothing and returns the
        // hash of empty input.
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(kMiB, size - done));
        for (size_t i = 0; i < n; ++i) {
            const unsigned long long at = done + i;
            // The byte depends on the absolute offset, not the offset inside the block, so the
            // pattern runs on across 1 MiB blocks; at offset 1 with seed 0 it is 131 & 0xff = 131.
            block[i] = static_cast<char>((at * 131 + at / 251 + seed * 17) & 0xff);
        }
        out.write(block.data(), static_cast<std::streamsize>(n));
        EVP_DigestUpdate(ctx, block.data(), n);
        done += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    return ToHex(digest, n);
}

struct FileCloser {
    void operator()(_tagHANDLE* h) const { CloseHandle(h); }
};
using FilePtr = std::unique_ptr<_tagHANDLE, FileCloser>;

inline FilePtr OpenRead(const std::string& file) {
    return FilePtr(CreateFile(file.c_str(), VT_ACCESS_READ, 0, nullptr, VT_OPEN_EXISTING));
}

