#pragma once
// Runs the dev service (vantrell-devcloud) for one test: starts the binary on a free loopback
// port in a temporary data folder, and offers its test interface (recorded requests, faults,
// acting as another user, ...). The process is stopped and the folder removed on destruction.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#ifndef VT_DEVCLOUD_BIN
#define VT_DEVCLOUD_BIN "vantrell-devcloud"
#endif

namespace vt::test {

class DevCloud {
public:
    struct HttpResponse {
        long status = 0;  // 0: no answer at all
        std::string body;
        std::map<std::string, std::string> headers;  // names in lower case
    };

    // configJson: the content of a config file (empty: the built-in demo account "demo"/"demo").
    explicit DevCloud(const std::string& configJson = "", bool tls = false) : tls_(tls) {
        if (!configJson.empty()) {
            config_ = data_ / "config.json";
            std::ofstream(config_) << configJson;
        }
        Launch();
    }
    ~DevCloud() { Shutdown(); }
    DevCloud(const DevCloud&) = delete;
    DevCloud& operator=(const DevCloud&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string host() const { return "127.0.0.1"; }
    // "http://127.0.0.1:PORT" (https with TLS): the access point to sign in to.
    std::string baseUrl() const {
        return std::string(tls_ ? "https://" : "http://") + host() + ":" + std::to_string(port_);
    }
    const std::string& dataDir() const { return data_.path(); }

    // Stops the service (its port stays reserved for StartAgain).
    void Stop() {
        keepPort_ = port_;
        Shutdown();
    }
    // Starts a stopped service again on its data folder and its old port.
    bool StartAgain() {
        Launch();
        keepPort_ = 0;
        return ok();
    }
    // Stops the service and starts it again on the same data folder (the port may change).
    bool Restart() {
        Shutdown();
        Launch();
        return ok();
    }

    // A plain HTTP exchange with the service (no client code involved). Headers are sent in the
    // order given; "Name:" or "Name: " sends the header with an empty value.
    HttpResponse Http(const std::string& method, const std::string& target,
                      const std::vector<std::string>& headers = {},
                      const std::string& body = "") const {
        HttpResponse r;
        CURL* curl = curl_easy_init();
        if (!curl) return r;
        std::string url = baseUrl() + target;
        curl_slist* list = nullptr;
        for (const auto& h : headers) {
            std::string line = h;
            while (!line.empty() && line.back() == ' ') line.pop_back();
            // curl drops "Name:"; "Name;" is how it is told to send the header empty.
            if (!line.empty() && line.back() == ':') line.back() = ';';
            list = curl_slist_append(list, line.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, kHttpTimeoutSeconds);
        if (method != "GET" || !body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size()));
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DevCloud::OnBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &DevCloud::OnHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
        if (curl_easy_perform(curl) == CURLE_OK) {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
        } else {
            r.status = 0;
        }
        curl_slist_free_all(list);
        curl_easy_cleanup(curl);
        return r;
    }

    // --- Test interface (see tools/devcloud/README.md) ---
    nlohmann::json Call(const std::string& method, const std::string& op,
                        const nlohmann::json& body = nullptr) const {
        std::vector<std::string> headers = {"Content-Type: application/json"};
        HttpResponse r =
            Http(method, "/__devcloud/" + op, headers, body.is_null() ? "" : body.dump());
        nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
        return j.is_discarded() ? nlohmann::json{{"ok", false}, {"error", "no answer"}} : j;
    }
    // Recorded requests after sequence number `since`, oldest first.
    nlohmann::json Requests(int64_t since = 0) const {
        return Call("GET", "requests?since=" + std::to_string(since))["requests"];
    }
    // Recorded requests whose path ends with `suffix` (e.g. "jsondir/altpath").
    nlohmann::json RequestsTo(const std::string& suffix) const {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& r : Requests()) {
            std::string p = r["path"];
            if (p.size() >= suffix.size() &&
                p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) {
                out.push_back(r);
            }
        }
        return out;
    }
    void ClearRequests() const { Call("DELETE", "requests"); }
    // kind: "status" (extra {"status":N}), "drop", "truncate" ({"bytes":K}), "delay"
    // ({"delayMs":T}), "norange", "stall" ({"delayMs":T}); applies to the next `count` requests
    // whose path starts with `prefix`.
    bool Fault(const std::string& prefix, const std::string& kind, int count = 1,
               nlohmann::json extra = nlohmann::json::object()) const {
        extra["prefix"] = prefix;
        extra["kind"] = kind;
        extra["count"] = count;
        return Call("POST", "fault", extra).value("ok", false);
    }
    bool ClearFaults() const { return Call("DELETE", "fault").value("ok", false); }
    // Random faults at a rate, seeded (see the README's "POST chaos"); rate 0 calms them. The
    // answer carries the draw's settings and counts ("injected" by kind, "requests").
    nlohmann::json Chaos(const nlohmann::json& plan) const { return Call("POST", "chaos", plan); }
    nlohmann::json ChaosStats() const { return Call("GET", "chaos"); }
    // The hash the chaos log gives a committed upload's content (FNV-1a 64, hex).
    static std::string ContentHash(const std::string& data) {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : data) {
            h ^= c;
            h *= 1099511628211ull;
        }
        char out[17];
        std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
        return out;
    }
    // Every item of the user's own space under `path` (all without one): path, folder, size,
    // version.
    nlohmann::json Tree(const std::string& user, const std::string& path = "") const {
        return Call("GET", "tree?user=" + Escape(user) + "&path=" + Escape(path))["items"];
    }
    bool Settings(const nlohmann::json& settings) const {
        return Call("POST", "settings", settings).value("ok", false);
    }
    // Acts as `user` on that user's view: op is mkdir, put, delete, rename, move, copy or touch.
    nlohmann::json Act(const std::string& user, const std::string& op, const std::string& path,
                       nlohmann::json extra = nlohmann::json::object()) const {
        extra["user"] = user;
        extra["op"] = op;
        extra["path"] = path;
        return Call("POST", "fs", extra);
    }
    bool PutFile(const std::string& user, const std::string& path,
                 const std::string& content) const {
        return Act(user, "put", path, {{"content", content}}).value("ok", false);
    }
    // The stored content of a file, or nothing when it does not exist.
    std::optional<std::string> FileContent(const std::string& user, const std::string& path) const {
        HttpResponse r =
            Http("GET", "/__devcloud/file?user=" + Escape(user) + "&path=" + Escape(path));
        if (r.status != 200) return std::nullopt;
        return r.body;
    }
    nlohmann::json Stat(const std::string& user, const std::string& path) const {
        return Call("GET", "stat?user=" + Escape(user) + "&path=" + Escape(path));
    }
    bool ExpireTokens(const std::string& user = "") const {
        return Call("POST", "expire-tokens", {{"user", user}}).value("ok", false);
    }
    std::string NewWebSession(const std::string& user) const {
        return Call("POST", "websession", {{"user", user}}).value("id", "");
    }
    bool ApproveWebSession(const std::string& id) const {
        return Call("POST", "websession/approve", {{"id", id}}).value("ok", false);
    }
    bool SetAccount(const std::string& user, const nlohmann::json& fields) const {
        nlohmann::json b = fields;
        b["user"] = user;
        return Call("POST", "account", b).value("ok", false);
    }
    bool SetGroupPolicy(const nlohmann::json& nameAtTypeToValue) const {
        return Call("POST", "grouppolicy", nameAtTypeToValue).value("ok", false);
    }
    bool Lock(const std::string& user, const std::string& path,
              const std::string& hostName = "other-host") const {
        return Call("POST", "lock", {{"user", user}, {"path", path}, {"hostName", hostName}})
            .value("ok", false);
    }
    std::string QueueCommand(const std::string& cmd, const std::string& para = "",
                             const std::string& hostId = "") const {
        return Call("POST", "command", {{"cmd", cmd}, {"para", para}, {"hostId", hostId}})
            .value("id", "");
    }
    nlohmann::json NodeResponses() const { return Call("GET", "noderesponses")["responses"]; }

