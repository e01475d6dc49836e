// Following the service: the status poll and its three change feeds, the command channel with
// its replies, and the update check.
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cloud/ChangeFeed.h"
#include "core/cloud/CloudHooks.h"
#include "core/cloud/CloudRequest.h"
#include "core/cloud/FileCacheName.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/encode/Encode.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/json/WOSJSON.h"
#include "core/os/OS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

using namespace vt_cloud;

namespace {
// The last two timeouts of the status-poll and update-check connections; 120000 ms is two minutes.
constexpr int kPollTimeOutMs = 120000;
// Used for all three timeouts of the noderequest connection; 240000 ms is four minutes.
constexpr int kCommandTimeOutMs = 240000;
// Each of the three download timeouts is one minute.
constexpr int kDownloadTimeOutMs = 60000;
// Size of the read buffer in DownloadFile, so one read moves at most 32000 bytes into the part
// file.
constexpr unsigned long kDownloadPiece = 32000;
// IntegerOr returns this fallback for an op type or action that is missing or not numeric, so such
// an entry matches neither kWipeOpType nor kActionSkipped.
constexpr int kMissingOpType = 9;
// Change-log entries with this op type take the wipe branch in ProcessChangeLog and never add to
// its file message.
constexpr int kWipeOpType = 8;
// File-change entries whose Action parses to this value are dropped right after the cursor is
// raised.
constexpr int kActionSkipped = 8;
// At most 99 characters of DChangeVer are copied into m_DomainChangeVerText through "%.*s"; the
// buffer's own size also bounds the copy.
constexpr size_t kChangeVerTextMax = 99;
// It is searched for in a lowercased copy of the file name, so it must stay lowercase; together
// with "gsync_" it marks names whose middle part is cut out in ProcessFileChnages.
constexpr const char* kAttachMarkerLower = "43811dcd-8c5a-4ef9-b903-2eea9ce88487";
// Searched case-sensitively in the original name; a name containing it never adds a line to the
// updatefile message.
constexpr const char* kAttachLargeFile = "43811DCD-8C5A-4EF9-B903-2EEA9CE88487/largefile";
// After a "/", this prefix marks items of the shared folder; it is matched case-insensitively and
// replaced by kSharedName.
constexpr const char* kSharedKey = "69A884C0-9F3B-4736-AF57-CCA7C3CDC1B8";
constexpr const char* kSharedName = "/Files shared with me";
// Sent as the x-vant-verinfo header of each noderequest.
constexpr const char* kCommandVersion = "Mac Client;3";

// Taken only by VTCloud_SetChangeHooks while it replaces the whole struct.
std::mutex gChangeHooksLock;
// Zero-initialised, so every hook is null until set and each caller's null check skips it.
VTChangeHooks gChangeHooks = {};
// Atomic because the poll answer writes it while others read it; it starts at the default and the
// setter keeps it at or above the minimum.
std::atomic<uint32_t> gPollingInterval{kDefaultPollingIntervalMs};

// Only "true" in any case or "1" count; an empty or missing setting is false.
bool SettingIsTrue(const char* name) {
    const std::string value = TakeSetting(name);
    return EqualsNoCase(value, "true") || value == "1";
}

// A null field gives an empty string, so optional JSON fields can be passed straight in.
std::string Decoded(const char* text) {
    return text != nullptr ? UrlDecode(text) : std::string();
}

// The service's team-folder paths travel without a leading "/".
std::string WithoutLeadingSlash(const std::string& path) {
    // Only one slash is removed: "//a" becomes "/a".
    return !path.empty() && path[0] == '/' ? path.substr(1) : path;
}

std::string WithLeadingSlash(std::string path) {
    // An empty path becomes "/".
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    return path;
}

// The objects of an array, in order.
template <class Fn>
void ForEachObject(WOSJSONArrayInterface* array, Fn fn) {
    // A null array means the field was absent; then fn is never called. Null slots and non-object
    // values are skipped silently.
    if (array == nullptr) return;
    WOSJSONValueInterface** values = array->GetValueArray();
    for (uint64_t i = 0; i < array->GetValueCount(); ++i) {
        if (values[i] == nullptr || values[i]->GetValueType() != WOS_JSON_OBJECT) continue;
        fn(static_cast<WOSJSONObjectInterface*>(values[i]->GetValue()));
    }
}

// Lenient parse used for the stored cursor: "12abc" gives 12, while null or text with no leading
// digits gives 0.
unsigned long long Number(const char* text) {
    return text != nullptr ? strtoull(text, nullptr, 10) : 0;
}

// Change numbers are the service's signed 64-bit values.
constexpr unsigned long long kMaxChangeNumber = INT64_MAX;

// A change number: decimal digits only, at most kMaxChangeNumber. Anything else ("-1", a value
// past 2^63 - 1, "12abc") is no change number at all.
bool ChangeNumber(const char* text, unsigned long long* out) {
    // The digit scan rejects signs and leading spaces, which strtoull alone would accept.
    if (text == nullptr || *text == '\0') return false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (!isdigit(static_cast<unsigned char>(*c))) return false;
    }
    // errno is cleared so that ERANGE can only come from this strtoull call.
    errno = 0;
    const unsigned long long value = strtoull(text, nullptr, 10);
    if (errno == ERANGE || value > kMaxChangeNumber) return false;
    *out = value;
    return true;
}

// The newest change the answer being handled on this thread reports ("DChangeVer"). No change
// of that answer moves the cursor past it: a cursor beyond the service's own version would ask
// for changes that never come, and the feed would stop for good.
thread_local unsigned long long tChangeLimit = kMaxChangeNumber;

