// The pieces of the control socket that need no running client: the strict JSON of requests,
// the paths commands are given, the socket's refusal of strangers' folders and stale sockets,
// the status texts and the byte counts shown to the user.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/ControlClient.h"
#include "app/ControlCommands.h"
#include "app/ControlJson.h"
#include "app/ControlSocket.h"
#include "app/FormatBytes.h"
#include "support/TempDir.h"

namespace {

TEST(ControlJson, ParsesWhatClientsSendAndRefusesTheRest) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The parser accepts any well-formed JSON value, including an empty object or array. Whether a
    // request has the right shape is judged later by HandleControlRequest, which refuses "[1,2]".
    const Case cases[] = {
        {R"({"cmd":"status"})", true},
        {R"(  {"cmd" : "tasks", "failed": true, "n": -1.5e3, "x": null, "a": [1, {"b": []}]} )",
         true},
        {R"({})", true},
        {R"([])", true},
        {"", false},
        {"{", false},
        {R"({"cmd":"status"} x)", false},
        {R"({"cmd":"status",})", false},
        {R"({cmd:"status"})", false},
        {R"({"cmd":'status'})", false},
        {R"({"cmd":"sta)", false},
        {"{\"cmd\":\"a\nb\"}", false},  // raw control characters are not JSON
        {R"({"cmd":"\x"})", false},
        {R"({"cmd":"\ud800"})", false},  // a lone surrogate
        {R"({"n":01})", false},
        {R"({"n":1.})", false},
        {R"({"n":-})", false},
        {R"({"t":tru})", false},
        {std::string(kControlJsonMaxDepth + 2, '[') + std::string(kControlJsonMaxDepth + 2, ']'),
         false},
    };
    // Every rejected text must also come with a reason. Accepted texts are not checked for one.
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(ParseControlJson(c.text, &why).has_value(), c.ok) << c.text << ": " << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

TEST(ControlJson, StringsSurviveTheRoundTripOnOneLine) {
    // Quote, backslash, newline, carriage return, tab, the control bytes 0x01 and 0x7f, multibyte
    // UTF-8 and a slash must all come back unchanged.
    const std::string nasty = std::string("a\"b\\c\nd\re\tf") + '\x01' + "\x7f" + "é😀/";
    ControlJson obj = ControlJson::Object();
    obj.Set("path", ControlJson::String(nasty));
    // 1099511627776 is 2^40, too large for 32 bits. It must be dumped with every digit and be read
    // back as the same number.
    obj.Set("n", ControlJson::Number(1099511627776.0));
    const std::string line = obj.Dump();
    // Newlines inside strings must be escaped, because on the socket a request or answer ends at
    // the first newline.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("1099511627776"), std::string::npos) << line;
    std::string why;
    const auto back = ParseControlJson(line, &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->Text("path"), nasty);
    EXPECT_EQ(back->Num("n"), 1099511627776.0);

    const auto escaped = ParseControlJson(R"({"p":"\u00e9\ud83d\ude00\/\u0041"})", &why);
    ASSERT_TRUE(escaped) << why;
    EXPECT_EQ(escaped->Text("p"), "é😀/A");
}

TEST(ControlRequest, MalformedAndUnknownRequestsAreAnsweredWithAnError) {
    // Not JSON, not an object, a cmd that is not a string, an unknown command, an empty command,
    // nesting far too deep, an unterminated object and a bare string.
    for (const std::string& line : std::initializer_list<std::string>{
             "not json", "[1,2]", "{\"cmd\":7}", "{\"cmd\":\"format-disk\"}", "{\"cmd\":\"\"}",
          std::string(100000, '{'), "{\"cmd\":\"status\"", "\"status\""}) {
        // hold starts as true so the test can see that the handler clears it for every refused
        // request.
        bool hold = true;
        const std::string answer = HandleControlRequest(line, &hold);
        std::string why;
        const auto parsed = ParseControlJson(answer, &why);
        ASSERT_TRUE(parsed) << answer;
        EXPECT_FALSE(parsed->Flag("ok", true)) << line.substr(0, 40) << " -> " << answer;
        EXPECT_FALSE(parsed->Text("error").empty()) << answer;
        EXPECT_FALSE(hold) << line.substr(0, 40);
    }
}

TEST(ControlRequest, OnlyStatusIsAnsweredBeforeTheDriveIsMounted) {
    // Puts the session in its starting state with a user, an access point and a mount point,
    // before any drive is mounted.
    ControlSession_SetStarting("demo", "http://127.0.0.1:1", "/m");
    bool hold = false;
    std::string why;
    auto status = ParseControlJson(HandleControlRequest(R"({"cmd":"status"})", &hold), &why);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Flag("ok"));
    EXPECT_EQ(status->Text("state"), "starting");
    EXPECT_EQ(status->Text("mountPoint"), "/m");
    // A stop now would reach a process that has not blocked its stop signals yet.
    for (const char* cmd : {"stop", "pause", "tasks", "offline-list"}) {
        auto answer = ParseControlJson(
            HandleControlRequest(std::string("{\"cmd\":\"") + cmd + "\"}", &hold), &why);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->Flag("ok", true)) << cmd;
        EXPECT_FALSE(hold) << cmd;
    }
}

