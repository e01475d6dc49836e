// The console log stays bounded: a line per request for the life of the installation never
// makes more than the current file and one older file of about the limit each, no line is cut
// in two or lost between them, and both files are the user's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/trace/ConsoleLog.h"
#include "support/TempDir.h"

namespace {

constexpr size_t kLimit = 1000;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string Line(int i) {
    return "Open conn:namespace/n.svc/jsondir/" + std::to_string(i) + "\n";
}

// The two files hold the newest lines, whole and in order, with none missing between them.
void ExpectTailOfLines(const std::string& log, int lines) {
    const std::string old = Read(log + ".1");
    const std::string current = Read(log);
    EXPECT_LE(current.size(), kLimit);
    EXPECT_LE(old.size(), kLimit);
    EXPECT_FALSE(Exists(log + ".2"));
    const std::string both = old + current;
    std::string expected;
    int first = lines;
    while (first > 0 && expected.size() < both.size()) expected.insert(0, Line(--first));
    EXPECT_EQ(both, expected);
    // The older file was started afresh only when the next line would not fit.
    const size_t firstLine = current.find('\n');
    ASSERT_NE(firstLine, std::string::npos);
    EXPECT_GT(old.size() + firstLine + 1, kLimit);
}

TEST(ConsoleLogTest, RotatesAtTheLimitAndKeepsOneOlderFile) {
    const mode_t oldMask = umask(0);
    vt::test::TempDir dir;
    const std::string log = dir / "console.log";
    FILE* out = VTConsoleLog_Open(log.c_str(), kLimit);
    ASSERT_NE(out, nullptr);
    constexpr int kLines = 500;  // many times the limit
    for (int i = 0; i < kLines; ++i) fputs(Line(i).c_str(), out);
    fflush(out);
    ExpectTailOfLines(log, kLines);
    EXPECT_EQ(ModeOf(log), 0600u);
    EXPECT_EQ(ModeOf(log + ".1"), 0600u);
    fclose(out);
    umask(oldMask);
}

// A file a run before this one left (open to others, nearly full) counts towards the limit.
TEST(ConsoleLogTest, AnEarlierRunsFileCountsAndIsMadePrivate) {
    vt::test::TempDir dir;
    const std::string log = dir / "console.log";
    const std::string earlier(kLimit - 10, 'x');
    std::ofstream(log) << earlier;
    chmod(log.c_str(), 0644);
    FILE* out = VTConsoleLog_Open(log.c_str(), kLimit);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ModeOf(log), 0600u);
    fputs(Line(1).c_str(), out);
    fflush(out);
    EXPECT_EQ(Read(log + ".1"), earlier);
    EXPECT_EQ(Read(log), Line(1));
    fclose(out);
}

// The client's own standard output: printf and programs it starts write to the log, which
// stays bounded. Run in a child so this test's own output stays where it is.
TEST(ConsoleLogTest, StandardOutputIsTakenOver) {
    vt::test::TempDir dir;
    const std::string log = dir / "console.log";
    constexpr int kLines = 300;
    const pid_t pid = fork();
    if (pid == 0) {
        if (!VTConsoleLog_TakeStdout(log.c_str(), kLimit)) _exit(2);
        for (int i = 0; i < kLines; ++i) printf("%s", Line(i).c_str());
        fflush(stdout);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ExpectTailOfLines(log, kLines);

    // A program started from the client writes to the current file.
    const pid_t shell = fork();
    if (shell == 0) {
        if (!VTConsoleLog_TakeStdout(log.c_str(), kLimit)) _exit(2);
        _exit(system("echo from-a-started-program") == 0 ? 0 : 1);
    }
    ASSERT_EQ(waitpid(shell, &status, 0), shell);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(Read(log).find("from-a-started-program\n"), std::string::npos);
}

}  // namespace
