// Following the service without the drive: the status poll's answer and its bounds, the end of a
// session the service ends, remote commands and their replies, the update package's limits, and
// the bandwidth controllers (measured rate, day-time hours on an injected clock).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud/ChangeFeed.h"
#include "core/cloud/CloudHooks.h"
#include "core/cloud/FileCacheName.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/BackgroundLoops.h"
#include "core/filesys/ChangeHandlers.h"
#include "core/filesys/FileCtrlBlock.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/HandleMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"

bool VTFileSys_HandleRemoteCommand(const char* command, const char* parameter, std::string* reply);

namespace vt::test {
namespace {
using namespace std::chrono_literals;

constexpr const char* kConfig = R"({
  "accounts": [{"user": "demo", "password": "demo"}, {"user": "alice", "password": "alice"}],
  "pollingInterval": 1000, "nodeHoldMs": 300})";

std::atomic<time_t> gWallTime{0};
time_t TestWallClock() {
    return gWallTime.load();
}

time_t LocalTime(int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 5;
    t.tm_mday = 15;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

class FollowService : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        ASSERT_TRUE(cloud_.ok());
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
        WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 0);
        VTLoopTimings t;
        t.driveRefreshStartMs = 60000;
        t.newClientStartMs = 600000;
        t.prefetchStartMs = 600000;
        t.commandWaitMs = 200;
        t.commandRetryMs = 200;
        t.offlinePollMs = 300;
        t.uploadRereadTicks = 2;
        t.downloadRereadTicks = 2;
        VTFileSys_SetLoopTimings(&t);
        VTCloudHooks quiet{};
        quiet.alert = [](const char*) {};
        VTCloud_SetHooks(&quiet);
        VTSettings_SetString("LastFileChangeIndex", nullptr);
        ASSERT_EQ(VTFileSys_Login(cloud_.baseUrl().c_str(), "demo", "demo"), 0u);
    }
    void TearDown() override {
        VTFileSys_Shutdown();
        VTFileSys_SetLoopTimings(nullptr);
        VTFileSys_SetWallClock(nullptr);
    }

    TempDir home_;
    DevCloud cloud_{kConfig};
};

// The interval is the service's, but never so short that the poll loop spins; "0" keeps the
// last one. The domain change version moves only on a successful answer that has changes.
TEST_F(FollowService, PollAnswerValuesAreBounded) {
    struct Case {
        const char* answer;
        uint32_t interval;
        long long changeVer;
    } cases[] = {
        {R"({"Success":"true","PollingInterval":"20000","DChangeVer":"42"})", 20000, 42},
        {R"({"Success":"true","PollingInterval":"0","DChangeVer":"42"})", 20000, 42},
        {R"({"Success":"true","PollingInterval":"10","Reason":"NoChange","DChangeVer":"43"})",
         kMinPollingIntervalMs, 42},
        {R"({"Success":"false","PollingInterval":"-5","DChangeVer":"44"})", kMinPollingIntervalMs,
         42},
        {R"({"Success":"true","DChangeVer":"45"})", kMinPollingIntervalMs, 45},
    };
    for (const Case& c : cases) {
        gZOZEvizo->ParseSysStatusResult(c.answer);
        EXPECT_EQ(VTCloud_GetPollingInterval(), c.interval) << c.answer;
        EXPECT_EQ(gZOZEvizo->DomainChangeVer(), c.changeVer) << c.answer;
    }
    VTCloud_SetPollingInterval(1000);
}

// What the poll loop does on its own: the cursor follows the feed and is stored, and the own
// change log asks for its folder to be re-listed before the file changes are applied.
TEST_F(FollowService, CursorIsStoredAndFeedsRunInOrder) {
    static std::mutex lock;
    static std::vector<std::string> seen;
    {
        std::lock_guard<std::mutex> g(lock);
        seen.clear();
    }
    const VTChangeHooks real = *VTCloud_GetChangeHooks();
    VTChangeHooks recorder = real;
    recorder.fileChange = [](const char* action, const char* path, const char*, uint64_t, bool) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(std::string("file ") + action + " " + path);
        return false;
    };
    recorder.refreshFolder = [](const char* folder, const char*) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(std::string("folder ") + folder);
    };
    VTCloud_SetChangeHooks(&recorder);
    ASSERT_TRUE(cloud_.Act("demo", "mkdir", "/Projects").value("ok", false));
    const bool arrived = Eventually([] {
        std::lock_guard<std::mutex> g(lock);
        return seen.size() >= 2;
    });
    VTCloud_SetChangeHooks(&real);
    ASSERT_TRUE(arrived);
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(seen[0], "folder /");
        EXPECT_EQ(seen[1], "file createdir /Projects");
    }
    char* stored = VTSettings_GetString("LastFileChangeIndex");
    ASSERT_NE(stored, nullptr);
    EXPECT_GT(std::strtoull(stored, nullptr, 10), 0u);
    EXPECT_EQ(std::strtoull(stored, nullptr, 10), gZOZEvizo->m_ChangeCursor);
    VTMem_Free(stored);
}

