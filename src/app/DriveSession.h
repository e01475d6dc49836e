#pragma once
// The client's main job: signed in, the drive mounted, the task processing running, until the
// user interrupts it or the drive is unmounted from outside.

#include <functional>
#include <optional>
#include <string>

struct DriveSessionArgs {
    std::string accessPoint, user, password, token;
    std::string mountPoint;  // empty: the default
    // The core is signed in already (the desktop's sign-in dialog did it): no sign-in here.
    bool signedIn = false;
    // With a token: the password to use when the token is refused (a stored sign-in written by
    // an older version), else `askPassword` when set (someone at a terminal).
    std::function<std::optional<std::string>()> askPassword;
    // What to tell the user when the sign-in is refused (how to sign in again).
    std::string signInAgainHint;
    // A successful sign-in is stored for the next start (a demo sign-in is not): the token the
    // service gave, never the password.
    bool storeLogin = false;
    // What the desktop runs at log-in to start the client again; empty: no autostart entry.
    std::string autoStartCommand;
    // Told the mount point once the drive is mounted, and told before the core stops at the
    // end (the control socket serves the session in between).
    std::function<void(const std::string& mountPoint)> onMounted;
    std::function<void()> onStopping;
    // Asked while the drive is mounted: true ends the session as Ctrl-C does (the desktop's
    // exit and sign-out).
    std::function<bool()> stopRequested;
};

// Runs the session; returns the process exit status.
int RunDriveSession(const DriveSessionArgs& args);
