// Reading files straight from the service while they download (cloud read handles), against the
// dev service: shared downloads and middle files, resume by range, the answers a download can
// get, the tracker, the table limit, and byte-exactness under the service's faults.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ListingTestSupport.h"
#include "core/cloud/CloudErrors.h"
#include "core/cloud/CloudHooks.h"
#include "core/cloud/FileCacheName.h"
#include "core/filesys/VTFileSys.h"
#include "support/DevCloud.h"

namespace vt::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Account on the dev service, used as both user name and password at login and as owner of every
// file the tests put.
constexpr const char* kAccount = "demo";
// Wait given to reads that are expected to succeed once their bytes arrive.
constexpr unsigned int kWaitSec = 120;
// Path prefix of the service's content requests: faults aimed at it hit downloads only, and
// ContentRequests keeps only requests under it.
constexpr const char* kContentPrefix = "/content/";
// Modification time every generated file gets unless a test passes another.
constexpr int64_t kMtime = 1709287200;

// The dev service's generated content: byte i is (i*7+3) mod 251.
std::string Generated(size_t size) {
    // For example bytes 0, 1 and 40 are 3, 10 and 32. The period 251 does not divide power-of-two
    // sizes (65536 leaves 25), so content misplaced by a whole block shows as a mismatch.
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + 3) % 251);
    return s;
}