// A wipe in the domain log ends this session only when it names this user or machine; it never
// ends the process.
TEST_F(FollowService, WipeActsOnlyWhenItNamesThisClient) {
    const std::string host = gZOZEvizo->EnsureHostId();
    gZOZEvizo->ParseSysStatusResult(
        R"({"Success":"true","Changes":[{"MTarget":"another-laptop","MIndex":"7","MOrigUserId":"alice","MOpType":"8"}]})");
    EXPECT_EQ(VTFileSys_SessionEndReason(), "");
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE), 0u);
    const std::string mine = R"({"Success":"true","Changes":[{"MTarget":")" + host +
                             R"(","MIndex":"8","MOrigUserId":"admin","MOpType":"8"}]})";
    gZOZEvizo->ParseSysStatusResult(mine.c_str());
    EXPECT_NE(VTFileSys_SessionEndReason(), "");
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE), 1u);
}

TEST_F(FollowService, ExpiredTokenEndsTheSessionAndStopsRequests) {
    ASSERT_TRUE(cloud_.ExpireTokens("demo"));
    ASSERT_TRUE(Eventually([] { return !VTFileSys_SessionEndReason().empty(); }));
    EXPECT_NE(VTFileSys_SessionEndReason().find("expired"), std::string::npos);
    // Nothing more goes out with the dead token.
    std::this_thread::sleep_for(500ms);
    const size_t polls = cloud_.RequestsTo("pollsysstatus").size();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(cloud_.RequestsTo("pollsysstatus").size(), polls);
}

std::string DefaultTaskId() {
    char* list = VTTS_EnumTasks();
    std::string text = list != nullptr ? list : "";
    VTMem_Free(list);
    const size_t name = text.find(std::string("\t") + VTTS_DEFAULT_TASK + "\t");
    if (name == std::string::npos) return {};
    const size_t start = text.rfind('\n', name);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       name - (start == std::string::npos ? 0 : start + 1));
}

TEST_F(FollowService, CommandTableRepliesAndRefusals) {
    struct Case {
        const char* command;
        const char* parameter;
        const char* reply;
        bool ok;
    } cases[] = {
        {"GetVersion", "", "Mac Client\n3", true},
        {"getversion", "", "Mac Client\n3", true},
        {"GetExcluded", "", "*", true},
        {"AddExcluded", "%2FArchive", "Succ", true},
        {"AddExcluded", "%2FArchive", "Succ", true},
        {"GetExcluded", "", "/Archive", true},
        {"DelExcluded", "%2Farchive", "succ", true},
        {"GetExcluded", "", "", true},
        // The service may not start syncing a local folder on this machine.
        {"AttachFolder", "Docs%0A%5Chome%5Cdemo%5CDocs", "Faile", false},
        {"AttachFolder", "Docs", "Bad Parameter", false},
        {"DetachLocalFolder", "Docs", "Failed", false},
        {"LoadSub", "abc", "Bad Para", false},
        {"DelSubTask", "abc%0Ax", "Bad Para", false},
        {"FormatDisk", "", "not supported", false},
    };
    for (const Case& c : cases) {
        std::string reply;
        const bool ok = VTFileSys_HandleRemoteCommand(c.command, c.parameter, &reply);
        EXPECT_EQ(reply, c.reply) << c.command << " " << c.parameter;
        EXPECT_EQ(ok, c.ok) << c.command << " " << c.parameter;
    }
}

// A queued upload carries an edit: the dashboard may drop other rows, never that one.
TEST_F(FollowService, DelSubTaskKeepsQueuedUploads) {
    VTTS_PauseDefaultTask();
    ASSERT_NE(VTTS_AddDefaultTask("PUT", "/notes.txt", "", ""), 0);
    ASSERT_NE(VTTS_AddDefaultTask("SETFILETIME", "/other.txt", "", ""), 0);
    const std::string task = DefaultTaskId();
    ASSERT_FALSE(task.empty());
    DWORD putIndex = 0, otherIndex = 0, state = 0;
    char name[VTTS_TEXT_BUFFER_SIZE], para[VTTS_TEXT_BUFFER_SIZE];
    for (DWORD pos = 0; VTTS_GetSubTask(pos, &otherIndex, &state, name, para); ++pos) {
        if (std::string(name) == "PUT") putIndex = otherIndex;
    }
    for (DWORD pos = 0; VTTS_GetSubTask(pos, &otherIndex, &state, name, para); ++pos) {
        if (std::string(name) == "SETFILETIME") break;
    }
    std::string reply;
    EXPECT_FALSE(VTFileSys_HandleRemoteCommand(
        "DelSubTask", (task + "%0A" + std::to_string(putIndex)).c_str(), &reply));
    EXPECT_EQ(reply, "Bad Para");
    EXPECT_EQ(VTTS_HasDefaultUploadTask("/notes.txt"), 1);
    EXPECT_TRUE(VTFileSys_HandleRemoteCommand(
        "DelSubTask", (task + "%0A" + std::to_string(otherIndex)).c_str(), &reply));
    EXPECT_EQ(reply, "Succ");
}

