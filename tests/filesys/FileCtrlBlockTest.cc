// Control blocks over the dev service: reads across the cached prefix and the cloud, writes and
// truncation of files that are cached, partly cached or not at all, the last close's upload, a
// full fetch racing writes, the cache check, and moves whose cloud step fails.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CacheTestSupport.h"

namespace vt::test {
namespace {

// The mtime PutGenerated gives each file unless a caller passes another.
constexpr size_t kMiB = 1024 * 1024;
constexpr int64_t kMtime = 1709287200;

// Compares contents without printing megabytes: sizes and the first difference.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
    // Equal contents pass at once; the byte-by-byte scan below runs only on a failure.
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " vs " << expected.size()
                                         << ", first difference at " << i;
}

// The dev service's generated content: byte i is (i*7+3) mod 251.
std::string Generated(size_t size) {
    std::string s(size, '\0');
    // Traced: byte 0 is 3, byte 1 is 10, and byte 36 is 255 mod 251 = 4, so each value fits a char
    // and the pattern shifts by position.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + 3) % 251);
    return s;
}

// Each test starts with the dev service running and signed in, so the helpers below can put files
// on it and open them through control blocks.
class FileCtrlBlockTest : public CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        // A fatal failure in the base setup stops here, so no sign-in is tried on a half-built
        // fixture.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(StartCloud()) << "the dev service did not start or refused the sign-in";
    }

    void PutGenerated(const std::string& path, size_t size, int64_t mtime = kMtime) {
        // A failed ASSERT in this helper returns only from the helper; the calling test goes on.
        ASSERT_TRUE(cloud_->Act(kCloudAccount, "put", path, {{"size", size}, {"mtime", mtime}})
                        .value("ok", false))
            << path;
        // The parent folder is listed so the catalogue has the new file's row before Open:
        // "/r/one.bin" gives "/r", and "/x" gives "" which becomes "/".
        std::string parent = path.substr(0, path.rfind('/'));
        ASSERT_EQ(client_->ListDir(parent.empty() ? "/" : parent.c_str(), 30), 0u);
    }
    std::string ReadAt(FileCtrlBlock* fcb, uint64_t offset, size_t size) {
        // The buffer is sized for the request and then cut to the count returned, so a read at or
        // past the end gives "".
        std::string buf(size, '\0');
        DWORD n = 0;
        EXPECT_TRUE(fcb->ReadFile(buf.data(), static_cast<DWORD>(size), &n, offset, false));
        buf.resize(n);
        return buf;
    }
    // The content of the one upload snapshot queued so far (the cache file when none was made).
    std::string OnlyUpload(const char* path) {
        // Exactly one PUT must be queued, for this path.
        EXPECT_EQ(QueuedOf("PUT"), (std::vector<QueuedTask>{{"PUT", path}}));
        std::vector<std::string> snaps = Snapshots();
        if (snaps.size() == 1) return ReadHostFile(snaps[0]);
        // More than one snapshot fails here and the cache file is read instead.
        EXPECT_TRUE(snaps.empty());
        return ReadHostFile(CachePath(path));
    }
};

TEST_F(FileCtrlBlockTest, ReadInTheMiddleFillsThePrefixThenAppends) {
    PutGenerated("/r/one.bin", kMiB);
    FileCtrlBlock* fcb = Open("/r/one.bin", kDispOpenForRead);
    ASSERT_NE(fcb, nullptr);
    // With half = 524288 and piece = 65536 the read covers 524288..589823, and the prefix is
    // filled from byte 0, so m_SyncedOffset becomes 589824.
    const size_t half = kMiB / 2;
    const size_t piece = 64 * 1024;
    EXPECT_TRUE(SameBytes(ReadAt(fcb, half, piece), Generated(kMiB).substr(half, piece)));
    EXPECT_EQ(fcb->m_SyncedOffset, half + piece);
    EXPECT_TRUE(SameBytes(ReadHostFile(CachePath("/r/one.bin")), Generated(half + piece)));

    // A read across the end of the prefix: the cached part and the cloud's rest in one call.
    EXPECT_TRUE(SameBytes(ReadAt(fcb, half + piece - 100, 300),
                          Generated(kMiB).substr(half + piece - 100, 300)));
    // The read spans 589724..590023; only the 200 bytes past the old prefix come from the cloud,
    // so the prefix ends at 590024.
    EXPECT_EQ(fcb->m_SyncedOffset, half + piece + 200);
    EXPECT_TRUE(SameBytes(ReadAll(fcb), Generated(kMiB)));
    EXPECT_EQ(fcb->m_State, kItemStateComplete);
    fcb->Release();
    // Only reads were made, so the last close queues no upload, and the row records the whole file
    // as cached.
    EXPECT_TRUE(QueuedOf("PUT").empty());
    _CLOUDFILEINFO row = Row("/r/one.bin");
    EXPECT_EQ(row.state, kItemStateComplete);
    EXPECT_EQ(row.syncedOffset, kMiB);

    // Reopened, it is served from the cache.
    cloud_->ClearRequests();
    FileCtrlBlock* again = Open("/r/one.bin", kDispOpenForRead);
    EXPECT_TRUE(SameBytes(ReadAt(again, 1000, 10), Generated(kMiB).substr(1000, 10)));
    // Offset kMiB is the end of the file, so nothing is returned.
    EXPECT_EQ(ReadAt(again, kMiB, 10), "");
    again->Release();
    // No request reached the service's content path after the clear, so both reads came from the
    // cache file.
    EXPECT_TRUE(cloud_->RequestsTo("/" + std::string("content")).empty());
}

