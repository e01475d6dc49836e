// Distributed file locks against the dev service: when a lock is asked for at all, what an open
// and a write are allowed to do when another user holds the lock, renewal, and the release of a
// lock once its process closed the file or ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "DevServiceFixture.h"
#include "core/cloud/CloudHooks.h"
#include "core/cloud/DistributedLock.h"

namespace {

constexpr const char* kSharedKey = "/69A884C0-9F3B-4736-AF57-CCA7C3CDC1B8";
constexpr unsigned int kLongMs = 3600000;

std::mutex gAlertLock;
std::vector<std::string> gAlerts;

void RecordAlert(const char* text) {
    std::lock_guard<std::mutex> guard(gAlertLock);
    gAlerts.emplace_back(text);
}

std::string gVolumeRoot;
const char* VolumeRoot() {
    return gVolumeRoot.c_str();
}

// A path the drive still has open (its control block), whoever opened it.
std::string gOpenInDrive;
bool OpenInDrive(const char* path) {
    return gOpenInDrive == path;
}

std::string OwnProgramName() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
}

// A child process that runs until told to end; optionally holding a file open until told to
// close it. Only async-signal-safe calls run in the child.
class Holder {
public:
    // file empty: holds nothing. program non-empty: runs that program ("sleep") instead.
    explicit Holder(const std::string& file, const std::string& program = "") {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[1]);
            if (!program.empty()) {
                execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
                _exit(127);
            }
            const int fd = file.empty() ? -1 : open(file.c_str(), O_RDONLY);
            char c;
            // 'c' closes the file; the end of the pipe ends the process.
            while (read(fds[0], &c, 1) == 1) {
                if (c == 'c' && fd >= 0) close(fd);
            }
            _exit(0);
        }
        close(fds[0]);
        command_ = fds[1];
    }
    ~Holder() { End(); }
    pid_t pid() const { return pid_; }
    void CloseFile() {
        const char c = 'c';
        ASSERT_EQ(write(command_, &c, 1), 1);
    }
    void End() {
        if (command_ >= 0) close(command_);
        command_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int command_ = -1;
};

// Waits (up to a generous bound) for a condition the monitor brings about.
bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

class Lock : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        SignIn();
        WOSTraceCounterSet(VT_FLAG_DISTRIBUTED_LOCKING, 1);
        WOSTraceCounterSet(VT_FLAG_FORCE_LOCK, 0);
        client_->m_LockProcessList = "microsoft word;" + OwnProgramName();
        {
            std::lock_guard<std::mutex> guard(gAlertLock);
            gAlerts.clear();
        }
        VTCloudHooks hooks{};
        hooks.alert = RecordAlert;
        VTCloud_SetHooks(&hooks);
        gVolumeRoot = home_ / "volume";
        std::filesystem::create_directories(gVolumeRoot);
        VTLockHooks lockHooks{};
        lockHooks.volumeRoot = VolumeRoot;
        lockHooks.hasOpenControlBlock = OpenInDrive;
        gOpenInDrive.clear();
        VTCloud_SetLockHooks(&lockHooks);
        TakeRequests();
    }
    void TearDown() override {
        locks_.reset();
        VTCloud_SetLockHooks(nullptr);
        VTCloud_SetHooks(nullptr);
        WOSTraceCounterSet(VT_FLAG_DISTRIBUTED_LOCKING, 0);
        WOSTraceCounterSet(VT_FLAG_FORCE_LOCK, 0);
        ServiceTest::TearDown();
    }

    void StartLocks(DistributedLockTimings timings = {kLongMs, kLongMs, kLongMs}) {
        locks_ = std::make_unique<DistributedLock>(client_.get(), home_.path().c_str(), timings);
        ASSERT_TRUE(locks_->Start());
    }
    size_t Count(const std::vector<json>& requests, const std::string& suffix) {
        size_t n = 0;
        for (const auto& r : requests) {
            const std::string p = r.value("path", "");
            if (p.size() >= suffix.size() && p.substr(p.size() - suffix.size()) == suffix) ++n;
        }
        return n;
    }
    std::vector<std::string> Alerts() {
        std::lock_guard<std::mutex> guard(gAlertLock);
        return gAlerts;
    }

    std::unique_ptr<DistributedLock> locks_;
};

