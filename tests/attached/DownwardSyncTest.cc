// Cloud changes of an attached folder reach the local folder: the dev service changes files as
// another device of the same user would, the running core follows the change feed, and the
// scheduler applies the queued rows to a real local folder. Nothing the cloud names may write
// outside the folder, and nothing changed locally since its last sync is lost.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/attached/DropFolder.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/FileCtrlBlock.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/HandleMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
constexpr const char* kUser = "demo";
constexpr uint64_t kSystemTaskDueMs = 20000;
constexpr auto kWaitLimit = std::chrono::seconds(30);

std::atomic<uint64_t> gClockOffset{0};
uint64_t TestClock() {
    return GetTickCount() + gClockOffset.load();
}

// The drive's delete work: the cloud delete, then the row goes.
VTTSOutcome OnDelete(const VTTSSubTaskItem* item) {
    if (VTFileSys_CloudDelete(item->para1) != 0) return VTTS_OUTCOME_FAILURE;
    gFileMgr->DeleteItem(item->para1, 1);
    return VTTS_OUTCOME_SUCCESS;
}

// The drive's upload work, as its task handlers do it.
VTTSOutcome OnPut(const VTTSSubTaskItem* item) {
    if (item->stage == VTTS_STAGE_PREPARE) return VTTS_OUTCOME_SUCCESS;
    return VTFileSys_SyncedUpload(item->para1, item->para2 != nullptr ? item->para2 : "") == 0
               ? VTTS_OUTCOME_SUCCESS
               : VTTS_OUTCOME_FAILURE;
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Names in a local folder.
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename());
    return out;
}

class DownwardSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
        ASSERT_TRUE(cloud_.ok());
        VTTSTimings t;
        t.startDelayMs = 3600000;  // the dispatcher stays out of the way; tests run the passes
        t.asyncOfferSleepMs = 10;
        t.drainPollMs = 20;
        VTTS_SetTimings(&t);
        VTTS_SetClock(TestClock);
        ASSERT_EQ(VTFileSys_Login(cloud_.baseUrl().c_str(), kUser, kUser), 0u);
        VTAttachedFolder_Register();
        VTTS_RegisterHandler("PUT", OnPut);
        VTTS_RegisterHandler("DELETE", OnDelete);
        VTTS_StartTaskProcess();
        ASSERT_EQ(VTAttachedFolder_Started(), 1);
        // The feed is followed from here on.
        ASSERT_EQ(gZOZEvizo->PollSysStatus(), 0u);

        root_ = home_.path() + "/Docs";
        outside_ = home_.path() + "/outside";
        fs::create_directories(root_);
        Write(outside_ + "/keep.txt", "precious");
        ASSERT_EQ(VTFileSys_AttachLocalFolder("Docs", root_.c_str()), 0u);
        ASSERT_EQ(VTAttachedFolder_IsLocalAttached("/Docs/x"), 1)
            << "the root listing hands the new folder to the running engine";
        ASSERT_EQ(VTAttachedFolder_GetDropFolderByUri("/Docs", &item_), 1);
        // These tests drive the cloud-to-local direction alone: the folder's monitor would send
        // the local files they prepare up meanwhile.
        VTAttachedFolder_StopMonitor(item_);
        VTTS_DeleteDfaultSubTasksBeginWith(kVersionTreeRoot);
    }
    void TearDown() override {
        VTAttachedFolder_Shutdown();
        VTFileSys_Shutdown();
        VTFileSys_SetAttachedFolderHooks(nullptr);
        VTTS_RegisterHandler("PUT", nullptr);
        VTTS_RegisterHandler("DELETE", nullptr);
        VTTS_SetClock(nullptr);
        VTTS_SetTimings(nullptr);
        VTTS_SetHooks(nullptr);
    }

    // Follows the feed and runs the queued work until `done` holds.
    bool SyncUntil(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
        while (std::chrono::steady_clock::now() < limit) {
            gZOZEvizo->PollSysStatus();
            RunTasks();
            if (done()) return true;
        }
        return false;
    }
    static void RunTasks() {
        gClockOffset += kSystemTaskDueMs;
        VTTS_ProcessDueTasks();
    }
    static std::vector<std::string> Queued() {
        std::vector<std::string> out;
        char name[VTTS_TEXT_BUFFER_SIZE];
        char para1[VTTS_TEXT_BUFFER_SIZE];
        for (DWORD i = 0; VTTS_GetSubTask(i, nullptr, nullptr, name, para1) != 0; ++i) {
            out.push_back(std::string(name) + " " + para1);
        }
        return out;
    }
    bool Put(const std::string& path, const std::string& content) {
        return cloud_.PutFile(kUser, path, content);
    }
    bool Act(const std::string& op, const std::string& path, nlohmann::json extra = {}) {
        if (extra.is_null()) extra = nlohmann::json::object();
        return cloud_.Act(kUser, op, path, extra).value("ok", false);
    }
    // What the local folder holds and what is queued, for failure messages.
    std::string Describe() {
        std::string out;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(root_, ec)) {
            out += e.path().string().substr(root_.size()) + " ";
        }
        out += "| queued:";
        for (const std::string& row : Queued()) out += " [" + row + "]";
        return out;
    }
    // The one conflict copy of `leaf` in `folder` ("name (conflict ...).ext"), or "".
    std::string ConflictOf(const std::string& folder, const std::string& stem,
                           const std::string& ext) {
        std::string found;
        for (const std::string& name : Names(folder)) {
            if (name.rfind(stem + " (conflict ", 0) == 0 && name.size() > ext.size() &&
                name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
                EXPECT_TRUE(found.empty()) << "two conflict copies: " << found << ", " << name;
                found = name;
            }
        }
        return found;
    }

    TempDir home_;
    DevCloud cloud_;
    std::string root_, outside_;
    _DROPFOLDERITEM item_{};
};

