// The core's background threads. Lock order: a loop's own state lock only; no loop holds it while
// calling into the catalogue or the service client.
#include "core/filesys/BackgroundLoops.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/cloud/CatalogueSink.h"
#include "core/cloud/ChangeFeed.h"
#include "core/cloud/CloudHooks.h"
#include "core/cloud/FileCacheName.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/ChangeHandlers.h"
#include "core/filesys/FileCtrlBlock.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

namespace {
// Bandwidth settings are multiplied by this to give the byte rate that the slots count in.
constexpr uint64_t kKilo = 1024;
// gMaxCacheSize is multiplied by this to compare it with the cache's allocated bytes.
constexpr uint64_t kMegabyte = 1ull << 20;
// The slot holds at most this fraction of a second's worth, so a transfer that starts after a
// quiet spell gets no more than a short burst above the configured rate.
constexpr uint64_t kBurstDivisor = 4;
constexpr int kMsPerSecond = 1000;
constexpr const char* kOfflineFoldersSetting = "OfflineFolders";
constexpr const char* kSharedWithMe = "Files shared with me";

// Guards gTimings. Readers get a copy, so a loop works from the snapshot it was started with.
std::mutex gTimingsLock;
VTLoopTimings gTimings;
// A settable clock for the bandwidth day-time choice; null falls back to time().
std::atomic<VT_WALL_CLOCK> gWallClock{nullptr};

VTLoopTimings Timings() {
    std::lock_guard<std::mutex> hold(gTimingsLock);
    return gTimings;
}

time_t Now() {
    VT_WALL_CLOCK clock = gWallClock.load();
    return clock != nullptr ? clock() : time(nullptr);
}

// ---- Stop flag shared by every loop ----------------------------------------------------------
struct Stopper {
    // Also guards gSettleWanted, and notifiers outside the loops take it so that a waiter between
    // its predicate check and its wait cannot miss a wake-up.
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    // Sleeps up to `ms`; false when the loops are being stopped.
    bool Sleep(uint64_t ms) {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate is only `stop`, so a notify for other reasons (a command ping, a settle
        // request) does not shorten this sleep. It returns true after the full time, false as soon
        // as the loops stop.
        return !wake.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stop; });
    }
    bool Stopping() {
        std::lock_guard<std::mutex> hold(lock);
        return stop;
    }
    // Sleeps up to `ms` or until `ready` holds after a wake-up; false when stopping.
    template <class Ready>
    bool SleepUnless(uint64_t ms, Ready ready) {
        std::unique_lock<std::mutex> hold(lock);
        // Returns !stop whether `ready` held or the time ran out, so callers must check their
        // condition again.
        wake.wait_for(hold, std::chrono::milliseconds(ms), [&] { return stop || ready(); });
        return !stop;
    }
};

// ---- Bandwidth -----------------------------------------------------------------------------
struct Bandwidth {
    // `rate` is in bytes per second, and 0 means unlimited. `slot` is the bytes that may be sent
    // right now. While `running` is false, takers get all they ask for.
    Bandwidth(const char* rate, const char* dayRate) : rateSetting(rate), dayRateSetting(dayRate) {}
    const char* rateSetting;
    const char* dayRateSetting;
    std::atomic<uint64_t> rate{0};
    std::mutex lock;
    std::condition_variable available;
    uint64_t slot = 0;
    std::atomic<bool> running{false};
};
Bandwidth gUpload{"UploadBandwidth", "DayTimeUploadBandwidth"};
Bandwidth gDownload{"DownloadBandwidth", "DayTimeDownloadBandwidth"};

// Hands out up to `wanted` bytes from the slot and blocks while it is empty. Example: with 3000 in
// the slot and 8192 wanted, 3000 comes back and the slot drops to 0, so the caller must come back
// for the rest.
unsigned long TakeToken(Bandwidth& bw, unsigned long wanted) {
    if (wanted == 0) return 0;
    std::unique_lock<std::mutex> hold(bw.lock);
    for (;;) {
        if (!bw.running.load() || bw.rate.load() == 0) return wanted;
        if (bw.slot > 0) {
            const uint64_t n = std::min<uint64_t>(bw.slot, wanted);
            bw.slot -= n;
            return static_cast<unsigned long>(n);
        }
        // Woken once per Controller tick and by Stop, then the rate, running and slot are checked
        // again.
        bw.available.wait(hold);
    }
}

