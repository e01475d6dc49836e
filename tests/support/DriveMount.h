#pragma once
// Mounts a drive in a temporary folder for one test and always unmounts it again, lazily when a
// descriptor still holds it, before the folder is removed. A test that cannot mount (no
// /dev/fuse) must say so: call SkipWithoutFuse() first, which reports the test as skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "drive/LoopbackController.h"
#include "support/TempDir.h"

namespace vt::test {

// True when this machine can mount a drive; otherwise `why` says what is missing.
inline bool FuseAvailable(std::string* why) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        if (why) *why = "/dev/fuse is missing or not usable by this user";
        return false;
    }
    if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0) {
        if (why) *why = "fusermount3 is not installed";
        return false;
    }
    return true;
}

#define VT_SKIP_WITHOUT_FUSE()                                                           \
    do {                                                                                 \
        std::string why_;                                                                \
        if (!::vt::test::FuseAvailable(&why_)) GTEST_SKIP() << "cannot mount: " << why_; \
    } while (0)

class MountedDrive {
public:
    MountedDrive(const fuse_operations& ops, void* userData,
                 std::vector<std::string> options = {"fsname=vt-test", "subtype=vantrell",
                                                     "auto_unmount"})
        : controller_(std::make_unique<LoopbackController>(ops, userData)) {
        error_ = controller_->Mount(mountPoint(), options);
    }
    ~MountedDrive() { Unmount(); }
    MountedDrive(const MountedDrive&) = delete;
    MountedDrive& operator=(const MountedDrive&) = delete;

    // 0 once mounted, else the errno of the mount.
    int error() const { return error_; }
    std::string mountPoint() const { return dir_ / "drive"; }
    std::string operator/(const std::string& name) const { return mountPoint() + "/" + name; }
    LoopbackController& controller() { return *controller_; }

    void Unmount() {
        if (!controller_) return;
        controller_->Unmount();
        controller_.reset();
        // Whatever happened above, nothing may stay mounted inside the folder about to go.
        if (IsFuseMountPoint(mountPoint())) {
            std::string cmd = "fusermount3 -u -z '" + mountPoint() + "' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "drive left mounted";
        }
    }

private:
    TempDir dir_;
    std::unique_ptr<LoopbackController> controller_;
    int error_ = 0;
};

}  // namespace vt::test