// Sixteen threads share one block and fill its prefix concurrently.
TEST_F(FileCtrlBlockTest, SixteenReadersOfOneUncachedFileSeeTheSameBytes) {
    const size_t size = 3 * kMiB;
    PutGenerated("/r/shared.bin", size);
    const std::string all = Generated(size);
    FileCtrlBlock* fcb = Open("/r/shared.bin", kDispOpenForRead);
    ASSERT_NE(fcb, nullptr);
    constexpr int kThreads = 16;
    constexpr size_t kRange = 200000;
    std::vector<std::thread> readers;
    std::vector<int> mismatches(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&, t] {
            // Overlapping ranges spread over the file, read in uneven pieces.
            const size_t start = (size - kRange) / kThreads * t;
            size_t offset = start;
            // Thread 0 reads 40000-byte pieces and thread 15 reads 55000-byte pieces, so reads end
            // at different places; the last piece may run past the range.
            std::string buf(40000 + 1000 * t, '\0');
            while (offset < start + kRange) {
                DWORD n = 0;
                // A failed call, a zero-byte read (which would otherwise loop forever) or unequal
                // bytes count one mismatch and end that reader.
                if (!fcb->ReadFile(buf.data(), static_cast<DWORD>(buf.size()), &n, offset, false) ||
                    n == 0 || buf.compare(0, n, all, offset, n) != 0) {
                    ++mismatches[t];
                    return;
                }
                offset += n;
            }
        });
    }
    for (std::thread& r : readers) r.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "reader " << t;
    // After the overlapping fills the whole file still matches.
    EXPECT_TRUE(SameBytes(ReadAll(fcb), all));
    fcb->Release();
}

// Writing near the start of a file that is not cached, then closing: the upload carries the
// whole file, the cloud's tail included.
TEST_F(FileCtrlBlockTest, LastCloseOfAPartlyCachedEditUploadsTheWholeFile) {
    const size_t size = 300 * 1024;
    PutGenerated("/w/tail.bin", size);
    FileCtrlBlock* fcb = Open("/w/tail.bin");
    ASSERT_NE(fcb, nullptr);
    Write(fcb, 10, "EDIT");
    // Dirty is recorded in the row at the first write, before any close.
    EXPECT_EQ(Row("/w/tail.bin").dirty, 1u) << "recorded at the first write";
    fcb->Release();
    std::string expected = Generated(size);
    // Only bytes 10..13 change; the remaining 307200 - 14 bytes must come from the cloud.
    expected.replace(10, 4, "EDIT");
    EXPECT_TRUE(SameBytes(OnlyUpload("/w/tail.bin"), expected));
}

TEST_F(FileCtrlBlockTest, TailStaysPendingWhileTheCloudIsUnreachable) {
    const size_t size = 200 * 1024;
    PutGenerated("/w/off.bin", size);
    FileCtrlBlock* fcb = Open("/w/off.bin");
    Write(fcb, 0, "HEAD");
    // The offline flag is raised before the last close, so that close queues nothing.
    WOSTraceCounterSet(VT_FLAG_OFFLINE, 1);
    fcb->Release();
    EXPECT_TRUE(QueuedOf("PUT").empty());
    _CLOUDFILEINFO row = Row("/w/off.bin");
    EXPECT_EQ(row.dirty, 1u);
    EXPECT_EQ(row.uploading, 0u);

    WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
    // A reopen and close once back online is what queues the pending upload.
    FileCtrlBlock* again = Open("/w/off.bin");
    ASSERT_NE(again, nullptr);
    again->Release();
    std::string expected = Generated(size);
    expected.replace(0, 4, "HEAD");
    EXPECT_TRUE(SameBytes(OnlyUpload("/w/off.bin"), expected));
}