std::string Sha256(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // Compared as raw 32-byte digests, so a mismatch on megabytes of content does not print the
    // content.
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// Alerts shown through the hook, and the bytes each network read was allowed.
struct HookLog {
    // The mutex guards alerts only; the counters are atomic because the hooks may run on the
    // client's download threads while the test thread reads them.
    std::mutex lock;
    std::vector<std::string> alerts;
    std::atomic<int> tokenCalls{0};
    std::atomic<unsigned long> largestAsk{0};
    std::atomic<int> pauseMs{0};
};
HookLog& Log() {
    // A single static log: the hooks capture nothing and reach it through this function, and SetUp
    // resets it for each test.
    static HookLog log;
    return log;
}

class CloudReadTest : public CatalogueFixture {
protected:
    void SetUp() override {
        // A fatal failure in the base setup ends SetUp here, since the rest needs its catalogue
        // and client.
        CatalogueFixture::SetUp();
        if (HasFatalFailure()) return;
        cloud_ = std::make_unique<DevCloud>();
        ASSERT_TRUE(cloud_->ok()) << "the dev service did not start";
        // Both globals are set before any cloud call.
        gZOZEvizo = client_.get();
        gFileMgr = mgr_.get();
        ASSERT_EQ(client_->LoginToVantrellCloud(cloud_->baseUrl().c_str(), kAccount, kAccount), 0u);
        // Range support is a static flag that ServerIgnoringRangeEndsResumingForGood turns off, so
        // each test sets it on again.
        ZOZEvizo::SetRangeRequestsSupported(true);
        // The log is static and outlives each test, so its alerts and counters are cleared here.
        Log().alerts.clear();
        Log().tokenCalls = 0;
        Log().largestAsk = 0;
        Log().pauseMs = 0;
        VTCloudHooks hooks{};
        hooks.alert = [](const char* text) {
            std::lock_guard<std::mutex> guard(Log().lock);
            Log().alerts.emplace_back(text);
        };
        // Each network read asks for a byte count. The hook grants it in full and records the
        // largest ask, sleeping pauseMs first when that is set to slow downloads.
        hooks.acquireDownloadToken = [](unsigned long wanted) {
            ++Log().tokenCalls;
            if (wanted > Log().largestAsk) Log().largestAsk = wanted;
            if (int ms = Log().pauseMs.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
            return wanted;
        };
        VTCloud_SetHooks(&hooks);
        VTFileSys_RegisterDownloadHooks();
    }
    void TearDown() override {
        // The client stops and waits for its download threads before the service goes.
        client_.reset();
        // Globals and hooks are dropped before the service object goes.
        gZOZEvizo = nullptr;
        gFileMgr = nullptr;
        VTCloud_SetHooks(nullptr);
        cloud_.reset();
        CatalogueFixture::TearDown();
    }

    // Puts generated content on the service and lists its folder into the catalogue.
    void PutGenerated(const std::string& path, size_t size, int64_t mtime = kMtime) {
        // The service makes the content itself from the size, so the file equals Generated(size);
        // a reply without "ok" counts as failure.
        ASSERT_TRUE(cloud_->Act(kAccount, "put", path, {{"size", size}, {"mtime", mtime}})
                        .value("ok", false))
            << path;
        ListParent(path);
    }
    void ListParent(const std::string& path) {
        // For "/r/one.bin" the folder is "/r"; for "/off.bin" the prefix is empty and becomes "/".
        std::string folder = path.substr(0, path.rfind('/'));
        if (folder.empty()) folder = "/";
        ASSERT_EQ(client_->ListDir(folder.c_str(), 30), 0u) << folder;
    }

    // The middle file the catalogue row of `path` names.
    std::string MiddlePath(const std::string& path) {
        // Built from the catalogue row, so the name holds the size and time the catalogue knows,
        // and a file changed on the service but not yet listed keeps the old name. For a
        // 200000-byte file it reads <cache name>_200000_<time>_.$$wtmp.
        _CLOUDFILEINFO info = Info(path.c_str());
        char* name = WOSGetFileCacheName(path.c_str(), FALSE);
        std::string s = name;
        VTMem_Free(name);
        return s + "_" + std::to_string(info.size) + "_" + std::to_string(info.lastModified) +
               "_.$$wtmp";
    }
    static void WriteFile(const std::string& file, const std::string& data) {
        // Truncates and writes; used to plant left-over middle files before an open.
        std::ofstream(file, std::ios::binary) << data;
    }
    static uint64_t FileSize(const std::string& file) {
        std::error_code ec;
        // A missing file counts as size 0.
        const auto n = fs::file_size(file, ec);
        return ec ? 0 : n;
    }

    // Reads the whole file through the handle in pieces of `piece` bytes.
    static std::string ReadAll(_tagCLOUDFILEHANDLE* h, size_t piece = 1 << 20,
                               unsigned int* rcOut = nullptr) {
        // Each read asks at offset out.size(), so pieces follow on, and kNoContent at the end is
        // success. Any other result goes to rcOut, and the bytes read so far are returned. With 1
        // MiB pieces, a file of 3 MiB + 17 bytes takes three full reads, one of 17 bytes, then
        // kNoContent.
        std::string out;
        std::vector<char> buffer(piece);
        for (;;) {
            unsigned long got = 0;
            unsigned int rc =
                VTFileSys_ReadCloudFile(h, buffer.data(), out.size(), piece, &got, kWaitSec);
            if (rc == vt_err::kNoContent) break;
            if (rc != 0) {
                if (rcOut) *rcOut = rc;
                return out;
            }
            out.append(buffer.data(), got);
        }
        if (rcOut) *rcOut = 0;
        return out;
    }

    // Content requests since the last call: (Range header or "", status).
    std::vector<std::pair<std::string, int>> ContentRequests() {
        std::vector<std::pair<std::string, int>> out;
        // Advances seq_ over every entry, content or not, so the next call sees only newer
        // traffic. The Range header is matched in any letter case, and a rejected request is a
        // test failure.
        for (const json& r : cloud_->Requests(seq_)) {
            seq_ = std::max<int64_t>(seq_, r.value("seq", int64_t{0}));
            if (r.value("path", "").rfind(kContentPrefix, 0) != 0) continue;
            EXPECT_EQ(r.value("rejected", ""), "") << r.dump();
            std::string range;
            const json headers = r.value("headers", json::object());
            for (auto& [k, v] : headers.items()) {
                if (strcasecmp(k.c_str(), "Range") == 0) range = v.get<std::string>();
            }
            out.emplace_back(range, r.value("status", 0));
        }
        return out;
    }
    size_t SessionRequests() {
        // Counts logged requests whose path contains "jsonsession", without moving seq_.
        size_t n = 0;
        for (const json& r : cloud_->Requests(seq_)) {
            if (r.value("path", "").find("jsonsession") != std::string::npos) ++n;
        }
        return n;
    }
    void ForgetRequests() {
        // Moves seq_ past everything logged so far, so the put and listing traffic of setup is not
        // counted by the next ContentRequests.
        for (const json& r : cloud_->Requests(seq_)) {
            seq_ = std::max<int64_t>(seq_, r.value("seq", int64_t{0}));
        }
    }

    std::unique_ptr<DevCloud> cloud_;
    // Highest request sequence number consumed so far; passed to Requests to fetch later entries.
    int64_t seq_ = 0;
};

// Waits (bounded) until `done` holds.
template <class F>
bool Eventually(F done, int seconds = 60) {
    // Polls every 50 ms for `seconds` seconds, then checks once more: 60 seconds gives 1200 polls
    // plus the final check.
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

TEST_F(CloudReadTest, TwoOpensShareOneDownloadAndOneMiddleFile) {
    // Just over 3 MiB, so the download takes several network reads and does not end on a MiB
    // boundary.
    const size_t size = 3 * 1024 * 1024 + 17;
    PutGenerated("/share/a.bin", size);
    ForgetRequests();
    _tagCLOUDFILEHANDLE* first = VTFileSys_OpenCloudFileForRead("/share/a.bin", 0);
    ASSERT_NE(first, nullptr);
    // Paths match in any letter case, so the second open gets the same handle.
    _tagCLOUDFILEHANDLE* second = VTFileSys_OpenCloudFileForRead("/SHARE/A.bin", 0);
    EXPECT_EQ(first, second);
    // The open download is found again by path; a catalogue size it does not have rules it out.
    _CLOUDFILEINFO info = Info("/share/a.bin");
    _tagCLOUDFILEHANDLE* found = client_->GetOpendFile("/Share/a.bin", &info);
    EXPECT_EQ(found, first);
    // The handle found by GetOpendFile is closed again, balancing the lookup.
    client_->CloseCloudFile(found);
    info.cloudSize = size + 1;
    EXPECT_EQ(client_->GetOpendFile("/share/a.bin", &info), nullptr);
    EXPECT_EQ(ReadAll(first), Generated(size));
    // An odd piece size makes reads fall across block boundaries.
    EXPECT_EQ(ReadAll(second, 65536 + 3), Generated(size));

    size_t middles = 0;
    // Both handles share one middle file and one content request.
    for (auto& e : fs::recursive_directory_iterator(home_.path())) {
        if (e.path().string().ends_with(".$$wtmp")) ++middles;
    }
    EXPECT_EQ(middles, 1u);
    EXPECT_EQ(ContentRequests().size(), 1u);
    const std::string middle = MiddlePath("/share/a.bin");
    struct stat st;
    ASSERT_EQ(stat(middle.c_str(), &st), 0);
    // The middle file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_LE(Log().largestAsk.load(), 65536u);  // every network read was charged first

    VTFileSys_CloseCloudFile(first);
    // The second handle still holds the download open, so the middle file stays.
    EXPECT_TRUE(fs::exists(middle));
    VTFileSys_CloseCloudFile(second);
    // Read to its end: the cache now holds the content, the middle file goes.
    EXPECT_FALSE(fs::exists(middle));
}

TEST_F(CloudReadTest, OfflineOpensNothing) {
    PutGenerated("/off.bin", 1000);
    // The offline flag is set around the open only and cleared at once, so the checks below run
    // online.
    WOSTraceCounterSet(VT_FLAG_OFFLINE, 1);
    EXPECT_EQ(VTFileSys_OpenCloudFileForRead("/off.bin", 0), nullptr);
    WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
    // Exactly one alert names the file, and no download is tried.
    ASSERT_EQ(Log().alerts.size(), 1u);
    EXPECT_EQ(Log().alerts[0], "System is offline, file: /off.bin can not be downloaded\n");
    EXPECT_TRUE(ContentRequests().empty());
}

TEST_F(CloudReadTest, CompleteMiddleFileOpensWithoutDownloadAndEndsWith104) {
    const size_t size = 200000;
    PutGenerated("/done.bin", size);
    // A middle file already as long as the catalogue size counts as complete.
    WriteFile(MiddlePath("/done.bin"), Generated(size));
    ForgetRequests();

    _tagCLOUDFILEHANDLE* h = VTFileSys_OpenCloudFileForRead("/done.bin", 0);
    ASSERT_NE(h, nullptr);
    char buffer[100];
    unsigned long got = 0;
    // A read at size - 40 with a 100-byte buffer returns only the 40 bytes left.
    ASSERT_EQ(VTFileSys_ReadCloudFile(h, buffer, size - 40, sizeof buffer, &got, kWaitSec), 0u);
    EXPECT_EQ(std::string(buffer, got), Generated(size).substr(size - 40));
    // At, just past and far past the end, with and without waiting, the answer is kNoContent at
    // once with nothing read.
    for (uint64_t offset : {uint64_t{size}, uint64_t{size} + 1, uint64_t{size} * 4}) {
        for (unsigned int wait : {0u, kWaitSec}) {
            EXPECT_EQ(VTFileSys_ReadCloudFile(h, buffer, offset, sizeof buffer, &got, wait),
                      vt_err::kNoContent)
                << offset << " wait " << wait;
            EXPECT_EQ(got, 0u);
        }
    }
    VTFileSys_CloseCloudFile(h);
    // The file was served from the middle file alone, with no content request.
    EXPECT_TRUE(ContentRequests().empty());
    EXPECT_EQ(SessionRequests(), 0u);
}

TEST_F(CloudReadTest, LinkPlantedAsTheMiddleFileIsNeverFollowed) {
    const size_t size = 50000;
    PutGenerated("/l.bin", size);
    // A file outside the cache serves as the link's target.
    const std::string outside = home_ / "outside.txt";
    WriteFile(outside, "keep me");
    // A symbolic link is planted at the middle file's path before the open.
    ASSERT_EQ(symlink(outside.c_str(), MiddlePath("/l.bin").c_str()), 0);

    _tagCLOUDFILEHANDLE* h = VTFileSys_OpenCloudFileForRead("/l.bin", 1);
    ASSERT_NE(h, nullptr);
    char buffer[10];
    unsigned long got = 0;
    ASSERT_EQ(VTFileSys_ReadCloudFile(h, buffer, 0, sizeof buffer, &got, kWaitSec), 0u);
    EXPECT_EQ(std::string(buffer, got), Generated(size).substr(0, sizeof buffer));
    VTFileSys_CloseCloudFile(h);
    // The target keeps its text and the middle path is no longer a link: the download wrote a file
    // of its own there.
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    EXPECT_FALSE(fs::is_symlink(MiddlePath("/l.bin")));
}

TEST_F(CloudReadTest, ReadStraddlingWhatHasArrivedReturnsThatPart) {
    const size_t size = 300000;
    const size_t present = 100000;
    PutGenerated("/half.bin", size);
    const std::string all = Generated(size);
    // The first 100000 bytes are planted, so the download resumes from there.
    WriteFile(MiddlePath("/half.bin"), all.substr(0, present));
    // Hold the rest back while the first reads look.
    ASSERT_TRUE(cloud_->Fault(kContentPrefix, "delay", 1, {{"delayMs", 5000}}));
    ForgetRequests();

    _tagCLOUDFILEHANDLE* h = VTFileSys_OpenCloudFileForRead("/half.bin", 0);
    ASSERT_NE(h, nullptr);
    char buffer[100];
    unsigned long got = 0;
    // Without waiting, a read starting 10 bytes before the end of what has arrived returns just
    // those 10 bytes.
    ASSERT_EQ(VTFileSys_ReadCloudFile(h, buffer, present - 10, sizeof buffer, &got, 0), 0u);
    EXPECT_EQ(std::string(buffer, got), all.substr(present - 10, 10));
    // A read starting beyond what has arrived times out at once when it may not wait.
    EXPECT_EQ(VTFileSys_ReadCloudFile(h, buffer, present + 5, sizeof buffer, &got, 0),
              vt_err::kTimeOut);
    // Waiting, the whole range comes once the rest has arrived.
    ASSERT_EQ(VTFileSys_ReadCloudFile(h, buffer, present - 10, sizeof buffer, &got, kWaitSec), 0u);
    EXPECT_EQ(std::string(buffer, got), all.substr(present - 10, sizeof buffer));
    // Reading from the start returns the planted part joined to the downloaded rest.
    EXPECT_EQ(ReadAll(h), all);
    VTFileSys_CloseCloudFile(h);
    const auto requests = ContentRequests();
    ASSERT_EQ(requests.size(), 1u);
    // One request asked for the rest from byte 100000 and got a 206 partial answer.
    EXPECT_EQ(requests[0].first, "bytes=" + std::to_string(present) + "-");
    EXPECT_EQ(requests[0].second, 206);
}

TEST_F(CloudReadTest, ServerIgnoringRangeEndsResumingForGood) {
    const size_t size = 150000;
    PutGenerated("/r/one.bin", size);
    PutGenerated("/r/two.bin", size + 1);
    WriteFile(MiddlePath("/r/one.bin"), Generated(size).substr(0, 5000));
    // The service answers range requests with the whole file and status 200.
    ASSERT_TRUE(cloud_->Fault(kContentPrefix, "norange"));
    ForgetRequests();

    _tagCLOUDFILEHANDLE* h = VTFileSys_OpenCloudFileForRead("/r/one.bin", 0);
    ASSERT_NE(h, nullptr);
    // With 5000 bytes left over, the first request asks for the rest. The 200 reply shows the
    // range was ignored, so a second request without Range fetches the whole file.
    EXPECT_EQ(ReadAll(h), Generated(size));
    VTFileSys_CloseCloudFile(h);
    // The static flag is now off for later opens until SetUp sets it again.
    EXPECT_FALSE(ZOZEvizo::RangeRequestsSupported());
    auto requests = ContentRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], std::make_pair(std::string("bytes=5000-"), 200));
    EXPECT_EQ(requests[1], std::make_pair(std::string(), 200));

    // Another left-over start is not resumed any more: the file comes again from its start.
    WriteFile(MiddlePath("/r/two.bin"), Generated(size + 1).substr(0, 7000));
    h = VTFileSys_OpenCloudFileForRead("/r/two.bin", 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ReadAll(h), Generated(size + 1));
    VTFileSys_CloseCloudFile(h);
    requests = ContentRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first, "");
}

