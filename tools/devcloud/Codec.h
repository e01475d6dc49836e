// Small encodings the dev service needs: URL and entity decoding, base64, MD5, times, and the
// content key stream. Kept apart from the client's own encoders on purpose, so that a fault in
// one side is not mirrored by the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devcloud {

// Equality without regard to ASCII letter case.
bool IEquals(std::string_view a, std::string_view b);
// Percent-decoding; '+' stays '+'. Returns nothing for a malformed escape.
std::optional<std::string> UrlDecode(std::string_view text);
// Percent-encodes every byte except letters, digits and "-._~/".
std::string UrlEncode(std::string_view text);
// Decodes named (&amp; &lt; &gt; &quot; &apos;) and numeric (&#38; &#x26;) entities.
std::optional<std::string> EntityDecode(std::string_view text);
std::string Base64(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);
std::string Md5Base64(std::string_view text);
std::string RandomHex(size_t bytes);
// A GUID-shaped text derived from a name, stable across restarts.
std::string StableGuid(std::string_view name);

// Seconds since 1970 as "%Y-%m-%d %H:%M:%S" or as "Sat, 12 Dec 2026 10:00:00 GMT" (UTC).
std::string IsoTime(int64_t seconds);
std::string HttpTime(int64_t seconds);
// Parses either form above, also with a trailing "Z"; nothing when it is neither.
std::optional<int64_t> ParseTimeText(std::string_view text);
int64_t NowSeconds();

// XOR key stream derived from a password; position p uses key byte (p mod 4096).
class DareStream {
public:
    explicit DareStream(std::string_view password);
    bool Valid() const { return !key_.empty(); }
    void Apply(char* data, size_t n, uint64_t offset) const;

private:
    std::vector<unsigned char> key_;
};

}  // namespace devcloud
