// The subcommands against the real program: a client signed in to the dev service with its
// drive mounted, asked and told through its control socket by "vantrell status", "tasks",
// "offline", "link", ... run as separate processes, as a user runs them in another terminal.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/DevCloud.h"
#include "support/DriveMount.h"
#include "support/TempDir.h"

#include "AppProcess.h"

namespace {
// Sends raw bytes on the socket and reads the answer line (empty when there was none).
std::string Raw(const std::string& socketPath, const std::string& bytes) {
    // Opens a new connection for each request. SOCK_CLOEXEC keeps the descriptor from being
    // inherited by child processes.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most the size of sun_path minus one, so the zero-filled addr keeps a terminating
    // null even when the path is too long.
    strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    std::string answer;
    // When connect fails, nothing is sent and the empty answer is returned; callers read that as
    // no answer.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // With MSG_NOSIGNAL, a peer that closes during the send makes send return an error
            // instead of raising SIGPIPE. A server that drops an overlong request therefore ends
            // this loop rather than killing the test process.
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        char buf[4096];
        // Reads until a newline has arrived or the peer closes. Only the first answer line
        // matters, and bytes after it in the same chunk are kept in answer.
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<size_t>(n));
            if (answer.find('\n') != std::string::npos) break;
        }
    }
    close(fd);
    return answer;
}

// One dev service, one Home and one running client with a mounted drive are created once for the
// whole suite. Tests therefore share the account's files and the client's queue, and each test
// must leave the client in a usable state.
class ControlE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        // Without FUSE nothing is created and the pointers stay null. SetUp's FUSE check then
        // skips every test before any pointer is used.
        if (!vt::test::FuseAvailable(&why)) return;
        cloud_ = new vt::test::DevCloud();
        home_ = new Home();
        // The client is started on the path as given, and mount_ is resolved only afterwards. That
        // way comparisons match the resolved mountPoint the status reports.
        mount_ = *home_ / "drive";
        client_ = new RunningClient(*cloud_, *home_, mount_);
        char resolved[PATH_MAX];
        if (realpath(mount_.c_str(), resolved) != nullptr) mount_ = resolved;
    }
    // The client is deleted first, while the service it talks to still exists. Deleting a null
    // pointer does nothing, so this also works when setup was skipped.
    static void TearDownTestSuite() {
        delete client_;
        delete home_;
        delete cloud_;
        client_ = nullptr;
        home_ = nullptr;
        cloud_ = nullptr;
    }
    // Checked before every test, so a service or client that died during an earlier test fails the
    // next one with the client's log instead of with puzzling command output.
    void SetUp() override {
        VT_SKIP_WITHOUT_FUSE();
        ASSERT_TRUE(cloud_->ok());
        ASSERT_TRUE(client_->mounted()) << client_->log();
    }

    // static inline lets these suite-wide objects be defined inside the class with no separate
    // out-of-class definition.
    static inline vt::test::DevCloud* cloud_ = nullptr;
    static inline Home* home_ = nullptr;
    static inline RunningClient* client_ = nullptr;
    static inline std::string mount_;
};

TEST_F(ControlE2E, StatusSaysWhoWhereAndHowTheQueueStands) {
    const Cli r = home_->Run({"status"});
    EXPECT_EQ(r.exit, 0) << r.err;
    // Each expected piece of the human-readable status must appear somewhere in stdout. The order
    // of the lines is not checked.
    for (const std::string& want : std::initializer_list<std::string>{
             "signed in to " + cloud_->baseUrl() + " as demo\n", "online\n",
          "drive mounted at " + mount_ + "\n", "storage: ", "sync: "}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    }
    // The same status, run in its JSON form and parsed. The task object must carry the remaining
    // count.
    const nlohmann::json j = home_->Json({"status"});
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.value("ok", false), true);
    EXPECT_EQ(j.value("state", ""), "running");
    EXPECT_EQ(j.value("mountPoint", ""), mount_);
    EXPECT_EQ(j.value("user", ""), "demo");
    EXPECT_TRUE(j.contains("task") && j["task"].contains("remaining")) << j.dump();
}

