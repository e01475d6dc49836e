#pragma once
// Running helper programs (fusermount3, notify-send, xdg-open) with their output discarded.
#include <string>
#include <vector>

// Runs `argv` and waits for it; its exit status, or -1 when it did not run.
int DriveRunQuiet(const std::vector<std::string>& argv);
// Starts `argv` without waiting (a detached thread reaps it). False when it could not start.
bool DriveSpawnDetached(const std::vector<std::string>& argv);
