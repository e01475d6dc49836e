/*
 * Carries out the after-mount steps: the drive's GTK bookmark, the autostart desktop entry and a
 * file manager window on the mount point. DriveDidMount runs them in that order, reads the
 * "OpenDriveUponStart" and "MacAutoStart" settings (both true when unset) and reports what
 * happened in a DidMountActions. Bookmark and autostart files live under DriveConfigHome and are
 * written through a temporary file renamed into place.
 */
#include "drive/DidMount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/LoopbackController.h"
#include "drive/Spawn.h"

namespace {
constexpr const char* kAutoStartFile = "vantrell.desktop";
constexpr const char* kOpenProgram = "xdg-open";

// A path as the "file://" URL the bookmarks file holds: bytes other than unreserved ones and "/"
// are percent-encoded (a blank would end the URL).
std::string FileUrl(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        if (isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Writes `text` to `path` through a temporary file and a rename, so a reader never sees half.
bool WriteAtomically(const std::string& path, const std::string& text) {
    std::error_code ec;
    // A failure here is not checked on its own; it shows up as a failed flush or rename below.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    // The stream was closed at the end of the block above, so the rename moves a complete file and
    // replaces any existing target in one step.
    return rename(temp.c_str(), path.c_str()) == 0;
}

bool SettingTrue(const char* name, bool fallback) {
    return VTSettings_GetBoolean(name, fallback ? TRUE : FALSE) != FALSE;
}

}  // namespace

bool DriveOpenDetached(const std::string& program, const std::string& argument) {
    return DriveSpawnDetached({program, argument});
}

std::string DriveConfigHome() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    // Only an absolute value is used; otherwise "$HOME/.config", or "/tmp/.config" when HOME is
    // unset.
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = getenv("HOME");
    return std::string(home != nullptr ? home : "/tmp") + "/.config";
}

std::string DriveBookmarkLine(const std::string& mountPoint, const std::string& volumeName) {
    return FileUrl(mountPoint) + " " + volumeName;
}

bool AddDriveBookmark(const std::string& mountPoint, const std::string& volumeName) {
    const std::string file = DriveConfigHome() + "/gtk-3.0/bookmarks";
    const std::string url = FileUrl(mountPoint);
    std::ifstream in(file);
    std::string line;
    std::string rest;
    // Lines holding the drive's URL alone or followed by a blank are dropped, so a renamed volume
    // replaces its old entry instead of adding one; a missing file reads as empty.
    while (std::getline(in, line)) {
        // Any earlier entry of the drive goes; the drive is listed first, once.
        if (line == url || line.rfind(url + " ", 0) == 0) continue;
        rest += line + "\n";
    }
    return WriteAtomically(file, DriveBookmarkLine(mountPoint, volumeName) + "\n" + rest);
}

std::string AutoStartEntryPath() {
    return DriveConfigHome() + "/autostart/" + kAutoStartFile;
}

bool hasAppFromLoginItem() {
    return access(AutoStartEntryPath().c_str(), F_OK) == 0;
}

bool addAppAsLoginItem(const std::string& command) {
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=" << DriveVolumeName() << "\n"
          << "Exec=" << command << "\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    return WriteAtomically(AutoStartEntryPath(), entry.str());
}

bool deleteAppFromLoginItem() {
    // A missing entry counts as deleted, so a second call also returns true.
    return unlink(AutoStartEntryPath().c_str()) == 0 || errno == ENOENT;
}

bool HaveDesktopSession() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = getenv(name);
        if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
}

DidMountActions DriveDidMount(const std::string& mountPoint, const std::string& volumeName,
                              const std::string& autoStartCommand, DriveOpener opener) {
    DidMountActions done;
    TracePrintf(0, "[Login]did mountn\n");
    done.bookmarked = AddDriveBookmark(mountPoint, volumeName);
    // Opening needs both the setting and a non-empty DISPLAY or WAYLAND_DISPLAY.
    if (SettingTrue("OpenDriveUponStart", true) && HaveDesktopSession()) {
        done.openedDrive = (opener != nullptr ? opener : DriveOpenDetached)(kOpenProgram, mountPoint);
    }
    TracePrintf(0, "[Login]did mount a-3\n");
    if (!autoStartCommand.empty()) {
        if (SettingTrue("MacAutoStart", true)) {
            addAppAsLoginItem(autoStartCommand);
        } else {
            deleteAppFromLoginItem();
        }
    }
    // Read from disk rather than from the add or delete result, so it reports the actual state,
    // including an entry left from an earlier run when the command is empty.
    done.autoStart = hasAppFromLoginItem();
    return done;
}
