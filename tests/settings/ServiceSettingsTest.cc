// What the service may write into the settings store: the names it may push, each with its own
// type and range; everything else (the mount point, the sign-in, the access point) is dropped.
#include <gtest/gtest.h>

#include <string>

#include "core/settings/ServiceSettings.h"
#include "core/settings/VTSettings.h"

namespace {
using Source = VTServiceSettingSource;

// Each row pairs a name, type and value with whether the group-policy source may set it. The same
// names recur so that a wrong type, text that only starts with digits, a number past 32 bits, a
// control character or a path-like value is refused even for a name that is otherwise allowed.
// Ranges differ per name: DayTimeEndHour takes 24, while DayTimeStartHour refuses 25 and
// DownloadWorkerCount refuses 100000.
TEST(ServiceSettings, GroupPolicyTakesOnlyNamedSettingsOfTheirTypeAndRange) {
    const struct {
        const char* name;
        DWORD type;
        const char* value;
        bool taken;
    } cases[] = {
        {"EnableOffline", VT_SETTING_BOOLEAN, "True", true},
        {"ForceLock", VT_SETTING_BOOLEAN, "false", true},
        {"ChunkSize", VT_SETTING_DWORD, "8", true},
        {"DayTimeEndHour", VT_SETTING_DWORD, "24", true},
        {"MacLockProcess", VT_SETTING_STRING, "textedit;gedit", true},
        {"DropExcludeList", VT_SETTING_STRING, "*.tmp\n*.bak", true},
        {"ComputerName", VT_SETTING_STRING, "desk-1", true},
        // The user's own settings and what the sign-in keeps.
        {"MountPoint", VT_SETTING_STRING, "/root/.ssh", false},
        {"LastAccessPoint", VT_SETTING_STRING, "http://evil.example", false},
        {"NSServerAddr", VT_SETTING_STRING, "evil.example", false},
        {"NSUseSSL", VT_SETTING_BOOLEAN, "False", false},
        {"StorageUrl", VT_SETTING_STRING, "/x/", false},
        {"OfflineFolders", VT_SETTING_STRING, "/\n", false},
        {"LocalFoldersEx", VT_SETTING_STRING, "/etc", false},
        {"LastFileChangeIndex", VT_SETTING_STRING, "99999999999", false},
        {"BrandingProductName", VT_SETTING_STRING, "../.ssh", false},
        {"AllowOther", VT_SETTING_BOOLEAN, "True", false},
        {"", VT_SETTING_STRING, "x", false},
        // Right name, wrong type or out of range.
        {"EnableOffline", VT_SETTING_STRING, "true", false},
        {"EnableOffline", VT_SETTING_BOOLEAN, "yes", false},
        {"ChunkSize", VT_SETTING_DWORD, "0", false},
        {"ChunkSize", VT_SETTING_DWORD, "-1", false},
        {"ChunkSize", VT_SETTING_DWORD, "8abc", false},
        {"ChunkSize", VT_SETTING_DWORD, "99999999999999999999", false},
        {"DownloadWorkerCount", VT_SETTING_DWORD, "100000", false},
        {"DayTimeStartHour", VT_SETTING_DWORD, "25", false},
        {"MacLockProcess", VT_SETTING_STRING,
         "a\x01"
         "b",
         false},
        {"ComputerName", VT_SETTING_STRING, "../../x", false},
    };
    // The streamed name, type and value show which row disagreed, because every row fails on the
    // same source line.
    for (const auto& c : cases) {
        EXPECT_EQ(VTSettings_ServiceMaySet(Source::kGroupPolicy, c.name, c.type, c.value), c.taken)
            << c.name << "@" << c.type << " = " << c.value;
    }
}

// Branding takes only names from its own Brand_ set, so names accepted from other sources, such as
// NoAutoLogon, are refused here. Icon and home-page values may be http or https addresses, a
// loopback host with a port included, or empty. A file scheme, a bare path and a script scheme are
// refused. A line break in any value is refused, whether it is a carriage return and line feed or
// a lone newline.
TEST(ServiceSettings, BrandingTakesOnlyBrandNamesAndWebAddresses) {
    const struct {
        const char* name;
        const char* value;
        bool taken;
    } cases[] = {
        {"Brand_ProductName", "Acme Drive", true},
        {"Brand_MIcon", "https://cdn.example/m.png", true},
        {"Brand_MDriveIcon", "http://127.0.0.1:8080/d.png", true},
        {"Brand_MSIcon", "", true},
        {"Brand_HomePage", "https://home", true},
        {"Brand_MacLang", "fr", true},
        {"Brand_CopyRight", "(c) Acme", true},
        {"MountPoint", "/root/.ssh", false},
        {"NoAutoLogon", "True", false},
        {"EnableDistributedLocking", "False", false},
        {"Brand_Unknown", "x", false},
        {"Brand_MIcon", "file:///etc/shadow", false},
        {"Brand_MIcon", "/relative/not/made/absolute", false},
        {"Brand_HomePage", "javascript:alert(1)", false},
        {"Brand_MacLang", "fr\r\nx-vant-token: stolen", false},
        {"Brand_ProductName", "two\nlines", false},
    };
    // Every case is passed as a string, so only the name and the value decide the result.
    for (const auto& c : cases) {
        EXPECT_EQ(VTSettings_ServiceMaySet(Source::kBranding, c.name, VT_SETTING_STRING, c.value),
                  c.taken)
            << c.name << " = " << c.value;
    }
}

// A plain component is one non-empty name with no slash, no control character and no leading dot.
// The leading-dot rule refuses ".", ".." and ".ssh", yet "a.b" passes. Spaces and a tilde are
// allowed.
TEST(ServiceSettings, PlainPathComponent) {
    for (const char* ok : {"Vazar Oraru", "Acme", "a.b", "drive~1"}) {
        EXPECT_TRUE(VTSettings_IsPlainPathComponent(ok)) << ok;
    }
    for (const char* bad : {"", ".", "..", ".ssh", "../.ssh", "a/b", "/etc", "tab\there", "nl\n"}) {
        EXPECT_FALSE(VTSettings_IsPlainPathComponent(bad)) << bad;
    }
    // 256 characters is the shortest length refused; 255 still passes.
    EXPECT_FALSE(VTSettings_IsPlainPathComponent(std::string(256, 'a')));
    EXPECT_TRUE(VTSettings_IsPlainPathComponent(std::string(255, 'a')));
}

}  // namespace
