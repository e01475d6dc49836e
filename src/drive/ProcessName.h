#pragma once
// Who is asking: the name of the process behind a file system request, and the tables of
// processes the drive treats specially (file browsers and previewers must not pull whole files
// from the cloud; virus scanners are kept out).

#include <sys/types.h>

#include <string>

// The last component of the process's executable, else its command name; empty when the
// process is gone.
std::string InternalGetCurrentProcessName(pid_t pid);
// The name of the caller of the current request; false outside a request (process id 0).
bool GetCurrentProcessName(std::string& name);

// File browsers and previewers: they get uncached content only when it is small or cached.
bool IsPreviewProcess(const std::string& name);
// Readers whose reads count as previews.
bool IsPreviewReader(const std::string& name);
// Virus scanners: refused with EACCES.
bool IsScannerProcess(const std::string& name);
// Background daemons whose opens are ignored.
bool IsIgnoredDaemon(const std::string& name);
// File browsers that ask for "._" companion files.
bool IsBrowserProcess(const std::string& name);

// Whether a process named `applicationName` (any process when empty) holds `fullPath` open.
bool FileIsStillOpen(const std::string& fileName, const std::string& applicationName,
                     const std::string& fullPath);
