/*
 * Starts helper programs through posix_spawnp, which looks argv[0] up in PATH, with standard
 * output and error on /dev/null and input and environment inherited. One runner waits for the exit
 * status; the other leaves reaping to a detached thread.
 */
#include "drive/Spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace {
// Starts `argv` with standard output and error on /dev/null; the child's id, or -1.
pid_t Start(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    // The pointers borrow argv's strings, which outlive the spawn call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}
}  // namespace

int DriveRunQuiet(const std::vector<std::string>& argv) {
    const pid_t pid = Start(argv);
    if (pid < 0) return -1;
    int status = 0;
    // A wait cut short by a signal is retried; a child killed by a signal reports -1, like one
    // that never ran.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool DriveSpawnDetached(const std::vector<std::string>& argv) {
    const pid_t pid = Start(argv);
    if (pid < 0) return false;
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return true;
}
