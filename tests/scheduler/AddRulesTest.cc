// Filing sub-tasks into the system tasks: which task, duplicates, replacement and cancellation.
#include <fstream>
#include <iterator>

#include "SchedTestSupport.h"

namespace vt::test {
namespace {

// One call made by a rule case: the type and path go to VTTS_AddDefaultTask, and result is the
// return the case expects, 1 when the add is taken and 0 when it is refused.
struct Add {
    const char* type;
    const char* para1;
    int result;  // of VTTS_AddDefaultTask
};
// One row that a case expects in the default task once all its adds are done. The rows are listed
// in ascending index, and index is the number the row was stored under. A refused add uses no
// number: in the first case the second "/a" is refused, so "/b" gets 2. A replaced or removed row
// still used its number: a second PUT of "/f" is stored as 2.
struct Expected {
    const char* type;
    const char* para1;
    int index;
};
// name also becomes the generated test name through the lambda passed to each instantiation.
struct RuleCase {
    const char* name;
    std::vector<Add> adds;
    std::vector<Expected> rows;
};

// GoogleTest calls this to print a parameter in failure messages, so a case shows only its name
// instead of a raw dump of its vectors.
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class AddRules : public SchedFixture, public ::testing::WithParamInterface<RuleCase> {};

// Replays the adds in order, checking each return value, then compares the whole default-task
// listing with the expected rows by position.
TEST_P(AddRules, LeavesExactlyTheExpectedRows) {
    const RuleCase& c = GetParam();
    for (const Add& a : c.adds) {
        // Labels any failing expectation with the add that caused it.
        SCOPED_TRACE(std::string(a.type) + " " + a.para1);
        EXPECT_EQ(VTTS_AddDefaultTask(a.type, a.para1, nullptr, nullptr), a.result);
    }
    std::vector<SubRow> rows = DefaultRows();
    // ASSERT rather than EXPECT, so a count mismatch stops the test before the loop indexes past
    // the shorter vector.
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].type, c.rows[i].type);
        EXPECT_EQ(rows[i].para1, c.rows[i].para1);
        EXPECT_EQ(rows[i].index, c.rows[i].index);
        // No pass runs in these cases, so every row that survives must still be in its initial
        // state, 0.
        EXPECT_EQ(rows[i].state, 0);
    }
}

