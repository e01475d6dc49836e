// Large uploads through the storage back-ends: S3 multi-part against an S3-compatible peer that
// checks SigV4 presigned URLs, Azure blocks against the Azure Blob emulator that checks SAS
// signatures (both signed per part by the dev service), Swift large objects and the file server
// against the dev service itself. Small parts keep the data small; the full-size runs are in
// bench/cloud.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstring>
#include <thread>

#include "DevServiceFixture.h"
#include "UploadTestSupport.h"
#include "core/cloud/CloudHooks.h"
#include "support/StoragePeers.h"

namespace {

constexpr unsigned long long kKiB = 1024;
constexpr unsigned long long kPart = 64 * kKiB;
// Small enough that a halved part is still above it.
constexpr unsigned long long kMinPart = 16 * kKiB;
constexpr unsigned int kAccessDenied = 0xdead0044;
constexpr unsigned int kBadStatus = 0xdead0097;
constexpr const char* kSyncArea = "43811DCD-8C5A-4EF9-B903-2EEA9CE88487";

struct Backend {
    const char* method;  // the service's upload method
    const char* peer;    // "s3", "azure" or "" (the dev service itself)
};
const Backend kS3{"s3multipart", "s3"};
const Backend kAzure{"azuremultipart", "azure"};
const Backend kSwift{"swiftmultipart", ""};
const Backend kFileServer{"filesvrmultipart", ""};

std::string Escape(const std::string& s) {
    return vt::test::DevCloud::Escape(s);
}

class Backends : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        SignIn();
        // Every test file counts as large and goes in parts of kPart bytes.
        client_->m_ChunkSize = kMinPart;
        client_->m_PartSize = kPart;
        VTCloud_SetMinimumPartSize(kMinPart);
        TakeRequests();
    }
    void TearDown() override {
        VTCloud_SetMinimumPartSize(0);
        VTCloud_SetUploadHooks(nullptr);
        ServiceTest::TearDown();
    }

    // Starts the back-end's peer (when it has one) and has the service use it for every file.
    void Use(const Backend& b) {
        backend_ = b;
        json storage = json::object();
        if (std::string(b.peer) == "s3" || std::string(b.peer) == "azure") {
            peer_ = std::make_unique<vt::test::StoragePeer>(std::string(b.peer) == "s3"
                                                                ? vt::test::StoragePeer::kS3
                                                                : vt::test::StoragePeer::kAzure);
            ASSERT_TRUE(peer_->ok()) << peer_->error();
            storage = peer_->StorageConfig();
        }
        ASSERT_TRUE(service_.Settings(
            {{"uploadMethods", {{{"minSize", 0}, {"method", b.method}}}},
             {"storage", storage},
             {"clientChunkSize", kMinPart}}));
    }

    unsigned int Put(const std::string& path, unsigned long long size, std::string* hash,
                     unsigned seed = 1) {
        // The service takes uploads only into folders that exist.
        for (size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            service_.Act("ann", "mkdir", path.substr(0, slash));
        }
        const std::string local = home_ / ("src-" + std::to_string(seed) + ".bin");
        const std::string h = WritePattern(local, size, seed);
        if (hash) *hash = h;
        FilePtr file = OpenRead(local);
        EXPECT_TRUE(file);
        return client_->PutFile(path.c_str(), file.get(), size, 0, kTimeOut, nullptr, nullptr, 0);
    }
    std::string StoredHash(const std::string& path) {
        auto content = service_.FileContent("ann", path);
        return content ? Sha256(*content) : "<absent>";
    }
    // The object on the peer: {"exists", "size", "sha256"}.
    json PeerObject(const std::string& path, const char* op = "peerobject") {
        return service_.Call("GET", std::string(op) + "?user=ann&path=" + Escape(path) +
                                        "&backend=" + backend_.peer);
    }
    // Multi-part uploads the S3 peer still holds open (with their parts), in its data folder.
    size_t OpenS3Uploads() const {
        const std::filesystem::path uploads =
            std::filesystem::path(peer_->dataDir()) / "vantrell" / "._S3rver_uploads";
        std::error_code ec;
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(uploads, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            ++n;
        }
        return n;
    }
    void SpoilSignatures(const char* step, int count) {
        ASSERT_TRUE(service_.Call("POST", "storagefault", {{"step", step}, {"count", count}})
                        .value("ok", false));
    }
    static std::vector<json> With(const std::vector<json>& all, const char* header,
                                  const std::string& value) {
        std::vector<json> out;
        for (const auto& r : all) {
            if (HeaderOf(r, header) == value) out.push_back(r);
        }
        return out;
    }
    static std::vector<json> ToPath(const std::vector<json>& all, const std::string& part) {
        std::vector<json> out;
        for (const auto& r : all) {
            if (r.value("path", "").find(part) != std::string::npos) out.push_back(r);
        }
        return out;
    }
    static void ExpectNoRejected(const std::vector<json>& requests) {
        for (const auto& r : requests) {
            EXPECT_EQ(r.value("rejected", ""), "")
                << r.value("method", "") << " " << r.value("target", "");
        }
    }
    // Lengths of the parts as the client asked the service to sign them (S3, Azure) or sent
    // them (Swift objects, file-server parts), in order.
    std::vector<unsigned long long> PartLengths(const std::vector<json>& requests) {
        std::vector<unsigned long long> lengths;
        const std::string method = backend_.method;
        for (const auto& r : requests) {
            if (method == "s3multipart" || method == "azuremultipart") {
                const std::string para = HeaderOf(r, "x-vant-uploadpara");
                if (para == "<absent>" || para.find(';') == std::string::npos) continue;
                const size_t first = para.find(';');
                lengths.push_back(std::stoull(para.substr(first + 1)));
            } else if (method == "swiftmultipart") {
                if (r.value("method", "") != "PUT" ||
                    r.value("path", "").find(std::string("/") + kSyncArea + "/largefile/") ==
                        std::string::npos) {
                    continue;
                }
                lengths.push_back(std::stoull(HeaderOf(r, "Content-Length")));
            } else {
                if (r.value("path", "").find("/filesvr/") == std::string::npos ||
                    HeaderOf(r, "x-vant-offset") == "-1") {
                    continue;
                }
                lengths.push_back(std::stoull(HeaderOf(r, "Content-Length")));
            }
        }
        return lengths;
    }

    Backend backend_{};
    std::unique_ptr<vt::test::StoragePeer> peer_;
};

