#pragma once
// Fixture for scheduler tests: a private home folder, the settings store, a clock moved by hand
// and short sleeps, and direct reads of the task files to check what was stored.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/audit/VTAudit.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/TempDir.h"

namespace vt::test {

// A minute that is not a multiple of five, so parked failures stay parked unless a test moves
// the clock onto one.
constexpr uint64_t kBaseTimeMs = 1800000060000ull;
constexpr uint64_t kMinuteMs = 60000;

inline std::atomic<uint64_t> gFakeNow{kBaseTimeMs};
inline uint64_t FakeClock() {
    return gFakeNow.load();
}
inline void AdvanceSeconds(int64_t s) {
    gFakeNow += static_cast<uint64_t>(s * 1000);
}

struct SubRow {
    std::string type;
    std::string para1;
    std::string para2;
    int index = 0;
    int state = 0;
};

struct TaskRow {
    std::string id;
    std::string name;
    int state = -1;
    std::string startTime;
};

class SchedFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        VTSystemInfo_Initialize("tester");
        VTSettings_Initialize();
        VTAudit_Initialize();
        gFakeNow = kBaseTimeMs;
        VTTS_SetClock(&FakeClock);
        VTTSTimings t;
        t.startDelayMs = 0;
        t.dispatchWaitMs = 10;
        t.asyncOfferSleepMs = 1;
        t.drainPollMs = 1;
        t.delayedWriteSleepMs = 0;
        VTTS_SetTimings(&t);
        if (StartEngine()) {
            ASSERT_EQ(VTTS_Initialize(), 0u);
        }
    }
    void TearDown() override {
        VTTS_Shutdown();
        VTTS_SetClock(nullptr);
        VTTS_SetTimings(nullptr);
        VTTS_SetHooks(nullptr);
    }
    virtual bool StartEngine() { return true; }

    std::string SchedulerFolder() const { return home_.path() + "/vantrell/tester/scheduler"; }

    // Rows of the task table, straight from the file.
    std::vector<TaskRow> Tasks() const {
        std::vector<TaskRow> out;
        Query(SchedulerFolder() + "/v10_schduler.db",
              "SELECT TaskId, TaskName, State, StartTime FROM Scheduler", [&](sqlite3_stmt* s) {
                  out.push_back({Text(s, 0), Text(s, 1), sqlite3_column_int(s, 2), Text(s, 3)});
              });
        return out;
    }
    TaskRow Task(const std::string& name) const {
        for (const TaskRow& t : Tasks())
            if (t.name == name) return t;
        return {};
    }
    // Rows of a task's sub-task file in index order.
    std::vector<SubRow> SubTasks(const std::string& taskId) const {
        std::vector<SubRow> out;
        Query(SchedulerFolder() + "/" + taskId + ".db",
              "SELECT TaskName, TaskPara1, TaskPara2, TaskIndex, TaskState FROM SubTaskDBWorker "
              "ORDER BY TaskIndex",
              [&](sqlite3_stmt* s) {
                  out.push_back({Text(s, 0), Text(s, 1), Text(s, 2), sqlite3_column_int(s, 3),
                                 sqlite3_column_int(s, 4)});
              });
        return out;
    }
    std::vector<SubRow> DefaultRows() const { return SubTasks(Task(VTTS_DEFAULT_TASK).id); }

    template <typename F>
    static void Query(const std::string& path, const char* sql, F each) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
                while (sqlite3_step(s) == SQLITE_ROW) each(s);
            }
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
    }
    static std::string Text(sqlite3_stmt* s, int i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        return t != nullptr ? reinterpret_cast<const char*>(t) : "";
    }

    TempDir home_;
};

}  // namespace vt::test
