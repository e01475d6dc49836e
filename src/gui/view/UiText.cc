#include "gui/view/UiText.h"

#include <cstdarg>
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
        if (gLookup) return gLookup(id);
    }
    char* text = VTFileSys_GetString(id);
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

void UiText_SetLookup(UiTextLookup lookup) {
    std::lock_guard<std::mutex> hold(gLookupLock);
    gLookup = std::move(lookup);
}

std::string UiText(int id, const char* fallback) {
    std::string text = id >= 0 ? Lookup(id) : std::string();
    return text.empty() ? std::string(fallback) : text;
}

bool UiFormatsCompatible(const char* given, const char* expected) {
    const std::vector<std::string> a = Conversions(given);
    for (const std::string& spec : a) {
        if (spec.find_first_of("*$n") != std::string::npos) return false;
    }
    return a == Conversions(expected);
}

std::string UiFormat(int id, const char* fallback, ...) {
    std::string format = UiText(id, fallback);
    if (!UiFormatsCompatible(format.c_str(), fallback)) format = fallback;
    char text[kMaxTextSize];
    va_list args;
    va_start(args, fallback);
    vsnprintf(text, sizeof(text), format.c_str(), args);
    va_end(args);
    return text;
}