TEST_F(DownwardSyncTest, ChangesMadeElsewhereComeDown) {
    ASSERT_TRUE(Put("/Docs/a.txt", "one"));
    ASSERT_TRUE(Act("mkdir", "/Docs/sub"));
    ASSERT_TRUE(Put("/Docs/sub/b.txt", "bee"));
    ASSERT_TRUE(SyncUntil([&] {
        return Read(root_ + "/a.txt") == "one" && Read(root_ + "/sub/b.txt") == "bee";
    })) << Read(root_ + "/a.txt");

    // A newer version replaces what was synced; a rename in a sub-folder stays in it.
    ASSERT_TRUE(Put("/Docs/a.txt", "two, longer"));
    ASSERT_TRUE(Act("rename", "/Docs/sub/b.txt", {{"to", "/Docs/sub/c.txt"}}));
    ASSERT_TRUE(SyncUntil([&] {
        return Read(root_ + "/a.txt") == "two, longer" && Read(root_ + "/sub/c.txt") == "bee" &&
               !fs::exists(root_ + "/sub/b.txt");
    })) << Read(root_ + "/a.txt") << " | " << Describe();

    // A move between folders and deletes of a file and a folder.
    ASSERT_TRUE(Act("mkdir", "/Docs/other"));
    ASSERT_TRUE(Act("move", "/Docs/sub/c.txt", {{"to", "/Docs/other/c.txt"}}));
    ASSERT_TRUE(SyncUntil([&] { return Read(root_ + "/other/c.txt") == "bee"; }));
    ASSERT_TRUE(Act("delete", "/Docs/a.txt"));
    ASSERT_TRUE(Act("delete", "/Docs/other"));
    ASSERT_TRUE(SyncUntil(
        [&] { return !fs::exists(root_ + "/a.txt") && !fs::exists(root_ + "/other"); }));
    EXPECT_EQ(Names(root_), (std::set<std::string>{"sub"}))
        << "no temporary or conflict names are left";
    EXPECT_EQ(Read(outside_ + "/keep.txt"), "precious");
}

TEST_F(DownwardSyncTest, AFolderWhoseNameStartsAlikeIsNeverTouched) {
    ASSERT_TRUE(Act("mkdir", "/Docs Archive"));
    ASSERT_TRUE(Put("/Docs Archive/a.txt", "archive"));
    ASSERT_TRUE(Act("mkdir", "/Docs Archive/old"));
    ASSERT_TRUE(Put("/Docs/marker.txt", "m"));
    // The marker's change comes after the others: once it is here, they were all seen.
    ASSERT_TRUE(SyncUntil([&] { return Read(root_ + "/marker.txt") == "m"; }));
    ASSERT_TRUE(Act("delete", "/Docs Archive/a.txt"));
    Write(root_ + "/a.txt", "mine");
    ASSERT_TRUE(Put("/Docs/marker2.txt", "m"));
    ASSERT_TRUE(SyncUntil([&] { return Read(root_ + "/marker2.txt") == "m"; }));
    EXPECT_EQ(Names(root_), (std::set<std::string>{"a.txt", "marker.txt", "marker2.txt"}));
    EXPECT_EQ(Read(root_ + "/a.txt"), "mine");
    for (const std::string& row : Queued()) {
        EXPECT_EQ(row.find("Archive"), std::string::npos) << row;
    }
}

