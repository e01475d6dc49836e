/*
 * Decides whether a local folder may be attached and whether a cloud folder name is acceptable,
 * each returning a message for the user or an empty string when allowed, and lists the folders the
 * setting records as attached. AttachRefusal runs its checks in a fixed order, and the first match
 * gives the message. Paths are compared as plain strings by component, with no resolution of links
 * or "..", so they must arrive canonical.
 */
#include "core/attached/AttachRules.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/attached/DropFolder.h"
#include "core/os/OS.h"
#include "core/settings/VTSettings.h"

namespace {

constexpr const char* kClientDataFolder = "vantrell";

// Folders of the system: attaching them (or anything in them) would sync what is not the
// user's. A home folder that lies inside one of them is still the user's.
constexpr const char* kSystemFolders[] = {
    "/bin", "/boot", "/dev",  "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/lost+found",
    "/opt", "/proc", "/root", "/run", "/sbin", "/snap", "/srv",   "/sys",    "/usr",
    "/var"};

// Removable and network drives: they come and go, and a missing one would look deleted.
constexpr const char* kRemovableFolders[] = {"/media", "/mnt", "/run/media"};

// True when path equals folder or lies under it at a component boundary: "/usr/lib" is under
// "/usr", but "/usrx" is not, because the byte after "/usr" is not "/". A folder of "/" matches
// every path.
bool IsAtOrBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

bool IsBelow(const std::string& path, const std::string& folder) {
    return path != folder && IsAtOrBelow(path, folder);
}

}  // namespace

std::string VTAttachedFolder_AttachRefusal(const std::string& path, const AttachContext& ctx) {
    if (path.empty() || path[0] != '/') return "give the full path of a local folder";
    if (path == "/") return "It is not allowed to attach the root folder \"/\"";
    for (const char* removable : kRemovableFolders) {
        // Runs before the system list, so "/run/media/x" gets this message rather than the one for
        // "/run".
        if (IsAtOrBelow(path, removable)) {
            return std::string("It is not allowed to attach a folder under ") + removable +
                   " (removable and network drives come and go)";
        }
    }
    if (!ctx.home.empty()) {
        if (path == ctx.home) {
            return "It is not allowed to attach your home folder itself; attach a folder inside it";
        }
        // Catches a folder that contains home: with home "/home/ann", the path "/home" is refused
        // here.
        if (IsBelow(ctx.home, path)) {
            return "It is not allowed to attach a folder that contains your home folder";
        }
        const std::string data = ctx.home + "/" + kClientDataFolder;
        if (IsAtOrBelow(path, data)) {
            return "It is not allowed to attach the client's own data folder " + data;
        }
    }
    // Home may lie inside a system folder. With home "/var/lib/ann", the path "/var/lib/ann/docs"
    // skips the "/var" check; home itself was refused above.
    const bool inHome = !ctx.home.empty() && IsBelow(path, ctx.home);
    for (const char* system : kSystemFolders) {
        if (!inHome && IsAtOrBelow(path, system)) {
            return std::string("It is not allowed to attach a system folder (") + system + ")";
        }
    }
    for (const std::string& mount : ctx.mountPoints) {
        // Empty entries are skipped because IsAtOrBelow(path, "") holds for every absolute path
        // and would refuse them all; the same holds for attached paths below.
        if (mount.empty()) continue;
        if (IsAtOrBelow(path, mount)) {
            return "It is not allowed to attach the drive (" + mount +
                   ") or a folder inside it: the cloud would be synced into itself";
        }
        if (IsBelow(mount, path)) {
            return "It is not allowed to attach a folder that contains the drive (" + mount + ")";
        }
    }
    for (const std::string& attached : ctx.attachedPaths) {
        if (attached.empty()) continue;
        if (path == attached) return path + " is attached already";
        if (IsBelow(path, attached)) {
            return "It is not allowed to attach a folder inside the attached folder " + attached;
        }
        if (IsBelow(attached, path)) {
            return "It is not allowed to attach a folder that contains the attached folder " +
                   attached;
        }
    }
    return {};
}

std::string VTAttachedFolder_NameRefusal(const std::string& name) {
    if (name.empty()) return "Name is empty";
    // Counts bytes, not characters; the name must be shorter than kDropCloudNameSize.
    if (name.size() >= kDropCloudNameSize) return "the name is longer than 255 bytes";
    if (name == "." || name == "..") return "\"" + name + "\" cannot name a folder";
    for (unsigned char c : name) {
        if (c == '/' || c == '\\') return "a folder name cannot hold \"/\" or \"\\\"";
        // Bytes of 0x80 and above pass, so UTF-8 names are accepted; only ASCII control bytes and
        // DEL are refused.
        if (c < 0x20 || c == 0x7f) return "a folder name cannot hold control characters";
    }
    // Case-insensitive prefix match: any name that begins with kAttachMarker, in any letter case,
    // is refused.
    if (strncasecmp(name.c_str(), kAttachMarker, strlen(kAttachMarker)) == 0) {
        return "the name \"" + name + "\" is the client's own";
    }
    return {};
}

std::vector<AttachedLine> VTAttachedFolder_AttachedHere() {
    std::vector<AttachedLine> out;
    // A null setting yields an empty list; the text is copied into rest before it is freed.
    char* text = VTSettings_GetString("LocalFoldersEx");
    std::string rest = text != nullptr ? text : "";
    VTMem_Free(text);
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find('\n', start);
        if (end == std::string::npos) end = rest.size();
        const std::string line = rest.substr(start, end - start);
        start = end + 1;
        std::vector<std::string> fields;
        size_t from = 0;
        // Splits on every tab and keeps empty fields: "a\tb\t1" gives three fields, and a trailing
        // tab adds an empty fourth.
        for (;;) {
            const size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        // The low byte of the third field's integer must be nonzero: "1" is kept, while "256" (low
        // byte 0) and non-numeric text are skipped. An empty line gives one field and is skipped.
        if (fields.size() < 3 || (atoi(fields[2].c_str()) & 0xff) == 0) continue;
        if (fields.size() > 3 && strcasecmp(fields[3].c_str(), "NAS") == 0) continue;
        // Trailing slashes are dropped, so "/home/ann/docs/" becomes "/home/ann/docs"; "/" stays
        // as it is.
        std::string local = fields[0];
        while (local.size() > 1 && local.back() == '/') local.pop_back();
        out.push_back({local, fields[1]});
    }
    return out;
}
