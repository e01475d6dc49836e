#pragma once
// The subcommands of the program that talk to the running client through its control socket
// ("vantrell status", "vantrell tasks", ...): each sends one request, prints the answer for a
// person (or, with --json, as it came) and exits 0 on success, 1 when the client answered with
// a failure, 2 when no client is running (or the command line is wrong).
#include <string>

#include "app/ControlJson.h"

constexpr int kControlExitOk = 0;
constexpr int kControlExitFailed = 1;
constexpr int kControlExitNoClient = 2;

// True when the word names a subcommand.
bool IsControlCommand(const std::string& word);
// Runs the subcommand in argv[1] with its arguments; returns the exit status.
int RunControlCommand(int argc, char** argv);
// Prints the usage of the subcommands.
void ControlUsage();

// The readable status: the lines "vantrell status" prints for a status answer.
std::string ControlStatusText(const ControlJson& status);
// What the sync line says, as the status window words it.
std::string ControlSyncText(const ControlJson& status);

// Asks a running client of this user for its mount point; empty when none answers.
std::string RunningClientMountPoint();
// Asks the running client with that mount point to list the drive's top folder afresh (which
// takes up attached folders added or removed meanwhile). False when it did not.
bool AskRunningClientToRelist(const std::string& mountPoint);
