// Request composition shared by every service call: connections, headers, result parsing and
// the offline switch.
#include "core/cloud/ZOZEvizo.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/cloud/CloudHooks.h"
#include "core/cloud/CloudRequest.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/json/WOSJSON.h"
#include "core/os/OS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

using namespace vt_cloud;

// Stays null until something outside this file assigns it; GetAgentString checks it and falls back
// to the settings when it is still null.
ZOZEvizo* gZOZEvizo = nullptr;

namespace {
// Used when the "ChunkSize" or "PartSize" setting is absent; LoadTransferSizes turns 50 into 50 <<
// 20 = 52428800 bytes.
constexpr DWORD kDefaultTransferSizeMiB = 50;
constexpr int kMiBShift = 20;
// Sixty minutes in milliseconds: SetSyncStatus resends an unchanged status at most this often.
constexpr unsigned long long kSyncStatusRefreshMs = 3600000;
// OnPollResult switches offline on the failure that brings the consecutive count to this value, so
// polls 1 to 3 in a row only count.
constexpr int kPollFailuresBeforeOffline = 4;
constexpr const char* kBrandingGuid = "9E41C7B2-5D03-4A6F-B812-3C07D5E9A14F";
// GetStorageConnection puts this in front of the name and ignores m_BasePath.
constexpr const char* kStoragePrefix = "/storage/u.svc/";

// Sync status numbers of "x-vant-syncstatus".
constexpr int kSyncRunning = 1;
constexpr int kSyncFailed = 2;
constexpr int kSyncIdle = 3;
constexpr int kSyncUnknown = 4;
constexpr int kSyncPending = 5;
constexpr int kSyncPaused = 6;
// Default-task states of the scheduler.
constexpr unsigned int kTaskRunning = 1;
constexpr unsigned int kTaskPaused = 2;
constexpr unsigned int kTaskFailed = 3;

std::string ReadHostName() {
    char name[256] = {};
    // The zeroed buffer and the size minus one keep the text terminated even when the name is
    // truncated; a failed call or an empty name gives "Unknown".
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Unknown";
    return name;
}

std::string ReadOsVersion() {
    std::ifstream in("/etc/os-release");
    std::string line, pretty;
    while (std::getline(in, line)) {
        auto value = [&](const char* key) -> std::string {
            std::string v = line.substr(strlen(key));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        };
        // VERSION_ID wins as soon as it is seen; PRETTY_NAME is only remembered as a fallback, so
        // a file holding VERSION_ID="14.2" yields 14.2 with the quotes stripped.
        if (line.rfind("VERSION_ID=", 0) == 0) return value("VERSION_ID=");
        if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = value("PRETTY_NAME=");
    }
    return pretty.empty() ? "unknown" : pretty;
}

// The host id kept in the settings, created when missing.
std::string HostIdFromSettings() {
    std::string id = TakeSetting("DropFolderLocalId");
    if (!id.empty()) return id;
    GUID guid;
    UuidCreate(&guid);
    char* text = GetStringFromGUID(&guid);
    // When the GUID cannot be turned into text, nothing is stored and an empty id is returned, so
    // a later call tries again.
    if (text == nullptr) return {};
    id = text;
    VTMem_Free(text);
    VTSettings_SetString("DropFolderLocalId", id.c_str());
    return id;
}
}  // namespace

// ---- Construction ------------------------------------------------------------------------

ZOZEvizo::ZOZEvizo() {
    LoadTransferSizes();
    m_HostName = ReadHostName();
    const std::string cursor = TakeSetting("LastFileChangeIndex");
    // An empty or non-numeric setting parses as 0, but only an empty one marks the feed as fresh;
    // a stored "0" counts as a cursor.
    m_ChangeCursor = strtoull(cursor.c_str(), nullptr, 10);
    m_FreshChangeFeed = cursor.empty();
}

ZOZEvizo::~ZOZEvizo() = default;

void ZOZEvizo::LoadTransferSizes() {
    // The cast comes before the shift so that large settings do not overflow 32 bits: 5000 MiB is
    // 5242880000 bytes, more than a DWORD can hold.
    m_ChunkSize =
        static_cast<unsigned long long>(VTSettings_GetDWORD("ChunkSize", kDefaultTransferSizeMiB))
        << kMiBShift;
    m_PartSize =
        static_cast<unsigned long long>(VTSettings_GetDWORD("PartSize", kDefaultTransferSizeMiB))
        << kMiBShift;
}

