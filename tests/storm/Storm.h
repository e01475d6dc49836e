#pragma once
// The fault storm: a seeded workload through the mounted drive (create, append, overwrite,
// rename, delete, mkdir/rmdir, small and large files, one writer thread per folder, all at once)
// while the dev service fails at random, is restarted on its data folder, and the client program
// is killed with SIGKILL and started again. Each writer keeps a model of its folder; at the end,
// once the service is calm again and the queue has drained, the service must hold exactly the
// model. The figures of the run come back in a StormReport; the caller decides what to assert.
//
// Used by the shortened run in the test suite and by the long run in bench/storm.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/DevCloud.h"
#include "support/TempDir.h"

namespace vt::storm {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

inline constexpr const char* kUser = "demo";
inline constexpr const char* kRoot = "/storm";

struct StormOptions {
    std::string appBin;  // the client program
    uint64_t seed = 1;
    int seconds = 60;  // of workload; the drain comes after
    int writers = 3;
    double faultRate = 0.05;  // per request
    json faultKinds = {{"status", 3}, {"drop", 2},  {"truncate", 2},
                       {"delay", 2},  {"stall", 1}, {"norange", 1}};
    int maxDelayMs = 1500;
    int stallMs = 4000;
    size_t smallMax = 64 << 10;
    size_t largeMin = 1 << 20;  // at and above: the multi-part upload
    size_t largeMax = 3 << 20;
    int largePercent = 4;      // of the files made
    bool renameAcross = true;  // a rename may move the file to another folder
    int pollMs = 2000;         // the service's polling interval
    int clientKills = 2;
    int serviceRestarts = 1;
    int tokenExpiries = 1;
    int eventGapSec = 10;     // at least this long between two events
    int expiryWaitSec = 120;  // for the client to end after its tokens expired
    int outageMs = 3000;      // the service stays away this long at a restart
    int tailSec = 20;         // faults go on this long after the workload
    int drainLimitSec = 300;
    bool verbose = false;
};

struct Sample {
    double atSec = 0;
    long rssKb = 0;
    int fds = 0;
};

struct StormReport {
    uint64_t ops = 0;
    std::map<std::string, uint64_t> opCounts;
    uint64_t bytesWritten = 0;
    std::vector<std::string> opFailures;  // a call through the drive that failed or read wrong
    json faults = json::object();         // injected, by kind (every service run added up)
    uint64_t faultsTotal = 0;
    int clientRestarts = 0;  // after a kill
    int clientStartFailures = 0;
    int serviceRestarts = 0;
    int tokenExpiries = 0;
    int clientEndsAfterExpiry = 0;  // and started again
    bool drained = false;
    double drainSec = 0;                  // from the last fault to the service matching the model
    // The longest the service went without an upload arriving while the drain still had work:
    // from the last fault to the first upload after it, or between two uploads after it. The
    // drain as a whole also carries the backlog the storm left; this says whether work waited.
    double longestUploadGapSec = 0;
    std::vector<std::string> mismatches;  // the service against the model, after the drain
    std::vector<std::string> duplicates;  // the same content committed twice to a path
    std::vector<std::string> excusedDuplicates;  // the first commit's answer was cut short
    uint64_t commits = 0;
    std::vector<std::vector<Sample>> samples;  // per client run
    double seconds = 0;

