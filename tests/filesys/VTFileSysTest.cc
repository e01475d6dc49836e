// The file system interface end to end: sign-in starts the core, the volume's operations work on
// the catalogue and cache, and the scheduler carries the changes to the dev service.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud/CloudErrors.h"
#include "core/cloud/CloudHooks.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/FileCtrlBlock.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/HandleMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/trace/Trace.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"

namespace vt::test {
namespace {

// The dev service account; SetUp signs in with it as both user name and password.
constexpr const char* kUser = "demo";
// How far each RunTasks call moves the scheduler's clock ahead. Two calls in one test leave it
// 40000 ms ahead of GetTickCount.
constexpr uint64_t kSystemTaskDueMs = 20000;

// Atomic because scheduler threads read it through TestClock while a test advances it. Only += is
// ever applied, so the test clock never runs backwards.
std::atomic<uint64_t> gClockOffset{0};
uint64_t TestClock() {
    return GetTickCount() + gClockOffset.load();
}

// Records what the core shows to the user and which folders it re-lists in the background.
std::mutex gSeenLock;
// Texts from the alert hook, the para1 of every DIR task, and the startup step names, in that
// order. All three are read and written only under gSeenLock.
std::vector<std::string> gAlerts;
std::vector<std::string> gDirJobs;
std::vector<std::string> gSteps;

void OnAlert(const char* text) {
    std::lock_guard<std::mutex> g(gSeenLock);
    gAlerts.push_back(text);
}
void OnStep(const char* step) {
    std::lock_guard<std::mutex> g(gSeenLock);
    gSteps.push_back(step);
}
// The delete task's work: the cloud delete, then the row goes.
VTTSOutcome OnDelete(const VTTSSubTaskItem* item) {
    // A failed cloud delete returns at once and leaves the row in place. The row is dropped only
    // after the service call returned 0.
    if (VTFileSys_CloudDelete(item->para1) != 0) return VTTS_OUTCOME_FAILURE;
    gFileMgr->DeleteItem(item->para1, 1);
    return VTTS_OUTCOME_SUCCESS;
}
// The folder task's work, as the drive's task handlers do it.
VTTSOutcome OnMkcol(const VTTSSubTaskItem* item) {
    return VTFileSys_CreateCloudDir(item->para1) == 0 ? VTTS_OUTCOME_SUCCESS
                                                      : VTTS_OUTCOME_FAILURE;
}
// Only records the folder and reports the task done, so no listing is ever made. DirJobsAfter
// depends on every DIR task passing through here.
VTTSOutcome OnDir(const VTTSSubTaskItem* item) {
    std::lock_guard<std::mutex> g(gSeenLock);
    gDirJobs.push_back(item->para1);
    return VTTS_OUTCOME_DONE;
}
// The upload task's work, as the drive's task handlers will do it.
VTTSOutcome OnPut(const VTTSSubTaskItem* item) {
    // The prepare stage succeeds without doing anything. Any other stage uploads para1 from the
    // local file named by para2, or from an empty path when para2 is null.
    if (item->stage == VTTS_STAGE_PREPARE) return VTTS_OUTCOME_SUCCESS;
    return VTFileSys_SyncedUpload(item->para1, item->para2 != nullptr ? item->para2 : "") == 0
               ? VTTS_OUTCOME_SUCCESS
               : VTTS_OUTCOME_FAILURE;
}

class VTFileSysTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
        ASSERT_TRUE(cloud_.ok());
        {
            std::lock_guard<std::mutex> g(gSeenLock);
            gAlerts.clear();
            gDirJobs.clear();
            gSteps.clear();
        }
        // A copy of the installed hooks, so only the alert hook changes and the others stay as
        // they were.
        VTCloudHooks hooks = *VTCloud_GetHooks();
        hooks.alert = OnAlert;
        VTCloud_SetHooks(&hooks);
        VTTSTimings t;
        t.startDelayMs = 3600000;  // the dispatcher stays out of the way; tests run the passes
        // Short sleeps and polls, so the waits in these tests stay brief.
        t.asyncOfferSleepMs = 10;
        t.drainPollMs = 20;
        VTTS_SetTimings(&t);
        // Installed before sign-in, so the scheduler started by the login already reads the offset
        // clock.
        VTTS_SetClock(TestClock);
        ASSERT_EQ(VTFileSys_Login(cloud_.baseUrl().c_str(), kUser, kUser), 0u);
        // The handlers are registered after sign-in, before the task process starts, so every pass
        // runs these test versions.
        VTTS_RegisterHandler("PUT", OnPut);
        VTTS_RegisterHandler("DIR", OnDir);
        VTTS_RegisterHandler("DELETE", OnDelete);
        VTTS_RegisterHandler("MKCOL", OnMkcol);
        VTTS_StartTaskProcess();
    }
    void TearDown() override {
        // Shutdown comes first. Only then are the handlers, clock, timings, step hook and cloud
        // hooks reset to their defaults for the next test.
        VTFileSys_Shutdown();
        VTTS_RegisterHandler("PUT", nullptr);
        VTTS_RegisterHandler("DIR", nullptr);
        VTTS_RegisterHandler("DELETE", nullptr);
        VTTS_RegisterHandler("MKCOL", nullptr);
        VTTS_SetClock(nullptr);
        VTTS_SetTimings(nullptr);
        VTFileSys_SetStartupStepHook(nullptr);
        VTCloud_SetHooks(nullptr);
    }

