// Uploads through PutFile: against the dev service (content byte-exact, the protocol of each
// method, the service's refusals and faults, uploads of one path kept in order), and against a
// scripted service for session answers the dev service never gives.
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "DevServiceFixture.h"
#include "UploadTestSupport.h"
#include "core/cloud/CatalogueSink.h"
#include "core/cloud/CloudHooks.h"
#include "core/os/OS.h"
#include "http/HttpTestServer.h"

namespace {

// The dev service keeps a 5 GB quota for ann.
constexpr unsigned long long kLargeSize = 300 * kMiB;
constexpr const char* kFormBoundary = "-----------------------------7d833df2407ca";

// Records the catalogue's Uploading updates; everything else is refused.
class UploadingRecorder : public CatalogueSink {
public:
    void LockCatalogue() override {}
    void UnlockCatalogue() override {}
    bool BeginTrans() override { return true; }
    bool EndTrans() override { return true; }
    _CLOUDFILEINFO* ListDir(const char*, uint64_t* count) override {
        *count = 0;
        return nullptr;
    }
    bool GetCloudFileInfo(const char*, _CLOUDFILEINFO*) override { return false; }
    bool InsertFileItem(const char*, uint64_t, int64_t, uint64_t, uint64_t, int8_t, uint64_t,
                        uint64_t) override {
        return false;
    }
    bool UpdateFileItem(const char*, const char*, uint64_t, uint64_t, uint64_t, uint64_t, int8_t,
                        uint64_t) override {
        return false;
    }
    bool UpdateItemStateEx(const char*, uint64_t, int8_t) override { return false; }
    bool UpdateItemUploading(const char* path, uint64_t uploading, int8_t) override {
        std::lock_guard<std::mutex> guard(lock);
        cleared.push_back(std::string(path) + "=" + std::to_string(uploading));
        return true;
    }
    bool UpdateItemNewFileFlag(const char*, uint64_t, int8_t) override { return false; }
    bool UpdateItemSyncedOffsetEx(const char*, uint64_t, int8_t, uint64_t) override {
        return false;
    }
    bool DeleteItem(const char*, int8_t) override { return false; }

    std::vector<std::string> Cleared() {
        std::lock_guard<std::mutex> guard(lock);
        return cleared;
    }
    void Reset() {
        std::lock_guard<std::mutex> guard(lock);
        cleared.clear();
    }

private:
    std::mutex lock;
    std::vector<std::string> cleared;
};

class Upload : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        SignIn();
        VTCloud_SetCatalogueSink(&catalogue_);
        TakeRequests();
    }
    void TearDown() override {
        VTCloud_SetCatalogueSink(nullptr);
        VTCloud_SetUploadHooks(nullptr);
        ServiceTest::TearDown();
    }

    // Uploads a pattern file of `size` bytes to `path`; *hash gets the local content's hash.
    unsigned int Put(const std::string& path, unsigned long long size, std::string* hash = nullptr,
                     unsigned seed = 1, unsigned long long previousSize = 0) {
        const std::string local = home_ / ("up-" + std::to_string(seed) + ".bin");
        const std::string h = WritePattern(local, size, seed);
        if (hash) *hash = h;
        FilePtr file = OpenRead(local);
        EXPECT_TRUE(file);
        return client_->PutFile(path.c_str(), file.get(), size, previousSize, kTimeOut, nullptr,
                                nullptr, 0);
    }
    std::string StoredHash(const std::string& path) {
        auto content = service_.FileContent("ann", path);
        return content ? Sha256(*content) : "<absent>";
    }
    std::vector<json> RequestsTo(const std::vector<json>& all, const std::string& part) {
        std::vector<json> out;
        for (const auto& r : all) {
            if (r.value("path", "").find(part) != std::string::npos) out.push_back(r);
        }
        return out;
    }
    void ExpectNoRejected(const std::vector<json>& requests) {
        for (const auto& r : requests) {
            EXPECT_EQ(r.value("rejected", ""), "")
                << r.value("method", "") << " " << r.value("target", "");
        }
    }

    UploadingRecorder catalogue_;
};

