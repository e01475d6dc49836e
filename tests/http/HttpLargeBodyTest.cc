// A 1 GiB upload and a 1 GiB download through the streaming connection pass through bounded
// memory: the caller's buffers are streamed, never collected.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "HttpTestServer.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/os/OS.h"

namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kBodySize = 1024 * kMiB;
constexpr size_t kPiece = 4 * kMiB;
constexpr long kPeakRssLimitKiB = 64 * 1024;

// Byte i of the body; both sides can compute it at any offset. Samples of every piece are
// checked, so a lost, repeated or shifted piece shows.
unsigned char BodyByte(size_t i) {
    return static_cast<unsigned char>((i ^ (i >> 13)) * 7);
}
constexpr size_t kSampleStep = 4093;

// First index of a buffer at body offset `offset` that holds a sample.
size_t FirstSample(size_t offset) {
    return (kSampleStep - offset % kSampleStep) % kSampleStep;
}

// Writes the body's sample bytes into a buffer that is otherwise left as it is.
void MarkBody(unsigned char* out, size_t offset, size_t n) {
    for (size_t i = FirstSample(offset); i < n; i += kSampleStep) out[i] = BodyByte(offset + i);
}

// Samples of the piece at `offset` that differ from the body.
size_t CountBad(const unsigned char* data, size_t offset, size_t n) {
    size_t bad = 0;
    for (size_t i = FirstSample(offset); i < n; i += kSampleStep)
        bad += data[i] != BodyByte(offset + i);
    return bad;
}

TEST(HttpLargeBody, GigabyteBothWaysInBoundedMemory) {
    vt::test::HttplibServer server;
    size_t uploadBad = 0, uploadCount = 0;
    server->Put("/upload", [&](const httplib::Request&, httplib::Response& res,
                               const httplib::ContentReader& reader) {
        reader([&](const char* data, size_t n) {
            uploadBad += CountBad(reinterpret_cast<const unsigned char*>(data), uploadCount, n);
            uploadCount += n;
            return true;
        });
        res.set_content(std::to_string(uploadCount), "text/plain");
    });
    server->Get("/download", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(kBodySize, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // One buffer for the whole body keeps the server's own
                                     // memory out of the figure.
                                     static std::vector<unsigned char> piece(kMiB);
                                     size_t n = std::min(length, kMiB);
                                     MarkBody(piece.data(), offset, n);
                                     return sink.write(reinterpret_cast<char*>(piece.data()), n);
                                 });
    });
    server.Start();

    std::vector<unsigned char> piece(kPiece);
    WOSHttpSyncedConnectionInterface* c = WOSHttpCreateHttpSyncedConnectionEx();
    ASSERT_EQ(c->Open("127.0.0.1", server.port(), "PUT", "/upload", 0), 1);
    c->SetContentLength(kBodySize);
    for (size_t sent = 0; sent < kBodySize; sent += kPiece) {
        MarkBody(piece.data(), sent, kPiece);
        ASSERT_EQ(c->Send(piece.data(), kPiece), 1) << sent;
    }
    ASSERT_EQ(c->GetResponse(), 1);
    unsigned long n = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> reply(c->ReadAll(&n), VTMem_Free);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.get()), n), std::to_string(kBodySize));
    EXPECT_EQ(uploadBad, 0u);
    c->Close();

    ASSERT_EQ(c->Open("127.0.0.1", server.port(), "GET", "/download", 0), 1);
    ASSERT_EQ(c->Send(nullptr, 0), 1);
    ASSERT_EQ(c->GetResponse(), 1);
    EXPECT_EQ(c->GetContentLength(), kBodySize);
    size_t total = 0, bad = 0;
    for (;;) {
        unsigned long got = 0;
        ASSERT_EQ(c->Read(piece.data(), kPiece, &got), 1);
        if (got == 0) break;
        bad += CountBad(piece.data(), total, got);
        total += got;
    }
    EXPECT_EQ(total, kBodySize);
    EXPECT_EQ(bad, 0u);
    WOSHttpDestroyHttpSyncedConnection(c);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(usage.ru_maxrss, kPeakRssLimitKiB) << "peak RSS in KiB";
    RecordProperty("peak_rss_kib", static_cast<int>(usage.ru_maxrss));
}

}  // namespace
