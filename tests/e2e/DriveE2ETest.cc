// Everyday file work through the kernel: create, overwrite, append, truncate, folders, renames,
// deletes of open files, local-only names, fsync and attributes.
#include "DriveE2EFixture.h"

namespace {
using vt::e2e::BinaryContent;
using vt::e2e::DriveE2E;
using vt::e2e::kAccount;

TEST_F(DriveE2E, CreateWriteCloseArrivesByteExact) {
    const std::string content = BinaryContent(300 * 1024 + 7);
    WriteHost(Host("/blob.bin"), content);
    EXPECT_TRUE(Arrives("/blob.bin", content));
    EXPECT_EQ(ReadHost(Host("/blob.bin")), content);
    struct stat st {};
    ASSERT_EQ(stat(Host("/blob.bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), content.size());
}

TEST_F(DriveE2E, OverwritesKeepNoOldTail) {
    WriteHost(Host("/notes.txt"), "a long first version of the notes\n");
    ASSERT_TRUE(Arrives("/notes.txt", "a long first version of the notes\n"));
    // The shell opens with O_TRUNC.
    ASSERT_EQ(Sh("echo x > notes.txt"), 0);
    EXPECT_EQ(ReadHost(Host("/notes.txt")), "x\n");
    EXPECT_TRUE(Arrives("/notes.txt", "x\n"));
    // cp over an existing file, shorter again.
    WriteHost(home_->path() + "/short.txt", "ab");
    ASSERT_EQ(Sh("cp '" + home_->path() + "/short.txt' notes.txt"), 0);
    EXPECT_TRUE(Arrives("/notes.txt", "ab"));
    // Overwrite in place without truncation keeps what lies beyond.
    ASSERT_EQ(Sh("printf '123456' > notes.txt && printf 'ab' | dd of=notes.txt bs=1 seek=2 "
                 "conv=notrunc status=none"),
              0);
    EXPECT_TRUE(Arrives("/notes.txt", "12ab56"));
}

TEST_F(DriveE2E, AppendTruncateAndEmpty) {
    ASSERT_EQ(Sh("printf 'line1\\n' > log.txt && printf 'line2\\n' >> log.txt"), 0);
    EXPECT_TRUE(Arrives("/log.txt", "line1\nline2\n"));
    ASSERT_EQ(Sh("truncate -s 3 log.txt"), 0);
    EXPECT_EQ(ReadHost(Host("/log.txt")), "lin");
    EXPECT_TRUE(Arrives("/log.txt", "lin"));
    ASSERT_EQ(Sh("truncate -s 0 log.txt"), 0);
    EXPECT_TRUE(Arrives("/log.txt", ""));
    struct stat st {};
    ASSERT_EQ(stat(Host("/log.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(DriveE2E, FoldersAndRmdirOfANonEmptyFolder) {
    ASSERT_EQ(Sh("mkdir -p proj/sub && printf 'keep' > proj/sub/k.txt"), 0);
    ASSERT_TRUE(Arrives("/proj/sub/k.txt", "keep"));
    errno = 0;
    EXPECT_EQ(rmdir(Host("/proj/sub").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(ReadHost(Host("/proj/sub/k.txt")), "keep");
    // Nothing was deleted on the service either.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(Cloud("/proj/sub/k.txt").value_or("<missing>"), "keep");
    // Emptied, it goes.
    ASSERT_EQ(Sh("rm proj/sub/k.txt && rmdir proj/sub"), 0);
    EXPECT_TRUE(Disappears("/proj/sub"));
    EXPECT_TRUE(CloudHas("/proj"));
}

TEST_F(DriveE2E, RenamesWithinAcrossAndOverAFile) {
    ASSERT_EQ(Sh("mkdir -p ren/a ren/b && printf 'one' > ren/a/f1.txt"), 0);
    ASSERT_TRUE(Arrives("/ren/a/f1.txt", "one"));
    ASSERT_EQ(Sh("mv ren/a/f1.txt ren/a/f2.txt"), 0);
    EXPECT_TRUE(Arrives("/ren/a/f2.txt", "one"));
    EXPECT_TRUE(Disappears("/ren/a/f1.txt"));
    ASSERT_EQ(Sh("mv ren/a/f2.txt ren/b/f3.txt"), 0);
    EXPECT_TRUE(Arrives("/ren/b/f3.txt", "one"));
    EXPECT_TRUE(Disappears("/ren/a/f2.txt"));
    // An editor's save: new content in a temporary file, renamed over the original.
    ASSERT_EQ(Sh("printf 'saved' > ren/b/.f3.txt.swp && mv ren/b/.f3.txt.swp ren/b/f3.txt"), 0);
    EXPECT_EQ(ReadHost(Host("/ren/b/f3.txt")), "saved");
    EXPECT_TRUE(Arrives("/ren/b/f3.txt", "saved"));
}

TEST_F(DriveE2E, DeleteWhileAnotherDescriptorHoldsTheFile) {
    WriteHost(Host("/held.txt"), "held content");
    ASSERT_TRUE(Arrives("/held.txt", "held content"));
    const int fd = open(Host("/held.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(Host("/held.txt").c_str()), 0);
    struct stat st {};
    EXPECT_EQ(stat(Host("/held.txt").c_str(), &st), -1);
    char buf[32] = {};
    EXPECT_EQ(pread(fd, buf, sizeof(buf), 0), 12);
    EXPECT_STREQ(buf, "held content");
    close(fd);
    EXPECT_TRUE(Disappears("/held.txt"));
    // It stays gone, and a new file of that name is a new file.
    WriteHost(Host("/held.txt"), "new");
    EXPECT_TRUE(Arrives("/held.txt", "new"));
}

TEST_F(DriveE2E, OrdinaryNamesArriveTemporaryNamesStayLocal) {
    WriteHost(Host("/Makefile"), "all:\n\ttrue\n");
    WriteHost(Host("/2A3F9C10"), "scratch");
    EXPECT_TRUE(Arrives("/Makefile", "all:\n\ttrue\n"));
    char value[16] = {};
    EXPECT_GT(getxattr(Host("/2A3F9C10").c_str(), kLocalOnlyXattr, value, sizeof(value)), 0);
    errno = 0;
    EXPECT_EQ(getxattr(Host("/Makefile").c_str(), kLocalOnlyXattr, value, sizeof(value)), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(ReadHost(Host("/2A3F9C10")), "scratch");
    EXPECT_FALSE(CloudHas("/2A3F9C10"));
}

TEST_F(DriveE2E, FsyncAndExtendedAttributes) {
    const int fd = open(Host("/synced.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "durable", 7), 7);
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
    EXPECT_TRUE(Arrives("/synced.txt", "durable"));
    ASSERT_EQ(setxattr(Host("/synced.txt").c_str(), "user.tag", "blue", 4, 0), 0);
    char value[8] = {};
    EXPECT_EQ(getxattr(Host("/synced.txt").c_str(), "user.tag", value, sizeof(value)), 4);
    EXPECT_STREQ(value, "blue");
    // Links do not exist in the cloud.
    EXPECT_NE(link(Host("/synced.txt").c_str(), Host("/hard").c_str()), 0);
    EXPECT_NE(symlink("synced.txt", Host("/soft").c_str()), 0);
}

}  // namespace

namespace {
// A file another device puts on the service shows in the drive once the folder is stale.
TEST_F(DriveE2E, AFileAddedElsewhereShowsUp) {
    ASSERT_EQ(Sh("mkdir -p elsewhere && ls elsewhere > /dev/null"), 0);
    ASSERT_TRUE(cloud_->PutFile(kAccount, "/elsewhere/remote.txt", "from another device"));
    // As a user would: list the folder until the file is there.
    EXPECT_TRUE(Eventually([] {
        return Sh("ls elsewhere | grep -q remote.txt") == 0 &&
               ReadHost(Host("/elsewhere/remote.txt")) == "from another device";
    }));
}
}  // namespace

namespace {
// A folder too large for one listing request of the kernel (a request may take 1 MiB; names of
// nearly the longest length fill it with a few thousand entries): every name comes exactly once,
// with the attributes a lookup gives.
TEST_F(DriveE2E, ALargeFolderListsEveryNameOnceWithItsAttributes) {
    constexpr int kEntries = 4000;
    const std::string stem(240, 'w');
    auto name = [&](int i) { return "n" + std::to_string(i) + stem + ".txt"; };
    ASSERT_EQ(Sh("mkdir -p wide"), 0);
    for (int i = 0; i < kEntries; ++i) {
        ASSERT_TRUE(cloud_->PutFile(kAccount, "/wide/" + name(i),
                                    std::string(static_cast<size_t>(i % 50), 'w')));
    }
    ASSERT_TRUE(Eventually(
        [] { return Sh("test \"$(ls wide | wc -l)\" -eq " + std::to_string(kEntries)) == 0; }));
    EXPECT_EQ(Sh("test -z \"$(ls wide | sort | uniq -d)\""), 0);
    EXPECT_EQ(
        Sh("test \"$(ls -l wide | grep -c ' n[0-9]*w*\\.txt$')\" -eq " + std::to_string(kEntries)),
        0);
    // A file deleted while open is gone from the listing at once, as from lookups.
    const int fd = open(Host("/wide/" + name(7)).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(Host("/wide/" + name(7)).c_str()), 0);
    EXPECT_NE(Sh("ls wide | grep -qx " + name(7)), 0);
    EXPECT_NE(Sh("ls -l wide | grep -q ' " + name(7) + "$'"), 0);
    close(fd);
    // Sizes as listed with the names agree with each file's own.
    for (int i : {0, 1, 49, 351, kEntries - 1}) {
        EXPECT_EQ(Sh("ls -l wide | grep -q ' " + std::to_string(i % 50) + " [A-Z][a-z][a-z] .* " +
                     name(i) + "$'"),
                  0)
            << name(i);
    }
}

// A file open for writing keeps the size written so far when its folder is listed meanwhile:
// the catalogue's older size must not reach the kernel with the listing.
TEST_F(DriveE2E, ListingAFolderKeepsTheSizeOfAFileBeingWritten) {
    ASSERT_EQ(Sh("mkdir -p growing && printf 'old' > growing/g.txt"), 0);
    ASSERT_TRUE(Arrives("/growing/g.txt", "old"));
    const int fd = open(Host("/growing/g.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string more(5000, 'n');
    ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    // Past the kernel's trust in the attributes, so the listing's are taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_EQ(Sh("ls -l growing > /dev/null"), 0);
    struct stat st {};
    ASSERT_EQ(stat(Host("/growing/g.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5003);
    close(fd);
    EXPECT_TRUE(Arrives("/growing/g.txt", "old" + more));
    ASSERT_EQ(stat(Host("/growing/g.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5003);
}
}  // namespace