TEST_F(CloudReadTest, ChangedFileIsNotResumedFromAnOldStart) {
    struct Case {
        const char* name;
        size_t newSize;
        int64_t newMtime;
    } cases[] = {
        {"/c/size.bin", 90001, kMtime},
        {"/c/time.bin", 90000, kMtime + 3600},
    };
    // Each case changes one thing: a size of 90001 with the same time, or the same size an hour
    // later.
    for (const Case& c : cases) {
        PutGenerated(c.name, 90000);
        // A left-over start of the version the catalogue knows, marked so it shows if glued.
        WriteFile(MiddlePath(c.name), std::string(40000, 'X'));
        // The file changes on the service; the catalogue has not seen it yet.
        ASSERT_TRUE(
            cloud_->Act(kAccount, "put", c.name, {{"size", c.newSize}, {"mtime", c.newMtime}})
                .value("ok", false));
        ForgetRequests();
        _tagCLOUDFILEHANDLE* h = VTFileSys_OpenCloudFileForRead(c.name, 0);
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_EQ(ReadAll(h), Generated(c.newSize)) << c.name;
        VTFileSys_CloseCloudFile(h);
        // Every content request starts from byte 0: the old start was not resumed, or the X marks
        // would show in the content.
        for (const auto& request : ContentRequests()) EXPECT_EQ(request.first, "") << c.name;
    }
}

