#pragma once
// A model-based exerciser of one file through the kernel: a seeded random sequence of writes,
// appends (O_APPEND on a fresh open), writes past the end, truncations up and down, writes
// through a shared mapping (msync), closes and reopens, renames, and unlink with re-create, run
// on a file of the mounted drive and, step for step, on a reference file on the local disk.
// After every step the size (fstat and stat by name) and the whole content must agree. On a
// mismatch the failure names the seed and carries the log of every step so far, so the run can
// be repeated exactly.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vt::e2e {

class DriveExerciser {
public:
    // The content the service holds for a volume path, or nothing.
    using CloudContent = std::function<std::optional<std::string>(const std::string&)>;

    // `driveDir`/`volumeDir`: the same folder on the drive's mount and as a volume path;
    // `referenceDir`: a folder on the local disk.
    DriveExerciser(std::string driveDir, std::string volumeDir, std::string referenceDir,
                   uint64_t seed, size_t maxSize = 256 * 1024)
        : driveDir_(std::move(driveDir)),
          volumeDir_(std::move(volumeDir)),
          referenceDir_(std::move(referenceDir)),
          seed_(seed),
          state_(seed * 0x9E3779B97F4A7C15ULL + 1),
          maxSize_(maxSize) {}
    ~DriveExerciser() { CloseBoth(); }
    DriveExerciser(const DriveExerciser&) = delete;
    DriveExerciser& operator=(const DriveExerciser&) = delete;

    // Runs `operations` steps; false with `failure` set at the first disagreement.
    bool Run(int operations, std::string* failure) {
        if (!OpenBoth(O_RDWR | O_CREAT | O_TRUNC)) return Fail("first open", failure);
        for (int i = 0; i < operations; ++i) {
            step_ = i;
            if (!Step()) return Fail(lastError_, failure);
            if (!Check()) return Fail(lastError_, failure);
        }
        CloseBoth();
        Note("close at the end");
        if (!Check()) return Fail(lastError_, failure);
        return true;
    }

    // After Run: waits (through `poll`, which returns false once it gives up) until the service
    // holds the reference content under the file's current name.
    bool CheckCloud(const CloudContent& cloud, const std::function<bool(const std::function<bool()>&)>& poll,
                    std::string* failure) {
        const std::string expected = ReadWhole(RefPath());
        std::optional<std::string> seen;
        const bool ok = poll([&] {
            seen = cloud(volumeDir_ + "/" + name_);
            // An empty file made here is not sent until it gets content (the service is not
            // given empty new files), so an empty file may be missing there; any content must
            // be whole.
            if (!seen) return expected.empty();
            return *seen == expected;
        });
        if (ok) return true;
        lastError_ = "service copy of " + name_ + " differs: " +
                     (seen ? std::to_string(seen->size()) + " bytes" : std::string("missing")) +
                     ", want " + std::to_string(expected.size()) + " bytes" +
                     (seen ? " (first difference at " + std::to_string(FirstDifference(*seen, expected)) + ")" : "");
        return Fail(lastError_, failure);
    }

