// Deletes, re-creates and renames through the kernel, at the pace programs make them: every
// delete reaches the service once (or not at all for a file that never got there), a deleted
// name is free at once, the echo of the client's own deletes takes nothing away, and a rename
// over an existing name never leaves the name missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "DriveE2EFixture.h"
#include "QuickFollow.h"
#include "core/cloud/CatalogueSink.h"
#include "core/cloud/ChangeFeed.h"
#include "core/filesys/BackgroundLoops.h"
#include "support/AlertLog.h"
#include "support/TempDir.h"

namespace vt::e2e {
namespace {

// The service tells the client to poll every second, so the echo of each change comes back
// while the test still looks.
constexpr int kPollIntervalMs = 1000;
constexpr const char* kConfig = R"({
  "accounts": [{"user": "demo", "password": "demo"}],
  "pollingInterval": 1000})";
// How long a folder must keep showing after the queue drained: several polls, each of which
// brings the echo of the deletes made before.
constexpr auto kEchoWindow = std::chrono::seconds(6);

bool Exists(const std::string& hostPath) {
    struct stat st {};
    return stat(hostPath.c_str(), &st) == 0;
}

// Writes the whole text to a new descriptor of `hostPath` opened with `flags`; the errno of the
// first failing step, 0 on success.
int WriteFile(const std::string& hostPath, const std::string& text, int flags) {
    const int fd = open(hostPath.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const ssize_t n = write(fd, text.data(), text.size());
    const int writeErr = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
    if (close(fd) != 0 && writeErr == 0) return errno;
    return writeErr;
}

// One version of the renamed file: `kVersionLines` lines naming the version, so a reader can
// tell a whole version from a mix or a cut.
constexpr int kVersionLines = 400;
std::string Version(int n) {
    std::string text;
    for (int i = 0; i < kVersionLines; ++i) text += "version " + std::to_string(n) + "\n";
    return text;
}
bool IsWholeVersion(const std::string& text) {
    const size_t eol = text.find('\n');
    if (eol == std::string::npos) return false;
    const std::string line = text.substr(0, eol + 1);
    if (text.size() != line.size() * kVersionLines) return false;
    for (size_t at = 0; at < text.size(); at += line.size()) {
        if (text.compare(at, line.size(), line) != 0) return false;
    }
    return true;
}

// A second process that looks at a name in a loop until stopped: every look must find it, and
// for a file every read must be one whole version. The child makes system calls only (the test
// process has threads, so nothing may allocate after the fork).
class NamePoller {
public:
    NamePoller(const std::vector<std::string>& hostPaths, bool folder) : paths_(hostPaths) {
        for (const std::string& p : paths_) names_.push_back(p.c_str());
        names_.push_back(nullptr);
        int stop[2];
        int result[2];
        if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0) return;
        const pid_t pid = fork();
        if (pid == 0) {
            close(stop[1]);
            close(result[0]);
            Run(names_.data(), folder, stop[0], result[1]);
        }
        close(stop[0]);
        close(result[1]);
        pid_ = pid;
        stop_ = stop[1];
        result_ = result[0];
    }
    ~NamePoller() { Stop(0); }
    // Ends the loop after `renames` renames over the names; what went wrong (empty when nothing
    // did).
    std::string Stop(int renames) {
        if (pid_ <= 0) return pid_ == 0 ? "" : "no poller process";
        close(stop_);
        Report report{};
        const bool got = read(result_, &report, sizeof report) == sizeof report;
        close(result_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        looks_ = report.looks;
        if (!got) return "the poller died";
        if (report.looks == 0) return "the poller never looked";
        if (report.err != 0) return std::string("the name was missing: ") + strerror(report.err);
        if (report.torn != 0) return "a read found no whole version";
        // The kernel library's race (see the test above) costs an open at most once per rename.
        if (report.stale > renames) return std::to_string(report.stale) + " stale opens";
        return "";
    }
    long looks() const { return looks_; }

private:
    struct Report {
        long looks;
        long stale;
        int err;
        int torn;
    };
    [[noreturn]] static void Run(const char* const* names, bool folder, int stopFd, int resultFd) {
        static char buf[1 << 16];
        Report report{};
        for (const char* const* next = names;; ++next) {
            pollfd pfd{stopFd, POLLIN, 0};
            if (poll(&pfd, 1, 0) != 0) break;
            if (*next == nullptr) next = names;
            const char* path = *next;
            ++report.looks;
            if (folder) {
                struct stat st {};
                if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
                    report.err = errno != 0 ? errno : ENOTDIR;
                    break;
                }
                continue;
            }
            const int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0 && errno == ESTALE) {
                ++report.stale;
                continue;
            }
            if (fd < 0) {
                report.err = errno;
                break;
            }
            size_t have = 0;
            ssize_t n = 0;
            while (have < sizeof buf && (n = read(fd, buf + have, sizeof buf - have)) > 0) {
                have += static_cast<size_t>(n);
            }
            close(fd);
            const char* eol = static_cast<const char*>(memchr(buf, '\n', have));
            const size_t line = eol == nullptr ? 0 : static_cast<size_t>(eol - buf) + 1;
            bool whole = n >= 0 && line != 0 && have == line * kVersionLines;
            for (size_t at = line; whole && at < have; at += line) {
                whole = memcmp(buf, buf + at, line) == 0;
            }
            if (!whole) {
                report.torn = 1;
                break;
            }
        }
        (void)!write(resultFd, &report, sizeof report);
        _exit(0);
    }

    std::vector<std::string> paths_;
    std::vector<const char*> names_;
    pid_t pid_ = -1;
    int stop_ = -1;
    int result_ = -1;
    long looks_ = 0;
};