// ---- Saved credential and core state ---------------------------------------------------------
struct Credential {
    // Copied out under its lock in SignInAgain, so the login itself runs without holding the lock.
    std::string accessPoint, user, secret;
    bool isToken = false;
};
std::mutex gCredentialLock;
Credential gCredential;

// The time of the last command ping or StartCmdChannel. CommandChannel polls only while this is
// within commandIdleSec.
std::atomic<time_t> gLastPollTime{0};
// A closed file has a put-off change to look at; set under the loops' stop lock.
bool gSettleWanted = false;
// The settle loop also looks now and then by itself, in case a wake-up came while no loop ran.
constexpr uint64_t kSettleLookMs = 60000;

class Loops {
public:
    void Start() {
        // No thread of this object runs yet, so no lock is needed: Stop joined the previous ones
        // and the object is new.
        stopper_.stop = false;
        // Each thread captures this snapshot by value. Later VTFileSys_SetLoopTimings calls reach
        // those loops only after the next start, but reach WaitOnline at once because it reads
        // Timings() every round.
        const VTLoopTimings t = Timings();
        // Rates are set and slots emptied before the controller threads start ticking, so no
        // credit carries over from an earlier session.
        StartBandwidth(gUpload, t.uploadRereadTicks);
        StartBandwidth(gDownload, t.downloadRereadTicks);
        threads_.emplace_back([this, t] { CommandChannel(t); });
        threads_.emplace_back([this, t] { DriveRefresh(t); });
        threads_.emplace_back([this, t] { StatusPoll(t); });
        threads_.emplace_back([this, t] { NewClientPoll(t); });
        threads_.emplace_back([this, t] { Prefetch(t); });
        threads_.emplace_back([this] { Settle(); });
        threads_.emplace_back([this, t] { Controller(gUpload, t, t.uploadRereadTicks); });
        threads_.emplace_back([this, t] { Controller(gDownload, t, t.downloadRereadTicks); });
    }
    // The flag is set under the stopper lock and then broadcast, so every Sleep returns false.
    // Clearing `running` then frees any thread waiting in TakeToken, a loop thread included,
    // before the joins wait for all threads.
    void Stop() {
        {
            std::lock_guard<std::mutex> hold(stopper_.lock);
            stopper_.stop = true;
        }
        stopper_.wake.notify_all();
        for (Bandwidth* bw : {&gUpload, &gDownload}) {
            std::lock_guard<std::mutex> hold(bw->lock);
            bw->running.store(false);
            bw->available.notify_all();
        }
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }
    Stopper& stopper() { return stopper_; }

private:
    static void StartBandwidth(Bandwidth& bw, uint32_t) {
        std::lock_guard<std::mutex> hold(bw.lock);
        // An empty slot at start means the first transfer waits for the first tick's credit.
        bw.slot = 0;
        bw.rate.store(VTFileSys_BandwidthRate(&bw == &gUpload, Now()));
        bw.running.store(true);
    }

    void Controller(Bandwidth& bw, VTLoopTimings t, uint32_t rereadTicks) {
        // Example: a 100 ms tick gives 10 ticks per second. A tick of a second or more would give
        // 0, so the floor of 1 keeps the cap at the full rate.
        const uint64_t ticksPerSecond = std::max<uint64_t>(1, kMsPerSecond / t.bandwidthTickMs);
        uint64_t tick = 0;
        auto last = std::chrono::steady_clock::now();
        while (stopper_.Sleep(t.bandwidthTickMs)) {
            // The credit follows the time that really passed: a late tick on a busy machine
            // must not cost the transfer its share.
            const auto now = std::chrono::steady_clock::now();
            const uint64_t elapsedMs = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
            last = now;
            // The rate is read again from settings every rereadTicks ticks, so day-time changes
            // take hold. Example: 600 ticks at 100 ms is once a minute. The floor of 1 avoids a
            // modulo by zero.
            if (++tick % std::max<uint32_t>(1, rereadTicks) == 0) {
                bw.rate.store(VTFileSys_BandwidthRate(&bw == &gUpload, Now()));
            }
            // Read before taking bw.lock, because VTFileSys_BandwidthRate reads settings and that
            // should not block takers.
            const uint64_t rate = bw.rate.load();
            std::lock_guard<std::mutex> hold(bw.lock);
            // Example: at 102400 bytes/s and a 100 ms tick, each tick adds 10240. The cap is
            // max(25600, 10240) = 25600. With a 500 ms tick the cap rises to 51200, so one tick's
            // credit is never cut.
            if (rate != 0) {
                // One tick's share of the rate: the full rate gets through, not a part of it.
                bw.slot = std::min(bw.slot + rate * elapsedMs / kMsPerSecond,
                                   std::max<uint64_t>(rate / kBurstDivisor, rate / ticksPerSecond));
            }
            // The broadcast goes out on every tick, even with rate 0, so a waiter whose rate
            // turned unlimited sees it and passes through.
            bw.available.notify_all();
        }
    }

