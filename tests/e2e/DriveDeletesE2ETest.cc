// Deletes, re-creates and renames through the kernel, at the pace programs make them: every
// delete reaches the service once (or not at all for a file that never got there), a deleted
// name is free at once, the echo of the client's own deletes takes nothing away, and a rename
// over an existing name never leaves the name missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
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
