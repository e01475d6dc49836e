/*
 * Exercises the streaming HTTP connection and the whole-message command against a local httplib
 * server and a raw socket server that writes hand-made responses. The fixture registers routes for
 * fixed-length, empty, chunked, 4 MiB, upload-echo and method-echo bodies before starting its
 * server. The calls go Open, headers and SetContentLength, Send (an empty Send starts the
 * request), GetResponse, then Read or ReadAll; failure tests check that each later step returns 0
 * once the connection has failed. TLS tests make certificates with the openssl command and name an
 * extra CA file through an environment variable, and the last test checks the content key stream
 * against one computed with OpenSSL's EVP functions.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HttpTestServer.h"
#include "core/http/WOSHttpSyncedCmd.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/os/OS.h"
#include "support/TempDir.h"

namespace {

using vt::test::HttplibServer;
using vt::test::RawServer;

// Connections and commands are released through the library's own destroy functions, not delete.
struct ConnDeleter {
    void operator()(WOSHttpSyncedConnection* c) const { WOSHttpDestroyHttpSyncedConnection(c); }
};
using ConnPtr = std::unique_ptr<WOSHttpSyncedConnection, ConnDeleter>;
struct CmdDeleter {
    void operator()(WOSHttpSyncedConnectionInterface* c) const { WOSHttpDestroyHttpSyncedCmd(c); }
};
using CmdPtr = std::unique_ptr<WOSHttpSyncedConnectionInterface, CmdDeleter>;
// Buffers from ReadAll, and header values copied by the command, are released with VTMem_Free.
struct MemFree {
    void operator()(void* p) const { VTMem_Free(p); }
};

// Long enough that a wait which should end at once would make the test time out instead.
constexpr int kNeverMs = 600000;

// i * 131 alone repeats every 256 bytes; adding i >> 11 changes the sequence every 2048 bytes, so
// a piece delivered twice or in the wrong place shows as a mismatch, and the seed gives each route
// different data.
std::string Pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 11)) & 0xFF);
    return s;
}

// TLS uses localhost so the certificate's DNS name can match; the fourth limit, which the timeout
// test shows bounds the wait for a response, is set so high that only a failure ends a wait.
ConnPtr OpenConn(int port, const char* method, const char* path, bool ssl = false) {
    ConnPtr c(static_cast<WOSHttpSyncedConnection*>(WOSHttpCreateHttpSyncedConnectionEx()));
    EXPECT_EQ(c->Open(ssl ? "localhost" : "127.0.0.1", port, method, path, ssl ? 1 : 0), 1);
    c->SetTimeOut(0, 0, 0, kNeverMs);
    return c;
}

// ok tells a null result from an empty string; ReadAll returns null for an empty body, so ok is
// false then too.
std::string ReadAllText(WOSHttpSyncedConnectionInterface* c, bool* ok) {
    unsigned long n = 0;
    std::unique_ptr<unsigned char, MemFree> body(c->ReadAll(&n));
    *ok = body != nullptr;
    return body ? std::string(reinterpret_cast<char*>(body.get()), n) : std::string();
}

class HttpConnection : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler echoes X-Caller and reports whether Accept-Encoding reached the server.
        server_->Get("/fixed", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Echo", req.get_header_value("X-Caller"));
            res.set_header("X-Had-Accept-Encoding", req.has_header("Accept-Encoding") ? "1" : "0");
            res.set_header("X-Name", "e\xCC\x81");  // decomposed é
            res.set_content(Pattern(100000), "application/octet-stream");
        });
        server_->Get("/empty", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "text/plain");
        });
        // The provider is called with the bytes sent so far; it writes 1000 bytes each time until
        // 50000, then ends the body.
        server_->Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain",
                                             [](size_t offset, httplib::DataSink& sink) {
                                                 constexpr size_t kPiece = 1000, kTotal = 50000;
                                                 std::string all = Pattern(kTotal, 2);
                                                 if (offset < kTotal) {
                                                     sink.write(all.data() + offset, kPiece);
                                                 } else {
                                                     sink.done();
                                                 }
                                                 return true;
                                             });
        });
        server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(Pattern(4 << 20, 3), "application/octet-stream");
        });
        // The reader form streams the upload in; the response echoes the body and the
        // Content-Length the server received.
        server_->Put("/upload", [](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
            std::string got;
            reader([&](const char* data, size_t n) {
                got.append(data, n);
                return true;
            });
            res.set_header("X-Length-Header", req.get_header_value("Content-Length"));
            res.set_content(got, "application/octet-stream");
        });
        server_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Method", req.method);
            res.set_content(req.body, "text/plain");
        });
        server_->Delete("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 204;
            res.set_header("X-Method", req.method);
        });
        server_.Start();
    }

    HttplibServer server_;
};

TEST_F(HttpConnection, ContentLengthResponseAndHeaders) {
    ConnPtr c = OpenConn(server_.port(), "GET", "/fixed");
    EXPECT_EQ(c->SetRequestHdr("X-Caller", "abc"), 1);
    // A caller's Accept-Encoding is not passed on: the server reports 0, so the body never comes
    // back compressed.
    EXPECT_EQ(c->SetRequestHdr("Accept-Encoding", "gzip"), 1);
    ASSERT_EQ(c->Send(nullptr, 0), 1);
    ASSERT_EQ(c->GetResponse(), 1);
    EXPECT_EQ(c->GetStatusCode(), 200);
    EXPECT_EQ(c->GetContentLength(), 100000u);
    EXPECT_EQ(c->GetBodyMode(), WOSHttpSyncedConnection::kBodyByLength);
    // Header names match without regard to case.
    EXPECT_STREQ(c->GetRespHdrValue("x-echo"), "abc");
    EXPECT_STREQ(c->GetRespHdrValue("X-Had-Accept-Encoding"), "0");
    // The decomposed form sent by the server comes back composed.
    EXPECT_STREQ(c->GetRespHdrValue("X-Name"), "\xC3\xA9");
    EXPECT_EQ(c->GetRespHdrValue("X-Missing"), nullptr);
    bool ok = false;
    EXPECT_EQ(ReadAllText(c.get(), &ok), Pattern(100000));
    EXPECT_TRUE(ok);
}

TEST_F(HttpConnection, HeaderLookupsBeyondTheTableSizeStayValid) {
    ConnPtr c = OpenConn(server_.port(), "GET", "/fixed");
    c->SetRequestHdr("X-Caller", "value");
    ASSERT_EQ(c->Send(nullptr, 0), 1);
    ASSERT_EQ(c->GetResponse(), 1);
    std::vector<const char*> seen;
    // The pointers are compared only after all thousand lookups, so later lookups must not
    // invalidate earlier results.
    for (int i = 0; i < 1000; i++) seen.push_back(c->GetRespHdrValue("X-Echo"));
    for (const char* v : seen) EXPECT_STREQ(v, "value");
}

TEST_F(HttpConnection, EmptyAndChunkedBodies) {
    ConnPtr c = OpenConn(server_.port(), "GET", "/empty");
    ASSERT_EQ(c->Send(nullptr, 0), 1);
    ASSERT_EQ(c->GetResponse(), 1);
    unsigned long n = 99;
    // An empty body gives null and a length of zero, not an empty buffer.
    EXPECT_EQ(c->ReadAll(&n), nullptr);
    EXPECT_EQ(n, 0u);

    // Reassigning destroys the previous connection first.
    c = OpenConn(server_.port(), "GET", "/chunked");
    ASSERT_EQ(c->Send(nullptr, 0), 1);
    ASSERT_EQ(c->GetResponse(), 1);
    EXPECT_EQ(c->GetBodyMode(), WOSHttpSyncedConnection::kBodyChunked);
    bool ok = false;
    EXPECT_EQ(ReadAllText(c.get(), &ok), Pattern(50000, 2));
    EXPECT_TRUE(ok);
}

TEST_F(HttpConnection, SlowReaderGetsEveryByte) {
    ConnPtr c = OpenConn(server_.port(), "GET", "/big");
    ASSERT_EQ(c->Send(nullptr, 0), 1);
    ASSERT_EQ(c->GetResponse(), 1);
    std::string got;
    unsigned char piece[777];
    // 777 does not divide 4 MiB, so piece edges fall at shifting offsets, and the occasional pause
    // lets data pile up while the reader lags; a Read that succeeds with zero bytes marks the end
    // of the body.
    for (int i = 0;; i++) {
        unsigned long n = 0;
        ASSERT_EQ(c->Read(piece, sizeof piece, &n), 1);
        if (n == 0) break;
        got.append(reinterpret_cast<char*>(piece), n);
        if (i % 512 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(got.size(), 4u << 20);
    EXPECT_TRUE(got == Pattern(4 << 20, 3));
}

TEST_F(HttpConnection, UploadInPiecesOfAnySize) {
    const std::string body = Pattern(3 << 20, 4);
    ConnPtr c = OpenConn(server_.port(), "PUT", "/upload");
    c->SetContentLength(body.size());
    const size_t pieces[] = {1, 4095, 65536, 1 << 20, 7};
    size_t sent = 0;
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(body.data()));
    // The empty Send starts the request; the pieces then cycle from 1 byte to 1 MiB, and in the
    // third cycle the 1 MiB piece is clipped to the 839666 bytes left.
    ASSERT_EQ(c->Send(nullptr, 0), 1);
    for (size_t i = 0; sent < body.size(); i++) {
        size_t n = std::min(pieces[i % std::size(pieces)], body.size() - sent);
        ASSERT_EQ(c->Send(data + sent, n), 1) << "at " << sent;
        sent += n;
    }
    // Nothing past the declared length is taken.
    EXPECT_EQ(c->Send(data, 1), 0);
    ASSERT_EQ(c->GetResponse(), 1);
    EXPECT_EQ(c->GetStatusCode(), 200);
    // The server saw exactly the declared length.
    EXPECT_STREQ(c->GetRespHdrValue("X-Length-Header"), std::to_string(body.size()).c_str());
    bool ok = false;
    EXPECT_TRUE(ReadAllText(c.get(), &ok) == body);
    EXPECT_TRUE(ok);
}

TEST_F(HttpConnection, MethodsAndSmallBodies) {
    ConnPtr c = OpenConn(server_.port(), "POST", "/echo");
    std::string body = "<request>x</request>";
    c->SetContentLength(body.size());
    c->SetRequestHdr("Content-Type", "text/xml");
    // With a declared length the body can go in the first Send, with no empty Send before it.
    ASSERT_EQ(c->Send(reinterpret_cast<unsigned char*>(body.data()), body.size()), 1);
    ASSERT_EQ(c->GetResponse(), 1);
    EXPECT_STREQ(c->GetRespHdrValue("X-Method"), "POST");
    bool ok = false;
    EXPECT_EQ(ReadAllText(c.get(), &ok), body);

    c = OpenConn(server_.port(), "DELETE", "/echo");
    // DELETE declares zero and sends nothing; the 204 answer carries no body.
    c->SetContentLength(0);
    ASSERT_EQ(c->Send(nullptr, 0), 1);
    ASSERT_EQ(c->GetResponse(), 1);
    EXPECT_EQ(c->GetStatusCode(), 204);
    EXPECT_STREQ(c->GetRespHdrValue("X-Method"), "DELETE");

    // A body without a declared length has nowhere to go.
    c = OpenConn(server_.port(), "POST", "/echo");
    EXPECT_EQ(c->Send(reinterpret_cast<unsigned char*>(body.data()), body.size()), 0);
}

TEST_F(HttpConnection, CloseInTheMiddleOfABody) {
    ConnPtr c = OpenConn(server_.port(), "GET", "/big");
    ASSERT_EQ(c->Send(nullptr, 0), 1);
    ASSERT_EQ(c->GetResponse(), 1);
    unsigned char piece[100];
    unsigned long n = 0;
    ASSERT_EQ(c->Read(piece, sizeof piece, &n), 1);
    // Closing mid-body, and below destroying a connection whose 4 MiB body is unread, must end
    // without hanging.
    c->Close();
    // And a connection destroyed while its transfer still runs.
    ConnPtr d = OpenConn(server_.port(), "GET", "/big");
    ASSERT_EQ(d->Send(nullptr, 0), 1);
    ASSERT_EQ(d->GetResponse(), 1);
}

TEST(HttpConnectionFailures, ReadToEndAndGzipBodies) {
    struct Case {
        const char* head;
        int mode;
    };
    // With no length the body runs to the close; with Content-Encoding gzip the length is set
    // aside as well, and the bytes come back as sent, undecoded.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", WOSHttpSyncedConnection::kBodyToEnd},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nContent-Encoding: gzip\r\n\r\n",
         WOSHttpSyncedConnection::kBodyToEnd},
    };
    for (const auto& tc : cases) {
        const std::string body = Pattern(5000, 5);
        RawServer server([&](int fd) {
            RawServer::ReadHead(fd);
            RawServer::WriteAll(fd, tc.head + body);
        });
        ConnPtr c = OpenConn(server.port(), "GET", "/");
        ASSERT_EQ(c->Send(nullptr, 0), 1);
        ASSERT_EQ(c->GetResponse(), 1);
        EXPECT_EQ(c->GetBodyMode(), tc.mode);
        bool ok = false;
        EXPECT_TRUE(ReadAllText(c.get(), &ok) == body) << tc.head;
        EXPECT_TRUE(ok);
    }
}

TEST(HttpConnectionFailures, TruncatedResponseEndsReadAll) {
    const char* heads[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n",
    };
    // Each head promises more than it delivers; ReadAll then returns null with zero length instead
    // of the part that arrived.
    for (const char* head : heads) {
        RawServer server([&](int fd) {
            RawServer::ReadHead(fd);
            RawServer::WriteAll(fd, head);
        });
        ConnPtr c = OpenConn(server.port(), "GET", "/");
        ASSERT_EQ(c->Send(nullptr, 0), 1);
        ASSERT_EQ(c->GetResponse(), 1);
        unsigned long n = 99;
        EXPECT_EQ(c->ReadAll(&n), nullptr) << head;
        EXPECT_EQ(n, 0u);
    }
}

TEST(HttpConnectionFailures, DroppedConnectionEndsAWaitingRead) {
    std::atomic<bool> firstRead{false};
    // The handler waits for the client's first read, then 50 ms more, then returns.
    RawServer server([&](int fd) {
        RawServer::ReadHead(fd);
        RawServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
        while (!firstRead) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the client waits in Read
    });
    ConnPtr c = OpenConn(server.port(), "GET", "/");
    ASSERT_EQ(c->Send(nullptr, 0), 1);
    ASSERT_EQ(c->GetResponse(), 1);
    unsigned char buf[100];
    unsigned long n = 0;
    ASSERT_EQ(c->Read(buf, 10, &n), 1);
    EXPECT_EQ(n, 10u);
    firstRead = true;
    // The wait limit is ten minutes: only the failure itself can end this read in time.
    EXPECT_EQ(c->Read(buf, sizeof buf, &n), 0);
    // The failure stays: a later Read fails at once too.
    EXPECT_EQ(c->Read(buf, sizeof buf, &n), 0);
}

TEST(HttpConnectionFailures, StalledUploadFailsEverySend) {
    std::atomic<bool> release{false};
    RawServer server([&](int fd) {
        RawServer::ReadHead(fd);
        // Reads nothing more: the socket buffers fill and the upload stops moving.
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    ConnPtr c = OpenConn(server.port(), "PUT", "/");
    // A short stall limit ends the test soon after the socket buffers fill.
    constexpr DWORD kShortStallMs = 300;
    c->SetUploadStallTimeOut(kShortStallMs);
    // Declares 1 GiB; 64 pieces of 8 MiB are only 512 MiB, so the loop can end only by a failed
    // Send.
    c->SetContentLength(1ull << 30);
    std::vector<unsigned char> piece(8 << 20, 'x');
    int result = 1;
    for (int i = 0; i < 64 && result == 1; i++) result = c->Send(piece.data(), piece.size());
    EXPECT_EQ(result, 0);
    // Once failed, every later Send fails, even a small one.
    EXPECT_EQ(c->Send(piece.data(), 10), 0);
    // The failure reached the transfer too: nobody waits for a response.
    EXPECT_EQ(c->GetResponse(), 0);
    // Lets the server thread leave its wait and finish.
    release = true;
}

TEST(HttpConnectionFailures, ResponseWaitTimesOutAndRefusedConnectionFails) {
    std::atomic<bool> release{false};
    RawServer silent([&](int fd) {
        RawServer::ReadHead(fd);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    ConnPtr c = OpenConn(silent.port(), "GET", "/");
    // 200 ms is the response wait; the silent server never answers, so GetResponse fails.
    c->SetTimeOut(0, 0, 0, 200);
    ASSERT_EQ(c->Send(nullptr, 0), 1);
    EXPECT_EQ(c->GetResponse(), 0);
    c->Close();
    release = true;

    // The server is destroyed at the end of the block, so nothing listens on its port any more.
    int port = 0;
    {
        RawServer gone([](int) {});
        port = gone.port();
    }
    ConnPtr r = OpenConn(port, "GET", "/");
    // Send's result is not checked; the failure must show at GetResponse and Read.
    r->Send(nullptr, 0);
    EXPECT_EQ(r->GetResponse(), 0);
    unsigned long n = 0;
    unsigned char b[4];
    EXPECT_EQ(r->Read(b, sizeof b, &n), 0);
}

TEST(HttpConnectionFailures, HeadersNeedAnOpenRequest) {
    // Without Open, header, send and response calls fail with 0.
    ConnPtr c(static_cast<WOSHttpSyncedConnection*>(WOSHttpCreateHttpSyncedConnectionEx()));
    EXPECT_EQ(c->SetRequestHdr("A", "b"), 0);
    EXPECT_EQ(c->Send(nullptr, 0), 0);
    EXPECT_EQ(c->GetResponse(), 0);
    CmdPtr cmd(WOSHttpCreateHttpSyncedCmdEx());
    EXPECT_EQ(cmd->SetRequestHdr("A", "b"), 0);
}

// --- Whole-message command ----------------------------------------------------------------------

TEST_F(HttpConnection, CommandDoesTheWholeExchangeInSend) {
    // The command performs the whole exchange in Send and keeps the body; GetContentLength reports
    // 0 for it, a null header value is refused, and header values come back as allocated copies
    // the caller frees.
    CmdPtr c(WOSHttpCreateHttpSyncedConnectionCmd());
    ASSERT_EQ(c->Open("127.0.0.1", server_.port(), "GET", "/fixed", 0), 1);
    EXPECT_EQ(c->SetRequestHdr("X-Caller", nullptr), 0);
    ASSERT_EQ(c->SetRequestHdr("X-Caller", "cmd"), 1);
    ASSERT_EQ(c->Send(nullptr, 0), 1);
    EXPECT_EQ(c->GetResponse(), 1);
    EXPECT_EQ(c->GetStatusCode(), 200);
    EXPECT_EQ(c->GetContentLength(), 0u);
    std::unique_ptr<char, MemFree> echo(const_cast<char*>(c->GetRespHdrValue("X-Echo")));
    EXPECT_STREQ(echo.get(), "cmd");

    // Every Read starts at the body's beginning.
    const std::string expect = Pattern(100000);
    unsigned char a[16], b[16];
    unsigned long na = 0, nb = 0;
    ASSERT_EQ(c->Read(a, sizeof a, &na), 1);
    ASSERT_EQ(c->Read(b, sizeof b, &nb), 1);
    EXPECT_EQ(na, 16u);
    EXPECT_EQ(memcmp(a, expect.data(), 16), 0);
    EXPECT_EQ(memcmp(b, expect.data(), 16), 0);
    unsigned long n = 0;
    std::unique_ptr<unsigned char, MemFree> all(c->ReadAll(&n));
    ASSERT_EQ(n, expect.size());
    EXPECT_EQ(memcmp(all.get(), expect.data(), n), 0);
    // ReadAll adds a zero byte after the n bytes of body.
    EXPECT_EQ(all.get()[n], 0);
    c->Close();

    // After Close the same command opens again; a POST body needs no SetContentLength here, since
    // Send receives all of it at once.
    ASSERT_EQ(c->Open("127.0.0.1", server_.port(), "POST", "/echo", 0), 1);
    std::string body = "hello";
    ASSERT_EQ(c->Send(reinterpret_cast<unsigned char*>(body.data()), body.size()), 1);
    all.reset(c->ReadAll(&n));
    EXPECT_STREQ(reinterpret_cast<char*>(all.get()), "hello");

    ASSERT_EQ(c->Open("127.0.0.1", server_.port(), "GET", "/empty", 0), 1);
    ASSERT_EQ(c->Send(nullptr, 0), 1);
    // As with the connection, an empty body gives null.
    EXPECT_EQ(c->ReadAll(&n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(HttpCommandFailures, TruncatedBodyAndNoServer) {
    RawServer server([](int fd) {
        RawServer::ReadHead(fd);
        RawServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    });
    CmdPtr c(WOSHttpCreateHttpSyncedCmdEx());
    ASSERT_EQ(c->Open("127.0.0.1", server.port(), "GET", "/", 0), 1);
    // A body shorter than its declared length makes Send fail and leaves nothing to read.
    EXPECT_EQ(c->Send(nullptr, 0), 0);
    unsigned long n = 99;
    EXPECT_EQ(c->ReadAll(&n), nullptr);

    int port = 0;
    {
        RawServer gone([](int) {});
        port = gone.port();
    }
    ASSERT_EQ(c->Open("127.0.0.1", port, "GET", "/", 0), 1);
    // The same command object reopens, and with nothing listening Send fails.
    EXPECT_EQ(c->Send(nullptr, 0), 0);
}

// --- Certificates -------------------------------------------------------------------------------

class HttpTls : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared so a CA file named in the surrounding environment cannot make a refused
        // certificate pass.
        unsetenv(kHttpExtraCAFileEnv);
        StartServer("localhost", "DNS:localhost,IP:127.0.0.1");
    }
    // Serves "/hello" over TLS with a new self-signed certificate ("cert.pem") for `names`.
    void StartServer(const std::string& commonName, const std::string& names) {
        // The old server is stopped first, before its key and certificate files are overwritten.
        server_.reset();
        // The key is unencrypted and the certificate valid one day, with the given common name and
        // subjectAltName list.
        std::string cmd =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + commonName +
            " -addext subjectAltName=" + names + " -keyout '" + dir_ / "key.pem" + "' -out '" +
            dir_ / "cert.pem" + "' 2>/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        server_ = std::make_unique<HttplibServer>(std::make_unique<httplib::SSLServer>(
            (dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str()));
        (*server_)->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("secure", "text/plain");
        });
        server_->Start();
    }
    void TearDown() override { unsetenv(kHttpExtraCAFileEnv); }

    bool FetchStreaming() {
        ConnPtr c = OpenConn(server_->port(), "GET", "/hello", true);
        // Any failing step counts as a failed fetch.
        if (!c->Send(nullptr, 0) || !c->GetResponse()) return false;
        bool ok = false;
        return ReadAllText(c.get(), &ok) == "secure" && ok;
    }
    bool FetchCommand() {
        CmdPtr c(WOSHttpCreateHttpSyncedCmdEx());
        c->Open("localhost", server_->port(), "GET", "/hello", 1);
        // Success means the whole exchange in Send worked and returned 200.
        return c->Send(nullptr, 0) == 1 && c->GetStatusCode() == 200;
    }

    vt::test::TempDir dir_;
    std::unique_ptr<HttplibServer> server_;
};

TEST_F(HttpTls, SelfSignedCertificateIsRefusedWithoutTheCaFile) {
    // Without the extra CA file the self-signed certificate is refused on both paths.
    EXPECT_FALSE(FetchStreaming());
    EXPECT_FALSE(FetchCommand());
}

TEST_F(HttpTls, ExtraCaFileIsTrusted) {
    // Naming the certificate itself as the extra CA makes both paths accept it.
    setenv(kHttpExtraCAFileEnv, (dir_ / "cert.pem").c_str(), 1);
    EXPECT_TRUE(FetchStreaming());
    EXPECT_TRUE(FetchCommand());
}

// A trusted certificate issued for another host is still refused: it proves nothing about
// the host that was asked for.
TEST_F(HttpTls, TrustedCertificateForAnotherHostIsRefused) {
    ASSERT_NO_FATAL_FAILURE(StartServer("elsewhere.example", "DNS:elsewhere.example"));
    setenv(kHttpExtraCAFileEnv, (dir_ / "cert.pem").c_str(), 1);
    EXPECT_FALSE(FetchStreaming());
    EXPECT_FALSE(FetchCommand());
}

TEST_F(HttpTls, UnreadableCaFileTrustsNothingExtra) {
    // A path that does not exist adds no trust; the connection is still refused.
    setenv(kHttpExtraCAFileEnv, (dir_ / "missing.pem").c_str(), 1);
    EXPECT_FALSE(FetchStreaming());
}

// --- Content transformation ---------------------------------------------------------------------

// The key stream, derived independently: AES-256-CBC of the password repeated.
std::vector<unsigned char> ExpectedKeyStream(const std::string& pwd) {
    // Repeats the password's bytes to any length.
    auto cyclic = [&](size_t n) {
        std::vector<unsigned char> v(n);
        for (size_t i = 0; i < n; i++) v[i] = static_cast<unsigned char>(pwd[i % pwd.size()]);
        return v;
    };
    std::vector<unsigned char> key = cyclic(32), iv = cyclic(16), plain = cyclic(8192);
    std::vector<unsigned char> out(8192 + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &a, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    // 8192 bytes of plain text are a whole number of blocks, so CBC padding adds one full block:
    // 8192 + 16 = 8208 bytes, the size GetDARESeed returns.
    out.resize(static_cast<size_t>(a + b));
    return out;
}

TEST(DareTransform, KeyStreamWrapsEvery4096Bytes) {
    EXPECT_EQ(GetDARESeed("pw").size(), 8208u);
    EXPECT_EQ(GetDARESeed("pw"), ExpectedKeyStream("pw"));

    CmdPtr c(WOSHttpCreateHttpSyncedCmdEx());
    unsigned char zeros[12] = {};
    c->DARETransform(zeros, sizeof zeros, 0);  // no key stream yet: unchanged
    EXPECT_EQ(std::vector<unsigned char>(zeros, zeros + 12), std::vector<unsigned char>(12, 0));
    // An empty password is refused.
    EXPECT_EQ(c->SetDAREPwd(""), 0);
    ASSERT_EQ(c->SetDAREPwd("pw"), 1);

    std::vector<unsigned char> ks = ExpectedKeyStream("pw");
    c->DARETransform(zeros, sizeof zeros, 4090);
    // Byte i at stream offset 4090 + i uses ks[(4090 + i) % 4096], so after six bytes it wraps to
    // the start of the stream.
    for (int i = 0; i < 12; i++) EXPECT_EQ(zeros[i], ks[(4090 + i) % 4096]) << i;

    std::string data = Pattern(10000, 6);
    std::string copy = data;
    auto* p = reinterpret_cast<unsigned char*>(copy.data());
    c->DARETransform(p, copy.size(), 123);
    EXPECT_NE(copy, data);
    // Transforming again at the same offsets restores the data, even split in two: the second part
    // starts 5000 bytes in, at stream offset 5123.
    c->DARETransform(p, 5000, 123);  // in two parts, at their stream offsets
    c->DARETransform(p + 5000, copy.size() - 5000, 5123);
    EXPECT_EQ(copy, data);
}

}  // namespace
