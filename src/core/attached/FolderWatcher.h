#pragma once
// Watches one local folder tree with inotify and hands its changes on in batches.
//
// A watch is kept on every folder of the tree (symbolic links are never followed). A folder that
// appears later, created or moved in, gets its watch first and is then reported with
// kFolderMustScanSubDirs, so whatever was created inside it before the watch existed is found by
// the scan that follows. Events are coalesced for `latencyMs` from the first event of a batch;
// the batch names the folders whose content changed, each with the union of what happened in
// it. A kernel queue overflow becomes one must-scan of the root.
//
// When the user's watch limit (fs.inotify.max_user_watches) is reached, the folders that could
// not be watched are reported with kFolderMustScanSubDirs every `fallbackScanMs` instead, the
// watches are tried again each time, and the user is told once.
//
// All callbacks run on the thread that calls Run().
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vt::attached {

// Event flags, as the monitor reads them.
inline constexpr uint32_t kFolderMustScanSubDirs = 0x1;
inline constexpr uint32_t kFolderItemCreated = 0x100;
inline constexpr uint32_t kFolderItemRemoved = 0x200;
inline constexpr uint32_t kFolderItemRenamed = 0x800;
inline constexpr uint32_t kFolderItemModified = 0x1000;

struct FolderEvent {
    uint64_t id = 0;
    std::string path;  // a folder of the tree, without a trailing "/"
    uint32_t flags = 0;
};

class FolderWatcher {
public:
    struct Options {
        uint32_t latencyMs = 3000;
        uint32_t fallbackScanMs = 60000;
        // Test seam: watches beyond this many fail as if the system's limit were reached
        // (0: only the system's limit).
        size_t watchLimit = 0;
        // Told once, when the first folder cannot be watched for lack of watches.
        std::function<void(const std::string& text)> alert;
    };
    using BatchCallback = std::function<void(const std::vector<FolderEvent>&)>;

    FolderWatcher(std::string root, Options options, BatchCallback onBatch);
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Opens inotify and watches the tree. False when inotify cannot be used at all.
    bool Start();
    // Delivers batches until Stop(); returns at once when Start() failed.
    void Run();
    // Any thread: makes Run() return.
    void Stop();

    // Any thread: behave as if the kernel's event queue had overflowed (and stop losing events).
    void InjectOverflow();
    // Any thread, test seam: while set, events are read and thrown away, as the kernel does
    // with those that no longer fit its queue.
    void LoseEvents(bool lose) { lose_ = lose; }
    // Any thread: report `folder` (modified) again after `delayMs`, unless it is reported
    // earlier anyway.
    void RescanLater(const std::string& folder, uint32_t delayMs);

    // Any thread.
    size_t WatchCount() const;
    bool WatchLimitReached() const { return limitReached_.load(); }

private:
    void AddTree(const std::string& folder);
    bool AddWatch(const std::string& folder);
    void DropTree(const std::string& folder);
    void ReadEvents();
    void Note(const std::string& folder, uint32_t flags);
    void Deliver();
    void FallbackScan();
    void Wake();
    int64_t NextTimeout(uint64_t now) const;

    const std::string root_;
    const Options options_;
    const BatchCallback onBatch_;

    int inotify_ = -1;
    int wake_ = -1;  // eventfd
    std::atomic<bool> stop_{false};
    std::atomic<bool> overflow_{false};
    std::atomic<bool> lose_{false};
    std::atomic<bool> limitReached_{false};
    bool told_ = false;

    mutable std::mutex lock_;  // guards the maps below against the any-thread readers
    std::map<int, std::string> byWatch_;
    std::map<std::string, int> byPath_;
    std::set<std::string> unwatched_;  // tops of subtrees left to the periodic scan
    std::map<std::string, uint64_t> rescans_;  // folder -> due time (ms)

    std::map<std::string, uint32_t> pending_;
    std::vector<std::string> order_;  // folders of pending_ in first-seen order
    uint64_t batchDue_ = 0;           // 0: no batch open
    uint64_t fallbackDue_ = 0;        // 0: nothing left unwatched
    uint64_t nextId_ = 1;
};

}  // namespace vt::attached