    const std::vector<std::string>& log() const { return log_; }

private:
    uint64_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }

    std::string DrivePath() const { return driveDir_ + "/" + name_; }
    std::string RefPath() const { return referenceDir_ + "/" + name_; }

    void Note(const std::string& what) {
        log_.push_back(std::to_string(step_) + ": " + what);
    }

    bool Fail(const std::string& why, std::string* failure) {
        std::ostringstream out;
        out << "exerciser seed " << seed_ << " failed at step " << step_ << ": " << why
            << "\noperation log (" << log_.size() << " steps):\n";
        for (const std::string& line : log_) out << "  " << line << "\n";
        if (failure != nullptr) *failure = out.str();
        return false;
    }

    bool OpenBoth(int flags) {
        CloseBoth();
        drive_ = open(DrivePath().c_str(), flags | O_CLOEXEC, 0644);
        if (drive_ < 0) {
            lastError_ = "open " + DrivePath() + ": " + strerror(errno);
            return false;
        }
        ref_ = open(RefPath().c_str(), flags | O_CLOEXEC, 0644);
        if (ref_ < 0) {
            lastError_ = "open reference: " + std::string(strerror(errno));
            return false;
        }
        return true;
    }

    bool CloseBoth() {
        bool ok = true;
        if (drive_ >= 0 && close(drive_) != 0) {
            lastError_ = "close: " + std::string(strerror(errno));
            ok = false;
        }
        if (ref_ >= 0) close(ref_);
        drive_ = ref_ = -1;
        return ok;
    }

    std::string Data(size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(Next());
        return s;
    }

    // The same bytes at the same place of both open files.
    bool WriteBoth(const std::string& data, uint64_t offset) {
        for (int fd : {drive_, ref_}) {
            size_t done = 0;
            while (done < data.size()) {
                const ssize_t n = pwrite(fd, data.data() + done, data.size() - done,
                                         static_cast<off_t>(offset + done));
                if (n <= 0) {
                    lastError_ = std::string("pwrite: ") + strerror(errno);
                    return false;
                }
                done += static_cast<size_t>(n);
            }
        }
        return true;
    }

    uint64_t RefSize() const {
        struct stat st {};
        fstat(ref_, &st);
        return static_cast<uint64_t>(st.st_size);
    }

    bool Step() {
        const uint64_t size = RefSize();
        switch (Below(12)) {
            case 0:
            case 1:
            case 2: {  // write inside or across the end
                const uint64_t offset = Below(size + 1);
                const size_t n = 1 + Below(std::min<uint64_t>(64 * 1024, maxSize_ - std::min(maxSize_, offset)) + 1);
                Note("write offset=" + std::to_string(offset) + " len=" + std::to_string(n));
                return WriteBoth(Data(n), offset);
            }
            case 3: {  // append on a fresh O_APPEND descriptor, right after a close
                const size_t n = 1 + Below(16 * 1024);
                Note("close, append len=" + std::to_string(n) + ", close, reopen");
                if (!CloseBoth()) return false;
                const std::string data = Data(n);
                for (const std::string& path : {DrivePath(), RefPath()}) {
                    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
                        lastError_ = "append to " + path + ": " + strerror(errno);
                        if (fd >= 0) close(fd);
                        return false;
                    }
                    if (close(fd) != 0) {
                        lastError_ = "close after append: " + std::string(strerror(errno));
                        return false;
                    }
                }
                return OpenBoth(O_RDWR);
            }
            case 4: {  // write past the end (a hole before it)
                if (size >= maxSize_) return true;
                const uint64_t offset = size + 1 + Below(std::min<uint64_t>(32 * 1024, maxSize_ - size));
                const size_t n = 1 + Below(8 * 1024);
                Note("pwrite past end offset=" + std::to_string(offset) + " len=" + std::to_string(n));
                return WriteBoth(Data(n), offset);
            }
            case 5: {  // truncate up or down
                const uint64_t to = Below(2) == 0 ? Below(size + 1) : size + Below(std::min<uint64_t>(64 * 1024, maxSize_) + 1);
                Note("ftruncate to " + std::to_string(to));
                if (ftruncate(drive_, static_cast<off_t>(to)) != 0 || ftruncate(ref_, static_cast<off_t>(to)) != 0) {
                    lastError_ = "ftruncate: " + std::string(strerror(errno));
                    return false;
                }
                return true;
            }
            case 6: {  // a write through a shared mapping, synced
                if (size == 0) return true;
                const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
                const uint64_t offset = Below(size);
                const uint64_t mapStart = offset / page * page;
                const size_t n = 1 + Below(std::min<uint64_t>(size - offset, 16 * 1024));
                Note("mmap write offset=" + std::to_string(offset) + " len=" + std::to_string(n));
                const std::string data = Data(n);
                for (int fd : {drive_, ref_}) {
                    const size_t length = static_cast<size_t>(offset - mapStart) + n;
                    void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                     static_cast<off_t>(mapStart));
                    if (map == MAP_FAILED) {
                        lastError_ = "mmap: " + std::string(strerror(errno));
                        return false;
                    }
                    memcpy(static_cast<char*>(map) + (offset - mapStart), data.data(), n);
                    const bool synced = msync(map, length, MS_SYNC) == 0;
                    munmap(map, length);
                    if (!synced) {
                        lastError_ = "msync: " + std::string(strerror(errno));
                        return false;
                    }
                }
                return true;
            }
            case 7:
            case 8:  // close and reopen
                Note("close and reopen");
                if (!CloseBoth()) return false;
                return OpenBoth(O_RDWR);
            case 9: {  // rename (while open)
                const std::string next = "f" + std::to_string(++renames_);
                Note("rename " + name_ + " -> " + next);
                if (rename(DrivePath().c_str(), (driveDir_ + "/" + next).c_str()) != 0) {
                    lastError_ = "rename: " + std::string(strerror(errno));
                    return false;
                }
                rename(RefPath().c_str(), (referenceDir_ + "/" + next).c_str());
                name_ = next;
                return true;
            }
            case 10: {  // unlink and create again under the same name
                Note("close, unlink, re-create " + name_);
                if (!CloseBoth()) return false;
                if (unlink(DrivePath().c_str()) != 0) {
                    lastError_ = "unlink: " + std::string(strerror(errno));
                    return false;
                }
                unlink(RefPath().c_str());
                return OpenBoth(O_RDWR | O_CREAT | O_EXCL);
            }
            default: {  // a read at a random place, compared at once
                const uint64_t offset = Below(size + 1);
                const size_t n = 1 + Below(32 * 1024);
                Note("pread offset=" + std::to_string(offset) + " len=" + std::to_string(n));
                std::string a(n, '\0');
                std::string b(n, '\0');
                const ssize_t ra = pread(drive_, a.data(), n, static_cast<off_t>(offset));
                const ssize_t rb = pread(ref_, b.data(), n, static_cast<off_t>(offset));
                if (ra != rb || a != b) {
                    lastError_ = "pread returned " + std::to_string(ra) + " bytes, want " + std::to_string(rb) +
                                 (ra == rb ? " (content differs)" : "");
                    return false;
                }
                return true;
            }
        }
    }

    static std::string ReadWhole(const std::string& path) {
        std::string out;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return out;
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
        close(fd);
        return out;
    }

    static std::string ReadFd(int fd, uint64_t size) {
        std::string out(size, '\0');
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        out.resize(done);
        return out;
    }

    static size_t FirstDifference(const std::string& a, const std::string& b) {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return i;
        }
        return n;
    }

    // Size by descriptor and by name, and the whole content, on both sides.
    bool Check() {
        struct stat want {};
        if (stat(RefPath().c_str(), &want) != 0) {
            lastError_ = "reference missing";
            return false;
        }
        struct stat byName {};
        if (stat(DrivePath().c_str(), &byName) != 0) {
            lastError_ = "stat " + name_ + ": " + strerror(errno);
            return false;
        }
        if (byName.st_size != want.st_size) {
            lastError_ = "size by name " + std::to_string(byName.st_size) + ", want " + std::to_string(want.st_size);
            return false;
        }
        if (drive_ >= 0) {
            struct stat byFd {};
            if (fstat(drive_, &byFd) != 0 || byFd.st_size != want.st_size) {
                lastError_ = "size by descriptor " + std::to_string(byFd.st_size) + ", want " +
                             std::to_string(want.st_size) + " (" + strerror(errno) + ")";
                return false;
            }
        }
        const std::string expected = ReadWhole(RefPath());
        // Read through a new descriptor, as another program would.
        const std::string seen = ReadWhole(DrivePath());
        if (seen != expected) {
            lastError_ = "content differs: " + std::to_string(seen.size()) + " bytes read, want " +
                         std::to_string(expected.size()) + ", first difference at " +
                         std::to_string(FirstDifference(seen, expected));
            return false;
        }
        if (drive_ >= 0) {
            const std::string viaOpen = ReadFd(drive_, expected.size() + 1);
            if (viaOpen != expected) {
                lastError_ = "content through the open descriptor differs: " + std::to_string(viaOpen.size()) +
                             " bytes, first difference at " + std::to_string(FirstDifference(viaOpen, expected));
                return false;
            }
        }
        return true;
    }

    std::string driveDir_;
    std::string volumeDir_;
    std::string referenceDir_;
    uint64_t seed_;
    uint64_t state_;
    size_t maxSize_;
    std::string name_ = "f0";
    int renames_ = 0;
    int drive_ = -1;
    int ref_ = -1;
    int step_ = 0;
    std::string lastError_;
    std::vector<std::string> log_;
};

}  // namespace vt::e2e