// Traces of the indices: in PutRemovesAQueuedDelete, DELETE /f is 1, DELETE /g is 2 and PUT /f is
// 3, and the PUT removes DELETE /f. In the CANCELPUT case, DPUT (2) replaces PUT (1), then MKCO
// (3) and MKCOL (4) follow. CANCELPUT (5) removes the DPUT and the MKCO and is stored itself. In
// CancelDelFileReachesTheParentFolder, CANCELDELFILE would be 6. It removes the file delete and
// all four "/a" rows, is not stored, and leaves /a/c.txt at 5. Two DROPUPLOADs are numbered 3 and
// 4, and only 4 remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddRules,
    ::testing::Values(RuleCase{"SameTypeAndPathTwiceIsRefused",
                               {{"MKCOL", "/a", 1}, {"MKCOL", "/a", 0}, {"MKCOL", "/b", 1}},
                               {{"MKCOL", "/a", 1}, {"MKCOL", "/b", 2}}},
                      RuleCase{"DeleteTwiceIsRefused",
                               {{"DELETE", "/a", 1}, {"DELETE", "/a", 0}},
                               {{"DELETE", "/a", 1}}},
                      RuleCase{"DirChangeTwiceIsRefused",
                               {{"DIRCHANGE", "/d", 1}, {"DIRCHANGE", "/d", 0}},
                               {{"DIRCHANGE", "/d", 1}}},
                      RuleCase{"SecondPutReplacesTheFirst",
                               {{"PUT", "/f", 1}, {"PUT", "/f", 1}},
                               {{"PUT", "/f", 2}}},
                      RuleCase{"PutRemovesAQueuedDelete",
                               {{"DELETE", "/f", 1}, {"DELETE", "/g", 1}, {"PUT", "/f", 1}},
                               {{"DELETE", "/g", 2}, {"PUT", "/f", 3}}},
                      RuleCase{"CancelPutRemovesUploadsAndMarkersButIsStored",
                               {{"PUT", "/f", 1},
                                {"DPUT", "/f", 1},
                                {"MKCO", "/f", 1},
                                {"MKCOL", "/f", 1},
                                {"CANCELPUT", "/f", 1}},
                               {{"MKCOL", "/f", 4}, {"CANCELPUT", "/f", 5}}},
                      RuleCase{"MarkersAndDropUploadsAreNeverRefused",
                               {{"MKCO", "/d", 1},
                                {"MKCO", "/d", 1},
                                {"DROPUPLOAD", "/x", 1},
                                {"DROPUPLOAD", "/x", 1}},
                               {{"MKCO", "/d", 1}, {"MKCO", "/d", 2}, {"DROPUPLOAD", "/x", 4}}},
                      RuleCase{"CancelDelFileReachesTheParentFolder",
                               {{"DELETE", "/a/b.txt", 1},
                                {"DELETE", "/a", 1},
                                {"DELETEFOLDER", "/a", 1},
                                {"CreateDelete", "/a", 1},
                                {"DELETE", "/a/c.txt", 1},
                                {"CANCELDELFILE", "/a/b.txt", 1}},
                               {{"DELETE", "/a/c.txt", 5}}},
                      RuleCase{"CancelDelFolderRemovesTheFolderDeletesOnly",
                               {{"DELETE", "/a", 1},
                                {"DELETEFOLDER", "/a", 1},
                                {"CreateDelete", "/a", 1},
                                {"DELETE", "/a/x", 1},
                                {"CANCELDELFOLDER", "/a", 1}},
                               {{"DELETE", "/a/x", 4}}}),
    [](const ::testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

// A queued upload of a file is replaced by the next one, whichever kinds come in whichever order.
INSTANTIATE_TEST_SUITE_P(
    UploadOrders, AddRules,
    ::testing::Values(
        RuleCase{"DputThenPut", {{"DPUT", "/f", 1}, {"PUT", "/f", 1}}, {{"PUT", "/f", 2}}},
        RuleCase{"PutThenDput", {{"PUT", "/f", 1}, {"DPUT", "/f", 1}}, {{"DPUT", "/f", 2}}},
        RuleCase{"DputTwice",
                 {{"DPUT", "/f", 1}, {"DPUT", "/f", 1}, {"DPUT", "/g", 1}},
                 {{"DPUT", "/f", 2}, {"DPUT", "/g", 3}}},
        RuleCase{"DeleteThenDput", {{"DELETE", "/f", 1}, {"DPUT", "/f", 1}}, {{"DPUT", "/f", 2}}}),
    [](const ::testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

class AddDefaultTask : public SchedFixture {};

// Checks which system task each type is filed under. "dir" and "DIR" go to the same task, so the
// type is matched without regard to case, at least here.
TEST_F(AddDefaultTask, ChoosesTheSystemTaskByType) {
    const struct {
        const char* type;
        const char* task;
    } cases[] = {{"DIR", VTTS_REFRESH_TASK},          {"dir", VTTS_REFRESH_TASK},
                 {"CLOUDCHANGE", VTTS_REFRESH_TASK},  {"SYNCFILEITEM", VTTS_UPDATE_TASK},
                 {"RESETFILEITEM", VTTS_UPDATE_TASK}, {"PUT", VTTS_DEFAULT_TASK},
                 {"MKCOL", VTTS_DEFAULT_TASK},        {"DIRCHANGE", VTTS_DEFAULT_TASK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Each type gets its own path, so no add collides with the duplicate rules. "dir" and
        // "DIR" give "/p-dir" and "/p-DIR".
        std::string path = std::string("/p-") + c.type;
        ASSERT_EQ(VTTS_AddDefaultTask(c.type, path.c_str(), nullptr, nullptr), 1);
        TaskRow task = Task(c.task);
        // An empty id means Task found no task of that name.
        ASSERT_FALSE(task.id.empty());
        bool found = false;
        // Several types share a task, so the test scans every sub-task of the chosen task for this
        // type and path pair.
        for (const SubRow& r : SubTasks(task.id)) found |= r.type == c.type && r.para1 == path;
        EXPECT_TRUE(found);
    }
    // The eight adds create only three tasks: the refresh task, the update task and the default
    // task.
    EXPECT_EQ(Tasks().size(), 3u);
}

// A PUT whose para2 names a local file gets a copy of that file stored in para2 in its place. The
// other three cases show when the given path is kept unchanged.
TEST_F(AddDefaultTask, UploadsASnapshotOfTheLocalFile) {
    std::string local = home_ / "cache.bin";
    // Known content, so the snapshot can be compared byte for byte.
    std::ofstream(local) << "content";
    const struct {
        const char* para1;
        std::string para2;
        bool snapshot;
    } cases[] = {
        {"/doc.txt", local, true},
        {"/43811DCD-8C5A-4EF9-B903-2EEA9CE88487/doc.txt", local, false},  // attached copy
        {"/missing.txt", home_ / "missing", false},                       // copy fails
        {"/again.txt", local + "_$gtu17", false},                         // already a snapshot
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.para1);
        ASSERT_EQ(VTTS_AddDefaultTask("PUT", c.para1, c.para2.c_str(), nullptr), 1);
        std::string stored;
        // Each case uses a different para1, so matching on it picks that case's row only.
        for (const SubRow& r : DefaultRows())
            if (r.para1 == c.para1) stored = r.para2;
        if (c.snapshot) {
            // rfind with start position 0 is a prefix test. The stored path must begin with the
            // given path followed by "_$gtu".
            EXPECT_EQ(stored.rfind(c.para2 + "_$gtu", 0), 0u) << stored;
            std::ifstream in(stored);
            // Reads the whole snapshot to check that the content was copied and not just the name.
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
        } else {
            EXPECT_EQ(stored, c.para2);
        }
    }
}

// A DELETE is due 20 seconds after it is queued, and MKCOL is due at once.
TEST_F(AddDefaultTask, DeleteStartsTwentySecondsLaterOtherTypesAtOnce) {
    const struct {
        const char* type;
        int64_t dueAfter;  // seconds
    } cases[] = {{"DELETE", 20}, {"MKCOL", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(VTTS_AddDefaultTask(c.type, "/x", nullptr, nullptr), 1);
        if (c.dueAfter > 0) {
            // One second short of due, the pass must do nothing (return 0). The next second makes
            // it due.
            AdvanceSeconds(c.dueAfter - 1);
            EXPECT_EQ(VTTS_ProcessDueTasks(), 0);
            AdvanceSeconds(1);
        }
        EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
        // Nothing handles the type here, so the row is dropped and the task goes with it.
        EXPECT_TRUE(Tasks().empty());
    }
}

std::atomic<int> gPutCalls{0};
// Counts calls of the PUT handler, to show that a cancelled upload never reaches it.
VTTSOutcome CountPut(const VTTSSubTaskItem*) {
    ++gPutCalls;
    return VTTS_OUTCOME_SUCCESS;
}

// CANCELPUT removes the queued PUT when it is added, and its own stored row is discarded when
// processed. The pass still returns 1, and the emptied task is deleted.
TEST_F(AddDefaultTask, CancelPutIsDiscardedWhenProcessed) {
    VTTS_RegisterHandler("PUT", &CountPut);
    ASSERT_EQ(VTTS_AddDefaultTask("PUT", "/f", nullptr, nullptr), 1);
    ASSERT_EQ(VTTS_AddDefaultTask("CANCELPUT", "/f", nullptr, nullptr), 1);
    EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    EXPECT_EQ(gPutCalls, 0);
    EXPECT_TRUE(Tasks().empty());
}

// With either counter set, an add is still taken, but a pass returns 0. Clearing the counter lets
// the same row run.
TEST_F(AddDefaultTask, OfflineFlagsStopDispatchButNotQueuing) {
    for (DWORD slot : {VT_FLAG_OFFLINE, VT_FLAG_OFFLINE_FORCED}) {
        SCOPED_TRACE(slot);
        WOSTraceCounterSet(slot, 1);
        ASSERT_EQ(VTTS_AddDefaultTask("MKCOL", "/o", nullptr, nullptr), 1);
        EXPECT_EQ(VTTS_ProcessDueTasks(), 0);
        // The first round's MKCOL "/o" must be processed and gone, or the second round's add of
        // the same type and path would be refused with 0.
        WOSTraceCounterSet(slot, 0);
        EXPECT_EQ(VTTS_ProcessDueTasks(), 1);
    }
}

}  // namespace
}  // namespace vt::test
