// The file managers' actions: written where each file manager looks, run by a real shell on
// the items a file manager hands over, and taken out again without touching the user's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gui/view/FileManagerActions.h"
#include "support/TempDir.h"

namespace {
using vt::test::TempDir;

// Returns the whole file as one string; a file that cannot be opened yields an empty string, which
// is what Run returns when the fake programs logged nothing.
std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of its statement, so chmod acts on the finished file;
// scripts pass 0755 so the shell can execute them.
void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

class FileManagerActions : public ::testing::Test {
protected:
    // Both XDG variables point into the temporary directory, so installing and removing actions
    // reach only files made here; the directories themselves are not created, which the Thunar
    // test relies on.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        // A program named with a space and a quote, logging what it is asked.
        mkdir((dir_ / "bin's dir").c_str(), 0755);
        // The space and single quote in this path break every generated script and menu entry that
        // does not quote the program correctly.
        program_ = dir_ / "bin's dir/vantrell";
        Write(program_,
              "#!/bin/sh\necho \"$@\" >> \"$LOG\"\n"
              "[ \"$1\" = share ] && echo \"$ANSWER\"\nexit 0\n",
              0755);
        // xdg-open only records the address it was given.
        Write(dir_ / "bin's dir/xdg-open", "#!/bin/sh\necho \"open $1\" >> \"$LOG\"\n", 0755);
        // Every shell started through system() inherits this, so both fake programs append to the
        // same log.
        setenv("LOG", (dir_ / "log").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
    }

    // Runs a file manager's entry the way it does: in the folder of the items, with their names.
    std::string Run(const std::string& script, const std::string& items,
                    const std::string& answer = "https://cloud.example/share?x=1",
                    int status = 0) {
        // Removing the log first makes the returned text only what this run wrote.
        unlink((dir_ / "log").c_str());
        // Items are pasted unquoted, so callers supply their own shell quoting; the cd makes
        // relative names resolve inside drive, and the fake bin directory goes first on PATH so
        // the helper finds the fake program and xdg-open.
        const std::string command = "cd '" + dir_.path() + "/drive' && PATH=\"" + dir_.path() +
                                    "/bin's dir:$PATH\" ANSWER='" + answer + "' '" + script +
                                    "' " + items + " >/dev/null 2>&1";
        const int rc = system(command.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == status) << command;
        return Read(dir_ / "log");
    }

    TempDir dir_;
    std::string program_;
};

TEST_F(FileManagerActions, NautilusScriptsRunTheSubcommandsOnFullPaths) {
    mkdir((dir_ / "drive").c_str(), 0755);
    ASSERT_TRUE(InstallFileManagerActions(program_));
    EXPECT_TRUE(FileManagerActionsInstalled());
    const FileManagerPaths paths = FileManagerActionPaths();
    const std::string drive = dir_ / "drive";
    // The relative name 'a b.doc' arrives as drive + "/a b.doc", and the answer, being a web
    // address, is then opened.
    EXPECT_EQ(Run(paths.nautilusFolder + "/Share ...", "'a b.doc'"),
              "share " + drive + "/a b.doc\nopen https://cloud.example/share?x=1\n");
    EXPECT_EQ(Run(paths.nautilusFolder + "/Force Refresh", "x '" + drive + "/y'"),
              "refresh " + drive + "/x\nrefresh " + drive + "/y\n");
    EXPECT_EQ(Run(paths.nautilusFolder + "/Enable Offline Access", "Team"),
              "offline add " + drive + "/Team\n");
    // An answer that is no web address is never handed to the browser.
    EXPECT_EQ(Run(paths.helper + "' 'share", "f", "--help", 1), "share " + drive + "/f\n");
}

TEST_F(FileManagerActions, DolphinMenuNamesTheHelper) {
    ASSERT_TRUE(InstallFileManagerActions(program_));
    const FileManagerPaths paths = FileManagerActionPaths();
    const std::string menu = Read(paths.dolphinMenu);
    EXPECT_NE(menu.find("X-KDE-ServiceTypes=KonqPopupMenu/Plugin"), std::string::npos);
    for (const char* action : {"share", "refresh", "offline"}) {
        EXPECT_NE(menu.find("Exec=\"" + paths.helper + "\" " + action + " %F"), std::string::npos)
            << action;
    }
    struct stat st;
    ASSERT_EQ(stat(paths.dolphinMenu.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(FileManagerActions, ThunarKeepsTheUsersOwnActions) {
    const FileManagerPaths paths = FileManagerActionPaths();
    // Without Thunar's file nothing is created for it.
    ASSERT_TRUE(InstallFileManagerActions(program_));
    // Installing while config/Thunar does not exist leaves no actions file behind.
    EXPECT_NE(access(paths.thunarActions.c_str(), F_OK), 0);

    mkdir((dir_ / "config").c_str(), 0755);
    mkdir((dir_ / "config/Thunar").c_str(), 0755);
    const std::string mine =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action>\n\t<name>Terminal</name>"
        "\n\t<unique-id>1-1</unique-id>\n\t<command>exo-open %f</command>\n</action>\n"
        "</actions>\n";
    Write(paths.thunarActions, mine);
    ASSERT_TRUE(InstallFileManagerActions(program_));
    // Installing twice must not duplicate entries: the loop below counts exactly one share action.
    ASSERT_TRUE(InstallFileManagerActions(program_));
    const std::string with = Read(paths.thunarActions);
    EXPECT_NE(with.find("<unique-id>1-1</unique-id>"), std::string::npos);
    size_t count = 0;
    for (size_t at = with.find("<unique-id>vantrell-share"); at != std::string::npos;
         at = with.find("<unique-id>vantrell-share", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u);
    EXPECT_NE(with.find("<command>'" + paths.helper + "' share %F</command>"), std::string::npos);
    // The added actions sit inside the root element, before its last closing tag.
    EXPECT_LT(with.find("vantrell-offline"), with.rfind("</actions>"));

    ASSERT_TRUE(RemoveFileManagerActions());
    // Removal restores the user's file byte for byte and deletes the menu and the scripts folder.
    EXPECT_EQ(Read(paths.thunarActions), mine);
    EXPECT_FALSE(FileManagerActionsInstalled());
    EXPECT_NE(access(paths.dolphinMenu.c_str(), F_OK), 0);
    EXPECT_NE(access(paths.nautilusFolder.c_str(), F_OK), 0);
}

TEST_F(FileManagerActions, ShellQuoteSurvivesTheShell) {
    // test succeeds only when printf, given the quoted text as one argument, prints what the
    // quoted text expands to; quoting that let $(touch x) or backticks through would run them
    // instead.
    for (const std::string text : {"plain", "a b", "it's", "$(touch x)", "`x`", "\"\\"}) {
        const std::string command = "test \"$(printf %s " + ShellQuote(text) + ")\" = " +
                                    ShellQuote(text);
        EXPECT_EQ(system(command.c_str()), 0) << text;
    }
}
}  // namespace
