#pragma once
// What the drive does once it is mounted: a bookmark in the file manager's side bar, the
// autostart entry that starts the client at the next desktop log-in (per "MacAutoStart"), and
// a file manager window on the drive (per "OpenDriveUponStart", only when a desktop session
// exists to show it).
#include <string>

// "$XDG_CONFIG_HOME" or "$HOME/.config".
std::string DriveConfigHome();

// Bookmarks (the GTK bookmarks file): the drive becomes the first entry, once.
std::string DriveBookmarkLine(const std::string& mountPoint, const std::string& volumeName);
bool AddDriveBookmark(const std::string& mountPoint, const std::string& volumeName);

// Autostart entry ("~/.config/autostart/vantrell.desktop") that runs `command`.
std::string AutoStartEntryPath();
bool hasAppFromLoginItem();
bool addAppAsLoginItem(const std::string& command);
bool deleteAppFromLoginItem();

// True when a graphical desktop session is there to show a window.
bool HaveDesktopSession();

// Runs `program argument` detached, output discarded. False when it could not be started.
bool DriveOpenDetached(const std::string& program, const std::string& argument);

struct DidMountActions {
    bool bookmarked = false;
    bool autoStart = false;     // the entry exists afterwards
    bool openedDrive = false;   // a file manager was asked to show the drive
};

// Runs after a successful mount. `autoStartCommand` empty: the session cannot be started again
// without the user (nothing stored to sign in with), so the entry is left as it is. `opener`
// runs a program detached (tests replace it); null: posix_spawn with output discarded.
using DriveOpener = bool (*)(const std::string& program, const std::string& argument);
DidMountActions DriveDidMount(const std::string& mountPoint, const std::string& volumeName,
                              const std::string& autoStartCommand, DriveOpener opener = nullptr);