// Set on the thread of the status poll that starts a fresh client's feed: its answer's changes
// are history from before this client, and only its version is taken.
thread_local bool tStartingFeed = false;

// Sets the per-thread limit for one answer and resets it to kMaxChangeNumber on every exit path.
// Copying is deleted so a copy cannot reset the limit early. On exit it restores kMaxChangeNumber,
// not an outer scope's value.
class ChangeLimitScope {
public:
    explicit ChangeLimitScope(unsigned long long limit) { tChangeLimit = limit; }
    ~ChangeLimitScope() { tChangeLimit = kMaxChangeNumber; }
    ChangeLimitScope(const ChangeLimitScope&) = delete;
    ChangeLimitScope& operator=(const ChangeLimitScope&) = delete;
};

// Raises `cursor` (held under the client's lock) to the change number in `text`, kept within
// the answer's version.
void RaiseCursor(unsigned long long& cursor, const char* text) {
    // Example: cursor 100, answer version 150: "120" raises it to 120, "200" is clamped to 150,
    // and "90" leaves it at 100. Invalid text is traced and ignored, and the cursor is never
    // lowered here.
    unsigned long long value = 0;
    if (!ChangeNumber(text, &value)) {
        if (text != nullptr) TracePrintf(2, "[SysStatus]not a change number:%.64s\n", text);
        return;
    }
    if (value > tChangeLimit) {
        TracePrintf(2, "[SysStatus]change %llu is past the service's version %llu\n", value,
                    tChangeLimit);
        value = tChangeLimit;
    }
    if (value > cursor) cursor = value;
}

// strtol takes the leading number, so "12x" gives 12, while "x" or "" gives the fallback; the long
// is then cast to int.
int IntegerOr(const char* text, int fallback) {
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    return end != text ? static_cast<int>(value) : fallback;
}

// CR and LF are stripped in case the encoder emits them, and the encoder's buffer is freed here. A
// null result yields an empty string.
std::string Base64NoBreaks(const std::string& text) {
    char* encoded = WOSBase64EncodeNoCRLF(reinterpret_cast<const unsigned char*>(text.data()),
                                          static_cast<unsigned long>(text.size()));
    std::string out;
    for (const char* c = encoded; c != nullptr && *c != '\0'; ++c) {
        if (*c != '\n' && *c != '\r') out += *c;
    }
    VTMem_Free(encoded);
    return out;
}

// The last number of a dotted version ("1.2.37" gives 37); -1 for none.
long LastVersionNumber(const std::string& version) {
    // "37" has no dot and gives 37; "1.2." leaves an empty tail and gives -1; "1.2.3b" gives -1.
    const size_t dot = version.rfind('.');
    const std::string tail = dot == std::string::npos ? version : version.substr(dot + 1);
    if (tail.empty() || tail.find_first_not_of("0123456789") != std::string::npos) return -1;
    return strtol(tail.c_str(), nullptr, 10);
}

// Fixed at build time; PollNewClient checks for the "Unknown" fallback.
const char* ClientVersion() {
#ifdef VT_CLIENT_VERSION
    return VT_CLIENT_VERSION;
#else
    return "Unknown";
#endif
}

// The OS version as the agent string carries it (its third field).
std::string OsVersion() {
    // "A;B;C;D" gives "C"; "A;B;C", with fewer than three semicolons, gives "unknown".
    char agent[1024];
    GetAgentString(agent, sizeof agent);
    std::string text = agent;
    size_t first = text.find(';');
    size_t second = first == std::string::npos ? first : text.find(';', first + 1);
    size_t third = second == std::string::npos ? second : text.find(';', second + 1);
    if (third == std::string::npos) return "unknown";
    return text.substr(second + 1, third - second - 1);
}
}  // namespace

// The struct is copied, so the caller's storage need not outlive the call; null clears every hook.
void VTCloud_SetChangeHooks(const VTChangeHooks* hooks) {
    std::lock_guard<std::mutex> guard(gChangeHooksLock);
    gChangeHooks = hooks ? *hooks : VTChangeHooks{};
}

// Returns the address of the single global copy; callers read its members as they are when used.
const VTChangeHooks* VTCloud_GetChangeHooks() {
    return &gChangeHooks;
}

uint32_t VTCloud_GetPollingInterval() {
    return gPollingInterval.load();
}

// Values below kMinPollingIntervalMs are raised to it; there is no upper bound.
void VTCloud_SetPollingInterval(uint32_t ms) {
    gPollingInterval.store(ms < kMinPollingIntervalMs ? kMinPollingIntervalMs : ms);
}

bool VTCloud_IsAcceptableUpdate(const char* version, const char* url) {
    if (version == nullptr || url == nullptr || *version == '\0') return false;
    // The version becomes part of a file name: digits and single dots only.
    for (const char* c = version; *c != '\0'; ++c) {
        if (!isdigit(static_cast<unsigned char>(*c)) && *c != '.') return false;
        if (*c == '.' && (c == version || c[1] == '.' || c[1] == '\0')) return false;
    }
    // A package that runs on this machine must not come over a channel anyone can change.
    return strncasecmp(url, "https://", strlen("https://")) == 0;
}

// ---- Status poll --------------------------------------------------------------------------

long long ZOZEvizo::DomainChangeVer() {
    // Taken under the lock because ParseSysStatusResult writes this value under the same lock.
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    return m_DomainChangeVer;
}

