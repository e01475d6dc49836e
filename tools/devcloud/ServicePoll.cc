// Status polling and the change feed, remote commands, the update check, reports and locks.
#include <chrono>

#include "ServiceChangeLog.h"
#include "ServiceImpl.h"

namespace devcloud {
namespace {

// ChangeFeed stops once it has gathered this many visible entries, so a client with a large
// backlog gets it over several polls.
constexpr size_t kFeedCap = 1000;

// Matches case-insensitively when the path is the folder itself or lies inside it; the appended
// "/" stops "/ab" from counting as inside "/a".
bool Under(const std::string& path, const std::string& folder) {
    return IEquals(path, folder) || IStartsWith(path, folder + "/");
}

// Splits on dots and parses each piece with strtol, so a non-numeric piece becomes 0. The result
// is compared as a vector, so "2.10" gives {2,10}, which beats {2,9,5}, and "1.2.0" ranks above
// "1.2".
std::vector<long> VersionParts(const std::string& v) {
    std::vector<long> out;
    size_t pos = 0;
    // The `<=` bound lets a trailing dot add a final 0, so "1." gives {1,0}; an empty string gives
    // {0}.
    while (pos <= v.size()) {
        size_t dot = v.find('.', pos);
        out.push_back(std::strtol(v.substr(pos, dot - pos).c_str(), nullptr, 10));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return out;
}

// Accepts only a non-empty run of ASCII digits, so signs, spaces and decimal points are rejected.
bool NumericText(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Walks the store's changes after `after` and rewrites each path into this account's view,
// dropping changes the account cannot see. `last` is set before the visibility test, so the
// returned cursor also moves past hidden changes.
json ServiceImpl::ChangeFeed(const Account& a, int64_t after, int64_t& last) {
    json out = json::array();
    for (const auto& ch : store_.ChangesAfter(after)) {
        last = ch.id;
        // Checks the account's own files first, then team folders of the change's owner, then
        // shares; the first match wins. Own paths pass through unchanged, and shared ones become
        // "/<kSharedKey>/<share leaf><rest>".
        auto view = [&](const std::string& p) -> std::optional<std::string> {
            if (IEquals(ch.owner, a.user)) return p;
            for (const auto& tf : a.teamFolders) {
                if (!IEquals(tf.owner, ch.owner) || !Under(p, tf.path)) continue;
                // Another member's change keeps the owner's path; the client maps it itself.
                if (IEquals(ch.actor, a.user)) return "/" + tf.name + p.substr(tf.path.size());
                return p;
            }
            for (const auto& s : a.shared) {
                if (IEquals(s.owner, ch.owner) && Under(p, s.path)) {
                    return std::string("/") + kSharedKey + "/" + LeafOf(s.path) +
                           p.substr(s.path.size());
                }
            }
            return std::nullopt;
        };
        auto path = view(ch.path);
        if (!path) continue;
        // A trace that begins with ':' carries a second path, which gets the same mapping; if that
        // path is not visible it is kept as written.
        std::string trace = ch.trace;
        if (!trace.empty() && trace[0] == ':') {
            if (auto t = view(trace.substr(1))) trace = ":" + *t;
        }
        // Actors without a configured account still get an id, from StableGuid.
        const Account* actor = FindAccount(cfg_, ch.actor);
        // The first character of the mapped path, its leading slash, is dropped before
        // URL-encoding.
        out.push_back({{"ResolvedFileName", UrlEncode(path->substr(1))},
                       {"ChangeId", std::to_string(ch.id)},
                       {"ResolvedUserId", actor ? actor->guid : StableGuid(ch.actor)},
                       {"UserEmail", UrlEncode(ch.actor)},
                       {"Action", ch.action},
                       {"Trace", UrlEncode(trace)}});
        if (out.size() >= kFeedCap) break;
    }
    return out;
}

// The checks run in order: sign-in, empty body, both headers, a numeric cursor, then
// CheckSyncStatus. Each failure returns at once.
void ServiceImpl::PollStatus(Call& c) {
    std::string last;
    std::string host;
    if (!SignedIn(c, false) || !NoBody(c) || !Header(c, "x-vant_lastchange", last) ||
        !Header(c, "x-vant-hostid", host)) {
        return;
    }
    if (!NumericText(last)) {
        Reject(c, "x-vant_lastchange is not a number");
        return;
    }
    if (!CheckSyncStatus(c)) return;
    std::string current = c.req.Header("x-vant_currentver");
    // The feed and pendingPoll_ are read under mu_, and the queued batch is erased under the same
    // lock, so a queued batch is delivered to only one poll.
    std::lock_guard<std::mutex> lock(mu_);
    int64_t cursor = std::strtoll(last.c_str(), nullptr, 10);
    int64_t seen = cursor;
    json files = ChangeFeed(*c.account, cursor, seen);
    // DChangeVer is the store's newest change id, not the id of the last entry in this reply.
    std::string dver = std::to_string(store_.LastChangeId());
    json reply = {{"Success", true},
                  {"PollingInterval", cfg_.pollingInterval},
                  {"DChangeVer", dver},
                  {"Changes", json::array()},
                  {"SelfChanges", json::array()},
                  {"FileChanges", files}};
    AddChangeLogs(*c.account, files, reply);
    // Queued extras are keyed by the lowercased user name, and their Changes and SelfChanges
    // entries are appended after the ones built here.
    auto extra = pendingPoll_.find(Lower(c.account->user));
    if (extra != pendingPoll_.end()) {
        for (const char* k : {"Changes", "SelfChanges"}) {
            if (!extra->second.contains(k)) continue;
            for (const auto& e : extra->second[k]) reply[k].push_back(e);
        }
        // Raw entries (actions the service itself never produces, such as "setperm") go last.
        if (extra->second.contains("FileChanges")) {
            for (const auto& e : extra->second["FileChanges"]) files.push_back(e);
            reply["FileChanges"] = files;
        }
        pendingPoll_.erase(extra);
    }
    // "NoChange" needs every list empty and the client's x-vant_currentver to equal DChangeVer as
    // text. If the store is at 42, "42" gets NoChange and "41" gets an empty Reason.
    bool quiet = files.empty() && reply["Changes"].empty() && reply["SelfChanges"].empty();
    reply["Reason"] = quiet && current == dver ? "NoChange" : "";
    Reply(c, reply);
}

// Long-polls for a remote command. The version and allow headers must match exactly, and Synced
// must be a literal "true" or "false".
void ServiceImpl::NodeRequest(Call& c) {
    XmlCall x;
    std::string hostName;
    std::string ver;
    std::string allow;
    if (!SignedIn(c, true) || !Header(c, "x-vant-hostname", hostName) ||
        !Header(c, "x-vant-verinfo", ver) || !Header(c, "x-vant-allow", allow) ||
        !Envelope(c, Envelope::kDocument, "NodeRequest", {"InstanceId", "Synced"}, x)) {
        return;
    }
    if (ver != "Mac Client;3" || allow != "1") {
        Reject(c, "x-vant-verinfo or x-vant-allow has an unexpected value");
        return;
    }
    if (x.Arg("Synced") != "true" && x.Arg("Synced") != "false") {
        Reject(c, "Synced is neither 'true' nor 'false'");
        return;
    }
    if (!CheckInstanceId(c, x.Arg("InstanceId"))) return;
    const std::string host = x.Arg("InstanceId");
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] {
        return stopping_.load() || !commands_[host].empty() || !commands_[""].empty();
    };
    // wait_for releases mu_ while waiting and re-tests `ready` on each wakeup. It returns after
    // nodeHoldMs, or earlier on shutdown or when a command is queued.
    cv_.wait_for(lock, std::chrono::milliseconds(cfg_.nodeHoldMs), ready);
    // The instance's own queue is served before the queue under the empty key, and a single
    // request takes at most one command.
    for (const std::string& k : {host, std::string()}) {
        auto& q = commands_[k];
        if (q.empty()) continue;
        NodeCommand cmd = q.front();
        q.pop_front();
        return Reply(c,
                     {{"Success", true}, {"CmdId", cmd.id}, {"Cmd", cmd.cmd}, {"Para", cmd.para}});
    }
    // When nothing arrives within the wait, a NOP with CmdId "0" is returned.
    Reply(c, {{"Success", true}, {"CmdId", "0"}, {"Cmd", "NOP"}, {"Para", ""}});
}

// CmdResult is base64-decoded before storing, and the decoded text is appended to nodeResponses_
// with Success turned into a boolean.
void ServiceImpl::NodeResponse(Call& c) {
    XmlCall x;
    if (!SignedIn(c, true) || !Envelope(c, Envelope::kDocument, "NodeResponse",
                                        {"InstanceId", "CmdId", "CmdResult", "Success"}, x)) {
        return;
    }
    auto result = Base64Decode(x.Arg("CmdResult"));
    if (!result) {
        Reject(c, "CmdResult is not base64");
        return;
    }
    if (x.Arg("Success") != "true" && x.Arg("Success") != "false") {
        Reject(c, "Success is neither 'true' nor 'false'");
        return;
    }
    if (!CheckInstanceId(c, x.Arg("InstanceId"))) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        nodeResponses_.push_back({{"instanceId", x.Arg("InstanceId")},
                                  {"cmdId", x.Arg("CmdId")},
                                  {"result", *result},
                                  {"success", x.Arg("Success") == "true"}});
    }
    // Runs after the scoped lock is released, so mu_ is not held while replying.
    Reply(c, {{"Success", true}});
}

// Offers an update only when the configured version compares greater. With config "3.1" and client
// "3.0.9", {3,1} > {3,0,9} gives newversion. Without a configured version, the client's own
// version is echoed with noupdate.
void ServiceImpl::CheckUpdate(Call& c) {
    XmlCall x;
    if (!SignedIn(c, true) || !Envelope(c, Envelope::kDocument, "JsonUpdateCheck",
                                        {"ProductType", "ProductVersion", "Is64Bit"}, x)) {
        return;
    }
    if (x.Arg("ProductType").rfind("Mac Client:", 0) != 0) {
        Reject(c, "ProductType does not begin with 'Mac Client:'");
        return;
    }
    if (x.Arg("Is64Bit") != "true") {
        Reject(c, "Is64Bit is '" + x.Arg("Is64Bit") + "', expected 'true'");
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    bool newer = !cfg_.updateVersion.empty() &&
                 VersionParts(cfg_.updateVersion) > VersionParts(x.Arg("ProductVersion"));
    if (!newer) {
        std::string pub = cfg_.updateVersion.empty() ? x.Arg("ProductVersion") : cfg_.updateVersion;
        return Reply(c,
                     {{"Success", true}, {"PublishedVersion", pub}, {"UpdateStatus", "noupdate"}});
    }
    // Without a configured URL the package is served here.
    std::string url = cfg_.updateUrl.empty()
                          ? BaseUrl(c.req) + "/update/" + cfg_.updateVersion + ".dmg"
                          : cfg_.updateUrl;
    Reply(c, {{"Success", true},
              {"PublishedVersion", cfg_.updateVersion},
              {"UpdateStatus", "newversion"},
              {"TaskList", {{{"Name", "upgradedwg"}, {"Value", UrlEncode(url)}}}}});
}

// `fire` selects which envelope is parsed. Only ReportChange carries sizes, and both sizes must be
// plain digits before CheckReport runs.
void ServiceImpl::Report(Call& c, bool fire) {
    XmlCall x;
    if (!SignedIn(c, true)) return;
    if (fire) {
        if (!Envelope(c, Envelope::kDocument, "FireChangeNotification",
                      {"OpType", "Target", "Desc"}, x))
            return;
    } else {
        if (!Envelope(c, Envelope::kDocument, "ReportChange",
                      {"AddOrDelete", "path", "OldSize", "NewSize"}, x)) {
            return;
        }
        if (!NumericText(x.Arg("OldSize")) || !NumericText(x.Arg("NewSize"))) {
            Reject(c, "OldSize or NewSize is not a number");
            return;
        }
    }
    if (!CheckReport(c, x, fire)) return;
    Reply(c, {{"Success", true}});
    // The reply is issued before the commit. A Target that fails entity decoding is committed as
    // an empty path.
    if (fire) CommitStorageObject(*c.account, EntityDecode(x.Arg("Target")).value_or(""));
}

// Returns an empty string on success. Otherwise it returns "code\ncontext", either the holder's
// user and host name or NOT_FOUND. LockFile calls it with mu_ held.
std::string ServiceImpl::TakeLock(const Account& a, const std::string& path,
                                  const std::string& hostId, const std::string& hostName,
                                  bool refresh) {
    auto t = Resolve(a, path);
    // Locks are keyed by the lowercased owner and path from Resolve. An unresolved path falls back
    // to the caller's name and the raw path.
    std::string key = Lower((t ? t->owner : a.user) + ":" + (t ? t->path : path));
    int64_t now = NowSeconds();
    auto it = locks_.find(key);
    // A lock counts as expired once `expires <= now`. With a 300-second TTL taken at 1000, it is
    // free again at 1300.
    if (it != locks_.end() && it->second.expires <= now) {
        locks_.erase(it);
        it = locks_.end();
    }
    // The same user (compared case-insensitively) on the same HostId may retake a live lock, which
    // renews it.
    if (it != locks_.end() && !(IEquals(it->second.user, a.user) && it->second.hostId == hostId)) {
        return it->second.user + "\n" + it->second.hostName;
    }
    // A refresh only extends a live lock; it never creates one, even when the item exists.
    if (refresh && it == locks_.end()) return "NOT_FOUND\nlock is no longer held";
    // Only an item that exists can be locked.
    if (!t || !store_.Get(t->owner, t->path)) return "NOT_FOUND\n";
    // Creates the lock or resets its expiry to now plus lockTtlSeconds.
    locks_[key] = Lock{a.user, hostId, hostName, now + cfg_.lockTtlSeconds};
    return "";
}

void ServiceImpl::LockFile(Call& c, bool unlock) {
    XmlCall x;
    if (!SignedIn(c, true)) return;
    if (unlock) {
        if (!Envelope(c, Envelope::kDocument, "JsonDistributedUnLockFileEx", {"Path", "HostId"}, x))
            return;
    } else if (!Envelope(c, Envelope::kDocument, "JsonDistributedLockFileEx",
                         {"Path", "HostId", "HostName"}, x)) {
        return;
    }
    // If x-vant-refresh is sent it must be "1", and its mere presence marks the request as a
    // refresh.
    if (!unlock && c.req.HasHeader("x-vant-refresh") && c.req.Header("x-vant-refresh") != "1") {
        Reject(c, "x-vant-refresh is '" + c.req.Header("x-vant-refresh") + "', expected '1'");
        return;
    }
    std::string path = x.Arg("Path");
    // A leading slash is added when missing, so "a/b" becomes "/a/b" and an empty Path becomes
    // "/".
    if (path.empty() || path[0] != '/') path = "/" + path;
    std::lock_guard<std::mutex> lock(mu_);
    // Unlocking fails only while another user or host holds a live lock. Otherwise any entry,
    // including an expired one, is removed, and success is reported even when no lock existed.
    if (unlock) {
        auto t = Resolve(*c.account, path);
        std::string key = Lower((t ? t->owner : c.account->user) + ":" + (t ? t->path : path));
        auto it = locks_.find(key);
        if (it != locks_.end() && it->second.expires > NowSeconds() &&
            !(IEquals(it->second.user, c.account->user) && it->second.hostId == x.Arg("HostId"))) {
            return Fail(c, it->second.user, {{"Context", it->second.hostName}});
        }
        if (it != locks_.end()) locks_.erase(it);
        return Reply(c, {{"Success", true}});
    }
    bool refresh = c.req.HasHeader("x-vant-refresh");
    std::string held = TakeLock(*c.account, path, x.Arg("HostId"), x.Arg("HostName"), refresh);
    if (held.empty()) return Reply(c, {{"Success", true}});
    // The reply is split at the first newline. "NOT_FOUND\n" fails without a Context, while
    // "user\nhost" fails with the host name as Context.
    size_t nl = held.find('\n');
    std::string context = held.substr(nl + 1);
    context.empty() ? Fail(c, held.substr(0, nl))
                    : Fail(c, held.substr(0, nl), {{"Context", context}});
}

}  // namespace devcloud