TEST_F(DownwardSyncTest, UnsyncedLocalChangesSurviveEveryCloudChange) {
    // Synced down first, so the later cases start from a file both sides agree on.
    ASSERT_TRUE(Put("/Docs/report.docx", "cloud v1"));
    ASSERT_TRUE(Put("/Docs/gone.txt", "g"));
    ASSERT_TRUE(Put("/Docs/target.txt", "t"));
    ASSERT_TRUE(Put("/Docs/moving.txt", "moving"));
    ASSERT_TRUE(Act("mkdir", "/Docs/F"));
    ASSERT_TRUE(Put("/Docs/F/synced.txt", "s"));
    ASSERT_TRUE(SyncUntil([&] {
        return Read(root_ + "/report.docx") == "cloud v1" && Read(root_ + "/gone.txt") == "g" &&
               Read(root_ + "/target.txt") == "t" && Read(root_ + "/moving.txt") == "moving" &&
               Read(root_ + "/F/synced.txt") == "s";
    }));

    // Edited here, not yet sent; the cloud changes each of them meanwhile.
    Write(root_ + "/report.docx", "local edit");
    Write(root_ + "/gone.txt", "local edit of gone");
    Write(root_ + "/target.txt", "local edit of target");
    Write(root_ + "/F/new-here.txt", "never sent");
    Write(root_ + "/F/left.txt.bqxapply", "a leftover of an interrupted apply");
    Write(root_ + "/fresh.txt", "made here");
    ASSERT_TRUE(Put("/Docs/report.docx", "cloud v2"));
    ASSERT_TRUE(Act("delete", "/Docs/gone.txt"));
    ASSERT_TRUE(Act("rename", "/Docs/moving.txt", {{"to", "/Docs/target.txt"}}) ||
                (Act("delete", "/Docs/target.txt") &&
                 Act("rename", "/Docs/moving.txt", {{"to", "/Docs/target.txt"}})));
    ASSERT_TRUE(Put("/Docs/fresh.txt", "cloud fresh"));
    ASSERT_TRUE(Act("delete", "/Docs/F"));
    ASSERT_TRUE(Put("/Docs/done.txt", "d"));
    ASSERT_TRUE(SyncUntil([&] {
        return Read(root_ + "/done.txt") == "d" && !fs::exists(root_ + "/moving.txt") &&
               !fs::exists(root_ + "/F/synced.txt");
    }));

    // Modified: the local edit stays, the cloud version is next to it.
    EXPECT_EQ(Read(root_ + "/report.docx"), "local edit");
    const std::string report = ConflictOf(root_, "report", ".docx");
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(Read(root_ + "/" + report), "cloud v2");
    // A file that exists here only: same.
    EXPECT_EQ(Read(root_ + "/fresh.txt"), "made here");
    const std::string fresh = ConflictOf(root_, "fresh", ".txt");
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(Read(root_ + "/" + fresh), "cloud fresh");
    // Deleted in the cloud: the local edit stays.
    EXPECT_EQ(Read(root_ + "/gone.txt"), "local edit of gone");
    // Renamed over an edited file: the edit keeps its name, the moved file takes another.
    EXPECT_EQ(Read(root_ + "/target.txt"), "local edit of target");
    const std::string target = ConflictOf(root_, "target", ".txt");
    ASSERT_FALSE(target.empty());
    EXPECT_EQ(Read(root_ + "/" + target), "moving");
    // The folder delete removed what was synced and kept the folder for what was not.
    EXPECT_EQ(Names(root_ + "/F"), (std::set<std::string>{"new-here.txt"}));
    EXPECT_EQ(Read(root_ + "/F/new-here.txt"), "never sent");
}

TEST_F(DownwardSyncTest, TheSameContentOnBothSidesIsNoConflict) {
    Write(root_ + "/same.txt", "same bytes");
    Write(root_ + "/differs.txt", "local bytes");
    ASSERT_TRUE(Put("/Docs/same.txt", "same bytes"));
    ASSERT_TRUE(Put("/Docs/differs.txt", "cloud bytes"));
    ASSERT_TRUE(SyncUntil([&] { return !ConflictOf(root_, "differs", ".txt").empty(); }))
        << Describe();
    EXPECT_EQ(Names(root_), (std::set<std::string>{"same.txt", "differs.txt",
                                                   ConflictOf(root_, "differs", ".txt")}));
    // Known as synced from now on: the next cloud version replaces it.
    ASSERT_TRUE(Put("/Docs/same.txt", "newer bytes"));
    ASSERT_TRUE(SyncUntil([&] { return Read(root_ + "/same.txt") == "newer bytes"; }))
        << Describe();
    EXPECT_TRUE(ConflictOf(root_, "same", ".txt").empty());
}

