// The model-based file exerciser for a long run: `drive_exerciser [seed=1] [operations=100000]`
// on a freshly mounted drive backed by the dev service, then the service's copy of the file. On
// a failure it prints the seed and the operation log (add the seed to the exerciser's
// regression seeds in the test suite). Exit 0 when every step agreed, 77 when this machine
// cannot mount a drive, 1 otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "DriveExerciser.h"
#include "core/audit/VTAudit.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/LoopbackController.h"
#include "drive/LoopbackFS.h"
#include "drive/TaskHandlers.h"
#include "drive/VantAlert.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"

namespace {
constexpr const char* kAccount = "demo";
// Returned instead of 1, so a machine that cannot mount is told apart from a run that disagreed.
constexpr int kSkipped = 77;
constexpr auto kUploadLimit = std::chrono::minutes(5);
// The wait for the service copy is bounded: at 100 ms per poll, five minutes allows about 3000
// looks before the final check.
constexpr auto kPoll = std::chrono::milliseconds(100);
// Alerts raised during the run are discarded here, so nothing waits on them or shows them.
void DropAlert(const char*, const char*) {}
}  // namespace

int main(int argc, char** argv) {
    // A seed that is not a number parses as 0 and is still used. An operation count that is not a
    // number parses as 0 and is refused below.
    const uint64_t seed = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1;
    const int operations = argc > 2 ? atoi(argv[2]) : 100000;
    if (operations <= 0) {
        fprintf(stderr, "usage: %s [seed] [operations]\n", argv[0]);
        return 1;
    }
    // Both the device node and the fusermount3 helper are required. Without either, the mount
    // could not work, so the run is skipped.
    if (access("/dev/fuse", R_OK | W_OK) != 0 ||
        std::system("command -v fusermount3 >/dev/null 2>&1") != 0) {
        printf("skipped: this machine cannot mount a drive (/dev/fuse or fusermount3 missing)\n");
        return kSkipped;
    }
    vt::test::TempDir home;
    // HOME must point at the throwaway directory before the initialisers below run, so that
    // settings, databases and the mount point all live there.
    setenv("HOME", home.path().c_str(), 1);
    setenv("VANTRELL_SHM_KEY", "private", 1);
    VTSystemInfo_Initialize("drive-exerciser");
    VTSettings_Initialize();
    VTAudit_Initialize();
    VantAlert_SetSink(DropAlert);
    WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
    WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 0);
    vt::test::DevCloud cloud;
    // The dev service is checked first; if it failed to start, the short-circuit means the task
    // databases are never initialised.
    if (!cloud.ok() || VTTS_Initialize() != 0) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    VTTaskHandlers_Register();
    // The account name serves as both user and password.
    if (VTFileSys_Login(cloud.baseUrl().c_str(), kAccount, kAccount) != 0) {
        fprintf(stderr, "sign-in failed\n");
        return 1;
    }
    VTTS_StartTaskProcess();
    auto drive = std::make_unique<LoopbackController>(LoopbackFS_Operations(), nullptr);
    const std::string mount = home.path() + "/drive";
    // Mount returns an errno value, which is why strerror can describe it.
    if (const int rc = drive->Mount(mount, {"fsname=vt-bench", "subtype=vantrell", "auto_unmount"});
        rc != 0) {
        fprintf(stderr, "mount failed: %s\n", strerror(rc));
        return 1;
    }
    // The task handlers get the drive only once the mount has succeeded. They lose it again before
    // unmount, so no task touches a drive that is gone.
    VTTaskHandlers_SetDrive(drive.get());
    const std::string folder = "/fsx";
    mkdir((mount + folder).c_str(), 0755);
    vt::test::TempDir reference;
    const auto start = std::chrono::steady_clock::now();
    std::string failure;
    bool ok;
    {
        // The exerciser lives in this block, so it is destroyed before the drive is unmounted. It
        // works on the mounted folder, knows the folder's path on the service, and keeps its model
        // in the reference directory.
        vt::e2e::DriveExerciser exerciser(mount + folder, folder, reference.path(), seed);
        ok = exerciser.Run(operations, &failure);
        // The clock started before the exerciser was built, so the time includes construction as
        // well as the operations.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        printf("seed %llu: %d operations in %.1f s (%.0f/s)%s\n",
               static_cast<unsigned long long>(seed), operations, seconds,
               operations / seconds, ok ? "" : ", FAILED");
        if (ok) {
            // The service copy is checked only after the local run agreed. The first callback
            // reads a path's content from the service; the second polls a readiness test until it
            // holds or the upload limit passes.
            ok = exerciser.CheckCloud(
                [&](const std::string& path) { return cloud.FileContent(kAccount, path); },
                [&](const std::function<bool()>& done) {
                    const auto deadline = std::chrono::steady_clock::now() + kUploadLimit;
                    while (std::chrono::steady_clock::now() < deadline) {
                        if (done()) return true;
                        std::this_thread::sleep_for(kPoll);
                    }
                    // One last look after the deadline, so a completion at the limit still counts.
                    return done();
                },
                &failure);
            printf("service copy: %s\n", ok ? "agrees" : "DIFFERS");
        }
    }
    // The failure text, which holds the seed and the operation log, goes to stdout along with the
    // summary lines.
    if (!ok) fprintf(stdout, "%s", failure.c_str());
    VTTaskHandlers_SetDrive(nullptr);
    drive->Unmount();
    drive.reset();
    VTFileSys_Shutdown();
    return ok ? 0 : 1;
}
