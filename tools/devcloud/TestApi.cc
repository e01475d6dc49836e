// The test interface: loopback-only calls under their own prefix that let tests look at what
// the client sent and steer the service.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Chaos.h"
#include "ServiceImpl.h"

namespace devcloud {
namespace {

// The body appears twice, as text and as Base64, so tests can check binary uploads byte for byte.
json RecordJson(const Record& r) {
    // "headers" by name (the first of repeated ones), "headerLines" as sent and in order.
    json h = json::object();
    json lines = json::array();
    for (const auto& f : r.headers) {
        if (!h.contains(f.name)) h[f.name] = f.value;
        lines.push_back(f.name + ": " + f.value);
    }
    return {{"seq", r.seq},           {"method", r.method},
            {"target", r.target},     {"path", r.path},
            {"headers", h},           {"headerLines", lines},
            {"body", r.body},         {"bodyBase64", Base64(r.body)},
            {"bodySize", r.bodySize}, {"status", r.status},
            {"rejected", r.rejected}, {"user", r.user}};
}

// Falls back to def when the key is missing or holds a non-string, so a number sent as "user"
// reads as empty.
std::string Str(const json& j, const char* k, std::string def = "") {
    return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : def;
}

}  // namespace

// Dispatches on the operation name and the HTTP method. Each branch ends with a reply, and any
// unhandled pair falls through to the 404 at the end. Branches that touch shared service state
// take mu_ themselves.
void ServiceImpl::TestApi(Call& c) {
    // The request path is expected to start with kTestPrefix; whatever follows it, such as "fault"
    // or "websession/approve", is the operation name.
    std::string op = c.req.path.substr(std::string_view(kTestPrefix).size());
    const std::string& m = c.req.method;
    json body = json::object();
    // An empty body counts as an empty object, so calls without one can still read fields through
    // Str and value().
    if (!c.req.body.empty()) {
        // The false argument makes parse return a discarded value instead of throwing on bad JSON.
        body = json::parse(c.req.body, nullptr, false);
        if (body.is_discarded()) return Reply(c, {{"error", "body is not JSON"}}, 400);
    }
    auto ok = [&](json extra = json::object()) {
        // ok is set last, so an "ok" key passed in extra is overwritten with true.
        extra["ok"] = true;
        Reply(c, extra);
    };
    auto bad = [&](const std::string& what) { Reply(c, {{"ok", false}, {"error", what}}, 400); };
    auto account = [&](const std::string& user) -> const Account* {
        // An empty user selects the first configured account, so the account list must not be
        // empty.
        return FindAccount(cfg_, user.empty() ? cfg_.accounts.front().user : user);
    };

    // Storage-related test calls are tried first and end the dispatch when they are handled.
    if (StorageTestApi(c, op)) return;
    if (op == "info" && m == "GET") {
        return ok({{"port", port_}, {"namespace", cfg_.xmlNamespace}, {"tls", opts_.tls}});
    }
    if (op == "requests" && m == "GET") {
        // Only records with seq greater than since are returned, so a test can pass the last seq
        // it saw; atoll gives 0 for non-numeric text, which returns everything.
        int64_t since = c.req.HasParam("since") ? std::atoll(c.req.Param("since").c_str()) : 0;
        json list = json::array();
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& r : records_) {
            if (r.seq <= since) continue;
            list.push_back(RecordJson(r));
        }
        // Non-UTF-8 bodies must not break the answer.
        c.res.status = 200;
        // The replace handler substitutes invalid UTF-8 instead of throwing from dump, which is
        // why this branch builds its reply itself rather than going through ok.
        c.res.SetContent(json{{"ok", true}, {"requests", list}}.dump(
                             -1, ' ', false, json::error_handler_t::replace),
                         "application/json");
        return;
    }
    if (op == "requests" && m == "DELETE") {
        std::lock_guard<std::mutex> lock(mu_);
        records_.clear();
        return ok();
    }
    if (op == "fault" && m == "POST") {
        Fault f;
        f.prefix = Str(body, "prefix");
        f.method = Str(body, "method");
        f.header = Str(body, "header");
        f.kind = Str(body, "kind");
        // Defaults are one use, status 500, zero bytes and no delay; reason keeps the Fault's own
        // default when absent.
        f.count = body.value("count", 1);
        f.status = body.value("status", 500);
        f.bytes = body.value("bytes", uint64_t{0});
        f.delayMs = body.value("delayMs", 0);
        f.reason = Str(body, "reason", f.reason);
        static const char* const kKinds[] = {"status",  "drop",  "truncate", "delay",
                                             "norange", "stall", "empty"};
        // A fault with no prefix, or with a kind outside the list, is rejected before anything is
        // stored.
        if (f.prefix.empty() ||
            std::find(std::begin(kKinds), std::end(kKinds), f.kind) == std::end(kKinds)) {
            return bad("fault needs a prefix and a kind of status, drop, truncate, delay, "
                       "norange, stall, empty");
        }
        std::lock_guard<std::mutex> lock(mu_);
        faults_.push_back(f);
        return ok();
    }
    if (op == "chaos" && m == "POST") {
        std::string err = Chaos::Instance().Configure(body);
        // On success the reply carries Chaos's current Stats together with ok.
        return err.empty() ? ok(Chaos::Instance().Stats()) : bad(err);
    }
    if (op == "chaos" && m == "GET") return ok(Chaos::Instance().Stats());
    if (op == "tree" && m == "GET") {
        const Account* a = account(c.req.Param("user"));
        if (!a) return bad("no such account");
        json items = json::array();
        std::lock_guard<std::mutex> lock(mu_);
        // The user's own space from `path` down (all of it without one).
        std::string from = c.req.Param("path");
        // "/" is treated like no path, so Subtree gets an empty path whose prefix "/" matches the
        // whole space.
        if (from == "/") from.clear();
        // Walks the account's own space by user name directly, without Resolve, with parents
        // before children.
        for (const auto& it : store_.Subtree(a->user, from)) {
            items.push_back({{"path", it.path}, {"folder", it.folder}, {"size", it.size},
                             {"version", it.version}});
        }
        return ok({{"items", items}});
    }
    if (op == "fault" && m == "DELETE") {
        std::lock_guard<std::mutex> lock(mu_);
        faults_.clear();
        return ok();
    }
    if (op == "settings" && m == "POST") {
        std::lock_guard<std::mutex> lock(mu_);
        // ApplySettings returns an empty string on success; otherwise its message becomes the 400
        // error.
        std::string err = ApplySettings(body, cfg_);
        return err.empty() ? ok() : bad(err);
    }
    if (op == "account" && m == "POST") {
        std::lock_guard<std::mutex> lock(mu_);
        Account* a = FindAccount(cfg_, Str(body, "user"));
        if (!a) {
            // A new account; the vector may move, so no Account pointer is kept across calls.
            if (Str(body, "user").empty()) return bad("account needs a user");
            return bad("accounts can only be added in the config file");
        }
        // Only fields present in the body change; the account keeps its other values.
        if (body.contains("quota")) a->quotaGb = body["quota"].get<uint64_t>();
        if (body.contains("used")) a->used = body["used"].get<uint64_t>();
        if (body.contains("canWrite")) a->canWrite = body["canWrite"].get<bool>();
        if (body.contains("admin")) a->admin = body["admin"].get<bool>();
        return ok();
    }
    if (op == "grouppolicy" && m == "POST") {
        std::lock_guard<std::mutex> lock(mu_);
        // The whole policy list is replaced. A non-string value is stored as its JSON text, so 5
        // becomes "5" and true becomes "true".
        cfg_.groupPolicy.clear();
        for (auto it = body.begin(); it != body.end(); ++it) {
            cfg_.groupPolicy.emplace_back(it.key(),
                                          it->is_string() ? it->get<std::string>() : it->dump());
        }
        return ok();
    }
    if (op == "expire-tokens" && m == "POST") {
        std::lock_guard<std::mutex> lock(mu_);
        // A missing or empty user expires every token.
        store_.ExpireTokens(Str(body, "user"));
        return ok();
    }
    if (op == "websession" && m == "POST") {
        const Account* a = account(Str(body, "user"));
        if (!a) return bad("no such account");
        std::string id = RandomHex(12);
        std::lock_guard<std::mutex> lock(mu_);
        // A new session starts unapproved; websession/approve sets the flag using the id returned
        // here.
        webSessions_[id] = WebSession{a->user, false};
        return ok({{"id", id}});
    }
    if (op == "websession/approve" && m == "POST") {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = webSessions_.find(Str(body, "id"));
        if (it == webSessions_.end()) return bad("no such web session");
        it->second.approved = true;
        return ok();
    }
    if (op == "fs" && m == "POST") {
        const Account* a = account(Str(body, "user"));
        if (!a) return bad("no such account");
        std::string kind = Str(body, "op");
        std::string path = Str(body, "path");
        std::string to = Str(body, "to");
        // Only absolute paths are accepted, and an empty path fails as well.
        if (path.empty() || path[0] != '/') return bad("path must begin with '/'");
        std::string err;
        if (kind == "mkdir") {
            err = OpMkdir(*a, path);
        } else if (kind == "put") {
            // The data goes to a fresh file under tmp/ first, which is then handed to OpCommit
            // together with its size.
            std::string temp = store_.NewTempPath();
            std::string content = Str(body, "content");
            uint64_t size = content.size();
            {
                std::ofstream f(temp, std::ios::binary);
                // When size is given, the content field is ignored and size sets the length.
                if (body.contains("size")) {
                    // Generated content: byte i is (i * 7 + 3) mod 251, easy to check anywhere.
                    size = body["size"].get<uint64_t>();
                    // A single 1 MiB buffer is refilled on each pass, and indexing by done + i
                    // keeps the pattern continuous across chunks. Example: byte 36 is (36*7+3) mod
                    // 251, that is 255 mod 251, which is 4.
                    std::string chunk(1 << 20, '\0');
                    for (uint64_t done = 0; done < size;) {
                        size_t n =
                            static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
                        for (size_t i = 0; i < n; ++i)
                            chunk[i] = static_cast<char>(((done + i) * 7 + 3) % 251);
                        f.write(chunk.data(), static_cast<std::streamsize>(n));
                        done += n;
                    }
                } else {
                    f << content;
                }
            }
            // The inner scope above closed the stream, so the file is flushed before OpCommit
            // reads it; mtime stays empty unless the body gives one.
            std::optional<int64_t> mtime;
            if (body.contains("mtime")) mtime = body["mtime"].get<int64_t>();
            err = OpCommit(*a, path, temp, size, mtime);
        } else if (kind == "delete") {
            bool folder = false;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Whether the target is a folder is looked up under mu_, and the lock is released
                // before OpDelete is called; a path that does not resolve, or has no item, gives
                // folder false.
                auto t = Resolve(*a, path);
                auto it = t ? store_.Get(t->owner, t->path) : std::nullopt;
                folder = it && it->folder;
            }
            err = OpDelete(*a, path, folder, true);
        } else if (kind == "rename" || kind == "move" || kind == "copy") {
            if (to.empty()) return bad("'to' is needed");
            // Copy and move differ only in the copy flag; the last argument is "rename" for a
            // rename and "movefile" for both move and copy.
            err = OpMove(*a, path, to, kind == "copy", kind == "rename" ? "rename" : "movefile");
        } else if (kind == "touch") {
            // Without an mtime in the body, the current time is used.
            err = OpSetMtime(*a, path, body.value("mtime", NowSeconds()));
        } else {
            return bad("op must be mkdir, put, delete, rename, move, copy or touch");
        }
        return err.empty() ? ok() : bad(err);
    }
    if (op == "lock" && m == "POST") {
        const Account* a = account(Str(body, "user"));
        if (!a) return bad("no such account");
        std::lock_guard<std::mutex> lock(mu_);
        // A non-empty result describes the current holder, and only its first line goes into the
        // error; hostId and hostName have test defaults.
        std::string held = TakeLock(*a, Str(body, "path"), Str(body, "hostId", "devcloud-test"),
                                    Str(body, "hostName", "test-host"), false);
        return held.empty() ? ok() : bad("held by " + held.substr(0, held.find('\n')));
    }
    if (op == "expire-locks" && m == "POST") {
        std::lock_guard<std::mutex> lock(mu_);
        // Drops every lock at once, whoever holds it.
        locks_.clear();
        return ok();
    }
    if (op == "command" && m == "POST") {
        std::lock_guard<std::mutex> lock(mu_);
        // Each command gets its own id, which is returned so the test can match it against node
        // responses.
        NodeCommand cmd{RandomHex(6), Str(body, "cmd"), Str(body, "para")};
        if (cmd.cmd.empty()) return bad("command needs 'cmd'");
        // Commands are queued per hostId, and an absent hostId queues under the empty key;
        // notify_all then wakes every thread waiting on cv_.
        commands_[Str(body, "hostId")].push_back(cmd);
        cv_.notify_all();
        return ok({{"id", cmd.id}});
    }
    if (op == "noderesponses" && m == "GET") {
        std::lock_guard<std::mutex> lock(mu_);
        return ok({{"responses", nodeResponses_}});
    }
    if (op == "changes" && m == "POST") {
        const Account* a = account(Str(body, "user"));
        if (!a) return bad("no such account");
        std::lock_guard<std::mutex> lock(mu_);
        // The slot is keyed by the lowercased user name. Only the three listed keys are copied,
        // and keys the body omits keep their earlier values in the slot.
        json& slot = pendingPoll_[Lower(a->user)];
        for (const char* k : {"Changes", "SelfChanges", "FileChanges"}) {
            if (body.contains(k)) slot[k] = body[k];
        }
        return ok();
    }
    if (op == "deny" && m == "POST") {
        const Account* a = account(Str(body, "user"));
        if (!a) return bad("no such account");
        std::lock_guard<std::mutex> lock(mu_);
        auto t = Resolve(*a, Str(body, "path"));
        if (!t) return bad("no such path");
        // The key uses the resolved owner and path in lower case, so the entry does not depend on
        // the case the test used.
        std::string key = Lower(t->owner + ":" + t->path);
        std::string reason = Str(body, "reason", "ACCESS_DENIED");
        // The reason "none" lifts the denial; any other value, ACCESS_DENIED by default, sets or
        // replaces it.
        if (reason == "none")
            denied_.erase(key);
        else
            denied_[key] = reason;
        return ok();
    }
    if ((op == "file" || op == "stat") && m == "GET") {
        const Account* a = account(c.req.Param("user"));
        if (!a) return bad("no such account");
        std::optional<Item> it;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Only the lookup runs under mu_; the file itself is read after the lock is released.
            auto t = Resolve(*a, c.req.Param("path"));
            if (t) it = store_.Get(t->owner, t->path);
        }
        // A path that does not resolve, or has no item, gives a 404 with NOT_FOUND.
        if (!it) return Reply(c, {{"ok", false}, {"error", "NOT_FOUND"}}, 404);
        if (op == "stat") {
            return ok({{"folder", it->folder},
                       {"size", it->size},
                       {"mtime", it->mtime},
                       {"version", it->version},
                       {"owner", it->owner},
                       {"path", it->path}});
        }
        std::string data;
        // Folders and empty files have no content name, so they return an empty body.
        if (!it->content.empty()) {
            std::ifstream f(store_.ContentPath(it->content), std::ios::binary);
            data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        c.res.status = 200;
        c.res.SetContent(data, "application/octet-stream");
        return;
    }
    // Any pair of operation and method not handled above ends here.
    Reply(c, {{"ok", false}, {"error", "unknown test call " + m + " " + op}}, 404);
}

}  // namespace devcloud
