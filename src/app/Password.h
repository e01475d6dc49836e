#pragma once
// Ways to hand the program a password that other users cannot read in the process list.
#include <optional>
#include <string>

// The environment variable that may carry the password.
inline constexpr const char* kPasswordVariable = "VANTRELL_PASSWORD";

// One line from standard input. On a terminal `prompt` is shown on the terminal and the typing
// is not echoed. Nothing (and `error` says why) when there is no line.
std::optional<std::string> ReadPasswordFromStdin(const std::string& prompt, std::string* error);
// Everything up to the first line break or the end of descriptor `fd`, which is closed after.
std::optional<std::string> ReadPasswordFromFd(int fd, std::string* error);
// The value of `name`, removed from the environment (and its text overwritten) so that no
// program started later inherits it. Nothing when it is not set.
std::optional<std::string> TakePasswordFromEnvironment(const char* name);
