#include "app/DriveSession.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "app/StatusLine.h"
#include "core/attached/DropFolder.h"
#include "core/cloud/ClientStrings.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/ChangeHandlers.h"
#include "core/filesys/VTFileSys.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/ConsoleLog.h"
#include "core/trace/Trace.h"
#include "drive/DidMount.h"
#include "drive/LeftDirtyUploads.h"
#include "drive/LoginInfo.h"
#include "drive/LoopbackController.h"
#include "drive/LoopbackFS.h"
#include "drive/TaskHandlers.h"
#include "drive/VantAlert.h"

namespace {
constexpr long kSignalPollMs = 500;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr unsigned int kRootListTimeoutSec = 30;
constexpr long kNsPerMs = 1000000;
// How long an exit waits for queued uploads to be handed to the service: as long as upload
// bytes keep moving, up to the limit; an upload that moves nothing for the idle limit (a stalled transfer,
// a service that holds its answer) does not hold the exit, and queued work that has not
// started within the start limit (the scheduler begins a little after sign-in) neither. What
// is not sent stays queued for the next start.
constexpr auto kUploadDrainLimit = std::chrono::minutes(10);
constexpr auto kUploadDrainIdleLimit = std::chrono::seconds(5);
constexpr auto kUploadDrainStartLimit = std::chrono::seconds(20);
constexpr auto kUploadDrainPoll = std::chrono::milliseconds(100);
// The core's threads get this long to end once every exchange has been cut; then the process
// ends without them (the queue and the catalogue are in their databases already).
constexpr auto kShutdownLimit = std::chrono::seconds(10);

struct QueueCounts {
    unsigned pending = 0;
    unsigned running = 0;
    unsigned left() const { return pending + running; }
};

// Sub-tasks of the default task not yet done (pending or running).
QueueCounts PendingUploads() {
    DWORD state = 0, ignored = 0, total = 0, pending = 0, running = 0, failed = 0, done = 0;
    if (!VTTS_GetDefaultTaskStateEx(&state, &ignored, &total, &pending, &running, &failed, &done)) {
        return {};
    }
    return {pending, running};
}

// Gives queued uploads their chance to reach the service before exit; a stop signal that comes
// meanwhile ends the wait at once.
void DrainUploads(FILE* out, const sigset_t* stopSignals) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kUploadDrainLimit;
    auto lastMove = Clock::now();
    unsigned long long bytes = WOSHttpBodyBytesSent();
    QueueCounts seen;
    unsigned shown = 0;
    for (QueueCounts q = PendingUploads(); q.left() != 0; q = PendingUploads()) {
        const auto now = Clock::now();
        const unsigned long long moved = WOSHttpBodyBytesSent();
        // Progress: bytes went out, or work moved on (started, or done).
        if (moved != bytes || q.pending != seen.pending || q.running != seen.running) {
            bytes = moved;
            seen = q;
            lastMove = now;
        }
        const bool offline = WOSTraceCounterGet(VT_FLAG_OFFLINE) != 0 ||
                             WOSTraceCounterGet(VT_FLAG_OFFLINE_FORCED) != 0;
        const auto idleLimit = q.running != 0 ? kUploadDrainIdleLimit : kUploadDrainStartLimit;
        if (offline || now >= deadline || now - lastMove >= idleLimit) {
            fprintf(out, "%u changes are still queued; they are sent at the next start\n",
                    q.left());
            return;
        }
        if (q.left() != shown) {
            fprintf(out, "sending %u queued changes before exit...\n", q.left());
            fflush(out);
            shown = q.left();
        }
        const timespec step = {0, std::chrono::nanoseconds(kUploadDrainPoll).count()};
        if (sigtimedwait(stopSignals, nullptr, &step) > 0) {
            fprintf(out, "%u changes are still queued; they are sent at the next start\n",
                    q.left());
            return;
        }
    }
}

