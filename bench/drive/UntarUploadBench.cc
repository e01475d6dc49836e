// Many small files until they are all on the service: an untar of small files into the mounted
// drive, timed from the start of tar until the dev service has received every file, with the
// scheduler handing uploads to its workers as slots free ("wake") and with the older fixed
// pacing that slept whole intervals while the upload queue was full ("fixed"). Both sides run in
// one process against one dev service, alternating, and each run is checked: every file's
// content on the service.
//
// Usage: untar_upload_bench [files=5000] [runs=3]
// Exit 0 when every run checked out, 77 when this machine cannot mount a drive, 1 otherwise.
// Use a Release build for figures.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
#include "support/UploadBenchSupport.h"

namespace {

using vt::bench::Clock;
using vt::bench::Seconds;

constexpr const char* kAccount = "demo";
constexpr int kSkipped = 77;
constexpr int kQuotaGb = 1024;
constexpr int kFilesPerFolder = 100;
constexpr auto kUploadLimit = std::chrono::minutes(30);
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr int kBusyMs = 5000;

void DropAlert(const char*, const char*) {}

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The content of file i of the archive.
std::string Content(int i) {
    return std::string(100 + (i * 37) % 3900, static_cast<char>('a' + i % 26));
}

class Bench {
public:
    Bench(int files, int runs) : files_(files), runs_(runs) {}
    ~Bench() {
        VTTaskHandlers_SetDrive(nullptr);
        if (drive_) drive_->Unmount();
        drive_.reset();
        VTFileSys_Shutdown();
        if (meta_ != nullptr) sqlite3_close(meta_);
        cloud_.reset();
    }

    bool SetUp(std::string* why) {
        setenv("HOME", home_.path().c_str(), 1);
        setenv("VANTRELL_SHM_KEY", "private", 1);
        VTSystemInfo_Initialize("untar-bench");
        VTSettings_Initialize();
        VTAudit_Initialize();
        VantAlert_SetSink(DropAlert);
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
        WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 0);
        cloud_ = std::make_unique<vt::test::DevCloud>();
        if (!cloud_->ok()) return Fail(why, "the dev service did not start");
        if (!cloud_->SetAccount(kAccount, {{"quota", kQuotaGb}})) return Fail(why, "quota");
        if (VTTS_Initialize() != 0) return Fail(why, "task databases");
        VTTaskHandlers_Register();
        if (VTFileSys_Login(cloud_->baseUrl().c_str(), kAccount, kAccount) != 0)
            return Fail(why, "sign-in failed");
        VTTS_StartTaskProcess();
        drive_ = std::make_unique<LoopbackController>(LoopbackFS_Operations(), nullptr);
        mount_ = home_.path() + "/drive";
        const int rc =
            drive_->Mount(mount_, {"fsname=vt-bench", "subtype=vantrell", "auto_unmount"});
        if (rc != 0) return Fail(why, std::string("mount failed: ") + strerror(rc));
        VTTaskHandlers_SetDrive(drive_.get());
        return MakeTar(why) && WarmUp(why);
    }

    bool Run() {
        printf("untar_upload_bench: %d small files, %d runs each side (medians shown)\n", files_,
               runs_);
        std::vector<double> wake, fixed;
        bool ok = true;
        for (int run = 0; run < runs_ && ok; ++run) {
            // Alternating which side goes first, so a drift of the machine hits both.
            for (int side = 0; side < 2 && ok; ++side) {
                const bool fixedPacing = (run + side) % 2 == 1;
                double rate = 0;
                ok = UntarUntilUploaded(run, fixedPacing, &rate);
                (fixedPacing ? fixed : wake).push_back(rate);
            }
        }
        if (!ok) return false;
        printf("%-40s wake %8.1f files/s   fixed %8.1f files/s   ratio %5.2f\n",
               "untar until on the service", Median(wake), Median(fixed),
               Median(fixed) > 0 ? Median(wake) / Median(fixed) : 0);
        return true;
    }

private:
    static bool Fail(std::string* why, const std::string& text) {
        *why = text;
        return false;
    }
    std::string Host(const std::string& volumePath) const { return mount_ + volumePath; }

    bool MakeTar(std::string* why) {
        tar_ = home_.path() + "/small.tar";
        const std::string tree = home_.path() + "/tree";
        for (int i = 0; i < files_; ++i) {
            const std::string folder = tree + "/d" + std::to_string(i / kFilesPerFolder);
            std::filesystem::create_directories(folder);
            std::ofstream(folder + "/f" + std::to_string(i)) << Content(i);
        }
        if (std::system(("tar -cf " + Quote(tar_) + " -C " + Quote(tree) + " .").c_str()) != 0)
            return Fail(why, "making the archive failed");
        return true;
    }

