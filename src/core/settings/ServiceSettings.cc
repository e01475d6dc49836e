// The names the service may push, with their types and ranges.
#include "core/settings/ServiceSettings.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

namespace {

// Longest name VTSettings_IsPlainPathComponent accepts. It also caps Brand_ProductName. The
// ComputerName rule's high is never read, because kName values are checked by that function.
constexpr size_t kMaxPathComponent = 255;
constexpr size_t kMaxText = 1024;
constexpr size_t kMaxList = 65536;
constexpr size_t kMaxUrl = 2048;
constexpr size_t kMaxLanguage = 16;
constexpr long long kMaxMiB = 4096;           // a transfer chunk or part, in MiB
constexpr long long kMaxCacheMB = 1LL << 24;  // 16 TB
constexpr long long kMaxKiBps = 1LL << 22;    // 4 GiB/s
// Hours run from 0 through 24 inclusive, so both 0 and 24 pass for DayTimeStartHour and
// DayTimeEndHour.
constexpr long long kMaxHour = 24;
constexpr long long kMaxWorkers = 64;
constexpr long long kMaxRetries = 100000;
constexpr long long kMaxKiB = 1LL << 24;

// How a value is checked.
enum class Kind {
    kBoolean,  // type 4, "true" or "false" in any case
    kNumber,   // type 1, decimal within [low, high]
    kText,     // type 2, printable text up to `high` bytes
    kList,     // type 2, printable text and line breaks up to `high` bytes
    kName,     // type 2, one plain path component
    kUrl,      // type 2, an "http://" or "https://" address up to `high` bytes
    kLanguage  // type 2, letters, digits, "-" and "_" up to `high` bytes
};

// One accepted name. For kNumber, low and high are inclusive bounds. For kText, kList, kUrl and
// kLanguage, high is the largest length in bytes and low is not read. kName and kBoolean read
// neither.
struct Rule {
    const char* name;
    Kind kind;
    long long low;
    long long high;
};

// Group policy: the settings the service pushes to tune the client. The switches the service
// turns on and off, the transfer sizes and limits, and the few lists it names.
constexpr Rule kPolicyRules[] = {
    {"NoAutoLogon", Kind::kBoolean, 0, 0},
    {"EnableOffline", Kind::kBoolean, 0, 0},
    {"ForceLock", Kind::kBoolean, 0, 0},
    {"EnableDistributedLocking", Kind::kBoolean, 0, 0},
    {"DisableClientAttach", Kind::kBoolean, 0, 0},
    {"DelaySync", Kind::kBoolean, 0, 0},
    {"SyncDownThrottled", Kind::kBoolean, 0, 0},
    {"MacAutoStart", Kind::kBoolean, 0, 0},
    {"OpenDriveUponStart", Kind::kBoolean, 0, 0},
    {"NoMacClientSyncStatus", Kind::kBoolean, 0, 0},
    {"AllowShortCuts", Kind::kBoolean, 0, 0},
    {"EnableZipOpen", Kind::kBoolean, 0, 0},
    {"DONTSHOWPREV", Kind::kBoolean, 0, 0},
    {"DONTSHOWCL", Kind::kBoolean, 0, 0},
    {"NoRecent", Kind::kBoolean, 0, 0},
    {"HideDownloadTrack", Kind::kBoolean, 0, 0},
    {"AlwaysAllowPicPreview", Kind::kBoolean, 0, 0},
    {"ChunkSize", Kind::kNumber, 1, kMaxMiB},
    {"PartSize", Kind::kNumber, 1, kMaxMiB},
    {"CacheLimitMB", Kind::kNumber, 1, kMaxCacheMB},
    {"ThumbNailSize", Kind::kNumber, 0, kMaxMiB},
    {"ZipOpenSizeMB", Kind::kNumber, 0, kMaxMiB},
    {"UploadBandwidth", Kind::kNumber, 0, kMaxKiBps},
    {"DownloadBandwidth", Kind::kNumber, 0, kMaxKiBps},
    {"DayTimeUploadBandwidth", Kind::kNumber, 0, kMaxKiBps},
    {"DayTimeDownloadBandwidth", Kind::kNumber, 0, kMaxKiBps},
    {"DayTimeStartHour", Kind::kNumber, 0, kMaxHour},
    {"DayTimeEndHour", Kind::kNumber, 0, kMaxHour},
    {"DownloadWorkerCount", Kind::kNumber, 1, kMaxWorkers},
    {"MaxTaskRetryCount", Kind::kNumber, 0, kMaxRetries},
    {"DropCTMin", Kind::kNumber, 0, kMaxKiB},
    {"DropCTMax", Kind::kNumber, 0, kMaxKiB},
    {"ComputerName", Kind::kName, 0, kMaxPathComponent},
    {"MacLockProcess", Kind::kText, 0, kMaxText},
    {"DropExcludeList", Kind::kList, 0, kMaxList},
    {"FreqUpdateFile", Kind::kList, 0, kMaxList},
};

// Branding: names shown to the user and addresses of pictures and pages.
constexpr Rule kBrandingRules[] = {
    {"Brand_ProductName", Kind::kText, 0, kMaxPathComponent},
    {"Brand_MacLang", Kind::kLanguage, 0, kMaxLanguage},
    {"Brand_CopyRight", Kind::kText, 0, kMaxText},
    {"Brand_SSOName", Kind::kText, 0, kMaxText},
    {"Brand_MIcon", Kind::kUrl, 0, kMaxUrl},
    {"Brand_MSIcon", Kind::kUrl, 0, kMaxUrl},
    {"Brand_MDriveIcon", Kind::kUrl, 0, kMaxUrl},
    {"Brand_AppIcon", Kind::kUrl, 0, kMaxUrl},
    {"Brand_DriveIcon", Kind::kUrl, 0, kMaxUrl},
    {"Brand_HomePage", Kind::kUrl, 0, kMaxUrl},
    {"Brand_ContactLink", Kind::kUrl, 0, kMaxUrl},
    {"Brand_SSOLink", Kind::kUrl, 0, kMaxUrl},
};

// Rejects DEL and every byte below 0x20 except tab, and also CR and LF unless lineBreaks is set.
// Bytes from 0x80 up pass, so multi-byte UTF-8 text is accepted. A line feed inside the text
// passes for kList and fails for kText.
bool Printable(std::string_view text, bool lineBreaks) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u == 0x7f) return false;
        if (u < 0x20 && !(c == '\t' || (lineBreaks && (c == '\n' || c == '\r')))) return false;
    }
    return true;
}

