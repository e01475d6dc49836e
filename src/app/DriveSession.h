#pragma once
// The client's main job: signed in, the drive mounted, the task processing running, until the
// user interrupts it or the drive is unmounted from outside.

#include <string>

struct DriveSessionArgs {
    std::string accessPoint, user, password, token;
    std::string mountPoint;  // empty: the default
    // A successful sign-in is stored for the next start (a demo sign-in is not).
    bool storeLogin = false;
    // What the desktop runs at log-in to start the client again; empty: no autostart entry.
    std::string autoStartCommand;
};

// Runs the session; returns the process exit status.
int RunDriveSession(const DriveSessionArgs& args);