TEST_F(CloudReadTest, SizeMismatchOnResumeStartsAgain) {
    const size_t size = 120000;
    PutGenerated("/m.bin", size);
    WriteFile(MiddlePath("/m.bin"), Generated(size).substr(0, 60000));
    // The open finds the service agreeing; the file then changes before the rest is asked for.
    const std::string session = "/namespace/n.svc/jsonsession";
    // The session call is held back 5 seconds, giving time to replace the file after the open.
    ASSERT_TRUE(cloud_->Fault(session, "delay", 1, {{"delayMs", 5000}}));
    ForgetRequests();
    _tagCLOUDFILEHANDLE* h = VTFileSys_OpenCloudFileForRead("/m.bin", 0);
    ASSERT_NE(h, nullptr);
    // The new content is 500 bytes longer and all 'N', so any byte from the old version would
    // show.
    ASSERT_TRUE(cloud_->Act(kAccount, "put", "/m.bin", {{"content", std::string(size + 500, 'N')}})
                    .value("ok", false));
    const std::string got = ReadAll(h);
    VTFileSys_CloseCloudFile(h);
    EXPECT_EQ(got, std::string(size + 500, 'N'));
    const auto requests = ContentRequests();
    ASSERT_EQ(requests.size(), 2u);
    // The resume at 60000 meets a file of another size, and the download starts again from byte 0
    // without a Range.
    EXPECT_EQ(requests[0].first, "bytes=60000-");
    EXPECT_EQ(requests[1].first, "");
}

