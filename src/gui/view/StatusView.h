#pragma once
// What the status window, the sync status window and the panel icon show for a state of the
// client. Plain values in, plain values out: the windows only copy them into their widgets.
#include <cstdint>
#include <optional>
#include <string>

// The default task's state as the windows read it (task states: 0 scheduled, 1 running,
// 2 paused, 3 failed).
constexpr unsigned kTaskRunning = 1;
constexpr unsigned kTaskPaused = 2;
constexpr unsigned kTaskFailed = 3;

struct TaskSnapshot {
    bool offline = false;    // the service is out of reach, or the user forced offline
    bool haveState = false;  // the scheduler answered
    unsigned state = 0;
    uint64_t total = 0;      // sub-tasks of the default task
    uint64_t remaining = 0;  // of those, not yet done
    // The transfer in progress, when there is one.
    bool haveTransfer = false;
    std::string transferName;
    uint64_t transferDone = 0, transferSize = 0;
};

// The button next to the overall bar.
enum class SyncButton { kNone, kStart, kPause, kSync };

struct StatusLines {
    std::string text;
    bool showBar = false;
    int percent = 0;  // 0 to 100
    bool showTransfer = false;
    std::string transferText;
    int transferPercent = 0;
    SyncButton button = SyncButton::kNone;
};

StatusLines BuildStatusLines(const TaskSnapshot& snapshot);

// part × 100 ÷ whole, 0 for a whole of 0, never above 100.
int Percent(uint64_t part, uint64_t whole);

struct QuotaLine {
    std::string text;
    bool showBar = false;
    int percent = 0;
};
// `total` is the quota in bytes (0: none), `used` the bytes in use.
QuotaLine BuildQuotaLine(uint64_t total, uint64_t used);

// The sync status window: shown only while there is something to follow.
struct SyncWindowInput {
    bool closedByUser = false;
    bool noSyncProgress = false;  // setting "NoSyncProgress"
    // A download in progress.
    bool haveDownload = false;
    std::string downloadName;
    uint64_t downloadDone = 0, downloadTotal = 0;
    TaskSnapshot task;
};
struct SyncWindowView {
    bool visible = false;
    unsigned nextCheckMs = 0;  // 0: never again
    StatusLines lines;
};
SyncWindowView BuildSyncWindowView(const SyncWindowInput& input);

// The panel icon. Names are the icon files (without ".svg") the program installs.
struct IconInput {
    bool offline = false;
    bool haveState = false;
    unsigned state = 0;
    bool branded = false;  // the service gave a branded icon for the panel
};
struct IconStep {
    std::string icon;
    unsigned nextMs = 0;
};
class IconAnimator {
public:
    IconStep Next(const IconInput& input);
    int frame() const { return frame_; }

private:
    int frame_ = 0;
};

inline constexpr const char* kIconNormal = "vantrell-normal";
inline constexpr const char* kIconOffline = "vantrell-offline";
inline constexpr const char* kIconFailed = "vantrell-failed";
inline constexpr const char* kIconBranded = "vantrell-branded";
// "vantrell-upload1" to "vantrell-upload4".
std::string UploadIconName(int frame);