class DriveDeletesE2E : public DriveE2E {
protected:
    static void SetUpTestSuite() {
        cloudConfig_ = kConfig;
        UseQuickFollowLoops(kPollIntervalMs);
        DriveE2E::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        DriveE2E::TearDownTestSuite();
        VTFileSys_SetLoopTimings(nullptr);
    }

    // The client's queues hold nothing more for the service (seen twice in a row: a pass may
    // queue a follow-up as it ends).
    static bool QueueDrained() {
        auto idle = [] {
            DWORD state = 0, ignored = 0, total = 0, pending = 0, running = 0, failed = 0,
                  completed = 0;
            const bool exists = VTTS_GetDefaultTaskStateEx(&state, &ignored, &total, &pending,
                                                           &running, &failed, &completed) != 0;
            return (!exists || total == 0) && VTTS_GetPendingSubTaskCount() == 0;
        };
        return Eventually([&] {
            if (!idle()) return false;
            std::this_thread::sleep_for(kPoll);
            return idle();
        });
    }
    // The catalogue has no row for the path (not even one hidden as being deleted).
    static bool NoRow(const std::string& path) {
        _CLOUDFILEINFO info{};
        return VTFileSys_GetCloudFileInfo(path.c_str(), &info) != 0;
    }
    // Requests of one kind the service answered for a file: `call` with `method`.
    static size_t RequestsFor(const char* call, const char* method, const std::string& path) {
        size_t n = 0;
        for (const auto& r : cloud_->RequestsTo(call)) {
            if (r.value("method", "") == method &&
                vt::test::DecodedHeader(r["headers"].value("x-vant-altpath", "")) ==
                    path.substr(1)) {
                ++n;
            }
        }
        return n;
    }
    // Upload sessions the service opened for a file.
    static size_t Uploads(const std::string& path) {
        return RequestsFor("jsonsession/altpath", "PUT", path);
    }
    // Delete requests the service answered for a file.
    static size_t FileDeletes(const std::string& path) {
        return RequestsFor("jsonfile/altpath", "DELETE", path);
    }
};