// The decoded name is compared case-insensitively with the user name, user id, host id and host
// name. Empty ones are skipped, so they never match.
bool ZOZEvizo::NamesThisClient(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    const std::string name = Decoded(text);
    std::string hostId = EnsureHostId();
    for (const std::string* mine : {&m_UserName, &m_UserId, &hostId, &m_HostName}) {
        if (!mine->empty() && EqualsNoCase(name, *mine)) return true;
    }
    return false;
}

// Without a user id it falls back on the stored LastKnownUserId and fails with kGeneric when there
// is none. A missing token fails with kAccessDenied before any request.
unsigned int ZOZEvizo::PollSysStatus() {
    if (m_UserId.empty()) {
        const std::string known = TakeSetting("LastKnownUserId");
        if (known.empty()) return vt_err::kGeneric;
        m_UserId = known;
    }
    if (m_Token.empty()) return vt_err::kAccessDenied;
    return PollSysStatusInternal();
}

// Works only for a fresh feed with no cursor and returns 0 when there is nothing to do. Otherwise
// it runs one poll with tStartingFeed set, so ParseSysStatusResult adopts the service's version as
// the cursor instead of handling that answer's changes.
unsigned int ZOZEvizo::StartChangeFeed() {
    {
        std::lock_guard<std::recursive_mutex> guard(m_Lock);
        if (!m_FreshChangeFeed) return 0;
        // A cursor stored meanwhile (another client object of this user) is followed as usual.
        if (m_ChangeCursor != 0 || !TakeSetting("LastFileChangeIndex").empty()) {
            m_FreshChangeFeed = false;
            return 0;
        }
    }
    // The poll runs on this thread and within this call, so ParseSysStatusResult sees the flag; it
    // is cleared even when PollSysStatus returns early.
    tStartingFeed = true;
    const unsigned int rc = PollSysStatus();
    tStartingFeed = false;
    // A poll that succeeded at transport level but gave no valid version or no "true" Success
    // leaves the feed fresh, so kGeneric is returned.
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    // Still fresh when the poll failed: the regular polls then replay the feed from its start.
    return m_FreshChangeFeed ? (rc != 0 ? rc : vt_err::kGeneric) : 0;
}

// Snapshots the cursor and the last version text under the lock, sends both as headers, and hands
// a good answer to ParseSysStatusResult. A cursor of 0 means none has been loaded yet in this
// object.
unsigned int ZOZEvizo::PollSysStatusInternal() {
    EnsureHostId();
    CmdPtr conn(GetNameSpaceConnectionCmd("GET", "pollsysstatus"));
    std::string verText;
    unsigned long long cursor = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(m_Lock);
        verText = m_DomainChangeVerText;
        // A garbage stored value parses to 0 through Number, which reads as no cursor.
        if (m_ChangeCursor == 0) m_ChangeCursor = Number(TakeSetting("LastFileChangeIndex").c_str());
        // A cursor stored past any change number (by an older client) is brought back within
        // range; the answer's version then brings it back to the service's.
        if (m_ChangeCursor > kMaxChangeNumber) m_ChangeCursor = kMaxChangeNumber;
        cursor = m_ChangeCursor;
    }
    if (conn) {
        // This header is left out until a version has been recorded.
        if (!verText.empty()) conn->SetRequestHdr("x-vant_currentver", verText.c_str());
        SetSyncStatus(conn.get());
        // The snapshot taken under the lock above is sent as decimal text.
        conn->SetRequestHdr("x-vant_lastchange", std::to_string(cursor).c_str());
        conn->SetTimeOut(0, kConnectTimeOutMs, kPollTimeOutMs, kPollTimeOutMs);
    }
    std::string text;
    ExchangeFailure failure = ExchangeFailure::kNone;
    // The failure kind only picks the trace line; every failure reports OnPollResult(false) and
    // returns rc.
    const unsigned int rc = Exchange(conn.get(), std::string(), kNoTimeOut, &text, nullptr,
                                     &failure);
    if (rc != 0) {
        switch (failure) {
            case ExchangeFailure::kNoConnection:
            case ExchangeFailure::kSend:
                TracePrintf(2, "[SysStatus]Polling failed to send\n");
                break;
            case ExchangeFailure::kResponse:
                TracePrintf(2, "[SysStatus]Polling failed to get response\n");
                break;
            default:
                TracePrintf(2, "[SysStatus]Polling failed empty response\n");
                break;
        }
        OnPollResult(false);
        return rc;
    }
    OnPollResult(true);
    // The parse result becomes the poll's result.
    return ParseSysStatusResult(text.c_str());
}

