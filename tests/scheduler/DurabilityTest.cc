// What survives the end of a process: a run killed midway, and a task table of an older layout.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "SchedTestSupport.h"

namespace vt::test {
namespace {

class Durability : public SchedFixture {
protected:
    bool StartEngine() override { return false; }
};

std::string gLogPath;
VTTSOutcome LogRow(const VTTSSubTaskItem* it) {
    std::ofstream(gLogPath, std::ios::app) << it->para1 << "\n";
    return VTTS_OUTCOME_SUCCESS;
}

TEST_F(Durability, KilledRunResumesAtNextStartWithNothingLostOrRepeated) {
    constexpr int kCount = 20;
    constexpr int kBlock = 8;
    gLogPath = home_ / "handled.log";
    std::string marker = home_ / "blocked";
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        execl(SCHED_CRASH_HELPER, SCHED_CRASH_HELPER, home_.path().c_str(),
              std::to_string(kCount).c_str(), std::to_string(kBlock).c_str(), gLogPath.c_str(),
              marker.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait for the helper to reach the blocking sub-task (or to die trying).
    int status = 0;
    bool exited = false;
    while (!std::filesystem::exists(marker)) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(exited) << "helper ended early, status " << status;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    // Left as the process died: the task running, the blocking row in progress, later rows
    // pending, earlier rows gone.
    TaskRow task = Task(VTTS_DEFAULT_TASK);
    ASSERT_EQ(task.state, static_cast<int>(VTTS_TASK_RUNNING));
    std::vector<SubRow> rows = SubTasks(task.id);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kCount - kBlock));
    EXPECT_EQ(rows[0].para1, "/f" + std::to_string(kBlock));
    EXPECT_EQ(rows[0].state, static_cast<int>(VTTS_SUB_IN_PROGRESS));

    ASSERT_EQ(VTTS_Initialize(), 0u);
    EXPECT_EQ(Task(VTTS_DEFAULT_TASK).state, static_cast<int>(VTTS_TASK_SCHEDULED));
    VTTS_RegisterHandler("MKCOL", &LogRow);
    EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    EXPECT_TRUE(Tasks().empty());

    std::map<std::string, int> seen;
    std::ifstream in(gLogPath);
    for (std::string line; std::getline(in, line);) ++seen[line];
    ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen["/f" + std::to_string(i)], 1) << i;
}

// Every add that returned before the process was killed is in the list exactly once after the
// restart; at most the one add in flight may be there without having returned.
TEST_F(Durability, AddsThatReturnedBeforeAKillAreKeptExactlyOnce) {
    constexpr int kBurst = 10000;
    constexpr int kKillAfter = 4000;  // returned adds seen before the kill
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A small pipe keeps the helper close behind the reader, so it is still adding at the kill.
    constexpr int kPipeBytes = 4096;
    fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        close(fds[0]);
        execl(SCHED_CRASH_HELPER, SCHED_CRASH_HELPER, "burst", home_.path().c_str(),
              std::to_string(kBurst).c_str(), std::to_string(fds[1]).c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::vector<int32_t> returned;
    int32_t n = 0;
    while (returned.size() < static_cast<size_t>(kKillAfter) &&
           read(fds[0], &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n))) {
        returned.push_back(n);
    }
    ASSERT_EQ(returned.size(), static_cast<size_t>(kKillAfter)) << "helper ended early";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the burst ended before the kill";
    // Adds that returned between the last read and the kill.
    while (read(fds[0], &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n))) returned.push_back(n);
    close(fds[0]);
    for (size_t i = 0; i < returned.size(); ++i) ASSERT_EQ(returned[i], static_cast<int32_t>(i));

    ASSERT_EQ(VTTS_Initialize(), 0u);
    std::map<std::string, int> seen;
    for (const SubRow& r : DefaultRows()) ++seen[r.para1];
    for (int32_t i : returned) EXPECT_EQ(seen["/f" + std::to_string(i)], 1) << i;
    size_t kept = returned.size();
    EXPECT_LE(seen.size(), kept + 1);
    if (seen.size() == kept + 1) {
        EXPECT_EQ(seen["/f" + std::to_string(kept)], 1);
    }
}

TEST_F(Durability, OlderTaskTableGainsItsMissingColumns) {
    std::filesystem::create_directories(SchedulerFolder());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((SchedulerFolder() + "/v10_schduler.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE Scheduler(TaskId TEXT, TaskHandler TEXT, TaskName TEXT, "
                           "TaskDesc Text, TaskCmdLine Text, StartTime Text, ScheduleInfo BLOB, "
                           "State INTEGER, LastRunTime Text, SubState INTEGER, TotalSubTasks "
                           "INTEGER);"
                           "INSERT INTO Scheduler VALUES('OLD','h','old','d','',"
                           "'2020-01-01 00:00:00',x'00',1,NULL,0,0);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    ASSERT_EQ(VTTS_Initialize(), 0u);
    std::vector<std::string> columns;
    Query(SchedulerFolder() + "/v10_schduler.db", "PRAGMA table_info(Scheduler)",
          [&](sqlite3_stmt* s) { columns.push_back(Text(s, 1)); });
    EXPECT_EQ(columns, (std::vector<std::string>{
                           "TaskId", "TaskHandler", "TaskName", "TaskDesc", "TaskCmdLine",
                           "StartTime", "ScheduleInfo", "State", "LastRunTime", "SubState",
                           "TotalSubTasks", "VerStr", "UserData1", "UserData2", "FileTrasnferCount",
                           "FileTrasnferSize", "FileCabCount", "FileCabSize"}));
    int nulls = -1, state = -1;
    Query(SchedulerFolder() + "/v10_schduler.db",
          "SELECT (VerStr IS NULL) + (FileCabSize IS NULL), State FROM Scheduler",
          [&](sqlite3_stmt* s) {
              nulls = sqlite3_column_int(s, 0);
              state = sqlite3_column_int(s, 1);
          });
    EXPECT_EQ(nulls, 2);
    EXPECT_EQ(state, 0);  // left running by the old process, scheduled again
    // Its schedule blob is not 296 bytes: the task is left out of the listing.
    char* list = VTTS_EnumTasks();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "");
    VTMem_Free(list);
}

}  // namespace
}  // namespace vt::test
