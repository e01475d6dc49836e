#pragma once
// Files whose changes were written to the cache but never handed to the upload pipeline (the
// client was killed or the machine stopped before their last close) are found in the catalogue
// at start-up and queued for upload, so no written change stays only on this machine.

// Queues the upload of every such file; the number queued.
unsigned VTDrive_QueueLeftDirtyUploads();
