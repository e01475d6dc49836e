// Upward sync: what the registry calls to watch a folder attached here and send its local
// changes to the cloud. This file holds the quiet defaults (nothing is watched, nothing goes
// up) until the folder watcher takes its place.
#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "core/attached/DropFolder.h"

void VTAttachedFolder_StartMonitor(const _DROPFOLDERITEM&) {}

void VTAttachedFolder_StopMonitor(const _DROPFOLDERITEM&) {}

void ScanForFileChange(const char*, const _DROPFOLDERITEM&, const char*, int, int) {}

void ScanForFileDelete(const char*, const _DROPFOLDERITEM&, const char*) {}

int VTAttachedFolder_UploadFile(const char*, const char*, const char*, int) {
    return 0;
}

void VTAttachedFolder_OnFileUploaded(const char* cloudPath, const char* localPath) {
    if (VTAttachedFolder_Engine() == nullptr || cloudPath == nullptr || localPath == nullptr) {
        return;
    }
    VTAttachedFolder_CopyDriveEditDown(cloudPath, localPath);
    if (strstr(localPath, "/bqxtemp") != nullptr) unlink(localPath);
}