    // Sleeps until a ping is recent, woken early by StartCmdChannel's broadcast, then polls once
    // per pass. With no client or an ended session the poll counts as offline, so the retry delay
    // applies.
    void CommandChannel(VTLoopTimings t) {
        for (;;) {
            const auto active = [&] {
                return time(nullptr) - gLastPollTime.load() <= static_cast<time_t>(t.commandIdleSec);
            };
            while (!active()) {
                if (!stopper_.SleepUnless(t.commandWaitMs, active)) return;
            }
            // SleepUnless may have returned because `active` held; the stop flag is checked again
            // before polling.
            if (stopper_.Stopping()) return;
            ZOZEvizo* client = gZOZEvizo;
            const unsigned int rc =
                client != nullptr && VTFileSys_SessionEndReason().empty() ? client->PollRequest(1)
                                                                          : vt_err::kOffline;
            // A successful poll loops straight into the next one. An error waits commandRetryMs
            // first.
            if (rc != 0 && !stopper_.Sleep(t.commandRetryMs)) return;
        }
    }

    void DriveRefresh(VTLoopTimings t) {
        // Samples the change version only after the start delay, so changes made during startup
        // are not reported as one batch.
        if (!stopper_.Sleep(t.driveRefreshStartMs)) return;
        uint32_t seen = VTFileSys_GetChangeVer();
        while (stopper_.Sleep(t.driveRefreshMs)) {
            // The kernel is told about the whole drive only when something changed since the
            // last look: an idle client does no work here.
            const uint32_t now = VTFileSys_GetChangeVer();
            if (now != seen) {
                seen = now;
                VTFileSys_FolderChanged("/");
            }
        }
    }

    bool SignInAgain() {
        Credential c;
        {
            std::lock_guard<std::mutex> hold(gCredentialLock);
            c = gCredential;
        }
        ZOZEvizo* client = gZOZEvizo;
        // With no access point or secret saved there is nothing to sign in with, and the caller
        // keeps waiting.
        if (client == nullptr || c.accessPoint.empty() || c.secret.empty()) return false;
        // The kind of credential the session began with: a token start has no password.
        const unsigned int rc =
            c.isToken ? client->LoginToVantrellCloud(c.accessPoint.c_str(), c.secret.c_str())
                      : client->LoginToVantrellCloud(c.accessPoint.c_str(), c.user.c_str(),
                                                     c.secret.c_str());
        return rc == 0;
    }

    // While a session has ended, this only sleeps. While offline without a token, it retries
    // sign-in every signInRetryMs. Then it sleeps the poll interval (longer offline) and asks for
    // the service status.
    void StatusPoll(VTLoopTimings t) {
        for (;;) {
            if (!VTFileSys_SessionEndReason().empty()) {
                if (!stopper_.Sleep(t.offlinePollMs)) return;
                continue;
            }
            // gZOZEvizo and its token are checked again on each round, so a sign-in done elsewhere
            // ends the retries.
            while (WOSTraceCounterGet(VT_FLAG_OFFLINE) != 0 && gZOZEvizo != nullptr &&
                   gZOZEvizo->m_Token.empty()) {
                if (SignInAgain()) {
                    VTCloud_Alert("System back online\n");
                    WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
                    // Through the hook VTFileSys_StartLoops installs, this retries the scheduler's
                    // failed work.
                    VTCloud_ServiceReachable();
                    break;
                }
                if (!stopper_.Sleep(t.signInRetryMs)) return;
            }
            const bool offline = WOSTraceCounterGet(VT_FLAG_OFFLINE) != 0;
            if (!stopper_.Sleep(offline ? t.offlinePollMs : VTCloud_GetPollingInterval())) return;
            if (ZOZEvizo* client = gZOZEvizo) client->PollSysStatus();
        }
    }

