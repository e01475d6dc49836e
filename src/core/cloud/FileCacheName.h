#pragma once
// Where a volume path lives in the local cache: "<home>/filesys_cache" followed by the path.
//
// The cache holds the user's files, and the names come from the catalogue and the service, so a
// name is taken only when it stays inside the cache folder: a component "." or "..", or a step
// through a symbolic link found below the cache folder, refuses the name before anything is
// created. Folders made on the way are private to the user (0700); files the cache creates are
// made 0600 by their creators (kCacheFileMode).
#include <sys/types.h>

#include "core/os/OS.h"

// Name of the cache folder below the home folder.
inline constexpr const char* kFileCacheFolder = "filesys_cache";
// Permission bits of the folders and files of the cache.
inline constexpr mode_t kCacheFolderMode = 0700;
inline constexpr mode_t kCacheFileMode = 0600;
// Last error of a refused name (the Win32 number for an invalid name).
inline constexpr DWORD ERROR_INVALID_NAME = 123;

// The cache name of a volume path (beginning with "/"). For a file its parent folders are
// created, for a folder the folder itself. Finder's metadata name ".DS_Store" is stored as
// "PDS_Store" (first occurrence) and every "|" becomes "+". Returns a new string
// (VTMem_Free it), or null with the last error set when the name is refused
// (ERROR_INVALID_NAME) or a folder cannot be made.
char* WOSGetFileCacheName(const char* path, BOOL isFolder);

// Gives an open file the cache's permission bits (the portable layer creates files 0666 less
// the umask). 1 on success.
BOOL WOSMakeCacheFilePrivate(HANDLE file);

// Opens a file of the cache as the portable CreateFile does, but never through a symbolic link
// and never anything but a regular file; a file opened for writing is made private. Null with
// the last error set (ERROR_INVALID_NAME for a link or a special file).
HANDLE WOSOpenCacheFile(const char* path, DWORD access, DWORD disposition);