// No lock is asked for when locking is off, offline, for excluded types, or for a browsing
// process; an editing application's open does ask.
TEST_F(Lock, AskedOnlyWhenLockingApplies) {
    StartLocks();
    const std::string programs = home_ / "bin";
    std::filesystem::create_directories(programs);
    const std::string fileManager = programs + "/nautilus";
    std::filesystem::copy_file("/bin/sleep", fileManager);
    Holder browser("", fileManager);
    Holder other("", "/bin/sleep");
    const uint32_t self = static_cast<uint32_t>(getpid());

    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* path;
        uint32_t pid;
    };
    const Case cases[] = {
        {"locking off", [] { WOSTraceCounterSet(VT_FLAG_DISTRIBUTED_LOCKING, 0); }, "/a.docx",
         self},
        {"offline", [] { WOSTraceCounterSet(VT_FLAG_OFFLINE, 1); }, "/a.docx", self},
        {"offline by choice", [] { WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 1); }, "/a.docx",
         self},
        {"program", [] {}, "/setup.exe", self},
        {"library", [] {}, "/lib/x.DLL", self},
        {"no extension", [] {}, "/notes", self},
        {"not in the list", [] {}, "/a.docx", static_cast<uint32_t>(other.pid())},
        {"file manager", [this] { client_->m_LockProcessList.clear(); }, "/a.docx",
         static_cast<uint32_t>(browser.pid())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        EXPECT_TRUE(locks_->GrabFileLock(c.path, c.pid));
        EXPECT_EQ(Count(TakeRequests(), "jsonlockfileex"), 0u);
        EXPECT_FALSE(locks_->IsFileLocked(c.path));
        WOSTraceCounterSet(VT_FLAG_DISTRIBUTED_LOCKING, 1);
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
        WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 0);
        client_->m_LockProcessList = "microsoft word;" + OwnProgramName();
    }

    // Without a list every program but the browsing ones locks; with it, the listed ones do.
    for (const std::string& list : {std::string(), client_->m_LockProcessList}) {
        client_->m_LockProcessList = list;
        const std::string path = "/edit" + std::to_string(list.size()) + ".docx";
        EXPECT_TRUE(locks_->GrabFileLock(path.c_str(), self));
        EXPECT_EQ(Count(TakeRequests(), "jsonlockfileex"), 1u) << list;
        EXPECT_EQ(locks_->GetLockEntryStatus(path.c_str(), self), kLockHeld);
    }
}

// A granted lock is recorded once per process: a second open sends nothing and writing is
// allowed.
TEST_F(Lock, GrantedLockIsReused) {
    StartLocks();
    const uint32_t self = static_cast<uint32_t>(getpid());
    EXPECT_TRUE(locks_->FileHasWriteLocked("/Doc.docx"));  // no rows: writable
    ASSERT_TRUE(locks_->GrabFileLock("/Doc.docx", self));
    ASSERT_TRUE(locks_->GrabFileLock("/doc.DOCX", self));
    const std::vector<json> requests = TakeRequests();
    ASSERT_EQ(Count(requests, "jsonlockfileex"), 1u);
    EXPECT_EQ(locks_->GetLockEntryStatus("/doc.docx", self), kLockHeld);
    EXPECT_TRUE(locks_->FileHasWriteLocked("/doc.docx"));
    EXPECT_TRUE(Alerts().empty());
}