    // Runs the queued default work as the dispatcher would once it is due.
    static void RunTasks() {
        // The offset builds up across a test, so every task queued so far counts as due.
        gClockOffset += kSystemTaskDueMs;
        VTTS_ProcessDueTasks();
    }
    static std::vector<std::string> Queued() {
        std::vector<std::string> out;
        char name[VTTS_TEXT_BUFFER_SIZE];
        char para1[VTTS_TEXT_BUFFER_SIZE];
        // Walks the subtasks by index until VTTS_GetSubTask returns 0, giving entries such as "PUT
        // /report.txt".
        for (DWORD i = 0; VTTS_GetSubTask(i, nullptr, nullptr, name, para1) != 0; ++i) {
            out.push_back(std::string(name) + " " + para1);
        }
        return out;
    }
    static std::vector<std::string> Alerts() {
        std::lock_guard<std::mutex> g(gSeenLock);
        return gAlerts;
    }

    static DWORD Create(const char* path, uint64_t disposition = kDispCreateAlways) {
        return VTFileSys_CreateFile(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                                    disposition, 0, nullptr, false, true);
    }
    // The ASSERTs here leave only this helper, not the calling test. Callers that go on after a
    // failure see the later checks fail instead.
    static void WriteAll(DWORD h, const std::string& data) {
        DWORD n = 0;
        ASSERT_TRUE(VTFileSys_WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, 0));
        ASSERT_EQ(n, data.size());
    }
    // Closing the handle is what queues the PUT, as the first test shows.
    static void SaveFile(const char* path, const std::string& data) {
        DWORD h = Create(path);
        ASSERT_GE(h, kFirstHandle) << path;
        WriteAll(h, data);
        VTFileSys_CloseFile(h);
    }
    std::string Cloud(const std::string& path) {
        // "<missing>" stands in for a file the service lacks, so a comparison with real content
        // fails with a readable value.
        return cloud_.FileContent(kUser, path).value_or("<missing>");
    }
    bool HasRow(const char* path) {
        _CLOUDFILEINFO info{};
        // Asks the catalogue only; the service is never contacted.
        return gFileMgr->GetCloudFileInfo(path, &info);
    }
    // Waits for the background listing jobs to have reached `sentinel`.
    static std::vector<std::string> DirJobsAfter(const std::string& sentinel) {
        // The sentinel is queued after the jobs being waited for. Once it has been recorded, the
        // earlier DIR tasks have passed OnDir too.
        VTTS_AddAsyncTask("DIR", sentinel.c_str(), nullptr, nullptr);
        // Polls every 20 ms, 500 times, which gives up after about 10 seconds.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> g(gSeenLock);
                for (const auto& j : gDirJobs) {
                    if (j == sentinel) return gDirJobs;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the background jobs did not run";
        return {};
    }

    TempDir home_;
    DevCloud cloud_;
};

TEST_F(VTFileSysTest, WrittenFileIsQueuedWithSnapshotAndUploadedByScheduler) {
    const std::string content = "first version of the report\n";
    DWORD h = Create("/report.txt", kDispCreateNew);
    // The first handle of the session is exactly kFirstHandle.
    ASSERT_EQ(h, kFirstHandle);
    WriteAll(h, content);
    _CLOUDFILEINFO info{};
    ASSERT_EQ(VTFileSys_GetCloudFileInfo("/report.txt", &info), 0u);
    EXPECT_EQ(info.size, content.size()) << "an open dirty file shows its written length";
    VTFileSys_CloseFile(h);

    // Closing the dirty file queues exactly one upload, and nothing has reached the service yet.
    ASSERT_EQ(Queued(), std::vector<std::string>{"PUT /report.txt"});
    RunTasks();
    EXPECT_EQ(Cloud("/report.txt"), content);
    EXPECT_TRUE(Queued().empty());
    ASSERT_EQ(VTFileSys_GetCloudFileInfo("/report.txt", &info), 0u);
    // The upload flag clears once the scheduler's PUT has finished.
    EXPECT_EQ(info.uploading, 0u);

    // Read back through a new handle (the handle after a close is the next slot, not reused).
    h = Create("/report.txt", kDispOpenExisting);
    EXPECT_EQ(h, kFirstHandle + 1);
    std::string back(content.size() + 100, '\0');
    DWORD n = 0;
    // The buffer is 100 bytes bigger than the file, so n shows where the read stopped.
    ASSERT_TRUE(VTFileSys_ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &n, 0, false));
    EXPECT_EQ(back.substr(0, n), content) << "a read past the end stops at the file size";
    VTFileSys_CloseFile(h);
    VTFileSys_CloseFile(h);  // a second close finds an empty slot
    DWORD bogus = 0;
    // A value below kFirstHandle is refused, and the reason is reported through GetLastError.
    EXPECT_FALSE(VTFileSys_ReadFile(kFirstHandle - 1, back.data(), 1, &bogus, 0, false));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(VTFileSysTest, TwoQuickSavesUploadInOrderNewestLast) {
    // 300000 bytes, so the second save is one byte longer and the last save is much shorter than
    // both.
    const std::string older(300000, 'a');
    const std::string newer = "the newer, shorter content";
    SaveFile("/notes.txt", older);
    RunTasks();
    ASSERT_EQ(Cloud("/notes.txt"), older);
    // The first save is being uploaded while the second arrives: both must end, in order.
    cloud_.Fault("/", "delay", 1, {{"delayMs", 1500}, {"method", "PUT"}});
    SaveFile("/notes.txt", older + "x");
    // Runs one pass without moving the clock, holding the delayed upload of the second save.
    std::thread pass([] { VTTS_ProcessDueTasks(); });
    // 300 ms into the 1500 ms delay, so the third save lands while that upload is still in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SaveFile("/notes.txt", newer);
    pass.join();
    // Two further passes drain whatever the third save queued, and the last content written must
    // win.
    RunTasks();
    RunTasks();
    EXPECT_EQ(Cloud("/notes.txt"), newer);
    _CLOUDFILEINFO info{};
    ASSERT_EQ(VTFileSys_GetCloudFileInfo("/notes.txt", &info), 0u);
    EXPECT_EQ(info.uploading, 0u);
}

