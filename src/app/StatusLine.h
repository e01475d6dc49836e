#pragma once
// The one live line the foreground client keeps on its terminal: what is queued, what is being
// sent and how fast, whether the client is offline. On a terminal the line is redrawn in place;
// into a pipe or a file a line is written only when what it says changes (not for every byte),
// so a log of a long run stays readable.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

struct StatusSnapshot {
    bool offline = false;
    bool offlineForced = false;  // the user took the client offline
    unsigned queued = 0;         // sub-tasks pending or running
    unsigned failed = 0;         // sub-tasks that failed and wait for a retry
    std::string transfer;        // the item being sent, empty when none
    uint64_t transferTotal = 0;
    uint64_t transferDone = 0;
    double bytesPerSecond = 0;  // upload rate over the last seconds; 0 when unknown
};

// The line for a snapshot, e.g. "3 queued: sending /a/b.iso 12.000 MB of 1.000 GB (1%) at
// 5.000 MB/s" or "all synced". `withProgress` false leaves out the byte counts and the rate
// (the part that changes with every block sent).
std::string FormatStatusLine(const StatusSnapshot& s, bool withProgress = true);

class StatusLine {
public:
    // Writes to `out`; `inPlace` redraws one line (a terminal), otherwise whole lines.
    StatusLine(FILE* out, bool inPlace);
    // Shows the snapshot (redrawn in place, or a new line when its text without progress changed).
    void Update(const StatusSnapshot& s);
    // Prints a message (an alert, a notice) on its own line, then the status line again below it.
    void Message(const std::string& text);
    // Ends the live line, so that what follows starts on a line of its own.
    void Finish();
    bool InPlace() const { return inPlace_; }

private:
    void DrawLocked();
    FILE* out_;
    bool inPlace_;
    std::mutex lock_;
    std::string shown_;     // the text on screen (in place) or last written (lines)
    std::string current_;   // the text of the last snapshot
    std::string lastKey_;   // the last written line's text without progress
    bool drawn_ = false;    // a live line is on the screen and the cursor is at its end
    unsigned width_ = 0;    // terminal columns, 0 when unknown
};

// Samples the running client for a snapshot; the rate is measured between calls.
class StatusSampler {
public:
    StatusSnapshot Sample();

private:
    uint64_t lastBytes_ = 0;
    double lastTime_ = 0;
    double rate_ = 0;
    bool started_ = false;
};
