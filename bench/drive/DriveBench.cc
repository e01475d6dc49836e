// The drive through the kernel against the plain tools, side by side in one run: the dev service,
// a signed-in client with its task processing and the drive mounted in a temporary folder, as a
// user has them. Each figure is measured with ordinary programs (cat, cp, ls, tar) as separate
// processes, and the other side with curl or the local disk:
//
//   cold read      `cat` of a file only the service has   vs  curl downloading it to a file
//   warm read      `cat` of the same file, now cached      vs  `cat` of the cache file itself
//   copy in        `cp` into the drive until the service   vs  curl uploading the file
//                  holds every byte
//   ls -l          a folder of many entries on the drive   vs  the same folder on the local disk
//   untar          many small files into the drive (files/s; the local disk for scale)
//
// Noisy figures are repeated and the median shown. Every side is checked for the right result
// (bytes compared, entries counted), so a short run doubles as a test of the measuring itself.
//
// Usage: drive_bench [MiB=1024] [runs=3] [entries=10000] [files=5000]
// Exit 0 when every measurement ran and checked out, 77 when this machine cannot mount a drive,
// 1 otherwise. Use a Release build for figures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/audit/VTAudit.h"
#include "core/cloud/FileCacheName.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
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

extern char** environ;

namespace {

using vt::bench::Clock;
using vt::bench::kMiB;
using vt::bench::Seconds;

constexpr const char* kAccount = "demo";
constexpr int kSkipped = 77;
constexpr int kQuotaGb = 1024;
constexpr double kMB = 1e6;
// Uploads start on the scheduler's passes after the last close; a loaded machine is slow.
constexpr auto kUploadLimit = std::chrono::minutes(10);
constexpr auto kPoll = std::chrono::milliseconds(20);
// Longer than the drive's entry and attribute timeouts, so that an `ls -l` meets an expired
// kernel cache as a user coming back to a folder does.
constexpr auto kKernelCacheExpiry = std::chrono::milliseconds(1100);
constexpr int kFilesPerFolder = 100;

void DropAlert(const char*, const char*) {}

// The figures go here; whatever the client's lower layers print goes to a log beside its files.
FILE* gOut = stdout;

void KeepTerminal(const std::string& log) {
    const int terminal = dup(STDOUT_FILENO);
    FILE* out = terminal >= 0 ? fdopen(terminal, "w") : nullptr;
    if (out == nullptr) return;
    fflush(gOut);
    if (freopen(log.c_str(), "a", stdout) == nullptr) return;
    gOut = out;
}

// Runs `command` with /bin/sh; seconds taken, or -1 when it failed.
double TimeShell(const std::string& command) {
    std::vector<std::string> args = {"sh", "-c", command};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    const double seconds = Seconds(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "failed: %s\n", command.c_str());
        return -1;
    }
    return seconds;
}

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Drops the page cache's copy of a file, so that the next read goes to whoever holds it. Pages
// not yet written back cannot be dropped: they are written first.
void Evict(const std::string& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// A path as the service's path headers carry it: every byte but letters, digits and
// "/" as %XX.
std::string HeaderPath(const std::string& path) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : path) {
        if (isalnum(c) || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One compared figure: the drive's side, the other side, both as rates (higher is better)
// or both as seconds (lower is better).
struct Figure {
    const char* name;
    const char* unit;
    bool lowerIsBetter;
    double goal;  // on drive/other for rates, on drive/other time for seconds
    std::vector<double> drive, other;
};

// The median of each side and the median of the runs' ratios (each run's sides were measured
// next to each other, so their ratio is steadier than either side).
void Print(const Figure& f) {
    std::vector<double> ratios;
    for (size_t i = 0; i < f.drive.size() && i < f.other.size(); ++i) {
        ratios.push_back(f.other[i] > 0 ? f.drive[i] / f.other[i] : 0);
    }
    const double ratio = Median(ratios);
    const bool met = f.lowerIsBetter ? ratio <= f.goal : ratio >= f.goal;
    fprintf(gOut, "%-34s drive %9.3f %-5s other %9.3f %-5s ratio %5.2f  goal %s %.1f  %s\n", f.name,
            Median(f.drive), f.unit, Median(f.other), f.unit, ratio,
            f.lowerIsBetter ? "<=" : ">=", f.goal, met ? "met" : "MISSED");
}

class Bench {
public:
    Bench(uint64_t mib, int runs, int entries, int files)
        : size_(mib * kMiB), runs_(runs), entries_(entries), files_(files) {}

    ~Bench() {
        VTTaskHandlers_SetDrive(nullptr);
        if (drive_) drive_->Unmount();
        drive_.reset();
        VTFileSys_Shutdown();
        cloud_.reset();
    }

    // Starts everything a user has running; false (with `why`) when something is missing.
    bool SetUp(std::string* why) {
        setenv("HOME", home_.path().c_str(), 1);
        KeepTerminal(home_.path() + "/console.log");
        setenv("VANTRELL_SHM_KEY", "private", 1);
        VTSystemInfo_Initialize("drive-bench");
        VTSettings_Initialize();
        VTAudit_Initialize();
        VantAlert_SetSink(DropAlert);
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
        WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 0);
        cloud_ = std::make_unique<vt::test::DevCloud>();
        if (!cloud_->ok()) return Fail(why, "the dev service did not start");
        // Room for every file of the run (GiB).
        if (!cloud_->SetAccount(kAccount, {{"quota", kQuotaGb}})) return Fail(why, "quota");
        if (VTTS_Initialize() != 0) return Fail(why, "task databases");
        VTTaskHandlers_Register();
        if (VTFileSys_Login(cloud_->baseUrl().c_str(), kAccount, kAccount) != 0) {
            return Fail(why, "sign-in failed");
        }
        VTTS_StartTaskProcess();
        drive_ = std::make_unique<LoopbackController>(LoopbackFS_Operations(), nullptr);
        mount_ = home_.path() + "/drive";
        const int rc =
            drive_->Mount(mount_, {"fsname=vt-bench", "subtype=vantrell", "auto_unmount"});
        if (rc != 0) return Fail(why, std::string("mount failed: ") + strerror(rc));
        VTTaskHandlers_SetDrive(drive_.get());
        local_ = home_.path() + "/local";
        std::filesystem::create_directories(local_);
        return true;
    }

    bool Run() {
        fprintf(gOut,
                "drive_bench: %llu MiB files, %d runs (medians shown), %d entries, %d files\n",
                static_cast<unsigned long long>(size_ / kMiB), runs_, entries_, files_);
        fflush(gOut);
        Figure cold{"cold read (MB/s) vs curl to a file", "MB/s", false, 0.8, {}, {}};
        Figure coldNull{"  same, curl to /dev/null", "MB/s", false, 0.8, {}, {}};
        Figure warm{"warm read (MB/s) vs the cache file", "MB/s", false, 0.7, {}, {}};
        Figure warmMem{"  same, the cache file in memory", "MB/s", false, 0.7, {}, {}};
        Figure warmHot{"  same, both in the page cache", "MB/s", false, 0.7, {}, {}};
        Figure copy{"copy in until uploaded vs curl", "MB/s", false, 0.8, {}, {}};
        Figure list{"ls -l of the folder vs local (s)", "s", true, 5.0, {}, {}};
        Figure listFirst{"  same, first listing, cold (s)", "s", true, 5.0, {}, {}};
        Figure untar{"untar (files/s) vs local", "f/s", false, 0.0, {}, {}};

        if (!MakeDir("/bench")) return false;
        for (int run = 0; run < runs_; ++run) {
            if (!ColdAndWarm(run, cold, coldNull, warm, warmMem, warmHot)) return false;
        }
        for (int run = 0; run < runs_; ++run) {
            if (!CopyIn(run, copy)) return false;
        }
        if (!Listing(list, listFirst)) return false;
        for (int run = 0; run < runs_; ++run) {
            if (!Untar(run, untar)) return false;
        }
        fprintf(gOut, "\n");
        for (const Figure* f :
             {&cold, &coldNull, &warm, &warmMem, &warmHot, &copy, &list, &listFirst}) {
            Print(*f);
        }
        fprintf(gOut, "%-34s drive %9.0f %-5s local %9.0f %-5s ratio %5.2f\n", untar.name,
                Median(untar.drive), untar.unit, Median(untar.other), untar.unit,
                Median(untar.other) > 0 ? Median(untar.drive) / Median(untar.other) : 0);
        fflush(gOut);
        return true;
    }

private:
    static bool Fail(std::string* why, const std::string& text) {
        *why = text;
        return false;
    }

    std::string Host(const std::string& volumePath) const { return mount_ + volumePath; }

    bool MakeDir(const std::string& volumePath) {
        if (mkdir(Host(volumePath).c_str(), 0755) == 0) return true;
        fprintf(stderr, "mkdir %s: %s\n", volumePath.c_str(), strerror(errno));
        return false;
    }

    // Waits until the service holds `path` with `size` bytes; seconds since `start`, or -1.
    double UntilOnService(const std::string& path, uint64_t size, Clock::time_point start) {
        const auto deadline = Clock::now() + kUploadLimit;
        while (Clock::now() < deadline) {
            const nlohmann::json st = cloud_->Stat(kAccount, path);
            if (st.contains("size") && st["size"].get<uint64_t>() == size) return Seconds(start);
            std::this_thread::sleep_for(kPoll);
        }
        fprintf(stderr, "%s never reached the service\n", path.c_str());
        return -1;
    }

    // The service puts a file the drive has not seen; the folder is listed again so that the
    // drive knows of it (as it would after the folder's staleness time), without reading it.
    bool PutOnService(const std::string& path) {
        if (!cloud_->Act(kAccount, "put", path, {{"size", size_}}).value("ok", false)) {
            fprintf(stderr, "put %s failed\n", path.c_str());
            return false;
        }
        uint64_t count = 0;
        VTMem_Free(VTFileSys_ListDir("/bench", &count, kListRefreshFirst));
        struct stat st {};
        if (stat(Host(path).c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size_) {
            fprintf(stderr, "%s does not show in the drive\n", path.c_str());
            return false;
        }
        return true;
    }

    double CurlDownload(const std::string& path, const std::string& output) {
        const auto session = cloud_->Http(
            "GET", "/namespace/n.svc/jsonsession/altpath",
            {"Content-Type: text/xml", "x-vant-token: " + Token(), "x-vant-hostid: bench",
             "x-vant-altpath: " + HeaderPath(path.substr(1)), "x-vant-device: BrenquistTE"});
        const nlohmann::json j = nlohmann::json::parse(session.body, nullptr, false);
        if (j.is_discarded() || !j.contains("Url")) {
            fprintf(stderr, "no download session for %s: %ld %s\n", path.c_str(), session.status,
                    session.body.c_str());
            return -1;
        }
        const std::string url = vt::bench::Decode(j.value("Url", ""));
        const std::string sig = vt::bench::Decode(j["Meta"][0].value("value", ""));
        return TimeShell("curl -s -f -o " + Quote(output) + " -H " + Quote("x-vant-sig: " + sig) +
                         " " + Quote(url));
    }

    static std::string Token() { return gZOZEvizo != nullptr ? gZOZEvizo->m_Token : ""; }

    bool ColdAndWarm(int run, Figure& cold, Figure& coldNull, Figure& warm, Figure& warmMem,
                     Figure& warmHot) {
        const std::string path = "/bench/cold" + std::to_string(run) + ".bin";
        if (!PutOnService(path)) return false;
        const std::string curlCopy = home_.path() + "/curl-copy.bin";
        const double mb = static_cast<double>(size_) / kMB;
        // Alternate which side goes first, so that neither always meets a warm service.
        double curlFile = 0, drive = 0;
        if (run % 2 == 0) {
            curlFile = CurlDownload(path, curlCopy);
            drive = TimeShell("cat " + Quote(Host(path)) + " > /dev/null");
        } else {
            drive = TimeShell("cat " + Quote(Host(path)) + " > /dev/null");
            curlFile = CurlDownload(path, curlCopy);
        }
        const double curlNull = CurlDownload(path, "/dev/null");
        if (curlFile <= 0 || drive <= 0 || curlNull <= 0) return false;
        // What the drive served is what the service holds.
        if (TimeShell("cmp -s " + Quote(curlCopy) + " " + Quote(Host(path))) < 0) {
            fprintf(stderr, "%s: the drive's content differs from the service's\n", path.c_str());
            return false;
        }
        unlink(curlCopy.c_str());
        cold.drive.push_back(mb / drive);
        cold.other.push_back(mb / curlFile);
        coldNull.drive.push_back(mb / drive);
        coldNull.other.push_back(mb / curlNull);

        char* cacheName = WOSGetFileCacheName(path.c_str(), FALSE);
        if (cacheName == nullptr) return false;
        const std::string cache = cacheName;
        VTMem_Free(cacheName);
        struct stat st {};
        if (stat(cache.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size_) {
            fprintf(stderr, "%s is not fully cached at %s\n", path.c_str(), cache.c_str());
            return false;
        }
        // From the disk: both sides' pages dropped first.
        Evict(cache);
        Evict(Host(path));
        const double direct = TimeShell("cat " + Quote(cache) + " > /dev/null");
        Evict(cache);
        Evict(Host(path));
        const double through = TimeShell("cat " + Quote(Host(path)) + " > /dev/null");
        // The cache file in memory, the drive's own pages dropped: every request reaches the
        // drive, which adds its work and nothing of the disk's.
        Evict(Host(path));
        const double throughMem = TimeShell("cat " + Quote(Host(path)) + " > /dev/null");
        const double directMem = TimeShell("cat " + Quote(cache) + " > /dev/null");
        // Every page in memory: the kernel serves the drive's file from its own cache.
        const double throughHot = TimeShell("cat " + Quote(Host(path)) + " > /dev/null");
        const double directHot = TimeShell("cat " + Quote(cache) + " > /dev/null");
        if (direct <= 0 || through <= 0 || throughMem <= 0 || directMem <= 0 || directHot <= 0 ||
            throughHot <= 0) {
            return false;
        }
        // Its place on the service and on the disk goes to the next files.
        cloud_->Act(kAccount, "delete", path);
        warmMem.drive.push_back(mb / throughMem);
        warmMem.other.push_back(mb / directMem);
        warm.drive.push_back(mb / through);
        warm.other.push_back(mb / direct);
        warmHot.drive.push_back(mb / throughHot);
        warmHot.other.push_back(mb / directHot);
        fprintf(
            gOut,
            "run %d: cold drive %.0f MB/s, curl to a file %.0f, to /dev/null %.0f; warm from disk "
            "drive %.0f, cache file %.0f; cache file in memory drive %.0f, cache file %.0f; "
            "all in memory drive %.0f, cache file %.0f\n",
            run, mb / drive, mb / curlFile, mb / curlNull, mb / through, mb / direct,
            mb / throughMem, mb / directMem, mb / throughHot, mb / directHot);
        fflush(gOut);
        return true;
    }

    bool CopyIn(int run, Figure& copy) {
        const std::string source = home_.path() + "/upload.bin";
        if (run == 0) vt::bench::WriteFile(source, size_);
        const std::string n = std::to_string(run);
        const std::string target = "/bench/copy" + n + ".bin";
        const double mb = static_cast<double>(size_) / kMB;
        double copySeconds = 0;
        auto client = [&] {
            const auto start = Clock::now();
            copySeconds = TimeShell("cp " + Quote(source) + " " + Quote(Host(target)));
            if (copySeconds < 0) return -1.0;
            return UntilOnService(target, size_, start);
        };
        auto curl = [&] {
            return vt::bench::CurlUpload(*cloud_, Token(), source, size_,
                                         "bench/curl" + n + ".bin");
        };
        double drive = 0, other = 0;
        if (run % 2 == 0) {
            other = curl();
            drive = client();
        } else {
            drive = client();
            other = curl();
        }
        if (drive <= 0 || other <= 0) return false;
        if (size_ <= 64 * kMiB) {
            std::ifstream in(source, std::ios::binary);
            const std::string want((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            if (cloud_->FileContent(kAccount, target) != want) {
                fprintf(stderr, "%s: the service's content differs from the copied file\n",
                        target.c_str());
                return false;
            }
        }
        cloud_->Act(kAccount, "delete", target);
        cloud_->Act(kAccount, "delete", "/bench/curl" + n + ".bin");
        copy.drive.push_back(mb / drive);
        copy.other.push_back(mb / other);
        fprintf(
            gOut,
            "run %d: copy in until uploaded %.0f MB/s (%.2f s, of which cp %.2f s), curl upload "
            "%.0f MB/s (%.2f s)\n",
            run, mb / drive, drive, copySeconds, mb / other, other);
        fflush(gOut);
        return true;
    }

    // `ls -l` output lines of the folder: one per entry and "total".
    static bool CountLines(const std::string& folder, int want) {
        const std::string command =
            "test \"$(ls -l " + Quote(folder) + " | wc -l)\" -eq " + std::to_string(want + 1);
        return TimeShell(command) >= 0;
    }

    bool Listing(Figure& list, Figure& listFirst) {
        // The service gets the entries as another device would put them; the local folder the
        // same names.
        const std::string folder = "/bench/many";
        if (!cloud_->Act(kAccount, "mkdir", folder).value("ok", false)) return false;
        const std::string local = local_ + "/many";
        std::filesystem::create_directories(local);
        for (int i = 0; i < entries_; ++i) {
            char name[32];
            snprintf(name, sizeof(name), "/entry-%05d.txt", i);
            if (!cloud_->Act(kAccount, "put", folder + name, {{"content", name}})
                     .value("ok", false)) {
                return false;
            }
            std::ofstream(local + name) << name;
        }
        // The parent is known, the folder itself was never listed: the first `ls -l` is cold
        // and must show every entry by itself, as a program listing the folder once sees it.
        uint64_t count = 0;
        VTMem_Free(VTFileSys_ListDir("/bench", &count, kListRefreshFirst));
        const std::string lsDrive = "ls -l " + Quote(Host(folder)) + " > /dev/null";
        const std::string lsLocal = "ls -l " + Quote(local) + " > /dev/null";
        const double firstLocal = TimeShell(lsLocal);
        const std::string firstDrive = "test \"$(ls -l " + Quote(Host(folder)) +
                                       " | wc -l)\" -eq " + std::to_string(entries_ + 1);
        const double first = TimeShell(firstDrive);
        if (first <= 0 || firstLocal <= 0) {
            fprintf(stderr, "the first ls -l does not show %d entries\n", entries_);
            return false;
        }
        listFirst.drive.push_back(first);
        listFirst.other.push_back(firstLocal);
        fprintf(gOut, "first ls -l of %d entries (cold): drive %.3f s, local %.3f s\n", entries_,
                first, firstLocal);
        if (!CountLines(Host(folder), entries_) || !CountLines(local, entries_)) {
            fprintf(stderr, "ls -l does not show %d entries\n", entries_);
            return false;
        }
        for (int run = 0; run < runs_; ++run) {
            std::this_thread::sleep_for(kKernelCacheExpiry);
            const double drive = TimeShell(lsDrive);
            const double other = TimeShell(lsLocal);
            if (drive <= 0 || other <= 0) return false;
            list.drive.push_back(drive);
            list.other.push_back(other);
            fprintf(gOut, "run %d: ls -l of %d entries: drive %.3f s, local %.3f s\n", run,
                    entries_, drive, other);
            fflush(gOut);
        }
        return true;
    }

    // A tar of `files_` small files in nested folders, made once.
    bool MakeTar(std::string* tar) {
        *tar = home_.path() + "/small.tar";
        if (access(tar->c_str(), R_OK) == 0) return true;
        const std::string tree = home_.path() + "/tree";
        std::string block(4096, 'x');
        for (int i = 0; i < files_; ++i) {
            char folder[64];
            snprintf(folder, sizeof(folder), "/src/d%03d/s%d", i / kFilesPerFolder, (i / 10) % 2);
            std::filesystem::create_directories(tree + folder);
            std::ofstream out(tree + folder + "/f" + std::to_string(i) + ".txt");
            out.write(block.data(), 100 + (i * 37) % 3900);
        }
        return TimeShell("tar -cf " + Quote(*tar) + " -C " + Quote(tree) + " src") >= 0;
    }

    bool Untar(int run, Figure& untar) {
        std::string tar;
        if (!MakeTar(&tar)) return false;
        const std::string n = std::to_string(run);
        const std::string driveDir = "/bench/untar" + n;
        const std::string localDir = local_ + "/untar" + n;
        if (!MakeDir(driveDir)) return false;
        std::filesystem::create_directories(localDir);
        const double drive = TimeShell("tar -xf " + Quote(tar) + " -C " + Quote(Host(driveDir)));
        const double local = TimeShell("tar -xf " + Quote(tar) + " -C " + Quote(localDir) +
                                       " && sync -f " + Quote(localDir));
        if (drive <= 0 || local <= 0) return false;
        const std::string count = "test \"$(find " + Quote(Host(driveDir)) +
                                  " -type f | wc -l)\" -eq " + std::to_string(files_);
        if (TimeShell(count) < 0) {
            fprintf(stderr, "untar: the drive does not show %d files\n", files_);
            return false;
        }
        untar.drive.push_back(files_ / drive);
        untar.other.push_back(files_ / local);
        fprintf(gOut,
                "run %d: untar of %d files: drive %.0f files/s (%.2f s), local %.0f files/s\n", run,
                files_, files_ / drive, drive, files_ / local);
        fflush(gOut);
        return true;
    }

    vt::test::TempDir home_;
    std::unique_ptr<vt::test::DevCloud> cloud_;
    std::unique_ptr<LoopbackController> drive_;
    std::string mount_;
    std::string local_;
    uint64_t size_;
    int runs_;
    int entries_;
    int files_;
};

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    const int entries = argc > 3 ? atoi(argv[3]) : 10000;
    const int files = argc > 4 ? atoi(argv[4]) : 5000;
    if (mib == 0 || runs <= 0 || entries <= 0 || files <= 0) {
        fprintf(stderr, "usage: %s [MiB] [runs] [entries] [files]\n", argv[0]);
        return 1;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0 ||
        std::system("command -v fusermount3 >/dev/null 2>&1") != 0) {
        fprintf(gOut,
                "skipped: this machine cannot mount a drive (/dev/fuse or fusermount3 missing)\n");
        return kSkipped;
    }
    Bench bench(mib, runs, entries, files);
    std::string why;
    if (!bench.SetUp(&why)) {
        fprintf(stderr, "set-up failed: %s\n", why.c_str());
        return 1;
    }
    return bench.Run() ? 0 : 1;
}
