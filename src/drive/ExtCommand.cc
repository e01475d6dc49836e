/*
 * Parses and runs the file manager extension's commands, which arrive as a path carrying
 * kDriveCommandMark followed by a command name. HandleExtCmd splits the item path from the command
 * and handles the offline-folder commands without looking up the item. For the rest it first
 * fetches the item's cloud info to tell folders from files. Pages of the service are opened
 * through a web ticket in a browser when a desktop is present; otherwise their address is shown in
 * an alert.
 */
#include "drive/ExtCommand.h"

#include <strings.h>

#include "core/cloud/CatalogueSink.h"
#include "core/cloud/ChannelNames.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/trace/Trace.h"
#include "drive/DidMount.h"
#include "drive/TaskHandlers.h"
#include "drive/VantAlert.h"

namespace {
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // Examples: "/a/b" gives "/a", "/a" gives "/", and a path with no slash also gives "/".
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// A page of the service opened for the user: in a browser when a desktop is there, else the
// address is shown.
void OpenTicketPage(const std::string& page) {
    char* address = VTFileSys_GetTicket(page.c_str());
    if (address == nullptr) {
        Vant_Alert("Failed to open the page");
        return;
    }
    const std::string url = address;
    VTMem_Free(address);
    // The alert with the address is the fallback both without a desktop and when xdg-open cannot
    // be started.
    if (!HaveDesktopSession() || !DriveOpenDetached("xdg-open", url)) Vant_Alert(url.c_str());
}
}  // namespace

std::string DriveSharePage(const std::string& path, bool folder) {
    std::string location = path;
    for (char& c : location) {
        // Each '&' becomes '^' so it cannot end the location parameter; for example, "/R&D" goes
        // in as "/R^D".
        if (c == '&') c = '^';
    }
    char page[VT_HOME_PATH_SIZE];
    snprintf(page, sizeof(page), "/portal/AddSharePage.aspx?p=1&folder=%s&location=%s",
             folder ? "true" : "false", location.c_str());
    return page;
}

std::string DriveVersionsPage(const std::string& path) {
    return "/portal/FileVersion.aspx?f=" + path;
}

bool HandleExtCmd(const std::string& volumePath) {
    const size_t mark = volumePath.find(kDriveCommandMark);
    if (mark == std::string::npos) return false;
    // A mark at position 0 targets the drive's root; for example, "/docs^^^share" gives the path
    // "/docs" and the command "share".
    const std::string path = mark == 0 ? "/" : volumePath.substr(0, mark);
    const std::string command = volumePath.substr(mark + kDriveCommandMark.size());
    TracePrintf(2, "[ExtCmd]%s on %s\n", command.c_str(), path.c_str());
    if (strcasecmp(command.c_str(), "eoff") == 0) {
        VTFileSys_AddOfflineFolder(path.c_str());
        return true;
    }
    if (strcasecmp(command.c_str(), "doff") == 0) {
        VTFileSys_DeleteOfflineFolder(path.c_str());
        return true;
    }
    _CLOUDFILEINFO info{};
    // Every other command needs an existing item; a failed lookup returns false, as if no command
    // were recognised.
    if (VTFileSys_GetCloudFileInfo(path.c_str(), &info) != 0) return false;
    const bool folder = (info.attributes & kCloudAttrFolder) != 0;
    if (strcasecmp(command.c_str(), "forceRefresh") == 0) {
        if (folder) {
            VTFileSys_ForceRefresh(path.c_str());
            VTCloudFolderChanged(path.c_str());
            Vant_Alert("Force Refresh Completed");
        } else {
            VTFileSys_ResetFile(path.c_str());
            VTCloudFolderChanged(ParentOf(path).c_str());
            Vant_Alert("File cache reset Completed");
        }
        return true;
    }
    if (strcasecmp(command.c_str(), "share") == 0) {
        OpenTicketPage(DriveSharePage(path, folder));
        return true;
    }
    if (strcasecmp(command.c_str(), "version") == 0) {
        OpenTicketPage(DriveVersionsPage(path));
        return true;
    }
    if (strcasecmp(command.c_str(), "link") == 0) {
        char* link = VTFileSys_GetPublicLink(path.c_str());
        if (link == nullptr) {
            Vant_Alert("Failed to create public link");
            return true;
        }
        // No shared clipboard without a desktop: the link is shown to be copied by hand.
        VantAlertPrintf("Public link is created: %s", link);
        VTMem_Free(link);
        return true;
    }
    if (strcasecmp(command.c_str(), "delete") == 0) {
        // Deleting needs the user's confirmation, which a lookup cannot ask for; the file
        // manager deletes through the drive itself.
        TracePrintf(1, "[ExtCmd]delete of %s needs a confirmation; ignored\n", path.c_str());
        return true;
    }
    return false;
}
