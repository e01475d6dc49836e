/*
 * Turns a JSON config text into a Config. LoadConfig parses without exceptions, ApplySettings
 * copies the known settings over the current values, ParseAccount builds each account, and
 * AddDefaults then fills in whatever the text left empty. Missing or null keys keep the value
 * already in Config, and a value of the wrong JSON type surfaces as the message of the exception
 * it raises. FindAccount looks users up without regard to letter case.
 */
#include "Config.h"

#include <strings.h>

#include "Codec.h"

namespace devcloud {
namespace {

using nlohmann::json;

// A missing or null key leaves out unchanged. A wrong type throws from get, which ApplySettings
// and LoadConfig turn into an error text.
template <typename T>
void Read(const json& j, const char* key, T& out) {
    if (j.contains(key) && !j[key].is_null()) out = j[key].get<T>();
}

// Non-string values are kept as their JSON text, so 5 becomes "5" and true becomes "true".
std::vector<std::pair<std::string, std::string>> Pairs(const json& j) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
        out.emplace_back(it.key(), it->is_string() ? it->get<std::string>() : it->dump());
    }
    return out;
}

// This runs after the accounts are loaded. The demo account is added only when none were
// configured, and guid and domainId are filled for every account.
void AddDefaults(Config& cfg) {
    if (cfg.accounts.empty()) {
        Account demo;
        demo.user = "demo";
        demo.password = "demo";
        demo.firstName = "Demo";
        demo.lastName = "User";
        cfg.accounts.push_back(demo);
    }
    for (auto& a : cfg.accounts) {
        if (a.guid.empty()) a.guid = StableGuid(a.user);
        if (a.domainId.empty()) a.domainId = "devcloud";
    }
    // Branding and UI strings get defaults only when the config left them empty.
    if (cfg.branding.empty()) {
        cfg.branding = {{"Brand_ProductName", "Vazar Oraru"},
                        {"Brand_HomePage", "https://www.vantrell.cloud/"},
                        {"Brand_MDriveIcon", "/branding/drive.png"}};
    }
    if (cfg.uiStrings.empty()) {
        cfg.uiStrings["default"] = {{"1", "Sign in"}, {"2", "User name"}, {"3", "Password"}};
    }
}

}  // namespace

Account ParseAccount(const json& j) {
    Account a;
    Read(j, "user", a.user);
    Read(j, "password", a.password);
    Read(j, "secondStepCode", a.secondStepCode);
    Read(j, "firstName", a.firstName);
    Read(j, "lastName", a.lastName);
    Read(j, "domainId", a.domainId);
    Read(j, "guid", a.guid);
    // The JSON key "quota" fills quotaGb.
    Read(j, "quota", a.quotaGb);
    Read(j, "used", a.used);
    Read(j, "admin", a.admin);
    Read(j, "webOnly", a.webOnly);
    Read(j, "canWrite", a.canWrite);
    Read(j, "disableClientSideCache", a.disableClientSideCache);
    if (j.contains("teamFolders")) {
        for (const auto& t : j["teamFolders"]) {
            TeamFolder tf;
            Read(t, "name", tf.name);
            Read(t, "owner", tf.owner);
            Read(t, "path", tf.path);
            Read(t, "perm", tf.perm);
            a.teamFolders.push_back(tf);
        }
    }
    if (j.contains("shared")) {
        for (const auto& s : j["shared"]) {
            SharedItem si;
            Read(s, "owner", si.owner);
            Read(s, "path", si.path);
            Read(s, "perm", si.perm);
            a.shared.push_back(si);
        }
    }
    // The guid comes from the user name, so the same user gets the same guid on every start.
    if (a.guid.empty()) a.guid = StableGuid(a.user);
    if (a.domainId.empty()) a.domainId = "devcloud";
    return a;
}