// Ends the process when the core's threads do not end in time after a stop.
class ShutdownWatchdog {
public:
    explicit ShutdownWatchdog(FILE* out)
        : thread_([this, out] {
              std::unique_lock<std::mutex> hold(lock_);
              if (done_.wait_for(hold, kShutdownLimit, [this] { return finished_; })) return;
              TracePrintf(0, "[Login]threads still busy after the stop; exiting without them\n");
              VTSystemInfo_FlushTrace();
              fprintf(out, "stopped; queued changes are sent at the next start\n");
              fflush(out);
              _exit(0);
          }) {}
    ~ShutdownWatchdog() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// The live status line while the drive is mounted; alerts meant for the terminal are printed
// above it instead of across it.
class LiveStatus {
public:
    explicit LiveStatus(FILE* out) : line_(out, isatty(fileno(out)) != 0) {
        gLine = &line_;
        VantAlert_SetConsole([](const char* text) { gLine.load()->Message(text); });
    }
    ~LiveStatus() {
        VantAlert_SetConsole(nullptr);
        gLine = nullptr;
        line_.Finish();
    }
    void Refresh() { line_.Update(sampler_.Sample()); }

private:
    static inline std::atomic<StatusLine*> gLine{nullptr};
    StatusLine line_;
    StatusSampler sampler_;
};

// The user's terminal gets the few lines this session writes; whatever lower layers print
// (connection chatter) goes to "console.log" in the client's folder instead, kept bounded.
FILE* TakeTerminal() {
    const int terminal = dup(STDOUT_FILENO);
    FILE* out = terminal >= 0 ? fdopen(terminal, "w") : nullptr;
    if (out == nullptr) return stdout;
    const char* home = getenv("HOME");
    std::string folder = std::string(home != nullptr ? home : "/tmp") + "/vantrell";
    mkdir(folder.c_str(), kPrivateFolderMode);
    if (!VTConsoleLog_TakeStdout((folder + "/console.log").c_str(), VT_CONSOLE_LOG_LIMIT)) {
        freopen("/dev/null", "w", stdout);
    }
    return out;
}
}  // namespace

