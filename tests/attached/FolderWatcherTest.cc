// The folder watcher over real folders: what a program does to a tree comes out as batches of
// changed folders with the right flags, new and moved-in folders are watched and scanned, links
// are not followed, an overflow and the watch limit end in scans.
#include "core/attached/FolderWatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace vt::attached;

namespace {

// Every watcher in these tests gets a latency of 100 ms, the window within which changes are
// coalesced. kWaitBound is only an upper bound on a wait; the wait returns as soon as its event
// arrives.
constexpr uint32_t kLatencyMs = 100;
constexpr auto kWaitBound = std::chrono::seconds(20);

// Truncating a file that already exists makes the write show up as a modification. The temporary
// stream closes at the end of the statement, so the data is on disk before the caller goes on.
void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs a watcher on its own thread and keeps every event it delivers.
class Watched {
public:
    // The callback runs on the watcher's thread and appends each batch under lock_. It then wakes
    // any WaitFor. lock_, changed_, events_ and batches_ are declared before watcher_, so they
    // exist before any callback can run.
    explicit Watched(const std::string& root, FolderWatcher::Options options = {})
        : watcher_(root, WithLatency(std::move(options)), [this](const auto& batch) {
              std::lock_guard<std::mutex> hold(lock_);
              ++batches_;
              for (const FolderEvent& e : batch) events_.push_back(e);
              changed_.notify_all();
          }) {
        // Start runs on the constructing thread and its result is kept for started(). Run then
        // loops on its own thread until the destructor calls Stop and joins.
        started_ = watcher_.Start();
        thread_ = std::thread([this] { watcher_.Run(); });
    }
    ~Watched() {
        watcher_.Stop();
        thread_.join();
    }

    FolderWatcher& watcher() { return watcher_; }
    bool started() const { return started_; }