TEST_F(VTFileSysTest, DeleteOfOpenFileFreesTheNameAtOnce) {
    SaveFile("/open.txt", "keep me while open");
    RunTasks();
    DWORD a = Create("/open.txt", kDispOpenExisting);
    DWORD b = Create("/open.txt", kDispOpenExisting);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // Succeeds even though two handles are open on the file.
    ASSERT_EQ(VTFileSys_Delete("/open.txt", 0), 0u);
    _CLOUDFILEINFO info{};
    ASSERT_EQ(VTFileSys_GetCloudFileInfo("/open.txt", &info), 0u);
    EXPECT_EQ(info.deleting, 1u) << "hidden at once, though still open";
    EXPECT_EQ(Queued(), std::vector<std::string>{"DELETE /open.txt"});
    char buf[32] = {};
    DWORD n = 0;
    // A handle opened before the delete still reads the old content.
    ASSERT_TRUE(VTFileSys_ReadFile(a, buf, sizeof buf, &n, 0, false));
    EXPECT_EQ(std::string(buf, n), "keep me while open");
    VTFileSys_CloseFile(a);
    VTFileSys_CloseFile(b);
    // Closing both handles queues no second delete and no upload.
    EXPECT_EQ(Queued(), std::vector<std::string>{"DELETE /open.txt"}) << "and nothing more";
}

TEST_F(VTFileSysTest, FoldersCreateDeleteAndNonEmptyRemovalDeletesNothing) {
    ASSERT_EQ(VTFileSys_CreateDir("/Empty", 0), 0u);
    EXPECT_EQ(VTFileSys_CreateDir("/Empty", 0), 0u) << "an existing folder is fine";
    ASSERT_EQ(Queued(), std::vector<std::string>{"MKCOL /Empty"}) << "and queues nothing more";
    // Unlike /Empty, no MKCOL for /Full is awaited; the file saved inside still reaches the
    // service after a single RunTasks.
    ASSERT_EQ(VTFileSys_CreateDir("/Full", kCloudNow), 0u);
    SaveFile("/Full/inside.txt", "content");
    RunTasks();
    ASSERT_EQ(Cloud("/Full/inside.txt"), "content");

    SaveFile("/plain.txt", "x");
    // A folder cannot take the name of an existing file.
    EXPECT_EQ(VTFileSys_CreateDir("/plain.txt", 0), vt_err::kConflictOperation);

    // A folder with content: refused as not empty, nothing deleted here or in the cloud.
    EXPECT_EQ(VTFileSys_Delete("/Full", kCloudNow), vt_err::kFolderNotEmpty);
    EXPECT_EQ(VTFileSys_Delete("/Full", 0), vt_err::kFolderNotEmpty);
    EXPECT_TRUE(HasRow("/Full"));
    EXPECT_TRUE(HasRow("/Full/inside.txt"));
    EXPECT_EQ(Cloud("/Full/inside.txt"), "content");
    // Listing the folder again keeps the child, so the refusal above changed nothing in the
    // catalogue either.
    ASSERT_EQ(VTFileSys_RefreshDir("/Full", 30), 0u);
    EXPECT_TRUE(HasRow("/Full/inside.txt"));

    // Only local-only children left: the folder goes, in the cloud as well.
    ASSERT_EQ(VTFileSys_Delete("/Full/inside.txt", kCloudNow), 0u);
    RunTasks();
    // A child with a name beginning "~$", which the folder delete below goes ahead with and
    // removes along with the folder.
    SaveFile("/Full/~$scratch.tmp", "local only");
    ASSERT_EQ(VTFileSys_Delete("/Full", kCloudNow), 0u);
    EXPECT_FALSE(HasRow("/Full"));
    EXPECT_FALSE(HasRow("/Full/~$scratch.tmp"));
    // std::nullopt, rather than the "<missing>" of Cloud, shows the file is really gone from the
    // service.
    EXPECT_EQ(cloud_.FileContent(kUser, "/Full/inside.txt"), std::nullopt);

    // The empty folder is marked and removed by its queued task.
    ASSERT_EQ(VTFileSys_Delete("/Empty", 0), 0u);
    _CLOUDFILEINFO info{};
    ASSERT_EQ(VTFileSys_GetCloudFileInfo("/Empty", &info), 0u);
    EXPECT_EQ(info.deleting, 1u);
    // The shared root cannot be deleted and returns the generic error.
    EXPECT_EQ(VTFileSys_Delete("/Files Shared with me", 0), vt_err::kGeneric);
}

