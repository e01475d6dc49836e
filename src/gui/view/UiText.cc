/*
 * Fetches the service's interface strings by id and repairs them to valid UTF-8. When a string is
 * used as a printf format, it is accepted only if its conversions match the English fallback's.
 * Tests can swap the string source with UiText_SetLookup, and a mutex guards the shared lookup.
 * UiFormat chains UiText, UiFormatsCompatible and vsnprintf, then repairs the result once more.
 */
#include "gui/view/UiText.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/cloud/ClientStrings.h"
#include "core/os/OS.h"

namespace {
constexpr size_t kMaxTextSize = 4096;

std::mutex gLookupLock;
UiTextLookup gLookup;

std::string Lookup(int id) {
    {
        std::lock_guard<std::mutex> hold(gLookupLock);
        // An installed lookup replaces the default source entirely, and it runs with the lock
        // held.
        if (gLookup) return gLookup(id);
    }
    char* text = VTFileSys_GetString(id);
    // The returned text is copied before VTMem_Free is called on it; a null result becomes empty,
    // so UiText falls back.
    std::string result = text != nullptr ? text : "";
    VTMem_Free(text);
    return result;
}

// The conversions of a format, each as its flags-free length and conversion letters ("lu",
// "s", "6.3f" -> "f"): what decides which argument types it reads.
std::vector<std::string> Conversions(const char* format) {
    std::vector<std::string> found;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        std::string spec;
        // Flags, width and precision do not change the argument read, unless given as "*".
        while (*p != '\0' && strchr("-+ #0123456789.'", *p) != nullptr) ++p;
        while (*p != '\0' && strchr("hlLqjzt*$", *p) != nullptr) spec += *p++;
        if (*p == '\0') {
            found.push_back("<cut>");
            break;
        }
        spec += *p;
        found.push_back(spec);
    }
    return found;
}
}  // namespace

std::string ValidUtf8(const std::string& text) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        size_t length = 0;
        uint32_t point = 0;
        if (c < 0x80) {
            length = 1;
            point = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            point = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            point = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            point = c & 0x07;
        }
        bool ok = length != 0 && i + length <= n;
        for (size_t k = 1; ok && k < length; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            point = (point << 6) | (p[i + k] & 0x3F);
        }
        // No overlong forms, no surrogates, nothing above U+10FFFF; NUL ends no text here.
        if (ok && ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
                   (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF || point == 0)) {
            ok = false;
        }
        if (!ok) {
            out += kReplacement;
            // Only one byte is replaced before decoding resumes, so a three-byte character cut
            // after two bytes becomes two U+FFFD, one per byte.
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

void UiText_SetLookup(UiTextLookup lookup) {
    std::lock_guard<std::mutex> hold(gLookupLock);
    gLookup = std::move(lookup);
}

std::string UiText(int id, const char* fallback) {
    // A negative id skips the lookup. An empty or unset string falls back to the English text,
    // which is not passed through ValidUtf8.
    std::string text = id >= 0 ? ValidUtf8(Lookup(id)) : std::string();
    return text.empty() ? std::string(fallback) : text;
}

bool UiFormatsCompatible(const char* given, const char* expected) {
    const std::vector<std::string> a = Conversions(given);
    for (const std::string& spec : a) {
        // Star widths, positional "$" arguments and "%n" are refused in the service's format,
        // whatever the fallback takes.
        if (spec.find_first_of("*$n") != std::string::npos) return false;
    }
    return a == Conversions(expected);
}

std::string UiFormat(int id, const char* fallback, ...) {
    std::string format = UiText(id, fallback);
    // Example: the service format "%d files" against the fallback "%lu items" records "d" against
    // "lu", so the fallback is used.
    if (!UiFormatsCompatible(format.c_str(), fallback)) format = fallback;
    char text[kMaxTextSize];
    va_list args;
    va_start(args, fallback);
    // vsnprintf cuts output longer than 4095 bytes.
    vsnprintf(text, sizeof(text), format.c_str(), args);
    va_end(args);
    // The values may be names from the cloud; a cut at the buffer's end may split a character.
    return ValidUtf8(text);
}