// ---- Content, per back-end -----------------------------------------------------------------

class BackendContent : public Backends, public ::testing::WithParamInterface<Backend> {};

// One byte over a part boundary, an exact multiple of the part size (no empty part goes out)
// and a file of many parts arrive byte-exact, on the peer and in the service's store.
TEST_P(BackendContent, ArrivesExactInParts) {
    Use(GetParam());
    struct Case {
        unsigned long long size;
        size_t parts;
    };
    const Case cases[] = {{kPart + 1, 2}, {3 * kPart, 3}, {47 * kPart + 123, 48}};
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = "/big/f" + std::to_string(c.size) + ".bin";
        std::string hash;
        ASSERT_EQ(Put(path, c.size, &hash, seed++), 0u);
        if (backend_.peer[0] != '\0') {
            const json object = PeerObject(path);
            EXPECT_TRUE(object.value("exists", false));
            EXPECT_EQ(object.value("sha256", ""), hash);
        }
        EXPECT_EQ(StoredHash(path), hash);

        const std::vector<json> requests = TakeRequests();
        ExpectNoRejected(requests);
        const std::vector<unsigned long long> lengths = PartLengths(requests);
        ASSERT_EQ(lengths.size(), c.parts);
        for (size_t i = 0; i < lengths.size(); ++i) {
            EXPECT_EQ(lengths[i], std::min(kPart, c.size - i * kPart)) << "part " << i + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, BackendContent,
                         ::testing::Values(kS3, kAzure, kSwift, kFileServer),
                         [](const auto& info) {
                             return std::string(info.param.method);
                         });

// A file whose position cannot be set fails the upload at its first part, before any part is
// signed or sent (a pipe that holds a few bytes would otherwise be read from where it stands).
TEST_P(BackendContent, FailedSeekFailsTheUpload) {
    Use(GetParam());
    const std::string fifo = home_ / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "0123456789", 10), 10);
    FilePtr file = OpenRead(fifo);
    ASSERT_TRUE(file);
    EXPECT_EQ(client_->PutFile("/seek.bin", file.get(), 3 * kPart, 0, kTimeOut, nullptr, nullptr,
                               0),
              vt_err::kReadFileFailed);
    close(writer);
    EXPECT_FALSE(service_.FileContent("ann", "/seek.bin"));
    const std::vector<json> requests = TakeRequests();
    EXPECT_TRUE(PartLengths(requests).empty());
    EXPECT_TRUE(With(requests, "x-vant-uploadcap", "versionparts").empty());
    EXPECT_TRUE(With(requests, "x-vant-uploadcap", "s3partcomplete;versionparts").empty());
    EXPECT_TRUE(With(requests, "x-vant-uploadcap", "azure-partcomplete;versionparts").empty());
    EXPECT_TRUE(With(requests, "x-vant-offset", "-1").empty());
    if (backend_.peer[0] != '\0') {
        EXPECT_FALSE(PeerObject("/seek.bin").value("exists", true));
    }
}