    void NewClientPoll(VTLoopTimings t) {
        TracePrintf(3, "[PollNewClient]:started\n");
        if (!stopper_.Sleep(t.newClientStartMs)) return;
        // do-while: the first poll comes right after the start delay, then one comes every
        // newClientMs.
        do {
            TracePrintf(3, "[PollNewClient]:polling\n");
            if (ZOZEvizo* client = gZOZEvizo; client != nullptr && !client->IsOffline()) {
                client->PollNewClient();
            }
        } while (stopper_.Sleep(t.newClientMs));
    }

    void Prefetch(VTLoopTimings t) {
        if (!stopper_.Sleep(t.prefetchStartMs)) return;
        do {
            // With offline use enabled for the whole drive, the list is ignored. `continue` in a
            // do-while still goes through the sleep in its condition.
            if (WOSTraceCounterGet(VT_FLAG_OFFLINE_ENABLED) != 0) {
                PrefetchFolder("/");
                continue;
            }
            // A newline-separated folder list. Example: "/a\n\n/b" gives {"/a", "/b"}, because
            // empty lines are skipped.
            char* list = VTSettings_GetString(kOfflineFoldersSetting);
            std::string_view rest = list != nullptr ? list : "";
            // The lines are copied into strings before `list` is freed, since `rest` points into
            // it.
            std::vector<std::string> folders;
            while (!rest.empty()) {
                const size_t end = rest.find('\n');
                std::string line(rest.substr(0, end));
                // With no "\n" left, substr(0, npos) took the whole remainder as the last line,
                // and `rest` is emptied.
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
                if (!line.empty()) folders.push_back(line);
            }
            VTMem_Free(list);
            for (const std::string& folder : folders) {
                // A false result means stopping, no way back online, or no room, so the remaining
                // folders are not tried either.
                if (!PrefetchFolder(folder)) break;
            }
        } while (stopper_.Sleep(t.prefetchMs));
    }

    // Changes put off while their files were in use, looked at after the files' last close.
    void Settle() {
        for (;;) {
            // Returns when a wake-up set the flag, or after kSettleLookMs anyway.
            if (!stopper_.SleepUnless(kSettleLookMs, [] { return gSettleWanted; })) return;
            {
                std::lock_guard<std::mutex> hold(stopper_.lock);
                // Cleared before the settling pass, so a request arriving during it causes one
                // more pass.
                gSettleWanted = false;
            }
            VTFileSys_SettleClosedFiles();
        }
    }

    Stopper stopper_;
    std::vector<std::thread> threads_;
};

// Guards the gLoops pointer only. Stop runs without it, because the loop threads take it in
// WaitOnline and Stopping.
std::mutex gLoopsLock;
Loops* gLoops = nullptr;

// True while the cache may grow: below its limit and with room left on the disk.
bool RoomForPrefetch() {
    if (gFileMgr == nullptr) return false;
    // A gMaxCacheSize of 0 means no cache limit. Example: 500 means 524288000 bytes.
    if (gMaxCacheSize != 0 && gFileMgr->GetAllocatedCacheBytes() >= gMaxCacheSize * kMegabyte) {
        return false;
    }
    char root[VT_HOME_PATH_SIZE];
    VTSystemInfo_GetHomePath(root, kFileCacheFolder, TRUE);
    struct statvfs fs {};
    // If the home path is unknown or its file system cannot be queried, the cache is not allowed
    // to grow.
    if (root[0] == '\0' || statvfs(root, &fs) != 0) return false;
    // Counts the blocks available to unprivileged users, each f_frsize bytes.
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= kMinFreeDiskBytes;
}

bool WaitOnline() {
    // Returns true at once when online; otherwise it waits offlineWaitMs at a time, re-reading the
    // timings each round.
    while (WOSTraceCounterGet(VT_FLAG_OFFLINE) != 0) {
        Loops* loops = nullptr;
        {
            std::lock_guard<std::mutex> hold(gLoopsLock);
            loops = gLoops;
        }
        // The loops end only after their threads (this one among them) have been joined.
        if (loops == nullptr || !loops->stopper().Sleep(Timings().offlineWaitMs)) return false;
    }
    return true;
}

