#pragma once
// Which local folders may be attached. Attaching syncs a folder both ways, so folders whose
// content belongs to the system, to the client itself or to removable and network drives, the
// drive's own mount point (the cloud would sync into itself) and folders inside or around
// another attached folder are refused, each with a message for the user.
#include <string>
#include <vector>

struct AttachContext {
    std::string home;                         // the user's home folder (canonical)
    std::vector<std::string> mountPoints;     // the drive's mount points (canonical)
    std::vector<std::string> attachedPaths;   // local roots attached already (canonical)
};

// Why the canonical absolute `path` may not be attached; empty when it may.
std::string VTAttachedFolder_AttachRefusal(const std::string& path, const AttachContext& context);

// Why `name` cannot name an attached folder in the cloud; empty when it can.
std::string VTAttachedFolder_NameRefusal(const std::string& name);

// The local roots attached on this computer, from the setting "LocalFoldersEx", with their
// cloud names.
struct AttachedLine {
    std::string localPath;
    std::string cloudName;
};
std::vector<AttachedLine> VTAttachedFolder_AttachedHere();
