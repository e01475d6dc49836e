// The program as a user (and an attacker on the same machine) sees it: the password never shows
// in the process list, whichever way it is given; the stored sign-in keeps the token only; an
// access point that would send the password in clear is refused before anything is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drive/LoopbackController.h"
#include "support/DevCloud.h"
#include "support/DriveMount.h"
#include "support/TempDir.h"

namespace {
using namespace std::chrono_literals;

constexpr const char* kPassword = "Quartz-7-lantern";
constexpr const char* kConfig =
    R"({"accounts": [{"user": "ann", "password": "Quartz-7-lantern"}]})";
constexpr int kPasswordFd = 7;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One run of the program with its own home and configuration folders.
class Program {
public:
    // `stdinText`: what standard input holds (a pipe; never a terminal). `fdText`: when set,
    // descriptor kPasswordFd holds it. `env`: extra "NAME=value" entries.
    Program(std::vector<std::string> args, const std::string& stdinText,
            const std::string* fdText = nullptr, std::vector<std::string> env = {})
        : out_(dir_ / "out.txt"), err_(dir_ / "err.txt") {
        mkdir((dir_ / "home").c_str(), 0700);
        env.push_back("HOME=" + dir_ / "home");
        env.push_back("XDG_CONFIG_HOME=" + dir_ / "config");
        env.push_back("VANTRELL_SHM_KEY=private");
        env.push_back("PATH=/usr/bin:/bin");
        args.insert(args.begin(), VT_APP_BIN);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int in = Pipe(stdinText);
        const int fd = fdText != nullptr ? Pipe(*fdText) : -1;
        const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            if (fd >= 0) dup2(fd, kPasswordFd);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        for (int f : {in, fd, out, err}) {
            if (f >= 0) close(f);
        }
    }
    ~Program() {
        Stop();
        // A run that failed half-way must not leave its drive behind.
        if (IsFuseMountPoint(mountPoint())) {
            std::system(("fusermount3 -u -z '" + mountPoint() + "'").c_str());
        }
    }

    std::string mountPoint() const { return dir_ / "drive"; }
    std::string home() const { return dir_ / "home"; }
    std::string loginFile() const { return dir_ / "config/vantrell/login"; }
    std::string out() const { return ReadAll(out_); }
    std::string err() const { return ReadAll(err_); }
    pid_t pid() const { return pid_; }