bool Stopping() {
    std::lock_guard<std::mutex> hold(gLoopsLock);
    // False when no loops exist, so a prefetch run outside the loops goes on.
    return gLoops != nullptr && gLoops->stopper().Stopping();
}

void PrefetchFile(const std::string& path) {
    // Skips files that must not be cached, files with no catalogue row, and rows that are in use.
    if (FileMgr::Tier1OnlyFile(path.c_str()) || gFileMgr == nullptr) return;
    _CLOUDFILEINFO row{};
    if (!gFileMgr->GetCloudFileInfo(path.c_str(), &row) || RowIsBusy(path.c_str(), row)) return;
    // A complete copy (synced to its full, non-zero size) is fetched again only when the service's
    // time is in a later second. Example: cached 5000 ms against 5900 ms is the same second, so it
    // is skipped; against 6100 ms it is fetched. A size-0 file skips this check.
    if (row.syncedOffset != 0 && row.syncedOffset == row.size) {
        // Cache files carry whole seconds of the service's time.
        const uint64_t cached = VTFileSys_GetLastModifyTime(path.c_str());
        if (cached != 0 && cached / kMsPerSecond >= row.lastModified / kMsPerSecond) return;
        // A stale complete copy goes through SyncOnClose with all-zero arguments before the new
        // sync.
        gFileMgr->SyncOnClose(path.c_str(), 0, 0, 0, 0, 0);
    }
    VTFileSys_SyncFile(path.c_str());
}
}  // namespace

bool PrefetchFolder(const std::string& folder) {
    // Shared folders are skipped but count as success, so the caller's walk continues.
    if (folder.find(kSharedWithMe) != std::string::npos) return true;
    if (!WaitOnline()) return false;
    uint64_t count = 0;
    _CLOUDFILEINFO* items = VTFileSys_ListDir(folder.c_str(), &count, 0);
    // True until stopping, no way back online, or no room; a false from a subfolder also ends this
    // folder and goes up to the caller.
    bool room = true;
    for (uint64_t i = 0; i < count && room; ++i) {
        if (Stopping() || !WaitOnline()) {
            room = false;
            break;
        }
        // The root gives "/" + name; any other folder gives folder + "/" + name. Example: "/docs"
        // and "a.txt" give "/docs/a.txt".
        const std::string child = (folder == "/" ? std::string() : folder) + "/" + items[i].name;
        if ((items[i].attributes & kCloudAttrFolder) != 0) {
            room = PrefetchFolder(child);
        } else if (!RoomForPrefetch()) {
            TracePrintf(2, "[Prefetch]cache limit or disk space reached, stopped at %s\n",
                        child.c_str());
            room = false;
        } else {
            PrefetchFile(child);
        }
    }
    VTMem_Free(items);
    return room;
}

void VTFileSys_SetLoopTimings(const VTLoopTimings* timings) {
    std::lock_guard<std::mutex> hold(gTimingsLock);
    // Null restores the default timings.
    gTimings = timings != nullptr ? *timings : VTLoopTimings{};
}

VTLoopTimings VTFileSys_GetLoopTimings() {
    return Timings();
}

void VTFileSys_SetWallClock(VT_WALL_CLOCK clock) {
    // Null returns to the system clock.
    gWallClock.store(clock);
}

void VTFileSys_SetSavedCredential(const char* accessPoint, const char* user, const char* secret,
                                  bool isToken) {
    std::lock_guard<std::mutex> hold(gCredentialLock);
    // Nulls are stored as empty texts. An empty access point or secret makes SignInAgain give up.
    gCredential = {accessPoint != nullptr ? accessPoint : "", user != nullptr ? user : "",
                   secret != nullptr ? secret : "", isToken};
}

uint64_t VTFileSys_BandwidthRate(bool upload, time_t now) {
    Bandwidth& bw = upload ? gUpload : gDownload;
    // A setting of 0 gives a rate of 0, which the slots treat as unlimited.
    uint64_t rate = static_cast<uint64_t>(VTSettings_GetDWORD(bw.rateSetting, 0)) * kKilo;
    if (VTSettings_GetBoolean("SyncDownThrottled", FALSE)) {
        struct tm local {};
        localtime_r(&now, &local);
        const int start = static_cast<int>(VTSettings_GetDWORD("DayTimeStartHour", 7));
        const int end = static_cast<int>(VTSettings_GetDWORD("DayTimeEndHour", 20));
        // Day time is the hour range [start, end). Example: with 7 and 20, 19:59 uses the day rate
        // and 20:00 the normal one. A start at or after the end never selects the day rate.
        if (local.tm_hour >= start && local.tm_hour < end) {
            rate = static_cast<uint64_t>(VTSettings_GetDWORD(bw.dayRateSetting, 0)) * kKilo;
        }
    }
    return rate;
}

