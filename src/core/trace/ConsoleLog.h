#pragma once
// The console log: what lower layers print on standard output (a line for every request) goes to
// a file in the client's folder that stays bounded for the life of the installation. When the
// file would grow past its limit it becomes "<name>.1", replacing the one kept before, and a new
// file is started, so at most two files of about the limit each exist. Both are the user's alone.
#include <cstddef>
#include <cstdio>

// Where the file is started afresh.
constexpr size_t VT_CONSOLE_LOG_LIMIT = size_t{4} << 20;
// The one older file kept: the log's name with this appended.
constexpr const char* VT_CONSOLE_LOG_OLD_SUFFIX = ".1";

// A line-buffered stream appending to `path` that is started afresh once `limit` bytes would be
// passed (a file written by an earlier run counts). Null when the file cannot be opened. fclose
// ends it.
FILE* VTConsoleLog_Open(const char* path, size_t limit);

// Makes standard output such a log at `path`, descriptor 1 included, so that programs started
// from here write there too. False (standard output unchanged) when the file cannot be opened.
bool VTConsoleLog_TakeStdout(const char* path, size_t limit);