int RunDriveSession(const DriveSessionArgs& args) {
    FILE* out = TakeTerminal();
    // Ctrl-C and SIGTERM are taken here, on this thread, never inside a file system request.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const std::string user = args.user.empty() ? "vantrell" : args.user;
    TracePrintf(0, "[Login]step a\n");
    // The sign-in starts the core: home folder, settings, catalogue, task databases, locks.
    unsigned int rc = 0;
    if (args.signedIn) {
        rc = 0;
    } else if (args.token.empty()) {
        rc = VTFileSys_Login(args.accessPoint.c_str(), user.c_str(), args.password.c_str());
    } else {
        rc =
            VTFileSys_ASyncLoginByToken(args.accessPoint.c_str(), user.c_str(), args.token.c_str());
        if (rc != 0) {
            // The token was refused (a service out of reach counts as offline, not here): the
            // password signs in again, when there is one or the user types it.
            std::optional<std::string> password;
            if (!args.password.empty()) {
                password = args.password;
            } else if (args.askPassword) {
                password = args.askPassword();
            }
            if (password)
                rc = VTFileSys_Login(args.accessPoint.c_str(), user.c_str(), password->c_str());
        }
    }
    if (rc != 0) {
        fprintf(stderr, "sign-in to %s failed: 0x%x (%s)\n", args.accessPoint.c_str(), rc,
                WOSMuiGetErrorMsg(rc));
        if (!args.signInAgainHint.empty()) fprintf(stderr, "%s\n", args.signInAgainHint.c_str());
        return 1;
    }
    if (args.storeLogin) {
        char* given = VTFileSys_GetToken();
        const std::string token = given != nullptr && *given != '\0' ? given : args.token;
        VTMem_Free(given);
        // Only the token is kept: a stolen file then gives a session the service can end, not
        // the account's password.
        if (!token.empty()) SaveLoginInfo({args.accessPoint, user, std::string(), token});
    }
    VTTaskHandlers_Register();
    VTAttachedFolder_Register();
    VTTS_StartTaskProcess();
    // The root's listing says whether files may be created at the top of the drive; a user's
    // first save must not race it.
    const unsigned int listed = VTFileSys_RefreshDir("/", kRootListTimeoutSec);
    if (listed != 0) TracePrintf(0, "[Login]root listing failed: %x\n", listed);

    const unsigned leftDirty = VTDrive_QueueLeftDirtyUploads();
    if (leftDirty != 0) TracePrintf(0, "[Login]%u changed files queued for upload\n", leftDirty);

    TracePrintf(0, "[Login]stepb\n");
    char home[VT_HOME_PATH_SIZE];
    VTSystemInfo_GetHomePath(home, nullptr, FALSE);
    const bool subUser = access((std::string(home) + "/" + kSubUserMarker).c_str(), F_OK) == 0;
    LoopbackController drive(LoopbackFS_Operations(), nullptr);
    const std::string mountPoint =
        args.mountPoint.empty() ? DriveDefaultMountPoint() : args.mountPoint;
    const int mountErr =
        drive.Mount(mountPoint, BuildMountOptions(DriveVolumeName(), subUser, AllowOtherPermitted(),
                                                  DriveAllowOtherUsers()));
    if (mountErr != 0) {
        fprintf(stderr, "Mount Failed: %s: %s\n", mountPoint.c_str(),
                drive.Refusal().empty() ? strerror(mountErr) : drive.Refusal().c_str());
        return 1;
    }
    VTTaskHandlers_SetDrive(&drive);
    DriveDidMount(drive.MountPoint(), DriveVolumeName(), args.autoStartCommand);
    if (args.onMounted) args.onMounted(drive.MountPoint());
    TracePrintf(0, "[Login]stepc\n");
    unsigned long long total = 0, used = 0;
    VTFileSys_GetQuota(&total, &used);
    fprintf(out, "drive mounted at %s\n", drive.MountPoint().c_str());
    fprintf(out, "signed in to %s as %s; %llu MB used%s; Ctrl-C unmounts and exits\n",
            args.accessPoint.c_str(), user.c_str(), static_cast<unsigned long long>(used >> 20),
            total != 0 ? (" of " + std::to_string(total >> 20) + " MB").c_str() : "");
    fflush(out);

    const timespec poll = {0, kSignalPollMs * kNsPerMs};
    bool interrupted = false;
    std::string ended;
    {
        LiveStatus live(out);
        while (drive.IsMounted()) {
            // The service ended the session (expired token, wipe): unmount, keep the queue.
            ended = VTFileSys_SessionEndReason();
            if (!ended.empty()) break;
            live.Refresh();
            const int sig = sigtimedwait(&stopSignals, nullptr, &poll);
            if (sig > 0 || (args.stopRequested && args.stopRequested())) {
                interrupted = true;
                break;
            }
        }
    }
    if (interrupted) fprintf(out, "stopping...\n");
    if (!ended.empty()) {
        fprintf(out, "%sthe drive is unmounted; queued changes are sent at the next sign-in\n",
                ended.c_str());
    } else if (!interrupted) {
        fprintf(out, "the drive was unmounted; exiting\n");
    }
    fflush(out);
    // Unmount first: the kernel closes every file before the drive goes, so every change has
    // been queued by then; then the queue is handed to the service.
    VTTaskHandlers_SetDrive(nullptr);
    drive.Unmount();
    if (ended.empty()) DrainUploads(out, &stopSignals);
    TracePrintf(0, "[Login]step did umount\n");
    VTSystemInfo_FlushTrace();
    // Whatever is still in flight (a held command poll, a stalled transfer) is cut, so that the
    // core's threads end now; the work stays queued for the next start.
    WOSHttpStopAllConnections();
    {
        ShutdownWatchdog watchdog(out);
        // The control socket closes first: no request reaches a core that is going away.
        if (args.onStopping) args.onStopping();
        VTAttachedFolder_Shutdown();
        VTFileSys_Shutdown();
    }
    fprintf(out, "unmounted %s\n", mountPoint.c_str());
    fflush(out);
    return 0;
}
