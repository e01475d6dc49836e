// The dev service's configuration: accounts and the deployment's settings, read from JSON.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace devcloud {

inline constexpr const char* kDefaultNamespace = "http://schemas.vantrell.cloud/api/";

struct TeamFolder {
    std::string name;   // entry name in the member's root
    std::string owner;  // account whose space holds it
    std::string path;   // folder path in the owner's space
    int perm = 0;
};

struct SharedItem {
    std::string owner;
    std::string path;
    int perm = 0;
};

struct Account {
    std::string user;
    std::string password;
    std::string secondStepCode;  // non-empty: sign-in needs a second step
    std::string firstName;
    std::string lastName;
    std::string domainId;
    std::string guid;
    uint64_t quotaGb = 5;
    uint64_t used = 0;
    bool admin = false;
    bool webOnly = false;
    bool canWrite = true;
    bool disableClientSideCache = false;
    std::vector<TeamFolder> teamFolders;
    std::vector<SharedItem> shared;
};

struct UploadRule {
    std::string user;  // empty: every account; else this account only (its rules come first)
    uint64_t minSize = 0;
    std::string method;  // "single", "putformupload", "sameetagcopydone", "filesvrmultipart", ...
};

struct Config {
    std::string xmlNamespace = kDefaultNamespace;
    std::vector<Account> accounts;
    size_t pageSize = 500;
    std::vector<UploadRule> uploadMethods;
    bool changeLog = false;
    std::string darePassword;
    std::string lastModifiedStyle = "mixed";  // "iso", "http" or "mixed"
    int pollingInterval = 15000;
    int nodeHoldMs = 30000;
    int64_t tokenLifetimeSeconds = 0;  // 0: tokens never expire
    int64_t lockTtlSeconds = 180;
    uint64_t sessionChunkSize = 50ull << 20;
    // The client's own part size: above it the client offers every multi-part protocol.
    uint64_t clientChunkSize = 50ull << 20;
    // Extra answers of upload sessions ("Reserved", "NeedsReport", "ReportSizeChange", "Token",
    // "LogRequestMethod", and "ParaUrl": true to give the URL as Para "url").
    nlohmann::json uploadSession = nlohmann::json::object();
    // A stale "x-vant-etag" on an upload session answers "VERSION_CONFLICT".
    bool versionConflicts = false;
    std::string updateVersion;
    std::string updateUrl;
    bool hiddenEntry = true;
    // Given verbatim as the sign-in's "NSEndPoint" instead of the service's own address (tests
    // of a service that names a weaker end point than the access point).
    std::string nsEndPoint;
    // The same for "PortalServer".
    std::string portalServer;
    std::vector<std::pair<std::string, std::string>> branding;
    std::vector<std::pair<std::string, std::string>> groupPolicy;
    std::map<std::string, std::map<std::string, std::string>> uiStrings;  // language -> id -> text
    // Storage peers of the multi-part back-ends ("s3", "azure"; see ServiceParts.cc).
    nlohmann::json storage = nlohmann::json::object();
};

// Fills cfg from JSON text; returns an empty text or what was wrong.
std::string LoadConfig(const std::string& text, Config& cfg);
// Applies the settings keys of j (the same names as in the config file) to cfg.
std::string ApplySettings(const nlohmann::json& j, Config& cfg);
Account ParseAccount(const nlohmann::json& j);
const Account* FindAccount(const Config& cfg, const std::string& user);
Account* FindAccount(Config& cfg, const std::string& user);

}  // namespace devcloud
