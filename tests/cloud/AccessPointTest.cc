// The access point is read as a URL, and only a safe one is used: "https://" always, "http://"
// only for this machine's loopback addresses or when the user allowed it. A refused access point
// sends nothing at all; a service that hands out a weaker end point than the access point is
// refused too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/cloud/AccessPoint.h"
#include "core/cloud/CloudErrors.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"

namespace {

TEST(AccessPoint, ParsesOnlySafeUrls) {
    const struct {
        const char* text;
        bool allowHttp;
        bool ok;
        const char* host;
        unsigned long port;
        bool ssl;
    } cases[] = {
        {"https://cloud.example", false, true, "cloud.example", 443, true},
        {"https://cloud.example:8443/", false, true, "cloud.example", 8443, true},
        {"HTTPS://cloud.example/some/path", false, true, "cloud.example", 443, true},
        {"http://127.0.0.1:8080", false, true, "127.0.0.1", 8080, false},
        {"http://127.9.8.7", false, true, "127.9.8.7", 80, false},
        {"http://localhost:5000/", false, true, "localhost", 5000, false},
        {"http://[::1]:9000", false, true, "[::1]", 9000, false},
        {"http://cloud.example:8080", true, true, "cloud.example", 8080, false},
        // Refused.
        {"http://cloud.example", false, false, "", 0, false},
        {"http://10.0.0.5:8080", false, false, "", 0, false},
        {"http://128.0.0.1", false, false, "", 0, false},
        {"http://localhost.evil.example", false, false, "", 0, false},
        {"http://[::2]", false, false, "", 0, false},
        {"https//cloud.example", false, false, "", 0, false},
        {"https//127.0.0.1:8080", true, false, "", 0, false},
        {"cloud.example", true, false, "", 0, false},
        {"cloud.example:443", true, false, "", 0, false},
        {"ftp://cloud.example", true, false, "", 0, false},
        {"file:///etc/passwd", true, false, "", 0, false},
        {"https://user:secret@cloud.example", false, false, "", 0, false},
        {"https://user@cloud.example", false, false, "", 0, false},
        {"https://", false, false, "", 0, false},
        {"", false, false, "", 0, false},
    };
    for (const auto& c : cases) {
        VTAccessPoint ap;
        std::string why;
        EXPECT_EQ(VTCloud_ParseAccessPoint(c.text, c.allowHttp, &ap, &why), c.ok)
            << c.text << " allowHttp=" << c.allowHttp;
        if (c.ok) {
            EXPECT_EQ(ap.host, c.host) << c.text;
            EXPECT_EQ(ap.port, c.port) << c.text;
            EXPECT_EQ(ap.ssl, c.ssl) << c.text;
        } else {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

// A TCP port on every address of the machine that counts the connections made to it and closes
// each one at once.
class CountingListener {
public:
    CountingListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof(addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                const int c = accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                ++count_;
                close(c);
            }
        });
    }
    ~CountingListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    int count() const { return count_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};

// An IPv4 address of this machine that is not a loopback address, or empty.
std::string OutsideAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
        if (!VTCloud_IsLoopbackHost(text)) found = text;
    }
    freeifaddrs(list);
    return found;
}

bool HasSetting(const char* name) {
    char* value = VTSettings_GetString(name);
    VTMem_Free(value);
    return value != nullptr;
}

class AccessPointSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        VTSystemInfo_Initialize("tester");
        VTSettings_Initialize();
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
        client_ = std::make_unique<ZOZEvizo>();
        gZOZEvizo = client_.get();
    }
    void TearDown() override {
        gZOZEvizo = nullptr;
        VTCloud_SetAllowInsecureHttp(false);
        VTCloud_SetSessionNeedsTls(false);
        unsetenv("VANTRELL_CA_FILE");
    }

    vt::test::TempDir home_;
    std::unique_ptr<ZOZEvizo> client_;
};

