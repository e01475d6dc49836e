#pragma once
// The work behind the scheduler's task types: uploads, folder creation, deletes, moves (undone
// when the cloud refuses), folder re-listing and cloud-change notices that drop the kernel's
// cached view of a folder.

class LoopbackController;

// Registers every handler with the scheduler by its type. Call once before task processing
// starts.
void VTTaskHandlers_Register();
// The mounted drive whose kernel caches a cloud change invalidates (null: none mounted).
void VTTaskHandlers_SetDrive(LoopbackController* drive);

// Tells the desktop that the drive changed at `path`: the kernel forgets what it cached there.
void TaskVTCloudFolderChanged(const char* path);
// Queues that notice as a "CLOUDCHANGE" task.
void VTCloudFolderChanged(const char* path);
