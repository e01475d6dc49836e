// The model-based exerciser through the kernel, bounded for the test suite: several seeds of a
// few hundred steps each, then the service's copy of each file once its upload has arrived.
// Every seed that ever made the drive fail stays in kRegressionSeeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DriveE2EFixture.h"
#include "DriveExerciser.h"

namespace vt::e2e {
namespace {

constexpr int kStepsPerSeed = 400;
constexpr uint64_t kSeeds[] = {2, 5, 6, 7};
// Seeds on which the drive once failed, kept for good (add every new one here):
//   1  the size after the last close fell back to the size of an earlier close (the kernel's
//      release of the file came after the next stat);
//   3  unlink and re-create, then close: the service kept the old content;
//   4  unlink, re-create and renames of the open file: the service lost the file;
//   5, 11  unlink right after a close, then re-create: EBUSY (the kernel's release of the
//      closed file had not come yet);
//   213, 323, 421  unlink right after an upload had landed while the next one waited, then
//      re-create with O_EXCL: EEXIST (the delete took the file for one the service never had,
//      sent nothing, and the next listing brought the old file back under the name);
//   3 (again)  unlink and re-create, then rename of the new file: the service moved the old
//      file, whose delete was still queued, to the new name.
const std::vector<uint64_t> kRegressionSeeds = {1, 3, 4, 11, 213, 323, 421};

class DriveExerciserE2E : public DriveE2E {
protected:
    void RunSeed(uint64_t seed) {
        const std::string folder = "/fsx-" + std::to_string(seed);
        ASSERT_EQ(mkdir(Host(folder).c_str(), 0755), 0) << strerror(errno);
        TempDir reference;
        DriveExerciser exerciser(Host(folder), folder, reference.path(), seed);
        std::string failure;
        ASSERT_TRUE(exerciser.Run(kStepsPerSeed, &failure)) << failure;
        EXPECT_TRUE(exerciser.CheckCloud([](const std::string& path) { return Cloud(path); },
                                         [](const std::function<bool()>& done) { return Eventually(done); },
                                         &failure))
            << failure;
    }
};

TEST_F(DriveExerciserE2E, SeededSequencesAgreeWithTheLocalDisk) {
    std::vector<uint64_t> seeds(std::begin(kSeeds), std::end(kSeeds));
    seeds.insert(seeds.end(), kRegressionSeeds.begin(), kRegressionSeeds.end());
    for (uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RunSeed(seed);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace vt::e2e
