// Trace records, trace files and their purge, the home folder.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/trace/Trace.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Ages below are whole days in seconds, matching file times as set by SetAge.
constexpr time_t kDay = 24 * 60 * 60;

// True when `text` has the shape of `shape`, where '9' stands for any digit.
bool HasShape(const std::string& text, const std::string& shape) {
    // Shapes have fixed length, so a longer or shorter name never matches.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool ok = shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                        : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// Replaces each record stamp "~<seconds>~ " by "~S~ ", checking the seconds lie in [from, to].
std::string Unstamp(const std::string& text, time_t from, time_t to) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        // The search starts one byte in, so the opening '~' itself is not taken as the end of the
        // stamp.
        size_t end = text.find("~ ", pos + 1);
        if (text[pos] != '~' || end == std::string::npos)
            return out + "<bad stamp>" + text.substr(pos);
        const time_t seconds = std::stoll(text.substr(pos + 1, end - pos - 1));
        EXPECT_GE(seconds, from);
        EXPECT_LE(seconds, to);
        // A record runs up to the next '~', where the following stamp begins.
        const size_t next = text.find('~', end + 2);
        const size_t stop = next == std::string::npos ? text.size() : next;
        out += "~S~ " + text.substr(end + 2, stop - end - 2);
        pos = stop;
    }
    return out;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("HOME", home_.path().c_str(), 1); }

    std::string TraceFolder() const { return home_ / "vantrell/trace"; }

    // An empty file named "trace" in the trace folder turns tracing on. A nonzero age backdates it
    // so the purge can be tested on it.
    void CreateMarker(time_t age = 0) {
        fs::create_directories(TraceFolder());
        const std::string marker = TraceFolder() + "/trace";
        std::ofstream(marker) << "";
        if (age != 0) SetAge(marker, age);
    }

    static void SetAge(const std::string& path, time_t age) {
        const time_t when = std::time(nullptr) - age;
        // Sets both access and modification time to the same past moment.
        timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    }

    // Names of the trace files (not the marker) in the trace folder.
    std::vector<std::string> TraceFiles() const {
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(TraceFolder())) {
            const std::string name = e.path().filename().string();
            // Trace files share the marker's prefix, so the marker is excluded by its exact name.
            if (name != "trace" && name.rfind("trace", 0) == 0) files.push_back(name);
        }
        return files;
    }

    std::string TraceFileText() const {
        // Flushes first so buffered records are on disk. Anything other than one file is reported
        // as a count, which fails the comparison readably.
        VTSystemInfo_FlushTrace();
        auto files = TraceFiles();
        if (files.size() != 1)
            return std::string("<").append(std::to_string(files.size())).append(" trace files>");
        std::ifstream in(TraceFolder() + "/" + files[0]);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    vt::test::TempDir home_;
};

TEST_F(TraceTest, WithoutMarkerNothingIsWritten) {
    // This record comes before initialisation and the next comes without a marker. Neither may
    // create a file, although initialisation still makes the folder.
    TracePrintf(1, "before initialisation\n");
    EXPECT_EQ(VTSystemInfo_Initialize("alice"), 1);
    TracePrintf(1, "[SysStatus]not traced\n");
    VTSystemInfo_FlushTrace();
    EXPECT_TRUE(fs::is_directory(TraceFolder()));
    EXPECT_TRUE(TraceFiles().empty());
}

TEST_F(TraceTest, RecordsAreStampedFilteredAndCut) {
    CreateMarker();
    const time_t before = std::time(nullptr);
    ASSERT_EQ(VTSystemInfo_Initialize("alice"), 1);
    auto files = TraceFiles();
    ASSERT_EQ(files.size(), 1u);
    // The file is named after its start time, as digits in the shape year-month-day hour minute
    // second.
    EXPECT_TRUE(HasShape(files[0], "trace9999-99-99 99 99 99")) << files[0];

    struct Case {
        std::string message;
        std::string written;  // empty: dropped
    };
    const std::string longMessage(3000, 'x');
    // The cases show the filtering rules. A [SysStatus] line mentioning an unknown error is
    // dropped, and so is a bare "unknown error". The filter is case-sensitive, a record is cut to
    // 1999 bytes, and text without a line end is written as given.
    const Case cases[] = {
        {"abc\n", "abc\n"},
        {"[SysStatus]an unknown error happened\n", ""},
        {"unknown error", ""},
        {"Unknown Error is written\n", "Unknown Error is written\n"},
        {longMessage, longMessage.substr(0, 1999)},
        {"no line end", "no line end"},
    };
    std::string expected;
    for (const Case& c : cases) {
        TracePrintf(2, "%s", c.message.c_str());
        expected += c.written.empty() ? "" : "~S~ " + c.written;
    }
    // Arguments are formatted printf-style before the record is stamped.
    TracePrintf(3, "%s=%d\n", "n", 7);
    expected += "~S~ n=7\n";
    const time_t after = std::time(nullptr);

    // Every stamp is the time of writing in seconds since 1970.
    const std::string normalised = Unstamp(TraceFileText(), before, after);
    EXPECT_EQ(normalised, expected);
}