// Every piece of every part is charged to the upload limiter before it is read, and the
// progress shown is the whole file's (its own path and size), up to its last byte.
TEST_P(BackendContent, ChargedToTheLimiterWithProgress) {
    Use(GetParam());
    static std::atomic<unsigned long long> granted;
    static std::atomic<unsigned long long> largestPiece;
    static std::mutex shownLock;
    static std::string shownPath;
    static unsigned long long shownTotal = 0;
    static unsigned long long shownDone = 0;
    granted = 0;
    largestPiece = 0;
    VTUploadHooks hooks{};
    hooks.acquireUploadToken = [](unsigned long wanted) -> unsigned long {
        // Grants a little less than asked, as a limiter does near its budget.
        const unsigned long grant = wanted > 1000 ? wanted - 1000 : wanted;
        granted += grant;
        unsigned long long seen = largestPiece;
        while (wanted > seen && !largestPiece.compare_exchange_weak(seen, wanted)) {
        }
        return grant;
    };
    hooks.setCurrentRunningTask = [](const char* path, unsigned long long total,
                                     unsigned long long done) {
        std::lock_guard<std::mutex> guard(shownLock);
        if (path == nullptr) return;
        shownPath = path;
        shownTotal = total;
        shownDone = done;
    };
    VTCloud_SetUploadHooks(&hooks);
    std::string hash;
    const unsigned long long size = 3 * kPart + 11;
    ASSERT_EQ(Put("/limited/file.bin", size, &hash), 0u);
    EXPECT_EQ(StoredHash("/limited/file.bin"), hash);
    EXPECT_EQ(granted.load(), size);
    EXPECT_LE(largestPiece.load(), 65536u);
    std::lock_guard<std::mutex> guard(shownLock);
    EXPECT_EQ(shownPath, "/limited/file.bin");
    EXPECT_EQ(shownTotal, size);
    EXPECT_EQ(shownDone, size);
}