TEST_F(FileCtrlBlockTest, WriteBeyondThePrefixFetchesTheContentBeforeIt) {
    const size_t size = 100 * 1024;
    PutGenerated("/w/gap.bin", size);
    FileCtrlBlock* fcb = Open("/w/gap.bin");
    Write(fcb, 70000, "X");
    // Writing one byte at 70000 fetches bytes 0..69999 first, so the prefix ends just after the
    // written byte.
    EXPECT_EQ(fcb->m_SyncedOffset, 70001u);
    std::string expected = Generated(size);
    expected[70000] = 'X';
    // Bytes from 70001 to 102399 are still read from the cloud.
    EXPECT_TRUE(SameBytes(ReadAll(fcb), expected));
    fcb->Release();
    EXPECT_TRUE(SameBytes(OnlyUpload("/w/gap.bin"), expected));
}

TEST_F(FileCtrlBlockTest, TruncateKeepsRealContentWhateverWasCached) {
    const size_t size = 200 * 1024;
    struct Case {
        const char* path;
        // 204800 reads the whole file, 1000 a prefix, 0 nothing.
        size_t cachedBefore;  // bytes read first
        size_t newSize;
    };
    const Case cases[] = {
        {"/t/cached-shrink.bin", size, 150000},   {"/t/partial-shrink.bin", 1000, 150000},
        {"/t/uncached-shrink.bin", 0, 150000},    {"/t/partial-grow.bin", 1000, size + 5000},
        {"/t/uncached-grow.bin", 0, size + 5000}, {"/t/uncached-empty.bin", 0, 0},
    };
    for (const Case& c : cases) {
        PutGenerated(c.path, size);
        FileCtrlBlock* fcb = Open(c.path);
        ASSERT_NE(fcb, nullptr) << c.path;
        if (c.cachedBefore != 0) ReadAt(fcb, 0, c.cachedBefore);
        ASSERT_TRUE(fcb->SetEndofFile(c.newSize)) << c.path;
        std::string expected = Generated(size);
        // On a grow, resize pads with zeros: bytes 204800..209799 of the 209800-byte result are
        // '\0'.
        expected.resize(c.newSize, '\0');
        EXPECT_TRUE(SameBytes(ReadAll(fcb), expected)) << c.path;
        fcb->Release();
        EXPECT_TRUE(SameBytes(OnlyUpload(c.path), expected)) << c.path;
        EXPECT_EQ(Row(c.path).size, c.newSize) << c.path;
        DWORD index = 0;
        // Removes every sub task still at position 0 of task 0 and the snapshot files, so the next
        // case's OnlyUpload sees only its own PUT.
        while (VTTS_GetSubTask(0, &index, nullptr, nullptr, nullptr) != 0) {
            VTTS_DeleteDefaultSubTask(index);
        }
        for (const std::string& s : Snapshots()) std::filesystem::remove(s);
    }
}

TEST_F(FileCtrlBlockTest, FullFetchNeverReplacesLocalChanges) {
    const size_t size = 500 * 1024;
    PutGenerated("/s/doc.bin", size);
    FileCtrlBlock* fcb = Open("/s/doc.bin");
    Write(fcb, 0, "MINE");
    // Sync fetches the rest of the file without overwriting the four written bytes, leaving
    // m_SyncedOffset at 512000.
    ASSERT_TRUE(fcb->Sync());
    std::string expected = Generated(size);
    expected.replace(0, 4, "MINE");
    EXPECT_EQ(fcb->m_SyncedOffset, size);
    EXPECT_TRUE(SameBytes(ReadAll(fcb), expected));
    fcb->Release();

    // A clean file is fetched whole.
    PutGenerated("/s/clean.bin", size);
    FileCtrlBlock* clean = Open("/s/clean.bin", kDispOpenForRead);
    ASSERT_TRUE(clean->Sync());
    EXPECT_TRUE(SameBytes(ReadHostFile(CachePath("/s/clean.bin")), Generated(size)));
    clean->Release();
}