uint64_t VTFileSys_CurrentBandwidth(bool upload) {
    Bandwidth& bw = upload ? gUpload : gDownload;
    // Reports 0, meaning unlimited, while the loops are stopped, since TakeToken then passes
    // everything through.
    return bw.running.load() ? bw.rate.load() : 0;
}

unsigned long AcquireUploadToken(unsigned long wanted) {
    return TakeToken(gUpload, wanted);
}

unsigned long AcquireDownloadToken(unsigned long wanted) {
    // The bypass flag lets downloads through without taking from the slot.
    if (WOSTraceCounterGet(VT_FLAG_DOWNLOAD_THROTTLE_BYPASS) != 0) return wanted;
    return TakeToken(gDownload, wanted);
}

void StartCmdChannel() {
    // Stamped before the wake-up, so CommandChannel's `active` check is true when it wakes.
    gLastPollTime.store(time(nullptr));
    std::lock_guard<std::mutex> hold(gLoopsLock);
    if (gLoops != nullptr) {
        // The broadcast goes out under the stopper lock so CommandChannel cannot miss it. Loops in
        // a plain Sleep keep sleeping, because their predicate is only `stop`.
        std::lock_guard<std::mutex> wake(gLoops->stopper().lock);
        gLoops->stopper().wake.notify_all();
    }
}

void VTFileSys_WakeSettleLoop() {
    std::lock_guard<std::mutex> hold(gLoopsLock);
    if (gLoops == nullptr) return;
    std::lock_guard<std::mutex> wake(gLoops->stopper().lock);
    // Set under the stopper lock so the settle loop's predicate reads it consistently. With no
    // loops running the request is dropped.
    gSettleWanted = true;
    gLoops->stopper().wake.notify_all();
}

void OnCommandPing() {
    // Keeps the command channel active without waking it; a sleeping channel sees the new time on
    // its next wake-up or time-out.
    gLastPollTime.store(time(nullptr));
}

void VTFileSys_StartCmdChannel() {
    StartCmdChannel();
}

void VTFileSys_StartLoops() {
    // Any running loops are stopped and joined first, so a second call restarts rather than
    // doubling the threads.
    VTFileSys_StopLoops();
    // A session with a token is online, whatever an earlier session (or process: the flags
    // live in shared memory) left behind.
    if (gZOZEvizo != nullptr && !gZOZEvizo->m_Token.empty()) {
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
    }
    VTFileSys_ResetSessionEnd();
    VTFileSys_ResetChangeLogTime();
    VTFileSys_RegisterChangeHooks();
    // Each hook table is copied, patched and set back, so hooks not named here keep their values.
    // Both are in place before any loop starts.
    VTCloudHooks cloud = *VTCloud_GetHooks();
    cloud.acquireDownloadToken = AcquireDownloadToken;
    cloud.serviceReachable = [] { VTTS_RetryFailedWork(); };
    VTCloud_SetHooks(&cloud);
    VTUploadHooks upload = *VTCloud_GetUploadHooks();
    upload.acquireUploadToken = AcquireUploadToken;
    VTCloud_SetUploadHooks(&upload);
    std::lock_guard<std::mutex> hold(gLoopsLock);
    // Created and started under gLoopsLock, so WaitOnline and Stopping never see a pointer to
    // loops that are not yet running.
    gLoops = new Loops();
    gLoops->Start();
}

void VTFileSys_StopLoops() {
    Loops* loops = nullptr;
    {
        std::lock_guard<std::mutex> hold(gLoopsLock);
        // The pointer is taken and the lock released before Stop, which joins threads that take
        // gLoopsLock. gLoops stays set while stopping, so WaitOnline's sleep on this stopper
        // returns false.
        loops = gLoops;
    }
    if (loops == nullptr) return;
    loops->Stop();
    std::lock_guard<std::mutex> hold(gLoopsLock);
    gLoops = nullptr;
    // Deleted only after every thread has been joined, so none can still touch the stopper.
    delete loops;
}