    // Waits until an event for `path` carries all of `flags`; consumes the events up to it.
    bool WaitFor(const std::string& path, uint32_t flags) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, kWaitBound, [&] {
            for (size_t i = 0; i < events_.size(); ++i) {
                if (events_[i].path == path && (events_[i].flags & flags) == flags) {
                    events_.erase(events_.begin(), events_.begin() + static_cast<long>(i) + 1);
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<FolderEvent> Events() {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(lock_);
        events_.clear();
    }
    int Batches() {
        std::lock_guard<std::mutex> hold(lock_);
        return batches_;
    }

private:
    // Overrides whatever latency the caller's options held, so every watcher coalesces over the
    // same window.
    static FolderWatcher::Options WithLatency(FolderWatcher::Options o) {
        o.latencyMs = kLatencyMs;
        return o;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<FolderEvent> events_;
    int batches_ = 0;
    FolderWatcher watcher_;
    bool started_ = false;
    std::thread thread_;
};

// A match is the path itself or any path below it. The added "/" keeps "/leave" from matching
// "/leave2". rfind(..., 0) == 0 is a starts-with test.
bool Mentions(const std::vector<FolderEvent>& events, const std::string& path) {
    for (const FolderEvent& e : events) {
        if (e.path == path || e.path.rfind(path + "/", 0) == 0) return true;
    }
    return false;
}

// A marker change in the root proves that everything done before it was read and delivered.
void Flush(Watched& w, const std::string& root) {
    // The counter is static, so each call creates a new file name and the root gets a fresh
    // Created event. Because WaitFor consumes everything up to the marker, Events() afterwards
    // shows only what arrived after it.
    static int n = 0;
    const std::string marker = root + "/flush" + std::to_string(++n);
    Write(marker, "x");
    ASSERT_TRUE(w.WaitFor(root, kFolderItemCreated));
}

}  // namespace

// Eight actions run in order on one tree. Renames within, out of and into a/b are all reported on
// a/b as Renamed. Removing a/b is reported on its parent, a.
TEST(FolderWatcher, ReportsEachKindOfChangeForTheFolderItHappenedIn) {
    vt::test::TempDir tmp;
    const std::string root = tmp.path();
    fs::create_directories(root + "/a/b");
    Write(root + "/a/b/old.txt", "old");
    Write(root + "/a/keep.txt", "keep");
    Watched w(root);
    ASSERT_TRUE(w.started());
    // Three watches: the root, a and a/b.
    EXPECT_EQ(w.watcher().WatchCount(), 3u);

    struct Case {
        const char* what;
        std::function<void()> act;
        std::string folder;
        uint32_t flags;
    };
    const Case cases[] = {
        {"create", [&] { Write(root + "/a/b/new.txt", "n"); }, root + "/a/b", kFolderItemCreated},
        {"modify", [&] { std::ofstream(root + "/a/keep.txt", std::ios::app) << "more"; },
         root + "/a", kFolderItemModified},
        {"touch", [&] { fs::last_write_time(root + "/a/keep.txt", fs::file_time_type::clock::now()); },
         root + "/a", kFolderItemModified},
        {"rename", [&] { fs::rename(root + "/a/b/old.txt", root + "/a/b/older.txt"); },
         root + "/a/b", kFolderItemRenamed},
        {"move out", [&] { fs::rename(root + "/a/b/older.txt", root + "/a/moved.txt"); },
         root + "/a/b", kFolderItemRenamed},
        {"move in", [&] { fs::rename(root + "/a/moved.txt", root + "/a/b/back.txt"); },
         root + "/a/b", kFolderItemRenamed},
        {"delete", [&] { fs::remove(root + "/a/b/back.txt"); }, root + "/a/b", kFolderItemRemoved},
        {"rmdir", [&] { fs::remove_all(root + "/a/b"); }, root + "/a", kFolderItemRemoved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        EXPECT_TRUE(w.WaitFor(c.folder, c.flags));
    }
    EXPECT_EQ(w.watcher().WatchCount(), 2u);  // the deleted folder's watch is gone
}

// Writing 200 new files gives /d an event carrying both Created and Modified. After the flush, no
// later event names /d, so the burst was folded into the one consumed.
TEST(FolderWatcher, CoalescesABurstIntoOneEventPerFolder) {
    vt::test::TempDir tmp;
    const std::string root = tmp.path();
    fs::create_directories(root + "/d");
    Watched w(root);
    for (int i = 0; i < 200; ++i) Write(root + "/d/f" + std::to_string(i), "x");
    ASSERT_TRUE(w.WaitFor(root + "/d", kFolderItemCreated | kFolderItemModified));
    Flush(w, root);
    for (const FolderEvent& e : w.Events()) EXPECT_NE(e.path, root + "/d");
    // 200 files in well under the latency: a handful of batches, not hundreds.
    EXPECT_LT(w.Batches(), 20);
}

// The whole tree n/x/y exists before a watch could be placed on n. The event on n therefore asks
// for a scan of its subfolders.
TEST(FolderWatcher, NewTreeIsWatchedAndScannedAfterItsWatchIsInPlace) {
    vt::test::TempDir tmp;
    const std::string root = tmp.path();
    Watched w(root);
    // Created in one go, faster than the watcher can add watches: the new top folder must come
    // with a must-scan so the files below it are found.
    fs::create_directories(root + "/n/x/y");
    Write(root + "/n/x/y/deep.txt", "d");
    ASSERT_TRUE(w.WaitFor(root + "/n", kFolderMustScanSubDirs | kFolderItemCreated));
    // And from now on the deepest level reports by itself.
    Write(root + "/n/x/y/later.txt", "l");
    EXPECT_TRUE(w.WaitFor(root + "/n/x/y", kFolderItemCreated));
    // Four watches: the root, n, n/x and n/x/y.
    EXPECT_EQ(w.watcher().WatchCount(), 4u);
}

// Five watches at the start: the root, stay, stay/sub, leave and leave/sub. A folder moved in or
// renamed within the root is reported under its new name with a must-scan. A folder moved out is
// reported as a rename in the root.
TEST(FolderWatcher, FoldersMovedInOutAndWithinAreFollowedUnderTheirNewNames) {
    vt::test::TempDir tmp;
    vt::test::TempDir outside;
    const std::string root = tmp.path();
    fs::create_directories(root + "/stay/sub");
    fs::create_directories(root + "/leave/sub");
    fs::create_directories(outside.path() + "/come/sub");
    Write(outside.path() + "/come/sub/f.txt", "f");
    Watched w(root);
    ASSERT_EQ(w.watcher().WatchCount(), 5u);

    fs::rename(outside.path() + "/come", root + "/come");
    ASSERT_TRUE(w.WaitFor(root + "/come", kFolderMustScanSubDirs | kFolderItemRenamed));
    fs::rename(root + "/leave", outside.path() + "/leave");
    ASSERT_TRUE(w.WaitFor(root, kFolderItemRenamed));
    fs::rename(root + "/stay", root + "/moved");
    ASSERT_TRUE(w.WaitFor(root + "/moved", kFolderMustScanSubDirs | kFolderItemRenamed));
    // Clear drops the events of the moves, so the checks below see only what the later writes
    // caused.
    w.Clear();

    Write(root + "/come/sub/g.txt", "g");
    EXPECT_TRUE(w.WaitFor(root + "/come/sub", kFolderItemCreated));
    Write(root + "/moved/sub/h.txt", "h");
    EXPECT_TRUE(w.WaitFor(root + "/moved/sub", kFolderItemCreated));
    // This write lands in the folder that was moved out of the root. It must not produce an event.
    Write(outside.path() + "/leave/sub/i.txt", "i");
    Flush(w, root);
    const auto events = w.Events();
    EXPECT_FALSE(Mentions(events, root + "/leave")) << "a folder moved away is still watched";
    EXPECT_FALSE(Mentions(events, root + "/stay")) << "events reported under the old name";
    EXPECT_EQ(w.watcher().WatchCount(), 5u);  // root, come, come/sub, moved, moved/sub
}

// Neither the link present at start nor one made later gets a watch, so the count stays at 1.
// Writes into the link targets outside the root produce no event under either link.
TEST(FolderWatcher, LinksToFoldersAreNotFollowed) {
    vt::test::TempDir tmp;
    vt::test::TempDir outside;
    const std::string root = tmp.path();
    fs::create_directories(outside.path() + "/far");
    fs::create_directory_symlink(outside.path(), root + "/link");
    Watched w(root);
    EXPECT_EQ(w.watcher().WatchCount(), 1u);
    fs::create_directory_symlink(outside.path() + "/far", root + "/link2");
    ASSERT_TRUE(w.WaitFor(root, kFolderItemCreated));
    EXPECT_FALSE(Mentions(w.Events(), root + "/link2"));
    Write(outside.path() + "/x.txt", "x");
    Write(outside.path() + "/far/y.txt", "y");
    Flush(w, root);
    EXPECT_FALSE(Mentions(w.Events(), root + "/link"));
    EXPECT_EQ(w.watcher().WatchCount(), 1u);
}

// After an injected overflow, a single must-scan of the root is expected. No event delivered after
// the flush may carry the must-scan flag.
TEST(FolderWatcher, OverflowBecomesOneMustScanOfTheRoot) {
    vt::test::TempDir tmp;
    const std::string root = tmp.path();
    fs::create_directories(root + "/a");
    Watched w(root);
    w.watcher().InjectOverflow();
    ASSERT_TRUE(w.WaitFor(root, kFolderMustScanSubDirs));
    Flush(w, root);
    for (const FolderEvent& e : w.Events()) EXPECT_EQ(e.flags & kFolderMustScanSubDirs, 0u);
}

// A limit of 2 watches covers the root and one subfolder. The rest are covered by fallback scans
// every 300 ms. The loop runs until each folder is covered and some path was scanned at least
// twice, or until kWaitBound passes.
TEST(FolderWatcher, WatchLimitFallsBackToPeriodicScansAndTellsTheUserOnce) {
    vt::test::TempDir tmp;
    const std::string root = tmp.path();
    for (const char* d : {"/a/a1", "/b", "/c"}) fs::create_directories(root + d);
    std::mutex alertLock;
    std::vector<std::string> alerts;
    FolderWatcher::Options o;
    o.watchLimit = 2;  // the root and one more
    o.fallbackScanMs = 300;
    o.alert = [&](const std::string& text) {
        std::lock_guard<std::mutex> hold(alertLock);
        alerts.push_back(text);
    };
    Watched w(root, o);
    EXPECT_TRUE(w.watcher().WatchLimitReached());
    EXPECT_EQ(w.watcher().WatchCount(), 2u);
    // A change in any folder, watched or not, is reported: by its own event or by a must-scan
    // of the folder or one above it. And the scans repeat.
    const std::vector<std::string> folders = {root + "/a", root + "/a/a1", root + "/b",
                                              root + "/c"};
    for (const std::string& f : folders) Write(f + "/new.txt", "n");
    std::set<std::string> found;
    std::map<std::string, int> scansOf;
    const auto until = std::chrono::steady_clock::now() + kWaitBound;
    // A path scanned twice shows that the fallback scans repeat rather than run once.
    auto repeated = [&] {
        for (const auto& [path, n] : scansOf)
            if (n >= 2) return true;
        return false;
    };
    while ((found.size() < folders.size() || !repeated()) &&
           std::chrono::steady_clock::now() < until) {
        for (const FolderEvent& e : w.Events()) {
            if (e.flags & kFolderMustScanSubDirs) ++scansOf[e.path];
            for (const std::string& f : folders) {
                // A folder is covered by its own event, or by a must-scan of a folder above it.
                // The "/" suffix keeps root + "/a" from covering root + "/ab".
                const bool covers = e.path == f || ((e.flags & kFolderMustScanSubDirs) &&
                                                    f.rfind(e.path + "/", 0) == 0);
                if (covers) found.insert(f);
            }
        }
        // Events are cleared after each pass so that each is counted once.
        w.Clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(found.size(), folders.size());
    EXPECT_TRUE(repeated());
    // Read under the same lock that the alert callback takes. The alert must come exactly once and
    // name both the kernel setting and the root.
    std::lock_guard<std::mutex> hold(alertLock);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("fs.inotify.max_user_watches"), std::string::npos);
    EXPECT_NE(alerts[0].find(root), std::string::npos);
}

TEST(FolderWatcher, RescanLaterReportsTheFolderAgain) {
    vt::test::TempDir tmp;
    const std::string root = tmp.path();
    fs::create_directories(root + "/q");
    Watched w(root);
    // Nothing changes on disk; the Modified event for q comes from the requested rescan alone.
    w.watcher().RescanLater(root + "/q", 50);
    EXPECT_TRUE(w.WaitFor(root + "/q", kFolderItemModified));
}