std::string ZOZEvizo::EnsureHostId() {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    // The id is fetched once and cached; an empty result is not cached, so the next call asks the
    // settings again.
    if (m_HostId.empty()) m_HostId = HostIdFromSettings();
    return m_HostId;
}

// ---- Connections -------------------------------------------------------------------------

WOSHttpSyncedConnectionInterface* ZOZEvizo::PrepareConnection(
    WOSHttpSyncedConnectionInterface* conn, const char* method, const char* path, bool command) {
    if (conn == nullptr) return nullptr;
    // The connection was made by one of two factories, so a failed Open must be destroyed by the
    // matching destroy call, which is what the command flag selects.
    if (!conn->Open(m_NSHost.c_str(), m_NSPort, method, path, m_NSSSL ? 1 : 0)) {
        if (command) {
            WOSHttpDestroyHttpSyncedCmd(conn);
        } else {
            WOSHttpDestroyHttpSyncedConnection(conn);
        }
        return nullptr;
    }
    conn->SetRequestHdr("Content-Type", "text/xml");
    conn->SetRequestHdr("x-vant-token", m_Token.c_str());
    std::string hostId;
    {
        std::lock_guard<std::recursive_mutex> guard(m_Lock);
        // The id is copied under the lock because EnsureHostId may fill m_HostId on another
        // thread; until it has run, requests carry no "x-vant-hostid".
        hostId = m_HostId;
    }
    if (!hostId.empty()) conn->SetRequestHdr("x-vant-hostid", hostId.c_str());
    return conn;
}

WOSHttpSyncedConnectionInterface* ZOZEvizo::GetNameSpaceConnection(const char* method,
                                                                   const char* suffix) {
    const std::string path = m_BasePath + (suffix ? suffix : "");
    return PrepareConnection(WOSHttpCreateHttpSyncedConnectionEx(), method, path.c_str(), false);
}

WOSHttpSyncedConnectionInterface* ZOZEvizo::GetNameSpaceConnectionCmd(const char* method,
                                                                      const char* suffix) {
    const std::string path = m_BasePath + (suffix ? suffix : "");
    return PrepareConnection(WOSHttpCreateHttpSyncedCmdEx(), method, path.c_str(), true);
}

WOSHttpSyncedConnectionInterface* ZOZEvizo::GetStorageConnection(const char* method,
                                                                 const char* name) {
    const std::string path = std::string(kStoragePrefix) + (name ? name : "");
    return PrepareConnection(WOSHttpCreateHttpSyncedConnectionEx(), method, path.c_str(), false);
}

WOSHttpSyncedConnectionInterface* GetConnetionFromUrl(char* url) {
    if (url == nullptr) return nullptr;
    const std::string decoded = UrlDecode(url);
    // The decoded text is written back so the caller's buffer also holds the decoded URL.
    memcpy(url, decoded.c_str(), decoded.size() + 1);  // decoding never lengthens the text
    ConnPtr conn = OpenUrlConnection(decoded, "GET");
    // A GET with no body states a zero length; release() hands ownership to the caller, and a
    // failed open returns null.
    if (conn) conn->SetContentLength(0);
    return conn.release();
}

// ---- State -------------------------------------------------------------------------------

bool ZOZEvizo::IsOffline() {
    // A forced offline flag or a missing token counts the same as the flag that OnPollResult sets.
    return WOSTraceCounterGet(VT_FLAG_OFFLINE) != 0 ||
           WOSTraceCounterGet(VT_FLAG_OFFLINE_FORCED) != 0 || m_Token.empty();
}