// Part sizes from the settings stay within bounds: 0 (no setting) means the default size, and
// a size below the minimum part size is raised to it instead of sending tiny or empty parts.
TEST_P(BackendContent, PartSizeIsBounded) {
    Use(GetParam());
    VTCloud_SetMinimumPartSize(kPart);
    struct Case {
        unsigned long long setting;
        std::vector<unsigned long long> lengths;
    };
    const Case cases[] = {{0, {2 * kPart + 7}}, {1, {kPart, kPart, 7}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        client_->m_PartSize = c.setting;
        std::string hash;
        ASSERT_EQ(Put("/bounded.bin", 2 * kPart + 7, &hash), 0u);
        EXPECT_EQ(StoredHash("/bounded.bin"), hash);
        EXPECT_EQ(PartLengths(TakeRequests()), c.lengths);
    }
}

// ---- S3 ------------------------------------------------------------------------------------

// A part the peer refuses once is sent again at half its length from the same offset, and the
// part after it is twice that again; the file still arrives exact.
TEST_F(Backends, S3FailedPartIsHalvedThenGrowsBack) {
    Use(kS3);
    SpoilSignatures("part", 1);
    std::string hash;
    ASSERT_EQ(Put("/s3/retry.bin", 3 * kPart, &hash), 0u);
    EXPECT_EQ(PeerObject("/s3/retry.bin").value("sha256", ""), hash);
    EXPECT_EQ(StoredHash("/s3/retry.bin"), hash);
    const std::vector<json> parts =
        With(TakeRequests(), "x-vant-uploadcap", "s3multipart;versionparts");
    std::vector<std::string> paras;
    for (const auto& p : parts) {
        const std::string para = HeaderOf(p, "x-vant-uploadpara");
        paras.push_back(para.substr(0, para.rfind(';')));
    }
    const std::string half = std::to_string(kPart / 2);
    const std::string full = std::to_string(kPart);
    EXPECT_EQ(paras, (std::vector<std::string>{"1;" + full, "1;" + half, "2;" + full,
                                               "3;" + full, "4;" + half}));
}

// A part the peer refuses on every attempt (an expired or wrong signature) fails the upload
// with a bad status, which the scheduler retries (not "access denied", which it gives up on);
// nothing is visible as the file, and the next try stores it whole.
TEST_F(Backends, S3RefusedPartFailsForTheSchedulerToRetry) {
    Use(kS3);
    SpoilSignatures("part", 10);
    std::string hash;
    const unsigned int rc = Put("/s3/refused.bin", 2 * kPart, &hash);
    EXPECT_EQ(rc, kBadStatus);
    EXPECT_NE(rc, kAccessDenied);
    EXPECT_FALSE(PeerObject("/s3/refused.bin").value("exists", true));
    EXPECT_FALSE(service_.FileContent("ann", "/s3/refused.bin"));
    const std::vector<json> requests = TakeRequests();
    EXPECT_EQ(With(requests, "x-vant-uploadcap", "s3multipart;versionparts").size(), 10u);
    // The given-up upload was aborted: the peer holds none of its parts.
    EXPECT_EQ(With(requests, "x-vant-uploadcap", "s3partabort;versionparts").size(), 1u);
    EXPECT_EQ(OpenS3Uploads(), 0u);

    ASSERT_EQ(Put("/s3/refused.bin", 2 * kPart, &hash), 0u);
    EXPECT_EQ(PeerObject("/s3/refused.bin").value("sha256", ""), hash);
    EXPECT_EQ(StoredHash("/s3/refused.bin"), hash);
}

// A completion the peer refuses fails the upload; no object appears until a later try.
TEST_F(Backends, S3FailedCompletionLeavesNothing) {
    Use(kS3);
    SpoilSignatures("complete", 1);
    std::string hash;
    EXPECT_EQ(Put("/s3/complete.bin", 2 * kPart + 1, &hash), kBadStatus);
    EXPECT_FALSE(PeerObject("/s3/complete.bin").value("exists", true));
    EXPECT_FALSE(service_.FileContent("ann", "/s3/complete.bin"));
    // Its three parts do not stay on the storage: the upload was aborted.
    EXPECT_EQ(With(TakeRequests(), "x-vant-uploadcap", "s3partabort;versionparts").size(), 1u);
    EXPECT_EQ(OpenS3Uploads(), 0u);
    ASSERT_EQ(Put("/s3/complete.bin", 2 * kPart + 1, &hash), 0u);
    EXPECT_EQ(StoredHash("/s3/complete.bin"), hash);
    EXPECT_EQ(OpenS3Uploads(), 0u);
}

// An upload stopped half-way (the user paused it, the client is stopping) is aborted as well;
// a completed one sends no abort. The peer listens on a port that is not HTTP's default, and
// checks the signature over "Host", so every step here also shows that the port is sent.
TEST_F(Backends, S3StoppedUploadIsAbortedAndACompletedOneIsNot) {
    Use(kS3);
    std::string hash;
    ASSERT_EQ(Put("/s3/whole.bin", 3 * kPart, &hash), 0u);
    EXPECT_EQ(PeerObject("/s3/whole.bin").value("sha256", ""), hash);
    EXPECT_TRUE(With(TakeRequests(), "x-vant-uploadcap", "s3partabort;versionparts").empty());
    EXPECT_EQ(OpenS3Uploads(), 0u);

    // The stop flag is raised once the first part has been sent.
    static volatile unsigned char stop;
    stop = 0;
    VTUploadHooks hooks{};
    hooks.setCurrentRunningTask = [](const char*, unsigned long long,
                                     unsigned long long done) {
        if (done >= kPart) stop = 1;
    };
    VTCloud_SetUploadHooks(&hooks);
    const std::string local = home_ / "stopped.bin";
    WritePattern(local, 4 * kPart, 7);
    FilePtr file = OpenRead(local);
    ASSERT_TRUE(file);
    EXPECT_NE(client_->PutFile("/s3/stopped.bin", file.get(), 4 * kPart, 0, kTimeOut, &stop,
                               nullptr, 0),
              0u);
    VTCloud_SetUploadHooks(nullptr);
    EXPECT_FALSE(PeerObject("/s3/stopped.bin").value("exists", true));
    EXPECT_EQ(With(TakeRequests(), "x-vant-uploadcap", "s3partabort;versionparts").size(), 1u);
    EXPECT_EQ(OpenS3Uploads(), 0u);
}

// Storage requests name the host with its port when the port is not the scheme's default (the
// file server here is the dev service itself, on a free port).
TEST_F(Backends, StorageRequestsNameTheHostWithItsPort) {
    Use(kFileServer);
    std::string hash;
    ASSERT_EQ(Put("/fs/host.bin", 2 * kPart, &hash), 0u);
    const std::string expected = "127.0.0.1:" + std::to_string(service_.port());
    size_t seen = 0;
    for (const json& r : TakeRequests()) {
        if (r.value("path", "").find("/filesvr/") == std::string::npos) continue;
        EXPECT_EQ(HeaderOf(r, "Host"), expected);
        ++seen;
    }
    EXPECT_EQ(seen, 3u);  // two parts and the end
}

// ---- Azure ---------------------------------------------------------------------------------

// The block id of part 1 is the base64 form of 01 00 00 00 00 00 00 00, as asked of the service
// (URL-encoded) and as the peer stored it; a block refused twice is accepted on its third try.
TEST_F(Backends, AzureBlockIdsAndRetries) {
    EXPECT_EQ(GenBase64UrlEncode(1, false), "AQAAAAAAAAA=");
    EXPECT_EQ(GenBase64UrlEncode(1, true), "AQAAAAAAAAA%3d");
    EXPECT_EQ(GenBase64UrlEncode(0x0102030405060708ULL, false), "CAcGBQQDAgE=");
    Use(kAzure);
    SpoilSignatures("part", 2);
    std::string hash;
    ASSERT_EQ(Put("/az/blocks.bin", 2 * kPart + 5, &hash), 0u);
    EXPECT_EQ(PeerObject("/az/blocks.bin").value("sha256", ""), hash);
    EXPECT_EQ(StoredHash("/az/blocks.bin"), hash);

    const std::vector<json> parts =
        With(TakeRequests(), "x-vant-uploadcap", "azurepart;versionparts");
    ASSERT_EQ(parts.size(), 5u);  // block 1 three times, then blocks 2 and 3
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(HeaderOf(parts[i], "x-vant-uploadpara"),
                  "AQAAAAAAAAA%3d;" + std::to_string(kPart) + ";");
    }
    EXPECT_EQ(HeaderOf(parts[4], "x-vant-uploadpara"), "AwAAAAAAAAA%3d;5;");

    const std::string xml = PeerObject("/az/blocks.bin", "peerblocks").value("xml", "");
    std::vector<std::string> names;
    for (size_t at = xml.find("<Name>"); at != std::string::npos; at = xml.find("<Name>", at)) {
        at += strlen("<Name>");
        names.push_back(xml.substr(at, xml.find('<', at) - at));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"AQAAAAAAAAA=", "AgAAAAAAAAA=", "AwAAAAAAAAA="}));
}

