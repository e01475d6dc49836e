#pragma once
// The folder managers' lists and the refusals of their dialogs.
#include <optional>
#include <string>
#include <vector>

struct AttachedFolderRow {
    std::string localPath;
    std::string name;  // the cloud folder's name
};

// The setting "LocalFoldersEx": a line per folder, "local path\tcloud name\tflag"; a line is
// listed only when all three fields are there and the flag's low 8 bits are not 0.
std::vector<AttachedFolderRow> ParseAttachedFolders(const std::string& setting);

// The setting "OfflineFolders": a cloud path per line (empty lines are no folder).
std::vector<std::string> ParseOfflineFolders(const std::string& setting);

// Removable media and other mounts: a folder there is gone when the medium is, so it is never
// attached.
inline constexpr const char* kMediaRoots[] = {"/media", "/mnt", "/run/media"};

// "." and ".." resolved and repeated slashes folded, without touching the disk; relative paths
// stay relative.
std::string LexicallyNormal(const std::string& path);

// Why the attach dialog refuses a location and name, or nothing when they may be attached.
// `mountPoint`: where the drive is (a folder inside the drive cannot be attached to it).
std::optional<std::string> AttachRefusal(const std::string& location, const std::string& name,
                                         const std::string& mountPoint);

// The name the attach dialog proposes for a chosen folder: its last component.
std::string FolderNameOf(const std::string& localPath);

// A folder chosen under the mount point as the drive's path ("/Team/x"; "/" for the mount point
// itself); nothing for a folder outside the drive.
std::optional<std::string> DrivePathOf(const std::string& chosen, const std::string& mountPoint);

// Why the offline folder dialog refuses a location, or nothing. `permitted`: whether the user
// may keep the folder offline.
std::optional<std::string> OfflineRefusal(const std::string& location, bool permitted);