unsigned int ZOZEvizo::ParseSysStatusResult(const char* response) {
    unsigned int rc = 0;
    // When ParseJson fails without setting rc, the malformed-JSON error is returned.
    JsonPtr root = ParseJson(response, &rc);
    if (!root) {
        TracePrintf(2, "[SysStatus]Polling failed bad response\n");
        return rc != 0 ? rc : vt_err::kMalformattedJson;
    }
    // The interval is applied before Success is checked, so even a failed answer can change it.
    // Non-numeric or non-positive values are ignored, and small ones are clamped by the setter.
    if (const char* interval = JsonText(root.get(), "PollingInterval")) {
        const int value = IntegerOr(interval, 0);
        if (value > 0) VTCloud_SetPollingInterval(static_cast<uint32_t>(value));
    }
    const char* success = JsonText(root.get(), "Success");
    const char* reason = JsonText(root.get(), "Reason");
    unsigned long long reported = 0;
    // When DChangeVer is missing or not a valid change number, hasVersion is false and reported
    // stays 0.
    const bool hasVersion = ChangeNumber(JsonText(root.get(), "DChangeVer"), &reported);
    // On a fresh-feed poll the answer's changes are skipped. The cursor is set to the version and
    // persisted, and the first batch is marked quiet. A failed answer changes nothing here.
    if (tStartingFeed) {
        if (hasVersion && success != nullptr && EqualsNoCase(success, "true")) {
            {
                std::lock_guard<std::recursive_mutex> guard(m_Lock);
                m_ChangeCursor = reported;
                m_FreshChangeFeed = false;
                m_QuietFirstBatch = true;
            }
            VTSettings_SetString("LastFileChangeIndex", std::to_string(reported).c_str());
            TracePrintf(2, "[SysStatus]following changes from the service's version %llu\n",
                        reported);
        }
    } else {
        // The limit holds only while the three feeds run, in this order; without a valid version
        // the cursor may rise to any change number. The cursor is persisted inside
        // ProcessFileChnages, which returns early when FileChanges is absent.
        ChangeLimitScope limit(hasVersion ? reported : kMaxChangeNumber);
        ProcessChangeLog(root->GetArrayValueByName("Changes"));
        ProcessSelfChangeLog(root->GetArrayValueByName("SelfChanges"));
        ProcessFileChnages(root->GetArrayValueByName("FileChanges"));
    }
    if (hasVersion && success != nullptr && EqualsNoCase(success, "true")) {
        // A cursor past the service's version (stored by an older client, or the service's
        // numbering started again) follows the feed from the service's version on.
        bool lowered = false;
        unsigned long long was = 0;
        {
            std::lock_guard<std::recursive_mutex> guard(m_Lock);
            // Example: a stored cursor of 500 with a reported 300 becomes 300 and the setting is
            // rewritten; a cursor of 300 or less is left alone.
            if (m_ChangeCursor > reported) {
                was = m_ChangeCursor;
                m_ChangeCursor = reported;
                lowered = true;
            }
        }
        if (lowered) {
            TracePrintf(1, "[SysStatus]change cursor %llu is past the service's version %llu\n",
                        was, reported);
            VTSettings_SetString("LastFileChangeIndex", std::to_string(reported).c_str());
        }
    }

    // This is checked after the feeds ran, so the answer's changes still moved the cursor; the
    // session is ended through the hook and the poll reports kAccessDenied.
    if (reason != nullptr && strcmp(reason, "SESSION_TOKEN_EXPIRED") == 0) {
        TracePrintf(1, "[SysStatus]session token expired\n");
        const VTChangeHooks* hooks = VTCloud_GetChangeHooks();
        if (hooks->endSession) {
            hooks->endSession("The session has expired; sign in again to continue.\n");
        }
        return vt_err::kAccessDenied;
    }
    // With "NoChange" the recorded version stays as it is. strtoll, unlike ChangeNumber, takes any
    // text ("abc" gives 0), and the text copy changes only when the number differs.
    if (success != nullptr && EqualsNoCase(success, "true") &&
        (reason == nullptr || strcmp(reason, "NoChange") != 0)) {
        const char* ver = JsonText(root.get(), "DChangeVer");
        if (ver != nullptr) {
            const long long value = strtoll(ver, nullptr, 10);
            std::lock_guard<std::recursive_mutex> guard(m_Lock);
            if (value != m_DomainChangeVer) {
                m_DomainChangeVer = value;
                snprintf(m_DomainChangeVerText, sizeof m_DomainChangeVerText, "%.*s",
                         static_cast<int>(kChangeVerTextMax), ver);
            }
        }
        return 0;
    }
    // A failed answer is only traced; 0 is returned in either case.
    if (success == nullptr || !EqualsNoCase(success, "true")) {
        TracePrintf(2, "[SysStatus]Polling failed: failed:%s\n", reason != nullptr ? reason : "");
    }
    return 0;
}

// Each object entry raises the cursor, including entries skipped later. Wipe entries naming this
// client sign it out, and the other complete entries that map to a local path are joined into one
// alert of "path (by user)" lines.
void ZOZEvizo::ProcessChangeLog(WOSJSONArrayInterface* changes) {
    std::string message;
    bool wiped = false;
    ForEachObject(changes, [&](WOSJSONObjectInterface* entry) {
        const char* target = JsonText(entry, "MTarget");
        const char* index = JsonText(entry, "MIndex");
        const char* user = JsonText(entry, "MOrigUserId");
        // A missing or non-numeric op type becomes kMissingOpType, never the wipe value.
        const int opType = IntegerOr(JsonText(entry, "MOpType"), kMissingOpType);
        {
            std::lock_guard<std::recursive_mutex> guard(m_Lock);
            RaiseCursor(m_ChangeCursor, index);
        }
        if (opType == kWipeOpType) {
            // A wipe is obeyed only when it names this user or this machine; a wipe of another
            // device of the account is no reason to end this session.
            if (!wiped && (NamesThisClient(target) || NamesThisClient(user))) {
                // wiped makes the sign-out hooks run at most once per answer.
                wiped = true;
                TracePrintf(1, "[SysStatus]wipe requested by the service\n");
                // Login info is cleaned out before the session hook runs.
                if (const VTCloudHooks* cloud = VTCloud_GetHooks(); cloud->cleanOutLoginInfo) {
                    cloud->cleanOutLoginInfo();
                }
                const VTChangeHooks* hooks = VTCloud_GetChangeHooks();
                if (hooks->endSession) {
                    hooks->endSession("This device was signed out by the administrator.\n");
                }
            } else {
                TracePrintf(2, "[SysStatus]wipe for another client ignored:%s\n",
                            target != nullptr ? target : "");
            }
            return;
        }
        // An entry missing any of these three fields still raised the cursor above but adds
        // nothing to the message.
        if (target == nullptr || index == nullptr || user == nullptr) return;
        const std::string decodedTarget = Decoded(target);
        // A path outside the mapped folders gives null and is left out of the message.
        char* local = GetRelativePath(WithoutLeadingSlash(decodedTarget).c_str());
        if (local != nullptr) {
            if (!message.empty()) message += "\n";
            message += std::string(local) + " (by " + Decoded(user) + ")";
            VTMem_Free(local);
        }
    });
    // The NoFileChangeMsg setting suppresses the alert.
    if (!message.empty() && !SettingIsTrue("NoFileChangeMsg")) {
        VTCloud_Alert("Following File(s) Changed:\n%s\n", message.c_str());
    }
}