    std::string Summary() const {
        std::ostringstream o;
        o << "storm: " << ops << " operations (";
        for (const auto& [k, v] : opCounts) o << k << " " << v << ", ";
        o << bytesWritten << " bytes written) in " << seconds << " s; faults injected "
          << faultsTotal << " " << faults.dump() << "; client killed and restarted "
          << clientRestarts << " (start failures " << clientStartFailures << "), service restarted "
          << serviceRestarts << ", tokens expired " << tokenExpiries
          << " (client ended and restarted " << clientEndsAfterExpiry << "); commits " << commits
          << "; drained " << (drained ? "yes" : "NO") << " " << drainSec
          << " s after the last fault (longest wait for an upload " << longestUploadGapSec
          << " s); op failures " << opFailures.size() << ", mismatches "
          << mismatches.size() << ", duplicate uploads " << duplicates.size() << " (+"
          << excusedDuplicates.size() << " after a cut answer)";
        if (!samples.empty() && !samples.back().empty()) {
            const auto& s = samples.back();
            o << "; last client: rss " << s.front().rssKb << " -> " << s.back().rssKb
              << " KiB, fds " << s.front().fds << " -> " << s.back().fds << " over " << s.size()
              << " samples";
        }
        return o.str();
    }
};

inline std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True when this machine can mount a drive; otherwise `why` says what is missing.
inline bool CanMount(std::string* why) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *why = "/dev/fuse is missing or not usable by this user";
        return false;
    }
    if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0) {
        *why = "fusermount3 is not installed";
        return false;
    }
    return true;
}

inline bool IsFuseMount(const std::string& path) {
    const std::string mounts = ReadHostFile("/proc/self/mounts");
    std::istringstream in(mounts);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string dev, at, type;
        f >> dev >> at >> type;
        if (at == path && type.rfind("fuse", 0) == 0) return true;
    }
    return false;
}

