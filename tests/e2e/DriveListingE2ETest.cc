// Folders and names the service holds before this client ever listed them: the first listing of
// a folder shows every name, a path is found without listing its folders first, and a name that
// does not exist is still answered at once.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "DriveE2EFixture.h"

namespace {
using vt::e2e::DriveE2E;
using vt::e2e::kAccount;
using vt::test::DevCloud;

// The service's page holds 500 entries: five pages, so a listing that keeps any page short of
// the last one shows a fraction of the folder.
constexpr int kManyEntries = 2500;
constexpr const char* kListing = "/namespace/n.svc/jsondir";

std::string EntryName(int i) {
    char name[32];
    snprintf(name, sizeof(name), "entry-%05d.txt", i);
    return name;
}

// Everything the tests expect on the service, placed before the client signs in, as another
// device left it.
bool PlaceContent(DevCloud& cloud) {
    auto ok = [&](const std::string& op, const std::string& path, nlohmann::json extra = {}) {
        if (extra.is_null()) extra = nlohmann::json::object();
        return cloud.Act(kAccount, op, path, extra).value("ok", false);
    };
    if (!ok("mkdir", "/many")) return false;
    for (int i = 0; i < kManyEntries; ++i) {
        if (!ok("put", "/many/" + EntryName(i), {{"content", "x"}})) return false;
    }
    return ok("put", "/deep/a/b/c/notes.txt", {{"content", "found at once"}}) &&
           ok("put", "/deep/x/y/z/other.txt", {{"content", "opened directly"}}) &&
           ok("put", "/probe/real.txt", {{"content", "here"}});
}

class DriveListingE2E : public DriveE2E {
protected:
    static void SetUpTestSuite() {
        beforeSignIn_ = PlaceContent;
        DriveE2E::SetUpTestSuite();
    }
    void TearDown() override { cloud_->ClearFaults(); }

    // Names a program reading the folder through the kernel sees.
    static std::vector<std::string> ReadFolder(const std::string& hostPath) {
        std::vector<std::string> names;
        DIR* d = opendir(hostPath.c_str());
        if (d == nullptr) return names;
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                names.emplace_back(e->d_name);
            }
        }
        closedir(d);
        return names;
    }
    // Listing requests the service received for `folder` (its header path, no leading "/").
    static int ListingsOf(const std::string& folder) {
        int n = 0;
        for (const auto& r : cloud_->RequestsTo("jsondir/altpath")) {
            if (r["headers"].value("x-vant-altpath", "") == folder) ++n;
        }
        return n;
    }
};

TEST_F(DriveListingE2E, FirstListingOfALargeFolderShowsEveryName) {
    // The connection drops on a later page of the listing, as a network does: what the first
    // page brought is not the folder.
    ASSERT_TRUE(cloud_->Fault(kListing, "drop", 1, {{"header", "key-marker"}}));
    std::vector<std::string> names = ReadFolder(Host("/many"));
    ASSERT_EQ(names.size(), static_cast<size_t>(kManyEntries));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names.front(), EntryName(0));
    EXPECT_EQ(names.back(), EntryName(kManyEntries - 1));
    // Listed in full once: the next program's listing is answered from the catalogue.
    EXPECT_EQ(ReadFolder(Host("/many")).size(), static_cast<size_t>(kManyEntries));
}

TEST_F(DriveListingE2E, DeepPathIsFoundBeforeAnyOfItsFoldersWasListed) {
    struct stat st {};
    ASSERT_EQ(stat(Host("/deep/a/b/c/notes.txt").c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, static_cast<off_t>(strlen("found at once")));
    EXPECT_EQ(ReadHost(Host("/deep/a/b/c/notes.txt")), "found at once");
    // Opened directly, as a script or a recent-files list does.
    const int fd = open(Host("/deep/x/y/z/other.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    char buf[64] = {};
    EXPECT_EQ(read(fd, buf, sizeof(buf)), static_cast<ssize_t>(strlen("opened directly")));
    close(fd);
    EXPECT_STREQ(buf, "opened directly");
    ASSERT_EQ(stat(Host("/deep/x/y").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(DriveListingE2E, MissingNamesAreAnsweredWithoutAskingTheServiceEachTime) {
    cloud_->ClearRequests();
    struct stat st {};
    // The folder was never listed: the first look-up lists it, the rest are answered from it.
    for (int i = 0; i < 20; ++i) {
        const std::string name = Host("/probe/missing-" + std::to_string(i));
        errno = 0;
        EXPECT_EQ(stat(name.c_str(), &st), -1) << name;
        EXPECT_EQ(errno, ENOENT) << name;
    }
    EXPECT_EQ(stat(Host("/probe/real.txt").c_str(), &st), 0);
    EXPECT_EQ(ListingsOf("probe"), 1);
    // A missing name below a missing folder: nothing to list.
    errno = 0;
    EXPECT_EQ(stat(Host("/probe/none/deeper/file").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ListingsOf("probe"), 1);
    EXPECT_EQ(ListingsOf("probe/none"), 0);
}

}  // namespace
