// The two change logs a poll carries beside the file changes, derived from the same records:
// "Changes" (the domain log: what other members did in this user's team folders) and
// "SelfChanges" (folders this user changed, for the user's other devices to re-list).
#include "ServiceChangeLog.h"

#include <string>

#include "Codec.h"

namespace devcloud {
namespace {

// Operation numbers of the domain log (8 is the wipe, which only the test interface injects).
int OpType(const std::string& action) {
    static const char* const kActions[] = {"updatefile", "createdir",       "deletefile",
                                           "deletefolder", "rename",        "movefile",
                                           "movefolderfiles", "copyfolderfiles"};
    for (int i = 0; i < static_cast<int>(sizeof kActions / sizeof kActions[0]); ++i) {
        if (action == kActions[i]) return i;
    }
    return 9;
}

bool InFolder(const std::string& path, const std::string& folder) {
    return path.size() >= folder.size() &&
           Lower(path.substr(0, folder.size())) == Lower(folder) &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

bool ChangesAFolder(const std::string& action) {
    return action == "createdir" || action == "deletefolder" || action == "movefolderfiles" ||
           action == "copyfolderfiles";
}

}  // namespace

void AddChangeLogs(const Account& a, const nlohmann::json& files, nlohmann::json& reply) {
    nlohmann::json changes = nlohmann::json::array();
    nlohmann::json self = nlohmann::json::array();
    for (const auto& f : files) {
        const std::string name = "/" + UrlDecode(f.value("ResolvedFileName", "")).value_or("");
        const std::string action = f.value("Action", "");
        const bool own = Lower(f.value("ResolvedUserId", "")) == Lower(a.guid);
        if (!own) {
            for (const auto& tf : a.teamFolders) {
                if (!InFolder(name, tf.path)) continue;
                changes.push_back({{"MTarget", f["ResolvedFileName"]},
                                   {"MIndex", f["ChangeId"]},
                                   {"MOrigUserId", f["UserEmail"]},
                                   {"MOpType", std::to_string(OpType(action))}});
                break;
            }
        } else if (ChangesAFolder(action)) {
            const size_t slash = name.rfind('/');
            const std::string parent = slash == 0 ? "/" : name.substr(0, slash);
            self.push_back({{"MTarget", UrlEncode(parent)},
                            {"MIndex", f["ChangeId"]},
                            {"MOrigUserId", f["UserEmail"]},
                            {"MFileList", ""}});
        }
    }
    reply["Changes"] = changes;
    reply["SelfChanges"] = self;
}

}  // namespace devcloud