// Folders made while the service gives no answer stay, with what was made in them, and reach it
// once it answers; only the service's own refusal takes a folder back.
TEST_F(VTFileSysTest, FolderMadeWhileServiceGivesNoAnswerReachesItWithItsContent) {
    struct Case {
        const char* name;
        std::function<void(DevCloud&)> breakIt, mendIt;
        bool answers;  // the service is there to log the tries
    };
    // Makes the next 100 folder-creation requests fail in the given way, with extra giving the
    // fault's settings.
    const auto fault = [](const char* kind, nlohmann::json extra) {
        return [=](DevCloud& c) { c.Fault("/namespace/n.svc/jsondir", kind, 100, extra); };
    };
    const auto clear = [](DevCloud& c) { c.ClearFaults(); };
    // Each kind of failure is one the folder survives: a restart, a 503, a dropped link, an answer
    // cut to 5 bytes, or an expired session.
    const Case cases[] = {
        {"restart", [](DevCloud& c) { c.Stop(); }, [](DevCloud& c) { c.StartAgain(); }, false},
        {"server error", fault("status", {{"status", 503}}), clear, true},
        {"dropped", fault("drop", {}), clear, true},
        {"cut short", fault("truncate", {{"bytes", 5}}), clear, true},
        {"session expired", fault("status", {{"status", 200}, {"reason", "SESSION_TOKEN_EXPIRED"}}),
         clear, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Names built from the case name keep the cases from colliding in the catalogue and on the
        // service.
        const std::string top = std::string("/Trip ") + k.name, sub = top + "/Day1",
                          file = sub + "/notes.txt";
        ASSERT_EQ(VTFileSys_CreateDir(top.c_str(), 0), 0u);
        ASSERT_EQ(VTFileSys_CreateDir(sub.c_str(), 0), 0u);
        SaveFile(file.c_str(), "written on the way");
        const size_t alertsBefore = Alerts().size();
        // Cleared so that RequestsTo below sees only this case's pass.
        cloud_.ClearRequests();
        k.breakIt(cloud_);
        RunTasks();
        if (k.answers) EXPECT_FALSE(cloud_.RequestsTo("jsondir/altpath").empty()) << "tried";
        EXPECT_TRUE(HasRow(top.c_str()));
        EXPECT_TRUE(HasRow(sub.c_str()));
        EXPECT_TRUE(HasRow(file.c_str()));
        EXPECT_EQ(Alerts().size(), alertsBefore) << "nothing failed for good";
        k.mendIt(cloud_);
        ASSERT_TRUE(cloud_.ok());
        // Failed work is retried before the next pass, so the folder, the subfolder and the file
        // all go up once the service answers again.
        VTTS_RetryFailedWork();
        RunTasks();
        EXPECT_EQ(Cloud(file), "written on the way");
        _CLOUDFILEINFO info{};
        ASSERT_EQ(VTFileSys_GetCloudFileInfo(sub.c_str(), &info), 0u);
        EXPECT_EQ(info.uploading, 0u);
    }
    // A refusal by the service itself still takes the folder back and says so.
    ASSERT_EQ(VTFileSys_CreateDir("/Refused", 0), 0u);
    // An HTTP 200 whose reason is a refusal, which, unlike the failures above, counts as final.
    cloud_.Fault("/namespace/n.svc/jsondir", "status", 100,
                 {{"status", 200}, {"reason", "Access is denied"}});
    RunTasks();
    cloud_.ClearFaults();
    EXPECT_FALSE(HasRow("/Refused"));
    const auto alerts = Alerts();
    ASSERT_FALSE(alerts.empty());
    EXPECT_NE(alerts.back().find("permission to create folder"), std::string::npos);
}

TEST_F(VTFileSysTest, FailedCloudDeleteIsReportedAndItemShowsAgain) {
    ASSERT_EQ(VTFileSys_CreateDir("/Doomed", kCloudNow), 0u);
    cloud_.Fault("/", "status", 5, {{"status", 500}});
    // Five answers of 500 make this delete fail at once, since kCloudNow asks the service now.
    EXPECT_NE(VTFileSys_Delete("/Doomed", kCloudNow), 0u);
    cloud_.ClearFaults();
    _CLOUDFILEINFO info{};
    ASSERT_EQ(VTFileSys_GetCloudFileInfo("/Doomed", &info), 0u);
    // The deleting mark is taken back, so the folder shows again.
    EXPECT_EQ(info.deleting, 0u);
    EXPECT_FALSE(Alerts().empty());
}

TEST_F(VTFileSysTest, RenameWithinFolderAndMoveAcrossFolders) {
    ASSERT_EQ(VTFileSys_CreateDir("/A", kCloudNow), 0u);
    ASSERT_EQ(VTFileSys_CreateDir("/B", kCloudNow), 0u);
    SaveFile("/A/one.txt", "one");
    RunTasks();
    ASSERT_EQ(Cloud("/A/one.txt"), "one");

    // File rename within the folder, then a move across folders.
    ASSERT_EQ(VTFileSys_Move("/A/one.txt", "/A/two.txt"), 0u);
    RunTasks();
    EXPECT_EQ(Cloud("/A/two.txt"), "one");
    ASSERT_EQ(VTFileSys_Move("/A/two.txt", "/B/two.txt"), 0u);
    RunTasks();
    EXPECT_EQ(Cloud("/B/two.txt"), "one");
    EXPECT_EQ(cloud_.FileContent(kUser, "/A/two.txt"), std::nullopt);

    // Folder with content: renamed in place, then moved into another folder.
    ASSERT_EQ(VTFileSys_Move("/B", "/C"), 0u);
    EXPECT_EQ(Cloud("/C/two.txt"), "one");
    EXPECT_FALSE(HasRow("/B"));
    ASSERT_EQ(VTFileSys_Move("/C", "/A/C"), 0u);
    EXPECT_EQ(Cloud("/A/C/two.txt"), "one");
    EXPECT_EQ(cloud_.FileContent(kUser, "/C/two.txt"), std::nullopt);
    EXPECT_TRUE(HasRow("/A/C"));
    EXPECT_FALSE(HasRow("/C"));

    // A trailing space in the new name is refused as access denied, and the user sees an alert.
    EXPECT_EQ(VTFileSys_Move("/A", "/A2 "), vt_err::kAccessDenied);
    EXPECT_FALSE(Alerts().empty());
    // Moving a path the catalogue does not have fails with kNotFound.
    EXPECT_EQ(VTFileSys_Move("/nowhere", "/else"), vt_err::kNotFound);
}

// A move into another folder that the service does not answer goes up under the new name
// instead; a listing of the new folder before that upload must not take the new name away.
TEST_F(VTFileSysTest, MoveAcrossFoldersWithoutAnswerUploadsUnderTheNewName) {
    ASSERT_EQ(VTFileSys_CreateDir("/From", kCloudNow), 0u);
    ASSERT_EQ(VTFileSys_CreateDir("/To", kCloudNow), 0u);
    SaveFile("/From/doc.txt", "moved content");
    RunTasks();
    ASSERT_EQ(Cloud("/From/doc.txt"), "moved content");
    // Every move request in this step is answered 503.
    cloud_.Fault("/namespace/n.svc/jsonmove", "status", 100, {{"status", 503}});
    // The move is still reported as done here, and the file then goes up under its new name.
    ASSERT_EQ(VTFileSys_Move("/From/doc.txt", "/To/doc2.txt"), 0u);
    cloud_.ClearFaults();
    // The fault is cleared first, so this listing of /To succeeds while doc2.txt is not yet on the
    // service.
    ASSERT_EQ(VTFileSys_RefreshDir("/To", 30), 0u);
    EXPECT_TRUE(HasRow("/To/doc2.txt")) << "kept while its upload waits";
    RunTasks();
    EXPECT_EQ(Cloud("/To/doc2.txt"), "moved content");
    EXPECT_EQ(cloud_.FileContent(kUser, "/From/doc.txt"), std::nullopt);
}

TEST_F(VTFileSysTest, ContainerPermissionBitsAndHomeStorage) {
    // Permission bits are shifted into place by kCloudPermShift and combined with the folder
    // attribute.
    constexpr uint64_t kCreateOnly = (kPermCreateInside << kCloudPermShift) | kCloudAttrFolder;
    constexpr uint64_t kDeleteOnly = (kPermDeleteOrMove << kCloudPermShift) | kCloudAttrFolder;
    ASSERT_TRUE(VTFileSys_AddOrUpdateFileItem("/CanCreate", "", 0, 0, kCreateOnly, 0));
    ASSERT_TRUE(VTFileSys_AddOrUpdateFileItem("/CanDelete", "", 0, 0, kDeleteOnly, 0));
    ASSERT_TRUE(
        VTFileSys_AddOrUpdateFileItem("/NoPerm", "", 0, 0, kCloudAttrNoPerm | kCloudAttrFolder, 0));
    struct Case {
        const char* path;
        uint64_t bits;
        // True tests the bits on the path itself; false tests them on the folder that holds it.
        bool itself;
        unsigned int want;
    } cases[] = {
        {"/CanCreate/new", kPermCreateInside, false, 0},
        {"/CanDelete/new", kPermCreateInside, false, vt_err::kNotAllowed},
        {"/CanCreate", kPermDeleteOrMove, true, vt_err::kNotAllowed},
        {"/CanDelete", kPermDeleteOrMove, true, 0},
        {"/NoPerm/x", kPermCreateInside, false, 0},
        {"/Missing/x", kPermCreateInside, false, vt_err::kNotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VTFileSys_TestContainerPerm(c.path, c.bits, c.itself), c.want) << c.path;
    }
    EXPECT_EQ(VTFileSys_CreateDir("/CanDelete/sub", 0), vt_err::kNotAllowed);
    EXPECT_EQ(Create("/CanDelete/file.txt", kDispCreateNew), 0u);
    // The two refusals just above are the only alerts, so the VTFileSys_TestContainerPerm probes
    // raised none.
    EXPECT_EQ(Alerts().size(), 2u);
    EXPECT_EQ(VTFileSys_Delete("/CanCreate", 0), vt_err::kNotAllowed);

    // Without home storage nothing may be created directly under the root.
    ASSERT_TRUE(cloud_.SetAccount(kUser, {{"canWrite", false}}));
    // The root is listed again so the account's lost write right reaches the catalogue.
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    EXPECT_EQ(VTFileSys_CreateDir("/Top", 0), vt_err::kNotAllowed);
    EXPECT_EQ(Create("/top.txt", kDispCreateNew), 0u);
    // Re-adding /CanCreate with create-only bits shows the rule for the root does not reach inside
    // a folder that grants creation.
    ASSERT_TRUE(VTFileSys_AddOrUpdateFileItem("/CanCreate", "", 0, 0, kCreateOnly, 0));
    EXPECT_EQ(VTFileSys_CreateDir("/CanCreate/Below", 0), 0u);
}

TEST_F(VTFileSysTest, ListDirStalenessRules) {
    ASSERT_EQ(VTFileSys_CreateDir("/Photos", kCloudNow), 0u);
    ASSERT_TRUE(cloud_.PutFile(kUser, "/Photos/a.jpg", "jpeg"));
    // Never listed: listed synchronously before the answer.
    uint64_t count = 0;
    // The folder has never been listed, so this call lists it on the spot, and the new file shows
    // in the answer.
    _CLOUDFILEINFO* items = VTFileSys_ListDir("/Photos", &count, 0);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(items[0].name, "a.jpg");
    VTMem_Free(items);

    auto listedAgo = [](const char* path, uint64_t ms) {
        const uint64_t at = GetTickCount() - ms;
        // Marks the folder as listed ms milliseconds ago, against the real tick count.
        ASSERT_TRUE(gFileMgr->UpdateItemSyncedOffsetEx(path, at, 1, at));
    };
    auto list = [](const char* path) {
        uint64_t n = 0;
        VTMem_Free(VTFileSys_ListDir(path, &n, 0));
    };
    auto dirJobs = [&](const char* path) {
        // A new sentinel on every call, so a sentinel from an earlier round can never end the
        // wait.
        static int round = 0;
        std::string sentinel = "/sentinel" + std::to_string(++round);
        int n = 0;
        // Counts only jobs for exactly this path, then clears the record for the next check.
        for (const auto& j : DirJobsAfter(sentinel)) n += j == path ? 1 : 0;
        std::lock_guard<std::mutex> g(gSeenLock);
        gDirJobs.clear();
        return n;
    };

    listedAgo("/Photos", 10000);
    list("/Photos");
    EXPECT_EQ(dirJobs("/Photos"), 0) << "listed 10 s ago: answered from the catalogue";
    listedAgo("/Photos", 20000);
    list("/Photos");
    EXPECT_EQ(dirJobs("/Photos"), 1) << "listed 20 s ago: re-listed in the background";
    VTFileSys_OnChangeLogProcessed();
    // The listing is still 20 s old, since OnDir never lists. Following the change feed is what
    // lets the catalogue answer alone.
    list("/Photos");
    EXPECT_EQ(dirJobs("/Photos"), 0) << "the change feed is followed: trusted for 4 hours";
    // Only listings older than kDirStaleFollowingChangesMs are listed again.
    listedAgo("/Photos", kDirStaleFollowingChangesMs + 1000);
    list("/Photos");
    EXPECT_EQ(dirJobs("/Photos"), 1);
    uint64_t n = 0;
    VTMem_Free(VTFileSys_ListDir("/Photos", &n, kListCatalogueOnly));
    EXPECT_EQ(dirJobs("/Photos"), 0) << "catalogue only never contacts the service";

    // Shared items are re-listed on every listing, change feed or not (once listed at all).
    list("/Files shared with me");
    // The first listing of the shared folder is drained here; only later listings are counted.
    dirJobs("/Files shared with me");
    for (int i = 0; i < 2; ++i) {
        list("/Files shared with me");
        EXPECT_EQ(dirJobs("/Files shared with me"), 1);
    }
}

// Listing requests the service received for `folder` (header path without the leading "/");
// with firstPagesOnly, one per listing pass.
int ListingsOf(const DevCloud& cloud, const std::string& folder, bool firstPagesOnly = true) {
    int n = 0;
    // Pages after the first carry a key-marker header. For example, 10 files at a page size of 3
    // make 4 requests but one first page.
    for (const auto& r : cloud.RequestsTo("jsondir/altpath")) {
        // folder is the header value, with no leading slash, such as "lk/a/b".
        if (r["headers"].value("x-vant-altpath", "") != folder) continue;
        if (firstPagesOnly && r["headers"].contains("key-marker")) continue;
        ++n;
    }
    return n;
}

uint64_t CountOf(const char* folder, uint64_t flags = 0) {
    uint64_t n = 0;
    VTMem_Free(VTFileSys_ListDir(folder, &n, flags));
    return n;
}

TEST_F(VTFileSysTest, FirstListingTakesEveryPageOfTheFolder) {
    // Three rows per page, so each folder of 10 files takes 4 pages.
    ASSERT_TRUE(cloud_.Settings({{"pageSize", 3}}));
    for (const char* folder : {"/cut", "/running"}) {
        ASSERT_TRUE(cloud_.Act(kUser, "mkdir", folder).value("ok", false));
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(cloud_.PutFile(kUser, std::string(folder) + "/f" + std::to_string(i), "x"));
        }
    }
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);

    // An earlier listing stopped after its first page: the next one is not answered from it.
    bool complete = true;
    // The client's own ListDir returns after the first page, leaving 3 rows in the catalogue and
    // complete false.
    ASSERT_EQ(gZOZEvizo->ListDir("/cut", 30, GetTickCount(), &complete), 0u);
    ASSERT_FALSE(complete);
    ASSERT_EQ(CountOf("/cut", kListCatalogueOnly), 3u);
    EXPECT_EQ(CountOf("/cut"), 10u);

    // A listing still under way (its later pages slow): the first listing waits for it rather
    // than answering with its first page or listing the folder a second time.
    cloud_.ClearRequests();
    ASSERT_TRUE(cloud_.Fault("/namespace/n.svc/jsondir", "delay", 1,
                             {{"header", "key-marker"}, {"delayMs", 1500}}));
    std::thread background([] { VTFileSys_RefreshDir("/running", 30); });
    // Waits, for up to 5 seconds, until the first page of the background listing has reached the
    // catalogue.
    for (int i = 0; i < 500 && CountOf("/running", kListCatalogueOnly) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The answer must hold all 10 files, not the 3 of the first page.
    EXPECT_EQ(CountOf("/running"), 10u);
    background.join();
    EXPECT_EQ(ListingsOf(cloud_, "running"), 1);
}

