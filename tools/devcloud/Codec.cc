/*
 * Implements the dev service's text codecs, hashes, time formats and key stream on top of OpenSSL
 * and the C time functions. Decoders return an empty optional on malformed input instead of
 * throwing, and encoders always produce text. Times are whole seconds since 1970 handled in UTC,
 * and ParseTimeText reads back what IsoTime and HttpTime write. DareStream derives one fixed key
 * block from a password when it is built, and Apply XORs data with it by absolute position, so
 * encrypting and decrypting are the same call and can be done piece by piece.
 */
#include "Codec.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace devcloud {
namespace {

// Key, IV and plaintext sizes used to derive the key stream. AES-256-CBC adds one 16-byte padding
// block, so the stream is 8208 bytes, of which Apply uses the first kDarePeriod (4096).
constexpr size_t kDareKeyLen = 32;
constexpr size_t kDareIvLen = 16;
constexpr size_t kDarePlainLen = 8192;
constexpr uint64_t kDarePeriod = 4096;

// A non-hex character gives -1 so that callers can reject the escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fixed English month names for HttpTime; ParseTimeText reads them back with strptime's %b.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::optional<std::string> UrlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs two more characters, so "%4" at the end or a lone "%" gives nothing.
        // Example: "a%2Fb" decodes to 'a', byte 0x2F ('/'), 'b'.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = HexValue(text[i + 1]);
        int lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Example: a space becomes "%20", while '/' is kept so path separators survive.
std::string UrlEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> EntityDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        // A '&' with no ';' after it is malformed, so a bare ampersand in the text makes the whole
        // decode fail.
        size_t end = text.find(';', i);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view name = text.substr(i + 1, end - i - 1);
        if (name == "amp")
            out += '&';
        else if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "quot")
            out += '"';
        else if (name == "apos")
            out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            // A numeric entity is decimal or x-prefixed hex, must be consumed completely and be at
            // most 0x10FFFF, and is written as 1 to 4 UTF-8 bytes. Example: "&#233;" is 0xE9,
            // below 0x800, so it becomes 0xC3 0xA9.
            unsigned long code = 0;
            bool hex = name[1] == 'x' || name[1] == 'X';
            std::string digits(name.substr(hex ? 2 : 1));
            if (digits.empty()) return std::nullopt;
            char* stop = nullptr;
            code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
            if (*stop != '\0' || code > 0x10FFFF) return std::nullopt;
            if (code < 0x80) {
                out += static_cast<char>(code);
            } else if (code < 0x800) {
                out += static_cast<char>(0xC0 | (code >> 6));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else if (code < 0x10000) {
                out += static_cast<char>(0xE0 | (code >> 12));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (code >> 18));
                out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            }
        } else {
            return std::nullopt;
        }
        // This jumps to the ';', and the loop's ++i then moves past it.
        i = end;
    }
    return out;
}

std::string Base64(std::string_view bytes) {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminator. Example: 5 bytes
    // need a 9-byte buffer, n is 8, and the resize drops the terminator.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    // Only whole 4-character groups are accepted, so "QQ" is rejected and "QQ==" is accepted.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding bytes as output; take them back off.
    if (!text.empty() && text.back() == '=') --len;
    // Example: for "QQ==" EVP returns 3, and both '=' checks subtract one, leaving 1 byte.
    if (text.size() > 1 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

// The 16-byte MD5 digest becomes 24 base64 characters.
std::string Md5Base64(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    return Base64(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Each byte gives two lowercase hex digits, so RandomHex(16) is 32 characters long.
std::string RandomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// The same name gives the same text on every run. Dashes before bytes 4, 6, 8 and 10 group the 32
// uppercase digits as 8-4-4-4-12.
std::string StableGuid(std::string_view name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(name.data(), name.size(), digest, &len, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// gmtime_r gives UTC whatever the local zone; for example, 0 becomes "1970-01-01 00:00:00".
std::string IsoTime(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string HttpTime(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    // Day and month names come from fixed tables, so the output is English whatever the C locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
             kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<int64_t> ParseTimeText(std::string_view text) {
    std::string s(text);
    struct tm tm {};
    const char* end = nullptr;
    size_t comma = s.find(',');
    // A comma selects the HTTP form, and the weekday before the comma is not checked. Otherwise
    // the ISO form is read with an optional "Z". Any leftover character gives nothing, and timegm
    // reads the fields as UTC.
    if (comma != std::string::npos) {
        end = strptime(s.c_str() + comma + 1, " %d %b %Y %H:%M:%S GMT", &tm);
    } else {
        end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        if (end && *end == 'Z') ++end;
    }
    if (!end || *end != '\0') return std::nullopt;
    return static_cast<int64_t>(timegm(&tm));
}

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

DareStream::DareStream(std::string_view password) {
    // With an empty password there is no key: Valid is false and Apply leaves data unchanged.
    if (password.empty()) return;
    unsigned char key[kDareKeyLen];
    unsigned char iv[kDareIvLen];
    std::vector<unsigned char> plain(kDarePlainLen);
    // The key, the IV and the plaintext are each filled by repeating the password; for example,
    // "ab" gives "abab...".
    for (size_t i = 0; i < kDareKeyLen; ++i) key[i] = password[i % password.size()];
    for (size_t i = 0; i < kDareIvLen; ++i) iv[i] = password[i % password.size()];
    for (size_t i = 0; i < kDarePlainLen; ++i) plain[i] = password[i % password.size()];
    std::vector<unsigned char> out(kDarePlainLen + kDareIvLen);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0;
    int n2 = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // If any OpenSSL step fails, key_ stays empty, just as with an empty password.
    if (!ok) return;
    out.resize(static_cast<size_t>(n1 + n2));
    key_ = std::move(out);
}

void DareStream::Apply(char* data, size_t n, uint64_t offset) const {
    if (key_.empty()) return;
    // Because offset is absolute, separately processed pieces line up: the byte at offset 4100
    // uses key byte 4, the same as offset 4. Applying the stream twice restores the data.
    for (size_t i = 0; i < n; ++i) data[i] ^= static_cast<char>(key_[(offset + i) % kDarePeriod]);
}

bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The unsigned char cast keeps tolower defined for bytes above 127.
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace devcloud
