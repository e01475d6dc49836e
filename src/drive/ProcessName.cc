/*
 * Names the process behind a request from its /proc entries and matches names against fixed tables
 * by exact, case-sensitive comparison. GetCurrentProcessName asks LoopbackController for the
 * caller's process id and reads the name anew on each call; the predicates then test that name.
 * FileIsStillOpen scans the open descriptors of every process to see whether a file is still held.
 */
#include "drive/ProcessName.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string_view>

#include "drive/LoopbackController.h"

namespace {
// readlink does not terminate its result and is given one byte less than this, so longer targets
// come back cut to 4095 bytes.
constexpr size_t kLinkBufferSize = 4096;

// A linear scan over a short table; "thunar" and "Thunar" are listed separately because the
// comparison is exact.
template <size_t N>
bool InTable(const std::array<std::string_view, N>& table, const std::string& name) {
    for (auto entry : table) {
        if (entry == name) return true;
    }
    return false;
}

// The design's names first, then their Linux counterparts.
constexpr std::array<std::string_view, 23> kPreviewProcesses = {
    "Finder", "quicklookd", "QuickLookSatellite", "com.apple.appkit.xpc.openAndSavePanelService",
    // file managers
    "nautilus", "nemo", "dolphin", "thunar", "Thunar", "pcmanfm", "pcmanfm-qt", "caja",
    // thumbnailers and indexers
    "tumblerd", "gnome-desktop-thumbnailer", "gdk-pixbuf-thumbnailer", "evince-thumbnailer",
    "totem-video-thumbnailer", "ffmpegthumbnailer", "tracker-miner-fs", "tracker-miner-fs-3",
    "tracker-extract-3", "baloo_file", "baloo_file_extractor"};
constexpr std::array<std::string_view, 17> kPreviewReaders = {"QuickLookSatellite",
                                                              "Finder",
                                                              "quicklookd",
                                                              "nautilus",
                                                              "nemo",
                                                              "dolphin",
                                                              "thunar",
                                                              "Thunar",
                                                              "pcmanfm",
                                                              "caja",
                                                              "tumblerd",
                                                              "gnome-desktop-thumbnailer",
                                                              "gdk-pixbuf-thumbnailer",
                                                              "evince-thumbnailer",
                                                              "totem-video-thumbnailer",
                                                              "ffmpegthumbnailer",
                                                              "baloo_file_extractor"};
constexpr std::array<std::string_view, 4> kScanners = {"esets_daemon", "clamd", "clamdscan",
                                                       "clamscan"};
constexpr std::array<std::string_view, 10> kBrowsers = {
    "Finder",   "Cloud Finder Extension",
    "keynote",  "com.apple.appkit.xpc.openAndSavePanelService",
    "nautilus", "nemo",
    "dolphin",  "thunar",
    "pcmanfm",  "caja"};

// An empty string stands for any failure, including a process that is gone or an entry this user
// cannot read.
std::string ReadLink(const std::string& path) {
    char buffer[kLinkBufferSize];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}
}  // namespace

std::string InternalGetCurrentProcessName(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string exe = ReadLink(base + "/exe");
    // A replaced executable reads "/usr/bin/x (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    // The size test keeps a target that is only " (deleted)" from being cut to nothing.
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted))
        exe.resize(exe.size() - kDeleted.size());
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole target is returned;
    // "/usr/bin/nautilus" gives "nautilus".
    if (!exe.empty()) return exe.substr(exe.rfind('/') + 1);
    // When the executable link cannot be read, the command name is used, which the kernel keeps to
    // at most 15 characters; a failed read leaves the name empty.
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

bool GetCurrentProcessName(std::string& name) {
    const pid_t pid = LoopbackController::currentPID();
    // On false the name is left as the caller passed it.
    if (pid == 0) return false;
    // Read fresh every time: process ids are reused, and a remembered name would apply a
    // previewer's rules to whichever program gets the id next.
    name = InternalGetCurrentProcessName(pid);
    return true;
}

bool IsPreviewProcess(const std::string& name) {
    return InTable(kPreviewProcesses, name);
}
bool IsPreviewReader(const std::string& name) {
    return InTable(kPreviewReaders, name);
}
bool IsScannerProcess(const std::string& name) {
    return InTable(kScanners, name);
}
bool IsBrowserProcess(const std::string& name) {
    return InTable(kBrowsers, name);
}
// Substring matches, case-sensitive: "fooDaemon" counts, "foodaemon" does not.
bool IsIgnoredDaemon(const std::string& name) {
    return name.find("Daemon") != std::string::npos || name.find("Webroot") != std::string::npos;
}

bool FileIsStillOpen(const std::string& fileName, const std::string& applicationName,
                     const std::string& fullPath) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool open = false;
    while (!open) {
        dirent* entry = readdir(proc);
        if (entry == nullptr) break;
        const std::string pidText = entry->d_name;
        // Only all-digit entries are processes; ".", ".." and "self" fail this test, which also
        // keeps stol from throwing.
        if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(pidText));
        if (!applicationName.empty() && InternalGetCurrentProcessName(pid) != applicationName) {
            continue;
        }
        const std::string fdDir = "/proc/" + pidText + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        // Descriptor folders of other users' processes usually cannot be opened and are skipped,
        // so false means no visible holder rather than no holder.
        if (fds == nullptr) continue;
        while (dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            const std::string target = ReadLink(fdDir + "/" + fd->d_name);
            // An exact path match counts; with no full path given, any target ending in "/" plus
            // the file name counts, so "a.txt" matches "/home/u/a.txt" in any folder.
            if (target == fullPath ||
                (fullPath.empty() && !fileName.empty() && target.ends_with("/" + fileName))) {
                open = true;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return open;
}
