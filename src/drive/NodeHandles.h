#pragma once
// Which open file handles the kernel holds on each node of the drive, learned from the requests
// and replies that pass between the kernel and the file system library.
//
// The kernel asks for a file's attributes by node alone when a program calls fstat. The library
// answers such a request from the node's path, and a file deleted while open has none: it would
// answer ESTALE. With a handle of the node added to the request, the library passes that handle
// to the getattr callback (with no path for a deleted file), which answers from the open file.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct fuse_session;

// Puts the hooks between the mounted session and its device. False when the library refuses
// them (the drive then works as before, without the added handles).
[[nodiscard]] bool NodeHandles_Install(fuse_session* session);

// A request read from the kernel, before the library sees it: an attribute request without a
// handle gets one of the node's open handles, and opens are noted for their replies. The handle
// added stays valid until the reply to the request is sent.
void NodeHandles_OnRequest(void* request, size_t length);
// A reply about to be written to the kernel: a successful open or create links its new handle
// to its node; the reply to a request that was given a handle lets that handle go again.
void NodeHandles_OnReply(const struct iovec* iov, int count);

// Unlinks a handle from its node before the handle is freed. Waits while a request given that
// handle is still being answered.
void NodeHandles_Forget(uint64_t fh);

// The handles linked to nodes now (for tests).
size_t NodeHandles_Count();
