/*
 * Maps a kernel path to the catalogue's path by trimming blanks and, for each component with
 * non-ASCII bytes, probing normal forms through the caller's existence check. GetCStringByParts
 * builds the result component by component, so each probe extends the already resolved parent;
 * GetStringData then swaps "?" for "_".
 */
#include "drive/PathConvert.h"

#include <utf8proc.h>

#include <cstdlib>
#include <vector>

namespace {
// Everything from the first "~~~" of a non-ASCII component on is set aside and appended unchanged,
// so "café~~~x" probes only "café" and ends with "~~~x".
constexpr const char* kStatusMarker = "~~~";

enum class Form { NFC, NFD, NFKC, NFKD };

// utf8proc returns a newly allocated, NUL-terminated buffer or null on error; the bytes are copied
// out before the buffer is freed.
std::string Normalize(const std::string& text, Form form) {
    const auto* in = reinterpret_cast<const utf8proc_uint8_t*>(text.c_str());
    utf8proc_uint8_t* out = nullptr;
    switch (form) {
        case Form::NFC:
            out = utf8proc_NFC(in);
            break;
        case Form::NFD:
            out = utf8proc_NFD(in);
            break;
        case Form::NFKC:
            out = utf8proc_NFKC(in);
            break;
        case Form::NFKD:
            out = utf8proc_NFKD(in);
            break;
    }
    // Not valid UTF-8: keep the bytes as the kernel gave them.
    if (out == nullptr) return text;
    std::string result(reinterpret_cast<char*>(out));
    free(out);
    return result;
}

bool IsAscii(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Empty components are dropped, so "//a/b/" yields "a" and "b".
std::vector<std::string> SplitComponents(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}
}  // namespace

void TrimeUri(std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != ' ') {
            out.push_back(path[i]);
            continue;
        }
        // A run of blanks is judged whole: " a  b /c " becomes "a  b/c", where the pair inside
        // stays while the blanks at the start, before "/" and at the end go.
        const bool atStart = out.empty() || out.back() == '/';
        // A run of blanks that reaches a "/" or the end goes entirely.
        size_t j = i;
        while (j < path.size() && path[j] == ' ') ++j;
        const bool beforeSlashOrEnd = j == path.size() || path[j] == '/';
        if (atStart || beforeSlashOrEnd) {
            i = j - 1;
            continue;
        }
        out.append(path, i, j - i);
        i = j - 1;
    }
    path.swap(out);
}

std::string GetCStringByParts(const std::string& path, const PathExistsFn& exists) {
    std::string result;
    // A path that is all ASCII is only trimmed, so doubled slashes in it are kept.
    if (IsAscii(path)) {
        result = path;
        TrimeUri(result);
        return result;
    }
    result = "/";
    for (const std::string& component : SplitComponents(path)) {
        if (result.size() > 1) result.push_back('/');
        if (IsAscii(component)) {
            result += component;
            TrimeUri(result);
            continue;
        }
        std::string name = component;
        std::string suffix;
        const size_t marker = name.find(kStatusMarker);
        if (marker != std::string::npos) {
            suffix = name.substr(marker);
            name.resize(marker);
        }
        // The probe order decides which stored form wins when several exist: NFD, NFKC, unchanged
        // bytes, then NFC.
        const std::string base = result;
        bool found = false;
        for (Form form : {Form::NFD, Form::NFKC}) {
            const std::string candidate = base + Normalize(name, form);
            if (exists(candidate)) {
                result = candidate;
                found = true;
                break;
            }
        }
        if (!found && exists(base + name)) {
            result = base + name;
            found = true;
        }
        if (!found && exists(base + Normalize(name, Form::NFC))) {
            result = base + Normalize(name, Form::NFC);
            found = true;
        }
        // A new name keeps the bytes the program gave: a compatibility decomposition would
        // change characters for good ("x²" would be stored as "x2").
        if (!found) result = base + name;
        if (!suffix.empty()) {
            result += suffix;
            TrimeUri(result);
        }
    }
    return result;
}

// The "?" swap comes after resolution, so the existence checks still see the "?" the kernel sent.
std::string GetStringData(const std::string& path, const PathExistsFn& exists) {
    std::string result = GetCStringByParts(path, exists);
    for (char& c : result) {
        if (c == '?') c = '_';
    }
    return result;
}