TEST_F(CloudReadTest, RefusalsGiveTheirResultsAndNoErrorBodyIsCached) {
    struct Case {
        const char* name;
        std::function<void(DevCloud&, const std::string&)> arrange;
        unsigned int expected;
    } cases[] = {
        {"/e/denied.bin",
         [](DevCloud& dc, const std::string& p) {
             dc.Call("POST", "deny", {{"user", kAccount}, {"path", p}});
         },
         vt_err::kAccessDenied},
        {"/e/forbidden.bin",
         [](DevCloud& dc, const std::string&) {
             // A status fault with count 10 applies to the next 10 content requests.
             dc.Fault(kContentPrefix, "status", 10, {{"status", 403}});
         },
         vt_err::kAccessDenied},
        {"/e/missing.bin",
         [](DevCloud& dc, const std::string&) {
             dc.Fault(kContentPrefix, "status", 10, {{"status", 404}});
         },
         vt_err::kNotFound},
        {"/e/gone.bin", [](DevCloud& dc, const std::string& p) { dc.Act(kAccount, "delete", p); },
         vt_err::kNotFound},
        // A passing server error: retried, and its body never becomes content.
        {"/e/busy.bin",
         [](DevCloud& dc, const std::string&) {
             // Only two requests fail with 500, so a later retry gets the content.
             dc.Fault(kContentPrefix, "status", 2, {{"status", 500}});
         },
         vt_err::kSuccess},
    };
    for (const Case& c : cases) {
        PutGenerated(c.name, 70000);
        // Arranged after the listing, so the catalogue still shows the file.
        c.arrange(*cloud_, c.name);
        // Alerts are cleared for each case so only this file's alert is checked.
        Log().alerts.clear();
        _tagCLOUDFILEHANDLE* h = VTFileSys_OpenCloudFileForRead(c.name, 0);
        ASSERT_NE(h, nullptr) << c.name;
        unsigned int rc = 0;
        const std::string got = ReadAll(h, 1 << 20, &rc);
        EXPECT_EQ(rc, c.expected) << c.name;
        if (c.expected == vt_err::kSuccess) {
            EXPECT_EQ(got, Generated(70000)) << c.name;
        } else {
            // On refusal nothing is returned and the middle file is empty or absent: no error body
            // was written into it.
            EXPECT_EQ(got, "") << c.name;
            EXPECT_EQ(FileSize(MiddlePath(c.name)), 0u) << c.name;
        }
        const bool alerted =
            !Log().alerts.empty() &&
            Log().alerts[0] ==
                std::string("Sorry, you don't have permission to download file:") + c.name + "\n";
        // Only access-denied results raise the permission alert.
        EXPECT_EQ(alerted, c.expected == vt_err::kAccessDenied) << c.name;
        VTFileSys_CloseCloudFile(h);
        // Faults left over from one case must not reach the next file.
        cloud_->ClearFaults();
    }
}