// Single requests around the piece size and the size-report limit: content arrives byte-exact,
// the session announces the size report as the size asks, and the reports follow.
TEST_F(Upload, SingleRequestSizesArriveExact) {
    const unsigned long long sizes[] = {0, 1, 65535, 65536, 65537, kMiB, kMiB + 1};
    ASSERT_TRUE(service_.Act("ann", "mkdir", "/sizes").value("ok", false));
    for (unsigned long long size : sizes) {
        SCOPED_TRACE(size);
        const std::string path = "/sizes/f" + std::to_string(size) + ".bin";
        std::string hash;
        ASSERT_EQ(Put(path, size, &hash, static_cast<unsigned>(size % 7)), 0u);
        EXPECT_EQ(StoredHash(path), hash);

        const std::vector<json> requests = TakeRequests();
        ExpectNoRejected(requests);
        const json session = RequestsTo(requests, "jsonsession/altpath").at(0);
        EXPECT_EQ(HeaderOf(session, "x-vant-size"), std::to_string(size));
        EXPECT_EQ(HeaderOf(session, "x-vant-uploadcap"), "azurepart;versionparts");
        EXPECT_EQ(HeaderOf(session, "x-vant-reportsize"), size > kMiB ? "false" : "<absent>");
        const auto uploads = RequestsTo(requests, "/upload/");
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].value("method", ""), "PUT");
        EXPECT_EQ(HeaderOf(uploads[0], "Content-Length"), std::to_string(size));
        // A size report only when the service asked for one and the size changed (from 0).
        EXPECT_EQ(RequestsTo(requests, "reportchange").size(), size > 0 && size <= kMiB ? 1u : 0u);
        EXPECT_EQ(RequestsTo(requests, "firechangenotification").size(), 1u);
        EXPECT_TRUE(RequestsTo(requests, "beginuploadsession").empty());
    }
    EXPECT_EQ(catalogue_.Cleared().size(), std::size(sizes));
}

// Files above 20 MiB go through the chunked session; its part size comes from the service.
// Sizes one below, at and one above a multiple of the part size cover a short last part, an
// exact fit and a one-byte part; the capability set follows the client's chunk size setting.
TEST_F(Upload, ChunkedSessionAroundTheChunkSize) {
    constexpr unsigned long long kPart = 7 * kMiB;
    constexpr unsigned long long kChunk = 3 * kPart;  // 21 MiB
    ASSERT_TRUE(service_.Settings({{"sessionChunkSize", kPart}, {"clientChunkSize", kChunk}}));
    ASSERT_TRUE(service_.Act("ann", "mkdir", "/chunked").value("ok", false));
    VTSettings_SetDWORD("ChunkSize", static_cast<DWORD>(kChunk / kMiB));
    client_->LoadTransferSizes();

    struct Case {
        unsigned long long size;
        size_t parts;
        const char* caps;
    };
    const Case cases[] = {
        {kChunk - 1, 3, "azurepart;versionparts"},
        {kChunk, 3, "azurepart;versionparts"},
        {kChunk + 1, 4, "s3multipart;swiftmultipart;azurepart;versionparts;filesvrmultipart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = "/chunked/f" + std::to_string(c.size) + ".bin";
        std::string hash;
        ASSERT_EQ(Put(path, c.size, &hash, 3), 0u);
        EXPECT_EQ(StoredHash(path), hash);

        const std::vector<json> requests = TakeRequests();
        ExpectNoRejected(requests);
        EXPECT_EQ(HeaderOf(RequestsTo(requests, "jsonsession").at(0), "x-vant-uploadcap"), c.caps);
        const auto parts = RequestsTo(requests, "part.up");
        ASSERT_EQ(parts.size(), c.parts);
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(HeaderOf(parts[i], "x-vant-offset"), std::to_string(i * kPart));
            const unsigned long long length = std::min(kPart, c.size - i * kPart);
            EXPECT_EQ(HeaderOf(parts[i], "Content-Length"), std::to_string(length));
        }
        EXPECT_EQ(RequestsTo(requests, "beginuploadsession").size(), 1u);
        EXPECT_EQ(RequestsTo(requests, "enduploadsession").size(), 1u);
        EXPECT_TRUE(RequestsTo(requests, "/upload/").empty());
        // The session method reports nothing afterwards.
        EXPECT_TRUE(RequestsTo(requests, "reportchange").empty());
        EXPECT_TRUE(RequestsTo(requests, "firechangenotification").empty());
    }

    // 20 MiB is the largest file sent in one request.
    ASSERT_EQ(Put("/chunked/limit.bin", 20 * kMiB), 0u);
    const std::vector<json> requests = TakeRequests();
    EXPECT_EQ(RequestsTo(requests, "/upload/").size(), 1u);
    EXPECT_TRUE(RequestsTo(requests, "part.up").empty());
}