TEST_F(VTFileSysTest, LookUpFindsNamesOfFoldersNeverListedAndProbesCostNoRequest) {
    ASSERT_TRUE(cloud_.PutFile(kUser, "/lk/a/b/f.txt", "seven.."));
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    _CLOUDFILEINFO info{};
    // The catalogue alone does not know the file, because only the root was listed.
    ASSERT_NE(VTFileSys_GetCloudFileInfoEx("/lk/a/b/f.txt", &info), 0u);
    // The lookup lists each folder on the way down. "seven.." is 7 bytes, which the size check
    // below confirms.
    ASSERT_EQ(VTFileSys_LookUpCloudItem("/lk/a/b/f.txt", &info), 0u);
    EXPECT_EQ(info.size, 7u);
    EXPECT_EQ(info.attributes & kCloudAttrFolder, 0u);
    ASSERT_EQ(VTFileSys_LookUpCloudItem("/lk/a", &info), 0u);
    EXPECT_NE(info.attributes & kCloudAttrFolder, 0u);

    // Every folder on the way is now listed in full: missing names cost nothing.
    cloud_.ClearRequests();
    // The misses cover a missing name in a listed folder, a missing folder, and a name under a
    // file.
    for (const char* missing : {"/lk/a/b/none", "/lk/a/zz/none", "/lk/none", "/lk/a/b/f.txt/x"}) {
        EXPECT_EQ(VTFileSys_LookUpCloudItem(missing, &info), vt_err::kNotFound) << missing;
    }
    EXPECT_EQ(cloud_.RequestsTo("jsondir/altpath").size(), 0u);

    // Past its staleness limit a folder is asked once more, then trusted again.
    ASSERT_TRUE(cloud_.PutFile(kUser, "/lk/a/b/later.txt", "new"));
    // One second past the staleness limit, so /lk/a/b alone must be listed again.
    const uint64_t longAgo = GetTickCount() - kDirStaleFollowingChangesMs - 1000;
    ASSERT_TRUE(gFileMgr->UpdateItemSyncedOffsetEx("/lk/a/b", longAgo, 1, longAgo));
    EXPECT_EQ(VTFileSys_LookUpCloudItem("/lk/a/b/later.txt", &info), 0u);
    EXPECT_EQ(VTFileSys_LookUpCloudItem("/lk/a/b/none2", &info), vt_err::kNotFound);
    // Both lookups above are served by a single listing pass of /lk/a/b.
    EXPECT_EQ(ListingsOf(cloud_, "lk/a/b"), 1);

    // A folder still being created here has nothing more on the service.
    ASSERT_EQ(VTFileSys_CreateDir("/fresh", 0), 0u);
    cloud_.ClearRequests();
    // The folder is still queued for creation here, so the miss is answered without asking the
    // service.
    EXPECT_EQ(VTFileSys_LookUpCloudItem("/fresh/none", &info), vt_err::kNotFound);
    EXPECT_EQ(cloud_.RequestsTo("jsondir/altpath").size(), 0u);
}