TEST_F(DownwardSyncTest, HostileRowsChangeNothingOutsideAndAreNotRetried) {
    fs::create_directory_symlink(outside_, root_ + "/link");
    Write(root_ + "/inside.txt", "inside");
    const std::string syncId = item_.syncId;
    struct Row {
        const char* type;
        std::string para1, para2;
    } rows[] = {
        {"DROPSYNC", "../outside/keep.txt", "d"},
        {"DROPSYNC", "../outside/evil.txt", "m"},
        {"DROPSYNC", "../../evil", "c"},
        {"DROPSYNC", outside_ + "/keep.txt", "d"},
        {"DROPSYNC", "a//b", "m"},
        {"DROPSYNC", "./inside.txt", "d"},
        {"DROPSYNC", "sub\\..\\..\\outside\\keep.txt", "d"},
        {"DROPSYNC", "link/keep.txt", "d"},
        {"DROPSYNC", "link/evil.txt", "m"},
        {"DROPSYNC", "link/newdir", "c"},
        {"DROPSYNC", "", "d"},
        {"DROPSYNCRENAME", "/../outside/moved.txt", "/inside.txt"},
        {"DROPSYNCRENAME", "/link/moved.txt", "/inside.txt"},
        {"DROPSYNCRENAME", "/inside2.txt", "/link/keep.txt"},
        {"DROPSYNCRENAME", "/x.txt", "/../outside/keep.txt"},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(VTTS_AddDefaultTask(r.type, r.para1.c_str(), r.para2.c_str(), syncId.c_str()), 1)
            << r.para1;
    }
    // Each row is settled at its first run, whatever it is.
    for (int pass = 0; pass < 3 && !Queued().empty(); ++pass) RunTasks();
    EXPECT_TRUE(Queued().empty()) << Queued().front();
    EXPECT_EQ(Names(outside_), (std::set<std::string>{"keep.txt"}));
    EXPECT_EQ(Read(outside_ + "/keep.txt"), "precious");
    EXPECT_TRUE(fs::is_symlink(root_ + "/link"));
    EXPECT_EQ(Read(root_ + "/inside.txt"), "inside");
    EXPECT_FALSE(fs::exists(home_.path() + "/evil"));

    // The same through the feed: a cloud name that leads through the link.
    ASSERT_TRUE(Act("mkdir", "/Docs/link"));
    ASSERT_TRUE(Put("/Docs/link/evil.txt", "evil"));
    ASSERT_TRUE(Put("/Docs/done.txt", "d"));
    ASSERT_TRUE(SyncUntil([&] { return Read(root_ + "/done.txt") == "d"; }));
    EXPECT_EQ(Names(outside_), (std::set<std::string>{"keep.txt"}));
}

TEST_F(DownwardSyncTest, ChangesOfItemsGoneMeanwhileSettleWithoutATrace) {
    const std::string syncId = item_.syncId;
    ASSERT_EQ(VTTS_AddDefaultTask("DROPSYNC", "gone-folder/x.txt", "m", syncId.c_str()), 1);
    ASSERT_EQ(VTTS_AddDefaultTask("DROPSYNC", "never-here.txt", "d", syncId.c_str()), 1);
    ASSERT_EQ(VTTS_AddDefaultTask("DROPSYNC", "gone.txt", "m\r\n", syncId.c_str()), 1);
    ASSERT_EQ(VTTS_AddDefaultTask("DROPSYNCRENAME", "/b.txt", "/never-here.txt", syncId.c_str()),
              1);
    ASSERT_EQ(VTTS_AddDefaultTask("DROPSYNC", "x.txt", "m", "gsync_NotAttached"), 1);
    RunTasks();
    EXPECT_TRUE(Queued().empty()) << Describe();
    EXPECT_TRUE(Names(root_).empty()) << Describe();
}