// What the dashboard does to reach this machine: a "cmdchannel" change naming it.
bool OpenCommandChannel(const DevCloud& cloud, const std::string& host) {
    nlohmann::json open = {
        {"user", "demo"},
        {"FileChanges",
         {{{"ResolvedFileName", host}, {"ChangeId", "1"}, {"ResolvedUserId", "x"},
           {"UserEmail", "admin%40example.com"}, {"Action", "cmdchannel"}, {"Trace", ""}}}}};
    return cloud.Call("POST", "changes", open).value("ok", false);
}

// The dashboard opens the channel with a "cmdchannel" change naming this machine; its commands
// run and every one is answered, a refused one with success false.
TEST_F(FollowService, CommandChannelRunsQueuedCommands) {
    const std::string host = gZOZEvizo->EnsureHostId();
    const std::string id1 = cloud_.QueueCommand("GetVersion", "", host);
    const std::string id2 = cloud_.QueueCommand("AttachFolder", "Docs%0A%2Ftmp", host);
    const std::string id3 = cloud_.QueueCommand("Reboot", "", host);
    ASSERT_TRUE(OpenCommandChannel(cloud_, host));
    ASSERT_TRUE(Eventually([&] { return cloud_.NodeResponses().size() >= 3; }));
    std::map<std::string, nlohmann::json> byId;
    for (const auto& r : cloud_.NodeResponses()) byId[r.value("cmdId", "")] = r;
    EXPECT_EQ(byId[id1].value("result", ""), "Mac Client\n3");
    EXPECT_TRUE(byId[id1].value("success", false));
    EXPECT_EQ(byId[id2].value("result", ""), "Faile");
    EXPECT_FALSE(byId[id2].value("success", true));
    EXPECT_EQ(byId[id3].value("result", ""), "not supported");
    EXPECT_FALSE(byId[id3].value("success", true));
    EXPECT_EQ(byId[id1].value("instanceId", ""), host);
}

// The service may not look at this machine's disk: "ListLocalDir" lists nothing, whatever
// folder it names (the home folder, another user's, the root), and is answered as unsupported.
TEST_F(FollowService, LocalFoldersAreNotListedToTheService) {
    std::filesystem::create_directories(home_.path() + "/secret-projects");
    const std::string host = gZOZEvizo->EnsureHostId();
    std::string backslashed = home_.path();
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    const std::vector<std::string> folders = {"", home_.path(), backslashed, "/", "\\root"};
    std::vector<std::string> ids;
    for (const std::string& folder : folders) {
        ids.push_back(cloud_.QueueCommand("ListLocalDir", folder, host));
    }
    ASSERT_TRUE(OpenCommandChannel(cloud_, host));
    ASSERT_TRUE(Eventually([&] { return cloud_.NodeResponses().size() >= folders.size(); }));
    std::map<std::string, nlohmann::json> byId;
    for (const auto& r : cloud_.NodeResponses()) byId[r.value("cmdId", "")] = r;
    for (size_t i = 0; i < folders.size(); ++i) {
        EXPECT_EQ(byId[ids[i]].value("result", "<none>"), "not supported") << folders[i];
        EXPECT_FALSE(byId[ids[i]].value("success", true)) << folders[i];
    }
}