TEST(ControlPaths, DrivePathsCloudPathsAndRefusals) {
    vt::test::TempDir dir;
    const std::string mount = dir / "drive";
    const std::string outside = dir / "notes.txt";
    std::ofstream(outside) << "x";
    struct Case {
        std::string given;
        std::string cloud;  // empty: refused
    };
    const Case cases[] = {
        {mount, "/"},
        {mount + "/", "/"},
        {mount + "/Photos/2014/a.jpg", "/Photos/2014/a.jpg"},
        {mount + "//Photos/./2014/../a.jpg", "/Photos/a.jpg"},
        {mount + "/../drive/x", "/x"},
        {"/Photos/2014", "/Photos/2014"},  // does not exist here: a cloud path
        {"/Photos/2014/../x", "/Photos/x"},
        {"/Photos/../../..", ""},  // the root of this computer
        {mount + "x/y", ""},             // in a folder of this computer, though y does not exist
        {outside, ""},                   // a file of this computer
        {dir.path(), ""},                // the folder around the drive
        {mount + "/../notes.txt", ""},   // climbs out of the drive
        {"relative/path", ""},
        {"", ""},
        {std::string("/a\0b", 4), ""},
        {"/" + std::string(5000, 'a'), ""},
        {"/" + std::string(256, 'a'), ""},
        {mount + "/doc.txt^^^link", ""},  // the file manager's command channel
        {"/doc.txt~~~", ""},
    };
    // Creating mount + "x" makes the "x/y" case point into a real folder that shares the drive's
    // prefix only as text; it must still be refused.
    mkdir((mount + "x").c_str(), 0700);
    // Every accepted path must map to its expected cloud path, and every refusal must give a
    // reason.
    for (const Case& c : cases) {
        std::string cloud, why;
        const bool ok = ControlCloudPath(c.given, mount, &cloud, &why);
        EXPECT_EQ(ok, !c.cloud.empty()) << c.given.substr(0, 80) << ": " << why;
        if (ok) {
            EXPECT_EQ(cloud, c.cloud) << c.given;
        } else {
            EXPECT_FALSE(why.empty()) << c.given.substr(0, 80);
        }
    }
}

TEST(FormatBytes, UnitsAndBoundaries) {
    const std::pair<uint64_t, std::string> bytes[] = {
        {0, "0 Bytes"},
        {1024, "1024 Bytes"},
        {1025, " 1.001 KB"},
        {1048576, "1024.000 KB"},
        {1048577, " 1.000 MB"},
        {1073741823, "1024.000 MB"},
        {1073741824, " 1.000 GB"},
        {1099511627776ULL, "1024.000 GB"},
        {1099511627777ULL, " 1.000 TB"},
    };
    for (const auto& [n, text] : bytes) EXPECT_EQ(FormatBytes(n), text) << n;
    // GetSizeStr starts at KB even for these small values: 0 bytes gives " 0.000 KB" and 1024
    // bytes gives " 1.000 KB".
    EXPECT_EQ(GetSizeStr(1024), " 1.000 KB");
    EXPECT_EQ(GetSizeStr(0), " 0.000 KB");
    EXPECT_EQ(GetSizeStr(1073741824), " 1.000 GB");
}

