// Ordinary programs on the drive, step after step with no pause between them, as they run on a
// local disk: a close that returns has settled the file (size, content, time) for the next
// stat, open, read or append; times set by cp -a, tar and rsync stay; sizes and names the cloud
// cannot keep are refused at once with the error a program understands.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "DriveE2EFixture.h"

namespace vt::e2e {
namespace {

constexpr size_t kPage = 4096;
constexpr int kLoopRounds = 100;
// A whole-second time in the past, as archives and copies carry them.
constexpr time_t kOldTime = 1500000000;

std::string Pattern(size_t size, int seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string ReadAll(const std::string& path) {
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<open failed: " + std::string(strerror(errno)) + ">";
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

off_t SizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

time_t MtimeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (rc != 0) out += "<exit " + std::to_string(rc) + ">";
    return out;
}

class DriveProgramsE2E : public DriveE2E {};

// write 4096 / close / stat / read, appended and fresh, in one process with no pause: each
// close must leave the size and bytes for the very next call.
TEST_F(DriveProgramsE2E, WriteCloseStatReadLoopSeesEveryClose) {
    const std::string grown = Host("/loop-grown.bin");
    std::string expected;
    for (int i = 0; i < kLoopRounds; ++i) {
        const std::string page = Pattern(kPage, i);
        const int fd = open(grown.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(WriteAll(fd, page));
        ASSERT_EQ(close(fd), 0) << strerror(errno);
        expected += page;
        ASSERT_EQ(SizeOf(grown), static_cast<off_t>(expected.size())) << "round " << i;
        ASSERT_EQ(ReadAll(grown), expected) << "round " << i;

        const std::string fresh = Host("/loop-" + std::to_string(i) + ".bin");
        const int f = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(f, 0) << strerror(errno);
        ASSERT_TRUE(WriteAll(f, page));
        ASSERT_EQ(close(f), 0);
        ASSERT_EQ(SizeOf(fresh), static_cast<off_t>(kPage)) << "round " << i;
        ASSERT_EQ(ReadAll(fresh), page) << "round " << i;
    }
    EXPECT_TRUE(Arrives("/loop-grown.bin", expected));
}

// open('a','wb').write(d); open('a','ab').write('A'*1000): the append lands after the 5000
// bytes, not over them, on the drive and on the service. Rewriting shorter then appending,
// too (the size must shrink at the close as well as grow).
TEST_F(DriveProgramsE2E, AppendRightAfterWriteLandsAtTheNewEnd) {
    for (int round = 0; round < 20; ++round) {
        const std::string name = "/append-" + std::to_string(round) + ".txt";
        const std::string path = Host(name);
        const std::string first = Pattern(5000, round);
        const std::string tail(1000, 'A');
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, first));
        ASSERT_EQ(close(fd), 0);
        fd = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, tail));
        ASSERT_EQ(close(fd), 0);
        ASSERT_EQ(SizeOf(path), 6000) << name;
        ASSERT_EQ(ReadAll(path), first + tail) << name;
        // Shorter content, then an append: the new end is the short one.
        fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, "short"));
        ASSERT_EQ(close(fd), 0);
        fd = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, "+end"));
        ASSERT_EQ(close(fd), 0);
        ASSERT_EQ(SizeOf(path), 9) << name;
        ASSERT_EQ(ReadAll(path), "short+end") << name;
    }
    // Once uploaded, the file still shows the short size it was given (not the longer one it
    // had before).
    for (int round = 0; round < 20; ++round) {
        const std::string name = "/append-" + std::to_string(round) + ".txt";
        ASSERT_TRUE(Arrives(name, "short+end"));
        EXPECT_EQ(SizeOf(Host(name)), 9) << name;
    }
}

// Another process sees the close: a child process stats and reads right after the parent's
// close returns (the kernel's release of the parent's handle may not have run yet).
TEST_F(DriveProgramsE2E, AnotherProcessSeesTheClosedFile) {
    for (int i = 0; i < 20; ++i) {
        const std::string path = Host("/handover-" + std::to_string(i));
        const std::string data = Pattern(3 * kPage + static_cast<size_t>(i), i);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, data));
        ASSERT_EQ(close(fd), 0);
        EXPECT_EQ(Shell("stat -c %s '" + path + "'"), std::to_string(data.size()) + "\n");
        EXPECT_EQ(Shell("cat '" + path + "' | md5sum"), Shell("printf '%s' '" + data + "' | md5sum"));
    }
}