TEST_F(DownwardSyncTest, AFolderAttachedOnAnotherComputerIsNeverWrittenHere) {
    const std::string away = home_.path() + "/away";
    fs::create_directories(away);
    ASSERT_EQ(VTAttachedFolder_Engine()->AddDropFolder("Away", away.c_str(), 0), 1);
    const std::string cache = home_.path() + "/vantrell/demo/filesys_cache/Away/x.txt";
    Write(cache, "drive edit");
    EXPECT_FALSE(VTAttachedFolder_CopyDriveEditDown("/Away/x.txt", cache.c_str()));
    EXPECT_EQ(VTAttachedFolder_OnCloudFileChanged("/Away/x.txt", 0, "updatefile", ""), 0);
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(VTAttachedFolder_ProcessDropSync(nullptr, "x.txt", "m", "gsync_Away", nullptr),
              kDropSyncRefused);
    EXPECT_TRUE(Names(away).empty());
    // The same calls for the folder attached here do write.
    const std::string here = home_.path() + "/vantrell/demo/filesys_cache/Docs/x.txt";
    Write(here, "drive edit");
    EXPECT_TRUE(VTAttachedFolder_CopyDriveEditDown("/Docs/x.txt", here.c_str()));
    EXPECT_EQ(Read(root_ + "/x.txt"), "drive edit");
}

TEST_F(DownwardSyncTest, DriveEditsAreCopiedIntoTheLocalFolder) {
    const auto save = [](const char* path, const std::string& data) {
        const DWORD h = VTFileSys_CreateFile(path, kAccessRead | kAccessWrite,
                                             kShareRead | kShareWrite, kDispCreateAlways, 0,
                                             nullptr, false, true);
        ASSERT_GE(h, kFirstHandle);
        DWORD n = 0;
        ASSERT_TRUE(VTFileSys_WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, 0));
        VTFileSys_CloseFile(h);
    };
    ASSERT_EQ(VTFileSys_RefreshDir("/Docs", 30), 0u);
    save("/Docs/drive.txt", "from the drive");
    ASSERT_TRUE(SyncUntil([&] { return Read(root_ + "/drive.txt") == "from the drive"; }));
    EXPECT_EQ(cloud_.FileContent(kUser, "/Docs/drive.txt").value_or(""), "from the drive");

    // Deleted through the drive: gone here too.
    ASSERT_EQ(VTFileSys_Delete("/Docs/drive.txt", 0), 0u);
    ASSERT_TRUE(SyncUntil([&] { return !fs::exists(root_ + "/drive.txt"); })) << Describe();
    save("/Docs/drive.txt", "again");
    ASSERT_TRUE(SyncUntil([&] { return Read(root_ + "/drive.txt") == "again"; })) << Describe();

    // An edit here that has not gone up is not overwritten by the next drive edit.
    Write(root_ + "/drive.txt", "local edit");
    save("/Docs/drive.txt", "second drive edit");
    ASSERT_TRUE(SyncUntil([&] { return !ConflictOf(root_, "drive", ".txt").empty(); }));
    EXPECT_EQ(Read(root_ + "/drive.txt"), "local edit");
    EXPECT_EQ(Read(root_ + "/" + ConflictOf(root_, "drive", ".txt")), "second drive edit");
}

}  // namespace
}  // namespace vt::test

namespace vt::test {
namespace {

TEST_F(DownwardSyncTest, ProcessedMarkersMatchSizeAndMillisecondsExactly) {
    constexpr uint64_t kT = 1800000000123ull;
    ASSERT_TRUE(VTAttachedFolder_RecordProcessed(item_, "a/b.txt", 10, kT));
    EXPECT_TRUE(VTAttachedFolder_IsProcessed(item_, "a/b.txt", 10, kT));
    EXPECT_FALSE(VTAttachedFolder_IsProcessed(item_, "a/b.txt", 11, kT));
    EXPECT_FALSE(VTAttachedFolder_IsProcessed(item_, "a/b.txt", 10, kT + 1)) << "same second";
    EXPECT_FALSE(VTAttachedFolder_IsProcessed(item_, "a/b.txt", 10, kT + 1000));
    EXPECT_FALSE(VTAttachedFolder_IsProcessed(item_, "a/c.txt", 10, kT));
    // A second save within the same second is another state.
    ASSERT_TRUE(VTAttachedFolder_RecordProcessed(item_, "a/b.txt", 12, kT + 400));
    EXPECT_TRUE(VTAttachedFolder_IsProcessed(item_, "a/b.txt", 12, kT + 400));
    EXPECT_FALSE(VTAttachedFolder_IsProcessed(item_, "a/b.txt", 10, kT));
    EXPECT_EQ(VTAttachedFolder_ProcessedMarkerPath(item_, "a/b.txt", kT),
              "/43811DCD-8C5A-4EF9-B903-2EEA9CE88487_Processed/gsync_Docs/a/b.txt@" +
                  std::to_string(1800000000 - 1291169200));
}

}  // namespace
}  // namespace vt::test
