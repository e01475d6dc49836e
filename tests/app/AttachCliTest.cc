// "vantrell --attach" and "--detach" against the real program and the dev service: what may not
// be attached is refused with its reason before anything reaches the service, an attached folder
// is detached again, and a running client picks a new folder up and keeps it in step.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AppProcess.h"

namespace {

namespace fs = std::filesystem;

// Resolves symlinks so paths compare equal to the resolved paths the program prints. When realpath
// fails, as it does for a path that does not exist yet, the given path comes back unchanged, so a
// folder has to be created before its canonical form is taken.
std::string Canonical(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

// Calls done every kPollStep until it returns true or the limit has passed. The last call after
// the loop gives the condition one more chance, so a condition that turns true during the final
// sleep is still reported as success rather than as a timeout.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(kPollStep);
    }
    return done();
}

// A fresh fixture, with its own dev service and Home, is built for each test, so sign-ins and
// attached folders from one test never reach another.
class AttachCli : public ::testing::Test {
protected:
    // Every test talks to the dev service, so a service that did not start stops the test here
    // rather than showing up as confusing command failures.
    void SetUp() override { ASSERT_TRUE(cloud_.ok()); }

    // Puts explicit sign-in arguments for the demo account at the dev service in front of the
    // given arguments, so the command needs no stored sign-in. For example, Login({"--detach", d})
    // gives the six sign-in arguments followed by "--detach" and d.
    std::vector<std::string> Login(std::vector<std::string> rest) const {
        std::vector<std::string> args = {"--access-point", cloud_.baseUrl(), "--user", "demo",
                                         "--password", "demo"};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }
    // Top-level folders of the account.
    std::vector<std::string> TopFolders() const {
        std::vector<std::string> out;
        for (const auto& item : cloud_.Tree("demo", "/")) {
            const std::string path = item.value("path", "");
            // Keeps only paths with a single component. "/Docs" is kept because no '/' follows the
            // leading one, "/Docs/a" is dropped, and "/" is dropped by the size check.
            if (path.size() > 1 && path.find('/', 1) == std::string::npos) out.push_back(path);
        }
        return out;
    }

    vt::test::DevCloud cloud_;
    Home home_;
};

TEST_F(AttachCli, FoldersThatMustNotBeSyncedAreRefusedWithTheirReason) {
    const std::string home = Canonical(home_.path());
    // Creates the folders first, so each refusal below comes from the kind of folder it is and not
    // from "not an existing folder".
    for (const char* made : {"vantrell", "Vazar Oraru", "Docs"}) {
        fs::create_directories(home + "/" + made);
    }
    // A snapshot of the account's top-level folders, compared at the end to show that no refused
    // attach created anything on the service.
    const std::vector<std::string> before = TopFolders();
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--attach", home}, "home folder itself"},
        {{"--attach", "/"}, "root folder"},
        {{"--attach", "/etc"}, "system folder"},
        {{"--attach", home + "/vantrell"}, "own data folder"},
        {{"--attach", home + "/Vazar Oraru"}, "the drive"},
        {{"--attach", "/mnt"}, "/mnt"},
        {{"--attach", home + "/missing"}, "not an existing folder"},
        {{"--attach", home + "/Docs", "--as", "a/b"}, "cannot hold"},
        {{"--attach", home + "/Docs", "--as", ".."}, "cannot name"},
    };
    // Every case must end with exit status 1 and name its reason on stderr. c.args[1] is the
    // folder that was given and serves only to label failures.
    for (const Case& c : cases) {
        const Cli r = home_.Run(Login(c.args));
        EXPECT_EQ(r.exit, 1) << c.args[1] << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.args[1] << ": " << r.err;
    }
    EXPECT_EQ(TopFolders(), before) << "nothing reached the service";
}

