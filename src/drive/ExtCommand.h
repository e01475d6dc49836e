#pragma once
// The command channel of the file manager extension: looking up "<item>^^^<command>" in the
// drive runs the command on the item (the lookup itself answers "no such file").
#include <string>

// Runs the command in `volumePath` (the text after "^^^", case ignored). True when a command
// was recognised and its item exists.
bool HandleExtCmd(const std::string& volumePath);

// The service's pages for an item, opened with a web ticket: sharing it, and a file's versions.
std::string DriveSharePage(const std::string& path, bool folder);
std::string DriveVersionsPage(const std::string& path);
