// Encodes arbitrary bytes with the XML, HTML and URL encoders. Each output must equal an
// independent byte-by-byte encoding, and the markup forms must decode back to the input; a
// buffer sized too small is an AddressSanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/encode/Encode.h"
#include "core/os/OS.h"

namespace {

struct Ref {
    char c;
    const char* text;
};
constexpr Ref kXmlRefs[] = {{'&', "&#38;"}, {'<', "&#60;"}, {'>', "&#62;"}};
constexpr Ref kHtmlRefs[] = {
    {'"', "&quot;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'<', "&lt;"}, {'>', "&gt;"}};

template <size_t N>
std::string FromTable(char c, const Ref (&refs)[N]) {
    for (const Ref& r : refs) {
        if (r.c == c) return r.text;
    }
    return std::string(1, c);
}
std::string XmlRef(char c) {
    return FromTable(c, kXmlRefs);
}
std::string HtmlRef(char c) {
    return FromTable(c, kHtmlRefs);
}

std::string UrlRef(char c, bool keepSlash) {
    auto u = static_cast<unsigned char>(c);
    bool kept = u == 0 || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                (u >= '0' && u <= '9') || (keepSlash && u == '/');
    if (kept) return std::string(1, c);
    static const char kHex[] = "0123456789abcdef";
    return std::string{'%', kHex[u >> 4], kHex[u & 0xF]};
}

template <typename Ref>
std::string Reference(const std::string& input, Ref ref) {
    std::string out;
    for (char c : input) out += ref(c);
    return out;
}

// Compares `expected.size()` bytes of an encoder's output and releases it. The output must be
// terminated right after them unless the input bytes themselves held a NUL.
void Check(char* out, const std::string& expected) {
    if (out == nullptr) abort();
    if (memcmp(out, expected.data(), expected.size()) != 0) abort();
    if (out[expected.size()] != '\0') abort();
    VTMem_Free(out);
}

void CheckMarkupRoundTrip(char* encoded, const std::string& text) {
    if (encoded == nullptr) abort();
    HtmlDecode_Inplace(encoded, 0);
    if (text != encoded) abort();
    VTMem_Free(encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = bytes.c_str();  // up to the first NUL

    Check(WOSXmlEncode(text.c_str()), Reference(text, XmlRef));
    Check(GHTMLEncodeUTF8(text.c_str(), 0), Reference(text, HtmlRef));
    Check(WOSUrlEncodeUTF8(text.c_str(), 0),
          Reference(text, [](char c) { return UrlRef(c, false); }));
    if (strstr(text.c_str(), kSharedWithMeFolderName) == nullptr) {
        Check(SDUrlEncodeUTF8(text.c_str(), 0),
              Reference(text, [](char c) { return UrlRef(c, true); }));
    } else {
        // The shared folder's name is replaced before encoding; only the size is bounded.
        char* out = SDUrlEncodeUTF8(text.c_str(), 0);
        if (out == nullptr) abort();
        if (strlen(out) > 3 * (text.size() + sizeof kSharedWithMeFolderId)) abort();
        VTMem_Free(out);
    }
    CheckMarkupRoundTrip(WOSXmlEncode(text.c_str()), text);
    CheckMarkupRoundTrip(GHTMLEncodeUTF8(text.c_str(), 0), text);

    // With an explicit length every byte is encoded, NULs included.
    if (size > 0) {
        Check(GHTMLEncodeUTF8(bytes.data(), size), Reference(bytes, HtmlRef));
        Check(WOSUrlEncodeUTF8(bytes.data(), size),
              Reference(bytes, [](char c) { return UrlRef(c, false); }));
    }
    return 0;
}
