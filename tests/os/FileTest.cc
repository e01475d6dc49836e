// File calls, their dispositions, attributes, folders and the stepped copy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/os/OS.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Writes the bytes exactly, with no newline translation; the temporary stream is flushed and
// closed at the end of the statement.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file as raw bytes.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One case per disposition: whether a file holding "old" is there first, whether the open should
// succeed, and what the file holds afterwards.
struct DispositionCase {
    const char* name;
    DWORD disposition;
    bool exists;  // the file holds "old" before the call
    bool opens;
    const char* after;  // content afterwards, or null when the file must not exist
};

class DispositionTest : public ::testing::TestWithParam<DispositionCase> {};

TEST_P(DispositionTest, OpensCreatesOrTruncatesAsDisposed) {
    const DispositionCase& c = GetParam();
    vt::test::TempDir dir;
    const std::string path = dir / "f";
    if (c.exists) WriteText(path, "old");
    // The last error is cleared first so that a failed open can be seen to set it to all ones
    // rather than leave 0.
    SetLastError(0);
    HANDLE h = CreateFile(path.c_str(), VT_ACCESS_READWRITE, 0, nullptr, c.disposition);
    EXPECT_EQ(h != nullptr, c.opens);
    if (h != nullptr) {
        EXPECT_EQ(CloseHandle(h), 1);
    } else {
        EXPECT_EQ(GetLastError(), 0xFFFFFFFFu);
    }
    if (c.after == nullptr) {
        EXPECT_FALSE(fs::exists(path));
    } else {
        EXPECT_EQ(ReadText(path), c.after);
    }
}

// CREATE_NEW refuses an existing file and leaves it intact. TRUNCATE_EXISTING and OPEN_EXISTING
// refuse a missing file without creating one. The unknown value 9 neither opens nor creates.
INSTANTIATE_TEST_SUITE_P(
    Files, DispositionTest,
    ::testing::Values(
        DispositionCase{"CreateIfMissingNew", VT_CREATE_IF_MISSING, false, true, ""},
        DispositionCase{"CreateIfMissingKeeps", VT_CREATE_IF_MISSING, true, true, "old"},
        DispositionCase{"CreateNewNew", VT_CREATE_NEW, false, true, ""},
        DispositionCase{"CreateNewExisting", VT_CREATE_NEW, true, false, "old"},
        DispositionCase{"TruncateMissing", VT_TRUNCATE_EXISTING, false, false, nullptr},
        DispositionCase{"TruncateExisting", VT_TRUNCATE_EXISTING, true, true, ""},
        DispositionCase{"OpenExistingMissing", VT_OPEN_EXISTING, false, false, nullptr},
        DispositionCase{"OpenExistingKeeps", VT_OPEN_EXISTING, true, true, "old"},
        DispositionCase{"SyncNew", VT_OPEN_ALWAYS_SYNC, false, true, ""},
        DispositionCase{"SyncKeeps", VT_OPEN_ALWAYS_SYNC, true, true, "old"},
        DispositionCase{"OtherValueOpensOnly", 9, false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct AccessCase {
    const char* name;
    DWORD access;
    bool canRead;
    bool canWrite;
};

class AccessTest : public ::testing::TestWithParam<AccessCase> {};

// Only the two low bits of access pick the mode: 0 and 1 give read-only, 2 write-only and 3 both,
// and 0x80000001 acts like 1. A failing read must report zero bytes, with done starting at 99 to
// prove it is written, and set the last error to EBADF.
TEST_P(AccessTest, LowTwoBitsChooseTheMode) {
    const AccessCase& c = GetParam();
    vt::test::TempDir dir;
    const std::string path = dir / "f";
    WriteText(path, "data");
    HANDLE h = CreateFile(path.c_str(), c.access, 0, nullptr, VT_OPEN_EXISTING);
    ASSERT_NE(h, nullptr);
    char buffer[8];
    DWORD done = 99;
    EXPECT_EQ(ReadFile(h, buffer, sizeof(buffer), &done, nullptr), c.canRead ? 1 : 0);
    EXPECT_EQ(done, c.canRead ? 4u : 0u);
    if (!c.canRead) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    }
    EXPECT_EQ(WriteFile(h, "x", 1, &done, nullptr), c.canWrite ? 1 : 0);
    CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Files, AccessTest,
                         ::testing::Values(AccessCase{"Zero", 0, true, false},
                                           AccessCase{"Read", 1, true, false},
                                           AccessCase{"Write", 2, false, true},
                                           AccessCase{"ReadWrite", 3, true, true},
                                           AccessCase{"HighBitsIgnored", 0x80000001u, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileTest, PointerSizeAndEndOfFile) {
    vt::test::TempDir dir;
    const std::string path = dir / "f";
    WriteText(path, "0123456789");
    HANDLE h = CreateFile(path.c_str(), VT_ACCESS_READWRITE, 0, nullptr, VT_OPEN_EXISTING);
    ASSERT_NE(h, nullptr);
    char c = 0;
    DWORD done = 0;

    // SetFilePointer returns the new absolute position; seeking 3 from the start makes the next
    // read give '3'.
    EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_BEGIN), 3);
    ASSERT_EQ(ReadFile(h, &c, 1, &done, nullptr), 1);
    EXPECT_EQ(c, '3');
    // Any method but 0 seeks from the end.
    EXPECT_EQ(SetFilePointer(h, -2, nullptr, 1), 8);
    ASSERT_EQ(ReadFile(h, &c, 1, &done, nullptr), 1);
    EXPECT_EQ(c, '8');
    LONG high = 0;
    EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5);
    // A negative start position is refused, and the call returns -1.
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), -1);
    // The high word moves the position by 4 GiB steps (a sparse extension, nothing written).
    high = 1;
    EXPECT_EQ(SetFilePointer(h, 2, &high, FILE_BEGIN), (int64_t{1} << 32) + 2);

    // Moving back to 4 before SetEndOfFile cuts the file there, dropping both the old bytes and
    // the sparse tail made above.
    EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4);
    EXPECT_EQ(SetEndOfFile(h), 1);
    // sizeHigh starts at 7 so that reading 0 shows the call wrote it.
    DWORD sizeHigh = 7;
    EXPECT_EQ(GetFileSize(h, &sizeHigh), 4u);
    EXPECT_EQ(sizeHigh, 0u);
    // At the end of the file ReadFile still returns 1 and signals the end only through zero bytes
    // read.
    ASSERT_EQ(ReadFile(h, &c, 1, &done, nullptr), 1);
    EXPECT_EQ(done, 0u);  // end of file
    EXPECT_EQ(Flush(h), 1);
    CloseHandle(h);
    EXPECT_EQ(ReadText(path), "0123");
}

