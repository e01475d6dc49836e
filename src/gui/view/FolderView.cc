/*
 * Parses the two folder settings into lists and decides whether the attach and offline dialogs may
 * accept a location. Paths are compared only after LexicallyNormal, so every check works on text
 * alone and never touches the disk; IsUnder then tests containment by whole components. Each
 * refusal's wording comes from UiText, with the English text as the fallback.
 */
#include "gui/view/FolderView.h"

#include <cstdlib>
#include <sstream>

#include "gui/view/UiText.h"

namespace {
constexpr int kFlagBits = 0xff;

// Always returns at least one part: an empty text gives one empty string, and a trailing separator
// gives a trailing empty part ("a\tb\t" -> "a", "b", ""). Callers skip the empty ones.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Compares against the root plus a slash, so for the root "/media" the path "/media/x" is under it
// but "/mediax" is not; an empty root contains nothing.
bool IsUnder(const std::string& path, const std::string& root) {
    if (root.empty()) return false;
    if (path == root) return true;
    const std::string prefix = root.back() == '/' ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

std::vector<AttachedFolderRow> ParseAttachedFolders(const std::string& setting) {
    std::vector<AttachedFolderRow> rows;
    for (const std::string& line : Split(setting, '\n')) {
        const std::vector<std::string> fields = Split(line, '\t');
        if (fields.size() < 3) continue;
        // atoi gives 0 for text that is no number, so such a line is skipped just like one whose
        // flag is 256.
        if ((atoi(fields[2].c_str()) & kFlagBits) == 0) continue;
        rows.push_back({fields[0], fields[1]});
    }
    return rows;
}

std::vector<std::string> ParseOfflineFolders(const std::string& setting) {
    std::vector<std::string> folders;
    for (const std::string& line : Split(setting, '\n')) {
        if (!line.empty()) folders.push_back(line);
    }
    return folders;
}

std::string LexicallyNormal(const std::string& path) {
    const bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> kept;
    // Example: "/a//b/./../c" splits into "", "a", "", "b", ".", "..", "c", keeps a and c, and
    // gives "/a/c".
    for (const std::string& part : Split(path, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(part);
            }
            continue;
        }
        kept.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) out += (i == 0 ? "" : "/") + kept[i];
    return out.empty() ? "." : out;
}

std::optional<std::string> AttachRefusal(const std::string& location, const std::string& name,
                                         const std::string& mountPoint) {
    if (location.empty()) return UiText(-1, "Location is empty");
    if (name.empty()) return UiText(-1, "Name is empty");
    if (location[0] != '/') return UiText(-1, "Location must be a full path");
    const std::string path = LexicallyNormal(location);
    for (const char* root : kMediaRoots) {
        if (IsUnder(path, root)) {
            return UiFormat(-1, "It is not allowed to attach a folder under %s", root);
        }
    }
    // Refused both ways: a location inside the drive, and a location that holds the drive, such as
    // "/home/u" for the mount point "/home/u/drive".
    if (!mountPoint.empty() && (IsUnder(path, LexicallyNormal(mountPoint)) ||
                                IsUnder(LexicallyNormal(mountPoint), path))) {
        return UiFormat(-1, "It is not allowed to attach a folder under %s", mountPoint.c_str());
    }
    return std::nullopt;
}

std::string FolderNameOf(const std::string& localPath) {
    const std::string path = LexicallyNormal(localPath);
    const size_t slash = path.rfind('/');
    // For "/" the normalized path ends at its only slash, so the name is empty; an empty path
    // gives ".".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> DrivePathOf(const std::string& chosen, const std::string& mountPoint) {
    const std::string path = LexicallyNormal(chosen);
    const std::string root = LexicallyNormal(mountPoint);
    if (mountPoint.empty() || !IsUnder(path, root)) return std::nullopt;
    if (path == root) return std::string("/");
    // Cuts the mount point off: for "/home/u/drive" and "/home/u/drive/Team/x" it keeps "/Team/x".
    // With the mount point "/", the whole path already is the drive path.
    return path.substr(root == "/" ? 0 : root.size());
}

std::optional<std::string> OfflineRefusal(const std::string& location, bool permitted) {
    if (location.empty()) return UiText(-1, "Location is empty");
    if (location[0] != '/') return UiText(-1, "Location must be a full path");
    if (!permitted) return UiText(-1, "Offline access for this folder is disabled by administrator");
    return std::nullopt;
}
