#pragma once
// The program's desktop mode: with a graphical session the client signs in from the stored
// sign-in or through its sign-in dialog, then mounts the drive and shows its icon and windows.
#include <functional>
#include <string>
#include <vector>

#include "app/DriveSession.h"

struct DesktopOptions {
    // A sign-in given on the command line (empty: the stored one, else the dialog).
    std::string accessPoint, user, password, token;
    std::string mountPoint;
    // The access point used when the dialog's field is left empty.
    std::string builtInAccessPoint;
    // The session's arguments for a signed-in user (the control socket's hooks, the autostart
    // command); the desktop adds its own hooks around them.
    std::function<DriveSessionArgs(const std::string& user, const std::string& accessPoint)>
        sessionArgs;
    // After a sign-out the program starts again with these arguments (argv[0] first), in place
    // of this process, once the drive is unmounted and the queue handed over.
    std::vector<std::string> restartArgv;
};

// True when the program should run as the desktop application: a graphical session exists and
// the user did not ask for the terminal.
bool WantDesktop(bool headlessAsked);

// Blocks the stop signals in the calling thread and every thread started after it: the session
// takes them on its own thread. Call first thing, before any other thread starts.
void DesktopBlockStopSignals();

int RunDesktop(const DesktopOptions& options);
