// The cache manager without the service: local-only names, opening with dispositions and
// sharing, deletes, moves with their cache files, the purge, and edits that survive a kill.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CacheTestSupport.h"

namespace vt::test {
namespace {

TEST(LocalOnlyNames, FilesAndFoldersByNameAlone) {
    // file and folder give the expected results of Tier1OnlyFile and Tier1OnlyFolder for each
    // path.
    struct Case {
        const char* path;
        bool file;    // Tier1OnlyFile
        bool folder;  // Tier1OnlyFolder
    };
    // A last component of exactly eight hex digits is local-only, while "ABCDEFGH" (non-hex
    // letters) and "ABCDEFG" (seven characters) are not. Dot names, "~$" names, .tmp in any case,
    // .pst and ".sb-" suffixes count for both predicates. "/a.sb-z.txt" counts only as a file.
    const Case cases[] = {
        // Ordinary names of eight characters are the user's files.
        {"/src/Makefile", false, false},
        {"/Rakefile", false, false},
        {"/app/Procfile", false, false},
        {"/Doxyfile", false, false},
        {"/Kconfig1", false, false},
        {"/etc/passwd-2", false, false},
        {"/notes-v2", false, false},
        {"/ABCDEFGH", false, false},
        {"/ABCDEFG", false, false},
        {"/a.pst2", false, false},
        {"/report.docx", false, false},
        {"/x", false, false},
        // Temporary and system names stay here.
        {"/2A3F9C10", true, false},
        {"/docs/deadbeef", true, false},
        {"/.DS_Store", true, true},
        {"/docs/~$report.docx", true, true},
        {"/x.tmp", true, true},
        {"/X.TMP", true, true},
        {"/.fuse_hidden0001", true, true},
        {"/.hidden/notes.txt", true, true},
        {"/proj/.git/config", true, true},
        {"/.TemporaryItems/a.txt", true, true},
        {"/thumbs.db", true, true},
        {"/Backups.backupdb", true, true},
        {"/x.pst", true, true},
        {"/doc.sb-12ab", true, true},
        {"/a.numbers.sb-3/part", true, true},
        {"/a.key.sb-9", true, true},
        {"/a.sb-z.txt", true, false},
    };
    // Each path is checked against both predicates, and the path is streamed so a failure names
    // it.
    for (const Case& c : cases) {
        EXPECT_EQ(FileMgr::Tier1OnlyFile(c.path), c.file) << c.path;
        EXPECT_EQ(FileMgr::Tier1OnlyFolder(c.path), c.folder) << c.path;
    }
}

TEST(LocalOnlyNames, ExclusionListIsConfigurable) {
    // The list is a run of bracketed extensions, matched regardless of case. Passing nullptr
    // restores a list that drops .bak but still holds .pst. Resetting it also keeps this global
    // setting from leaking into later tests.
    FileMgr_SetExcludeExtList("[.pst][.bak]");
    EXPECT_TRUE(FileMgr::Tier1OnlyFile("/a.BAK"));
    FileMgr_SetExcludeExtList(nullptr);
    EXPECT_FALSE(FileMgr::Tier1OnlyFile("/a.bak"));
    EXPECT_TRUE(FileMgr::Tier1OnlyFile("/a.pst"));
}

// Adds a helper that leaves a file cached, clean and with an empty task queue, so each test sees
// only the tasks and snapshots that it causes itself.
class CacheMgrTest : public CacheFixture {
protected:
    // Creates a file with content and closes it; its upload is taken as done.
    void MakeCachedFile(const char* path, const std::string& content) {
        // kDispCreateAlways overwrites an existing file, which lets a test call this repeatedly on
        // the same path.
        FileCtrlBlock* fcb = Open(path, kDispCreateAlways);
        ASSERT_NE(fcb, nullptr);
        Write(fcb, 0, content);
        fcb->Release();
        ASSERT_TRUE(mgr_->UpdateItemUploading(path, 0, 1));
        ASSERT_TRUE(mgr_->UpdateItemDirty(path, 0, 1));
        DWORD index = 0;
        // Deletes every subtask the close queued. The ASSERT ends the loop if a delete fails, so
        // the loop cannot spin forever on the same task.
        while (VTTS_GetSubTask(0, &index, nullptr, nullptr, nullptr) != 0) {
            ASSERT_EQ(VTTS_DeleteDefaultSubTask(index), 1);
        }
        // Snapshot files left by the close are removed, so Snapshots() later holds only the test's
        // own.
        for (const std::string& s : Snapshots()) std::filesystem::remove(s);
    }
};

TEST_F(CacheMgrTest, CreateNewOfAnExistingNameInAnyCaseLeavesTheFileIntact) {
    MakeCachedFile("/Docs/Report.txt", "keep me");
    for (const char* variant : {"/Docs/Report.txt", "/docs/REPORT.TXT"}) {
        // The error is cleared first, so a stale ERROR_ALREADY_EXISTS cannot pass the check. The
        // name is matched regardless of case.
        SetLastError(0);
        EXPECT_EQ(Open(variant, kDispCreateNew), nullptr) << variant;
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << variant;
    }
    // Also while another handle has it open.
    FileCtrlBlock* open = Open("/Docs/Report.txt");
    ASSERT_NE(open, nullptr);
    // The refused create must not truncate the open file: the handle, the cache file and the row's
    // size (7 bytes) all still show "keep me".
    EXPECT_EQ(Open("/DOCS/report.txt", kDispCreateNew), nullptr);
    EXPECT_EQ(ReadAll(open), "keep me");
    open->Release();
    EXPECT_EQ(ReadHostFile(CachePath("/Docs/Report.txt")), "keep me");
    EXPECT_EQ(Row("/Docs/Report.txt").size, 7u);
}

TEST_F(CacheMgrTest, DispositionsResetOrKeepContent) {
    struct Case {
        uint64_t disposition;
        std::string after;
    };
    const Case cases[] = {{kDispCreateAlways, ""},
                          {kDispTruncateExisting, ""},
                          {kDispOpenForRead, "content"},
                          {kDispOpenExisting, "content"}};
    // Each case starts from freshly cached content, so one disposition's emptying cannot affect
    // the next.
    for (const Case& c : cases) {
        MakeCachedFile("/d.txt", "content");
        FileCtrlBlock* fcb = Open("/d.txt", c.disposition);
        ASSERT_NE(fcb, nullptr);
        EXPECT_EQ(ReadAll(fcb), c.after) << c.disposition;
        fcb->Release();
    }
    // Truncating while another handle is open truncates as well.
    MakeCachedFile("/d.txt", "content");
    FileCtrlBlock* first = Open("/d.txt");
    // A second open returns the same control block, so the first handle reads the truncated
    // content too.
    FileCtrlBlock* second = Open("/d.txt", kDispTruncateExisting);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ReadAll(first), "");
    second->Release();
    first->Release();
}

TEST_F(CacheMgrTest, SharingRulesBetweenHandles) {
    struct Case {
        uint64_t firstAccess, firstShare, access, share;
        bool withWriters;
        bool allowed;
    };
    const uint64_t rw = kAccessRead | kAccessWrite;
    const uint64_t both = kShareRead | kShareWrite;
    // From the rows: each handle's access must be allowed by the other's share mode. Two writers
    // are refused unless the second open passes withWriters.
    const Case cases[] = {
        {kAccessRead, both, kAccessRead, both, false, true},
        {kAccessRead, kShareRead, kAccessRead, kShareRead, false, true},
        {kAccessRead, kShareRead, kAccessWrite, both, false, false},  // no write sharing
        {rw, both, kAccessRead, both, false, true},
        {rw, both, kAccessWrite, both, false, false},       // two writers
        {rw, both, kAccessWrite, both, true, true},         // unless writers share
        {rw, both, kAccessRead, kShareRead, false, false},  // first writes: must share writing
        {kAccessRead, kShareWrite, kAccessRead, both, false, false},        // no read sharing
        {kAccessRead, kShareRead, kAccessRead, kShareWrite, false, false},  // nothing in common
    };
    MakeCachedFile("/s.txt", "x");
    for (const Case& c : cases) {
        // first is released at the end of each iteration, so every case starts with no open
        // handle.
        FileCtrlBlock* first = mgr_->OpenOrCreateFCB("/s.txt", c.firstAccess, c.firstShare,
                                                     kDispOpenExisting, false, false);
        ASSERT_NE(first, nullptr);
        SetLastError(0);
        FileCtrlBlock* second = mgr_->OpenOrCreateFCB("/s.txt", c.access, c.share,
                                                      kDispOpenExisting, false, c.withWriters);
        EXPECT_EQ(second != nullptr, c.allowed)
            << c.firstAccess << "/" << c.firstShare << " then " << c.access << "/" << c.share;
        if (second != nullptr) {
            // An allowed open returns the same control block, counted once more, so it needs its
            // own Release.
            EXPECT_EQ(second, first);
            second->Release();
        } else {
            // A refusal reports ERROR_SHARING_VIOLATION rather than just returning null.
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        }
        first->Release();
    }
}

TEST_F(CacheMgrTest, DeleteWhileOpenFreesTheNameAndKeepsTheOpenContent) {
    MakeCachedFile("/del.txt", "bytes");
    FileCtrlBlock* a = Open("/del.txt");
    FileCtrlBlock* b = Open("/del.txt");
    // Both opens share one control block, so the write below is seen through either handle.
    ASSERT_EQ(a, b);
    Write(a, 0, "BYTES!");
    EXPECT_TRUE(mgr_->DeleteFile("/del.txt"));
    // The name is gone at once: its row is hidden and its cloud delete queued, once.
    EXPECT_EQ(Row("/del.txt").deleting, 1u);
    EXPECT_EQ(QueuedOf("DELETE"), (std::vector<QueuedTask>{{"DELETE", "/del.txt"}}));
    EXPECT_FALSE(std::filesystem::exists(CachePath("/del.txt")));
    EXPECT_EQ(mgr_->GetExistingFCB("/del.txt"), nullptr);
    // The open file keeps its own content.
    char buf[16] = {};
    DWORD n = 0;
    // The cache file is gone from its path, yet the handle still reads the 6 bytes written before
    // the delete.
    ASSERT_TRUE(a->ReadFile(buf, sizeof buf, &n, 0, false));
    EXPECT_EQ(std::string(buf, n), "BYTES!");
    a->Release();
    b->Release();
    // Releasing the last handle queues no second DELETE.
    EXPECT_EQ(QueuedOf("DELETE"), (std::vector<QueuedTask>{{"DELETE", "/del.txt"}}));
    // The edit of a deleted file is not uploaded.
    for (const QueuedTask& t : QueuedOf("PUT")) EXPECT_NE(t.para1, "/del.txt");
}

TEST_F(CacheMgrTest, DeleteOfAClosedFileAndOfALocalOnlyFile) {
    MakeCachedFile("/closed.txt", "abc");
    MakeCachedFile("/x.tmp", "temp");
    // A closed file's row stays, marked deleting, and its DELETE is queued. A local-only file
    // loses its row entirely and is never sent to the service, so the only DELETE is for
    // /closed.txt.
    EXPECT_TRUE(mgr_->DeleteFile("/closed.txt"));
    EXPECT_EQ(Row("/closed.txt").deleting, 1u);
    EXPECT_FALSE(std::filesystem::exists(CachePath("/closed.txt")));
    EXPECT_TRUE(mgr_->DeleteFile("/x.tmp"));
    EXPECT_FALSE(HasRow("/x.tmp"));
    EXPECT_FALSE(std::filesystem::exists(CachePath("/x.tmp")));
    EXPECT_EQ(QueuedOf("DELETE"), (std::vector<QueuedTask>{{"DELETE", "/closed.txt"}}));
}

TEST_F(CacheMgrTest, EmptyDirtyNewFileIsNotUploadedButAnEmptiedFileIs) {
    // A new file that is never written queues no PUT on close. An existing file truncated to empty
    // does queue one, with size 0 and uploading 1.
    FileCtrlBlock* fresh = Open("/new-empty.txt", kDispCreateNew);
    ASSERT_NE(fresh, nullptr);
    fresh->Release();
    EXPECT_TRUE(QueuedOf("PUT").empty());

    MakeCachedFile("/notes.txt", "old notes");
    FileCtrlBlock* fcb = Open("/notes.txt", kDispTruncateExisting);
    ASSERT_NE(fcb, nullptr);
    fcb->Release();
    EXPECT_EQ(QueuedOf("PUT"), (std::vector<QueuedTask>{{"PUT", "/notes.txt"}}));
    EXPECT_EQ(Row("/notes.txt").uploading, 1u);
    EXPECT_EQ(Row("/notes.txt").size, 0u);
}

TEST_F(CacheMgrTest, LastCloseQueuesOnePutWithASnapshot) {
    FileCtrlBlock* fcb = Open("/up/doc.txt", kDispCreateNew);
    ASSERT_NE(fcb, nullptr);
    // "first version" is 13 bytes; "FIRST" at offset 0 overwrites its first five, giving "FIRST
    // version".
    Write(fcb, 0, "first version");
    FileCtrlBlock* second = Open("/up/doc.txt");
    ASSERT_EQ(second, fcb);
    Write(second, 0, "FIRST");
    fcb->Release();
    EXPECT_TRUE(QueuedOf("PUT").empty()) << "another handle is still open";
    second->Release();
    // The PUT is queued only when the last handle closes, and a snapshot captures the content at
    // that moment. The row then shows uploading 1, dirty 0 and syncedOffset 13, the full length.
    EXPECT_EQ(QueuedOf("PUT"), (std::vector<QueuedTask>{{"PUT", "/up/doc.txt"}}));
    std::vector<std::string> snaps = Snapshots();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(ReadHostFile(snaps[0]), "FIRST version");
    _CLOUDFILEINFO row = Row("/up/doc.txt");
    EXPECT_EQ(row.uploading, 1u);
    EXPECT_EQ(row.dirty, 0u);
    EXPECT_EQ(row.syncedOffset, 13u);

    // A later write does not change what is being uploaded.
    FileCtrlBlock* again = Open("/up/doc.txt");
    // Later writes go to the cache file, not to the snapshot being uploaded.
    Write(again, 0, "third");
    EXPECT_EQ(ReadHostFile(snaps[0]), "FIRST version");
    again->Release();
}

TEST_F(CacheMgrTest, LocalOnlyFileIsNeverUploadedAndEndsAtItsPrefix) {
    // The dot folder makes the file local-only.
    FileCtrlBlock* fcb = Open("/proj/.env", kDispCreateNew);
    ASSERT_NE(fcb, nullptr);
    Write(fcb, 0, "KEY=1");
    char buf[16];
    // n starts at 7 to show that it is reset. Reading at offset 5, the end of "KEY=1", succeeds
    // with 0 bytes and ERROR_HANDLE_EOF; offset 6, past the end, fails.
    DWORD n = 7;
    EXPECT_TRUE(fcb->ReadFile(buf, sizeof buf, &n, 5, false));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_FALSE(fcb->ReadFile(buf, sizeof buf, &n, 6, false));
    fcb->Release();
    EXPECT_TRUE(QueuedOf("PUT").empty());
    EXPECT_EQ(ReadHostFile(CachePath("/proj/.env")), "KEY=1");
}

TEST_F(CacheMgrTest, ExtendTruncateAndWriteBeyondTheEndOfALocalFile) {
    FileCtrlBlock* fcb = Open("/t.bin", kDispCreateNew);
    ASSERT_NE(fcb, nullptr);
    Write(fcb, 0, "0123456789");
    // Truncating to 4 and then extending to 6 fills the new bytes with zeros. Writing at 8 fills
    // the gap at 6 and 7 with zeros, and the size of 10 is recorded in the row on close.
    ASSERT_TRUE(fcb->SetEndofFile(4));
    EXPECT_EQ(ReadAll(fcb), "0123");
    ASSERT_TRUE(fcb->SetEndofFile(6));
    EXPECT_EQ(ReadAll(fcb), std::string("0123\0\0", 6));
    Write(fcb, 8, "xy");
    EXPECT_EQ(ReadAll(fcb), std::string("0123\0\0\0\0xy", 10));
    fcb->Release();
    EXPECT_EQ(Row("/t.bin").size, 10u);
}

TEST_F(CacheMgrTest, MoveCarriesTheCacheFileOrNone) {
    WOSTraceCounterSet(VT_FLAG_OFFLINE, 1);  // the cloud moves are queued
    MakeCachedFile("/a/cached.txt", "cached bytes");
    // Marks the 12 bytes of "cached bytes" as complete. remote.txt is listed at 99 bytes with no
    // cache file.
    ASSERT_TRUE(mgr_->SyncOnClose("/a/cached.txt", 12, 0, 0, kItemStateComplete, 0));
    ASSERT_TRUE(
        mgr_->InsertFileItem("/a/remote.txt", kItemStateListed, kNoRuntimeData, 0, 0, 1, 0, 99));

    int result = 0;
    // The cache file moves with the row: the old row is marked deleting, and the new one keeps
    // syncedOffset 12 and size 12.
    ASSERT_TRUE(mgr_->MoveFile("/a/cached.txt", "/b/cached.txt", 1, &result, false));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ReadHostFile(CachePath("/b/cached.txt")), "cached bytes");
    EXPECT_FALSE(std::filesystem::exists(CachePath("/a/cached.txt")));
    EXPECT_EQ(Row("/a/cached.txt").deleting, 1u);
    _CLOUDFILEINFO moved = Row("/b/cached.txt");
    EXPECT_EQ(moved.syncedOffset, 12u);
    EXPECT_EQ(moved.size, 12u);
    EXPECT_EQ(moved.deleting, 0u);

