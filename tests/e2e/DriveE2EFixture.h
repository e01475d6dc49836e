#pragma once
// The drive through the kernel: the dev service, a signed-in client with its task processing,
// the drive mounted in a temporary folder, ordinary programs working on it, and the service's
// own view of the files checked through its test interface. Each test runs in its own process
// (one sign-in and mount per test).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/audit/VTAudit.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/LoopbackFS.h"
#include "drive/TaskHandlers.h"
#include "drive/VantAlert.h"
#include "support/DevCloud.h"
#include "support/DriveMount.h"
#include "support/TempDir.h"

namespace vt::e2e {
using vt::test::DevCloud;
using vt::test::MountedDrive;
using vt::test::TempDir;

constexpr const char* kAccount = "demo";
// Uploads run on the scheduler's passes after the last close: generous under a loaded machine.
constexpr auto kArrivalLimit = std::chrono::seconds(90);
constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr DWORD kTestStartDelayMs = 200;
constexpr DWORD kTestDispatchWaitMs = 1000;

void DropAlert(const char*, const char*) {}

class DriveE2E : public ::testing::Test {
protected:
    // The dev service's configuration for the suite (empty: the demo account).
    static inline std::string cloudConfig_;
    // Content the service holds before the client starts (as left by other devices).
    static inline std::function<bool(DevCloud&)> beforeSignIn_;

    static void SetUpTestSuite() {
        std::string why;
        if (!vt::test::FuseAvailable(&why)) {
            skipReason_ = "cannot mount: " + why;
            return;
        }
        home_ = new TempDir();
        setenv("HOME", home_->path().c_str(), 1);
        VTSystemInfo_Initialize("e2e");
        VTSettings_Initialize();
        VTAudit_Initialize();
        VantAlert_SetSink(DropAlert);
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
        WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 0);
        // The dispatcher's first look at the queues comes at once rather than after the
        // product's start-up delay: each test is a fresh start.
        VTTSTimings timings;
        timings.startDelayMs = kTestStartDelayMs;
        timings.dispatchWaitMs = kTestDispatchWaitMs;
        VTTS_SetTimings(&timings);
        cloud_ = new DevCloud(cloudConfig_);
        if (!cloud_->ok()) {
            setupError_ = "the dev service did not start";
            return;
        }
        if (beforeSignIn_ && !beforeSignIn_(*cloud_)) {
            setupError_ = "placing the service's content failed";
            return;
        }
        if (VTTS_Initialize() != 0) {
            setupError_ = "task databases";
            return;
        }
        VTTaskHandlers_Register();
        if (VTFileSys_Login(cloud_->baseUrl().c_str(), kAccount, kAccount) != 0) {
            setupError_ = "sign-in failed";
            return;
        }
        VTTS_StartTaskProcess();
        drive_ = new MountedDrive(LoopbackFS_Operations(), nullptr);
        if (drive_->error() != 0) {
            setupError_ = std::string("mount failed: ") + strerror(drive_->error());
            return;
        }
        VTTaskHandlers_SetDrive(&drive_->controller());
    }
    static void TearDownTestSuite() {
        VTTaskHandlers_SetDrive(nullptr);
        delete drive_;  // unmounts
        drive_ = nullptr;
        VTFileSys_Shutdown();
        delete cloud_;
        cloud_ = nullptr;
        delete home_;
        home_ = nullptr;
    }
    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        ASSERT_TRUE(setupError_.empty()) << setupError_;
    }

    static std::string Host(const std::string& volumePath) {
        return drive_->mountPoint() + volumePath;
    }
    static int Sh(const std::string& command) {
        const std::string full = "cd '" + drive_->mountPoint() + "' && " + command;
        return std::system(full.c_str());
    }
    static std::optional<std::string> Cloud(const std::string& path) {
        return cloud_->FileContent(kAccount, path);
    }
    static bool CloudHas(const std::string& path) {
        return cloud_->Stat(kAccount, path).contains("folder");
    }
    static bool Eventually(const std::function<bool()>& condition,
                           std::chrono::seconds limit = kArrivalLimit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(kPoll);
        }
        return condition();
    }
    // Waits until the cloud holds exactly `content` at `path`; the last content seen on failure.
    static ::testing::AssertionResult Arrives(const std::string& path, const std::string& content) {
        std::optional<std::string> seen;
        if (Eventually([&] {
                seen = Cloud(path);
                return seen && *seen == content;
            })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << path << " holds " << (seen ? "\"" + seen->substr(0, 80) + "\"" : "nothing")
               << " (" << (seen ? seen->size() : 0) << " bytes), want " << content.size()
               << " bytes";
    }
    static ::testing::AssertionResult Disappears(const std::string& path) {
        if (Eventually([&] { return !CloudHas(path); })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << path << " is still on the service";
    }
    static std::string ReadHost(const std::string& hostPath) {
        std::ifstream in(hostPath, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void WriteHost(const std::string& hostPath, const std::string& content) {
        std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
        out << content;
    }

    static inline TempDir* home_ = nullptr;
    static inline DevCloud* cloud_ = nullptr;
    static inline MountedDrive* drive_ = nullptr;
    static inline std::string skipReason_;
    static inline std::string setupError_;
};

inline std::string BinaryContent(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// The generated content the service stores for {"size": N}: byte i is (i*7+3) mod 251.
inline std::string ServiceGenerated(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + 3) % 251);
    return s;
}

}  // namespace vt::e2e