TEST_F(AttachCli, AttachThenDetach) {
    const std::string docs = Canonical(home_.path()) + "/Docs";
    // The sub folder is used later to try attaching inside an attached folder. mine.txt is read
    // after the detach to show that local content is kept.
    fs::create_directories(docs + "/sub");
    std::ofstream(docs + "/mine.txt") << "mine";

    // "--as" sets the name the folder gets on the service, which is why the check looks for "/Work
    // Docs" and not "/Docs".
    Cli r = home_.Run(Login({"--attach", docs, "--as", "Work Docs"}));
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("attached " + docs), std::string::npos) << r.out;
    EXPECT_TRUE(cloud_.Stat("demo", "/Work Docs").value("ok", false));

    // Inside, around and again: refused, as the client now knows the folder.
    r = home_.Run(Login({"--attach", docs + "/sub"}));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("inside the attached folder"), std::string::npos) << r.err;
    r = home_.Run(Login({"--attach", docs}));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("attached already"), std::string::npos) << r.err;
    // The parent of home contains the attached folder, so attaching it is refused. Only the exit
    // status is checked for this case.
    r = home_.Run(Login({"--attach", Canonical(home_.path()) + "/.."}));
    EXPECT_EQ(r.exit, 1);

    // The detach removes the folder from the service, so Stat no longer reports ok, but the local
    // files stay as they were.
    r = home_.Run(Login({"--detach", docs}));
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("detached " + docs), std::string::npos) << r.out;
    EXPECT_FALSE(cloud_.Stat("demo", "/Work Docs").value("ok", false));
    std::ifstream in(docs + "/mine.txt");
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "mine") << "the local folder stays as it is";

    // A second detach of the same folder fails because the client no longer knows it.
    r = home_.Run(Login({"--detach", docs}));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("is not attached"), std::string::npos) << r.err;
    // The stored sign-in is used when none is given: there is none yet.
    r = home_.Run({"--attach", docs});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("no stored sign-in"), std::string::npos) << r.err;
}

TEST_F(AttachCli, ARunningClientKeepsANewFolderInStep) {
    VT_SKIP_WITHOUT_FUSE();
    const std::string home = Canonical(home_.path());
    // The mount point is passed to the client as given. Canonical(mount) is used wherever a path
    // is compared with the drive or written through it.
    const std::string mount = home_ / "drive";
    const std::string docs = home + "/Docs";
    fs::create_directories(docs);
    // Starts the program signed in to the dev service with its drive at mount. It stays running
    // for the rest of the test.
    RunningClient client(cloud_, home_, mount);
    ASSERT_TRUE(client.mounted()) << client.log();

    // The stored sign-in of the running client is used.
    Cli r = home_.Run({"--attach", docs});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    // Refused: the running client's drive.
    r = home_.Run({"--attach", Canonical(mount)});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("the drive"), std::string::npos) << r.err;

    // Another device adds a file: it comes down.
    ASSERT_TRUE(cloud_.PutFile("demo", "/Docs/from-elsewhere.txt", "elsewhere"));
    // Reads the whole file in binary. When the file cannot be opened it yields "<missing>", so a
    // file that has not arrived never matches the expected text.
    const auto content = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return in ? text.str() : std::string("<missing>");
    };
    // Waits up to 180 seconds for the file to appear in the local folder with exactly the content
    // that was put on the service.
    EXPECT_TRUE(WaitFor([&] { return content(docs + "/from-elsewhere.txt") == "elsewhere"; },
                        std::chrono::seconds(180)))
        << client.log();

    // A file saved through the drive comes down too.
    {
        // The stream is a temporary that is closed at the end of this statement, so the write is
        // complete before the wait starts.
        std::ofstream(Canonical(mount) + "/Docs/from-drive.txt") << "drive";
    }
    // A write into the drive's Docs folder has to reach the attached local folder, shown by the
    // same content appearing under docs.
    EXPECT_TRUE(WaitFor([&] { return content(docs + "/from-drive.txt") == "drive"; },
                        std::chrono::seconds(180)))
        << client.log();
}

}  // namespace