// Files written and deleted at once never stay on the service, and their rows go; a file that
// reached the service is deleted there with exactly one request.
TEST_F(DriveDeletesE2E, DeletesReachTheServiceOnceOrNotAtAll) {
    ASSERT_EQ(Sh("echo a > j1; rm j1"), 0);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(WriteFile(Host("/j2"), "cycle " + std::to_string(i), O_CREAT | O_TRUNC), 0)
            << "cycle " << i;
        ASSERT_EQ(unlink(Host("/j2").c_str()), 0) << "cycle " << i << ": " << strerror(errno);
    }
    WriteHost(Host("/k"), "on the service");
    ASSERT_TRUE(Arrives("/k", "on the service"));
    ASSERT_EQ(Sh("rm k"), 0);
    // Rewritten and deleted again while the first delete is still queued: the service sees
    // the old file go, and nothing of the new ones.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(WriteFile(Host("/k"), "again " + std::to_string(i), O_CREAT | O_TRUNC), 0);
        ASSERT_EQ(unlink(Host("/k").c_str()), 0) << strerror(errno);
    }
    ASSERT_TRUE(QueueDrained());
    for (const char* path : {"/j1", "/j2", "/k"}) {
        EXPECT_FALSE(CloudHas(path)) << path << " is still on the service";
        EXPECT_TRUE(NoRow(path)) << path << " still has a catalogue row";
        EXPECT_FALSE(Exists(Host(path))) << path;
    }
    // The first /k is deleted on the service. (A version made again while that delete was
    // under way counts as one the service may hold, and its own delete goes out too.) j1 is
    // deleted there once if its upload had begun before the rm, else never.
    EXPECT_GE(FileDeletes("/k"), 1u);
    EXPECT_EQ(FileDeletes("/j1"), std::min<size_t>(Uploads("/j1"), 1));
}

