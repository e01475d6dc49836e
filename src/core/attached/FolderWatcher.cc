/*
 * Start opens an inotify descriptor and an eventfd and watches the tree; Run then loops on poll
 * over both, with a timeout taken from the nearest due time. byWatch_ and byPath_ mirror each
 * other, mapping each watch to its folder and back. Under lock_, ReadEvents turns kernel events
 * into Note calls that collect per-folder flags into pending_, and due rescans and fallback scans
 * are noted the same way. Deliver then hands the batch to the callback outside the lock. Other
 * threads touch only rescans_, the atomics and the eventfd, which Wake uses to cut poll short.
 */
#include "core/attached/FolderWatcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/trace/Trace.h"

namespace vt::attached {
namespace {

// What a folder's watch reports: entries created, deleted, moved in or out, written, or with
// changed times; and the folder itself going away (only the root's own loss matters).
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR | IN_DONT_FOLLOW;
// One read drains up to 64 KiB of events, each sizeof(inotify_event) plus its name length;
// ReadEvents reads again until the queue is empty.
constexpr size_t kReadBufferSize = 64 * 1024;

// A monotonic clock keeps due times steady when the wall clock is changed.
uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Strictly below: "/r/a/x" is under "/r/a", while "/r/a" itself and "/r/ab" are not, because the
// character after the prefix must be '/'.
bool IsUnder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// A real sub-folder, never a link to one.
bool IsFolderEntry(const std::string& parent, const dirent* e) {
    // File systems that leave d_type as DT_UNKNOWN fall back to lstat, which does not follow
    // links, so a link to a folder counts as no folder.
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN) return false;
    struct stat st{};
    return lstat((parent + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

FolderWatcher::FolderWatcher(std::string root, Options options, BatchCallback onBatch)
    : root_(std::move(root)), options_(std::move(options)), onBatch_(std::move(onBatch)) {}

FolderWatcher::~FolderWatcher() {
    if (inotify_ >= 0) close(inotify_);
    if (wake_ >= 0) close(wake_);
}

bool FolderWatcher::Start() {
    // Non-blocking, so ReadEvents can read until the queue is empty. The eventfd lets Stop and
    // RescanLater interrupt poll.
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A descriptor opened before the failure is closed by the destructor, and Run returns at once
    // on either being negative.
    if (inotify_ < 0 || wake_ < 0) {
        TracePrintf(1, "[Attach]Cannot watch %s for changes: %s\n", root_.c_str(),
                    strerror(errno));
        return false;
    }
    std::lock_guard<std::mutex> hold(lock_);
    AddTree(root_);
    return true;
}

// Watches `folder` and every folder below it; folders are walked only once their own watch is
// in place, so nothing created meanwhile escapes both the watch and the caller's scan.
void FolderWatcher::AddTree(const std::string& folder) {
    // Depth-first through a stack. A folder whose watch fails is not walked, so its subtree is
    // entered only when the watch is retried.
    std::vector<std::string> todo{folder};
    while (!todo.empty()) {
        std::string dir = std::move(todo.back());
        todo.pop_back();
        if (!AddWatch(dir)) continue;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) continue;
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            if (IsFolderEntry(dir, e)) todo.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
}

bool FolderWatcher::AddWatch(const std::string& folder) {
    int wd = -1;
    int error = 0;
    // Re-adding a folder that is already watched is allowed even at the limit.
    auto known = byPath_.find(folder);
    // The test limit counts byPath_ entries: with watchLimit 3 and three folders watched, a fourth
    // new folder fails with ENOSPC exactly like the kernel's limit.
    if (options_.watchLimit != 0 && byPath_.size() >= options_.watchLimit &&
        known == byPath_.end()) {
        error = ENOSPC;
    } else {
        wd = inotify_add_watch(inotify_, folder.c_str(), kWatchMask);
        if (wd < 0) error = errno;
    }
    if (wd < 0) {
        if (error != ENOSPC) {
            // Gone or unreadable: the scan of its parent says what became of it.
            TracePrintf(2, "[Attach]Cannot watch %s: %s\n", folder.c_str(), strerror(error));
            return false;
        }
        // Only tops of unwatched subtrees are kept: with "/r/a" in the set, "/r/a/b" is not added,
        // because FallbackScan's AddTree of "/r/a" reaches it.
        bool covered = false;
        for (const std::string& top : unwatched_) covered |= top == folder || IsUnder(folder, top);
        if (!covered) unwatched_.insert(folder);
        if (fallbackDue_ == 0) fallbackDue_ = NowMs() + options_.fallbackScanMs;
        // limitReached_ is never reset, so the trace appears once per watcher, and told_ likewise
        // limits the alert to once.
        if (!limitReached_.exchange(true)) {
            TracePrintf(1, "[Attach]Watch limit reached at %s, scanning every %u ms instead\n",
                        folder.c_str(), options_.fallbackScanMs);
        }
        if (!told_) {
            told_ = true;
            if (options_.alert) {
                options_.alert(
                    "Vantrell Cloud cannot watch every folder of " + root_ +
                    " for changes: the system's limit of folder watches "
                    "(fs.inotify.max_user_watches) is reached. Changes in the folders left over "
                    "are found by a full scan every " +
                    std::to_string(options_.fallbackScanMs / 1000) +
                    " seconds instead. Raise the limit to sync them at once.");
            }
        }
        return false;
    }
    // The kernel returns the existing watch for a folder it already watches, for example one
    // reached under a new name. Its stale path is dropped so that byPath_ holds one entry per
    // watch.
    auto old = byWatch_.find(wd);
    if (old != byWatch_.end() && old->second != folder) byPath_.erase(old->second);
    byWatch_[wd] = folder;
    byPath_[folder] = wd;
    unwatched_.erase(folder);
    return true;
}

// Forgets the watches of a folder that left the tree (or was deleted) and of everything below
// it. A moved folder keeps its kernel watches, which would report under its old name: remove
// them; a re-added folder gets fresh ones.
void FolderWatcher::DropTree(const std::string& folder) {
    // Example for folder "/r/a": "/r/a 2" sorts before "/r/a/x" because ' ' is below '/', so it is
    // skipped; "/r/b" fails the prefix test and ends the loop.
    for (auto it = byPath_.lower_bound(folder); it != byPath_.end();) {
        if (it->first != folder && !IsUnder(it->first, folder)) {
            // Entries of the subtree sort together after `folder` except for names that sort
            // between "folder" and "folder/" (such as "folder 2"): skip those.
            if (it->first.compare(0, folder.size(), folder) != 0) break;
            ++it;
            continue;
        }
        // The kernel later sends IN_IGNORED for the removed watch; ReadEvents no longer finds it
        // in byWatch_ and skips it.
        inotify_rm_watch(inotify_, it->second);
        byWatch_.erase(it->second);
        it = byPath_.erase(it);
    }
    for (auto it = unwatched_.begin(); it != unwatched_.end();) {
        if (*it == folder || IsUnder(*it, folder)) {
            it = unwatched_.erase(it);
        } else {
            ++it;
        }
    }
}

void FolderWatcher::Note(const std::string& folder, uint32_t flags) {
    // Flags are OR-ed per folder. Only the first note of a batch sets batchDue_, so latency counts
    // from the first event, and a steady stream of events is still delivered every latencyMs.
    auto [it, fresh] = pending_.try_emplace(folder, 0);
    it->second |= flags;
    if (fresh) order_.push_back(folder);
    if (batchDue_ == 0) batchDue_ = NowMs() + options_.latencyMs;
}

void FolderWatcher::ReadEvents() {
    alignas(inotify_event) char buffer[kReadBufferSize];
    for (;;) {
        const ssize_t n = read(inotify_, buffer, sizeof(buffer));
        // A drained non-blocking descriptor makes read return -1 (EAGAIN), which ends the loop.
        if (n <= 0) return;
        // Losing events still drains the queue, whole buffers at a time.
        if (lose_) continue;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            // The offset advances before the event is handled, so every continue below moves on
            // correctly.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                overflow_ = true;
                continue;
            }
            auto w = byWatch_.find(e->wd);
            if (w == byWatch_.end()) continue;  // a watch already dropped
            const std::string folder = w->second;
            // The kernel dropped this watch because the folder was deleted or the watch was
            // removed, so both maps forget it.
            if (e->mask & IN_IGNORED) {
                byPath_.erase(folder);
                byWatch_.erase(w);
                continue;
            }
            // A sub-folder's own loss is ignored because its parent's IN_DELETE or IN_MOVED_FROM
            // already reports it.
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                if (folder == root_) Note(root_, kFolderMustScanSubDirs | kFolderItemRemoved);
                continue;
            }
            if (e->len == 0) continue;  // the folder's own times: nothing inside changed
            const std::string child = folder + "/" + e->name;
            const bool isFolder = (e->mask & IN_ISDIR) != 0;
            if (e->mask & IN_CREATE) {
                Note(folder, kFolderItemCreated);
                if (isFolder) {
                    AddTree(child);
                    Note(child, kFolderMustScanSubDirs | kFolderItemCreated);
                }
            } else if (e->mask & IN_DELETE) {
                Note(folder, kFolderItemRemoved);
                if (isFolder) DropTree(child);
            } else if (e->mask & IN_MOVED_FROM) {
                Note(folder, kFolderItemRenamed);
                if (isFolder) DropTree(child);
            } else if (e->mask & IN_MOVED_TO) {
                Note(folder, kFolderItemRenamed);
                if (isFolder) {
                    AddTree(child);
                    Note(child, kFolderMustScanSubDirs | kFolderItemRenamed);
                }
            } else {
                Note(folder, kFolderItemModified);
            }
        }
    }
}

// Hands the open batch on; called without the lock, on the Run() thread.
void FolderWatcher::Deliver() {
    // The batch is copied under the lock and the callback runs without it, so the callback may
    // call RescanLater, which takes the lock. Ids keep increasing across batches, starting at 1.
    std::vector<FolderEvent> batch;
    {
        std::lock_guard<std::mutex> hold(lock_);
        batch.reserve(order_.size());
        for (const std::string& folder : order_) {
            batch.push_back(FolderEvent{nextId_++, folder, pending_[folder]});
        }
        pending_.clear();
        order_.clear();
        batchDue_ = 0;
    }
    if (onBatch_ && !batch.empty()) onBatch_(batch);
}

void FolderWatcher::FallbackScan() {
    // The set is emptied before the retries so that tops still failing in AddWatch land in a fresh
    // set. Zeroing fallbackDue_ lets that failure arm the next round.
    const std::set<std::string> tops = std::move(unwatched_);
    unwatched_.clear();
    fallbackDue_ = 0;
    for (const std::string& top : tops) {
        AddTree(top);  // the limit may have been raised meanwhile
        // Each top is noted as a must-scan even when its watch now succeeds, so changes made while
        // it was unwatched are found.
        Note(top, kFolderMustScanSubDirs);
    }
    if (!unwatched_.empty() && fallbackDue_ == 0) fallbackDue_ = NowMs() + options_.fallbackScanMs;
}

// Returns the earliest non-zero due time as a poll timeout: -1 waits indefinitely, 0 means
// overdue. For example, batchDue_ 5000 at now 4200 gives 800.
int64_t FolderWatcher::NextTimeout(uint64_t now) const {
    uint64_t due = 0;
    auto consider = [&](uint64_t t) {
        if (t != 0 && (due == 0 || t < due)) due = t;
    };
    consider(batchDue_);
    consider(fallbackDue_);
    for (const auto& [folder, t] : rescans_) consider(t);
    if (due == 0) return -1;
    return due <= now ? 0 : static_cast<int64_t>(due - now);
}

void FolderWatcher::Run() {
    if (inotify_ < 0 || wake_ < 0) return;
    while (!stop_) {
        int64_t timeout;
        {
            std::lock_guard<std::mutex> hold(lock_);
            timeout = NextTimeout(NowMs());
        }
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // poll takes an int timeout, so longer waits are clamped.
        const int ready = poll(fds, 2, timeout > INT32_MAX ? INT32_MAX : static_cast<int>(timeout));
        if (ready < 0 && errno != EINTR) {
            TracePrintf(1, "[Attach]Watching %s failed: %s\n", root_.c_str(), strerror(errno));
            return;
        }
        if (stop_) return;
        // Reading resets the eventfd counter; otherwise poll would keep reporting it readable.
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            uint64_t count = 0;
            if (read(wake_, &count, sizeof(count)) < 0) count = 0;
        }
        bool deliver = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (ready > 0 && (fds[0].revents & POLLIN)) ReadEvents();
            if (overflow_.exchange(false)) {
                // Events were lost: make sure every folder has its watch again, then have the
                // whole tree scanned once.
                TracePrintf(1, "[Attach]Event queue overflow in %s, rescanning\n", root_.c_str());
                AddTree(root_);
                Note(root_, kFolderMustScanSubDirs);
            }
            const uint64_t now = NowMs();
            // A rescan that is due becomes a modified note and is delivered with the batch once
            // the latency has passed.
            for (auto it = rescans_.begin(); it != rescans_.end();) {
                if (it->second <= now) {
                    Note(it->first, kFolderItemModified);
                    it = rescans_.erase(it);
                } else {
                    ++it;
                }
            }
            if (fallbackDue_ != 0 && now >= fallbackDue_) FallbackScan();
            // Only the decision is made under the lock; Deliver takes the lock itself.
            deliver = batchDue_ != 0 && now >= batchDue_;
        }
        if (deliver) Deliver();
    }
}

void FolderWatcher::Wake() {
    if (wake_ < 0) return;
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof(one)) < 0) {
        // The counter is full only when nobody reads it: Run() is on its way anyway.
    }
}

void FolderWatcher::Stop() {
    // stop_ is set before the wake, so Run sees it as soon as poll returns.
    stop_ = true;
    Wake();
}

void FolderWatcher::InjectOverflow() {
    lose_ = false;
    overflow_ = true;
    Wake();
}

void FolderWatcher::RescanLater(const std::string& folder, uint32_t delayMs) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        const uint64_t due = NowMs() + delayMs;
        // The earliest request wins: with 10000 already due, a new 8000 replaces it, while a new
        // 12000 is ignored.
        auto [it, fresh] = rescans_.try_emplace(folder, due);
        if (!fresh && due < it->second) it->second = due;
    }
    // Wakes Run so it recomputes its poll timeout with the new due time.
    Wake();
}

size_t FolderWatcher::WatchCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return byPath_.size();
}

}  // namespace vt::attached
