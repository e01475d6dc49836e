// Content through the kernel at sizes and shapes that break weak drives: shared mappings read and
// written, a file of several upload parts and download chunks both ways, and thousands of small
// files in nested folders.
#include <sys/mman.h>

#include <vector>

#include "DriveE2EFixture.h"

namespace {
using vt::e2e::BinaryContent;
using vt::e2e::DriveE2E;
using vt::e2e::kAccount;
using vt::e2e::ServiceGenerated;

// Uploads of 1 MiB and more go in parts of the file server; downloads come in chunks. A file of
// a few tens of MiB crosses many of both, which is where offsets and tails go wrong.
constexpr size_t kLargeSize = (24u << 20) + 12345;
// Many files: folders x sub-folders x files. 5,000 (10 x 10 x 50) take about 4.5 minutes to
// upload in the sanitizer build on two busy cores; 1,000 show the same faults.
constexpr int kFolders = 10;
constexpr int kSubFolders = 5;
constexpr int kFilesPerFolder = 20;
constexpr auto kManyFilesLimit = std::chrono::seconds(600);

class DriveDataE2E : public DriveE2E {
protected:
    static void SetUpTestSuite() {
        cloudConfig_ = R"({"uploadMethods": [{"minSize": 0, "method": "single"},
                                             {"minSize": 1048576, "method": "filesvrmultipart"}]})";
        DriveE2E::SetUpTestSuite();
    }
};

TEST_F(DriveDataE2E, SharedMappingsReadAndWrite) {
    // Written through a shared mapping of a new file.
    const std::string content = BinaryContent(200 * 1024 + 3);
    const std::string path = Host("/mapped.bin");
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(content.size())), 0);
    void* map = mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED) << strerror(errno);
    memcpy(map, content.data(), content.size());
    EXPECT_EQ(msync(map, content.size(), MS_SYNC), 0);
    munmap(map, content.size());
    close(fd);
    EXPECT_TRUE(Arrives("/mapped.bin", content));

    // Read through a mapping of a file that is not cached yet.
    const std::string remote = ServiceGenerated(300 * 1024 + 11);
    ASSERT_TRUE(cloud_->Act(kAccount, "put", "/mapped-remote.bin", {{"size", remote.size()}})
                    .value("ok", false));
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    fd = open(Host("/mapped-remote.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    map = mmap(nullptr, remote.size(), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED) << strerror(errno);
    EXPECT_TRUE(std::string(static_cast<const char*>(map), remote.size()) == remote);
    munmap(map, remote.size());

    close(fd);

    // Changed in place through a mapping of that file: the change goes up, the rest stays.
    fd = open(Host("/mapped-remote.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    map = mmap(nullptr, remote.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED) << strerror(errno);
    memcpy(static_cast<char*>(map) + 5000, "MAPPED", 6);
    EXPECT_EQ(msync(map, remote.size(), MS_SYNC), 0);
    munmap(map, remote.size());
    close(fd);
    std::string changed = remote;
    changed.replace(5000, 6, "MAPPED");
    EXPECT_TRUE(Arrives("/mapped-remote.bin", changed));
}

TEST_F(DriveDataE2E, LargeFileBothWays) {
    // Up: copied in with cp, arrives byte-exact.
    const std::string content = BinaryContent(kLargeSize);
    WriteHost(home_->path() + "/large.bin", content);
    ASSERT_EQ(Sh("cp '" + home_->path() + "/large.bin' large-up.bin"), 0);
    EXPECT_TRUE(Arrives("/large-up.bin", content));

    // Down: a file put elsewhere, read cold through the drive, byte-exact.
    const std::string remote = ServiceGenerated(kLargeSize);
    ASSERT_TRUE(cloud_->Act(kAccount, "put", "/large-down.bin", {{"size", remote.size()}})
                    .value("ok", false));
    ASSERT_EQ(VTFileSys_RefreshDir("/", 30), 0u);
    const std::string read = ReadHost(Host("/large-down.bin"));
    EXPECT_EQ(read.size(), remote.size());
    EXPECT_TRUE(read == remote) << "content differs";
    // And again from the cache, reading backwards in blocks (no sequential read-ahead helps).
    const int fd = open(Host("/large-down.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    constexpr size_t kBlock = 1 << 20;
    std::vector<char> block(kBlock);
    bool same = true;
    for (size_t end = remote.size(); end > 0 && same;) {
        const size_t start = end > kBlock ? end - kBlock : 0;
        const ssize_t n = pread(fd, block.data(), end - start, static_cast<off_t>(start));
        same = n == static_cast<ssize_t>(end - start) &&
               memcmp(block.data(), remote.data() + start, end - start) == 0;
        end = start;
    }
    close(fd);
    EXPECT_TRUE(same);
}

TEST_F(DriveDataE2E, ManySmallFilesInNestedFolders) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> paths;
    for (int f = 0; f < kFolders; ++f) {
        for (int s = 0; s < kSubFolders; ++s) {
            const std::string folder =
                "/many/d" + std::to_string(f) + "/s" + std::to_string(s);
            ASSERT_EQ(Sh("mkdir -p '." + folder + "'"), 0);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                const std::string path = folder + "/f" + std::to_string(i) + ".txt";
                WriteHost(Host(path), path);
                paths.push_back(path);
            }
        }
    }
    const auto written = std::chrono::steady_clock::now();
    // Every name is listed through the kernel.
    FILE* find = popen(("find '" + Host("/many") + "' -type f | wc -l").c_str(), "r");
    ASSERT_NE(find, nullptr);
    int listed = 0;
    EXPECT_EQ(fscanf(find, "%d", &listed), 1);
    pclose(find);
    EXPECT_EQ(listed, kFolders * kSubFolders * kFilesPerFolder);
    // Every file reaches the service with its own content (checked from the last one written).
    size_t arrived = 0;
    EXPECT_TRUE(Eventually(
        [&] {
            while (arrived < paths.size()) {
                const std::string& path = paths[paths.size() - 1 - arrived];
                if (Cloud(path).value_or("") != path) return false;
                ++arrived;
            }
            return true;
        },
        kManyFilesLimit))
        << arrived << " of " << paths.size() << " arrived";
    const auto done = std::chrono::steady_clock::now();
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::printf("%zu files: written in %lld ms, all uploaded after %lld ms\n", paths.size(),
                static_cast<long long>(duration_cast<milliseconds>(written - started).count()),
                static_cast<long long>(duration_cast<milliseconds>(done - started).count()));
}

}  // namespace