TEST_F(CloudReadTest, ClosingTheLastReaderStopsATrackedDownload) {
    const size_t size = 8 * 1024 * 1024;
    PutGenerated("/t/tracked.bin", size);
    PutGenerated("/t/untracked.bin", size);
    Log().pauseMs = 20;  // about 3 MB/s: the downloads outlast the closes below

    // Opened with 0 and closed at once, leaving no reader.
    _tagCLOUDFILEHANDLE* h = VTFileSys_OpenCloudFileForRead("/t/tracked.bin", 0);
    ASSERT_NE(h, nullptr);
    VTFileSys_CloseCloudFile(h);
    const std::string tracked = MiddlePath("/t/tracked.bin");
    // Stopped: the middle file stays short of the file and stops growing.
    uint64_t last = ~0ULL;
    EXPECT_TRUE(Eventually([&] {
        const uint64_t now = FileSize(tracked);
        const bool still = now == last;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return still;
    }));
    // Still short of the file: the download stopped instead of finishing.
    EXPECT_LT(FileSize(tracked), size);

    // Opened with 1, this download goes on after the close and finishes once the pause is lifted.
    h = VTFileSys_OpenCloudFileForRead("/t/untracked.bin", 1);
    ASSERT_NE(h, nullptr);
    VTFileSys_CloseCloudFile(h);
    Log().pauseMs = 0;
    EXPECT_TRUE(Eventually([&] { return FileSize(MiddlePath("/t/untracked.bin")) == size; }));
}

TEST_F(CloudReadTest, The1025thConcurrentDownloadIsRefused) {
    constexpr int kTable = 1024;
    constexpr size_t kSize = 10;
    // Complete middle files keep 1024 handles open without 1024 download threads.
    for (int i = 0; i <= kTable; ++i) {
        ASSERT_TRUE(cloud_
                        ->Act(kAccount, "put", "/many/f" + std::to_string(i),
                              {{"size", kSize}, {"mtime", kMtime}})
                        .value("ok", false));
    }
    ListParent("/many/f0");
    // Only the first 1024 get complete middle files, so f1024 has to download.
    for (int i = 0; i < kTable; ++i) {
        const std::string p = "/many/f" + std::to_string(i);
        WriteFile(MiddlePath(p), Generated(kSize));
    }
    std::vector<_tagCLOUDFILEHANDLE*> open;
    for (int i = 0; i < kTable; ++i) {
        _tagCLOUDFILEHANDLE* h =
            VTFileSys_OpenCloudFileForRead(("/many/f" + std::to_string(i)).c_str(), 0);
        ASSERT_NE(h, nullptr) << i;
        open.push_back(h);
    }
    const std::string last = "/many/f" + std::to_string(kTable);
    // With 1024 handles open, the next distinct file is refused.
    EXPECT_EQ(VTFileSys_OpenCloudFileForRead(last.c_str(), 0), nullptr);
    // Re-opening one that is open shares its slot.
    _tagCLOUDFILEHANDLE* again = VTFileSys_OpenCloudFileForRead("/many/f7", 0);
    EXPECT_EQ(again, open[7]);
    VTFileSys_CloseCloudFile(again);

    // Closing one handle frees a slot, and f1024 then opens and downloads.
    VTFileSys_CloseCloudFile(open.back());
    open.pop_back();
    _tagCLOUDFILEHANDLE* h = VTFileSys_OpenCloudFileForRead(last.c_str(), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ReadAll(h), Generated(kSize));
    VTFileSys_CloseCloudFile(h);
    for (auto* o : open) VTFileSys_CloseCloudFile(o);
}