// A failed part is sent again from its own offset: the content still arrives exact.
TEST_F(Upload, ChunkedPartRetriedFromItsOffset) {
    constexpr unsigned long long kPart = 4 * kMiB;
    ASSERT_TRUE(service_.Settings({{"sessionChunkSize", kPart}}));
    ASSERT_TRUE(service_.Act("ann", "mkdir", "/chunked").value("ok", false));
    ASSERT_TRUE(service_.Fault("/storage/u.svc/part.up", "drop", 1));
    ASSERT_TRUE(service_.Fault("/storage/u.svc/part.up", "status", 1, {{"status", 500}}));
    std::string hash;
    ASSERT_EQ(Put("/chunked/retry.bin", 21 * kMiB + 5, &hash, 4), 0u);
    EXPECT_EQ(StoredHash("/chunked/retry.bin"), hash);
    const auto parts = RequestsTo(TakeRequests(), "part.up");
    ASSERT_EQ(parts.size(), 8u);  // six parts, the first tried three times
    EXPECT_EQ(HeaderOf(parts[2], "x-vant-offset"), "0");
}

// A large file through the chunked session with the service's default part size.
TEST_F(Upload, LargeFileArrivesExact) {
    std::string hash;
    ASSERT_EQ(Put("/large.bin", kLargeSize, &hash, 5), 0u);
    EXPECT_EQ(StoredHash("/large.bin"), hash);
    const std::vector<json> requests = TakeRequests();
    ExpectNoRejected(requests);
    EXPECT_EQ(RequestsTo(requests, "part.up").size(), 6u);
}

// The form post: the multipart framing adds a head and a 48-byte tail to the content length.
TEST_F(Upload, FormPostFramingAndChangeLog) {
    ASSERT_TRUE(service_.Settings(
        {{"uploadMethods", {{{"minSize", 0}, {"method", "putformupload"}}}}, {"changeLog", true}}));
    constexpr unsigned long long kSize = 200001;
    const std::string path = "/form/report.txt";
    ASSERT_TRUE(service_.Act("ann", "mkdir", "/form").value("ok", false));
    std::string hash;
    ASSERT_EQ(Put(path, kSize, &hash, 6), 0u);
    EXPECT_EQ(StoredHash(path), hash);

    const std::vector<json> requests = TakeRequests();
    ExpectNoRejected(requests);
    const auto uploads = RequestsTo(requests, "/upload/");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].value("method", ""), "POST");
    const std::string head = std::string(kFormBoundary) +
                             "\r\nContent-Disposition: form-data; name=\"file1\"; "
                             "filename=\"report.txt\"\r\nContent-Type: text/plain\r\n\r\n";
    EXPECT_EQ(HeaderOf(uploads[0], "Content-Length"), std::to_string(head.size() + kSize + 48));
    const auto logs = RequestsTo(requests, "/changelog/");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].value("method", ""), "POST");
}

// The service already holds the content: no bytes are sent, the change log and the reports are.
TEST_F(Upload, SameContentSendsNothing) {
    ASSERT_TRUE(service_.PutFile("ann", "/same.txt", "old content"));
    ASSERT_TRUE(
        service_.Settings({{"uploadMethods", {{{"minSize", 0}, {"method", "sameetagcopydone"}}}},
                           {"changeLog", true}}));
    TakeRequests();
    ASSERT_EQ(Put("/same.txt", 1000), 0u);
    const std::vector<json> requests = TakeRequests();
    ExpectNoRejected(requests);
    EXPECT_TRUE(RequestsTo(requests, "/upload/").empty());
    EXPECT_EQ(RequestsTo(requests, "/changelog/").size(), 1u);
    EXPECT_EQ(RequestsTo(requests, "reportchange").size(), 1u);
    EXPECT_EQ(RequestsTo(requests, "firechangenotification").size(), 1u);
    EXPECT_EQ(service_.FileContent("ann", "/same.txt").value_or(""), "old content");
}