// An entry whose file list is non-empty and not the literal "null" is skipped after raising the
// cursor. Every other complete entry asks refreshFolder to reread its target, given with a leading
// slash, along with the decoded user.
void ZOZEvizo::ProcessSelfChangeLog(WOSJSONArrayInterface* changes) {
    ForEachObject(changes, [&](WOSJSONObjectInterface* entry) {
        const char* target = JsonText(entry, "MTarget");
        const char* index = JsonText(entry, "MIndex");
        const char* user = JsonText(entry, "MOrigUserId");
        const char* files = JsonText(entry, "MFileList");
        {
            std::lock_guard<std::recursive_mutex> guard(m_Lock);
            RaiseCursor(m_ChangeCursor, index);
        }
        if (target == nullptr || user == nullptr) return;
        if (files != nullptr && *files != '\0' && strcmp(files, "null") != 0) return;
        const VTChangeHooks* hooks = VTCloud_GetChangeHooks();
        if (hooks->refreshFolder) {
            hooks->refreshFolder(WithLeadingSlash(Decoded(target)).c_str(), Decoded(user).c_str());
        }
    });
}

// Maps another user's change path to a local path, first through the shared-folder key and then
// through GetRelativePath. An unmapped path is traced and dropped; a mapped one goes to fileChange
// with the own flag false.
void ZOZEvizo::ProcessTeamFolderFileChange(const char* action, const char* path,
                                           const char* changeText, unsigned long long batchTick) {
    std::string local;
    const std::string p = WithLeadingSlash(path != nullptr ? path : "");
    const std::string sharedPrefix = std::string("/") + kSharedKey;
    // The key must be followed by the end or "/", so the key with "x" appended does not match; the
    // key followed by "/a/b" becomes kSharedName followed by "/a/b".
    if (StartsWithNoCase(p, sharedPrefix) &&
        (p.size() == sharedPrefix.size() || p[sharedPrefix.size()] == '/')) {
        // Items shared with this user arrive under the service's key for that folder.
        local = kSharedName + p.substr(sharedPrefix.size());
    } else if (char* mapped = GetRelativePath(WithoutLeadingSlash(p).c_str())) {
        local = mapped;
        VTMem_Free(mapped);
    } else {
        TracePrintf(3, "[FileChange]ProcessTeamFolderFileChange, not team folder:%s %s\n",
                    action, p.c_str());
        return;
    }
    std::string text = changeText != nullptr ? changeText : "";
    // A second path in the owner's space is mapped the same way.
    if (!text.empty() && text[0] == ':') {
        if (char* mapped = GetRelativePath(WithoutLeadingSlash(text.substr(1)).c_str())) {
            text = std::string(":") + mapped;
            VTMem_Free(mapped);
        }
    }
    const VTChangeHooks* hooks = VTCloud_GetChangeHooks();
    if (hooks->fileChange) hooks->fileChange(action, local.c_str(), text.c_str(), batchTick, false);
}