TEST_F(CloudReadTest, SixteenThreadsReadOverlappingRangesOfOneUncachedFile) {
    const size_t size = 6 * 1024 * 1024 + 123;
    PutGenerated("/par.bin", size);
    const std::string all = Generated(size);
    ForgetRequests();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            // Each thread seeds its generator with its own index, so runs repeat.
            std::mt19937_64 rng(t);
            _tagCLOUDFILEHANDLE* h = VTFileSys_OpenCloudFileForRead("/par.bin", 0);
            if (h == nullptr) {
                ++wrong;
                return;
            }
            std::vector<char> buffer(300000);
            for (int i = 0; i < 40; ++i) {
                // Offsets fall inside the file and lengths run from 1 to 300000; a read near the
                // end returns fewer bytes, but never zero.
                const uint64_t offset = rng() % size;
                const unsigned long want = 1 + rng() % buffer.size();
                unsigned long got = 0;
                const unsigned int rc =
                    VTFileSys_ReadCloudFile(h, buffer.data(), offset, want, &got, kWaitSec);
                if (rc != 0 || got == 0 ||
                    std::string(buffer.data(), got) != all.substr(offset, got)) {
                    ++wrong;
                }
            }
            VTFileSys_CloseCloudFile(h);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Sixteen readers of one uncached file cause a single content request.
    EXPECT_EQ(ContentRequests().size(), 1u);
}

TEST_F(CloudReadTest, TransformedContentIsReadPlainAcrossAResume) {
    // With this service setting the stored content is transformed and must still come back plain.
    ASSERT_TRUE(cloud_->Settings({{"darePassword", "s3cret pw"}}));
    const size_t size = 2000001;
    const size_t cut = 1300007;
    PutGenerated("/dare.bin", size);
    // The first content request is cut after 1300007 bytes.
    ASSERT_TRUE(cloud_->Fault(kContentPrefix, "truncate", 1, {{"bytes", cut}}));
    ForgetRequests();
    _tagCLOUDFILEHANDLE* h = VTFileSys_OpenCloudFileForRead("/dare.bin", 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ReadAll(h, 100000), Generated(size));
    VTFileSys_CloseCloudFile(h);
    // The rest was asked for from within the file: the key stream continued at that offset.
    const auto requests = ContentRequests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string range = requests[1].first;
    ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
    // The resumed offset follows the six-character "bytes=" prefix and lies within what was sent
    // before the cut.
    const uint64_t from = std::stoull(range.substr(6));
    EXPECT_GT(from, 0u);
    EXPECT_LE(from, cut);
}

// A connection cut mid-body keeps every byte that arrived before the cut: the next request
// asks for the rest from exactly there, however the cut falls against the transport's blocks,
// also when the resumed request is cut in turn.
TEST_F(CloudReadTest, ResumeStartsWhereTheReceivedBytesEnd) {
    const size_t size = 2000001;
    PutGenerated("/cut.bin", size);
    struct Case {
        std::vector<size_t> cuts;  // bytes each successive content request sends before the cut
    };
    // The cuts fall at 100 bytes, at 524288 and one past it, and deep in the file, and in the last
    // case a resumed request is cut again. For {700000, 524290} the requests are "", bytes=700000-
    // and bytes=1224290-.
    const Case cases[] = {{{100}}, {{524288}}, {{524289}}, {{1300007}}, {{700000, 524290}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.cuts));
        for (size_t cut : c.cuts) {
            // One single-use truncate fault per cut, met by successive content requests in order.
            ASSERT_TRUE(cloud_->Fault(kContentPrefix, "truncate", 1, {{"bytes", cut}}));
        }
        ForgetRequests();
        _tagCLOUDFILEHANDLE* h = VTFileSys_OpenCloudFileForRead("/cut.bin", 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(ReadAll(h), Generated(size));
        VTFileSys_CloseCloudFile(h);
        const auto requests = ContentRequests();
        ASSERT_EQ(requests.size(), c.cuts.size() + 1);
        EXPECT_EQ(requests[0].first, "");
        size_t received = 0;
        for (size_t i = 0; i < c.cuts.size(); ++i) {
            // Each resume starts at the sum of the cuts so far.
            received += c.cuts[i];
            EXPECT_EQ(requests[i + 1].first, "bytes=" + std::to_string(received) + "-");
        }
        cloud_->ClearFaults();
    }
}

