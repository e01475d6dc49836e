// The client killed with SIGKILL while uploads wait: the next start finds no dead mount, and
// every change made before the kill reaches the service after the restart, once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "support/DevCloud.h"
#include "support/DriveMount.h"
#include "support/TempDir.h"

namespace {
using namespace std::chrono_literals;

constexpr int kWaitSteps = 1200;  // of 100 ms
constexpr auto kStep = 100ms;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Client {
public:
    Client(const vt::test::DevCloud& cloud, std::string home, std::string mount, std::string out)
        : home_(std::move(home)), mount_(std::move(mount)), out_(std::move(out)) {
        const std::string access = cloud.baseUrl();
        // Everything the child needs is made before the fork.
        std::vector<std::string> args = {VT_APP_BIN, "--access-point", access, "--user", "demo",
                                         "--password", "demo", "--mount", mount_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string homeVar = "HOME=" + home_;
        std::vector<char*> envp = {const_cast<char*>(homeVar.c_str()),
                                   const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"),
                                   const_cast<char*>("VANTRELL_SHM_KEY=private"), nullptr};
        const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fd, STDOUT_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(fd);
    }
    ~Client() {
        if (pid_ > 0) Kill(SIGKILL);
    }
    bool WaitMounted() {
        for (int i = 0; i < kWaitSteps; ++i) {
            if (ReadAll(out_).find("drive mounted at") != std::string::npos) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(kStep);
        }
        return false;
    }
    // Sends `sig` and waits for the exit; the exit status.
    int Kill(int sig) {
        kill(pid_, sig);
        int status = -1;
        for (int i = 0; i < kWaitSteps; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) break;
            std::this_thread::sleep_for(kStep);
        }
        if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return status;
    }
    std::string Output() const { return ReadAll(out_); }

private:
    std::string home_, mount_, out_;
    pid_t pid_ = -1;
};

// Upload sessions the service granted, by path (as the header carries it).
std::map<std::string, int> UploadSessions(const vt::test::DevCloud& cloud) {
    std::map<std::string, int> count;
    for (const auto& r : cloud.Requests()) {
        if (r.value("method", "") != "PUT" ||
            r.value("path", "").find("jsonsession") == std::string::npos ||
            r.value("status", 0) != 200) {
            continue;
        }
        for (const auto& [name, value] : r["headers"].items()) {
            if (strcasecmp(name.c_str(), "x-vant-altpath") == 0) ++count[value.get<std::string>()];
        }
    }
    return count;
}

TEST(DriveCrash, KilledClientLeavesNoDeadMountAndUploadsEverythingOnceAfterRestart) {
    VT_SKIP_WITHOUT_FUSE();
    vt::test::DevCloud cloud;
    ASSERT_TRUE(cloud.ok());
    vt::test::TempDir dir;
    const std::string home = dir / "home";
    const std::string mount = dir / "drive";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);