// Parses the whole string as a decimal. strtoll accepts leading spaces and a sign, but any
// trailing character fails the *end check, so "12MB" is refused. errno is cleared first so that
// only an overflow from this call fails. The empty check is needed because strtoll would read ""
// as 0 with end already at the terminator. Example: ChunkSize "4097" parses to 4097, which is
// above 4096, and is refused.
bool InRange(const char* value, long long low, long long high) {
    if (*value == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long long n = strtoll(value, &end, 10);
    return errno == 0 && *end == '\0' && n >= low && n <= high;
}

// Each kind accepts exactly one stored type. Digits pushed as a string for a kNumber name, or
// "true" pushed as a number, are refused even when the text itself would pass.
bool Fits(const Rule& rule, DWORD type, const char* value) {
    const std::string_view text(value);
    switch (rule.kind) {
        case Kind::kBoolean:
            return type == VT_SETTING_BOOLEAN &&
                   (strcasecmp(value, "true") == 0 || strcasecmp(value, "false") == 0);
        case Kind::kNumber:
            return type == VT_SETTING_DWORD && InRange(value, rule.low, rule.high);
        case Kind::kText:
        case Kind::kList:
            // Length is counted in bytes, not characters, against rule.high.
            return type == VT_SETTING_STRING && text.size() <= static_cast<size_t>(rule.high) &&
                   Printable(text, rule.kind == Kind::kList);
        case Kind::kName:
            return type == VT_SETTING_STRING && VTSettings_IsPlainPathComponent(text);
        case Kind::kUrl:
            // Empty clears the picture or link; anything else must be a web address.
            return type == VT_SETTING_STRING && text.size() <= static_cast<size_t>(rule.high) &&
                   Printable(text, false) && text.find(' ') == std::string_view::npos &&
                   (text.empty() || strncasecmp(value, "https://", strlen("https://")) == 0 ||
                    strncasecmp(value, "http://", strlen("http://")) == 0);
        // An empty value passes, since the loop then finds nothing to reject. The unsigned char
        // cast keeps isalnum defined for bytes above 0x7f.
        case Kind::kLanguage:
            if (type != VT_SETTING_STRING || text.size() > static_cast<size_t>(rule.high)) {
                return false;
            }
            for (const char c : text) {
                if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
            }
            return true;
    }
    return false;
}

// Linear search with an exact, case-sensitive match, so "chunksize" is not found and its pair is
// dropped. The pointer returned points into a static table and stays valid.
template <size_t N>
const Rule* Find(const Rule (&rules)[N], const char* name) {
    for (const Rule& rule : rules) {
        if (strcmp(rule.name, name) == 0) return &rule;
    }
    return nullptr;
}

}  // namespace

// The leading-dot test also excludes "." and "..". The separate tab test is needed because
// Printable lets tab through. Example: "Office Mac" passes, while ".cfg", "a/b" and any 256-byte
// name fail.
bool VTSettings_IsPlainPathComponent(std::string_view name) {
    return !name.empty() && name.size() <= kMaxPathComponent && name.front() != '.' &&
           name.find('/') == std::string_view::npos && Printable(name, false) &&
           name.find('\t') == std::string_view::npos;
}

// The source picks the table. A Brand_ name pushed as group policy, or a policy name pushed as
// branding, is not found and is dropped.
bool VTSettings_ServiceMaySet(VTServiceSettingSource source, const char* name, DWORD type,
                              const char* value) {
    const bool branding = source == VTServiceSettingSource::kBranding;
    if (name == nullptr || value == nullptr) return false;
    const Rule* rule = branding ? Find(kBrandingRules, name) : Find(kPolicyRules, name);
    if (rule == nullptr) {
        TracePrintf(1, "[Settings]%s may not set %s; dropped\n",
                    branding ? "branding" : "group policy", name);
        return false;
    }
    if (!Fits(*rule, type, value)) {
        TracePrintf(1, "[Settings]%s value of %s (type %u) is out of range; dropped\n",
                    branding ? "branding" : "group policy", name, static_cast<unsigned>(type));
        return false;
    }
    return true;
}

// A value that passes is never null, so VTSettings_AddOrUpdate here only inserts or updates and
// never deletes. If the name already has a row of another type, only its value changes, and the
// typed getters keep answering their default.
bool VTSettings_SetFromService(VTServiceSettingSource source, const char* name, DWORD type,
                               const char* value) {
    if (!VTSettings_ServiceMaySet(source, name, type, value)) return false;
    return VTSettings_AddOrUpdate(name, type, value) != 0;
}