// A full fetch that meets a rewrite of the file stops instead of appending old bytes to the new
// content. (When the rewrite comes first the fetch has nothing to do; the outcome is the same.)
TEST_F(FileCtrlBlockTest, FullFetchStopsOnceTheFileIsRewritten) {
    const size_t size = 4 * kMiB;
    PutGenerated("/s/race.bin", size);
    FileCtrlBlock* fcb = Open("/s/race.bin");
    ASSERT_NE(fcb, nullptr);
    // A slow answer keeps the fetch busy while the file is rewritten.
    ASSERT_TRUE(cloud_->Fault("/content/", "delay", 1, {{"delayMs", 800}}));
    std::thread sync([fcb] { fcb->Sync(); });
    // The 200 ms wait lets the fetch start, so the truncation and write land while its answer is
    // still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(fcb->SetEndofFile(0));
    Write(fcb, 0, "new");
    sync.join();
    // Exactly "new": no old bytes were appended after it.
    EXPECT_TRUE(SameBytes(ReadAll(fcb), "new"));
    fcb->Release();
    EXPECT_TRUE(SameBytes(OnlyUpload("/s/race.bin"), "new"));
}

TEST_F(FileCtrlBlockTest, ChangedFileOnTheServiceReplacesTheCachedCopy) {
    PutGenerated("/c/f.txt", 5000, kMtime);
    FileCtrlBlock* fcb = Open("/c/f.txt", kDispOpenForRead);
    EXPECT_TRUE(SameBytes(ReadAll(fcb), Generated(5000)));
    fcb->Release();

    // Replaces the 5000 cached bytes on the service with 17 different ones.
    ASSERT_TRUE(cloud_->PutFile(kCloudAccount, "/c/f.txt", "changed elsewhere"));
    FileCtrlBlock* again = Open("/c/f.txt", kDispOpenForRead);
    // The reopened block reads the service's new content, not the old cached copy.
    EXPECT_EQ(ReadAll(again), "changed elsewhere");
    again->Release();
}

TEST_F(FileCtrlBlockTest, FailedCloudMoveFallsBackOnlyWithTheWholeContentLocal) {
    const size_t size = 100 * 1024;
    PutGenerated("/mv/partial.bin", size);
    PutGenerated("/mv/whole.bin", size);
    FileCtrlBlock* fcb = Open("/mv/partial.bin", kDispOpenForRead);
    // Only 1000 of 102400 bytes are cached for this file, while the next one is read whole.
    ReadAt(fcb, 0, 1000);
    fcb->Release();
    fcb = Open("/mv/whole.bin", kDispOpenForRead);
    ReadAll(fcb);
    fcb->Release();

    int result = 0;
    // The failing answer for the move's cloud step.
    ASSERT_TRUE(cloud_->Fault("/", "status", 1, {{"status", 500}}));
    EXPECT_FALSE(mgr_->MoveFile("/mv/partial.bin", "/mv/p2.bin", 1, &result, false));
    // The failed move leaves the source unmarked, makes no target row and queues no delete.
    EXPECT_EQ(Row("/mv/partial.bin").deleting, 0u);
    EXPECT_FALSE(HasRow("/mv/p2.bin"));
    EXPECT_TRUE(QueuedOf("DELETE").empty());

    ASSERT_TRUE(cloud_->Fault("/", "status", 1, {{"status", 500}}));
    // With the whole content local the move goes through locally: an upload of the new name and a
    // delete of the old are queued, and the cache file moves with it.
    EXPECT_TRUE(mgr_->MoveFile("/mv/whole.bin", "/mv/w2.bin", 1, &result, false));
    EXPECT_EQ(QueuedOf("PUT"), (std::vector<QueuedTask>{{"PUT", "/mv/w2.bin"}}));
    EXPECT_EQ(QueuedOf("DELETE"), (std::vector<QueuedTask>{{"DELETE", "/mv/whole.bin"}}));
    EXPECT_TRUE(SameBytes(ReadHostFile(CachePath("/mv/w2.bin")), Generated(size)));

    // Without a fault the service renames it.
    ASSERT_TRUE(mgr_->MoveFile("/mv/partial.bin", "/mv/p3.bin", 1, &result, false));
    EXPECT_EQ(CloudContent("/mv/p3.bin"), Generated(size));
}

}  // namespace
}  // namespace vt::test