    // Waits for the drive to be mounted (or the program to end); true when mounted.
    bool WaitMounted() {
        for (int i = 0; i < 600; ++i) {
            if (out().find("drive mounted at") != std::string::npos) return true;
            if (Ended()) return false;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Waits for the end; the exit status, or -1 when it had to be killed.
    int Wait() {
        for (int i = 0; i < 1200 && !Ended(); ++i) std::this_thread::sleep_for(100ms);
        if (!Ended()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            ended_ = true;
            return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    int Stop() {
        if (!ended_ && pid_ > 0) kill(pid_, SIGTERM);
        return Wait();
    }
    // What every local user can read of the process.
    std::string ProcFile(const char* name) const {
        std::string text = ReadAll("/proc/" + std::to_string(pid_) + "/" + name);
        for (char& c : text) {
            if (c == '\0') c = ' ';
        }
        return text;
    }

private:
    static int Pipe(const std::string& text) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        if (!text.empty() && write(fds[1], text.data(), text.size()) < 0) {
            close(fds[0]);
            close(fds[1]);
            return -1;
        }
        close(fds[1]);
        return fds[0];
    }
    bool Ended() {
        if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        return ended_;
    }

    vt::test::TempDir dir_;
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

TEST(ProgramSecurity, PasswordNeverShowsInTheProcessListAndIsNeverStored) {
    VT_SKIP_WITHOUT_FUSE();
    vt::test::DevCloud cloud(kConfig);
    ASSERT_TRUE(cloud.ok());
    const std::string passwordLine = std::string(kPassword) + "\n";
    const struct {
        const char* how;
        std::vector<std::string> args;
        std::string stdinText;
        bool viaFd;
        std::vector<std::string> env;
    } cases[] = {
        {"--password", {"--password", kPassword}, "", false, {}},
        {"--password-stdin", {"--password-stdin"}, passwordLine, false, {}},
        {"--password-fd", {"--password-fd", std::to_string(kPasswordFd)}, "", true, {}},
        {"VANTRELL_PASSWORD", {}, "", false, {std::string("VANTRELL_PASSWORD=") + kPassword}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        vt::test::TempDir place;
        std::vector<std::string> args = {"--access-point", cloud.baseUrl(), "--user", "ann"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--mount");
        args.push_back(place / "drive");
        Program run(args, c.stdinText, c.viaFd ? &passwordLine : nullptr, c.env);
        ASSERT_TRUE(run.WaitMounted()) << run.out() << run.err();
        const std::string cmdline = run.ProcFile("cmdline");
        EXPECT_NE(cmdline.find("--user ann"), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find(kPassword), std::string::npos) << cmdline;
        EXPECT_EQ(run.ProcFile("environ").find(kPassword), std::string::npos);
        // The stored sign-in holds the token the service gave, not the password.
        const std::string stored = ReadAll(run.loginFile());
        EXPECT_NE(stored.find("VantrellCloudToken="), std::string::npos) << stored;
        EXPECT_EQ(stored.find(kPassword), std::string::npos) << stored;
        EXPECT_EQ(stored.find("VantrellCloudPassword"), std::string::npos) << stored;
        EXPECT_EQ(run.Stop(), 0) << run.out() << run.err();
    }
}

TEST(ProgramSecurity, WithoutAPasswordOrWithAnUnsafeAccessPointNothingIsSent) {
    vt::test::DevCloud cloud(kConfig);
    ASSERT_TRUE(cloud.ok());
    const std::string port = std::to_string(cloud.port());
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        // No password anywhere and no terminal to ask on.
        {{"--access-point", cloud.baseUrl(), "--user", "ann"}, "--password-stdin"},
        {{"--access-point", "https//127.0.0.1:" + port, "--user", "ann", "--password", kPassword},
         "refused"},
        {{"--access-point", "127.0.0.1:" + port, "--user", "ann", "--password", kPassword},
         "refused"},
        {{"--access-point", "http://ann:" + std::string(kPassword) + "@127.0.0.1:" + port, "--user",
          "ann", "--password-stdin"},
         "refused"},
    };
    for (const auto& c : cases) {
        Program run(c.args, std::string(kPassword) + "\n");
        EXPECT_EQ(run.Wait(), 1) << run.out() << run.err();
        EXPECT_NE(run.err().find(c.says), std::string::npos) << run.err();
    }
    EXPECT_EQ(cloud.Requests().size(), 0u) << cloud.Requests().dump();
}

// A file an older version wrote (password next to the token) still signs in once, by the
// password when its token is refused, and is rewritten with the new token alone. When that
// token is refused later, the program says how to sign in again instead of guessing.
TEST(ProgramSecurity, StoredSignInKeepsOnlyTheToken) {
    VT_SKIP_WITHOUT_FUSE();
    vt::test::DevCloud cloud(kConfig);
    ASSERT_TRUE(cloud.ok());
    vt::test::TempDir place;
    const std::string config = place / "config";
    const std::string login = config + "/vantrell/login";
    ASSERT_TRUE(std::filesystem::create_directories(config + "/vantrell"));
    std::ofstream(login) << "VantrellCloudAccessPoint=" << cloud.baseUrl()
                         << "\nVantrellCloudPassword=" << kPassword
                         << "\nVantrellCloudToken=not-a-token-any-more"
                         << "\nVantrellCloudUserName=ann\n";
    chmod(login.c_str(), 0600);
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config};
    {
        Program run({"--stored", "--mount", place / "drive"}, "", nullptr, env);
        ASSERT_TRUE(run.WaitMounted()) << run.out() << run.err();
        EXPECT_EQ(run.Stop(), 0) << run.err();
    }
    const std::string stored = ReadAll(login);
    EXPECT_EQ(stored.find(kPassword), std::string::npos) << stored;
    EXPECT_EQ(stored.find("not-a-token-any-more"), std::string::npos) << stored;
    EXPECT_NE(stored.find("VantrellCloudToken="), std::string::npos) << stored;

    // The new token works on its own.
    {
        Program run({"--stored", "--mount", place / "drive"}, "", nullptr, env);
        ASSERT_TRUE(run.WaitMounted()) << run.out() << run.err();
        EXPECT_EQ(run.Stop(), 0) << run.err();
    }
    // Refused, with no password and no terminal: a clear message, no mount.
    ASSERT_TRUE(cloud.ExpireTokens());
    Program run({"--stored", "--mount", place / "drive"}, "", nullptr, env);
    EXPECT_EQ(run.Wait(), 1) << run.out();
    EXPECT_NE(run.err().find("sign in again"), std::string::npos) << run.err();
    EXPECT_FALSE(IsFuseMountPoint(place / "drive"));
}

// On a terminal the program asks for the password itself and does not echo it.
TEST(ProgramSecurity, AsksForThePasswordOnATerminalWithoutEcho) {
    VT_SKIP_WITHOUT_FUSE();
    vt::test::DevCloud cloud(kConfig);
    ASSERT_TRUE(cloud.ok());
    vt::test::TempDir place;
    ASSERT_EQ(mkdir((place / "home").c_str(), 0700), 0);
    std::vector<std::string> args = {VT_APP_BIN, "--access-point", cloud.baseUrl(), "--user",
                                     "ann",      "--mount",        place / "drive"};
    std::vector<std::string> env = {"HOME=" + place / "home", "XDG_CONFIG_HOME=" + place / "cfg",
                                    "VANTRELL_SHM_KEY=private", "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Everything the terminal shows, until `want` appears (or 60 s pass).
    std::string screen;
    const auto readUntil = [&](const std::string& want) {
        for (int i = 0; i < 600 && screen.find(want) == std::string::npos; ++i) {
            pollfd p{terminal, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = read(terminal, buf, sizeof buf);
            if (n <= 0) break;
            screen.append(buf, static_cast<size_t>(n));
        }
        return screen.find(want) != std::string::npos;
    };
    EXPECT_TRUE(readUntil("password for ann: ")) << screen;
    const std::string typed = std::string(kPassword) + "\n";
    ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_TRUE(readUntil("drive mounted at")) << screen;
    EXPECT_EQ(screen.find(kPassword), std::string::npos) << "the password was echoed: " << screen;
    kill(pid, SIGTERM);
    readUntil("unmounted");
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_FALSE(IsFuseMountPoint(place / "drive"));
}

}  // namespace