    static std::string Escape(const std::string& s) {
        static const char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
        return out;
    }

private:
    static constexpr long kHttpTimeoutSeconds = 60;
    static constexpr int kStartTimeoutMs = 20000;
    static constexpr int kStopTimeoutMs = 5000;
    static constexpr int kStepMs = 10;

    static size_t OnBody(char* p, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, size * n);
        return size * n;
    }
    static size_t OnHeader(char* p, size_t size, size_t n, void* out) {
        std::string line(p, size * n);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
                value.pop_back();
            (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
        }
        return size * n;
    }

    void Launch() {
        port_ = 0;
        std::vector<std::string> args = {VT_DEVCLOUD_BIN, "--data", data_ / "data", "--port",
                                         std::to_string(keepPort_)};
        if (tls_) args.push_back("--tls");
        if (!config_.empty()) {
            args.push_back("--config");
            args.push_back(config_);
        }
        int fds[2] = {-1, -1};
        pid_ = SpawnWithPipe(args, &fds[0]);
        if (pid_ < 0) return;
        // The service prints "... listening on http://127.0.0.1:PORT" once it is ready.
        std::string line;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, kStepMs * 10) <= 0) continue;
            char buf[256];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        size_t colon = line.rfind(':');
        if (line.find("listening on") != std::string::npos && colon != std::string::npos) {
            port_ = std::atoi(line.c_str() + colon + 1);
        }
    }

    void Shutdown() { StopChild(pid_, kStopTimeoutMs); }

    TempDir data_;
    std::string config_;
    bool tls_ = false;
    pid_t pid_ = -1;
    int port_ = 0;
    int keepPort_ = 0;
};

}  // namespace vt::test