// Blocks refused on every try, and a refused block list, fail the upload with a status the
// scheduler retries; no blob is visible until a later try commits it whole.
TEST_F(Backends, AzureRefusalsLeaveNothing) {
    Use(kAzure);
    std::string hash;
    SpoilSignatures("part", 3);
    EXPECT_EQ(Put("/az/refused.bin", 2 * kPart, &hash), kBadStatus);
    EXPECT_FALSE(PeerObject("/az/refused.bin").value("exists", true));
    SpoilSignatures("complete", 1);
    EXPECT_EQ(Put("/az/refused.bin", 2 * kPart, &hash), kBadStatus);
    EXPECT_FALSE(PeerObject("/az/refused.bin").value("exists", true));
    EXPECT_FALSE(service_.FileContent("ann", "/az/refused.bin"));
    ASSERT_EQ(Put("/az/refused.bin", 2 * kPart, &hash), 0u);
    EXPECT_EQ(PeerObject("/az/refused.bin").value("sha256", ""), hash);
    EXPECT_EQ(StoredHash("/az/refused.bin"), hash);
}

// ---- Swift ---------------------------------------------------------------------------------

// The parts of a file of twelve parts and more are named so that Swift, joining them in name
// order, joins them in part order; the manifest names their common folder.
TEST_F(Backends, SwiftPartsJoinInPartOrder) {
    Use(kSwift);
    std::string hash;
    ASSERT_EQ(Put("/sw/many.bin", 12 * kPart + 9, &hash), 0u);
    EXPECT_EQ(StoredHash("/sw/many.bin"), hash);
    const std::vector<json> requests = TakeRequests();
    ExpectNoRejected(requests);
    const std::vector<json> objects = ToPath(requests, "/largefile/");
    ASSERT_EQ(objects.size(), 13u);
    const std::string folder = std::string("/") + kSyncArea + "/largefile/";
    std::string partFolder;
    for (size_t i = 0; i < objects.size(); ++i) {
        const std::string path = objects[i].value("path", "");
        const size_t leaf = path.rfind('/');
        ASSERT_NE(path.find(folder), std::string::npos) << path;
        // One folder ("counter/tick") for all parts of the upload.
        if (i == 0) partFolder = path.substr(0, leaf);
        EXPECT_EQ(path.substr(0, leaf), partFolder);
        char want[32];
        snprintf(want, sizeof want, "%05zu", i + 1);
        EXPECT_EQ(path.substr(leaf + 1), want);
    }
    const std::vector<json> manifests = ToPath(requests, "/sw/many.bin");
    ASSERT_FALSE(manifests.empty());
    const std::string manifest = HeaderOf(manifests.back(), "X-Object-Manifest");
    EXPECT_EQ(manifest.rfind("vantrell/43811DCD-8C5A-4EF9-B903-2EEA9CE88487/largefile/", 0), 0u)
        << manifest;
    EXPECT_EQ(manifest.back(), '/');
}