// The client program as a user runs it, one run per object.
class ClientProcess {
public:
    ClientProcess(const std::string& bin, const std::string& access, const std::string& home,
                  const std::string& mount, const std::string& out)
        : out_(out) {
        std::vector<std::string> args = {
            bin, "--access-point", access, "--user", kUser, "--password", kUser, "--mount", mount};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A small quarantine keeps a sanitized build's memory figure about the client's own.
        std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                        "VANTRELL_SHM_KEY=private",
                                        "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(fd);
    }
    ~ClientProcess() { Kill(SIGKILL, 10s); }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool Running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    bool WaitMounted(std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (Output().find("drive mounted at") != std::string::npos) return true;
            if (!Running()) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Sends `sig` and waits up to `limit` for the end, then SIGKILL. The exit status.
    int Kill(int sig, std::chrono::seconds limit) {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        int status = -1;
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    std::string Output() const { return ReadHostFile(out_); }

private:
    std::string out_;
    pid_t pid_ = -1;
};

// One writer: its own folder under the root, its own generator and model.
class Writer {
public:
    Writer(const StormOptions& o, std::string mount, int index)
        : o_(o), mount_(std::move(mount)), rng_(o.seed * 1000003 + static_cast<uint64_t>(index)) {
        base_ = std::string(kRoot) + "/w" + std::to_string(index);
    }

    const std::map<std::string, std::string>& files() const { return files_; }
    const std::set<std::string>& dirs() const { return dirs_; }
    const std::string& base() const { return base_; }
    uint64_t bytes = 0;
    std::map<std::string, uint64_t> counts;
    std::vector<std::string> failures;

    bool Start() {
        mkdir((mount_ + kRoot).c_str(), 0755);  // another writer may have made it
        if (mkdir((mount_ + base_).c_str(), 0755) != 0) return Fail("mkdir " + base_);
        dirs_.insert(base_);
        return true;
    }

    // One step of the workload; false when the drive answered wrongly.
    bool Step() {
        const int roll = static_cast<int>(rng_() % 100);
        if (files_.empty() || roll < 22) return Create();
        if (roll < 36) return Append();
        if (roll < 50) return Overwrite();
        if (roll < 60) return Patch();
        if (roll < 70) return Rename();
        if (roll < 80) return Delete();
        if (roll < 88) return MakeDir();
        if (roll < 93) return RemoveDir();
        return ReadBack(PickFile());
    }

private:
    bool Fail(const std::string& what) {
        failures.push_back(base_ + ": " + what + ": " + strerror(errno));
        return false;
    }
    std::string Content(size_t n) {
        std::string s(n, '\0');
        uint64_t x = rng_();
        for (size_t i = 0; i < n; ++i) {
            if (i % 8 == 0) x = x * 6364136223846793005ull + 1442695040888963407ull;
            s[i] = static_cast<char>(x >> ((i % 8) * 8));
        }
        return s;
    }
    std::string PickFile() {
        auto it = files_.begin();
        std::advance(it, static_cast<long>(rng_() % files_.size()));
        return it->first;
    }
    std::string PickDir() {
        auto it = dirs_.begin();
        std::advance(it, static_cast<long>(rng_() % dirs_.size()));
        return *it;
    }
    std::string NewName(const std::string& prefix) {
        return prefix + std::to_string(next_++) + (rng_() % 3 == 0 ? ".txt" : ".bin");
    }
    bool WriteAll(int fd, const std::string& data, off_t at) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n =
                pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        bytes += data.size();
        return true;
    }
    // Writes `data` at `at` (O_TRUNC first when `truncate`); the model follows only a whole
    // success, and the drive must then read back the model's content.
    bool Write(const std::string& path, const std::string& data, off_t at, bool truncate,
               bool create) {
        int flags = O_WRONLY | (truncate ? O_TRUNC : 0) | (create ? O_CREAT | O_EXCL : 0);
        int fd = open((mount_ + path).c_str(), flags, 0644);
        if (fd < 0) return Fail("open " + path);
        const bool ok = WriteAll(fd, data, at);
        const bool closed = close(fd) == 0;
        if (!ok || !closed) return Fail((ok ? "close " : "write ") + path);
        std::string& m = files_[path];
        if (truncate) m.clear();
        const size_t end = static_cast<size_t>(at) + data.size();
        if (m.size() < end) m.resize(end, '\0');
        m.replace(static_cast<size_t>(at), data.size(), data);
        return ReadBack(path);
    }
    bool ReadBack(const std::string& path) {
        ++counts["read"];
        const std::string got = ReadHostFile(mount_ + path);
        if (got == files_[path]) return true;
        errno = 0;
        return Fail("read back " + path + ": " + std::to_string(got.size()) + " bytes, model " +
                    std::to_string(files_[path].size()));
    }
    bool Create() {
        ++counts["create"];
        const bool large = static_cast<int>(rng_() % 100) < o_.largePercent;
        const size_t n = large ? o_.largeMin + rng_() % (o_.largeMax - o_.largeMin + 1)
                               : rng_() % (o_.smallMax + 1);
        return Write(PickDir() + "/" + NewName("f"), Content(n), 0, false, true);
    }
    bool Append() {
        ++counts["append"];
        const std::string path = PickFile();
        const std::string data = Content(1 + rng_() % 4096);
        int fd = open((mount_ + path).c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) return Fail("open to append " + path);
        size_t done = 0;
        bool ok = true;
        while (ok && done < data.size()) {
            ssize_t n = write(fd, data.data() + done, data.size() - done);
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        const bool closed = close(fd) == 0;
        if (!ok || !closed) return Fail("append " + path);
        bytes += data.size();
        files_[path] += data;
        return ReadBack(path);
    }
    bool Overwrite() {
        ++counts["overwrite"];
        const std::string path = PickFile();
        return Write(path, Content(rng_() % (o_.smallMax + 1)), 0, true, false);
    }
    bool Patch() {
        ++counts["patch"];
        const std::string path = PickFile();
        const size_t size = files_[path].size();
        const off_t at = static_cast<off_t>(size == 0 ? 0 : rng_() % size);
        return Write(path, Content(1 + rng_() % 8192), at, false, false);
    }
    bool Rename() {
        ++counts["rename"];
        const std::string from = PickFile();
        const std::string to =
            (o_.renameAcross ? PickDir() : from.substr(0, from.rfind('/'))) + "/" + NewName("r");
        if (rename((mount_ + from).c_str(), (mount_ + to).c_str()) != 0)
            return Fail("rename " + from + " to " + to);
        files_[to] = std::move(files_[from]);
        files_.erase(from);
        return ReadBack(to);
    }
    bool Delete() {
        ++counts["delete"];
        const std::string path = PickFile();
        if (unlink((mount_ + path).c_str()) != 0) return Fail("unlink " + path);
        files_.erase(path);
        struct stat st {};
        if (lstat((mount_ + path).c_str(), &st) == 0) {
            errno = 0;
            return Fail("deleted file still there " + path);
        }
        return true;
    }
    bool MakeDir() {
        ++counts["mkdir"];
        const std::string parent = PickDir();
        // Two levels below the writer's folder at most.
        if (std::count(parent.begin() + static_cast<long>(base_.size()), parent.end(), '/') >= 2)
            return true;
        const std::string path = parent + "/d" + std::to_string(next_++);
        if (mkdir((mount_ + path).c_str(), 0755) != 0) return Fail("mkdir " + path);
        dirs_.insert(path);
        return true;
    }
    bool RemoveDir() {
        ++counts["rmdir"];
        for (const auto& d : dirs_) {
            if (d == base_) continue;
            const std::string prefix = d + "/";
            const bool empty =
                std::none_of(dirs_.begin(), dirs_.end(),
                             [&](const std::string& x) { return x.rfind(prefix, 0) == 0; }) &&
                std::none_of(files_.begin(), files_.end(),
                             [&](const auto& f) { return f.first.rfind(prefix, 0) == 0; });
            if (!empty) continue;
            if (rmdir((mount_ + d).c_str()) != 0) return Fail("rmdir " + d);
            dirs_.erase(d);
            return true;
        }
        return true;
    }

    const StormOptions& o_;
    std::string mount_;
    std::string base_;
    std::mt19937_64 rng_;
    std::map<std::string, std::string> files_;
    std::set<std::string> dirs_;
    uint64_t next_ = 0;
};

// Lets the writers through one step at a time; Close waits until no step is under way and keeps
// new ones out (a reader-preferring lock could keep the closer waiting for ever).
class Gate {
public:
    void Enter() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !closed_; });
        ++active_;
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(mu_);
        --active_;
        cv_.notify_all();
    }
    void Close() {
        std::unique_lock<std::mutex> lock(mu_);
        closed_ = true;
        cv_.wait(lock, [&] { return active_ == 0; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = false;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int active_ = 0;
    bool closed_ = false;
};

class Storm {
public:
    Storm(StormOptions o, vt::test::DevCloud& cloud) : o_(std::move(o)), cloud_(cloud) {
        home_ = dir_ / "home";
        mount_ = dir_ / "drive";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(mount_);
    }
    ~Storm() {
        client_.reset();
        if (IsFuseMount(mount_)) {
            const std::string cmd = "fusermount3 -u -z '" + mount_ + "' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "storm: drive left mounted\n");
        }
    }

    StormReport Run() {
        const auto t0 = Clock::now();
        Arm(0);
        if (!StartClient()) {
            report_.opFailures.push_back("the client did not mount: " + lastOutput_);
            return report_;
        }
        std::thread sampler([this] { SampleLoop(); });
        std::vector<std::unique_ptr<Writer>> writers;
        for (int i = 0; i < o_.writers; ++i)
            writers.push_back(std::make_unique<Writer>(o_, mount_, i));
        std::vector<std::thread> threads;
        for (auto& w : writers) threads.emplace_back([this, &w] { WriterLoop(*w); });

        // The events, spread over the run: client kills first and between the others.
        std::vector<char> events;
        for (int k = 0, r = 0, e = 0;
             k < o_.clientKills || r < o_.serviceRestarts || e < o_.tokenExpiries;) {
            if (k < o_.clientKills) events.push_back('k'), ++k;
            if (r < o_.serviceRestarts) events.push_back('s'), ++r;
            if (e < o_.tokenExpiries) events.push_back('e'), ++e;
        }
        const int n = static_cast<int>(events.size());
        auto lastEvent = t0;
        for (int i = 0; i < n && !stop_; ++i) {
            WaitUntil(t0 +
                      std::chrono::milliseconds(int64_t{o_.seconds} * 1000 * (i + 1) / (n + 1)));
            // Events keep apart: one that ran late does not tread on the next one's heels.
            WaitUntil(lastEvent + std::chrono::seconds(o_.eventGapSec));
            if (stop_) break;
            if (events[i] == 'k') KillAndRestartClient();
            if (events[i] == 's') RestartService(n + i + 1);
            if (events[i] == 'e') ExpireTokens();
            lastEvent = Clock::now();
        }
        WaitUntil(t0 + std::chrono::seconds(o_.seconds));
        stop_ = true;
        for (auto& t : threads) t.join();
        // The queue meets faults too: the storm goes on a while after the last change.
        std::this_thread::sleep_for(std::chrono::seconds(o_.tailSec));
        // Calm: the last fault is behind us.
        cloud_.Chaos({{"rate", 0}});
        AddFaultCounts();
        const auto calm = Clock::now();
        calmMs_ = EpochMs();
        Log("calm; draining");
        Drain(writers, calm);
        drainedMs_ = EpochMs();
        done_ = true;
        sampler.join();
        CheckCommits(writers);
        for (auto& w : writers) {
            report_.bytesWritten += w->bytes;
            for (const auto& [k, v] : w->counts) {
                report_.opCounts[k] += v;
                report_.ops += v;
            }
            for (const auto& f : w->failures) report_.opFailures.push_back(f);
        }
        report_.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (client_) client_->Kill(SIGTERM, 60s);
        client_.reset();
        return report_;
    }

private:
    void Log(const std::string& what) {
        if (!o_.verbose) return;
        std::lock_guard<std::mutex> lock(logMu_);
        std::fprintf(stderr, "[storm %.1fs] %s\n",
                     std::chrono::duration<double>(Clock::now() - start_).count(), what.c_str());
    }
    void WaitUntil(Clock::time_point t) {
        while (Clock::now() < t && !stop_) std::this_thread::sleep_for(50ms);
    }
    void Arm(uint64_t round) {
        json plan = {{"seed", o_.seed * 7919 + round}, {"log", true},
                     {"rate", o_.faultRate},           {"kinds", o_.faultKinds},
                     {"maxDelayMs", o_.maxDelayMs},    {"stallMs", o_.stallMs}};
        const json r = cloud_.Chaos(plan);
        if (!r.value("ok", false)) report_.opFailures.push_back("chaos refused: " + r.dump());
    }
    void AddFaultCounts() {
        const json stats = cloud_.ChaosStats();
        if (!stats.contains("injected")) return;
        for (auto it = stats["injected"].begin(); it != stats["injected"].end(); ++it) {
            const uint64_t n = it->get<uint64_t>();
            report_.faults[it.key()] = report_.faults.value(it.key(), uint64_t{0}) + n;
            report_.faultsTotal += n;
        }
    }
    // Starts the client; its sign-in may meet a fault, so a few tries.
    bool StartClient() {
        constexpr int kTries = 5;
        for (int i = 0; i < kTries; ++i) {
            const std::string out = dir_ / ("client" + std::to_string(++runs_) + ".txt");
            auto c =
                std::make_unique<ClientProcess>(o_.appBin, cloud_.baseUrl(), home_, mount_, out);
            if (c->WaitMounted(120s)) {
                std::lock_guard<std::mutex> lock(clientMu_);
                client_ = std::move(c);
                report_.samples.emplace_back();
                Log("client mounted (" + out + ")");
                return true;
            }
            lastOutput_ = c->Output();
            Log("client did not mount: " + lastOutput_);
            ++report_.clientStartFailures;
            c->Kill(SIGKILL, 10s);
        }
        return false;
    }
    void KillAndRestartClient() {
        gate_.Close();
        Log("kill -9 of the client");
        {
            std::lock_guard<std::mutex> lock(clientMu_);
            if (client_) client_->Kill(SIGKILL, 10s);
            client_.reset();
        }
        kills_.push_back(std::chrono::system_clock::now());
        ++report_.clientRestarts;
        if (!StartClient()) {
            report_.opFailures.push_back("the client did not mount again: " + lastOutput_);
            stop_ = true;
        }
        gate_.Open();
    }
    // Every token of the user expires at once. The client either signs in again by itself or
    // unmounts, says why and ends; then it is started again, as a user would.
    void ExpireTokens() {
        gate_.Close();
        expiring_ = true;
        Log("tokens expire");
        cloud_.ExpireTokens(kUser);
        ++report_.tokenExpiries;
        const auto until = Clock::now() + std::chrono::seconds(o_.expiryWaitSec);
        bool ended = false;
        while (!ended && Clock::now() < until) {
            {
                std::lock_guard<std::mutex> lock(clientMu_);
                ended = !client_ || !client_->Running();
            }
            if (!ended) std::this_thread::sleep_for(100ms);
        }
        if (ended) {
            Log("the client ended after the expiry");
            {
                std::lock_guard<std::mutex> lock(clientMu_);
                client_.reset();
            }
            ++report_.clientEndsAfterExpiry;
            if (!StartClient()) {
                report_.opFailures.push_back("the client did not mount after the expiry: " +
                                             lastOutput_);
                stop_ = true;
            }
        }
        expiring_ = false;
        gate_.Open();
    }
    void RestartService(int round) {
        Log("service restart");
        AddFaultCounts();
        cloud_.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(o_.outageMs));
        if (!cloud_.StartAgain()) {
            report_.opFailures.push_back("the service did not start again");
            stop_ = true;
            return;
        }
        ++report_.serviceRestarts;
        Arm(static_cast<uint64_t>(round));
    }
    void WriterLoop(Writer& w) {
        gate_.Enter();
        const bool started = w.Start();
        gate_.Leave();
        while (started && !stop_) {
            gate_.Enter();
            w.Step();
            gate_.Leave();
        }
    }
    void SampleLoop() {
        while (!done_) {
            {
                std::lock_guard<std::mutex> lock(clientMu_);
                if (client_ && client_->pid() > 0 && !client_->Running() && !expiring_) {
                    const std::string out = client_->Output();
                    report_.opFailures.push_back(
                        "the client ended by itself: " +
                        out.substr(out.size() > 2000 ? out.size() - 2000 : 0));
                }
                if (client_ && client_->pid() > 0) {
                    Sample s;
                    s.atSec = std::chrono::duration<double>(Clock::now() - start_).count();
                    const std::string proc = "/proc/" + std::to_string(client_->pid());
                    std::istringstream status(ReadHostFile(proc + "/status"));
                    for (std::string line; std::getline(status, line);) {
                        if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
                    }
                    std::error_code ec;
                    for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
                         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
                        ++s.fds;
                    }
                    if (s.rssKb > 0) report_.samples.back().push_back(s);
                }
            }
            std::this_thread::sleep_for(500ms);
        }
    }
    // What the service holds under the root against the writers' models; empty when equal.
    std::vector<std::string> Compare(const std::vector<std::unique_ptr<Writer>>& writers,
                                     bool contents) {
        std::vector<std::string> out;
        std::map<std::string, const std::string*> files;
        std::set<std::string> dirs = {kRoot};
        for (const auto& w : writers) {
            for (const auto& [p, c] : w->files()) files[p] = &c;
            dirs.insert(w->dirs().begin(), w->dirs().end());
        }
        const json tree = cloud_.Tree(kUser, kRoot);
        if (!tree.is_array()) return {"no tree from the service"};
        std::set<std::string> seen;
        for (const auto& it : tree) {
            const std::string p = it["path"];
            seen.insert(p);
            if (it["folder"].get<bool>()) {
                if (!dirs.count(p)) out.push_back("folder on the service only: " + p);
            } else if (!files.count(p)) {
                out.push_back("file on the service only (deleted or renamed away): " + p);
            } else if (it["size"].get<uint64_t>() != files[p]->size()) {
                out.push_back("size of " + p + ": service " +
                              std::to_string(it["size"].get<uint64_t>()) + ", model " +
                              std::to_string(files[p]->size()));
            } else if (contents) {
                const auto got = cloud_.FileContent(kUser, p);
                if (!got || *got != *files[p]) out.push_back("content of " + p + " differs");
            }
        }
        for (const auto& d : dirs) {
            if (!seen.count(d)) out.push_back("folder missing on the service: " + d);
        }
        for (const auto& [p, c] : files) {
            if (!seen.count(p)) out.push_back("file missing on the service: " + p);
        }
        return out;
    }
    void Drain(const std::vector<std::unique_ptr<Writer>>& writers, Clock::time_point calm) {
        const auto until = calm + std::chrono::seconds(o_.drainLimitSec);
        std::vector<std::string> last;
        auto nextNote = Clock::now();
        while (Clock::now() < until) {
            last = Compare(writers, false);
            if (Clock::now() >= nextNote && !last.empty()) {
                Log(std::to_string(last.size()) + " differences, first: " + last.front());
                nextNote = Clock::now() + 15s;
            }
            if (last.empty()) {
                last = Compare(writers, true);
                if (last.empty()) {
                    report_.drained = true;
                    report_.drainSec = std::chrono::duration<double>(Clock::now() - calm).count();
                    Log("drained");
                    return;
                }
            }
            std::this_thread::sleep_for(250ms);
        }
        report_.drainSec = std::chrono::duration<double>(Clock::now() - calm).count();
        report_.mismatches = last;
    }
    // Every upload the service committed under the root: the same content to the same path
    // twice is an upload made again for a version already there.
    void CheckCommits(const std::vector<std::unique_ptr<Writer>>& writers) {
        (void)writers;
        std::ifstream in(cloud_.dataDir() + "/data/chaos.log");
        std::map<std::string, json> firstOf;  // path + hash -> first commit
        const std::string root = std::string(kRoot) + "/";
        int64_t lastMs = calmMs_;
        for (std::string line; std::getline(in, line);) {
            const json j = json::parse(line, nullptr, false);
            if (j.is_discarded() || j.value("ev", "") != "commit") continue;
            const std::string path = j.value("path", "");
            if (path.rfind(root, 0) != 0) continue;
            ++report_.commits;
            const int64_t at = j.value("t", int64_t{0});
            if (at >= calmMs_ && at <= drainedMs_) {
                report_.longestUploadGapSec =
                    std::max(report_.longestUploadGapSec, static_cast<double>(at - lastMs) / 1000);
                lastMs = at;
            }
            if (j.value("size", uint64_t{0}) == 0) continue;  // every empty file is alike
            const std::string key = path + " " + j.value("hash", "");
            auto [it, fresh] = firstOf.emplace(key, j);
            if (fresh) continue;
            const json& first = it->second;
            const std::string what =
                path + " (" + std::to_string(j.value("size", 0)) + " bytes) again after " +
                std::to_string(j.value("t", int64_t{0}) - first.value("t", int64_t{0})) + " ms";
            // The service kept the first one but its answer was cut: the client could not
            // know it had arrived.
            if (first.value("fault", "") == "truncate" || NearKill(first.value("t", int64_t{0})))
                report_.excusedDuplicates.push_back(what);
            else
                report_.duplicates.push_back(what);
        }
    }
    static int64_t EpochMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    bool NearKill(int64_t ms) const {
        constexpr int64_t kWindowMs = 1000;
        for (const auto& k : kills_) {
            const int64_t at =
                std::chrono::duration_cast<std::chrono::milliseconds>(k.time_since_epoch()).count();
            if (ms <= at && at - ms < kWindowMs) return true;
        }
        return false;
    }

    StormOptions o_;
    vt::test::DevCloud& cloud_;
    vt::test::TempDir dir_;
    std::string home_, mount_;
    std::string lastOutput_;
    std::mutex clientMu_;
    std::unique_ptr<ClientProcess> client_;
    Gate gate_;  // a client kill waits for the writers' steps under way and holds new ones
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> expiring_{false};  // the client may end by itself now
    std::vector<std::chrono::system_clock::time_point> kills_;
    StormReport report_;
    int runs_ = 0;
    int64_t calmMs_ = 0, drainedMs_ = 0;  // wall clock, as the service's log has it
    std::mutex logMu_;
    Clock::time_point start_ = Clock::now();
};

}  // namespace vt::storm