// Handles one FileChanges array. Every hook call and batchDone get the same batchTick, so a batch
// can be grouped by it. At the end the cursor is persisted and at most one alert is raised.
void ZOZEvizo::ProcessFileChnages(WOSJSONArrayInterface* changes) {
    if (changes == nullptr) return;
    const unsigned long long batchTick = GetTickCount();
    // Stored in seconds, set again when the batch ends.
    m_LastFileChangeTime = batchTick / 1000;
    unsigned long long cursorBefore = 0;
    bool quietBatch = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_Lock);
        // Snapshot taken to tell afterwards whether this batch moved the cursor.
        cursorBefore = m_ChangeCursor;
        quietBatch = m_QuietFirstBatch;
    }
    std::string message;
    const std::string hostId = EnsureHostId();
    ForEachObject(changes, [&](WOSJSONObjectInterface* entry) {
        const char* name = JsonText(entry, "ResolvedFileName");
        const char* changeId = JsonText(entry, "ChangeId");
        const char* userId = JsonText(entry, "ResolvedUserId");
        const char* email = JsonText(entry, "UserEmail");
        const char* actionText = JsonText(entry, "Action");
        const char* trace = JsonText(entry, "Trace");
        {
            std::lock_guard<std::recursive_mutex> guard(m_Lock);
            RaiseCursor(m_ChangeCursor, changeId);
        }
        // Requiring a leading digit keeps " 8" or "+8", which strtol would accept, from being
        // skipped, while "8x" still is.
        if (actionText != nullptr && IntegerOr(actionText, kMissingOpType) == kActionSkipped &&
            isdigit(static_cast<unsigned char>(actionText[0]))) {
            return;
        }
        TracePrintf(3, "[FileChange]%s %s %s\n", actionText ? actionText : "", name ? name : "",
                    trace ? trace : "");
        // Entries without a name, change id or email contribute only their cursor.
        if (name == nullptr || changeId == nullptr || email == nullptr) return;
        const std::string action = actionText != nullptr ? actionText : "";
        std::string file = Decoded(name);
        const std::string mail = Decoded(email);
        const std::string text = Decoded(trace);
        // For a restore, "g_trashbin/a" and "/g_trashbin/a" both become "a".
        if (action == "restore") {
            for (const char* prefix : {"g_trashbin/", "/g_trashbin/"}) {
                if (file.rfind(prefix, 0) == 0) file = file.substr(strlen(prefix));
            }
        }
        std::string lower = file;
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const size_t gsync = lower.find("gsync_");
        // tolower keeps the length, so indexes found in lower apply to file. For a name containing
        // the marker, ".../gsync_abc@x" becomes "abc"; without an '@' after "gsync_", the rest of
        // the name is kept.
        if (lower.find(kAttachMarkerLower) != std::string::npos && gsync != std::string::npos) {
            const size_t at = file.rfind('@');
            const size_t from = gsync + strlen("gsync_");
            file = at != std::string::npos && at > from ? file.substr(from, at - from)
                                                        : file.substr(from);
        }
        // Such entries start the command channel only when the name equals this host id in any
        // case; they are never shown or passed to fileChange.
        if (action == "cmdchannel") {
            if (EqualsNoCase(file, hostId)) {
                if (const VTCloudHooks* cloud = VTCloud_GetHooks(); cloud->startCmdChannel) {
                    cloud->startCmdChannel();
                }
            }
            return;
        }
        // A change is this user's when ResolvedUserId equals m_UserId in any case. Its path gets a
        // leading slash and goes to fileChange with the own flag true, and a true return leaves it
        // out of the message.
        const bool own = userId != nullptr && EqualsNoCase(userId, m_UserId);
        bool echo = false;
        if (own) {
            const VTChangeHooks* hooks = VTCloud_GetChangeHooks();
            if (hooks->fileChange) {
                echo = hooks->fileChange(action.c_str(), WithLeadingSlash(file).c_str(),
                                         text.c_str(), batchTick, true);
            }
        } else {
            ProcessTeamFolderFileChange(action.c_str(), file.c_str(), text.c_str(), batchTick);
        }
        // Another user's change is shown only when its path maps to a local folder.
        char* team = own ? nullptr : GetRelativePath(WithoutLeadingSlash(file).c_str());
        const bool shown = own || team != nullptr;
        VTMem_Free(team);
        // Only updatefile entries add a line of last path component, tab and decoded email. Names
        // containing both "changelog" and ".###", or the large-file attachment path, are left out.
        if (shown && !echo && action == "updatefile" &&
            !(file.find("changelog") != std::string::npos &&
              file.find(".###") != std::string::npos) &&
            file.find(kAttachLargeFile) == std::string::npos) {
            const size_t slash = file.rfind('/');
            if (!message.empty()) message += "\n";
            message += (slash == std::string::npos ? file : file.substr(slash + 1)) + "\t" + mail;
        }
    });
    unsigned long long cursor = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(m_Lock);
        cursor = m_ChangeCursor;
        // Quiet until the first batch that brought changes, as a replay from the start was.
        if (cursor != cursorBefore) m_QuietFirstBatch = false;
    }
    // The cursor is persisted even when unchanged.
    VTSettings_SetString("LastFileChangeIndex", std::to_string(cursor).c_str());
    const VTChangeHooks* hooks = VTCloud_GetChangeHooks();
    // batchDone runs before any alert.
    if (hooks->batchDone) hooks->batchDone(batchTick);
    // The first batch after installation replays history: no message for it.
    if (cursorBefore != 0 && !quietBatch && !message.empty() && !SettingIsTrue("NoFileChangeMsg") &&
        !SettingIsTrue("DONTSHOWCL")) {
        VTCloud_Alert("Following File(s) Changed:\n%s\n", message.c_str());
    }
    m_LastFileChangeTime = GetTickCount() / 1000;
}

// ---- Command channel ----------------------------------------------------------------------

unsigned int ZOZEvizo::PollRequest(int synced) {
    if (IsOffline()) return vt_err::kOffline;
    const std::string hostId = EnsureHostId();
    const std::string body = DocumentEnvelope(
        "NodeRequest",
        {{"InstanceId", XmlEncode(hostId.c_str())}, {"Synced", synced ? "true" : "false"}});
    CmdPtr conn(GetNameSpaceConnectionCmd("POST", "noderequest"));
    if (conn) {
        conn->SetRequestHdr("x-vant-hostname", m_HostName.c_str());
        conn->SetRequestHdr("x-vant-verinfo", kCommandVersion);
        conn->SetRequestHdr("Content-Type", kDocumentContentType);
        conn->SetRequestHdr("x-vant-allow", "1");
        conn->SetTimeOut(0, kCommandTimeOutMs, kCommandTimeOutMs, kCommandTimeOutMs);
    }
    std::string text;
    const unsigned int rc = Exchange(conn.get(), body, kNoTimeOut, &text);
    if (rc != 0) return rc;
    return ParseRequestResult(text.c_str());
}