    // With no cache file there is nothing to carry: the new row has syncedOffset 0 and the listed
    // size 99.
    ASSERT_TRUE(mgr_->MoveFile("/a/remote.txt", "/b/remote.txt", 1, &result, false));
    EXPECT_FALSE(std::filesystem::exists(CachePath("/b/remote.txt")));
    EXPECT_EQ(Row("/b/remote.txt").syncedOffset, 0u);
    EXPECT_EQ(Row("/b/remote.txt").size, 99u);

    FileCtrlBlock* fcb = Open("/b/cached.txt");
    ASSERT_NE(fcb, nullptr);
    EXPECT_EQ(ReadAll(fcb), "cached bytes");
    fcb->Release();
    // Each MOVE is queued under its source path, in the order of the moves.
    EXPECT_EQ(QueuedOf("MOVE"),
              (std::vector<QueuedTask>{{"MOVE", "/a/cached.txt"}, {"MOVE", "/a/remote.txt"}}));
    // Moving a path that has no row fails.
    EXPECT_FALSE(mgr_->MoveFile("/a/none.txt", "/b/none.txt", 1, &result, false));
}

TEST_F(CacheMgrTest, MovedRecordKeepsItsLocalState) {
    ASSERT_TRUE(
        mgr_->InsertFileItem("/old/r.txt", kItemStateListed, kNoRuntimeData, 0, 0, 1, 0, 40));
    ASSERT_TRUE(mgr_->SyncOnClose("/old/r.txt", 40, 1, 0, kItemStateComplete, 0));
    _CLOUDFILEINFO source = Row("/old/r.txt");
    // MoveFileRecord copies the row as it stands: size, syncedOffset, the uploading flag and state
    // all carry over.
    ASSERT_TRUE(mgr_->MoveFileRecord(&source, "/new/r.txt"));
    _CLOUDFILEINFO moved = Row("/new/r.txt");
    EXPECT_EQ(moved.size, 40u);
    EXPECT_EQ(moved.syncedOffset, 40u);
    EXPECT_EQ(moved.uploading, 1u);
    EXPECT_EQ(moved.state, kItemStateComplete);
}

