#pragma once
// The drive answers two in-band channels of the file manager extension by name: looking up
// "<item>^^^<command>" runs a command on the item, "<item>~~~" asks for its status. A name that
// came from the cloud must never reach the drive in such a form, or whoever can put a file into
// a shared folder could run commands in the user's client (a public link, a whole-drive
// offline copy) just by having the folder listed. Listings and change feeds drop such names.
#include <string_view>

inline constexpr std::string_view kDriveCommandMark = "^^^";
inline constexpr std::string_view kDriveStatusMark = "~~~";

// True when `name` (a leaf or a whole path) holds a channel mark.
inline bool IsDriveChannelName(std::string_view name) {
    return name.find(kDriveCommandMark) != std::string_view::npos ||
           name.find(kDriveStatusMark) != std::string_view::npos;
}