// A failed answer maps its reason: text containing "already exists" gives kAlreadyExist, the exact
// missing-key text gives kNotFound, other reasons go through MapReasonToError, and no reason gives
// kGeneric.
unsigned int ZOZEvizo::ParseRequestResult(const char* response) {
    unsigned int rc = 0;
    JsonPtr root = ParseJson(response, &rc);
    if (!root) {
        TracePrintf(2, "[CloudProxy]ParseRequestResult:malformated body\n");
        return vt_err::kMalformattedJson;
    }
    const char* success = JsonText(root.get(), "Success");
    if (success == nullptr || !EqualsNoCase(success, "true")) {
        const char* reason = JsonText(root.get(), "Reason");
        if (reason == nullptr) return vt_err::kGeneric;
        if (strstr(reason, "already exists") != nullptr) return vt_err::kAlreadyExist;
        if (strcmp(reason, "The specified key does not exist.") == 0) return vt_err::kNotFound;
        return MapReasonToError(reason);
    }
    const char* id = JsonText(root.get(), "CmdId");
    const char* command = JsonText(root.get(), "Cmd");
    const char* parameter = JsonText(root.get(), "Para");
    // A successful answer without all three command fields, or with NOP or null, runs nothing and
    // returns 0.
    if (id == nullptr || command == nullptr || parameter == nullptr) return 0;
    if (EqualsNoCase(command, "NOP") || EqualsNoCase(command, "null")) return 0;
    HandleCmd(id, command, parameter);
    return 0;
}

// Each command that reaches here gets one reply. Without a handler the reply is "not supported"
// with success false. WIPEDEVICE ends the session only after the reply was sent and only when the
// handler reported success.
void ZOZEvizo::HandleCmd(const char* commandId, const char* command, const char* parameter) {
    if (const VTCloudHooks* cloud = VTCloud_GetHooks(); cloud->startCmdChannel) {
        // Any command keeps the channel's activity window open.
        cloud->startCmdChannel();
    }
    TracePrintf(2, "[CloudProxy]HandleCmd:%s, %s, %s\n", commandId, command, parameter);
    std::string reply = "not supported";
    bool ok = false;
    const VTChangeHooks* hooks = VTCloud_GetChangeHooks();
    if (hooks->handleCommand) ok = hooks->handleCommand(command, parameter, &reply);
    SendBackNodeResponse(commandId, reply.c_str(), ok);
    if (ok && EqualsNoCase(command, "WIPEDEVICE") && hooks->endSession) {
        hooks->endSession("This device was wiped by the administrator.\n");
    }
}

// The result is Base64 without line breaks, so any reply text fits in the envelope; a null id or
// result is sent as empty.
unsigned int ZOZEvizo::SendBackNodeResponse(const char* commandId, const char* result,
                                            bool success) {
    if (IsOffline()) return vt_err::kOffline;
    const std::string hostId = EnsureHostId();
    const std::string body = DocumentEnvelope(
        "NodeResponse", {{"InstanceId", XmlEncode(hostId.c_str())},
                         {"CmdId", XmlEncode(commandId != nullptr ? commandId : "")},
                         {"CmdResult", Base64NoBreaks(result != nullptr ? result : "")},
                         {"Success", success ? "true" : "false"}});
    CmdPtr conn(GetNameSpaceConnectionCmd("POST", "noderesponse"));
    if (conn) conn->SetRequestHdr("Content-Type", kDocumentContentType);
    std::string text;
    const unsigned int rc = Exchange(conn.get(), body, kNoTimeOut, &text);
    return rc != 0 ? rc : ParseResult(text.c_str());
}

// ---- Update check -------------------------------------------------------------------------

unsigned int ZOZEvizo::PollNewClient() {
    // Unlike PollSysStatus, there is no fallback to the stored user id.
    if (m_UserId.empty()) {
        TracePrintf(2, "[SysStatus]PollNewClient no user id\n");
        return vt_err::kGeneric;
    }
    if (m_Token.empty()) {
        TracePrintf(2, "[SysStatus]PollNewClient no token\n");
        return vt_err::kAccessDenied;
    }
    std::string version = ClientVersion();
    // A built "1.2.30" with a downloaded "1.2.37" reports 1.2.37. Only the last numbers are
    // compared, so a download "2.0.5" does not replace a built "1.9.10"; with "Unknown" any
    // download is reported.
    const std::string downloaded = TakeSetting("LatestDownloadPackage");
    if (!downloaded.empty() &&
        (version == "Unknown" || LastVersionNumber(downloaded) > LastVersionNumber(version))) {
        version = downloaded;
    }
    const std::string body = DocumentEnvelope(
        "JsonUpdateCheck", {{"ProductType", XmlEncode(("Mac Client:" + OsVersion()).c_str())},
                            {"ProductVersion", XmlEncode(version.c_str())},
                            {"Is64Bit", "true"}});
    CmdPtr conn(GetNameSpaceConnectionCmd("POST", "jsoncheckupdate"));
    if (conn) {
        conn->SetRequestHdr("Content-Type", kDocumentContentType);
        conn->SetTimeOut(0, kConnectTimeOutMs, kPollTimeOutMs, kPollTimeOutMs);
    }
    std::string text;
    const unsigned int rc = Exchange(conn.get(), body, kNoTimeOut, &text);
    return rc != 0 ? rc : ParseUpgradeResult(text.c_str());
}