TEST_F(CacheMgrTest, MovingAnOpenDirtyFileUploadsItUnderTheNewName) {
    WOSTraceCounterSet(VT_FLAG_OFFLINE, 1);
    MakeCachedFile("/m/old.txt", "old");
    FileCtrlBlock* fcb = Open("/m/old.txt");
    Write(fcb, 0, "new content");
    int result = 0;
    // The open control block is renamed in place, so later writes and its close refer to the new
    // path.
    ASSERT_TRUE(mgr_->MoveFile("/m/old.txt", "/m/new.txt", 1, &result, false));
    EXPECT_STREQ(fcb->Path(), "/m/new.txt");
    EXPECT_EQ(Row("/m/new.txt").dirty, 1u) << "the edit stays pending under the new name";
    // "new content" is 11 bytes, so the write at 11 appends "!", and the snapshot holds all 12
    // bytes.
    Write(fcb, 11, "!");
    fcb->Release();
    EXPECT_EQ(QueuedOf("PUT"), (std::vector<QueuedTask>{{"PUT", "/m/new.txt"}}));
    std::vector<std::string> snaps = Snapshots();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(ReadHostFile(snaps[0]), "new content!");
}

TEST_F(CacheMgrTest, PurgeKeepsTheCacheWithinTheLimitAndSparesOpenDirtyAndUploading) {
    // The test compares against 1 MiB below for a limit setting of 1. Seven 300 KiB files total
    // 2100 KiB. The three spared files total 900 KiB and fit, so all four clean files must go.
    constexpr size_t kPiece = 300 * 1024;
    ASSERT_TRUE(VTSettings_SetDWORD(kCacheLimitSetting, 1));
    const char* clean[] = {"/p/c1.bin", "/p/c2.bin", "/p/c3.bin", "/p/c4.bin"};
    for (const char* path : clean) MakeCachedFile(path, Pattern(kPiece));
    MakeCachedFile("/p/open.bin", Pattern(kPiece));
    MakeCachedFile("/p/dirty.bin", Pattern(kPiece));
    ASSERT_TRUE(mgr_->UpdateItemDirty("/p/dirty.bin", 1, 1));
    MakeCachedFile("/p/uploading.bin", Pattern(kPiece));
    ASSERT_TRUE(mgr_->UpdateItemUploading("/p/uploading.bin", 1, 1));
    FileCtrlBlock* open = Open("/p/open.bin");
    ASSERT_NE(open, nullptr);
    // A link planted in the cache leads nowhere the purge may delete.
    const std::string outside = home_.path() + "/outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside + "/keep.txt") << Pattern(kPiece);
    // The link points at a folder outside the cache that holds its own 300 KiB file; the purge
    // must not follow it.
    std::filesystem::create_directory_symlink(outside, CacheFolder() + "/p/planted");

    // Below the limit nothing goes.
    ASSERT_TRUE(VTSettings_SetDWORD(kCacheLimitSetting, 100));
    // With a limit of 100, the cache is below it, so the pass does nothing and returns false.
    EXPECT_FALSE(mgr_->PurgeCachePass());
    ASSERT_TRUE(VTSettings_SetDWORD(kCacheLimitSetting, 1));
    ASSERT_GE(mgr_->GetAllocatedCacheBytes(), 7 * kPiece);
    EXPECT_TRUE(mgr_->PurgeCachePass());

    EXPECT_LE(FileMgr::GetFolderSize(CacheFolder().c_str()), 1u << 20);
    EXPECT_LE(mgr_->GetAllocatedCacheBytes(), 1u << 20);
    for (const char* kept : {"/p/open.bin", "/p/dirty.bin", "/p/uploading.bin"}) {
        EXPECT_TRUE(std::filesystem::exists(CachePath(kept))) << kept;
    }
    for (const char* path : clean) {
        EXPECT_FALSE(std::filesystem::exists(CachePath(path))) << path;
        // Purged files lose their cache file but keep their rows, with syncedOffset back at 0.
        EXPECT_EQ(Row(path).syncedOffset, 0u) << path;
    }
    EXPECT_EQ(ReadAll(open), Pattern(kPiece));
    open->Release();
    EXPECT_TRUE(std::filesystem::exists(outside + "/keep.txt"));

    // A dirty file is refused. open.bin, released just above, is clean and can now be purged on
    // its own.
    EXPECT_FALSE(mgr_->PurgeFileCacheItem("/p/dirty.bin"));
    EXPECT_TRUE(mgr_->PurgeFileCacheItem("/p/open.bin"));
    EXPECT_FALSE(std::filesystem::exists(CachePath("/p/open.bin")));
}

