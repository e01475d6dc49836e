/*
 * Builds the status text from a snapshot and keeps it on the output, either redrawn in place or
 * written as new lines. StatusSampler reads the core's offline flags, task counts, current upload
 * and sent-byte counter into a StatusSnapshot, and smooths an upload rate across calls.
 * FormatStatusLine turns the snapshot into text and StatusLine writes it. Update, Message and
 * Finish share the drawing state under lock_, and DrawLocked expects that lock to be held already.
 */
#include "app/StatusLine.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/FormatBytes.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/scheduler/VTTS.h"
#include "core/trace/Trace.h"

namespace {
constexpr unsigned kPercent = 100;
// The rate follows new samples with this weight, so one slow block does not make it jump.
constexpr double kRateWeight = 0.5;
// The rate is recomputed only when at least this long has passed since the last measured point;
// quicker calls keep the previous rate.
constexpr double kMinSampleSeconds = 0.2;

// Drops the left padding that "%6.3f" adds, so " 1.500 KB" reads "1.500 KB" inside a sentence.
std::string Bytes(uint64_t n) {
    std::string text = FormatBytes(n);
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? text : text.substr(first);
}

// 0 when `out` is not a terminal or reports no width; Fit then leaves the text whole.
unsigned TerminalWidth(FILE* out) {
    winsize size{};
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 0;
}

// Cuts a line to `width` columns (counting UTF-8 sequences as one column each), keeping its end,
// where a long file name's own name and the progress are.
std::string Fit(const std::string& text, unsigned width) {
    if (width == 0) return text;
    // Example: a width of 10 gives a limit of 9. A 20-character text becomes "..." plus its last 6
    // characters.
    const unsigned limit = width - 1;  // the last column would wrap on some terminals
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i) {
        // Every byte that is not a UTF-8 continuation byte (10xxxxxx) starts a character, so
        // starts[k] is the byte offset of character k.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    if (starts.size() <= limit) return text;
    // Below 4 columns there is no room for "..." plus any text, so the head is kept instead of the
    // end.
    if (limit < 4) return text.substr(0, starts[limit]);
    return "..." + text.substr(starts[starts.size() - (limit - 3)]);
}
}  // namespace

std::string FormatStatusLine(const StatusSnapshot& s, bool withProgress) {
    std::string line;
    if (s.offline || s.offlineForced) line = s.offlineForced ? "offline (by you)" : "offline";
    const auto add = [&line](const std::string& part) {
        line += line.empty() ? part : ", " + part;
    };
    // Nothing queued, failed or being sent: the offline prefix, if any, is followed by "all
    // synced".
    if (s.queued == 0 && s.failed == 0 && s.transfer.empty()) {
        add("all synced");
        return line;
    }
    if (s.queued != 0) {
        std::string part = std::to_string(s.queued) + " queued";
        if (!s.transfer.empty()) {
            part += ": sending " + s.transfer;
            if (withProgress && s.transferTotal != 0) {
                // Clamped so the percentage never passes 100. Example: 12 MiB of 1 GiB gives
                // 12582912*100/1073741824 = 1, truncated.
                const uint64_t done = std::min(s.transferDone, s.transferTotal);
                part += " " + Bytes(done) + " of " + Bytes(s.transferTotal) + " (" +
                        std::to_string(done * kPercent / s.transferTotal) + "%)";
            }
            if (withProgress && s.bytesPerSecond >= 1)
                part += " at " + Bytes(static_cast<uint64_t>(s.bytesPerSecond)) + "/s";
        }
        add(part);
    }
    if (s.failed != 0) add(std::to_string(s.failed) + " failed (see: vantrell tasks --failed)");
    return line;
}

StatusLine::StatusLine(FILE* out, bool inPlace)
    : out_(out), inPlace_(inPlace), width_(inPlace ? TerminalWidth(out) : 0) {}

void StatusLine::DrawLocked() {
    const std::string text = Fit(current_, width_);
    if (drawn_ && text == shown_) return;
    // Back to the start of the line and clear it, so a shorter text leaves nothing behind.
    fprintf(out_, "\r\033[K%s", text.c_str());
    fflush(out_);
    shown_ = text;
    drawn_ = true;
}

void StatusLine::Update(const StatusSnapshot& s) {
    std::lock_guard<std::mutex> hold(lock_);
    current_ = FormatStatusLine(s);
    if (inPlace_) {
        width_ = TerminalWidth(out_);
        DrawLocked();
        return;
    }
    // The text without byte counts and rate decides whether a new line is written. Progress within
    // one transfer therefore adds no lines.
    const std::string key = FormatStatusLine(s, false);
    if (key == lastKey_) return;
    lastKey_ = key;
    fprintf(out_, "%s\n", current_.c_str());
    fflush(out_);
}

void StatusLine::Message(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    // Clears the live line first, so the message does not land after the status text.
    if (inPlace_ && drawn_) fprintf(out_, "\r\033[K");
    fprintf(out_, "%s\n", text.c_str());
    // Forces DrawLocked to write the status again below the message, even when its text is
    // unchanged.
    drawn_ = false;
    if (inPlace_ && !current_.empty()) {
        DrawLocked();
    } else {
        fflush(out_);
    }
}

void StatusLine::Finish() {
    std::lock_guard<std::mutex> hold(lock_);
    // Moves below the live line; in line mode every line already ends with a newline.
    if (inPlace_ && drawn_) fprintf(out_, "\n");
    fflush(out_);
    drawn_ = false;
}

StatusSnapshot StatusSampler::Sample() {
    StatusSnapshot s;
    s.offlineForced = WOSTraceCounterGet(VT_FLAG_OFFLINE_FORCED) != 0;
    s.offline = WOSTraceCounterGet(VT_FLAG_OFFLINE) != 0;
    DWORD state = 0, ignored = 0, total = 0, pending = 0, running = 0, failed = 0, done = 0;
    if (VTTS_GetDefaultTaskStateEx(&state, &ignored, &total, &pending, &running, &failed, &done)) {
        s.queued = pending + running;
        s.failed = failed;
    }
    char name[VTTS_TEXT_BUFFER_SIZE] = {};
    uint64_t size = 0, sent = 0;
    // The running task is asked for only when something is queued, so a stale name cannot show
    // while all is synced.
    if (s.queued != 0 && VTTS_GetCurrentRunningTask(name, &size, &sent) && name[0] != '\0') {
        s.transfer = name;
        s.transferTotal = size;
        s.transferDone = sent;
    }
    const double now = std::chrono::duration<double>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    const uint64_t bytes = WOSHttpBodyBytesSent();
    if (!started_ || now - lastTime_ >= kMinSampleSeconds) {
        if (started_) {
            // Example: 1000000 bytes in 0.5 s is a sample of 2000000/s. With a previous rate of
            // 1000000/s, the new rate is 1500000/s.
            const double sample = static_cast<double>(bytes - lastBytes_) / (now - lastTime_);
            rate_ = rate_ == 0 ? sample : kRateWeight * sample + (1 - kRateWeight) * rate_;
        }
        started_ = true;
        lastBytes_ = bytes;
        lastTime_ = now;
    }
    // With no transfer the rate goes back to 0, so the next transfer starts from its first sample
    // instead of the old average.
    if (s.transfer.empty()) rate_ = 0;
    s.bytesPerSecond = rate_;
    return s;
}