unsigned int ZOZEvizo::ParseUpgradeResult(const char* response) {
    unsigned int rc = 0;
    JsonPtr root = ParseJson(response, &rc);
    if (!root) return rc != 0 ? rc : vt_err::kMalformattedJson;
    const char* success = JsonText(root.get(), "Success");
    // An unsuccessful answer is left to ParseResult for its error code.
    if (success == nullptr || !EqualsNoCase(success, "true")) return ParseResult(response);
    const char* published = JsonText(root.get(), "PublishedVersion");
    const char* status = JsonText(root.get(), "UpdateStatus");
    if (published == nullptr || status == nullptr) return vt_err::kGeneric;
    // Any status other than noupdate looks through TaskList.
    if (EqualsNoCase(status, "noupdate")) return 0;
    unsigned int result = 0;
    // Each upgradedwg task, matched in any case, runs UpgradePackage; with several, the last
    // result is returned.
    ForEachObjectIn(root.get(), "TaskList", [&](WOSJSONObjectInterface* task) {
        const char* name = JsonText(task, "Name");
        const char* value = JsonText(task, "Value");
        if (name != nullptr && value != nullptr && EqualsNoCase(name, "upgradedwg")) {
            result = UpgradePackage(published, value);
        }
    });
    return result;
}

// The URL is decoded before the check. A refused package returns kNotAllowed without downloading,
// and an accepted version holds only digits and dots for the cache name.
unsigned int ZOZEvizo::UpgradePackage(const char* version, const char* url) {
    const std::string decoded = Decoded(url);
    if (!VTCloud_IsAcceptableUpdate(version, decoded.c_str())) {
        TracePrintf(1, "[SysStatus]PollNewClient:package refused,%s %s\n",
                    version != nullptr ? version : "", decoded.c_str());
        return vt_err::kNotAllowed;
    }
    const std::string name = std::string("/LastestDMG/") + version + ".dmg";
    char* local = WOSGetFileCacheName(name.c_str(), FALSE);
    if (local == nullptr) return vt_err::kGeneric;
    const std::string file = local;
    VTMem_Free(local);
    const unsigned int rc = DownloadFile(decoded.c_str(), file.c_str());
    if (rc != 0) {
        TracePrintf(1, "[SysStatus]PollNewClient:bad download,%s\n", decoded.c_str());
        return rc;
    }
    // The setting changes only after a good download, so a failed one does not change the version
    // PollNewClient reports.
    VTSettings_SetString("LatestDownloadPackage", version);
    const VTChangeHooks* hooks = VTCloud_GetChangeHooks();
    // Without an offerPackage hook, the user gets an alert with the file's location.
    if (hooks->offerPackage) {
        hooks->offerPackage(version, file.c_str());
    } else {
        VTCloud_Alert("A new version %s of the client was downloaded to %s\n", version,
                      file.c_str());
    }
    return 0;
}

// Requests the URL, requires a 2xx status and a declared length within kMaxUpdatePackageBytes, and
// streams the body into localFile plus ".part". The part file is renamed into place on success and
// deleted on any failure after it was opened.
unsigned int ZOZEvizo::DownloadFile(const char* url, const char* localFile) {
    // A writable, null-terminated copy of the URL is passed to GetConnetionFromUrl.
    std::vector<char> address(url, url + strlen(url) + 1);
    std::unique_ptr<WOSHttpSyncedConnectionInterface, ConnDeleter> conn(
        GetConnetionFromUrl(address.data()));
    if (!conn) return vt_err::kHttpConnFailed;
    conn->SetTimeOut(0, kDownloadTimeOutMs, kDownloadTimeOutMs, kDownloadTimeOutMs);
    if (!conn->Send(nullptr, 0) || !conn->GetResponse()) return vt_err::kRecvRespFailed;
    const int status = conn->GetStatusCode();
    if (status < 200 || status >= 300) return vt_err::kBadStatus;
    if (conn->GetContentLength() > kMaxUpdatePackageBytes) return vt_err::kNotAllowed;
    std::string partial = std::string(localFile) + ".part";
    HANDLE out = CreateFile(partial.c_str(), VT_ACCESS_WRITE, 0, nullptr, VT_CREATE_IF_MISSING);
    if (out == nullptr) return vt_err::kFileOpenFailed;
    // Truncates at the start, so leftovers of an earlier part file are dropped.
    SetEndOfFile(out);
    std::vector<unsigned char> buffer(kDownloadPiece);
    unsigned long long total = 0;
    unsigned int rc = 0;
    for (;;) {
        unsigned long n = 0;
        // A failed read ends the loop with an error; a read of zero bytes marks the end of the
        // body.
        if (!conn->Read(buffer.data(), kDownloadPiece, &n)) {
            rc = vt_err::kReadFileFailed;
            break;
        }
        if (n == 0) break;
        total += n;
        // The length header may be missing or wrong: the limit holds for what actually came.
        if (total > kMaxUpdatePackageBytes) {
            rc = vt_err::kNotAllowed;
            break;
        }
        DWORD written = 0;
        if (!WriteFile(out, buffer.data(), static_cast<DWORD>(n), &written, nullptr) ||
            written != n) {
            rc = vt_err::kWriteFileFailed;
            break;
        }
    }
    CloseHandle(out);
    // The handle is closed before the rename, which is tried only when the loop ended without
    // error; otherwise the part file is deleted and the error, or kRenameFail, is returned.
    if (rc != 0 || !::MoveFile(partial.c_str(), localFile)) {
        ::DeleteFile(partial.c_str());
        return rc != 0 ? rc : vt_err::kRenameFail;
    }
    return 0;
}