// Refusals keep their meaning: a lock held elsewhere, denied access on the session or on the
// upload itself, an operation the service does not allow.
TEST_F(Upload, RefusalsMapToTheirCodes) {
    struct Case {
        const char* prefix;
        int status;
        const char* reason;
        unsigned int expected;
    };
    const Case cases[] = {
        {"/namespace/n.svc/jsonsession", 200, "File is locked by bob", vt_err::kFileIsLocked},
        {"/namespace/n.svc/jsonsession", 200, "ACCESS_DENIED", vt_err::kAccessDenied},
        {"/namespace/n.svc/jsonsession", 200, "OPERATION_NOT_ALLOWED", 0xdead0041},
        {"/upload/", 403, "INJECTED_FAULT", vt_err::kAccessDenied},
        {"/upload/", 500, "INJECTED_FAULT", vt_err::kGeneric},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " " + c.reason);
        ASSERT_TRUE(
            service_.Fault(c.prefix, "status", 1, {{"status", c.status}, {"reason", c.reason}}));
        EXPECT_EQ(Put("/refused.txt", 70000), c.expected);
        EXPECT_FALSE(service_.FileContent("ann", "/refused.txt"));
    }
    // The access check of the service itself, for one file.
    ASSERT_TRUE(service_.Call("POST", "deny", {{"user", "ann"}, {"path", "/denied.txt"}})
                    .value("ok", false));
    EXPECT_EQ(Put("/denied.txt", 10), vt_err::kAccessDenied);
    EXPECT_TRUE(catalogue_.Cleared().empty());
}

// An upload cut off by a dropped connection or a 500 fails, leaves nothing behind, and the next
// attempt arrives once and complete.
TEST_F(Upload, InterruptedUploadFailsThenRetryArrivesComplete) {
    for (const char* kind : {"drop", "status"}) {
        SCOPED_TRACE(kind);
        const std::string path = std::string("/retry-") + kind + ".bin";
        ASSERT_TRUE(service_.Fault("/upload/", kind, 1, {{"status", 500}}));
        EXPECT_NE(Put(path, 3 * kMiB, nullptr, 7), 0u);
        EXPECT_FALSE(service_.FileContent("ann", path));
        EXPECT_TRUE(catalogue_.Cleared().empty());

        std::string hash;
        ASSERT_EQ(Put(path, 3 * kMiB, &hash, 7), 0u);
        EXPECT_EQ(StoredHash(path), hash);
        EXPECT_EQ(RequestsTo(TakeRequests(), "/upload/").size(), 2u);
        EXPECT_EQ(service_.Stat("ann", path).value("size", 0ull), 3 * kMiB);
        EXPECT_EQ(catalogue_.Cleared(), std::vector<std::string>{path + "=0"});
        catalogue_.Reset();
    }
}

// A file whose position cannot be set fails the chunked upload (and its fallback) instead of
// completing an empty session.
TEST_F(Upload, FailedSeekFailsTheUpload) {
    const std::string fifo = home_ / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR);  // keeps the reader's open from blocking
    ASSERT_GE(writer, 0);
    FilePtr file = OpenRead(fifo);
    ASSERT_TRUE(file);
    EXPECT_NE(
        client_->PutFile("/seek.bin", file.get(), 21 * kMiB, 0, kTimeOut, nullptr, nullptr, 0), 0u);
    close(writer);
    const std::vector<json> requests = TakeRequests();
    EXPECT_TRUE(RequestsTo(requests, "enduploadsession").empty());
    EXPECT_FALSE(service_.FileContent("ann", "/seek.bin"));
    EXPECT_TRUE(catalogue_.Cleared().empty());
}