void ZOZEvizo::SetSyncStatus(WOSHttpSyncedConnectionInterface* conn) {
    if (conn == nullptr) return;
    int status;
    const VTCloudHooks* hooks = VTCloud_GetHooks();
    unsigned int state = 0;
    unsigned long long total = 0;
    // With no hook, state stays 0 and total 0, so the status falls to idle (3); a hook that fails
    // gives unknown (4).
    if (hooks->getDefaultTaskState && !hooks->getDefaultTaskState(&state, &total)) {
        status = kSyncUnknown;
    } else if (state == kTaskRunning) {
        status = kSyncRunning;
    } else if (state == kTaskPaused) {
        status = kSyncPaused;
    } else if (state == kTaskFailed) {
        status = kSyncFailed;
    } else {
        // Any other task state is settled by the outstanding total: state 0 with total 7 reports
        // pending (5).
        status = total == 0 ? kSyncIdle : kSyncPending;
    }

    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    const unsigned long long now = GetTickCount();
    // The status is worked out outside the lock; only the compare-and-record step is guarded, so
    // two threads cannot both decide to send the same change.
    if (status == m_LastSyncStatus && now - m_LastSyncStatusTime < kSyncStatusRefreshMs) return;
    conn->SetRequestHdr("x-vant-syncstatus", std::to_string(status).c_str());
    m_LastSyncStatus = status;
    m_LastSyncStatusTime = now;
}

void ZOZEvizo::OnPollResult(bool good) {
    std::unique_lock<std::recursive_mutex> guard(m_Lock);
    // Only the poll-driven flag is read here; the forced flag is neither set nor cleared by
    // polling.
    const bool offline = WOSTraceCounterGet(VT_FLAG_OFFLINE) != 0;
    if (good) {
        // Only consecutive failures count: a good poll always starts the count again.
        const bool wasUnreachable = m_FailedPolls > 0 || offline;
        m_FailedPolls = 0;
        if (offline) {
            WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
            VTCloud_Alert("System back online\n");
        }
        // The lock is released first, so VTCloud_ServiceReachable runs without holding m_Lock.
        guard.unlock();
        // Uploads that failed while the service could not be reached go now, not after their
        // long wait.
        if (wasUnreachable) VTCloud_ServiceReachable();
        return;
    }
    ++m_FailedPolls;
    // The alert and the flag are raised once: the fourth failure sets the flag, and the fifth and
    // later find it set and only keep counting.
    if (m_FailedPolls >= kPollFailuresBeforeOffline && !offline) {
        VTCloud_Alert("System is offline\n");
        TracePrintf(2, "[SysStatus]Polling get too many bad response, enter offline mode\n");
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 1);
    }
}

// ---- Results -----------------------------------------------------------------------------

unsigned int MapReasonToError(const char* reason) {
    using namespace vt_err;
    // A null reason becomes an empty view and falls through every test to kGeneric.
    const std::string_view r(reason ? reason : "");
    // EqualsNoCase ignores case but this substring test does not, so "Path does not exist" maps to
    // kNotFound while "DOES NOT EXIST" falls through to kGeneric.
    const auto contains = [&](const char* part) { return r.find(part) != std::string_view::npos; };
    if (EqualsNoCase(r, "SAME_NAME_FILE_EXIST") || EqualsNoCase(r, "DIR_ALREADY_EXIST")) {
        return kAlreadyExist;
    }
    if (EqualsNoCase(r, "FOLDER_NOT_EMPTY")) return kFolderNotEmpty;
    if (EqualsNoCase(r, "NEED_CLIENT_SUPPOT")) return kNeedClientSupport;
    if (EqualsNoCase(r, "CONTINUE_NEEDED")) return kContinueNeeded;
    // Only an exact match counts here, so longer reasons such as
    // "OPERATION_NOT_ALLOWED_AS_TEAM_FOLDER" reach their own rows below.
    if (EqualsNoCase(r, "OPERATION_NOT_ALLOWED")) return kNotSupportDirMove;
    if (EqualsNoCase(r, "The requested item does not exist") || contains("does not exist")) {
        return kNotFound;
    }
    if (contains("ACCESS_DENIED_DELETE") || contains("Access is denied")) return kAccessDenied;
    if (EqualsNoCase(r, "NOT_FOUND")) return kNotFound;
    if (EqualsNoCase(r, "OPERATION_NOT_ALLOWED_AS_TEAM_FOLDER")) return kDeleteTeamFolder;
    if (EqualsNoCase(r, "OPERATION_NOT_ALLOWED_AS_SHARE_FOLDER")) return kDeleteShared;
    if (EqualsNoCase(r, "CANT_RENAME_SPECIAL_FOLDER")) return kCantRenameSpecialFolder;
    if (EqualsNoCase(r, "OPERATION_NOT_ALLOWED_AS_SHARE_FILE")) return kDeleteShared;
    return kGeneric;
}