// A deleted name is free for a file or a folder at once, while a descriptor still open on the
// old file keeps reading the old content.
TEST_F(DriveDeletesE2E, DeletedNameIsFreeAtOnce) {
    ASSERT_EQ(Sh("touch x && rm x && mkdir x"), 0);
    ASSERT_EQ(Sh("rmdir x && touch x && rm x && mkdir x && rmdir x && mkdir x"), 0);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(WriteFile(Host("/loop"), "round " + std::to_string(i), O_CREAT | O_EXCL), 0)
            << "round " << i;
        ASSERT_EQ(unlink(Host("/loop").c_str()), 0) << "round " << i << " " << strerror(errno);
    }

    const int old = open(Host("/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(old, 0) << strerror(errno);
    const std::string oldText = "the old content, still open";
    ASSERT_EQ(pwrite(old, oldText.data(), oldText.size(), 0),
              static_cast<ssize_t>(oldText.size()));
    ASSERT_EQ(unlink(Host("/held").c_str()), 0) << strerror(errno);
    EXPECT_FALSE(Exists(Host("/held")));
    ASSERT_EQ(WriteFile(Host("/held"), "new", O_CREAT | O_EXCL), 0);
    std::string seen(oldText.size(), '\0');
    EXPECT_EQ(pread(old, seen.data(), seen.size(), 0), static_cast<ssize_t>(oldText.size()));
    EXPECT_EQ(seen, oldText);
    // Writing to the old file changes nothing of the new one.
    ASSERT_EQ(pwrite(old, "XX", 2, 0), 2);
    EXPECT_EQ(ReadHost(Host("/held")), "new");
    close(old);
    EXPECT_EQ(ReadHost(Host("/held")), "new");

    ASSERT_TRUE(Arrives("/held", "new"));
    ASSERT_TRUE(QueueDrained());
    EXPECT_EQ(*Cloud("/held"), "new");
    EXPECT_EQ(cloud_->Stat(kAccount, "/x").value("folder", false), true);
    EXPECT_FALSE(CloudHas("/loop"));
    EXPECT_TRUE(NoRow("/loop"));
}

// A file deleted while open stays a whole file to its holder: fstat answers its size and times
// (also for another program looking through /proc), reads and writes through the descriptor
// keep working, the name is free at once, and the service sees one delete of what it held.
TEST_F(DriveDeletesE2E, OpenDeletedFileAnswersFstat) {
    WriteHost(Host("/kept"), "on the service first");
    ASSERT_TRUE(Arrives("/kept", "on the service first"));
    struct Case {
        const char* path;
        bool created;  // made by this open (else opened after it reached the service)
        size_t size;   // written before the delete (0: nothing, as a fresh temporary file)
    };
    const Case cases[] = {{"/kept", false, 5000}, {"/fresh", true, 5000}, {"/empty", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const int flags = O_RDWR | (c.created ? O_CREAT | O_EXCL : O_TRUNC);
        const int fd = open(Host(c.path).c_str(), flags, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        const std::string data = BinaryContent(c.size);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(unlink(Host(c.path).c_str()), 0) << strerror(errno);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 0u);
        EXPECT_EQ(st.st_size, static_cast<off_t>(c.size));
        EXPECT_LT(std::abs(st.st_mtime - time(nullptr)), 120) << st.st_mtime;
        // Another program sees the same through the descriptor's link.
        const std::string link = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
        const std::string out = home_->path() + "/stat.out";
        ASSERT_EQ(std::system(("stat -L -c %s " + link + " > " + out).c_str()), 0);
        EXPECT_EQ(ReadHost(out), std::to_string(c.size) + "\n");
        // Growing and shrinking show at once.
        ASSERT_EQ(pwrite(fd, "tail", 4, static_cast<off_t>(c.size)), 4);
        ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_size, static_cast<off_t>(c.size + 4));
        std::string back(4, '\0');
        ASSERT_EQ(pread(fd, back.data(), 4, static_cast<off_t>(c.size)), 4);
        EXPECT_EQ(back, "tail");
        ASSERT_EQ(ftruncate(fd, 3), 0) << strerror(errno);
        ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_size, 3);
        // The name is free while the old file is open.
        EXPECT_FALSE(Exists(Host(c.path)));
        ASSERT_EQ(WriteFile(Host(c.path), "new", O_CREAT | O_EXCL), 0);
        EXPECT_EQ(close(fd), 0);
        EXPECT_EQ(ReadHost(Host(c.path)), "new");
        ASSERT_EQ(unlink(Host(c.path).c_str()), 0);
    }
    ASSERT_TRUE(QueueDrained());
    for (const Case& c : cases) {
        EXPECT_FALSE(CloudHas(c.path)) << c.path;
        EXPECT_TRUE(NoRow(c.path)) << c.path;
    }
    // The version the service held went with one delete; the version made again while that
    // delete was under way counts as one the service may hold, and may need its own.
    EXPECT_GE(FileDeletes("/kept"), 1u);
    EXPECT_LE(FileDeletes("/kept"), 2u);
}

// Folders removed and made again keep showing, with their content, after the echo of the
// client's own deletes came back from the service.
TEST_F(DriveDeletesE2E, FolderMadeAgainSurvivesTheEchoOfItsDelete) {
    for (int i = 0; i < 4; ++i) {
        const std::string a = "a" + std::to_string(i);
        ASSERT_EQ(Sh("mkdir " + a + " && rmdir " + a + " && mkdir " + a + " && mkdir " + a +
                     "/b && echo hi > " + a + "/f.txt"),
                  0);
    }
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Sh("rm -rf d && mkdir d && echo " + std::to_string(i) +
                     " > d/f && mkdir d/s && echo s > d/s/g"),
                  0)
            << "cycle " << i;
    }
    ASSERT_TRUE(QueueDrained());
    ASSERT_TRUE(Arrives("/d/f", "4\n"));
    const auto until = std::chrono::steady_clock::now() + kEchoWindow;
    do {
        for (int i = 0; i < 4; ++i) {
            const std::string a = "/a" + std::to_string(i);
            ASSERT_TRUE(Exists(Host(a + "/b"))) << a << "/b vanished";
            ASSERT_EQ(ReadHost(Host(a + "/f.txt")), "hi\n") << a;
        }
        ASSERT_EQ(ReadHost(Host("/d/s/g")), "s\n");
        ASSERT_EQ(ReadHost(Host("/d/f")), "4\n");
        std::this_thread::sleep_for(kPoll);
    } while (std::chrono::steady_clock::now() < until);
    ASSERT_TRUE(QueueDrained());
    for (int i = 0; i < 4; ++i) {
        const std::string a = "/a" + std::to_string(i);
        EXPECT_EQ(*Cloud(a + "/f.txt"), "hi\n");
        EXPECT_TRUE(CloudHas(a + "/b"));
    }
    EXPECT_EQ(*Cloud("/d/s/g"), "s\n");
}