// Two uploads of one path at once: the later one waits for the earlier, so its content is the
// one that stays, and the Uploading mark is cleared once, by the last.
TEST_F(Upload, UploadsOfOnePathRunInOrder) {
    // Holds the first upload's session request so that the second arrives meanwhile.
    ASSERT_TRUE(service_.Fault("/namespace/n.svc/jsonsession", "delay", 1, {{"delayMs", 1500}}));
    std::string firstHash;
    std::string secondHash;
    const std::string firstFile = home_ / "first.bin";
    const std::string secondFile = home_ / "second.bin";
    firstHash = WritePattern(firstFile, 2 * kMiB, 8);
    secondHash = WritePattern(secondFile, 100, 9);
    FilePtr first = OpenRead(firstFile);
    FilePtr second = OpenRead(secondFile);
    unsigned int firstRc = 1;
    std::thread older([&] {
        firstRc =
            client_->PutFile("/Order.txt", first.get(), 2 * kMiB, 0, kTimeOut, nullptr, nullptr, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const unsigned int secondRc =
        client_->PutFile("/order.TXT", second.get(), 100, 0, kTimeOut, nullptr, nullptr, 0);
    older.join();
    EXPECT_EQ(firstRc, 0u);
    EXPECT_EQ(secondRc, 0u);
    EXPECT_EQ(StoredHash("/order.txt"), secondHash);
    EXPECT_EQ(catalogue_.Cleared(), std::vector<std::string>{"/order.TXT=0"});

    // Sessions and uploads alternate: the second session opens after the first upload.
    std::vector<std::string> order;
    for (const auto& r : TakeRequests()) {
        const std::string p = r.value("path", "");
        if (p.find("jsonsession") != std::string::npos) order.push_back("session");
        if (p.find("/upload/") != std::string::npos) order.push_back("upload");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"session", "upload", "session", "upload"}));
}

// An upload of the path still queued with the scheduler keeps the Uploading mark.
TEST_F(Upload, QueuedUploadKeepsTheUploadingMark) {
    VTUploadHooks hooks{};
    hooks.hasQueuedUpload = [](const char* path) { return strcmp(path, "/queued.txt") == 0; };
    VTCloud_SetUploadHooks(&hooks);
    ASSERT_EQ(Put("/queued.txt", 10), 0u);
    ASSERT_EQ(Put("/alone.txt", 10), 0u);
    EXPECT_EQ(catalogue_.Cleared(), std::vector<std::string>{"/alone.txt=0"});
}

// The limiter is asked before every piece and only its grant is sent; progress follows.
TEST_F(Upload, LimiterGrantsBoundEachPiece) {
    static std::atomic<unsigned long> asked{0};
    static std::atomic<unsigned long> maxWanted{0};
    asked = 0;
    maxWanted = 0;
    VTUploadHooks hooks{};
    hooks.acquireUploadToken = [](unsigned long wanted) -> unsigned long {
        ++asked;
        if (wanted > maxWanted) maxWanted = wanted;
        return 1000;  // less than any piece asks for
    };
    VTCloud_SetUploadHooks(&hooks);
    std::string hash;
    ASSERT_EQ(Put("/limited.bin", 100000, &hash, 10), 0u);
    EXPECT_EQ(StoredHash("/limited.bin"), hash);
    EXPECT_EQ(asked.load(), 100u);
    EXPECT_EQ(maxWanted.load(), 65536u);
}

// ---- Session answers the dev service never gives -----------------------------------------

class ScriptedSession : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        VTSystemInfo_Initialize("tester");
        VTSettings_Initialize();
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
        WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 0);
        server_->Put("/ns/jsonsession/altpath",
                     [this](const httplib::Request&, httplib::Response& res) {
                         std::lock_guard<std::mutex> guard(lock_);
                         res.set_content(answer_, "application/json");
                     });
        server_->Put("/store/file", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> guard(lock_);
            for (const char* h : {"x-vant-token", "x-vant-storeconfig", "x-vant-sig", "Host"}) {
                seen_[h] = req.get_header_value(h);
            }
            uploads_.push_back(req.body);
            res.status = 201;
        });
        server_->Post("/ns/reportchange", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"Success\":true}", "application/json");
        });
        server_->Post("/ns/firechangenotification",
                      [](const httplib::Request&, httplib::Response& res) {
                          res.set_content("{\"Success\":true}", "application/json");
                      });
        server_.Start();
        client_ = std::make_unique<ZOZEvizo>();
        client_->m_NSHost = "127.0.0.1";
        client_->m_NSPort = static_cast<unsigned long>(server_.port());
        client_->m_BasePath = "/ns/";
        client_->m_Token = "token";
        VTCloud_SetCatalogueSink(&catalogue_);
        local_ = home_ / "data.bin";
        std::ofstream(local_) << "scripted content";
    }
    void TearDown() override { VTCloud_SetCatalogueSink(nullptr); }

    unsigned int PutWith(const std::string& answer) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            answer_ = answer;
            uploads_.clear();
        }
        FilePtr file = OpenRead(local_);
        return client_->PutFile("/doc.txt", file.get(), 16, 0, kTimeOut, nullptr, nullptr, 0);
    }
    size_t Uploads() {
        std::lock_guard<std::mutex> guard(lock_);
        return uploads_.size();
    }
    std::string StoreUrl() const {
        return "http%3A%2F%2F127.0.0.1%3A" + std::to_string(server_.port()) + "%2Fstore%2Ffile";
    }

    vt::test::TempDir home_;
    vt::test::HttplibServer server_;
    std::unique_ptr<ZOZEvizo> client_;
    UploadingRecorder catalogue_;
    std::string local_;
    std::mutex lock_;
    std::string answer_;
    std::vector<std::string> uploads_;
    std::map<std::string, std::string> seen_;  // headers of the last upload
};