// An edit made by a process that is then killed is still there, and uploaded, after a restart.
TEST_F(CacheMgrTest, KilledProcessKeepsItsEdit) {
    MakeCachedFile("/k/report.txt", "original text");
    ASSERT_TRUE(mgr_->SyncOnClose("/k/report.txt", 13, 0, 0, kItemStateComplete, 0));
    // The scheduler and catalogue are closed so the child works with its own, and the parent
    // reopens them afterwards.
    VTTS_Shutdown();
    CloseCatalogue();

    int ready[2];
    // The pipe lets the parent wait until the child's writes have returned, so the kill cannot
    // come before them.
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        auto mgr = std::make_unique<FileMgr>();
        if (!mgr->Initialize()) _exit(2);
        gFileMgr = mgr.get();
        // The child sets gFileMgr to its own manager before opening. Exit codes 2, 3 and 4 tell
        // which stage failed.
        FileCtrlBlock* fcb = mgr->OpenOrCreateFCB("/k/report.txt", kAccessRead | kAccessWrite,
                                                  kShareRead, kDispOpenExisting, false, false);
        DWORD n = 0;
        // Writing "EDITED" at 0 over "original text" leaves "EDITEDal text". Writing at 13, the
        // end, appends " and longer".
        if (fcb == nullptr || !fcb->WriteFile("EDITED", 6, &n, 0) ||
            !fcb->WriteFile(" and longer", 11, &n, 13)) {
            _exit(3);
        }
        char one = 1;
        if (write(ready[1], &one, 1) != 1) _exit(4);
        // The child blocks here. SIGKILL then ends it with no Release or close, so the edit is
        // never synced on close.
        pause();
        _exit(0);
    }
    close(ready[1]);
    char got = 0;
    ASSERT_EQ(read(ready[0], &got, 1), 1) << "the child could not write";
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    // After the reopen, the row is still dirty and the cache file holds the child's bytes. One PUT
    // is queued once the new handle is released.
    OpenCatalogue();
    ASSERT_EQ(VTTS_Initialize(), 0u);
    EXPECT_EQ(Row("/k/report.txt").dirty, 1u);
    FileCtrlBlock* fcb = Open("/k/report.txt");
    ASSERT_NE(fcb, nullptr);
    EXPECT_EQ(ReadAll(fcb), "EDITEDal text and longer");
    fcb->Release();
    EXPECT_EQ(QueuedOf("PUT"), (std::vector<QueuedTask>{{"PUT", "/k/report.txt"}}));
}

}  // namespace
}  // namespace vt::test
