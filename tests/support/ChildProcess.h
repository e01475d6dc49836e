#pragma once
// Starting and stopping the helper processes of the tests (the dev service, the storage peers).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

// Starts args[0] (looked up in PATH unless it holds a "/") with its standard output on a pipe
// whose read end goes to *readFd. The child ends with the test process, even a killed one.
// Returns the child's id, or -1.
inline pid_t SpawnWithPipe(std::vector<std::string> args, int* readFd) {
    *readFd = -1;
    int fds[2];
    if (pipe(fds) != 0) return -1;
    // The argument vector is built before the fork: the child of a process with running
    // threads may only make async-signal-safe calls, and an allocation there can hang on a
    // lock another thread held at the fork.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    *readFd = fds[0];
    return pid;
}

// Stops a child: SIGTERM, then SIGKILL when it has not ended within timeoutMs. pid becomes -1.
inline void StopChild(pid_t& pid, int timeoutMs) {
    constexpr int kStepMs = 20;
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < timeoutMs; waited += kStepMs) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace vt::test
