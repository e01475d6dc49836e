#pragma once
// The client program run as a user runs it: its own HOME, its output in files, one subcommand
// run to its end, or the client itself signed in to the dev service with its drive mounted.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/DevCloud.h"
#include "support/DriveMount.h"
#include "support/TempDir.h"

extern char** environ;

namespace {
using namespace std::chrono_literals;
constexpr auto kStartLimit = 120s;
constexpr auto kPollStep = 50ms;
constexpr auto kCommandLimit = 180s;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The environment of a program run with its own HOME and no runtime folder, so that its
// control socket is "$HOME/vantrell/control" and tests running side by side never meet.
std::vector<std::string> EnvironmentFor(const std::string& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "HOME=", 5) == 0 || strncmp(*e, "XDG_RUNTIME_DIR=", 16) == 0) continue;
        env.emplace_back(*e);
    }
    env.push_back("HOME=" + home);
    return env;
}

// Starts the program with the arguments; its standard output and error go to the files.
// With a uid, the child runs as that user. Everything is prepared before the fork: the test
// process has threads.
pid_t Spawn(const std::string& home, std::vector<std::string> args, const std::string& out,
            const std::string& err, uid_t uid = static_cast<uid_t>(-1),
            gid_t gid = static_cast<gid_t>(-1)) {
    args.insert(args.begin(), VT_APP_BIN);
    std::vector<std::string> env = EnvironmentFor(home);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(nullFd, STDIN_FILENO);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        if (uid != static_cast<uid_t>(-1) && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(outFd);
    close(errFd);
    close(nullFd);
    return pid;
}

struct Cli {
    int exit = -1;
    std::string out, err;
};

class Home {
public:
    Home() {
        home_ = dir_ / "home";
        mkdir(home_.c_str(), 0700);
    }
    const std::string& path() const { return home_; }
    std::string socket() const { return home_ + "/vantrell/control"; }
    std::string operator/(const std::string& name) const { return dir_ / name; }

    // Runs one subcommand to its end.
    Cli Run(const std::vector<std::string>& args, uid_t uid = static_cast<uid_t>(-1),
            gid_t gid = static_cast<gid_t>(-1)) const {
        const std::string out = dir_ / ("cli-" + std::to_string(++runs_) + ".out");
        const std::string err = out + ".err";
        const pid_t pid = Spawn(home_, args, out, err, uid, gid);
        Cli r;
        int status = 0;
        // A command ends on its own; one that does not (a second client that mounted after
        // all) is stopped as a user would, and counts as failed.
        const auto until = std::chrono::steady_clock::now() + kCommandLimit;
        pid_t done = 0;
        while (pid > 0 && (done = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(kPollStep);
        }
        if (pid > 0 && done == 0) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
            r.err = "<did not end>";
            return r;
        }
        if (done == pid && WIFEXITED(status)) r.exit = WEXITSTATUS(status);
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        return r;
    }
    nlohmann::json Json(const std::vector<std::string>& args) const {
        std::vector<std::string> withJson = args;
        withJson.push_back("--json");
        const Cli r = Run(withJson);
        return nlohmann::json::parse(r.out, nullptr, false);
    }

private:
    vt::test::TempDir dir_;
    std::string home_;
    mutable int runs_ = 0;
};

// The client program signed in to the dev service with its drive mounted.
class RunningClient {
public:
    RunningClient(const vt::test::DevCloud& cloud, const Home& home, const std::string& mount)
        : mount_(mount), out_(home / "client.out"), err_(home / "client.err") {
        mkdir(mount.c_str(), 0700);
        pid_ = Spawn(home.path(),
                     {"--access-point", cloud.baseUrl(), "--user", "demo", "--password", "demo",
                      "--mount", mount},
                     out_, err_);
        const auto until = std::chrono::steady_clock::now() + kStartLimit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            if (ReadAll(out_).find("drive mounted at") != std::string::npos) {
                mounted_ = true;
                break;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(kPollStep);
        }
    }
    ~RunningClient() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            Wait(std::chrono::minutes(5));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (IsFuseMountPoint(mount_)) {
            std::system(("fusermount3 -u -z '" + mount_ + "' >/dev/null 2>&1").c_str());
        }
    }
    bool mounted() const { return mounted_; }
    std::string log() const { return ReadAll(out_) + ReadAll(err_); }
    // The exit status once the process has ended within the limit, else -1.
    int Wait(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(kPollStep);
        }
        return pid_ > 0 ? -1 : exit_;
    }

private:
    std::string mount_, out_, err_;
    pid_t pid_ = -1;
    int exit_ = -1;
    bool mounted_ = false;
};

}  // namespace