// A program polling a name while another saves new versions through a temporary file and a
// rename never finds the name missing and always reads one whole version.
TEST_F(DriveDeletesE2E, RenameOverANameNeverLeavesItMissing) {
    constexpr int kSaves = 200;
    // The first version arrives as every later one does.
    ASSERT_EQ(WriteFile(Host("/doc.txt.new"), Version(0), O_CREAT | O_TRUNC), 0);
    ASSERT_EQ(rename(Host("/doc.txt.new").c_str(), Host("/doc.txt").c_str()), 0);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> stale{0};
    std::string failure;
    std::thread reader([&] {
        while (!done.load() && failure.empty()) {
            const int fd = open(Host("/doc.txt").c_str(), O_RDONLY | O_CLOEXEC);
            // The kernel library answers ESTALE when the name it had just looked up was renamed
            // over before its open arrived (the kernel retries once); the name itself was never
            // missing, so the program opens again.
            if (fd < 0 && errno == ESTALE) {
                ++stale;
                continue;
            }
            if (fd < 0) {
                failure = std::string("open: ") + strerror(errno);
                break;
            }
            std::string text;
            char buf[8192];
            for (;;) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n < 0) failure = std::string("read: ") + strerror(errno);
                if (n <= 0) break;
                text.append(buf, static_cast<size_t>(n));
            }
            close(fd);
            if (failure.empty() && !IsWholeVersion(text)) {
                failure = "not a whole version (" + std::to_string(text.size()) + " bytes): " +
                          text.substr(0, 40);
            }
            ++reads;
        }
    });
    for (int i = 1; i <= kSaves && failure.empty(); ++i) {
        // Editors use both kinds of temporary names: ones that would reach the cloud, and
        // hidden ones that stay local.
        const std::string temp = i % 2 == 0 ? "/doc.txt.new" : "/.doc.txt.swp";
        ASSERT_EQ(WriteFile(Host(temp), Version(i), O_CREAT | O_TRUNC), 0) << "save " << i;
        ASSERT_EQ(rename(Host(temp).c_str(), Host("/doc.txt").c_str()), 0)
            << "save " << i << ": " << strerror(errno);
    }
    done = true;
    reader.join();
    EXPECT_TRUE(failure.empty()) << failure << " after " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0);
    // A rare race, never the rule.
    EXPECT_LT(stale.load() * 100, reads.load()) << stale.load() << " stale opens";
    printf("%d reads, %d stale opens retried\n", reads.load(), stale.load());
    EXPECT_EQ(ReadHost(Host("/doc.txt")), Version(kSaves));
    ASSERT_TRUE(Arrives("/doc.txt", Version(kSaves)));
    ASSERT_TRUE(QueueDrained());
    EXPECT_EQ(*Cloud("/doc.txt"), Version(kSaves));
    EXPECT_FALSE(CloudHas("/doc.txt.new"));
    EXPECT_FALSE(Exists(Host("/doc.txt.new")));
}