// Two uploads at once keep their parts in folders of their own: both arrive exact.
TEST_F(Backends, SwiftConcurrentUploadsKeepTheirParts) {
    Use(kSwift);
    const std::string a = home_ / "a.bin";
    const std::string b = home_ / "b.bin";
    const std::string hashA = WritePattern(a, 5 * kPart + 1, 21);
    const std::string hashB = WritePattern(b, 5 * kPart + 1, 22);
    ASSERT_TRUE(service_.Act("ann", "mkdir", "/sw").value("ok", false));
    std::atomic<unsigned int> rcA{1}, rcB{1};
    auto put = [&](const std::string& local, const char* path, std::atomic<unsigned int>* rc) {
        FilePtr file = OpenRead(local);
        *rc = client_->PutFile(path, file.get(), 5 * kPart + 1, 0, kTimeOut, nullptr, nullptr, 0);
    };
    std::thread ta(put, a, "/sw/a.bin", &rcA);
    std::thread tb(put, b, "/sw/b.bin", &rcB);
    ta.join();
    tb.join();
    ASSERT_EQ(rcA.load(), 0u);
    ASSERT_EQ(rcB.load(), 0u);
    EXPECT_EQ(StoredHash("/sw/a.bin"), hashA);
    EXPECT_EQ(StoredHash("/sw/b.bin"), hashB);
}