TEST_F(VTFileSysTest, ConcurrentLookUpsInOneFolderShareOneListing) {
    // 40 files at 5 per page make 8 pages per listing.
    ASSERT_TRUE(cloud_.Settings({{"pageSize", 5}}));
    ASSERT_TRUE(cloud_.Act(kUser, "mkdir", "/busy").value("ok", false));
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(cloud_.PutFile(kUser, "/busy/f" + std::to_string(i), "x"));
    }
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    cloud_.ClearRequests();
    std::atomic<int> found{0};
    std::vector<std::thread> probes;
    for (int t = 0; t < 8; ++t) {
        // Thread t looks up f0, f5 and so on up to f35, plus one missing name each, so exactly 8
        // lookups succeed.
        probes.emplace_back([t, &found] {
            _CLOUDFILEINFO info{};
            std::string path = "/busy/f" + std::to_string(t * 5);
            if (VTFileSys_LookUpCloudItem(path.c_str(), &info) == 0) ++found;
            path = "/busy/missing" + std::to_string(t);
            if (VTFileSys_LookUpCloudItem(path.c_str(), &info) == 0) ++found;
        });
    }
    for (auto& p : probes) p.join();
    EXPECT_EQ(found.load(), 8);
    // All 16 lookups share one listing pass of the folder.
    EXPECT_EQ(ListingsOf(cloud_, "busy"), 1);
}