// Every call on a null handle fails with its own failure value; ReadFile also zeroes the byte
// count and sets ERROR_INVALID_HANDLE.
TEST(FileTest, CallsOnBadHandlesFail) {
    DWORD done = 5;
    char c;
    SetLastError(0);
    EXPECT_EQ(ReadFile(nullptr, &c, 1, &done, nullptr), 0);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WriteFile(nullptr, &c, 1, &done, nullptr), 0);
    EXPECT_EQ(SetFilePointer(nullptr, 0, nullptr, FILE_BEGIN), -1);
    EXPECT_EQ(SetEndOfFile(nullptr), 0);
    EXPECT_EQ(GetFileSize(nullptr, nullptr), 0u);
    EXPECT_EQ(CloseHandle(nullptr), 0);
}

// GetFileAttributes looks at a link itself, so a link to a folder reports 0. WOSGetFileSize gives
// the link's own size, the length of the target path text. WOSGetFileAttributesEx follows the
// link. A missing path gives INVALID_FILE_ATTRIBUTES, with errno ENOENT as the last error.
TEST(FileTest, AttributesAndSizesOfPaths) {
    vt::test::TempDir dir;
    const std::string file = dir / "file";
    const std::string sub = dir / "sub";
    const std::string link = dir / "link";
    WriteText(file, "12345");
    fs::create_directory(sub);
    fs::create_directory_symlink(sub, link);

    EXPECT_EQ(GetFileAttributes(file.c_str()), 0u);
    EXPECT_EQ(GetFileAttributes(sub.c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributes(link.c_str()), 0u);  // the link itself
    SetLastError(0);
    EXPECT_EQ(GetFileAttributes((dir / "missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));

    DWORD high = 9;
    EXPECT_EQ(WOSGetFileSize(file.c_str(), &high), 5u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(WOSGetFileSize(link.c_str(), nullptr), static_cast<DWORD>(sub.size()));
    EXPECT_EQ(WOSGetFileSize((dir / "missing").c_str(), nullptr), 0u);

    // A fixed modification time in whole seconds checks the unit: ftLastWriteTime counts
    // milliseconds since 1970, so it is the seconds times 1000.
    constexpr time_t kMtime = 1700000000;
    timeval times[2] = {{kMtime, 0}, {kMtime, 0}};
    ASSERT_EQ(utimes(file.c_str(), times), 0);
    _tagFINDDATA data{};
    ASSERT_EQ(WOSGetFileAttributesEx(file.c_str(), &data), 1);
    EXPECT_EQ(data.dwFileAttributes, 0u);
    EXPECT_EQ(data.nFileSize, 5u);
    EXPECT_EQ(data.ftLastWriteTime, uint64_t{kMtime} * 1000);
    ASSERT_EQ(WOSGetFileAttributesEx(link.c_str(), &data), 1);  // follows the link
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    // A failed lookup leaves the last error as it was, 123 here.
    SetLastError(123);
    EXPECT_EQ(WOSGetFileAttributesEx((dir / "missing").c_str(), &data), 0);
    EXPECT_EQ(GetLastError(), 123u);
}

// The call takes a writable buffer, which must hold the same text afterwards. It returns 0 after
// creating levels or on meeting a file at the end, 2 when the folder already exists, and -1 when a
// parent is a file.
TEST(FileTest, EnsureDirectoryExistCreatesParentsAndRestoresThePath) {
    vt::test::TempDir dir;
    struct Case {
        std::string path;
        int result;
        bool isDirectory;
    };
    WriteText(dir / "plain", "x");
    const Case cases[] = {
        {dir / "a/b/c", 0, true},      // three new levels
        {dir / "a/b", 2, true},        // already there
        {dir / "plain", 0, false},     // a file stays a file
        {dir / "t/u/", 0, true},       // trailing separator
        {dir / "plain/x", -1, false},  // parent is a file
    };
    for (const Case& c : cases) {
        std::string buffer = c.path;
        EXPECT_EQ(EnsureDirectoryExist(buffer.data()), c.result) << c.path;
        EXPECT_EQ(buffer, c.path);
        EXPECT_EQ(fs::is_directory(c.path), c.isDirectory) << c.path;
    }
}

// MoveFile replaces an existing target, while moving a source that is already gone returns 0, as
// does deleting twice. RemoveDirectory returns -1 on a non-empty folder and 0 on success, so the
// inner folder must go first.
TEST(FileTest, DeleteMoveAndRemoveDirectory) {
    vt::test::TempDir dir;
    WriteText(dir / "a", "A");
    WriteText(dir / "b", "B");
    EXPECT_EQ(MoveFile((dir / "a").c_str(), (dir / "b").c_str()), 1);  // replaces the target
    EXPECT_EQ(ReadText(dir / "b"), "A");
    EXPECT_EQ(MoveFile((dir / "a").c_str(), (dir / "c").c_str()), 0);
    EXPECT_EQ(DeleteFile((dir / "b").c_str()), 1);
    EXPECT_EQ(DeleteFile((dir / "b").c_str()), 0);

    fs::create_directories(dir / "full/inner");
    EXPECT_EQ(RemoveDirectory((dir / "full").c_str()), -1);
    EXPECT_EQ(RemoveDirectory((dir / "full/inner").c_str()), 0);
    EXPECT_EQ(RemoveDirectory((dir / "full").c_str()), 0);
}

// Deterministic bytes. Because 7 is odd, i*7 passes through every byte value, and i/4096 shifts
// the cycle every 4096 bytes, so a block copied to the wrong offset would not match. For example,
// i = 4097 gives (28679 + 1) & 0xFF = 8.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    return s;
}

// Overwrite is TRUE. The second case checks that the longer old destination ends up at the
// source's length, not merely written over.
TEST(CopyTest, CopiesAndOverwrites) {
    vt::test::TempDir dir;
    struct Case {
        const char* name;
        size_t sourceSize;
        const char* destinationBefore;  // null: no destination yet
    };
    // 40 MiB + 3 takes three full steps and a short one.
    const Case cases[] = {{"small-new", 10, nullptr},
                          {"small-over-longer", 10, "a much longer destination text"},
                          {"large-new", (40u << 20) + 3, nullptr}};
    for (const Case& c : cases) {
        const std::string source = dir / (std::string(c.name) + ".src");
        const std::string target = dir / (std::string(c.name) + ".dst");
        const std::string content = Pattern(c.sourceSize);
        WriteText(source, content);
        if (c.destinationBefore != nullptr) WriteText(target, c.destinationBefore);
        EXPECT_EQ(WOSCopyFile(source.c_str(), target.c_str(), TRUE), 1) << c.name;
        // Comparing inside EXPECT_TRUE keeps a mismatch of up to 40 MiB from being printed in
        // full.
        EXPECT_TRUE(ReadText(target) == content) << c.name;
    }
}

// An empty source returns 0, yet the existing destination is already truncated to empty. A missing
// source creates nothing, and an unreachable destination folder also fails.
TEST(CopyTest, EmptyOrMissingSourceFails) {
    vt::test::TempDir dir;
    WriteText(dir / "empty", "");
    WriteText(dir / "dst", "old");
    EXPECT_EQ(WOSCopyFile((dir / "empty").c_str(), (dir / "dst").c_str(), FALSE), 0);
    EXPECT_TRUE(fs::exists(dir / "dst"));
    EXPECT_EQ(ReadText(dir / "dst"), "");
    EXPECT_EQ(WOSCopyFile((dir / "missing").c_str(), (dir / "dst2").c_str(), FALSE), 0);
    EXPECT_FALSE(fs::exists(dir / "dst2"));
    EXPECT_EQ(WOSCopyFile((dir / "empty").c_str(), (dir / "no/such/dir").c_str(), FALSE), 0);
}

// A file extended far past what was written: the copy has the same bytes and size but keeps the
// holes, so it costs no more disk than the source (an upload snapshot of a file truncated up).
TEST(CopyTest, HolesStayHoles) {
    vt::test::TempDir dir;
    const std::string source = dir / "sparse";
    const std::string target = dir / "copy";
    // The file is 1 GiB in size with data only at offset 0 and at 300 MiB; the rest is holes.
    constexpr off_t kSize = 1LL << 30;
    constexpr off_t kDataAt = 300LL << 20;
    const int fd = open(source.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "middle", 6, kDataAt), 6);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    close(fd);
    // The old content overlaps the source's first hole; reading bytes 4 to 8 below as zeros shows
    // none of it was left behind.
    WriteText(target, "older and longer content");
    ASSERT_EQ(WOSCopyFile(source.c_str(), target.c_str(), FALSE), 1);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    // st_blocks counts 512-byte units, so staying under 16 MiB against a 1 GiB size means the
    // holes were not written out as zeros.
    EXPECT_LT(st.st_blocks * 512, 16LL << 20) << "the holes were filled in";
    const int in = open(target.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    char buf[8] = {};
    EXPECT_EQ(pread(in, buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "head");
    // Reading one byte on each side of "middle" checks that it landed exactly at 300 MiB, with
    // zeros around it.
    EXPECT_EQ(pread(in, buf, 8, kDataAt - 1), 8);
    EXPECT_EQ(std::string(buf, 8), std::string("\0middle\0", 8));
    EXPECT_EQ(pread(in, buf, 4, 4), 4);
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
    close(in);
}

TEST(CopyTest, SourceYieldingLessThanItsSizeEnds) {
    // Kernel attribute files report a size of a page but hold a few bytes: to the copy they look
    // like a file that shrank after its size was taken.
    const char* source = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st;
    if (stat(source, &st) != 0 || st.st_size == 0 || access(source, R_OK) != 0) {
        GTEST_SKIP() << "no kernel attribute file to read";
    }
    vt::test::TempDir dir;
    // The copy stops when reads run out early and returns 0, yet keeps the bytes it got, which
    // must match a fresh read of the source.
    EXPECT_EQ(WOSCopyFile(source, (dir / "dst").c_str(), FALSE), 0);
    EXPECT_EQ(ReadText(dir / "dst"), ReadText(source));
}

}  // namespace