// A time set before the close (futimens, as cp -a does) survives the close and the upload;
// one set by path right after the close (as tar and rsync do) too.
TEST_F(DriveProgramsE2E, TimesSetBeforeOrAfterCloseAreKept) {
    const std::string a = Host("/timed-before.txt");
    int fd = open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, "content before"));
    const timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
    ASSERT_EQ(futimens(fd, times), 0) << strerror(errno);
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(MtimeOf(a), kOldTime);

    const std::string b = Host("/timed-after.txt");
    fd = open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, "content after"));
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
    EXPECT_EQ(MtimeOf(b), kOldTime);

    ASSERT_TRUE(Arrives("/timed-before.txt", "content before"));
    ASSERT_TRUE(Arrives("/timed-after.txt", "content after"));
    for (const char* name : {"/timed-before.txt", "/timed-after.txt"}) {
        EXPECT_TRUE(Eventually([&] {
            const auto st = cloud_->Stat(kAccount, name);
            return st.contains("mtime") && st["mtime"].get<int64_t>() == kOldTime;
        })) << name << " holds " << cloud_->Stat(kAccount, name).dump();
        EXPECT_EQ(MtimeOf(Host(name)), kOldTime) << name;
    }
}

// truncate and ftruncate move the modification time on.
TEST_F(DriveProgramsE2E, TruncateUpdatesTheModificationTime) {
    const std::string path = Host("/truncated.txt");
    WriteHost(path, "0123456789");
    const timespec old[2] = {{kOldTime, 0}, {kOldTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    ASSERT_EQ(truncate(path.c_str(), 4), 0) << strerror(errno);
    EXPECT_EQ(SizeOf(path), 4);
    EXPECT_GT(MtimeOf(path), kOldTime);

    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 2), 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_GT(st.st_mtime, kOldTime);
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(ReadAll(path), "01");
    EXPECT_GT(MtimeOf(path), kOldTime);
}

// cp -a, tar x and rsync -a keep every file's modification time, and rsync finds nothing to
// do on a second look.
TEST_F(DriveProgramsE2E, CopyToolsKeepModificationTimes) {
    TempDir source;
    const std::string src = source.path() + "/tree";
    ASSERT_EQ(Shell("mkdir -p '" + src + "/sub' && cd '" + src +
                  "' && for i in 1 2 3 4 5; do head -c $((i * 3000)) /dev/urandom > f$i; "
                  "echo $i > sub/g$i; done && touch -d @" + std::to_string(kOldTime) +
                  " f1 f2 f3 f4 f5 sub/g1 sub/g2 sub/g3 sub/g4 sub/g5"),
              "");
    const std::string tarball = source.path() + "/tree.tar";
    ASSERT_EQ(Shell("tar -C '" + src + "' -cf '" + tarball + "' ."), "");
    ASSERT_EQ(Shell("cp -a '" + src + "' '" + Host("/cpa") + "'"), "");
    ASSERT_EQ(Shell("mkdir '" + Host("/tarx") + "' && tar -C '" + Host("/tarx") + "' -xf '" +
                  tarball + "'"),
              "");
    ASSERT_EQ(Shell("rsync -a '" + src + "/' '" + Host("/rsync") + "/'"), "");
    for (const char* target : {"/cpa", "/tarx", "/rsync"}) {
        for (const char* file : {"f1", "f3", "f5", "sub/g2", "sub/g4"}) {
            const std::string path = Host(std::string(target) + "/" + file);
            EXPECT_EQ(MtimeOf(path), kOldTime) << path;
            EXPECT_EQ(ReadAll(path), ReadAll(src + "/" + file)) << path;
        }
    }
    EXPECT_EQ(Shell("rsync -a --dry-run --itemize-changes '" + src + "/' '" + Host("/rsync") + "/'"),
              "");
    // The service keeps the times too.
    EXPECT_TRUE(Eventually([&] {
        const auto st = cloud_->Stat(kAccount, "/rsync/f4");
        return st.contains("mtime") && st["mtime"].get<int64_t>() == kOldTime;
    })) << cloud_->Stat(kAccount, "/rsync/f4").dump();
}

// A repository with packs cloned into the drive is whole: git writes its packs and index and
// reads them back at once. Ten clones in a row.
TEST_F(DriveProgramsE2E, GitCloneWithPacksIsWholeTenTimes) {
    if (std::system("command -v git >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    TempDir work;
    const std::string repo = work.path() + "/origin";
    const std::string git = "git -c user.name=t -c user.email=t@example.com ";
    ASSERT_EQ(Shell("git init -q '" + repo + "' && cd '" + repo +
                  "' && for i in 1 2 3 4 5 6; do head -c $((i * 20000)) /dev/urandom > bin$i && "
                  "seq 1 $((i * 500)) > text$i && " +
                  git + "add . && " + git + "commit -q -m c$i; done && " + git +
                  "gc -q && ls .git/objects/pack | grep -c '\\.pack$'"),
              "1\n");
    for (int i = 0; i < 10; ++i) {
        const std::string dest = Host("/clone" + std::to_string(i));
        const std::string clone = Shell("git clone -q --no-local '" + repo + "' '" + dest + "'");
        ASSERT_EQ(clone, "") << "clone " << i;
        EXPECT_EQ(Shell("cd '" + dest + "' && git fsck --full --no-progress"), "") << "clone " << i;
        EXPECT_EQ(Shell("cd '" + dest + "' && git status --porcelain"), "") << "clone " << i;
    }
}

// Sizes past what the cloud keeps are EFBIG, past the quota ENOSPC, before anything is
// allocated; a size within both costs no disk until written.
TEST_F(DriveProgramsE2E, LargeSizesAreCheckedAndStaySparse) {
    const std::string path = Host("/sparse.bin");
    WriteHost(path, "");
    ASSERT_EQ(SizeOf(path), 0);
    errno = 0;
    EXPECT_EQ(truncate(path.c_str(), 6LL << 40), -1);
    EXPECT_EQ(errno, EFBIG);
    // The dev service's account has a quota of a few gigabytes.
    errno = 0;
    EXPECT_EQ(truncate(path.c_str(), 20000000000LL), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(SizeOf(path), 0);

    constexpr off_t kSparse = 256LL << 20;
    ASSERT_EQ(truncate(path.c_str(), kSparse), 0) << strerror(errno);
    EXPECT_EQ(SizeOf(path), kSparse);
    const std::string cache = home_->path() + "/vantrell/" + kAccount + "/filesys_cache/sparse.bin";
    struct stat st {};
    ASSERT_EQ(stat(cache.c_str(), &st), 0) << cache;
    EXPECT_EQ(st.st_size, kSparse);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the cache copy is not sparse";
}

// Names of 256 bytes or more and paths longer than the drive keeps are refused at once, with
// nothing left behind; a 255-byte name works all the way to the service.
TEST_F(DriveProgramsE2E, OverlongNamesAreRefusedAtOnce) {
    const std::string longest(255, 'n');
    const std::string tooLong(256, 'n');
    WriteHost(Host("/" + longest), "fits");
    EXPECT_EQ(ReadAll(Host("/" + longest)), "fits");

    errno = 0;
    EXPECT_EQ(open(Host("/" + tooLong).c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(mkdir(Host("/" + tooLong).c_str(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    WriteHost(Host("/renamed-source"), "x");
    errno = 0;
    EXPECT_EQ(rename(Host("/renamed-source").c_str(), Host("/" + tooLong).c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(ReadAll(Host("/renamed-source")), "x");

    // Folders nested until the path is longer than the drive keeps: the folder that does not
    // fit is refused with ENAMETOOLONG (walking down with descriptors keeps the caller's own
    // path short).
    const std::string part(200, 'd');
    int dir = open(drive_->mountPoint().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    int refusedAt = -1;
    for (int depth = 0; depth < 30 && refusedAt < 0; ++depth) {
        if (mkdirat(dir, part.c_str(), 0755) != 0) {
            EXPECT_EQ(errno, ENAMETOOLONG) << "depth " << depth;
            refusedAt = depth;
            errno = 0;
            EXPECT_EQ(openat(dir, part.c_str(), O_WRONLY | O_CREAT, 0644), -1);
            EXPECT_EQ(errno, ENAMETOOLONG);
            break;
        }
        const int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY);
        close(dir);
        ASSERT_GE(next, 0) << strerror(errno);
        dir = next;
    }
    close(dir);
    EXPECT_GT(refusedAt, 5);
    EXPECT_TRUE(Arrives("/" + longest, "fits"));
    EXPECT_FALSE(CloudHas("/" + tooLong));
}

// The root's time is the present, not a fixed date; ".Trashes" is no empty file.
TEST_F(DriveProgramsE2E, RootTimeIsSaneAndTrashesIsNoFile) {
    struct stat st {};
    ASSERT_EQ(stat(drive_->mountPoint().c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, time(nullptr) - 3600);
    // Listed at the sign-in's first look at the root.
    ASSERT_EQ(stat(Host("/.Trashes").c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace vt::e2e