// Another user's lock: the open goes on read-only and the user is told who edits the file;
// with locks enforced the open is refused.
TEST_F(Lock, LockOfAnotherUser) {
    StartLocks();
    const uint32_t self = static_cast<uint32_t>(getpid());
    for (const char* leaf : {"/a.docx", "/b.docx"}) {
        ASSERT_TRUE(service_.PutFile("bob", std::string("/proj") + leaf, "x"));
        ASSERT_TRUE(service_.Lock("bob", std::string("/proj") + leaf, "bobs-laptop"));
    }
    const std::string shared = std::string(kSharedKey) + "/proj";

    const std::string a = shared + "/a.docx";
    EXPECT_TRUE(locks_->GrabFileLock(a.c_str(), self));
    EXPECT_EQ(locks_->GetLockEntryStatus(a.c_str(), self), kLockHeldByOther);
    EXPECT_FALSE(locks_->FileHasWriteLocked(a.c_str()));
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0], a + "\n\nis being edited by:bob\n\nfrom:bobs-laptop");

    WOSTraceCounterSet(VT_FLAG_FORCE_LOCK, 1);
    const std::string b = shared + "/b.docx";
    EXPECT_FALSE(locks_->GrabFileLock(b.c_str(), self));
    EXPECT_EQ(locks_->GetLockEntryStatus(b.c_str(), self), kLockRefused);
    EXPECT_FALSE(locks_->FileHasWriteLocked(b.c_str()));
    // The refusal is remembered: the next open is refused without asking again.
    TakeRequests();
    EXPECT_FALSE(locks_->GrabFileLock(b.c_str(), self));
    EXPECT_EQ(Count(TakeRequests(), "jsonlockfileex"), 0u);
}

// Renewal keeps a held lock; a renewal the service answers "NOT_FOUND" drops it and tells the
// user.
TEST_F(Lock, RenewalNotFoundDropsTheLock) {
    StartLocks({kLongMs, 0, kLongMs});  // renew on every pass; fresh rows count as open
    const uint32_t self = static_cast<uint32_t>(getpid());
    ASSERT_TRUE(service_.PutFile("ann", "/renew.docx", "x"));
    ASSERT_TRUE(locks_->GrabFileLock("/renew.docx", self));
    TakeRequests();

    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    locks_->MonitorProcess();
    std::vector<json> requests = TakeRequests();
    ASSERT_EQ(Count(requests, "jsonlockfileex"), 1u);
    EXPECT_EQ(HeaderOf(requests.back(), "x-vant-refresh"), "1");
    EXPECT_TRUE(locks_->IsFileLocked("/renew.docx"));
    EXPECT_TRUE(Alerts().empty());

    ASSERT_TRUE(service_.Call("POST", "expire-locks").value("ok", false));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    locks_->MonitorProcess();
    EXPECT_FALSE(locks_->IsFileLocked("/renew.docx"));
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0], "Lock on file:/renew.docx is lost");
}

// The monitor releases a lock once its process no longer holds the file open, and once its
// process has ended (even while the drive still has the file open for others); while the file
// stays open the lock stays.
TEST_F(Lock, ReleasedWhenTheHolderClosesOrEnds) {
    constexpr unsigned int kIntervalMs = 100;
    StartLocks({kIntervalMs, kLongMs, 0});
    for (const std::string how : {"closes", "ends", "ends, drive keeps it open"}) {
        SCOPED_TRACE(how);
        const bool byDrive = how.find("drive") != std::string::npos;
        const std::string path = "/held-" + std::to_string(how.size()) + ".docx";
        const std::string file = gVolumeRoot + path;
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        if (byDrive) gOpenInDrive = path;
        Holder holder(byDrive ? "" : file);
        const uint32_t pid = static_cast<uint32_t>(holder.pid());
        if (!byDrive) {
            ASSERT_TRUE(Eventually([&] { return ProcessHasFileOpen(pid, file); }));
        }
        ASSERT_TRUE(locks_->GrabFileLock(path.c_str(), pid));
        ASSERT_EQ(locks_->GetLockEntryStatus(path.c_str(), pid), kLockHeld);

        // Several passes while the file is open change nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs * 5));
        EXPECT_EQ(locks_->GetLockEntryStatus(path.c_str(), pid), kLockHeld);
        EXPECT_EQ(Count(TakeRequests(), "jsonunlockfileex"), 0u);

        if (how == "closes") {
            holder.CloseFile();
        } else {
            holder.End();
        }
        EXPECT_TRUE(Eventually([&] { return !locks_->IsFileLocked(path.c_str()); }));
        const std::vector<json> requests = TakeRequests();
        EXPECT_EQ(Count(requests, "jsonunlockfileex"), 1u);
        for (const auto& r : requests) EXPECT_EQ(r.value("rejected", ""), "");
    }
}

}  // namespace