TEST_F(TraceTest, ConcurrentRecordsStayWhole) {
    CreateMarker();
    VTSystemInfo_Initialize("alice");
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    std::vector<HANDLE> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(_beginthreadex(
            nullptr, 0,
            [](void*) -> unsigned {
                for (int i = 0; i < kRecords; ++i) TracePrintf(2, "[T]record %d of a thread\n", i);
                return 0;
            },
            nullptr));
    }
    for (HANDLE t : threads) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    // Each line must match the whole record pattern exactly (%n equals the line length). With the
    // count below, this shows no record was split, merged or lost among threads.
    std::istringstream lines(TraceFileText());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        long long seconds = 0;
        int index = -1;
        int used = 0;
        const int matched =
            std::sscanf(line.c_str(), "~%lld~ [T]record %d of a thread%n", &seconds, &index, &used);
        EXPECT_TRUE(matched == 2 && used == static_cast<int>(line.size())) << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kRecords);
}

TEST_F(TraceTest, PurgeDeletesFilesOlderThanTenDays) {
    fs::create_directories(TraceFolder() + "/old-folder");
    struct Case {
        const char* name;
        time_t age;
        bool kept;
    };
    // The purge goes by file age, not name. "other", just past ten days old, is deleted, while a
    // nine-day trace file and a fresh file stay.
    const Case cases[] = {
        {"trace2026-01-01 10 00 00", 11 * kDay, false},
        {"trace2026-01-03 10 00 00", 9 * kDay, true},
        {"other", 10 * kDay + 60, false},
        {"recent", 0, true},
    };
    for (const Case& c : cases) {
        const std::string path = TraceFolder() + "/" + c.name;
        std::ofstream(path) << "x";
        SetAge(path, c.age);
    }
    // The purge leaves folders in place, even very old ones.
    SetAge(TraceFolder() + "/old-folder", 30 * kDay);
    VTSystemInfo_Initialize("alice");
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(TraceFolder() + "/" + c.name), c.kept) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(TraceFolder() + "/old-folder"));
}

TEST_F(TraceTest, OldMarkerIsPurgedAndTracingStaysOff) {
    // The marker itself is purged before it is checked, so no trace file is started.
    CreateMarker(11 * kDay);
    VTSystemInfo_Initialize("alice");
    EXPECT_FALSE(fs::exists(TraceFolder() + "/trace"));
    EXPECT_TRUE(TraceFiles().empty());
}

TEST_F(TraceTest, HomePathIsBuiltAndCreated) {
    char buffer[VT_HOME_PATH_SIZE];
    // gUserName reads "vantrell" until Initialize sets the user's name.
    EXPECT_STREQ(gUserName, "vantrell");
    VTSystemInfo_Initialize("alice");
    EXPECT_STREQ(gUserName, "alice");
    const std::string base = home_ / "vantrell/alice";

    // With the last argument 1 the named folder is created. With 0, as for the settings file
    // below, only the path is built.
    VTSystemInfo_GetHomePath(buffer, "scheduler", 1);
    EXPECT_EQ(buffer, base + "/scheduler");
    EXPECT_TRUE(fs::is_directory(buffer));

    VTSystemInfo_GetHomePath(buffer, "gsettings.db", 0);
    EXPECT_EQ(buffer, base + "/gsettings.db");
    EXPECT_FALSE(fs::exists(buffer));

    // A null name gives the user's own folder, which exists after the calls above.
    VTSystemInfo_GetHomePath(buffer, nullptr, 0);
    EXPECT_EQ(buffer, base);
    EXPECT_TRUE(fs::is_directory(base));
}

}  // namespace
