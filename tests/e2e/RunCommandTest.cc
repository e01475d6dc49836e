// The program's main job as a user runs it: sign in to an access point, mount, work in the
// drive, then SIGTERM: the change reaches the service before the program exits, the drive is
// unmounted, and the terminal shows only the program's own lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/DevCloud.h"
#include "support/DriveMount.h"
#include "support/TempDir.h"

namespace {
using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(RunCommand, MountsWorksAndUnmountsOnSigterm) {
    VT_SKIP_WITHOUT_FUSE();
    vt::test::DevCloud cloud;
    ASSERT_TRUE(cloud.ok());
    vt::test::TempDir dir;
    const std::string home = dir / "home";
    const std::string mount = dir / "drive";
    const std::string out = dir / "out.txt";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("HOME", home.c_str(), 1);
        if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(127);
        execl(VT_APP_BIN, VT_APP_BIN, "--access-point", cloud.baseUrl().c_str(), "--user", "demo",
              "--password", "demo", "--mount", mount.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    bool mounted = false;
    for (int i = 0; i < 600 && !mounted; ++i) {
        std::this_thread::sleep_for(100ms);
        mounted = ReadAll(out).find("drive mounted at") != std::string::npos;
    }
    EXPECT_TRUE(mounted) << ReadAll(out);
    if (mounted) {
        std::ofstream(mount + "/report.txt") << "quarterly";
    }
    kill(child, SIGTERM);
    int status = -1;
    for (int i = 0; i < 1200; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) break;
        std::this_thread::sleep_for(100ms);
    }
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadAll(out);
    EXPECT_FALSE(IsFuseMountPoint(mount));
    EXPECT_EQ(cloud.FileContent("demo", "/report.txt").value_or("<missing>"), "quarterly");
    // Connection chatter of the lower layers stays off the terminal.
    EXPECT_EQ(ReadAll(out).find("Open conn"), std::string::npos) << ReadAll(out);
}

}  // namespace