// Builds a status like the client's answer, holding the task counters and the online flag that the
// sync line is worded from.
ControlJson StatusWith(int state, int total, int remaining, bool online = true) {
    ControlJson task = ControlJson::Object();
    task.Set("state", ControlJson::Number(state));
    task.Set("total", ControlJson::Number(total));
    task.Set("remaining", ControlJson::Number(remaining));
    ControlJson status = ControlJson::Object();
    status.Set("ok", ControlJson::Bool(true));
    status.Set("state", ControlJson::String("running"));
    status.Set("online", ControlJson::Bool(online));
    status.Set("task", std::move(task));
    return status;
}

TEST(ControlStatusText, SyncLineAsTheStatusWindowWordsIt) {
    struct Case {
        int state, total, remaining;
        bool online;
        std::string text;
    };
    // With state 1, done is total minus remaining (20 - 5 = 15). State 3 is failed, 0 is pending
    // and 2 is paused. Offline wins over every state. Counts in the millions give just "pending
    // sync", and remaining above total gives 0 done, not a negative count.
    const Case cases[] = {
        {1, 20, 5, true, "Syncing 15 of 20 items"},
        {3, 20, 5, true, "Sync Task Failed. 5 of 20 items pending sync"},
        {0, 20, 5, true, "5 items pending sync"},
        {0, 2000000, 1500000, true, "pending sync"},
        {2, 20, 5, true, "5 items pending sync (paused)"},
        {0, 0, 0, true, "All data has been synced to cloud"},
        {2, 0, 0, true, "Sync task paused!"},
        {1, 20, 5, false, "System is offline."},
        {1, 3, 7, true, "Syncing 0 of 3 items"},  // counters caught mid-update
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ControlSyncText(StatusWith(c.state, c.total, c.remaining, c.online)), c.text)
            << c.state << " " << c.total << " " << c.remaining;
    }
}