// With attached storage the parts live under the file's own top folder.
TEST_F(Backends, SwiftAttachedStorageKeepsPartsUnderTheTopFolder) {
    Use(kSwift);
    ASSERT_TRUE(service_.Settings({{"storage", {{"swiftAttachedStorage", true}}}}));
    std::string hash;
    ASSERT_EQ(Put("/Disk/docs/att.bin", 2 * kPart + 3, &hash), 0u);
    EXPECT_EQ(StoredHash("/Disk/docs/att.bin"), hash);
    const std::vector<json> objects = ToPath(TakeRequests(), "/largefile/");
    ASSERT_EQ(objects.size(), 3u);
    for (const auto& o : objects) {
        EXPECT_NE(o.value("path", "").find(std::string("/Disk/") + kSyncArea + "/largefile/"),
                  std::string::npos)
            << o.value("path", "");
    }
}

// A manifest the store refuses fails the upload and has the part folder removed: at once when
// the client runs alone, through a "DELETEFOLDER" task when the scheduler is there.
TEST_F(Backends, SwiftFailedCompletionRemovesThePartFolder) {
    Use(kSwift);
    ASSERT_TRUE(service_.Call("POST", "storagefault", {{"step", "manifest"}, {"count", 1}})
                    .value("ok", false));
    std::string hash;
    EXPECT_EQ(Put("/sw/fail.bin", 2 * kPart, &hash), kBadStatus);
    EXPECT_FALSE(service_.FileContent("ann", "/sw/fail.bin"));
    std::vector<json> objects = ToPath(TakeRequests(), "/largefile/");
    ASSERT_EQ(objects.size(), 2u);
    std::string folder = objects[0].value("path", "");
    folder = folder.substr(folder.find("/" + std::string(kSyncArea)));
    folder.resize(folder.rfind('/'));
    EXPECT_FALSE(service_.Stat("ann", folder).value("ok", true)) << folder;
    EXPECT_TRUE(service_.Stat("ann", "/" + std::string(kSyncArea) + "/largefile").value("ok", false));

    static std::mutex queuedLock;
    static std::vector<std::string> queued;
    VTUploadHooks hooks{};
    hooks.addDefaultTask = [](const char* type, const char* para1) {
        std::lock_guard<std::mutex> guard(queuedLock);
        queued.push_back(std::string(type) + " " + para1);
        return 1;
    };
    VTCloud_SetUploadHooks(&hooks);
    ASSERT_TRUE(service_.Call("POST", "storagefault", {{"step", "manifest"}, {"count", 1}})
                    .value("ok", false));
    EXPECT_EQ(Put("/sw/fail.bin", 2 * kPart, &hash), kBadStatus);
    objects = ToPath(TakeRequests(), "/largefile/");
    ASSERT_EQ(objects.size(), 2u);
    folder = objects[0].value("path", "");
    folder = folder.substr(folder.find("/" + std::string(kSyncArea)));
    folder.resize(folder.rfind('/'));
    std::lock_guard<std::mutex> guard(queuedLock);
    EXPECT_EQ(queued, (std::vector<std::string>{"DELETEFOLDER " + folder}));
}

}  // namespace