std::string ApplySettings(const json& j, Config& cfg) {
    // Settings read before a failing key remain in cfg; only the returned text signals the
    // failure.
    try {
        Read(j, "namespace", cfg.xmlNamespace);
        Read(j, "pageSize", cfg.pageSize);
        Read(j, "changeLog", cfg.changeLog);
        Read(j, "darePassword", cfg.darePassword);
        Read(j, "lastModifiedStyle", cfg.lastModifiedStyle);
        Read(j, "pollingInterval", cfg.pollingInterval);
        Read(j, "nodeHoldMs", cfg.nodeHoldMs);
        Read(j, "tokenLifetimeSeconds", cfg.tokenLifetimeSeconds);
        Read(j, "lockTtlSeconds", cfg.lockTtlSeconds);
        Read(j, "sessionChunkSize", cfg.sessionChunkSize);
        Read(j, "clientChunkSize", cfg.clientChunkSize);
        Read(j, "versionConflicts", cfg.versionConflicts);
        if (j.contains("uploadSession")) {
            if (!j["uploadSession"].is_object()) return "uploadSession is not an object";
            // The object is replaced whole, not merged.
            cfg.uploadSession = j["uploadSession"];
        }
        Read(j, "hiddenEntry", cfg.hiddenEntry);
        Read(j, "nsEndPoint", cfg.nsEndPoint);
        Read(j, "portalServer", cfg.portalServer);
        if (j.contains("update")) {
            Read(j["update"], "version", cfg.updateVersion);
            Read(j["update"], "url", cfg.updateUrl);
        }
        if (j.contains("uploadMethods")) {
            // The configured list replaces the current one instead of being appended to it.
            cfg.uploadMethods.clear();
            for (const auto& r : j["uploadMethods"]) {
                UploadRule rule;
                Read(r, "user", rule.user);
                Read(r, "minSize", rule.minSize);
                Read(r, "method", rule.method);
                cfg.uploadMethods.push_back(rule);
            }
        }
        if (j.contains("storage") && j["storage"].is_object()) {
            // merge_patch merges these keys into the existing storage object, and a null value
            // removes a key.
            cfg.storage.merge_patch(j["storage"]);
        }
        if (j.contains("branding")) cfg.branding = Pairs(j["branding"]);
        if (j.contains("groupPolicy")) cfg.groupPolicy = Pairs(j["groupPolicy"]);
        if (j.contains("uiStrings")) {
            // uiStrings maps a group to ids to texts. It is cleared and rebuilt, and a non-string
            // text throws.
            cfg.uiStrings.clear();
            for (auto it = j["uiStrings"].begin(); it != j["uiStrings"].end(); ++it) {
                for (auto s = it->begin(); s != it->end(); ++s) {
                    cfg.uiStrings[it.key()][s.key()] = s->get<std::string>();
                }
            }
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string LoadConfig(const std::string& text, Config& cfg) {
    // Parsing with exceptions off marks bad JSON as discarded instead of throwing.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "config is not a JSON object";
    std::string err = ApplySettings(j, cfg);
    if (!err.empty()) return err;
    try {
        // Accounts are appended after any already in cfg. A failing account returns before
        // AddDefaults runs.
        if (j.contains("accounts")) {
            for (const auto& a : j["accounts"]) cfg.accounts.push_back(ParseAccount(a));
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    AddDefaults(cfg);
    return "";
}

const Account* FindAccount(const Config& cfg, const std::string& user) {
    for (const auto& a : cfg.accounts) {
        // The first case-insensitive match wins, so "DEMO" finds "demo".
        if (strcasecmp(a.user.c_str(), user.c_str()) == 0) return &a;
    }
    return nullptr;
}

Account* FindAccount(Config& cfg, const std::string& user) {
    // The non-const overload reuses the const lookup; the pointer it returns points into the
    // caller's non-const cfg.
    return const_cast<Account*>(FindAccount(static_cast<const Config&>(cfg), user));
}

}  // namespace devcloud