// What the old prefix cutting did with these: "https//127.0.0.1:P" lost 7 characters and
// became plain HTTP to 127.0.0.1:P; a plain address of another machine was used as it was. Both
// sent the password in clear to whoever listened there.
TEST_F(AccessPointSignIn, ARefusedAccessPointSendsNothing) {
    CountingListener listener;
    ASSERT_GT(listener.port(), 0);
    const std::string port = std::to_string(listener.port());
    const std::string outside = OutsideAddress();
    std::vector<std::string> refused = {"https//127.0.0.1:" + port, "127.0.0.1:" + port,
                                        "ftp://127.0.0.1:" + port,
                                        "http://demo:pw@127.0.0.1:" + port};
    if (!outside.empty()) refused.push_back("http://" + outside + ":" + port);
    for (const std::string& ap : refused) {
        EXPECT_NE(client_->LoginToVantrellCloud(ap.c_str(), "demo", "secret"), 0u) << ap;
        EXPECT_NE(client_->LoginToVantrellCloud(ap.c_str(), "token"), 0u) << ap;
        EXPECT_NE(client_->SecondStepLogin(ap.c_str(), "123456"), 0u) << ap;
        EXPECT_NE(client_->WebLoginToVantrellCloud(ap.c_str(), "websession"), 0u) << ap;
    }
    EXPECT_EQ(listener.count(), 0) << "a refused access point reached the network";

    // The listener does see a sign-in the rules allow: the count above means something.
    const std::string allowed =
        (outside.empty() ? "http://127.0.0.1:" : "http://" + outside + ":") + port;
    VTCloud_SetAllowInsecureHttp(!outside.empty());
    EXPECT_NE(client_->LoginToVantrellCloud(allowed.c_str(), "demo", "secret"), 0u);
    EXPECT_GE(listener.count(), 1);
    if (outside.empty()) GTEST_SKIP() << "no non-loopback address to try plain HTTP against";
}

// Signed in over HTTPS, the token must not then travel in clear: a name space end point or a
// content address over plain HTTP is refused.
TEST_F(AccessPointSignIn, AServiceCannotLowerTheTransportAfterAnHttpsSignIn) {
    vt::test::DevCloud service("", true);
    ASSERT_TRUE(service.ok());
    setenv("VANTRELL_CA_FILE", (service.dataDir() + "/data/tls-cert.pem").c_str(), 1);
    const std::string ap = service.baseUrl();
    ASSERT_EQ(ap.rfind("https://", 0), 0u);

    // Over TLS the sign-in works, so a refusal below is the end point's doing.
    ASSERT_EQ(client_->LoginToVantrellCloud(ap.c_str(), "demo", "demo"), 0u);
    EXPECT_TRUE(client_->m_NSSSL);
    // Content and storage addresses from the service: only HTTPS while the session is.
    char plain[] = "http://127.0.0.1:1/content/abc";
    EXPECT_EQ(GetConnetionFromUrl(plain), nullptr);
    const std::string secureText = ap + "/content/abc";
    std::vector<char> secure(secureText.begin(), secureText.end());
    secure.push_back('\0');
    WOSHttpSyncedConnectionInterface* conn = GetConnetionFromUrl(secure.data());
    EXPECT_NE(conn, nullptr);
    if (conn != nullptr) WOSHttpDestroyHttpSyncedConnection(conn);

    const std::string plainBase = "http://127.0.0.1:" + std::to_string(service.port());
    // A web portal in clear would carry the web tickets in clear: it is not taken.
    EXPECT_TRUE(HasSetting("PortalServer"));
    VTSettings_SetString("PortalServer", nullptr);
    ASSERT_TRUE(service.Settings({{"portalServer", plainBase + "/portal/"}}));
    client_ = std::make_unique<ZOZEvizo>();
    gZOZEvizo = client_.get();
    ASSERT_EQ(client_->LoginToVantrellCloud(ap.c_str(), "demo", "demo"), 0u);
    EXPECT_FALSE(HasSetting("PortalServer"));

    ASSERT_TRUE(service.Settings({{"nsEndPoint", plainBase + "/namespace/n.svc/"}}));
    const int64_t before = service.Requests().back().value("seq", int64_t{0});
    client_ = std::make_unique<ZOZEvizo>();
    gZOZEvizo = client_.get();
    EXPECT_EQ(client_->LoginToVantrellCloud(ap.c_str(), "demo", "demo"), vt_err::kGeneric);
    EXPECT_TRUE(client_->m_Token.empty());
    // The sign-in itself was answered; nothing went to the weaker end point afterwards.
    const nlohmann::json after = service.Requests(before);
    ASSERT_EQ(after.size(), 1u) << after.dump();
    EXPECT_NE(after[0].value("path", "").find("jsonlogin"), std::string::npos);
}

// Signed in over plain HTTP on this machine (the dev service), content over HTTP stays usable.
TEST_F(AccessPointSignIn, PlainLoopbackSessionsKeepPlainContentAddresses) {
    vt::test::DevCloud service;
    ASSERT_TRUE(service.ok());
    ASSERT_EQ(client_->LoginToVantrellCloud(service.baseUrl().c_str(), "demo", "demo"), 0u);
    char plain[] = "http://127.0.0.1:1/content/abc";
    WOSHttpSyncedConnectionInterface* conn = GetConnetionFromUrl(plain);
    EXPECT_NE(conn, nullptr);
    if (conn != nullptr) WOSHttpDestroyHttpSyncedConnection(conn);
}

}  // namespace
