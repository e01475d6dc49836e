/*
 * Runs the local dev service as a child process and learns its address from the first line it
 * prints. Start locates the program, makes a fresh temporary data folder, forks with the child's
 * standard output piped back, execs the service with port 0, and reads one announcement line. The
 * destructor stops and reaps the child.
 */
#include "app/DevCloudLauncher.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {
constexpr const char* kProgramEnv = "VANTRELL_DEVCLOUD";
constexpr const char* kProgramName = "vantrell-devcloud";
// The service announces itself with this line on standard output.
constexpr const char* kListeningPrefix = "vantrell-devcloud listening on ";

// A non-empty environment value wins; otherwise the path is three folders up from the running
// binary, which is taken from /proc/self/exe or, failing that, from argv0.
std::string FindProgram(const char* argv0) {
    if (const char* named = getenv(kProgramEnv); named && *named) return named;
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) self = std::filesystem::absolute(argv0 ? argv0 : "", ec);
    // <build>/src/app/vantrell -> <build>/tools/devcloud/vantrell-devcloud
    const auto candidate =
        self.parent_path().parent_path().parent_path() / "tools" / "devcloud" / kProgramName;
    return candidate.string();
}
}  // namespace

// Only a forked child (pid_ > 0) is signalled; waitpid reaps it so no zombie is left.
DevCloudLauncher::~DevCloudLauncher() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

bool DevCloudLauncher::Start(const char* argv0, std::string* error) {
    program_ = FindProgram(argv0);
    if (access(program_.c_str(), X_OK) != 0) {
        *error = program_ + " not found (build it, or name it in " + kProgramEnv + ")";
        return false;
    }
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vantrell-devcloud-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        *error = std::string("cannot make a data folder: ") + strerror(errno);
        return false;
    }
    dataDir_ = tmpl;

    int out[2];
    if (pipe(out) != 0) {
        *error = strerror(errno);
        return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
        *error = strerror(errno);
        return false;
    }
    // In the child, standard output becomes the pipe; if execl fails, _exit(127) ends it without
    // running the parent's cleanup.
    if (pid_ == 0) {
        // The service ends with the client.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(program_.c_str(), program_.c_str(), "--data", dataDir_.c_str(), "--port", "0",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Closing the parent's write end lets fgets see end of file if the child exits without
    // printing.
    close(out[1]);
    FILE* announce = fdopen(out[0], "r");
    char line[512] = {};
    const bool got = announce && fgets(line, sizeof line, announce) != nullptr;
    if (announce) fclose(announce);
    if (!got || strncmp(line, kListeningPrefix, strlen(kListeningPrefix)) != 0) {
        *error = "the dev service did not start";
        return false;
    }
    // The access point is whatever follows the prefix, with trailing CR/LF removed.
    accessPoint_ = line + strlen(kListeningPrefix);
    while (!accessPoint_.empty() && (accessPoint_.back() == '\n' || accessPoint_.back() == '\r')) {
        accessPoint_.pop_back();
    }
    return true;
}