// Files of random sizes read back exactly while the service drops, truncates, fails and stalls
// content requests. VT_FAULT_FILES and VT_FAULT_MAX_MIB make a larger run by hand.
TEST_F(CloudReadTest, BytesExactUnderInjectedFaults) {
    const char* filesEnv = getenv("VT_FAULT_FILES");
    const char* maxEnv = getenv("VT_FAULT_MAX_MIB");
    // Defaults: 10 files, each from 1 byte up to 3 MiB.
    const int files = filesEnv ? atoi(filesEnv) : 10;
    const size_t maxSize = (maxEnv ? atoll(maxEnv) : 3) * 1024 * 1024;
    // Fixed seed, so sizes, faults and piece sizes repeat from run to run.
    std::mt19937_64 rng(20261212);
    for (int i = 0; i < files; ++i) {
        const std::string path = "/faults/f" + std::to_string(i) + ".bin";
        const size_t size = 1 + rng() % maxSize;
        PutGenerated(path, size);
        // One or two faults on this file's content requests. Faults meet consecutive requests;
        // each one that surely fails its request costs one more, until a request may succeed
        // (a delay, or a cut on a resumed request that may lie beyond what is left to send).
        size_t failing = 0;
        bool chain = true;
        std::string kinds;
        for (int k = 0, n = 1 + static_cast<int>(rng() % 2); k < n; ++k) {
            bool fails = true;
            switch (rng() % 4) {
                case 0:
                    ASSERT_TRUE(cloud_->Fault(kContentPrefix, "drop"));
                    kinds += "drop ";
                    break;
                case 1:
                    ASSERT_TRUE(
                        cloud_->Fault(kContentPrefix, "truncate", 1, {{"bytes", rng() % size}}));
                    // A first truncate surely fails, since its cut is below the size; a later one
                    // may fall past what a resumed request still has to send.
                    fails = k == 0;
                    kinds += "truncate ";
                    break;
                case 2:
                    ASSERT_TRUE(cloud_->Fault(kContentPrefix, "status", 1, {{"status", 500}}));
                    kinds += "500 ";
                    break;
                default:
                    ASSERT_TRUE(cloud_->Fault(kContentPrefix, "delay", 1, {{"delayMs", 300}}));
                    fails = false;
                    kinds += "delay ";
                    break;
            }
            // Counts only the leading run of sure failures. Drop then 500 gives 2, so at least 3
            // requests; delay then drop gives 0; truncate then truncate gives 1.
            if (chain && fails) ++failing;
            chain = chain && fails;
        }
        ForgetRequests();
        _tagCLOUDFILEHANDLE* h = VTFileSys_OpenCloudFileForRead(path.c_str(), 0);
        ASSERT_NE(h, nullptr) << path;
        unsigned int rc = 0;
        // The piece size is random, from 1 byte to 1 MiB.
        const std::string got = ReadAll(h, 1 + rng() % (1 << 20), &rc);
        VTFileSys_CloseCloudFile(h);
        EXPECT_EQ(rc, 0u) << path;
        const auto stored = cloud_->FileContent(kAccount, path);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(got.size(), stored->size()) << path;
        EXPECT_TRUE(Sha256(got) == Sha256(*stored)) << path;
        // Every failing fault cost this file a content request of its own.
        std::vector<std::pair<std::string, int>> seen;
        // ContentRequests consumes entries, so they are gathered across polls for up to 10
        // seconds.
        EXPECT_TRUE(Eventually(
            [&] {
                for (auto& r : ContentRequests()) seen.push_back(r);
                return seen.size() >= failing + 1;
            },
            10))
            << path << ": " << kinds << "; " << json(seen).dump();
        cloud_->ClearFaults();
    }
}

}  // namespace
}  // namespace vt::test