TEST(ControlStatusText, ShowsQuotaTransferAndLastMessage) {
    // Counters 4 and 1 give "Syncing 3 of 4 items". A quota of 10 GiB shows as "10 GB" without
    // decimals, while 1536 MiB used shows as "1.500 GB".
    ControlJson status = StatusWith(1, 4, 1);
    status.Set("user", ControlJson::String("demo"));
    status.Set("accessPoint", ControlJson::String("https://cloud.example"));
    status.Set("mountPoint", ControlJson::String("/home/u/Vazar Oraru"));
    status.Set("quotaTotal", ControlJson::Number(10.0 * (1ULL << 30)));
    status.Set("quotaUsed", ControlJson::Number(1536.0 * 1024 * 1024));
    ControlJson transfer = ControlJson::Object();
    transfer.Set("name", ControlJson::String("big.iso"));
    transfer.Set("total", ControlJson::Number(4.0 * (1ULL << 30)));
    transfer.Set("done", ControlJson::Number(1.0 * (1ULL << 30)));
    status.Set("transfer", std::move(transfer));
    status.Set("lastMessage", ControlJson::String("upload of a.txt failed"));
    const std::string text = ControlStatusText(status);
    for (const char* want :
         {"signed in to https://cloud.example as demo\n", "online\n",
          "drive mounted at /home/u/Vazar Oraru\n", "storage: 1.500 GB used of 10 GB\n",
          "sync: Syncing 3 of 4 items\n", "transfer: 1.000 GB of 4.000 GB - big.iso\n",
          "last message: upload of a.txt failed\n"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    // With a quota total of 0, the storage line shows only the used amount and drops the "of"
    // part.
    status.Set("quotaTotal", ControlJson::Number(0));
    EXPECT_NE(ControlStatusText(status).find("storage: 1.500 GB Storage Space Used"),
              std::string::npos);
}

// True only when a server accepts a connection on path. A stale socket file and a missing file
// both give false.
bool Listening(const std::string& path) {
    ControlConnection conn;
    std::string why;
    return conn.Connect(path, &why) == ControlConnection::Result::kOk;
}

TEST(ControlSocketClaim, StaleSocketReplacedLiveOneRefusedFolderMadePrivate) {
    vt::test::TempDir dir;
    const std::string folder = dir / "vantrell";
    // The folder is made 0755 so the test can see Bind tighten it to 0700.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/control";
    // A socket file nobody listens on, as a killed client leaves it.
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        close(fd);
    }
    EXPECT_FALSE(Listening(path));
    ControlServer first(path);
    std::string why;
    // Bind finds that nobody answers on the stale socket and claims the path.
    ASSERT_EQ(first.Bind(&why), ControlServer::Claim::kClaimed) << why;
    // The handler echoes each line, which shows that the answers come from this server.
    ASSERT_TRUE(first.Start([](const std::string& line, bool*) { return "echo " + line; }));
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The socket must have no permission bits for group or others.
    EXPECT_EQ(st.st_mode & 077, 0u);

    ControlServer second(path);
    // A live server answers on the path, so the second one reports kRunning and does not touch the
    // socket.
    EXPECT_EQ(second.Bind(&why), ControlServer::Claim::kRunning);
    // The refused second one leaves the first one's socket alone.
    ControlConnection conn;
    ASSERT_EQ(conn.Connect(path, &why), ControlConnection::Result::kOk) << why;
    std::string answer;
    // Two calls over one connection show that a connection serves more than one request.
    ASSERT_EQ(conn.Call("hello", &answer, 10000, &why), ControlConnection::Result::kOk) << why;
    EXPECT_EQ(answer, "echo hello");
    ASSERT_EQ(conn.Call("again", &answer, 10000, &why), ControlConnection::Result::kOk) << why;
    EXPECT_EQ(answer, "echo again");

    // After Stop, the path no longer accepts connections.
    first.Stop();
    EXPECT_FALSE(Listening(path));
}

TEST(ControlSocketClaim, OverlongRequestIsRefusedAndTheServerKeepsServing) {
    vt::test::TempDir dir;
    const std::string path = dir / "control";
    ControlServer server(path);
    std::string why;
    ASSERT_EQ(server.Bind(&why), ControlServer::Claim::kClaimed) << why;
    ASSERT_TRUE(server.Start([](const std::string& line, bool*) {
        return "len " + std::to_string(line.size());
    }));
    {
        ControlConnection conn;
        ASSERT_EQ(conn.Connect(path, &why), ControlConnection::Result::kOk);
        std::string answer;
        // A request four times the limit. The second connection below shows that refusing it did
        // not stop the server.
        const auto rc = conn.Call(std::string(kControlMaxRequest * 4, 'x'), &answer, 30000, &why);
        // Either the refusal arrives, or the server closed while the rest was still being sent.
        if (rc == ControlConnection::Result::kOk) {
            EXPECT_NE(answer.find("too long"), std::string::npos) << answer;
        }
    }
    ControlConnection conn;
    ASSERT_EQ(conn.Connect(path, &why), ControlConnection::Result::kOk);
    std::string answer;
    // A request one byte under the limit reaches the handler whole.
    ASSERT_EQ(conn.Call(std::string(kControlMaxRequest - 1, 'y'), &answer, 30000, &why),
              ControlConnection::Result::kOk)
        << why;
    EXPECT_EQ(answer, "len " + std::to_string(kControlMaxRequest - 1));
}

TEST(ControlSocketClaim, FolderOfAnotherUserOrALinkIsRefused) {
    vt::test::TempDir dir;
    std::string why;
    const std::string target = dir / "elsewhere";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    const std::string link = dir / "vantrell";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // A symlink is refused even though its target is a private folder that the test's own user
    // created.
    EXPECT_FALSE(EnsurePrivateFolder(link, &why));
    EXPECT_FALSE(why.empty());
    // Handing a folder to another uid needs root, so this part runs only as root.
    if (geteuid() == 0) {
        const std::string foreign = dir / "foreign";
        ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(EnsurePrivateFolder(foreign, &why));
        EXPECT_NE(why.find("another user"), std::string::npos) << why;
    }
}

TEST(ControlSocketFolder, RuntimeFolderOnlyForTheAccountsOwnHome) {
    vt::test::TempDir dir;
    const char* savedHome = getenv("HOME");
    const std::string home = savedHome != nullptr ? savedHome : "";
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    setenv("HOME", (dir / "home").c_str(), 1);
    // With HOME pointed away from the account's home, the socket path stays under HOME/vantrell,
    // whether XDG_RUNTIME_DIR is set or not.
    EXPECT_EQ(ControlSocketPath(), dir / "home/vantrell/control");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(ControlSocketPath(), dir / "home/vantrell/control");
    if (savedHome != nullptr) setenv("HOME", home.c_str(), 1);
}

}  // namespace
