// The foreground client's live status line: what it says for each state of the queue, and how
// it is drawn on a terminal (in place) and into a log (a line per change).
#include "app/StatusLine.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

StatusSnapshot Sending(uint64_t done, uint64_t total, double rate) {
    StatusSnapshot s;
    s.queued = 3;
    s.transfer = "/films/a.iso";
    s.transferDone = done;
    s.transferTotal = total;
    s.bytesPerSecond = rate;
    return s;
}

TEST(StatusLineText, EachStateOfTheQueue) {
    StatusSnapshot offline;
    offline.offline = true;
    StatusSnapshot forced = offline;
    forced.offlineForced = true;
    forced.queued = 2;
    StatusSnapshot failedOnly;
    failedOnly.failed = 4;
    StatusSnapshot queuedNoTransfer;
    queuedNoTransfer.queued = 7;
    queuedNoTransfer.failed = 1;
    const uint64_t gib = uint64_t{1} << 30;
    struct Row {
        StatusSnapshot s;
        const char* line;
    } rows[] = {
        {StatusSnapshot{}, "all synced"},
        {offline, "offline, all synced"},
        {forced, "offline (by you), 2 queued"},
        {failedOnly, "4 failed (see: vantrell tasks --failed)"},
        {queuedNoTransfer, "7 queued, 1 failed (see: vantrell tasks --failed)"},
        {Sending(gib / 4, gib, 5 << 20),
         "3 queued: sending /films/a.iso 256.000 MB of 1.000 GB (25%) at 5.000 MB/s"},
        // A transfer whose size is not known yet shows no share (and divides by nothing).
        {Sending(0, 0, 0), "3 queued: sending /films/a.iso"},
        // More sent than the size (a retried part) never shows more than all of it.
        {Sending(3000, 2000, 0), "3 queued: sending /films/a.iso 1.953 KB of 1.953 KB (100%)"},
    };
    for (const Row& row : rows) EXPECT_EQ(FormatStatusLine(row.s), row.line);
    EXPECT_EQ(FormatStatusLine(Sending(gib / 4, gib, 5 << 20), false),
              "3 queued: sending /films/a.iso");
}

std::string Written(FILE* f) {
    fflush(f);
    rewind(f);
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) text.append(buf, n);
    return text;
}

TEST(StatusLineDrawing, IntoALogOneLinePerChangeNotPerBlock) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    {
        StatusLine line(f, false);
        line.Update(Sending(0, 1000, 0));
        line.Update(Sending(500, 1000, 100));  // progress only: no new line
        line.Message("Upload failed: /films/a.iso");
        line.Update(Sending(900, 1000, 100));
        line.Update(StatusSnapshot{});
        line.Update(StatusSnapshot{});
        line.Finish();
    }
    EXPECT_EQ(Written(f),
              "3 queued: sending /films/a.iso 0 Bytes of 1000 Bytes (0%)\n"
              "Upload failed: /films/a.iso\n"
              "all synced\n");
    fclose(f);
}

TEST(StatusLineDrawing, OnATerminalRedrawnInPlaceWithMessagesAboveIt) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    {
        StatusLine line(f, true);
        line.Update(Sending(0, 1000, 0));
        line.Update(Sending(0, 1000, 0));  // nothing new: nothing drawn
        line.Update(Sending(500, 1000, 0));
        line.Message("offline");
        line.Update(StatusSnapshot{});
        line.Finish();
    }
    const std::string first = "3 queued: sending /films/a.iso 0 Bytes of 1000 Bytes (0%)";
    const std::string half = "3 queued: sending /films/a.iso 500 Bytes of 1000 Bytes (50%)";
    EXPECT_EQ(Written(f), "\r\033[K" + first + "\r\033[K" + half + "\r\033[Koffline\n\r\033[K" +
                              half + "\r\033[Kall synced\n");
    fclose(f);
}

// A line wider than the terminal would wrap and every redraw would then leave a line behind:
// it is cut to the width, keeping its end (the name's own part and the progress).
TEST(StatusLineDrawing, CutToTheTerminalsWidth) {
    int master = -1, slave = -1;
    winsize size{};
    size.ws_col = 30;
    size.ws_row = 10;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    FILE* out = fdopen(slave, "w");
    ASSERT_NE(out, nullptr);
    {
        StatusLine line(out, true);
        line.Update(Sending(500, 1000, 0));
    }
    fclose(out);
    std::string seen;
    char buf[512];
    for (ssize_t n; (n = read(master, buf, sizeof(buf))) > 0;) {
        seen.append(buf, static_cast<size_t>(n));
        if (seen.find("(50%)") != std::string::npos) break;
    }
    close(master);
    const size_t start = seen.rfind("\033[K");
    ASSERT_NE(start, std::string::npos) << seen;
    std::string drawn = seen.substr(start + 3);
    drawn = drawn.substr(0, drawn.find_first_of("\r\n"));
    EXPECT_EQ(drawn.size(), 29u) << drawn;
    EXPECT_EQ(drawn.substr(0, 3), "...");
    EXPECT_EQ(drawn.substr(drawn.size() - 5), "(50%)");
}

}  // namespace
