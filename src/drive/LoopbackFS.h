#pragma once
// The drive's file system callbacks: each turns the kernel's request into a call of the core's
// file system interface and its result into one negative errno, here and nowhere else.
//
// Locks: the extended-attribute table has its own mutex, taken alone and never while the core is
// called; everything else is the core's to serialise.

#include <fuse.h>

#include <string>

// The callbacks, ready for LoopbackController.
const fuse_operations& LoopbackFS_Operations();

// Name of the extended attribute that a local-only file answers.
inline constexpr const char* kLocalOnlyXattr = "user.vantrell.local-only";