    // The dispatcher's first look comes after its start-up delay: a first file makes it.
    bool WarmUp(std::string* why) {
        std::ofstream(Host("/warm-up.txt")) << "warm";
        const auto deadline = Clock::now() + kUploadLimit;
        while (Clock::now() < deadline) {
            if (cloud_->FileContent(kAccount, "/warm-up.txt") == std::optional<std::string>("warm"))
                return true;
            std::this_thread::sleep_for(kPoll);
        }
        return Fail(why, "the first upload never arrived");
    }

    // Files under `folder` the service holds with content, read from its own catalogue (a
    // read-only look at its database; the service commits each file when its upload ends).
    int CountOnService(const std::string& folder) {
        if (meta_ == nullptr &&
            sqlite3_open_v2((cloud_->dataDir() + "/data/meta.db").c_str(), &meta_,
                            SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            return -1;
        }
        sqlite3_busy_timeout(meta_, kBusyMs);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(meta_,
                               "SELECT count(*) FROM items WHERE owner=?1 AND path LIKE ?2 AND "
                               "is_folder=0 AND size>0",
                               -1, &st, nullptr) != SQLITE_OK) {
            return -1;
        }
        const std::string like = folder + "/%";
        sqlite3_bind_text(st, 1, kAccount, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, like.c_str(), -1, SQLITE_TRANSIENT);
        const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        return n;
    }

    // The default task holds no sub-task: nothing more goes to the service.
    static bool QueueIdle() {
        DWORD state = 0, ignored = 0, total = 0, pending = 0, inProgress = 0, failed = 0, done = 0;
        return VTTS_GetDefaultTaskStateEx(&state, &ignored, &total, &pending, &inProgress, &failed,
                                          &done) == 0 ||
               total == 0;
    }

    bool UntarUntilUploaded(int run, bool fixedPacing, double* rate) {
        VTTSTimings timings = VTTS_GetTimings();
        timings.fixedPacing = fixedPacing;
        VTTS_SetTimings(&timings);
        const std::string folder =
            std::string("/") + (fixedPacing ? "fixed" : "wake") + std::to_string(run);
        const auto start = Clock::now();
        const std::string command = "mkdir " + Quote(Host(folder)) + " && tar -xf " + Quote(tar_) +
                                    " -C " + Quote(Host(folder));
        if (std::system(command.c_str()) != 0) {
            fprintf(stderr, "tar failed: %s\n", command.c_str());
            return false;
        }
        const double tarSeconds = Seconds(start);
        const auto deadline = Clock::now() + kUploadLimit;
        int arrived = 0;
        while ((arrived = CountOnService(folder)) < files_ && arrived >= 0 &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(kPoll);
        }
        const double seconds = Seconds(start);
        if (arrived < files_) {
            fprintf(stderr, "%s: only %d of %d files reached the service\n", folder.c_str(),
                    arrived, files_);
            return false;
        }
        // Settled before the next side starts, so neither side's uploads overlap the other's.
        while (!QueueIdle() && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
        int wrong = 0;
        for (int i = 0; i < files_; ++i) {
            const std::string path =
                folder + "/d" + std::to_string(i / kFilesPerFolder) + "/f" + std::to_string(i);
            if (cloud_->FileContent(kAccount, path) != std::optional<std::string>(Content(i)))
                ++wrong;
        }
        *rate = files_ / seconds;
        printf(
            "run %d %-5s: tar %.2f s, all on the service after %.2f s (%.1f files/s), "
            "%d wrong files\n",
            run, fixedPacing ? "fixed" : "wake", tarSeconds, seconds, *rate, wrong);
        fflush(stdout);
        return wrong == 0;
    }

    vt::test::TempDir home_;
    std::unique_ptr<vt::test::DevCloud> cloud_;
    std::unique_ptr<LoopbackController> drive_;
    std::string mount_;
    std::string tar_;
    sqlite3* meta_ = nullptr;
    int files_;
    int runs_;
};

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? atoi(argv[1]) : 5000;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    if (files <= 0 || runs <= 0) {
        fprintf(stderr, "usage: %s [files] [runs]\n", argv[0]);
        return 1;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0 ||
        std::system("command -v fusermount3 >/dev/null 2>&1") != 0) {
        printf("skipped: this machine cannot mount a drive (/dev/fuse or fusermount3 missing)\n");
        return kSkipped;
    }
    Bench bench(files, runs);
    std::string why;
    if (!bench.SetUp(&why)) {
        fprintf(stderr, "set-up failed: %s\n", why.c_str());
        return 1;
    }
    return bench.Run() ? 0 : 1;
}