// Renames over a name from files another device placed on the service, never opened here: the
// name shows the old version or the new one, never nothing. A rename that cannot fetch the new
// content fails and leaves both versions where they were.
TEST_F(DriveDeletesE2E, RenameOverFromContentOnlyOnTheService) {
    constexpr int kSaves = 40;
    const int kRefused = kSaves + 1;
    auto incoming = [](int i) { return "/incoming-" + std::to_string(i); };
    ASSERT_EQ(WriteFile(Host("/report.txt"), Version(0), O_CREAT | O_TRUNC), 0);
    ASSERT_TRUE(Arrives("/report.txt", Version(0)));
    for (int i = 1; i <= kRefused; ++i) {
        ASSERT_TRUE(cloud_->PutFile(kAccount, incoming(i), Version(i)));
    }
    ASSERT_TRUE(Eventually([&] {
        for (int i = 1; i <= kRefused; ++i) {
            if (!Exists(Host(incoming(i)))) return false;
        }
        return true;
    }));
    auto contentOnlyThere = [](const std::string& path) {
        _CLOUDFILEINFO info{};
        return VTFileSys_GetCloudFileInfo(path.c_str(), &info) == 0 && info.size != 0 &&
               info.syncedOffset < info.size;
    };

    ASSERT_TRUE(QueueDrained());
    ASSERT_TRUE(contentOnlyThere(incoming(kRefused)));
    ASSERT_TRUE(cloud_->Fault("/namespace/n.svc/jsonsession", "status", 1000, {{"status", 500}}));
    errno = 0;
    EXPECT_EQ(rename(Host(incoming(kRefused)).c_str(), Host("/report.txt").c_str()), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_TRUE(cloud_->ClearFaults());
    EXPECT_EQ(ReadHost(Host("/report.txt")), Version(0));
    EXPECT_TRUE(Exists(Host(incoming(kRefused))));

    NamePoller poller({Host("/report.txt")}, false);
    for (int i = 1; i <= kSaves; ++i) {
        ASSERT_TRUE(contentOnlyThere(incoming(i))) << incoming(i);
        ASSERT_EQ(rename(Host(incoming(i)).c_str(), Host("/report.txt").c_str()), 0)
            << incoming(i) << ": " << strerror(errno);
    }
    const std::string failure = poller.Stop(kSaves);
    EXPECT_TRUE(failure.empty()) << failure << " after " << poller.looks() << " looks";
    EXPECT_EQ(ReadHost(Host("/report.txt")), Version(kSaves));
    ASSERT_TRUE(Arrives("/report.txt", Version(kSaves)));
    ASSERT_TRUE(QueueDrained());
    EXPECT_EQ(*Cloud("/report.txt"), Version(kSaves));
    for (int i = 1; i <= kSaves; ++i) {
        EXPECT_FALSE(CloudHas(incoming(i))) << incoming(i);
        EXPECT_FALSE(Exists(Host(incoming(i)))) << incoming(i);
    }
    EXPECT_EQ(Cloud(incoming(kRefused)).value_or("<missing>"), Version(kRefused));
}

// Folders renamed over empty folders: each name is a folder all along, the moved content shows
// under it at once, a target with content is refused, and a move the service refuses leaves both
// folders as they were, here and there.
TEST_F(DriveDeletesE2E, RenameOverAnEmptyFolderNeverLeavesItMissing) {
    constexpr int kRounds = 4;
    const int kRefused = kRounds + 1;
    auto dst = [](int i) { return "/dst" + std::to_string(i); };
    auto src = [](int i) { return "/src" + std::to_string(i); };
    auto text = [](int i) { return std::to_string(i) + "\n"; };
    ASSERT_EQ(Sh("for i in $(seq 1 " + std::to_string(kRefused) +
                 "); do mkdir dst$i src$i && echo $i > src$i/f; done"),
              0);
    ASSERT_TRUE(QueueDrained());
    std::vector<std::string> targets;
    for (int i = 1; i <= kRefused; ++i) targets.push_back(Host(dst(i)));
    NamePoller poller(targets, true);
    for (int i = 1; i <= kRounds; ++i) {
        ASSERT_EQ(rename(Host(src(i)).c_str(), Host(dst(i)).c_str()), 0)
            << src(i) << ": " << strerror(errno);
        EXPECT_EQ(ReadHost(Host(dst(i) + "/f")), text(i));
        EXPECT_FALSE(Exists(Host(src(i))));
    }
    errno = 0;
    EXPECT_EQ(rename(Host(src(kRefused)).c_str(), Host(dst(1)).c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    // The service refuses every kind of move.
    for (const char* call : {"/namespace/n.svc/jsonrename", "/namespace/n.svc/jsonmove"}) {
        ASSERT_TRUE(cloud_->Fault(call, "status", 100, {{"status", 500}}));
    }
    EXPECT_EQ(rename(Host(src(kRefused)).c_str(), Host(dst(kRefused)).c_str()), -1);
    ASSERT_TRUE(cloud_->ClearFaults());
    const std::string failure = poller.Stop(kRounds);
    EXPECT_TRUE(failure.empty()) << failure << " after " << poller.looks() << " looks";
    EXPECT_EQ(ReadHost(Host(src(kRefused) + "/f")), text(kRefused));
    EXPECT_EQ(ReadHost(Host(dst(1) + "/f")), text(1));

    ASSERT_TRUE(QueueDrained());
    EXPECT_EQ(cloud_->Stat(kAccount, dst(kRefused)).value("folder", false), true);
    EXPECT_FALSE(CloudHas(dst(kRefused) + "/f"));
    EXPECT_EQ(Cloud(src(kRefused) + "/f").value_or("<missing>"), text(kRefused));
    for (int i = 1; i <= kRounds; ++i) {
        EXPECT_EQ(Cloud(dst(i) + "/f").value_or("<missing>"), text(i));
        EXPECT_FALSE(CloudHas(src(i)));
    }
}

// A database written with many small transactions is whole on the drive and, once the queue
// drained, on the service, with no journal left there.
TEST_F(DriveDeletesE2E, SqliteDatabaseIsWholeOnTheService) {
    if (std::system("command -v sqlite3 > /dev/null") != 0) GTEST_SKIP() << "no sqlite3 tool";
    constexpr int kRows = 300;
    ASSERT_EQ(Sh("sqlite3 db.sqlite 'CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);'"), 0);
    // Each statement is a transaction of its own: a journal is made and deleted every time.
    ASSERT_EQ(Sh("for i in $(seq 1 " + std::to_string(kRows / 2) +
                 "); do echo \"INSERT INTO t(v) VALUES('row $i');\"; done | sqlite3 db.sqlite"),
              0);
    // And transactions of several rows, each a process of its own.
    constexpr int kBatches = 10;
    std::string batch = "BEGIN;";
    for (int j = 0; j < kRows / 2 / kBatches; ++j) batch += " INSERT INTO t(v) VALUES('batch');";
    batch += " COMMIT;";
    for (int i = 0; i < kBatches; ++i) ASSERT_EQ(Sh("sqlite3 db.sqlite \"" + batch + "\""), 0);
    TempDir out;
    const std::string query = out.path() + "/q.txt";
    ASSERT_EQ(Sh("sqlite3 db.sqlite 'PRAGMA integrity_check; SELECT count(*) FROM t;' > '" +
                 query + "'"),
              0);
    EXPECT_EQ(ReadHost(query), "ok\n" + std::to_string(kRows) + "\n");

    const std::string local = ReadHost(Host("/db.sqlite"));
    ASSERT_TRUE(Arrives("/db.sqlite", local));
    ASSERT_TRUE(QueueDrained());
    const std::optional<std::string> copy = Cloud("/db.sqlite");
    ASSERT_TRUE(copy.has_value());
    const std::string fetched = out.path() + "/service.sqlite";
    WriteHost(fetched, *copy);
    ASSERT_EQ(std::system(("sqlite3 '" + fetched +
                           "' 'PRAGMA integrity_check; SELECT count(*) FROM t;' > '" + query + "'")
                              .c_str()),
              0);
    EXPECT_EQ(ReadHost(query), "ok\n" + std::to_string(kRows) + "\n");
    EXPECT_FALSE(CloudHas("/db.sqlite-journal"));
    EXPECT_TRUE(NoRow("/db.sqlite-journal"));
}

}  // namespace
}  // namespace vt::e2e