// Only a session that says the service already holds the content may succeed without sending
// it; a session without a usable upload address is a failed upload.
TEST_F(ScriptedSession, NoTransferIsNoSuccessUnlessTheContentIsThere) {
    const std::string para = R"("Para":[{"name":"x-vant-token","value":"t"}])";
    struct Case {
        std::string answer;
        unsigned int expected;
        size_t uploads;
    };
    const Case cases[] = {
        {"{\"Success\":true,\"Url\":\"" + StoreUrl() + "\"," + para + "}", 0, 1},
        {"{\"Success\":true,\"Url\":\"\"," + para + "}", vt_err::kGeneric, 0},
        {"{\"Success\":true,\"Url\":\"null\"," + para + "}", vt_err::kGeneric, 0},
        {"{\"Success\":true,\"Url\":\"ftp%3A%2F%2F127.0.0.1%2Fx\"," + para + "}", vt_err::kGeneric,
         0},
        {"{\"Success\":true,\"Url\":\"http%3A%2F%2F127.0.0.1\"," + para + "}", vt_err::kGeneric, 0},
        {"{\"Success\":true}", vt_err::kGeneric, 0},
        // S3 multi-part: a storage that answers the initiation without an upload id fails the
        // upload (the empty initiation is the one request it got).
        {"{\"Success\":true,\"NextStep\":\"s3multipart\",\"Url\":\"" + StoreUrl() + "\"," + para +
             "}",
         vt_err::kGeneric, 1},
        {"{\"Success\":true,\"NextStep\":\"sameetagcopydone\",\"Url\":\"" + StoreUrl() + "\"," +
             para + "}",
         0, 0},
        {"{\"Success\":true,\"NextStep\":\"sameetagcopydone\"}", 0, 0},
    };
    size_t successes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(PutWith(c.answer), c.expected);
        EXPECT_EQ(Uploads(), c.uploads);
        if (c.expected == 0) ++successes;
    }
    EXPECT_EQ(catalogue_.Cleared().size(), successes);
}

// A session answer's header arrays reach the upload request, decoded.
TEST_F(ScriptedSession, SessionHeadersReachTheUpload) {
    const std::string answer = "{\"Success\":true,\"Url\":\"" + StoreUrl() +
                               R"(","Meta":[{"name":"x-vant-sig","value":"a%2Bb"}],)"
                               R"("Para":[{"name":"x-vant-token","value":"tok%20en"},)"
                               R"({"name":"x-vant-storeconfig","value":"s%3D1"}]})";
    ASSERT_EQ(PutWith(answer), 0u);
    std::lock_guard<std::mutex> guard(lock_);
    ASSERT_EQ(uploads_.size(), 1u);
    EXPECT_EQ(uploads_[0], "scripted content");
    EXPECT_EQ(seen_["x-vant-token"], "tok en");
    EXPECT_EQ(seen_["x-vant-storeconfig"], "s=1");
    EXPECT_EQ(seen_["x-vant-sig"], "a+b");
    // Storage signatures cover "Host" as HTTP names it: with a port that is not the default.
    EXPECT_EQ(seen_["Host"], "127.0.0.1:" + std::to_string(server_.port()));
}

}  // namespace