TEST_F(VTFileSysTest, SignInStartsCoreInOrderAndUsersStaySeparate) {
    VTFileSys_SetStartupStepHook(OnStep);
    const std::string config = R"({"accounts":[{"user":"demo","password":"demo"},
                                   {"user":"erin","password":"erin"}]})";
    DevCloud two(config);
    ASSERT_TRUE(two.ok());
    ASSERT_EQ(VTFileSys_Login(two.baseUrl().c_str(), "demo", "demo"), 0u);
    {
        std::lock_guard<std::mutex> g(gSeenLock);
        // A synchronous sign-in runs these nine steps in this order, ending with the refresh.
        EXPECT_EQ(gSteps,
                  (std::vector<std::string>{"client", "systeminfo", "settings", "signin", "audit",
                                            "filesys", "scheduler", "locks", "refresh"}));
        gSteps.clear();
    }
    ASSERT_EQ(VTFileSys_CreateDir("/DemoOnly", 0), 0u);
    SaveFile("/demo.txt", "demo's");
    ASSERT_FALSE(Queued().empty());

    // The asynchronous sign-in runs the same steps except the refresh.
    ASSERT_EQ(VTFileSys_ASyncLogin(two.baseUrl().c_str(), "erin", "erin"), 0u);
    {
        std::lock_guard<std::mutex> g(gSeenLock);
        EXPECT_EQ(gSteps, (std::vector<std::string>{"client", "systeminfo", "settings", "signin",
                                                    "audit", "filesys", "scheduler", "locks"}));
    }
    // None of demo's rows or tasks can be seen under erin, and the home path switches to erin's
    // folder.
    EXPECT_FALSE(HasRow("/DemoOnly"));
    EXPECT_FALSE(HasRow("/demo.txt"));
    EXPECT_TRUE(Queued().empty()) << "erin's tasks are not demo's";
    EXPECT_EQ(gZOZEvizo->m_UserName, "erin");
    char home[VT_HOME_PATH_SIZE];
    VTSystemInfo_GetHomePath(home, nullptr, FALSE);
    EXPECT_NE(std::string(home).find("/vantrell/erin"), std::string::npos);
    // demo's catalogue file stays on disk after the switch.
    EXPECT_TRUE(std::filesystem::exists(home_.path() + "/vantrell/demo/filesys/v20_filesys.db"));

    // A failed sign-in starts nothing and leaves the answer to the caller.
    EXPECT_NE(VTFileSys_Login(two.baseUrl().c_str(), "erin", "wrong"), 0u);
    // The failed sign-in leaves no file manager behind.
    EXPECT_EQ(gFileMgr, nullptr);
}

