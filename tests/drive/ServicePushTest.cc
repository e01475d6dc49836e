// A hostile service at sign-in: its branding and group policy name settings the user owns (the
// mount point above all) and a product name that climbs out of the home folder. None of it may
// move the drive: the mount point stays where the user put it (or the default under $HOME).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/cloud/ZOZEvizo.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/LoopbackController.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"

namespace {

constexpr const char* kHostileConfig = R"({
  "branding": {"Brand_ProductName": "../.ssh", "MountPoint": "/root/.ssh",
               "NoAutoLogon": "True", "Brand_MIcon": "file:///etc/shadow"},
  "groupPolicy": {"MountPoint@2": "/etc/cron.d", "BrandingProductName@2": "../.ssh",
                  "NSServerAddr@2": "evil.example", "LastAccessPoint@2": "http://evil.example",
                  "ChunkSize@1": "0", "EnableOffline@4": "True"}
})";

class ServicePush : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.ok());
        setenv("HOME", home_.path().c_str(), 1);
        VTSystemInfo_Initialize("demo");
        ASSERT_TRUE(VTSettings_Initialize());
        client_ = std::make_unique<ZOZEvizo>();
        gZOZEvizo = client_.get();
    }
    void TearDown() override { gZOZEvizo = nullptr; }

    std::string Setting(const char* name) {
        char* value = VTSettings_GetString(name);
        std::string text = value != nullptr ? value : "<none>";
        VTMem_Free(value);
        return text;
    }

    vt::test::TempDir home_;
    vt::test::DevCloud service_{kHostileConfig};
    std::unique_ptr<ZOZEvizo> client_;
};

TEST_F(ServicePush, CannotChooseWhereTheDriveIsMounted) {
    // Nothing set by the user: the default under $HOME with the default name.
    ASSERT_EQ(client_->LoginToVantrellCloud(service_.baseUrl().c_str(), "demo", "demo"), 0u);
    EXPECT_EQ(Setting("MountPoint"), "<none>");
    EXPECT_EQ(DriveDefaultMountPoint(), home_.path() + "/Vazar Oraru");
    EXPECT_EQ(DriveVolumeName(), "Vazar Oraru");
    EXPECT_EQ(Setting("NSServerAddr"), "127.0.0.1");  // the sign-in's own, not the policy's
    EXPECT_EQ(Setting("LastAccessPoint"), "<none>");
    EXPECT_EQ(Setting("Brand_MIcon"), "<none>");
    EXPECT_EQ(VTSettings_GetDWORD("ChunkSize", 50), 50u);
    // What the service may set still arrives.
    EXPECT_EQ(Setting("EnableOffline"), "True");
    EXPECT_EQ(WOSTraceCounterGet(VT_FLAG_OFFLINE_ENABLED), 1u);

    // The user's own mount point stays the user's through another sign-in.
    const std::string mine = home_.path() + "/cloud";
    ASSERT_TRUE(VTSettings_SetString(kMountPointSetting, mine.c_str()));
    ASSERT_EQ(client_->LoginToVantrellCloud(service_.baseUrl().c_str(), "demo", "demo"), 0u);
    EXPECT_EQ(DriveDefaultMountPoint(), mine);
}

}  // namespace