    const std::map<std::string, std::string> files = {
        {"/a.txt", "first change"}, {"/b.txt", "second change"}, {"/held.txt", "kept open"}};
    {
        Client client(cloud, home, mount, dir / "out1.txt");
        ASSERT_TRUE(client.WaitMounted()) << client.Output();
        // Uploads hang: nothing queued now can complete before the kill.
        ASSERT_TRUE(cloud.Fault("/upload", "stall", 1000));
        ASSERT_TRUE(cloud.Fault("/filesvr", "stall", 1000));
        for (const auto& [path, content] : files) {
            if (path == "/held.txt") continue;
            std::ofstream(mount + path) << content;
        }
        // Written and flushed, but still open when the client dies: never closed, so never
        // handed to the upload queue.
        const int held = open((mount + "/held.txt").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(held, 0);
        ASSERT_EQ(write(held, "kept open", 9), 9);
        ASSERT_EQ(fsync(held), 0);
        std::this_thread::sleep_for(1s);
        const int status = client.Kill(SIGKILL);
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        close(held);
    }
    cloud.ClearFaults();
    for (const auto& [path, content] : files) {
        EXPECT_FALSE(cloud.FileContent("demo", path).has_value()) << path << " arrived too early";
    }
    cloud.ClearRequests();

    Client again(cloud, home, mount, dir / "out2.txt");
    ASSERT_TRUE(again.WaitMounted()) << again.Output();
    // The drive is live at the same place: no "Transport endpoint is not connected".
    struct stat st {};
    EXPECT_EQ(stat(mount.c_str(), &st), 0) << strerror(errno);
    for (const auto& [path, content] : files) {
        bool arrived = false;
        for (int i = 0; i < kWaitSteps && !arrived; ++i) {
            arrived = cloud.FileContent("demo", path).value_or("") == content;
            if (!arrived) std::this_thread::sleep_for(kStep);
        }
        EXPECT_TRUE(arrived) << path;
        EXPECT_EQ(ReadAll(mount + path), content) << path;
    }
    // Nothing goes twice: give a second upload time to show up, then count.
    std::this_thread::sleep_for(5s);
    const std::map<std::string, int> sessions = UploadSessions(cloud);
    for (const auto& [path, content] : files) {
        std::string header;
        for (char c : path.substr(1)) header += c == '.' ? std::string("%2e") : std::string(1, c);
        const auto it = sessions.find(header);
        EXPECT_EQ(it == sessions.end() ? 0 : it->second, 1)
            << path << " among " << ::testing::PrintToString(sessions) << " of "
            << cloud.Requests().size() << " requests";
    }
    const int status = again.Kill(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << again.Output();
    EXPECT_FALSE(IsFuseMountPoint(mount));
}

}  // namespace

namespace {

// The host id this client sends with its signed-in calls.
std::string ClientHostId(const vt::test::DevCloud& cloud) {
    for (const auto& r : cloud.Requests()) {
        for (const auto& [name, value] : r["headers"].items()) {
            if (strcasecmp(name.c_str(), "x-vant-hostid") == 0) return value.get<std::string>();
        }
    }
    return "";
}

size_t RequestsEndingWith(const vt::test::DevCloud& cloud, const std::string& suffix) {
    return cloud.RequestsTo(suffix).size();
}

// Polls the service (bounded) until `done` holds.
template <class F>
bool Until(F done) {
    for (int i = 0; i < kWaitSteps; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(kStep);
    }
    return done();
}

// Ctrl-C or SIGTERM while the service holds the command poll and an upload is stalled: the
// client unmounts and exits within seconds (not when the held exchanges end, minutes later),
// and the stalled upload stays queued: the next start sends it.
TEST(DriveStop, StopEndsWithinSecondsWhileAPollIsHeldAndATransferStalls) {
    VT_SKIP_WITHOUT_FUSE();
    vt::test::DevCloud cloud;
    ASSERT_TRUE(cloud.ok());
    // Polls come every second once the first one has been answered; the command poll is held
    // for ten minutes when there is no command.
    ASSERT_TRUE(cloud.Settings({{"pollingInterval", 1000}, {"nodeHoldMs", 600000}}));
    vt::test::TempDir dir;
    const std::string home = dir / "home";
    const std::string mount = dir / "drive";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const std::string content(1 << 20, 'q');
    {
        Client client(cloud, home, mount, dir / "out1.txt");
        ASSERT_TRUE(client.WaitMounted()) << client.Output();
        ASSERT_TRUE(cloud.Fault("/upload", "stall", 1000));
        std::ofstream(mount + "/stalled.bin") << content;
        // The upload has its session and is sending into the stall.
        ASSERT_TRUE(Until([&] {
            for (const auto& r : cloud.Requests()) {
                if (r.value("method", "") == "PUT" &&
                    r.value("path", "").find("jsonsession") != std::string::npos &&
                    r.value("status", 0) == 200) {
                    return true;
                }
            }
            return false;
        }));
        // The dashboard opens the command channel; once the status poll has carried that, the
        // channel's poll is held by the service.
        ASSERT_TRUE(Until([&] { return RequestsEndingWith(cloud, "pollsysstatus") > 0; }));
        const std::string host = ClientHostId(cloud);
        ASSERT_FALSE(host.empty());
        nlohmann::json open = {
            {"user", "demo"},
            {"FileChanges",
             {{{"ResolvedFileName", host}, {"ChangeId", "1"}, {"ResolvedUserId", "x"},
               {"UserEmail", "admin%40example.com"}, {"Action", "cmdchannel"}, {"Trace", ""}}}}};
        ASSERT_TRUE(cloud.Call("POST", "changes", open).value("ok", false));
        const size_t pollsBefore = RequestsEndingWith(cloud, "pollsysstatus");
        ASSERT_TRUE(
            Until([&] { return RequestsEndingWith(cloud, "pollsysstatus") >= pollsBefore + 2; }));

        const auto start = std::chrono::steady_clock::now();
        const int status = client.Kill(SIGTERM);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
        std::printf("stop took %lld ms\n", static_cast<long long>(took));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << client.Output();
        // A few seconds: the drain's idle limit, cutting what is in flight, the threads'
        // ends; generous for a loaded machine, and far below the held exchanges' minutes.
        EXPECT_LT(took, 20000) << client.Output();
        EXPECT_FALSE(IsFuseMountPoint(mount));
        EXPECT_NE(client.Output().find("still queued"), std::string::npos) << client.Output();
        // An orderly end: the core's threads ended once the held exchanges were cut, without
        // the watchdog that ends a process whose threads hang.
        EXPECT_NE(client.Output().find("unmounted "), std::string::npos) << client.Output();
    }
    EXPECT_FALSE(cloud.FileContent("demo", "/stalled.bin").has_value());
    cloud.ClearFaults();

    // The queued upload was handed over: the next start sends it.
    Client again(cloud, home, mount, dir / "out2.txt");
    ASSERT_TRUE(again.WaitMounted()) << again.Output();
    EXPECT_TRUE(Until(
        [&] { return cloud.FileContent("demo", "/stalled.bin").value_or("") == content; }));
    const int status = again.Kill(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << again.Output();
}

}  // namespace