// A change numbered past the service's own version ("DChangeVer"), past 2^63 or not a number
// at all must not stop the feed: the cursor never passes the service's version, and the changes
// made afterwards still arrive.
TEST_F(FollowService, ChangeNumbersPastTheServiceVersionDoNotStopTheFeed) {
    static std::mutex lock;
    static std::vector<std::string> seen;
    const VTChangeHooks real = *VTCloud_GetChangeHooks();
    VTChangeHooks recorder = real;
    recorder.fileChange = [](const char* action, const char* path, const char*, uint64_t, bool) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(std::string(action) + " " + path);
        return false;
    };
    VTCloud_SetChangeHooks(&recorder);
    auto saw = [](const std::string& what) {
        return Eventually([&] {
            std::lock_guard<std::mutex> g(lock);
            return std::find(seen.begin(), seen.end(), what) != seen.end();
        });
    };
    const char* hostile[] = {"18446744073709551615", "9223372036854775808",
                             "99999999999999999999999", "9223372036854775807", "-1", "12abc"};
    int n = 0;
    for (const char* changeId : hostile) {
        const std::string odd = "/odd" + std::to_string(n);
        nlohmann::json entry = {{"ResolvedFileName", odd.substr(1)}, {"ChangeId", changeId},
                                {"ResolvedUserId", gZOZEvizo->m_UserId},
                                {"UserEmail", "demo%40example.com"}, {"Action", "updatefile"},
                                {"Trace", ""}};
        ASSERT_TRUE(cloud_.Call("POST", "changes", {{"user", "demo"}, {"FileChanges", {entry}}})
                        .value("ok", false));
        EXPECT_TRUE(saw("updatefile " + odd)) << changeId;
        const std::string later = "/later" + std::to_string(n++);
        ASSERT_TRUE(cloud_.Act("demo", "mkdir", later).value("ok", false));
        EXPECT_TRUE(saw("createdir " + later)) << "the feed stopped after ChangeId " << changeId;
    }
    VTCloud_SetChangeHooks(&real);
    std::lock_guard<std::recursive_mutex> g(gZOZEvizo->m_Lock);
    EXPECT_LE(gZOZEvizo->m_ChangeCursor,
              static_cast<unsigned long long>(gZOZEvizo->DomainChangeVer()));
}

// A cursor stored past the service's version (by an older client, or a service whose numbering
// started again) follows the feed from the service's version on; an answer that is not a
// success, or has no version, lowers nothing, and no change moves the cursor past the version
// of its own answer.
TEST_F(FollowService, CursorPastTheServiceVersionStartsAgainFromIt) {
    VTFileSys_StopLoops();  // the answers are handed over by hand
    struct Case {
        unsigned long long cursorBefore;
        const char* answer;
        unsigned long long cursorAfter;
    } cases[] = {
        {~0ull, R"({"Success":"true","Reason":"NoChange","DChangeVer":"42"})", 42},
        {42, R"({"Success":"true","DChangeVer":"45","FileChanges":[{"ChangeId":"50"}]})", 45},
        {45, R"({"Success":"true","DChangeVer":"45","FileChanges":[{"ChangeId":"-1"}]})", 45},
        {45, R"({"Success":"true","FileChanges":[{"ChangeId":"47"}]})", 47},
        {47, R"({"Success":"false","DChangeVer":"3"})", 47},
        {47, R"({"Success":"false","DChangeVer":"48","FileChanges":[{"ChangeId":"60"}]})", 48},
        {47, R"({"Success":"true","DChangeVer":"18446744073709551615"})", 47},
        {47, R"({"Success":"true","DChangeVer":"0"})", 0},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::recursive_mutex> g(gZOZEvizo->m_Lock);
            gZOZEvizo->m_ChangeCursor = c.cursorBefore;
        }
        VTSettings_SetString("LastFileChangeIndex", std::to_string(c.cursorBefore).c_str());
        gZOZEvizo->ParseSysStatusResult(c.answer);
        EXPECT_EQ(gZOZEvizo->m_ChangeCursor, c.cursorAfter) << c.answer;
        char* stored = VTSettings_GetString("LastFileChangeIndex");
        EXPECT_EQ(std::strtoull(stored != nullptr ? stored : "", nullptr, 10), c.cursorAfter)
            << c.answer;
        VTMem_Free(stored);
    }

    // Against the service: a stored cursor past every change number is sent within range, the
    // answer brings it back, and the next change arrives.
    {
        std::lock_guard<std::recursive_mutex> g(gZOZEvizo->m_Lock);
        gZOZEvizo->m_ChangeCursor = ~0ull;
    }
    ASSERT_EQ(gZOZEvizo->PollSysStatus(), 0u);
    EXPECT_EQ(gZOZEvizo->m_ChangeCursor,
              static_cast<unsigned long long>(gZOZEvizo->DomainChangeVer()));
    ASSERT_TRUE(cloud_.Act("demo", "mkdir", "/after-reset").value("ok", false));
    std::vector<std::string> seen;
    static std::vector<std::string>* sink = nullptr;
    sink = &seen;
    const VTChangeHooks real = *VTCloud_GetChangeHooks();
    VTChangeHooks recorder = real;
    recorder.fileChange = [](const char* action, const char* path, const char*, uint64_t, bool) {
        sink->push_back(std::string(action) + " " + path);
        return false;
    };
    VTCloud_SetChangeHooks(&recorder);
    const unsigned int polled = gZOZEvizo->PollSysStatus();
    VTCloud_SetChangeHooks(&real);
    ASSERT_EQ(polled, 0u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "createdir /after-reset"), seen.end());
}

