// What follows a mount (bookmark, autostart entry, opening the drive) and the stored sign-in,
// each in a private configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/DidMount.h"
#include "drive/LoginInfo.h"
#include "support/TempDir.h"

namespace {
using vt::test::TempDir;

// Reads a whole file into one string; a file that cannot be opened gives an empty string, which
// the bookmark and autostart checks then fail on.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Record what DriveDidMount passed to the opener it was given; SetUp and the open test reset them,
// so each count starts at zero.
int gOpened = 0;
std::string gOpenedArgument;
// Opener handed to DriveDidMount: counts its calls and keeps the second argument, which the open
// test expects to be the mount path. Returning true reports that the open worked.
bool RecordOpen(const std::string&, const std::string& argument) {
    ++gOpened;
    gOpenedArgument = argument;
    return true;
}

class DidMountTest : public ::testing::Test {
protected:
    // HOME is pointed at a suite-wide temporary folder before the settings are initialized, so the
    // settings these tests change live there and not in the real home.
    static void SetUpTestSuite() {
        home_ = new TempDir();
        setenv("HOME", home_->path().c_str(), 1);
        VTSystemInfo_Initialize("didmount");
        VTSettings_Initialize();
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }
    // Each test gets its own XDG_CONFIG_HOME, so bookmarks and autostart entries of one test
    // cannot be seen by the next. No desktop is present unless a test sets DISPLAY, and both
    // settings start unset.
    void SetUp() override {
        config_ = std::make_unique<TempDir>();
        setenv("XDG_CONFIG_HOME", config_->path().c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        VTSettings_DelSetting("MacAutoStart");
        VTSettings_DelSetting("OpenDriveUponStart");
        gOpened = 0;
        gOpenedArgument.clear();
    }
    // The GTK 3 bookmarks file inside this test's configuration folder.
    std::string Bookmarks() const { return ReadAll(config_->path() + "/gtk-3.0/bookmarks"); }

    static inline TempDir* home_ = nullptr;
    std::unique_ptr<TempDir> config_;
};

// The file starts with the user's Music bookmark and an unlabelled line for the drive. After two
// adds there is exactly one drive line, labelled and first, and Music is kept: an existing line
// for the same URI is replaced, not added to.
TEST_F(DidMountTest, BookmarkGoesFirstOnceAndKeepsTheUsersOwn) {
    const std::string drive = "/home/u/Vazar Oraru";
    mkdir((config_->path() + "/gtk-3.0").c_str(), 0700);
    // The space in the drive's path appears as %20 in its URI, as AddDriveBookmark is expected to
    // write it.
    std::ofstream(config_->path() + "/gtk-3.0/bookmarks") << "file:///home/u/Music Music\n"
                                                           << "file:///home/u/Vazar%20Oraru\n";
    ASSERT_TRUE(AddDriveBookmark(drive, "Vazar Oraru"));
    // A second add must change nothing.
    ASSERT_TRUE(AddDriveBookmark(drive, "Vazar Oraru"));
    EXPECT_EQ(Bookmarks(),
              "file:///home/u/Vazar%20Oraru Vazar Oraru\nfile:///home/u/Music Music\n");
}

TEST_F(DidMountTest, AutoStartEntryFollowsTheSettingOnlyWhenThereIsSomethingToStart) {
    // Nothing stored to sign in with: no entry is made.
    EXPECT_FALSE(DriveDidMount("/m", "Drive", "", RecordOpen).autoStart);
    // Default: on, with the command to run.
    EXPECT_TRUE(DriveDidMount("/m", "Drive", "\"/opt/vantrell\" --stored", RecordOpen).autoStart);
    // The Exec line must carry the command exactly as given, quotes included.
    const std::string entry = ReadAll(AutoStartEntryPath());
    EXPECT_NE(entry.find("Exec=\"/opt/vantrell\" --stored\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("[Desktop Entry]"), std::string::npos);
    // Turned off: the entry goes.
    VTSettings_AddOrUpdate("MacAutoStart", VT_SETTING_BOOLEAN, "false");
    EXPECT_FALSE(DriveDidMount("/m", "Drive", "\"/opt/vantrell\" --stored", RecordOpen).autoStart);
    EXPECT_FALSE(hasAppFromLoginItem());
}

TEST_F(DidMountTest, DriveIsOpenedOnlyWithADesktopAndWhenWanted) {
    struct Case {
        const char* display;
        const char* setting;  // null: not set
        bool opened;
    };
    // Without a display the drive is never opened, even with the setting at its default. With a
    // display, an unset setting counts as on.
    const Case cases[] = {{nullptr, nullptr, false},
                          {":0", nullptr, true},
                          {":0", "false", false},
                          {":0", "true", true}};
    // All cases share one SetUp, so each one sets DISPLAY and the setting from scratch.
    for (const Case& c : cases) {
        if (c.display != nullptr) {
            setenv("DISPLAY", c.display, 1);
        } else {
            unsetenv("DISPLAY");
        }
        VTSettings_DelSetting("OpenDriveUponStart");
        if (c.setting != nullptr) {
            VTSettings_AddOrUpdate("OpenDriveUponStart", VT_SETTING_BOOLEAN, c.setting);
        }
        gOpened = 0;
        // An empty command means no autostart entry, so only the opening step varies here.
        const DidMountActions done = DriveDidMount("/mnt/drive", "Drive", "", RecordOpen);
        EXPECT_EQ(done.openedDrive, c.opened) << (c.display ? c.display : "-") << " "
                                              << (c.setting ? c.setting : "-");
        EXPECT_EQ(gOpened, c.opened ? 1 : 0);
        if (c.opened) {
            EXPECT_EQ(gOpenedArgument, "/mnt/drive");
        }
    }
}

TEST_F(DidMountTest, StoredSignInIsPrivateAndWipedOnRequest) {
    // Fields in order: access point, user name, password, token, as the checks below read them
    // back.
    ASSERT_TRUE(SaveLoginInfo({"https://cloud.example", "ann", "secret", "tok"}));
    struct stat st {};
    ASSERT_EQ(stat(LoginInfoPath().c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto login = ReadLoginInfo();
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->accessPoint, "https://cloud.example");
    EXPECT_EQ(login->userName, "ann");
    // Only the token is kept: the password never reaches the file.
    EXPECT_EQ(login->password, "");
    EXPECT_EQ(login->token, "tok");
    // The raw text is searched as well, so the password can be in no field or line at all, not
    // just absent from the parsed result.
    std::ifstream file(LoginInfoPath());
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;

    // Cleaning out keeps the access point and user name but empties the token. Wiping then removes
    // the sign-in so that nothing can be read.
    CleanOutLoginInfo();
    login = ReadLoginInfo();
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->userName, "ann");
    EXPECT_EQ(login->password, "");
    EXPECT_EQ(login->token, "");

    WipeLoginInfo();
    EXPECT_FALSE(ReadLoginInfo().has_value());
    // A value that would start a new line is refused, not stored half.
    EXPECT_FALSE(SaveLoginInfo({"https://a", "ann\nVantrellCloudToken=x", "", ""}));
    // The refused save wrote nothing.
    EXPECT_FALSE(ReadLoginInfo().has_value());
}

}  // namespace
