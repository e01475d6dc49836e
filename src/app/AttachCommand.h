#pragma once
// "vantrell --attach LOCAL_DIR [--as NAME]" and "vantrell --detach LOCAL_DIR": attach a local
// folder to the cloud (or detach it) without the desktop windows. Signs in as the given or the
// stored user, tells the service, prints what happened and exits; a running client picks a new
// folder up at its next listing of the top folder.
#include <string>

struct AttachCommandArgs {
    std::string localDir;
    std::string name;  // --as; default: the folder's own name
    bool detach = false;
    std::string accessPoint, user, password, token;  // empty access point: the stored sign-in
    std::string mount;                               // --mount, when given
};

// The process's exit status.
int RunAttachCommand(const AttachCommandArgs& args);