unsigned int ParseResult(const char* response) {
    unsigned int rc = 0;
    JsonPtr root = ParseJson(response, &rc);
    // A response that does not parse returns the code ParseJson reported in rc.
    if (!root) return rc;
    const char* success = JsonText(root.get(), "Success");
    if (success && EqualsNoCase(success, "true")) return vt_err::kSuccess;
    const char* reason = JsonText(root.get(), "Reason");
    // A missing or non-"true" Success with no Reason is kGeneric.
    return reason ? MapReasonToError(reason) : vt_err::kGeneric;
}

unsigned int ParseResultWithMsg(const char* response) {
    unsigned int rc = 0;
    JsonPtr root = ParseJson(response, &rc);
    if (!root) return rc;
    WOSJSONObjectInterface* result = JsonObject(root.get(), "RemoveStorageResult");
    const char* success = JsonText(result, "Success");
    if (success && EqualsNoCase(success, "true")) return vt_err::kSuccess;
    const char* reason = JsonText(result, "Reason");
    if (reason == nullptr) return vt_err::kGeneric;
    // Only the first rows of the generic table apply here.
    const unsigned int code = MapReasonToError(reason);
    // Any other mapped code is folded to kGeneric, so a "NOT_FOUND" reason answers kGeneric here
    // rather than kNotFound.
    switch (code) {
        case vt_err::kAlreadyExist:
        case vt_err::kFolderNotEmpty:
        case vt_err::kNeedClientSupport:
        case vt_err::kContinueNeeded:
            return code;
        default:
            return vt_err::kGeneric;
    }
}

// ---- Headers -----------------------------------------------------------------------------

void GetAgentString(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    // The global client's cached id is preferred; before it exists, the id comes straight from the
    // settings, which may create and store one.
    const std::string hostId = gZOZEvizo ? gZOZEvizo->EnsureHostId() : HostIdFromSettings();
#ifdef VT_CLIENT_VERSION
    const char* version = VT_CLIENT_VERSION;
#else
    const char* version = "Unknown";
#endif
    // snprintf truncates to size, so a small buffer still ends up terminated.
    snprintf(buffer, size, "Mac Client;%s;%s;%s;%s", ReadHostName().c_str(),
             ReadOsVersion().c_str(), version, hostId.c_str());
}

std::string MakeBrandingSignature(const char* user, const char* secret, const char* timeText) {
    // A null user or secret becomes "*" and a null time becomes empty; the four parts are joined
    // by newlines in this fixed order, so any change alters every signature.
    const std::string text = std::string(user ? user : "*") + "\n" + (secret ? secret : "*") +
                             "\n" + (timeText ? timeText : "") + "\n" + kBrandingGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_md5(), nullptr)) {
        return {};
    }
    // 4 output characters per 3 input bytes, plus the terminator.
    unsigned char encoded[((EVP_MAX_MD_SIZE + 2) / 3) * 4 + 1];
    // An MD5 digest is 16 bytes, so the result is 24 characters, padding included;
    // EVP_EncodeBlock's count excludes the terminator.
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
    return std::string(reinterpret_cast<char*>(encoded), n > 0 ? static_cast<size_t>(n) : 0);
}

void SetBrandingId(WOSHttpSyncedConnectionInterface* conn, const char* user, const char* secret) {
    if (conn == nullptr) return;
    // One time text feeds both the signature and "x-vant-date", so the two headers always agree; a
    // failed digest still sets an empty "x-branding-id".
    const std::string when = UtcTimeText();
    const std::string signature = MakeBrandingSignature(user, secret, when.c_str());
    conn->SetRequestHdr("x-branding-id", signature.c_str());
    conn->SetRequestHdr("x-vant-date", when.c_str());
}

std::string GetServiceXmlNamespace() {
    // An empty setting falls back to kDefaultServiceXmlNamespace.
    std::string uri = TakeSetting(kServiceXmlNamespaceSetting);
    return uri.empty() ? kDefaultServiceXmlNamespace : uri;
}