TEST_F(ControlE2E, OfflineFoldersByDrivePathAndCloudPath) {
    // Act creates the folder directly on the service, as another device would; offline add needs a
    // folder that exists.
    ASSERT_TRUE(cloud_->Act("demo", "mkdir", "/Albums").value("ok", false));
    ASSERT_TRUE(cloud_->PutFile("demo", "/Albums/a.jpg", "jpeg"));
    ASSERT_TRUE(cloud_->PutFile("demo", "/plain.txt", "text"));

    // The folder is given by its path in the drive, and list prints it back as its cloud path, one
    // per line.
    Cli r = home_->Run({"offline", "add", mount_ + "/Albums"});
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    r = home_->Run({"offline", "list"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "/Albums\n");
    // Cloud paths too; and the failures a user meets.
    struct Refusal {
        std::vector<std::string> args;
        std::string says;
    };
    // Each refusal must exit 1 and name its cause. "/Albums" as a cloud path fails only because
    // the drive path above has already made it offline.
    const Refusal refusals[] = {
        {{"offline", "add", "/Albums"}, "already offline"},
        {{"offline", "add", "/NoSuchFolder"}, "no such file or folder"},
        {{"offline", "add", "/plain.txt"}, "not a folder"},
        {{"offline", "add", home_->path()}, "outside the drive"},
        {{"offline", "remove", "/NeverOffline"}, "not an offline folder"},
        {{"offline", "add", mount_ + "/x^^^eoff"}, "no item named"},
    };
    for (const Refusal& f : refusals) {
        r = home_->Run(f.args);
        EXPECT_EQ(r.exit, 1) << f.args.back() << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(f.says), std::string::npos) << f.args.back() << ": " << r.err;
    }
    // Removal works by cloud path. With nothing left, list prints its empty message rather than
    // empty output.
    r = home_->Run({"offline", "remove", "/Albums"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(home_->Run({"offline", "list"}).out, "no offline folders\n");
}

TEST_F(ControlE2E, LinkSharePagesAndRefreshAndTheServicesRefusal) {
    ASSERT_TRUE(cloud_->PutFile("demo", "/report.pdf", "pdf"));
    // The recorded requests are cleared so the count below sees only the link request made by this
    // command.
    cloud_->ClearRequests();
    Cli r = home_->Run({"link", mount_ + "/report.pdf"});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_FALSE(r.out.empty());
    // The link is printed on a single line: its only newline is the last character.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    const nlohmann::json linkRequests = cloud_->RequestsTo("enablefilepubliclink");
    // Exactly one call reaches the service's link endpoint. Its recorded path is used below to
    // make that endpoint fail.
    ASSERT_EQ(linkRequests.size(), 1u) << linkRequests.dump();

    // share and versions both print an address of a page on the service; only the fixed part of
    // that address is checked.
    for (const char* cmd : {"share", "versions"}) {
        r = home_->Run({cmd, "/report.pdf"});
        EXPECT_EQ(r.exit, 0) << cmd << ": " << r.err;
        EXPECT_NE(r.out.find("RawWebAppPage.aspx?t="), std::string::npos) << cmd << ": " << r.out;
    }
    // refresh accepts both the drive root and a file's cloud path.
    r = home_->Run({"refresh", mount_});
    EXPECT_EQ(r.exit, 0) << r.err;
    r = home_->Run({"refresh", "/report.pdf"});
    EXPECT_EQ(r.exit, 0) << r.err;

    // The service refuses the link: the user reads why, and the exit status says so.
    const std::string linkPath = linkRequests[0].value("path", "");
    ASSERT_FALSE(linkPath.empty());
    // Fault makes requests to the link endpoint answer with status 403. ClearFaults afterwards
    // keeps the fault away from the later commands and tests that share this service.
    ASSERT_TRUE(cloud_->Fault(linkPath, "status", 1, {{"status", 403}}));
    r = home_->Run({"link", "/report.pdf"});
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_NE(r.err.find("Failed to create public link"), std::string::npos) << r.err;
    cloud_->ClearFaults();

    // All four path commands refuse, with exit 1, both a cloud path that does not exist and a path
    // outside the drive.
    for (const char* cmd : {"link", "share", "versions", "refresh"}) {
        r = home_->Run({cmd, "/no/such/thing.txt"});
        EXPECT_EQ(r.exit, 1) << cmd;
        EXPECT_NE(r.err.find("no such file or folder"), std::string::npos) << cmd << r.err;
        r = home_->Run({cmd, home_->path()});
        EXPECT_EQ(r.exit, 1) << cmd;
        EXPECT_NE(r.err.find("outside the drive"), std::string::npos) << cmd << r.err;
    }
}

// Looks for the upload (type PUT) of path in the client's task list. It returns JSON null when the
// list is missing or holds no such task, which callers test with is_null().
nlohmann::json QueuedUpload(const Home& home, const std::string& path) {
    const nlohmann::json tasks = home.Json({"tasks"});
    if (tasks.is_object() && tasks.contains("tasks")) {
        for (const auto& t : tasks["tasks"]) {
            if (t.value("path", "") == path && t.value("type", "") == "PUT") return t;
        }
    }
    return nullptr;
}

TEST_F(ControlE2E, PausedQueueIsListedAndATaskDeleted) {
    // The queue exists while something is queued (an emptied one is dropped), so the pause is
    // taken once an upload is listed. The scheduler may take the upload first, or a pass that
    // is ending may undo the pause: then the test tries again with a new file.
    Cli r;
    nlohmann::json row;
    std::string name;
    // Up to five attempts, each with a new file name so that a task left from an earlier attempt
    // is never mistaken for the current one. The loop ends as soon as row holds a usable task.
    for (int attempt = 0; attempt < 5 && row.is_null(); ++attempt) {
        name = "/queued" + std::to_string(attempt) + ".txt";
        std::ofstream(mount_ + name) << "later";
        // The upload is queued when the kernel releases the file, shortly after the close.
        const auto queued = std::chrono::steady_clock::now() + 20s;
        // Polls the task list until the upload shows up or 20 seconds have passed. If it never
        // shows up, the attempt is given up.
        while ((row = QueuedUpload(*home_, name)).is_null() &&
               std::chrono::steady_clock::now() < queued) {
            std::this_thread::sleep_for(kPollStep);
        }
        if (row.is_null()) continue;
        r = home_->Run({"pause"});
        // The row is read again after the pause because the scheduler may have taken the task in
        // the meantime. It must still be Pending, and the status task state must be 2, the state
        // whose sync text is marked "(paused)".
        row = QueuedUpload(*home_, name);
        if (r.exit != 0 || row.is_null() || row.value("status", "") != "Pending" ||
            home_->Json({"status"})["task"].value("state", -1) != 2) {
            row = nullptr;
            continue;
        }
        // tasks runs only on a successful attempt, so when the loop ends with a row, r holds its
        // output.
        r = home_->Run({"tasks"});
    }
    ASSERT_FALSE(row.is_null()) << r.out;
    EXPECT_NE(r.out.find("PUT"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(name), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("paused"), std::string::npos) << r.out;
    // While an upload is still queued, status must not claim that everything has been synced.
    EXPECT_EQ(home_->Run({"status"}).out.find("All data has been synced"), std::string::npos);

    // The task's id is used both for the delete and to show that deleting the same id a second
    // time fails.
    const std::string id = std::to_string(row.value("id", -1));
    r = home_->Run({"tasks", "delete", id});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(QueuedUpload(*home_, name).is_null());
    r = home_->Run({"tasks", "delete", id});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("Failed to delete"), std::string::npos) << r.err;
    // A negative id, a non-number and 4294967296 (one more than the largest 32-bit unsigned value)
    // are usage errors with exit 2, which is distinct from exit 1 for a request the client turned
    // down.
    for (const char* bad : {"-1", "abc", "4294967296"}) {
        EXPECT_EQ(home_->Run({"tasks", "delete", bad}).exit, 2) << bad;
    }
    r = home_->Run({"tasks", "--failed"});
    EXPECT_EQ(r.exit, 0) << r.err;

    // The suite shares one client, so the queue is resumed before the test ends; a state other
    // than 2 shows the pause was lifted.
    r = home_->Run({"resume"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(home_->Json({"status"})["task"].value("state", -1), 2);
}

TEST_F(ControlE2E, HostileRequestsAreAnsweredAndTheClientKeepsRunning) {
    // Each line is malformed, unterminated, an unknown command, a path outside the drive, a value
    // of the wrong type, nested 2000 deep or 200 KiB long. Every one of them must still get an
    // answer with ok false.
    const std::string requests[] = {
        "this is not json\n",
        "{\"cmd\":\"status\"\n",
        "{\"cmd\":\"rm -rf\"}\n",
        "{\"cmd\":\"link\",\"path\":\"../../etc/passwd\"}\n",
        "{\"cmd\":\"link\",\"path\":\"/etc/passwd\"}\n",
        "{\"cmd\":\"tasks-delete\",\"id\":-5}\n",
        "{\"cmd\":\"offline-add\",\"path\":{\"nested\":[1,2]}}\n",
        std::string(2000, '[') + "\n",
        std::string(200 * 1024, 'x') + "\n",
    };
    for (const std::string& request : requests) {
        // Raw sends the bytes unchanged and skips the subcommands' own argument checks, so the
        // client's request handling is tested directly.
        const std::string answer = Raw(home_->socket(), request);
        EXPECT_NE(answer.find("\"ok\":false"), std::string::npos)
            << request.substr(0, 60) << " -> " << answer;
    }
    // After all of these requests, the client still answers an ordinary status.
    EXPECT_EQ(home_->Run({"status"}).exit, 0);
}

// Another local user who can reach the socket (the owner loosened the modes by mistake) is
// still refused by the peer check; with the modes as made, the socket cannot even be reached.
TEST_F(ControlE2E, AnotherUsersConnectionIsRefused) {
    // Root is needed both to create the user and to run a command as that user.
    if (geteuid() != 0) GTEST_SKIP() << "creating a second local user needs root";
    if (std::system("command -v useradd >/dev/null 2>&1 && command -v userdel >/dev/null 2>&1") !=
        0) {
        GTEST_SKIP() << "useradd/userdel are not installed";
    }
    const std::string name = "vtctl" + std::to_string(getpid());
    // useradd with no home folder (-M), no group of its own (-N) and a nologin shell, which is
    // enough to run a process as that user.
    ASSERT_EQ(std::system(("useradd -M -N -s /usr/sbin/nologin " + name + " >/dev/null 2>&1")
                              .c_str()),
              0);
    // Removes the user when the test ends, including when an ASSERT returns early.
    struct Remove {
        std::string name;
        ~Remove() { std::system(("userdel " + name + " >/dev/null 2>&1").c_str()); }
    } remove{name};
    const passwd* pw = getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;

    // As made: the folder is the owner's alone.
    Cli r = home_->Run({"pause"}, uid, gid);
    // Any nonzero exit is accepted here, since the command cannot reach the socket at all.
    EXPECT_NE(r.exit, 0) << r.out;

    const std::string folder = home_->path() + "/vantrell";
    // around is the folder that contains home. Mode 0711 on it, on home and on the data folder
    // lets the other user pass through without listing them, and 0666 lets it connect to the
    // socket, so only the peer check is left to refuse it.
    const std::string around = home_->path().substr(0, home_->path().rfind('/'));
    ASSERT_EQ(chmod(around.c_str(), 0711), 0);
    ASSERT_EQ(chmod(home_->path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0711), 0);
    ASSERT_EQ(chmod(home_->socket().c_str(), 0666), 0);
    r = home_->Run({"pause"}, uid, gid);
    // The modes are restored right after the run, so later tests of the shared client see them as
    // they were made.
    chmod(home_->socket().c_str(), 0600);
    chmod(folder.c_str(), 0700);
    chmod(home_->path().c_str(), 0700);
    chmod(around.c_str(), 0700);
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_NE(r.err.find("refused"), std::string::npos) << r.out << r.err;
    // A task state of 2 would mean that the other user's pause took effect.
    EXPECT_NE(home_->Json({"status"})["task"].value("state", -1), 2) << "the stranger paused it";
}

// No client runs in this fresh Home, so every subcommand must exit 2 and say how to start one.
TEST(ControlNoClient, EverySubcommandSaysHowToStartOne) {
    Home home;
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"tasks"},  {"tasks", "delete", "1"}, {"pause"}, {"resume"},
        {"offline", "list"},    {"offline", "add", "/x"}, {"refresh", "/x"},
        {"share", "/x"},        {"link", "/x"},           {"versions", "/x"},
        {"stop"},   {"status", "--json"}};
    for (const auto& args : commands) {
        const Cli r = home.Run(args);
        EXPECT_EQ(r.exit, 2) << args[0];
        EXPECT_NE(r.err.find("no client is running"), std::string::npos) << args[0] << r.err;
        EXPECT_NE(r.err.find("vantrell --stored"), std::string::npos) << args[0] << r.err;
    }
    // Wrong arguments are usage errors with exit 2 as well.
    for (const std::vector<std::string>& wrong :
         std::vector<std::vector<std::string>>{{"link"}, {"offline", "frobnicate"},
                                               {"status", "extra"}}) {
        EXPECT_EQ(home.Run(wrong).exit, 2) << wrong[0];
    }
}

// A crashed client's socket is replaced; a second client of the same user refuses to start
// and names the first one's drive; "vantrell stop" ends the client as Ctrl-C does: every
// queued upload on the service, no mount left.
TEST(ControlLifecycle, StaleSocketSecondInstanceAndStop) {
    VT_SKIP_WITHOUT_FUSE();
    vt::test::DevCloud cloud;
    ASSERT_TRUE(cloud.ok());
    Home home;
    const std::string folder = home.path() + "/vantrell";
    // The data folder is made by hand so that a socket can be bound inside it before any client
    // has run.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, home.socket().c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        close(fd);  // bound, never listened on: what a killed client leaves
    }
    // A stale socket counts as no client: exit 2, just as when there is no socket at all.
    ASSERT_EQ(home.Run({"status"}).exit, 2);

    const std::string mount = home / "drive";
    // This client can start only by replacing the stale socket file.
    RunningClient client(cloud, home, mount);
    ASSERT_TRUE(client.mounted()) << client.log();
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(mount.c_str(), resolved), nullptr);
    EXPECT_EQ(home.Json({"status"}).value("mountPoint", ""), resolved);

    const std::string otherMount = home / "second";
    ASSERT_EQ(mkdir(otherMount.c_str(), 0700), 0);
    // A second client for the same Home, with its own mount point, must be refused with exit 1,
    // name the first client's resolved mount point and mount nothing.
    const Cli second = home.Run({"--access-point", cloud.baseUrl(), "--user", "demo",
                                 "--password", "demo", "--mount", otherMount});
    EXPECT_EQ(second.exit, 1) << second.out << second.err;
    EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find(resolved), std::string::npos) << second.err;
    EXPECT_FALSE(IsFuseMountPoint(otherMount));
    EXPECT_EQ(home.Run({"status"}).exit, 0) << "the refused one took the socket";

    // These files are written just before stop, so the check below shows that stop lets their
    // uploads reach the service before the client ends.
    for (int i = 0; i < 3; ++i) {
        std::ofstream(mount + "/file" + std::to_string(i) + ".txt") << "content " << i;
    }
    const Cli stop = home.Run({"stop"});
    EXPECT_EQ(stop.exit, 0) << stop.out << stop.err;
    EXPECT_NE(stop.out.find("stopped"), std::string::npos) << stop.out;
    // "stop" returns once the client has ended.
    EXPECT_EQ(client.Wait(5s), 0) << client.log();
    EXPECT_FALSE(IsFuseMountPoint(mount));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cloud.FileContent("demo", "/file" + std::to_string(i) + ".txt")
                      .value_or("<missing>"),
                  "content " + std::to_string(i));
    }
    // After stop nothing listens on the socket any more, so status reports no client with exit 2.
    const Cli after = home.Run({"status"});
    EXPECT_EQ(after.exit, 2) << after.out;
}

}  // namespace
