/*
 * Implements the encoders, decoders and content-type lookup declared in Encode.h. Each encoder
 * sizes a zero-filled output buffer from the worst-case growth per input byte, so its writes need
 * no bounds checks and the zero tail terminates the result. The two in-place decoders work because
 * decoding never lengthens the text: HtmlDecode_Inplace builds the result in a work buffer and
 * copies it back, and InplaceUDecode writes behind its read pointer. The scanning helpers at the
 * end bound every read by an explicit length, and ParseNumericRef and HtmlDecode_Inplace rely on
 * that.
 */
#include "core/encode/Encode.h"

#include <iconv.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "core/os/OS.h"

namespace {

// Worst-case output bytes per input byte of each encoder.
constexpr unsigned long kUrlExpansion = 3;     // "%xx"
constexpr unsigned long kXmlExpansion = 5;     // "&#38;"
constexpr unsigned long kHtmlExpansion = 6;    // "&quot;"
// UTF-8 needs at most 4 bytes per character, so 6 per wide character always leaves room; the extra
// byte of outSize keeps the terminator.
constexpr unsigned long kWideToUtf8Bytes = 6;  // bytes reserved per wide character
// A decoded reference never takes more bytes than its source, so twice the input is more than
// enough.
constexpr unsigned long kHtmlDecodeWork = 2;   // work buffer size as a multiple of the input

constexpr char kHexDigits[] = "0123456789abcdef";

// Highest Unicode scalar value; larger numeric references name no character.
constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kAsciiLimit = 128;
constexpr uint32_t kHighSurrogateFirst = 0xD800;
constexpr uint32_t kLowSurrogateFirst = 0xDC00;
constexpr uint32_t kSurrogateEnd = 0xE000;
constexpr uint32_t kReplacementChar = 0xFFFD;

// A zero-filled buffer of n bytes (at least 1), or null.
char* AllocZeroed(unsigned long n) {
    // A zero size still gets one byte, so the caller always receives a terminated (empty) string
    // rather than a zero-length block.
    if (n == 0) n = 1;
    auto* p = static_cast<char*>(VTMem_Allocate(n));
    if (p != nullptr) memset(p, 0, n);
    return p;
}

char* EmptyString() {
    return AllocZeroed(1);
}

bool IsAsciiAlnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

unsigned long EffectiveLength(const char* text, unsigned long length) {
    // A length of 0 means the whole string plus its NUL, so the terminator passes through the
    // encoder and lands in the output as well.
    return length == 0 ? strlen(text) + 1 : length;
}

char* PercentEncode(const char* text, unsigned long length, bool keepSlash) {
    // Three output bytes per input byte covers the worst case, where every byte becomes "%xx"; the
    // extra byte terminates when the length given excludes the NUL.
    char* out = AllocZeroed(length * kUrlExpansion + 1);
    if (out == nullptr) return nullptr;
    char* w = out;
    for (unsigned long i = 0; i < length; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        // A NUL is copied as it is, so the terminator counted by EffectiveLength stays a
        // terminator. Example: "a b" becomes "a%20b", and a "/" outside path mode becomes "%2f".
        if (c == 0 || IsAsciiAlnum(c) || (keepSlash && c == '/')) {
            *w++ = static_cast<char>(c);
        } else {
            *w++ = '%';
            *w++ = kHexDigits[c >> 4];
            *w++ = kHexDigits[c & 0xF];
        }
    }
    return out;
}

bool LookAheadN(const char* buffer, unsigned long pos, unsigned long length, const char* s,
                unsigned long n) {
    // Checking pos first keeps length - pos from wrapping below zero; a match needs all n bytes
    // before `length`.
    if (pos >= length || n > length - pos) return false;
    return memcmp(buffer + pos, s, n) == 0;
}

// Appends the UTF-8 form of a Unicode scalar value; returns the bytes written (1 to 4).
int PutUtf8(uint32_t cp, char* w) {
    // Example: U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) =
    // 0xA9.
    if (cp < 0x80) {
        w[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        w[0] = static_cast<char>(0xC0 | (cp >> 6));
        w[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        w[0] = static_cast<char>(0xE0 | (cp >> 12));
        w[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        w[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    // Callers pass at most U+10FFFF here, so this branch covers the rest of the range in four
    // bytes.
    w[0] = static_cast<char>(0xF0 | (cp >> 18));
    w[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    w[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    w[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Four hexadecimal digits at p (which must hold at least that many readable bytes up to a NUL).
bool ReadHex4(const char* p, uint32_t* value) {
    // IsHex('\0') is false, so a string ending early stops the loop at its NUL and never reads
    // past it.
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        if (!IsHex(p[i])) return false;
        v = (v << 4) | static_cast<uint32_t>(GetHexValueFromChar(p[i]));
    }
    *value = v;
    return true;
}

// A numeric reference "&#...;" starting at pos: its length through the ";" and its code, or 0 if
// the text there is not a complete one.
unsigned long ParseNumericRef(const char* text, unsigned long pos, unsigned long length,
                              uint32_t* code) {
    // The caller has already seen "&#" at pos. Example: "&#65;" reads no "x", gathers the digits
    // "65" and finds ";" at pos+4, so it returns code 65 and length 5.
    unsigned long i = pos + 2;  // past "&#"
    bool hex = LookAhead_1C(text, i, length, 'x') || LookAhead_1C(text, i, length, 'X');
    if (hex) i++;
    unsigned long digitsStart = i;
    uint64_t value = 0;
    while (hex ? LookAhead_1C_IsHex(text, i, length) : LookAhead_1C_IsDigit(text, i, length)) {
        int d = hex ? GetHexValueFromChar(text[i]) : text[i] - '0';
        // Saturate: anything past the last code point is invalid anyway.
        if (value <= kMaxCodePoint) value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        i++;
    }
    // "&#;" and "&#x;" have no digits, and a reference without ";" before `length` is incomplete;
    // both return 0 and leave the text alone.
    if (i == digitsStart || !LookAhead_1C(text, i, length, ';')) return 0;
    *code = value > kMaxCodePoint ? kMaxCodePoint + 1 : static_cast<uint32_t>(value);
    // The count runs from the "&" through the ";" inclusive, which is what the caller advances by.
    return i + 1 - pos;
}

struct NamedEntity {
    const char* text;
    unsigned long size;
    char value;
};
// The sizes are the byte counts of the texts, with no NUL counted; the decoder compares exactly
// that many bytes.
constexpr NamedEntity kNamedEntities[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
};
// Fewer bytes than this after an "&" cannot hold any reference.
constexpr unsigned long kShortestReference = 4;

}  // namespace

char* WOSUrlEncodeUTF8(const char* text, unsigned long length) {
    if (text == nullptr) return EmptyString();
    return PercentEncode(text, EffectiveLength(text, length), false);
}

char* SDUrlEncodeUTF8(const char* path, unsigned long length) {
    if (path == nullptr) return EmptyString();
    // Only the first occurrence of the folder name is replaced. The rest of its path component, up
    // to the next "/", is dropped.
    const char* found = strstr(path, kSharedWithMeFolderName);
    if (found == nullptr) return PercentEncode(path, EffectiveLength(path, length), true);

    std::string replaced(path, static_cast<size_t>(found - path));
    replaced += kSharedWithMeFolderId;
    // Example: "/Files shared with me/a/b" becomes "/" + kSharedWithMeFolderId + "/a/b". With no
    // "/" after the name, nothing follows the identifier.
    const char* rest = strchr(found, '/');
    if (rest != nullptr) replaced += rest;
    // The rebuilt path is encoded in full, its NUL included.
    return PercentEncode(replaced.c_str(), replaced.size() + 1, true);
}

namespace {

// Replaces each byte that `refFor` maps to a reference; other bytes are copied.
template <typename RefFor>
char* EntityEncode(const char* text, size_t n, unsigned long expansion, RefFor refFor) {
    // `expansion` must be at least the longest reference `refFor` can return: 5 for XmlRef
    // ("&#38;"), 6 for HtmlRef ("&quot;").
    char* out = AllocZeroed(n * expansion + 1);
    if (out == nullptr) return nullptr;
    char* w = out;
    for (size_t i = 0; i < n; i++) {
        const char* ref = refFor(text[i]);
        if (ref == nullptr) {
            *w++ = text[i];
            continue;
        }
        size_t k = strlen(ref);
        memcpy(w, ref, k);
        w += k;
    }
    return out;
}

const char* XmlRef(char c) {
    switch (c) {
        case '&':
            return "&#38;";
        case '<':
            return "&#60;";
        case '>':
            return "&#62;";
        default:
            return nullptr;
    }
}

const char* HtmlRef(char c) {
    switch (c) {
        case '"':
            return "&quot;";
        case '&':
            return "&amp;";
        case '\'':
            return "&apos;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        default:
            return nullptr;
    }
}

}  // namespace

char* WOSXmlEncode(const char* text) {
    if (text == nullptr) return nullptr;
    // strlen leaves the NUL out of the loop; the zero-filled buffer supplies the terminator.
    return EntityEncode(text, strlen(text), kXmlExpansion, XmlRef);
}

char* GHTMLEncodeUTF8(const char* text, unsigned long length) {
    if (text == nullptr) return EmptyString();
    // With a length of 0 the NUL is passed through HtmlRef, which has no reference for it, and is
    // copied unchanged.
    return EntityEncode(text, EffectiveLength(text, length), kHtmlExpansion, HtmlRef);
}

void HtmlDecode_Inplace(char* text, unsigned long length) {
    if (text == nullptr) return;
    length = EffectiveLength(text, length);
    // The work buffer starts zeroed, so when it is copied back over `length` bytes, any space
    // freed by shorter decodings is filled with NULs.
    char* work = AllocZeroed(length * kHtmlDecodeWork);
    if (work == nullptr) return;
    char* w = work;
    unsigned long i = 0;
    while (i < length) {
        // Fewer than four bytes left cannot hold "&lt;" or the shortest numeric form such as
        // "&#9;", so the byte is copied.
        if (text[i] != '&' || length - i < kShortestReference) {
            *w++ = text[i++];
            continue;
        }
        bool decoded = false;
        for (const NamedEntity& e : kNamedEntities) {
            if (LookAheadN(text, i, length, e.text, e.size)) {
                *w++ = e.value;
                i += e.size;
                decoded = true;
                break;
            }
        }
        // Named entities are tried first; a "#" right after the "&" selects a numeric reference.
        if (!decoded && LookAhead_1C(text, i + 1, length, '#')) {
            uint32_t code = 0;
            unsigned long used = ParseNumericRef(text, i, length, &code);
            // ASCII codes become one byte. "&#0;" therefore writes a NUL, and the decoded text
            // ends there.
            if (used != 0 && code < kAsciiLimit) {
                *w++ = static_cast<char>(code);
                i += used;
                decoded = true;
            } else if (used != 0 && code <= kMaxCodePoint &&
                       (code < kHighSurrogateFirst || code >= kSurrogateEnd)) {
                // One wide character plus terminator goes through WOSUnicodeToUTF8. Example:
                // "&#233;" (6 bytes) becomes C3 A9 (2 bytes).
                wchar_t wide[2] = {static_cast<wchar_t>(code), 0};
                char* utf8 = WOSUnicodeToUTF8(wide);
                // An empty conversion leaves decoded false, so the "&" is copied and the reference
                // stays as written.
                if (utf8 != nullptr && utf8[0] != '\0') {
                    size_t k = strlen(utf8);
                    memcpy(w, utf8, k);
                    w += k;
                    i += used;
                    decoded = true;
                }
                VTMem_Free(utf8);
            }
        }
        // Anything undecoded, such as "&foo;" or "&#xD800;", keeps its "&", and scanning resumes
        // at the next byte.
        if (!decoded) *w++ = text[i++];
    }
    // Decoding never lengthens the text, so the zero-filled tail terminates it.
    memcpy(text, work, length);
    VTMem_Free(work);
}

void InplaceUDecode(char* text) {
    if (text == nullptr) return;
    const char* r = text;
    char* w = text;
    while (*r != '\0') {
        if (r[0] != '\\') {
            *w++ = *r++;
            continue;
        }
        // "\/" and "\\" collapse to their second character. Reading two bytes and writing one
        // keeps w behind r.
        if (r[1] == '/' || r[1] == '\\') {
            *w++ = r[1];
            r += 2;
            continue;
        }
        uint32_t unit = 0;
        if (r[1] != 'u' || !ReadHex4(r + 2, &unit)) {
            // Any other escape stays as written; its character is read normally next.
            *w++ = *r++;
            continue;
        }
        constexpr int kEscapeSize = 6;  // "\uXXXX"
        r += kEscapeSize;
        uint32_t cp = unit;
        if (unit >= kHighSurrogateFirst && unit < kLowSurrogateFirst) {
            uint32_t low = 0;
            if (r[0] == '\\' && r[1] == 'u' && ReadHex4(r + 2, &low) && low >= kLowSurrogateFirst &&
                low < kSurrogateEnd) {
                cp = 0x10000 + ((unit - kHighSurrogateFirst) << 10) + (low - kLowSurrogateFirst);
                r += kEscapeSize;
            } else {
                // A high half without a valid low half becomes U+FFFD (3 bytes from 6 read). The
                // text after it is read normally.
                cp = kReplacementChar;
            }
        } else if (unit >= kLowSurrogateFirst && unit < kSurrogateEnd) {
            // A low half on its own also becomes U+FFFD.
            cp = kReplacementChar;
        }
        // At most 4 bytes from 6 or 12 read, so the write never overtakes the read.
        w += PutUtf8(cp, w);
    }
    *w = '\0';
}

char* WOSUnicodeToUTF8(const wchar_t* wideText) {
    if (wideText == nullptr) return nullptr;
    size_t count = wcslen(wideText);
    // Six bytes per character, as set by kWideToUtf8Bytes, plus one for the terminator.
    size_t outSize = count * kWideToUtf8Bytes + 1;
    char* out = AllocZeroed(outSize);
    // An empty input returns an empty, terminated string without opening a converter.
    if (out == nullptr || count == 0) return out;
    iconv_t cd = iconv_open("UTF-8", "WCHAR_T");
    // When no converter can be opened, the result is the empty zero-filled string, not null.
    if (cd == reinterpret_cast<iconv_t>(-1)) return out;
    char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(wideText));
    size_t inLeft = count * sizeof(wchar_t);
    char* w = out;
    // One byte is held back from iconv, so the zeroed last byte always terminates.
    size_t outLeft = outSize - 1;
    // A failure keeps what was converted before the offending character.
    iconv(cd, &in, &inLeft, &w, &outLeft);
    iconv_close(cd);
    return out;
}

// --- Base64 -------------------------------------------------------------------------------------

namespace {
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned long kBase64LineLength = 72;

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

char* WOSBase64EncodeNoCRLF(const unsigned char* data, unsigned long length) {
    if (data == nullptr) length = 0;
    // Four characters per started group of three bytes. Example: 4 bytes gives (4+2)/3*4 = 8
    // characters. Null data is treated as length 0, which yields just the final "\n".
    unsigned long chars = (length + 2) / 3 * 4;
    // Room for one "\n" per 72 characters, the closing "\n" and the NUL. At exactly 72 characters
    // this is 72 + 1 + 2: the line break, the final "\n" and the terminator.
    char* out = AllocZeroed(chars + chars / kBase64LineLength + 2);
    if (out == nullptr) return nullptr;
    char* w = out;
    unsigned long written = 0;
    auto put = [&](char c) {
        *w++ = c;
        // The line break follows each 72nd character counted across groups, not group boundaries.
        if (++written % kBase64LineLength == 0) *w++ = '\n';
    };
    for (unsigned long i = 0; i < length; i += 3) {
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        // `have` counts the bytes left in this group. Missing bytes stay zero in `group`, and
        // their characters become "=".
        unsigned long have = length - i;
        if (have > 1) group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (have > 2) group |= data[i + 2];
        put(kBase64Alphabet[(group >> 18) & 0x3F]);
        put(kBase64Alphabet[(group >> 12) & 0x3F]);
        // Example: a final single byte gives two characters then "==", and two bytes give three
        // characters then "=".
        put(have > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=');
        put(have > 2 ? kBase64Alphabet[group & 0x3F] : '=');
    }
    *w = '\n';
    return out;
}

unsigned char* WOSBase64Decode(const char* text, unsigned long* length) {
    if (text == nullptr) {
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    size_t n = strlen(text);
    // At most 6 bits come from each input character, so the output needs fewer bytes than
    // strlen(text). AllocZeroed makes it at least 1 byte.
    auto* out = reinterpret_cast<unsigned char*>(AllocZeroed(n));
    if (out == nullptr) return nullptr;
    unsigned long produced = 0;
    uint32_t bits = 0;
    int bitCount = 0;
    for (size_t i = 0; i < n; i++) {
        int v = Base64Value(static_cast<unsigned char>(text[i]));
        if (v < 0) continue;
        // "=" and line breaks return -1 above and are skipped, so padding never adds bits. Only
        // the low bitCount bits of `bits` matter, so shifting the old ones out is harmless.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            // Example: "TWE=" gives 19, 22 and 4. After 12 bits the byte 1238 >> 4 = 77 ('M')
            // comes out. After 18 bits, (79236 >> 2) & 0xFF = 0x61 ('a') comes out. The last 2
            // bits are dropped, so the length is 2.
            out[produced++] = static_cast<unsigned char>((bits >> bitCount) & 0xFF);
        }
    }
    // A null `length` is allowed; the count is then simply not reported.
    if (length != nullptr) *length = produced;
    return out;
}

// --- Content types ------------------------------------------------------------------------------

namespace {
struct MimeEntry {
    const char* extension;
    const char* type;
};
// Order matters: the first matching entry wins. Entries ending in "#" are kept from the service's
// table but can never match a name.
constexpr MimeEntry kMimeTable[] = {
    {".doc", "application/msword"},
    {".zip", "application/x-compressed"},
    {".rar", "application/x-compressed"},
    {".docx", "application/msword"},
    {".dot", "application/msword"},
    {".csv", "application/vnd.ms-excel"},
    {".ods", "application/vnd.ms-excel"},
    {".tsv", "text/tab-separated-values"},
    {".tab", "text/tab-separated-values"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.ms-excel"},
    {".odp", "application/vnd.ms-powerpoint"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.ms-powerpoint"},
    {".pps", "application/vnd.ms-powerpoint"},
    {".ppsx", "application/vnd.ms-powerpoint"},
    {".ods#", "application/x-vnd.oasis.opendocument.spreadsheet"},
    {".odt#", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/x-vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".rtf", "application/rtf"},
    {".sxw", "application/vnd.sun.xml.writer"},
    {".txt", "text/plain"},
    {".log", "text/plain"},
    {".vcf", "text/plain"},
    {".pdf", "application/pdf"},
    {".vsd", "application/vnd.visio"},
    {".txt", "text/plain"},
    {".ics", "text/plain"},
    {".htm", "text/html"},
    {".xml", "text/xml"},
    {".js", "text/javascript"},
    {".css", "text/css"},
    {".html", "text/html"},
    {".jpg", "image/jpeg"},
    {".png", "image/png"},
    {".tif", "image/tiff"},
    {".bmp", "image/bmp"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".mov", "video/quicktime"},
    {".mpe", "video/mpeg"},
    {".avi", "video/x-msvideo"},
    {".wmv", "video/x-ms-wmv"},
    {".asf", "video/x-ms-asf"},
    {".asx", "video/x-ms-asx"},
    {".emf", "image/x-emf"},
    {".psd", "image/x-photoshop"},
    {".wmf", "image/wmf"},
    {".aifc", "audio/x-aifc"},
    {".aiff", "audio/x-aiff"},
    {".au", "audio/x-au"},
    {".m4a", "audio/x-m4a"},
    {".m4p", "audio/x-m4p"},
    {".midi", "audio/midi"},
    {".mid", "audio/mid"},
    {".mp2", "audio/mp2"},
    {".mp3", "audio/mp3"},
    {".wav", "audio/wav"},
    {".wma", "audio/wma"},
    {".3G2", "video/3G2"},
    {".3GP", "video/3GP"},
    {".DIVX", "video/DIVX"},
    {".FLV", "video/FLV"},
    {".M2V", "video/M2V"},
    {".M4V", "video/M4V"},
    {".MKV", "video/MKV"},
    {".MP4", "video/MP4"},
    {".OGV", "video/wma"},
    {".swf", "application/x-shockwave-flash"},
};
// Returned for a null name, a name without ".", or an unknown extension.
constexpr const char kDefaultMimeType[] = "application/binary";
// Longest part of a name that is examined.
constexpr size_t kMimeNameLimit = 510;
}  // namespace

const char* WOSGetMimeType(const char* name) {
    if (name == nullptr) return kDefaultMimeType;
    // Only the first 510 bytes are looked at, so a dot beyond them is never seen.
    std::string copy(name, strnlen(name, kMimeNameLimit));
    // A URL query is cut off at "?" before the extension is sought; substr with npos keeps the
    // whole name when there is none.
    copy = copy.substr(0, copy.find('?'));
    // The last dot wins. Example: "a.tar.gz" looks up ".gz", and "dir.v2/file" looks up
    // ".v2/file", which matches nothing.
    size_t dot = copy.rfind('.');
    if (dot == std::string::npos) return kDefaultMimeType;
    // The extension runs from the dot to the end of the name and includes the dot, as the table
    // entries do.
    const char* ext = copy.c_str() + dot;
    for (const MimeEntry& e : kMimeTable) {
        size_t n = strlen(e.extension);
        // Every table extension is at least two bytes, so n - 1 is in range.
        if (e.extension[n - 1] == '#') continue;
        // The comparison ignores case, so "REPORT.Pdf" gives application/pdf. On a repeated
        // extension the earliest entry decides, so ".ods" gets application/vnd.ms-excel.
        if (strcasecmp(ext, e.extension) == 0) return e.type;
    }
    return kDefaultMimeType;
}

uint64_t GetTimeFromZString(const char*) {
    return 0;
}
uint64_t GetTimeFromString(const char*) {
    return 0;
}

// --- Scanning helpers ---------------------------------------------------------------------------

bool LookAhead_1C(const char* buffer, unsigned long pos, unsigned long length, char c) {
    // Only `pos` is checked against `length`; the LookAhead_NC forms go through LookAheadN, which
    // also requires all their bytes before `length`.
    return pos < length && buffer[pos] == c;
}

bool LookAhead_1C_IsDigit(const char* buffer, unsigned long pos, unsigned long length) {
    return pos < length && buffer[pos] >= '0' && buffer[pos] <= '9';
}

bool LookAhead_1C_IsHex(const char* buffer, unsigned long pos, unsigned long length) {
    return pos < length && IsHex(buffer[pos]);
}

bool LookAhead_3C(const char* buffer, unsigned long pos, unsigned long length, const char* three) {
    return LookAheadN(buffer, pos, length, three, 3);
}

bool LookAhead_4C(const char* buffer, unsigned long pos, unsigned long length, const char* four) {
    return LookAheadN(buffer, pos, length, four, 4);
}

bool LookAhead_5C(const char* buffer, unsigned long pos, unsigned long length, const char* five) {
    return LookAheadN(buffer, pos, length, five, 5);
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int GetHexValueFromChar(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Callers check IsHex first; the 0 fallback keeps an unchecked call defined.
    return 0;
}
