#pragma once
// Runs one measurement in a folder on the machine's disk and in one on tmpfs, each time in a
// child process of its own (the stores under test are process-wide), and prints both sides with
// the disk/memory ratio.
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vt::bench {

inline constexpr const char* kDefaultDiskParent = "/var/tmp";
inline constexpr const char* kDefaultMemoryParent = "/dev/shm";
inline constexpr long kTmpfsMagic = 0x01021994;
inline constexpr size_t kMaxFigures = 8;

// Fills the figures (per second) measured in the given empty folder; false on failure.
using Measure = std::function<bool(const std::string& folder, std::vector<double>& figures)>;

inline bool IsTmpfs(const std::string& folder) {
    struct statfs fs {};
    return statfs(folder.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kTmpfsMagic;
}

// Runs `measure` in a new folder under `parent` in a child process; the child sends its figures
// back through a pipe. Empty when the child failed.
inline std::vector<double> MeasureIn(const std::string& parent, const Measure& measure) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        close(fds[0]);
        std::string tmpl = parent + "/vt-bench-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) _exit(1);
        std::vector<double> figures;
        bool ok = measure(tmpl, figures);
        std::error_code ec;
        std::filesystem::remove_all(tmpl, ec);
        double values[kMaxFigures] = {};
        size_t n = figures.size() < kMaxFigures ? figures.size() : kMaxFigures;
        for (size_t i = 0; i < n; ++i) values[i] = figures[i];
        ssize_t w = write(fds[1], values, n * sizeof(double));
        _exit(ok && w == static_cast<ssize_t>(n * sizeof(double)) ? 0 : 1);
    }
    close(fds[1]);
    std::vector<double> out;
    double v = 0;
    while (read(fds[0], &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v))) out.push_back(v);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return out;
}

// The median of each figure over the rounds; empty when a round failed or the counts differ.
inline std::vector<double> Medians(const std::vector<std::vector<double>>& rounds, size_t n) {
    std::vector<double> out;
    for (size_t i = 0; i < n; ++i) {
        std::vector<double> v;
        for (const std::vector<double>& r : rounds) {
            if (r.size() != n) return {};
            v.push_back(r[i]);
        }
        std::sort(v.begin(), v.end());
        out.push_back(v[v.size() / 2]);
    }
    return out;
}

// Measures on disk and on tmpfs, alternating for `rounds` rounds so that a change in the
// machine's load falls on both sides, and prints the median of each figure with the ratio.
// `names` labels the figures in the order `measure` reports them. Returns the exit code.
inline int CompareDiskAndMemory(const std::string& diskParent, const std::string& memoryParent,
                                const std::vector<const char*>& names, int rounds,
                                const Measure& measure) {
    printf("disk folder under   %s%s\n", diskParent.c_str(),
           IsTmpfs(diskParent) ? "  (WARNING: this is tmpfs, not a disk)" : "");
    printf("memory folder under %s%s\n", memoryParent.c_str(),
           IsTmpfs(memoryParent) ? "" : "  (WARNING: this is not tmpfs)");
    printf("rounds              %d, each side alternately; medians shown\n", rounds);
    fflush(stdout);  // the children must not inherit unprinted output
    std::vector<std::vector<double>> disk, memory;
    for (int r = 0; r < rounds; ++r) {
        disk.push_back(MeasureIn(diskParent, measure));
        memory.push_back(MeasureIn(memoryParent, measure));
    }
    std::vector<double> d = Medians(disk, names.size());
    std::vector<double> m = Medians(memory, names.size());
    if (d.empty() || m.empty()) {
        fprintf(stderr, "a measurement failed\n");
        return 1;
    }
    printf("%-22s %12s %12s %8s\n", "figure", "disk", "tmpfs", "disk/tmpfs");
    for (size_t i = 0; i < names.size(); ++i) {
        double ratio = m[i] > 0 ? d[i] / m[i] : 0;
        printf("%-22s %12.0f %12.0f %7.0f%%\n", names[i], d[i], m[i], ratio * 100);
    }
    return 0;
}

}  // namespace vt::bench