// A client that never stored a cursor has nothing to catch up on: it follows the feed from the
// service's version at its start, without replaying the history before it (each replayed change
// would re-list a folder). A client with a stored cursor still gets every change it missed while
// it was not running, and neither misses a change made after its start.
TEST_F(FollowService, NewClientStartsAtTheServiceVersionAndStoredCursorCatchesUp) {
    static std::mutex lock;
    static std::vector<std::string> seen;
    // The polls of this test are the only ones: the loops are stopped, and a client started
    // again waits the service's interval, made long, before its first poll of its own.
    VTFileSys_StopLoops();
    ASSERT_TRUE(cloud_.Settings({{"pollingInterval", 600000}}));
    // What `step` handed to the change handlers.
    const auto seenDuring = [](const std::function<bool()>& step) {
        {
            std::lock_guard<std::mutex> g(lock);
            seen.clear();
        }
        const VTChangeHooks real = *VTCloud_GetChangeHooks();
        VTChangeHooks recorder = real;
        recorder.fileChange = [](const char* action, const char* path, const char*, uint64_t,
                                 bool) {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(std::string(action) + " " + path);
            return false;
        };
        VTCloud_SetChangeHooks(&recorder);
        const bool ok = step();
        VTCloud_SetChangeHooks(&real);
        std::lock_guard<std::mutex> g(lock);
        return ok ? seen : std::vector<std::string>{"failed"};
    };
    const auto pollSeen = [&] {
        return seenDuring([] { return gZOZEvizo->PollSysStatus() == 0; });
    };
    const auto has = [](const std::vector<std::string>& list, const std::string& entry) {
        return std::find(list.begin(), list.end(), entry) != list.end();
    };
    const auto storedCursor = [] {
        char* text = VTSettings_GetString("LastFileChangeIndex");
        const unsigned long long value = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
        VTMem_Free(text);
        return value;
    };

    // History made elsewhere, followed by this client up to the service's version.
    for (const char* folder : {"/old1", "/old2", "/old3"})
        ASSERT_TRUE(cloud_.Act("demo", "mkdir", folder).value("ok", false));
    ASSERT_TRUE(has(pollSeen(), "createdir /old3"));
    const unsigned long long version = gZOZEvizo->m_ChangeCursor;
    ASSERT_GT(version, 0u);

    struct Case {
        const char* name;
        bool storedBefore;      // a cursor from an earlier run is kept
        const char* whileAway;  // made while no client ran
        bool whileAwayReplayed;
    } cases[] = {
        {"new client", false, "/away-new", false},
        {"stored cursor", true, "/away-stored", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VTFileSys_Shutdown();
        VTSettings_SetString("LastFileChangeIndex",
                             c.storedBefore ? std::to_string(version).c_str() : nullptr);
        ASSERT_TRUE(cloud_.Act("demo", "mkdir", c.whileAway).value("ok", false));
        // The start itself replays nothing for a new client (nor a wipe or a command of long
        // ago); a restarted one catches up at its first poll.
        const std::vector<std::string> atStart = seenDuring(
            [&] { return VTFileSys_Login(cloud_.baseUrl().c_str(), "demo", "demo") == 0; });
        VTFileSys_StopLoops();
        EXPECT_TRUE(atStart.empty()) << atStart.front();
        if (!c.storedBefore) {
            // Taken at the start, before anything could be listed, and stored at once.
            EXPECT_GT(gZOZEvizo->m_ChangeCursor, version);
            EXPECT_EQ(storedCursor(), gZOZEvizo->m_ChangeCursor);
        }
        ASSERT_TRUE(
            cloud_.Act("demo", "mkdir", std::string(c.whileAway) + "-after").value("ok", false));
        const std::vector<std::string> got = pollSeen();
        EXPECT_FALSE(has(got, "createdir /old1"));
        EXPECT_EQ(has(got, std::string("createdir ") + c.whileAway), c.whileAwayReplayed);
        EXPECT_TRUE(has(got, std::string("createdir ") + c.whileAway + "-after"));
        EXPECT_EQ(storedCursor(), gZOZEvizo->m_ChangeCursor);
    }
    VTCloud_SetPollingInterval(1000);
}

TEST_F(FollowService, UpdatePackageLimits) {
    struct Case {
        const char* version;
        const char* url;
        bool accepted;
    } cases[] = {
        {"1.2.3", "https://updates.example.com/client-1.2.3.deb", true},
        {"1.2.3", "http://updates.example.com/client-1.2.3.deb", false},
        {"1.2.3", "HTTPS://updates.example.com/p", true},
        {"1.2.3/../../x", "https://updates.example.com/p", false},
        {"1..2", "https://updates.example.com/p", false},
        {".1", "https://updates.example.com/p", false},
        {"1.", "https://updates.example.com/p", false},
        {"", "https://updates.example.com/p", false},
        {"2a", "https://updates.example.com/p", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VTCloud_IsAcceptableUpdate(c.version, c.url), c.accepted)
            << c.version << " " << c.url;
    }
    // A plain-HTTP package the service offers is neither downloaded nor remembered.
    ASSERT_TRUE(cloud_.Settings(
        {{"update", {{"version", "99.0.1"}, {"url", cloud_.baseUrl() + "/pkg.dmg"}}}}));
    cloud_.ClearRequests();
    EXPECT_EQ(gZOZEvizo->PollNewClient(), vt_err::kNotAllowed);
    EXPECT_EQ(VTSettings_GetString("LatestDownloadPackage"), nullptr);
    EXPECT_TRUE(cloud_.RequestsTo("pkg.dmg").empty());
}

std::string CachedContent(const char* path) {
    char* name = WOSGetFileCacheName(path, FALSE);
    std::string content;
    if (name != nullptr) {
        std::ifstream in(name, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    VTMem_Free(name);
    return content;
}

// The echo of this client's own move arrives after a newer file took the old name (an editor's
// save with a backup, its upload done): the newer file keeps its row and content, and the
// backup never receives them. A move made elsewhere still carries the cache along, and a
// request that failed explains no echo.
TEST_F(FollowService, EchoOfOwnMoveLeavesTheNewerFileAlone) {
    VTFileSys_StopLoops();  // the echoes are delivered by hand
    ASSERT_TRUE(cloud_.PutFile("demo", "/essay.txt", "draft one"));
    uint64_t count = 0;
    VTMem_Free(VTFileSys_ListDir("/", &count, 0));
    VTFileSys_SyncFile("/essay.txt");
    ASSERT_EQ(CachedContent("/essay.txt"), "draft one");
    ASSERT_EQ(VTFileSys_Move("/essay.txt", "/essay.txt~"), 0u);
    ASSERT_EQ(cloud_.FileContent("demo", "/essay.txt~"), "draft one");
    // The new file, written and uploaded: the old name's leftover row gives way to it.
    ASSERT_TRUE(cloud_.PutFile("demo", "/essay.txt", "draft two, longer"));
    gFileMgr->DeleteItem("/essay.txt", 1);
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    VTFileSys_SyncFile("/essay.txt");
    ASSERT_EQ(CachedContent("/essay.txt"), "draft two, longer");

    ProcessSelfFileChange("rename", "/essay.txt", "^^essay.txt~", 1, true);
    _CLOUDFILEINFO row{};
    ASSERT_TRUE(gFileMgr->GetCloudFileInfo("/essay.txt", &row));
    EXPECT_EQ(row.syncedOffset, 17u);
    EXPECT_EQ(CachedContent("/essay.txt"), "draft two, longer");
    const std::string backup = CachedContent("/essay.txt~");
    EXPECT_TRUE(backup.empty() || backup == "draft one") << backup;

    // Another device renames the file: its cached content goes along, even while a move of the
    // same file to another name by this client is still awaiting its echo.
    // A move to the same name that this client tried and the service refused leaves no note.
    VTFileSys_SendOwnMove("/essay.txt", "/other.txt", [] { return 0u; });
    VTFileSys_SendOwnMove("/essay.txt", "/final.txt", [] { return 1u; });
    ASSERT_TRUE(cloud_.Act("demo", "rename", "/essay.txt", {{"to", "/final.txt"}}).value("ok", false));
    ProcessSelfFileChange("rename", "/essay.txt", "^^final.txt", 2, true);
    EXPECT_FALSE(gFileMgr->GetCloudFileInfo("/essay.txt", &row));
    EXPECT_EQ(CachedContent("/final.txt"), "draft two, longer");

    // The same for uploads: only a sent one explains an "updatefile", and only once.
    VTFileSys_SendOwnUpload("/final.txt", 17, [] { return 1u; });
    EXPECT_FALSE(ProcessSelfFileChange("updatefile", "/final.txt", "", 3, true));
    VTFileSys_SendOwnUpload("/final.txt", 17, [] { return 0u; });
    EXPECT_TRUE(ProcessSelfFileChange("updatefile", "/final.txt", "", 4, true));
    EXPECT_FALSE(ProcessSelfFileChange("updatefile", "/final.txt", "", 5, true));
}

// Another device rewrites two cached files at the same size within the same second, and the
// feed says nothing of it: the listing's version alone tells. The idle file's stale content is
// dropped at once; the open one keeps serving its holder and is dropped at its last close.
TEST_F(FollowService, SameSizeRewriteInTheSameSecondIsFetchedAgain) {
    VTFileSys_StopLoops();  // no feed: only the listing can tell
    constexpr int64_t kSecond = 1767323045;
    for (const char* path : {"/same.txt", "/held.txt"}) {
        ASSERT_TRUE(cloud_.Act("demo", "put", path, {{"content", "old!"}, {"mtime", kSecond}})
                        .value("ok", false));
    }
    uint64_t count = 0;
    VTMem_Free(VTFileSys_ListDir("/", &count, 0));
    for (const char* path : {"/same.txt", "/held.txt"}) {
        VTFileSys_SyncFile(path);
        ASSERT_EQ(CachedContent(path), "old!") << path;
    }
    const DWORD held = VTFileSys_CreateFile("/held.txt", kAccessRead, kShareRead | kShareWrite,
                                            kDispOpenExisting, 0, nullptr, false, true);
    ASSERT_GE(held, kFirstHandle);
    for (const char* path : {"/same.txt", "/held.txt"}) {
        ASSERT_TRUE(cloud_.Act("demo", "put", path, {{"content", "NEW!"}, {"mtime", kSecond}})
                        .value("ok", false));
    }

    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    EXPECT_EQ(CachedContent("/same.txt"), "");
    VTFileSys_SyncFile("/same.txt");
    EXPECT_EQ(CachedContent("/same.txt"), "NEW!");
    EXPECT_EQ(CachedContent("/held.txt"), "old!") << "its holder reads on undisturbed";

    VTFileSys_CloseFile(held);
    VTFileSys_SettleClosedFiles();  // the settle loop's work, by hand
    VTFileSys_SyncFile("/held.txt");
    EXPECT_EQ(CachedContent("/held.txt"), "NEW!");
    // Nothing is left put off: later listings leave the fresh content alone.
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    EXPECT_EQ(CachedContent("/held.txt"), "NEW!");
}

// An offline folder larger than the cache limit is fetched only up to the limit; under a larger
// limit it is fetched whole, and a second pass fetches only what changed on the service.
TEST_F(FollowService, PrefetchStopsAtTheCacheLimit) {
    constexpr size_t kFileBytes = 512 * 1024;
    constexpr int kFiles = 6;
    ASSERT_TRUE(cloud_.Act("demo", "mkdir", "/off").value("ok", false));
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(cloud_.PutFile("demo", "/off/f" + std::to_string(i) + ".bin",
                                   std::string(kFileBytes, static_cast<char>('a' + i))));
    }
    const auto downloads = [&] {
        size_t n = 0;
        for (const auto& r : cloud_.Requests()) {
            n += r.value("method", "") == "GET" &&
                 r.value("path", "").rfind("/content/", 0) == 0;
        }
        return n;
    };
    uint64_t count = 0;
    VTMem_Free(VTFileSys_ListDir("/", &count, 0));
    // A limit that leaves room for between one and two MiB: two to four of the six files.
    const uint64_t savedLimit = gMaxCacheSize;
    const uint64_t limitMB = (gFileMgr->GetAllocatedCacheBytes() + (1u << 20) - 1) / (1u << 20) + 1;
    VTSettings_SetDWORD(kCacheLimitSetting, static_cast<DWORD>(limitMB));
    gMaxCacheSize = limitMB;
    cloud_.ClearRequests();
    EXPECT_FALSE(PrefetchFolder("/off"));
    const size_t limited = downloads();
    EXPECT_GE(limited, 2u);
    EXPECT_LE(limited, 4u);

    // A limit far above the folder: all of it.
    VTSettings_SetDWORD(kCacheLimitSetting, static_cast<DWORD>(limitMB + 1024));
    gMaxCacheSize = limitMB + 1024;
    EXPECT_TRUE(PrefetchFolder("/off"));
    _CLOUDFILEINFO* items = VTFileSys_ListDir("/off", &count, 0);
    ASSERT_EQ(count, static_cast<uint64_t>(kFiles));
    for (uint64_t i = 0; i < count; ++i) {
        EXPECT_EQ(items[i].syncedOffset, kFileBytes) << items[i].name;
    }
    VTMem_Free(items);
    cloud_.ClearRequests();
    EXPECT_TRUE(PrefetchFolder("/off"));
    EXPECT_EQ(downloads(), 0u);
    // A file changed on the service (same size, a later time) is fetched again, alone.
    ASSERT_TRUE(cloud_.PutFile("demo", "/off/f0.bin", std::string(kFileBytes, 'z')));
    ASSERT_TRUE(cloud_.Act("demo", "touch", "/off/f0.bin", {{"mtime", time(nullptr) + 60}})
                    .value("ok", false));
    ASSERT_EQ(VTFileSys_RefreshDir("/off", 30), 0u);
    cloud_.ClearRequests();
    EXPECT_TRUE(PrefetchFolder("/off"));
    EXPECT_EQ(downloads(), 1u);
    gMaxCacheSize = savedLimit;
}

TEST_F(FollowService, DayTimeRateFollowsTheConfiguredHours) {
    VTSettings_SetDWORD("UploadBandwidth", 300);
    VTSettings_SetDWORD("DownloadBandwidth", 500);
    VTSettings_SetDWORD("DayTimeUploadBandwidth", 100);
    VTSettings_SetDWORD("DayTimeDownloadBandwidth", 200);
    VTSettings_SetDWORD("DayTimeStartHour", 7);
    VTSettings_SetDWORD("DayTimeEndHour", 20);
    struct Case {
        int h, m, s;
        bool throttled;
        uint64_t up, down;
    } cases[] = {
        {6, 59, 59, true, 300, 500},  {7, 0, 0, true, 100, 200},   {12, 0, 0, true, 100, 200},
        {19, 59, 59, true, 100, 200}, {20, 0, 0, true, 300, 500},  {23, 0, 0, true, 300, 500},
        {12, 0, 0, false, 300, 500},
    };
    for (const Case& c : cases) {
        VTSettings_SetBoolean("SyncDownThrottled", c.throttled ? TRUE : FALSE);
        const time_t when = LocalTime(c.h, c.m, c.s);
        EXPECT_EQ(VTFileSys_BandwidthRate(true, when), c.up * 1024) << c.h << ":" << c.m;
        EXPECT_EQ(VTFileSys_BandwidthRate(false, when), c.down * 1024) << c.h << ":" << c.m;
    }

    // The running controllers follow the clock they are given.
    VTSettings_SetBoolean("SyncDownThrottled", TRUE);
    gWallTime = LocalTime(6, 59, 59);
    VTFileSys_SetWallClock(TestWallClock);
    EXPECT_TRUE(Eventually([] { return VTFileSys_CurrentBandwidth(true) == 300 * 1024; }));
    EXPECT_TRUE(Eventually([] { return VTFileSys_CurrentBandwidth(false) == 500 * 1024; }));
    gWallTime = LocalTime(7, 0, 0);
    EXPECT_TRUE(Eventually([] { return VTFileSys_CurrentBandwidth(true) == 100 * 1024; }));
    EXPECT_TRUE(Eventually([] { return VTFileSys_CurrentBandwidth(false) == 200 * 1024; }));
    // Back to unlimited: waiting transfers are let through.
    VTSettings_SetBoolean("SyncDownThrottled", FALSE);
    VTSettings_SetDWORD("UploadBandwidth", 0);
    EXPECT_TRUE(Eventually([] { return VTFileSys_CurrentBandwidth(true) == 0; }));
    EXPECT_EQ(AcquireUploadToken(1 << 20), 1u << 20);
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A transfer of a few seconds keeps to the configured rate within 15%, both ways.
TEST_F(FollowService, TransfersKeepTheConfiguredRate) {
    constexpr DWORD kRateKB = 256;
    constexpr size_t kBytes = 768 * 1024;  // three seconds at the rate
    VTSettings_SetDWORD("UploadBandwidth", kRateKB);
    VTSettings_SetDWORD("DownloadBandwidth", kRateKB);
    ASSERT_TRUE(Eventually([] { return VTFileSys_CurrentBandwidth(true) == kRateKB * 1024; }));
    ASSERT_TRUE(Eventually([] { return VTFileSys_CurrentBandwidth(false) == kRateKB * 1024; }));
    const std::string local = home_ / "big.bin";
    std::string data(kBytes, '\0');
    for (size_t i = 0; i < kBytes; ++i) data[i] = static_cast<char>((i * 7 + 3) % 251);
    std::ofstream(local, std::ios::binary).write(data.data(), static_cast<std::streamsize>(kBytes));
    const double expected = static_cast<double>(kBytes) / (kRateKB * 1024);

    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(VTFileSys_SyncedUpload("/big.bin", local.c_str()), 0u);
    const double up = Seconds(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(cloud_.FileContent("demo", "/big.bin"), data);

    ASSERT_TRUE(cloud_.Act("demo", "put", "/down.bin", {{"size", kBytes}}).value("ok", false));
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    const std::string back = home_ / "down.bin";
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(VTFileSys_SyncedDownload("/down.bin", back.c_str(), nullptr), 0u);
    const double down = Seconds(std::chrono::steady_clock::now() - start);

    printf("upload %.2fs, download %.2fs, configured %.2fs (ratios %.2f, %.2f)\n", up, down,
           expected, expected / up, expected / down);
    EXPECT_NEAR(expected / up, 1.0, 0.15);
    EXPECT_NEAR(expected / down, 1.0, 0.15);
}

}  // namespace
}  // namespace vt::test