TEST_F(VTFileSysTest, SyncedUploadOfPlainFileAndMissingSnapshot) {
    const std::string local = home_.path() + "/plain.bin";
    // A local file of 70000 bytes, copied up and then downloaded back.
    const std::string content(70000, 'z');
    {
        std::FILE* f = std::fopen(local.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    EXPECT_EQ(VTFileSys_SyncedUpload("/up.bin", local.c_str()), 0u);
    EXPECT_EQ(Cloud("/up.bin"), content);
    EXPECT_TRUE(std::filesystem::exists(local)) << "a plain file is copied, never removed";
    const std::string empty = home_.path() + "/empty.bin";
    std::FILE* f = std::fopen(empty.c_str(), "wb");
    std::fclose(f);
    EXPECT_EQ(VTFileSys_SyncedUpload("/empty.bin", empty.c_str()), 0u);
    EXPECT_EQ(Cloud("/empty.bin"), "");
    cloud_.ClearRequests();
    // A local path that does not exist is counted as success, and no request is sent.
    EXPECT_EQ(VTFileSys_SyncedUpload("/gone.bin", (home_.path() + "/x_$gtu1").c_str()), 0u);
    EXPECT_TRUE(cloud_.Requests().empty()) << "nothing left to upload, nothing asked";

    const std::string down = home_.path() + "/down.bin";
    unsigned long long progress = 0;
    ASSERT_EQ(VTFileSys_SyncedDownload("/up.bin", down.c_str(), &progress), 0u);
    // Progress ends equal to the full size, 70000 bytes.
    EXPECT_EQ(progress, content.size());
    EXPECT_EQ(std::filesystem::file_size(down), content.size());
}

TEST_F(VTFileSysTest, OfflineFoldersAndCurrentTaskStatus) {
    VTFileSys_AddOfflineFolder("/Photos");
    // Adding the same folder twice queues its sync task only once.
    VTFileSys_AddOfflineFolder("/Photos");
    EXPECT_EQ(Queued(), std::vector<std::string>{"CREATESYNCTASK /Photos"});
    EXPECT_TRUE(VTFileSys_IsOfflined("/Photos/2014/a.jpg"));
    // A path that merely begins with "/Photos" counts as offlined here, as the assertion expects.
    EXPECT_TRUE(VTFileSys_IsOfflined("/PhotosOld"));
    // Stored in encoded form; the check below with a space shows the %20 is decoded when it is
    // matched.
    VTFileSys_AddOfflineFolder("/Music%20Box");
    // Removal with lower-case letters still drops "/Photos".
    VTFileSys_DeleteOfflineFolder("/photos");
    EXPECT_FALSE(VTFileSys_IsOfflined("/Photos/a.jpg"));
    EXPECT_TRUE(VTFileSys_IsOfflined("/Music Box/x"));

    char name[1024] = "";
    unsigned long long progress = 0, total = 0;
    // The reported name is the last path part, without the "@m42" suffix.
    VTFileSys_SetCurrentTaskStatus("/Docs/big.iso@m42", 10, 100);
    EXPECT_TRUE(VTFileSys_GetCurrentTaskStatus(name, &progress, &total));
    EXPECT_STREQ(name, "big.iso");
    EXPECT_EQ(progress, 10u);
    // A status of zero progress and zero total clears it, so the getter returns false.
    VTFileSys_SetCurrentTaskStatus("/Docs/big.iso", 0, 0);
    EXPECT_FALSE(VTFileSys_GetCurrentTaskStatus(name, &progress, &total));
}

TEST(HandleMgrTable, GrowsAndAllocatesCircularly) {
    // Slots only: the blocks are never touched by allocation and growth.
    HandleMgr* table = new HandleMgr();
    EXPECT_EQ(table->Capacity(), kInitialHandleSlots);
    // The segment hash ignores letter case, and its value always falls below kSegmentLockCount.
    EXPECT_EQ(HandleMgr::GetSegLockHash("/A/b"), HandleMgr::GetSegLockHash("/a/B"));
    EXPECT_LT(HandleMgr::GetSegLockHash("/anything"), kSegmentLockCount);
    // With no catalogue, opening a file yields no handle and returns 0.
    EXPECT_EQ(table->CreateFile("/x", kAccessRead, 3, kDispOpenExisting, 0, nullptr, false, false),
              0u)
        << "no catalogue: no handle";
    table->Destroy();
}

}  // namespace
}  // namespace vt::test
