/*
 * Turns snapshots of the default task, the quota and a download into the texts, bars, buttons and
 * poll intervals shown by the status windows and the panel icon. BuildStatusLines settles the
 * cases in order and hands work in progress to PendingLines; BuildSyncWindowView reuses it and
 * adds visibility and the next check time. Every percentage goes through Percent, so each bar
 * stays within 0 to 100. IconAnimator is the only part with state: the frame of the upload
 * animation.
 */
#include "gui/view/StatusView.h"

#include "app/FormatBytes.h"
#include "gui/view/UiText.h"

namespace {
constexpr uint64_t kManyItems = 1000000;
constexpr uint64_t kGiB = 1ULL << 30;
constexpr int kFull = 100;
constexpr int kUploadFrames = 4;
constexpr unsigned kOfflineIconMs = 2000;
constexpr unsigned kIconMs = 500;
constexpr unsigned kQuickCheckMs = 1000;
constexpr unsigned kSlowCheckMs = 5000;

std::string TransferText(uint64_t done, uint64_t size, const std::string& name) {
    return UiFormat(-1, "%s of %s - %s", GetSizeStr(done).c_str(), GetSizeStr(size).c_str(),
                    name.c_str());
}

// The lines for a default task with work in it (total not 0).
void PendingLines(const TaskSnapshot& s, StatusLines& lines) {
    // The counts are read one after the other while the queue moves: never more left than
    // there are.
    const uint64_t remaining = s.remaining < s.total ? s.remaining : s.total;
    // Example: total 10 and remaining 4 give done 6 and a bar at 60.
    const uint64_t done = s.total - remaining;
    const unsigned long total = static_cast<unsigned long>(s.total);
    if (s.state == kTaskRunning) {
        lines.text = UiFormat(23, "Syncing %lu of %lu items", static_cast<unsigned long>(done),
                              total);
        lines.button = SyncButton::kPause;
    } else {
        if (s.state == kTaskFailed) {
            lines.text = UiFormat(20, "Sync Task Failed. %lu of %lu items pending sync",
                                  static_cast<unsigned long>(remaining), total);
        } else if (remaining > kManyItems) {
            lines.text = UiText(21, "pending sync");
        } else {
            lines.text = UiFormat(22, "%lu items pending sync",
                                  static_cast<unsigned long>(remaining));
        }
        lines.button = SyncButton::kStart;
    }
    lines.showBar = true;
    lines.percent = Percent(done, s.total);
    if (s.haveTransfer) {
        lines.showTransfer = true;
        lines.transferText = TransferText(s.transferDone, s.transferSize, s.transferName);
        lines.transferPercent = Percent(s.transferDone, s.transferSize);
        // The file on its way counts for its share of one item.
        const int more = static_cast<int>(static_cast<uint64_t>(lines.transferPercent) / s.total);
        lines.percent = lines.percent + more > kFull ? kFull : lines.percent + more;
    }
}
}  // namespace

int Percent(uint64_t part, uint64_t whole) {
    if (whole == 0) return 0;
    // Counts that run past the whole while the queue moves show as full. Results are cut, not
    // rounded: 1 of 3 gives 33.
    if (part >= whole) return kFull;
    // Exact for any counts: the product is taken in 128 bits.
    return static_cast<int>(static_cast<unsigned __int128>(part) * kFull / whole);
}

StatusLines BuildStatusLines(const TaskSnapshot& s) {
    StatusLines lines;
    // The order decides which text wins: offline, then no answer from the scheduler, then no work,
    // then the pending lines.
    if (s.offline) {
        lines.text = UiText(17, "System is offline.");
        return lines;
    }
    if (!s.haveState) {
        lines.text = UiText(24, "Failed to get sync status");
        return lines;
    }
    if (s.total == 0) {
        lines.text = s.state == kTaskPaused ? UiText(-1, "Sync task paused!")
                                            : UiText(19, "All data has been synced to cloud");
        lines.button = SyncButton::kSync;
        return lines;
    }
    PendingLines(s, lines);
    return lines;
}

QuotaLine BuildQuotaLine(uint64_t total, uint64_t used) {
    QuotaLine line;
    if (total == 0) {
        line.text = UiFormat(16, "%s Storage Space Used", FormatBytes(used).c_str());
        return line;
    }
    // Whole gibibytes, cut down: a quota of 5.5 GiB shows as "5 GB", and one under 1 GiB as "0
    // GB".
    const std::string quota = UiFormat(-1, "%lld GB", static_cast<long long>(total / kGiB));
    line.text = UiFormat(15, "%s used of %s ", FormatBytes(used).c_str(), quota.c_str());
    line.showBar = true;
    line.percent = Percent(used, total);
    return line;
}

SyncWindowView BuildSyncWindowView(const SyncWindowInput& in) {
    SyncWindowView view;
    // Closed by the user: the window stays hidden, and nextCheckMs 0 means no further check.
    if (in.closedByUser) return view;
    if (in.task.offline || in.noSyncProgress) {
        view.nextCheckMs = kSlowCheckMs;
        return view;
    }
    // A download is shown before any task state; its bar and its transfer bar show the same
    // percent.
    if (in.haveDownload) {
        view.visible = true;
        view.nextCheckMs = kQuickCheckMs;
        view.lines.text = UiText(-1, "Downloading ...");
        view.lines.showBar = true;
        view.lines.percent = Percent(in.downloadDone, in.downloadTotal);
        view.lines.showTransfer = true;
        view.lines.transferText =
            UiFormat(-1, "%s of %s", GetSizeStr(in.downloadDone).c_str(),
                     GetSizeStr(in.downloadTotal).c_str());
        view.lines.transferPercent = view.lines.percent;
        return view;
    }
    if (!in.task.haveState) {
        view.visible = true;
        view.nextCheckMs = kSlowCheckMs;
        view.lines = BuildStatusLines(in.task);
        return view;
    }
    if (in.task.total != 0 && in.task.remaining != 0) {
        view.lines = BuildStatusLines(in.task);
        // When work is left but the task is paused or failed, the window stays hidden while the
        // check still runs every second.
        view.visible = in.task.state == kTaskRunning;
        view.nextCheckMs = kQuickCheckMs;
        return view;
    }
    view.nextCheckMs = kSlowCheckMs;
    return view;
}

std::string UploadIconName(int frame) {
    return "vantrell-upload" + std::to_string(frame % kUploadFrames + 1);
}

IconStep IconAnimator::Next(const IconInput& in) {
    if (in.offline) return {kIconOffline, kOfflineIconMs};
    if (in.haveState && in.state == kTaskRunning) {
        // The current frame is shown and the next one stored: frame 3 shows the fourth upload icon
        // and wraps to 0. The frame is kept while the task is not running, so the animation
        // resumes where it stopped.
        const int shown = frame_;
        frame_ = (frame_ + 1) % kUploadFrames;
        return {UploadIconName(shown), kIconMs};
    }
    // A failed task keeps its icon for as long as it stays failed.
    if (in.branded) return {kIconBranded, kIconMs};
    if (in.haveState && in.state == kTaskFailed) return {kIconFailed, kIconMs};
    return {kIconNormal, kIconMs};
}
