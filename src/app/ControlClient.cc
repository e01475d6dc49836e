/*
 * Builds the requests of the control subcommands, sends them over the control socket and turns the
 * answers into text. RunControlCommand removes --json from the arguments, lets BuildCall check
 * them and fill in the JSON request and its timeout, then connects and makes one call. It parses
 * the single answer line and prints it through PrintAnswer, or prints it as it came with --json.
 * After a "stop" the connection is held until the client closes it. ControlStatusText and
 * ControlSyncText word a status answer, and RunningClientMountPoint and AskRunningClientToRelist
 * are one-request helpers that return empty or false instead of printing.
 */
#include "app/ControlClient.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/ControlSocket.h"
#include "app/FormatBytes.h"
#include "core/cloud/ChannelNames.h"

namespace {
// The default timeout, for commands the client answers from what it already holds.
constexpr int kQuickTimeoutMs = 30 * 1000;
// Commands that may wait on the service (a folder listed afresh, a link made).
constexpr int kServiceTimeoutMs = 5 * 60 * 1000;
// A stop waits for the queued uploads to reach the service; the client gives up after 10
// minutes and keeps the rest for its next start.
constexpr int kStopTimeoutMs = 15 * 60 * 1000;
// Bytes per GB for the quota line, which shows the total in whole units. 3,221,225,472 bytes reads
// as 3 GB, and anything under 1 GiB reads as 0.
constexpr unsigned long long kGiB = 1ULL << 30;
// Above this many items left, the sync line stops giving a count.
constexpr unsigned long long kManyPending = 1000000;
// The default task's states as a status answer reports them in "task.state".
constexpr int kStateRunning = 1;
constexpr int kStatePaused = 2;
constexpr int kStateFailed = 3;

// The first words IsControlCommand accepts. Sub-words such as "delete", "add" or "list" are
// checked later by BuildCall.
const char* const kCommands[] = {"status", "tasks", "pause", "resume",   "offline", "refresh",
                                 "share",  "link",  "list",  "versions", "stop"};

// One request together with how long to wait for its answer. A new Call is an empty object with
// the quick timeout.
struct Call {
    ControlJson request = ControlJson::Object();
    int timeoutMs = kQuickTimeoutMs;
};

// Zero and negative numbers read as 0 and fractions are cut off, so counts print as whole numbers.
unsigned long long Count(const ControlJson& obj, const char* name) {
    const double v = obj.Num(name);
    return v > 0 ? static_cast<unsigned long long>(v) : 0;
}

// Drops leading spaces only, so "  12 MB" becomes "12 MB".
std::string Trim(const std::string& s) {
    const size_t start = s.find_first_not_of(' ');
    return start == std::string::npos ? s : s.substr(start);
}

// A path as the running client takes it: an existing one with links resolved, a relative one
// against the working folder; anything else is passed as it is (a cloud path).
std::string AbsolutePath(const std::string& given) {
    struct stat st {};
    // A name with the file manager's channel marks is never looked up: in the drive, the
    // look-up itself would run the command it names.
    if (!IsDriveChannelName(given) && lstat(given.c_str(), &st) == 0) {
        char resolved[PATH_MAX];
        if (realpath(given.c_str(), resolved) != nullptr) return resolved;
    }
    // An absolute path that does not exist here is taken as a cloud path and sent unchanged.
    if (!given.empty() && given[0] == '/') return given;
    char cwd[PATH_MAX];
    // If the working folder cannot be read, the relative path goes as given, and the client
    // refuses it because it is not absolute.
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return given;
    return std::string(cwd) + "/" + given;
}

// Checks the arguments of args[0] and fills in call. On false, why holds the message. args must
// not be empty, which RunControlCommand ensures.
bool BuildCall(const std::vector<std::string>& args, Call* call, std::string* why) {
    const std::string& cmd = args[0];
    // Path commands need exactly one argument, at index at, which is sent in absolute form with
    // the long service timeout. For "offline add P", at is 2 and args must have 3 words.
    auto needPath = [&](const std::string& name, size_t at) {
        if (args.size() != at + 1) {
            *why = "\"" + cmd + "\" needs one PATH";
            return false;
        }
        call->request.Set("cmd", ControlJson::String(name));
        call->request.Set("path", ControlJson::String(AbsolutePath(args[at])));
        call->timeoutMs = kServiceTimeoutMs;
        return true;
    };
    // These four take no arguments and send the command word unchanged.
    if (cmd == "status" || cmd == "pause" || cmd == "resume" || cmd == "stop") {
        if (args.size() != 1) {
            *why = "\"" + cmd + "\" takes no arguments";
            return false;
        }
        call->request.Set("cmd", ControlJson::String(cmd));
        return true;
    }
    if (cmd == "tasks") {
        if (args.size() == 3 && args[1] == "delete") {
            char* end = nullptr;
            const unsigned long id = strtoul(args[2].c_str(), &end, 10);
            // A leading minus is refused separately because strtoul would accept it. *end catches
            // trailing text, and the bound keeps the id within 32 bits. "7x" and "-1" are refused,
            // while "42" sends 42.
            if (args[2].empty() || args[2][0] == '-' || *end != '\0' || id > UINT32_MAX) {
                *why = "a task id is a whole number, as \"vantrell tasks\" shows it";
                return false;
            }
            call->request.Set("cmd", ControlJson::String("tasks-delete"));
            call->request.Set("id", ControlJson::Number(static_cast<double>(id)));
            return true;
        }
        // With "--failed" the flag is sent as true; plain "tasks" sends false.
        if (args.size() == 1 || (args.size() == 2 && args[1] == "--failed")) {
            call->request.Set("cmd", ControlJson::String("tasks"));
            call->request.Set("failed", ControlJson::Bool(args.size() == 2));
            return true;
        }
        *why = "usage: vantrell tasks [--failed] | vantrell tasks delete ID";
        return false;
    }
    if (cmd == "offline") {
        if (args.size() == 2 && args[1] == "list") {
            call->request.Set("cmd", ControlJson::String("offline-list"));
            return true;
        }
        // "add" and "remove" become "offline-add" and "offline-remove", with the path in the third
        // word.
        if (args.size() >= 2 && (args[1] == "add" || args[1] == "remove")) {
            return needPath("offline-" + args[1], 2);
        }
        *why = "usage: vantrell offline add|remove PATH | vantrell offline list";
        return false;
    }
    if (cmd == "refresh" || cmd == "share" || cmd == "link" || cmd == "versions") {
        return needPath(cmd, 1);
    }
    if (cmd == "list") {
        if (args.size() != 1) {
            *why = "\"list\" takes no arguments";
            return false;
        }
        // Sent under the name "attached-list", which PrintAnswer also keys on.
        call->request.Set("cmd", ControlJson::String("attached-list"));
        return true;
    }
    *why = "unknown command \"" + cmd + "\"";
    return false;
}

// cmd is the request's command name, not the typed word, so "offline list" arrives here as
// "offline-list". Commands without output of their own, such as pause, print nothing.
void PrintAnswer(const std::string& cmd, const ControlJson& answer) {
    if (cmd == "status") {
        fputs(ControlStatusText(answer).c_str(), stdout);
    } else if (cmd == "tasks") {
        const ControlJson* tasks = answer.Get("tasks");
        // A missing "tasks" field counts as an empty queue.
        const size_t n = tasks != nullptr ? tasks->Elements().size() : 0;
        if (n == 0) printf("no queued tasks%s\n", answer.Flag("paused") ? " (paused)" : "");
        if (n != 0) printf("%-8s %-8s %-14s %s\n", "Id", "Status", "Task Name", "Parameter");
        for (size_t i = 0; i < n; ++i) {
            const ControlJson& row = tasks->Elements()[i];
            printf("%-8llu %-8s %-14s %s\n", Count(row, "id"), row.Text("status").c_str(),
                   row.Text("type").c_str(), row.Text("path").c_str());
        }
        // "more" is present only when the client cut the list short.
        if (answer.Num("more") > 0) printf("... and %llu more\n", Count(answer, "more"));
        if (n != 0 && answer.Flag("paused")) printf("the queue is paused (vantrell resume)\n");
    } else if (cmd == "offline-list") {
        const ControlJson* folders = answer.Get("folders");
        // A missing list and an empty one both print the "no" line, and the loop then has nothing
        // to print.
        if (folders == nullptr || folders->Elements().empty()) printf("no offline folders\n");
        if (folders != nullptr) {
            for (const ControlJson& f : folders->Elements()) printf("%s\n", f.text().c_str());
        }
    } else if (cmd == "attached-list") {
        const ControlJson* folders = answer.Get("folders");
        if (folders == nullptr || folders->Elements().empty()) printf("no attached folders\n");
        if (folders != nullptr) {
            for (const ControlJson& f : folders->Elements()) {
                // Each line is the cloud name with a leading slash, a tab and the local path.
                // "(not synced yet)" is added when the running engine has not taken the folder up.
                printf("/%s\t%s%s\n", f.Text("name").c_str(), f.Text("localPath").c_str(),
                       f.Flag("syncing") ? "" : "\t(not synced yet)");
            }
        }
    } else if (cmd == "link") {
        printf("%s\n", answer.Text("link").c_str());
    } else if (cmd == "share" || cmd == "versions") {
        printf("%s\n", answer.Text("address").c_str());
    }
}
}  // namespace

// Exact, case-sensitive match against kCommands.
bool IsControlCommand(const std::string& word) {
    for (const char* cmd : kCommands) {
        if (word == cmd) return true;
    }
    return false;
}

void ControlUsage() {
    fprintf(stderr,
            "       vantrell status [--json]         what the running client is doing\n"
            "       vantrell tasks [--failed] [--json] | tasks delete ID\n"
            "       vantrell pause | resume          pause or resume the upload queue\n"
            "       vantrell offline add|remove PATH | offline list\n"
            "       vantrell refresh PATH            list a folder afresh, reset a file\n"
            "       vantrell attach DIR [--as NAME] | detach DIR | list   attached folders\n"
            "       vantrell share|link|versions PATH\n"
            "       vantrell stop                    unmount and send the queued changes\n"
            "PATH is a path in the drive or a cloud path (\"/Photos/2014\").\n");
}

std::string ControlSyncText(const ControlJson& status) {
    // A missing "online" field counts as online.
    if (!status.Flag("online", true)) return "System is offline.";
    const ControlJson* task = status.Get("task");
    if (task == nullptr) return "Failed to get sync status";
    const unsigned long long total = Count(*task, "total");
    const unsigned long long left = Count(*task, "remaining");
    const int state = static_cast<int>(task->Num("state"));
    char text[256];
    // A total of zero means nothing is counted in the queue, so the line says either paused or all
    // synced.
    if (total == 0) {
        return state == kStatePaused ? "Sync task paused!" : "All data has been synced to cloud";
    }
    if (state == kStateRunning) {
        // Shows the items done: a total of 10 with 3 remaining gives "Syncing 7 of 10 items".
        // std::min keeps a remaining count larger than the total from wrapping below zero.
        snprintf(text, sizeof(text), "Syncing %llu of %llu items", total - std::min(left, total),
                 total);
    } else if (state == kStateFailed) {
        snprintf(text, sizeof(text), "Sync Task Failed. %llu of %llu items pending sync", left,
                 total);
    } else if (left > kManyPending) {
        snprintf(text, sizeof(text), "pending sync");
    } else {
        snprintf(text, sizeof(text), "%llu items pending sync", left);
    }
    std::string out = text;
    // A paused state adds " (paused)" to whichever line was chosen above.
    if (state == kStatePaused) out += " (paused)";
    return out;
}

std::string ControlStatusText(const ControlJson& status) {
    std::string out;
    const std::string state = status.Text("state");
    out += "client " + std::to_string(Count(status, "pid")) + ": " + state + "\n";
    out += "signed in to " + status.Text("accessPoint") + " as " + status.Text("user") + "\n";
    // Until the drive is mounted, only the identity and mount point lines are given.
    if (state != "running") {
        out += "drive: " + status.Text("mountPoint") + " (not mounted yet)\n";
        return out;
    }
    if (status.Flag("online", true)) {
        out += "online\n";
    } else {
        out += status.Flag("offlineForced") ? "offline (forced)\n"
                                            : "offline (the service does not answer)\n";
    }
    out += "drive mounted at " + status.Text("mountPoint") + "\n";
    const unsigned long long quota = Count(status, "quotaTotal");
    const unsigned long long used = Count(status, "quotaUsed");
    // Without a quota total, the line gives only the bytes used.
    if (quota != 0) {
        out += "storage: " + Trim(FormatBytes(used)) + " used of " +
               std::to_string(quota / kGiB) + " GB\n";
    } else {
        out += "storage: " + Trim(FormatBytes(used)) + " Storage Space Used\n";
    }
    out += "sync: " + ControlSyncText(status) + "\n";
    if (const ControlJson* task = status.Get("task")) {
        // The failed line appears only when the count is above zero.
        if (Count(*task, "failed") != 0) {
            out += "failed: " + std::to_string(Count(*task, "failed")) +
                   " items (vantrell tasks --failed)\n";
        }
    }
    // The transfer line appears only when the answer carries a "transfer" object.
    if (const ControlJson* transfer = status.Get("transfer")) {
        out += "transfer: " + Trim(GetSizeStr(Count(*transfer, "done"))) + " of " +
               Trim(GetSizeStr(Count(*transfer, "total"))) + " - " + transfer->Text("name") +
               "\n";
    }
    if (!status.Text("lastMessage").empty()) {
        out += "last message: " + status.Text("lastMessage") + "\n";
    }
    return out;
}

// Failing to connect, to get an answer in time or to parse it all return false, and so does an
// answer without "ok" set to true.
bool AskRunningClientToRelist(const std::string& mountPoint) {
    ControlConnection conn;
    std::string why, answer;
    ControlJson request = ControlJson::Object();
    request.Set("cmd", ControlJson::String("refresh"));
    request.Set("path", ControlJson::String(mountPoint));
    if (conn.Connect(ControlSocketPath(), &why) != ControlConnection::Result::kOk ||
        conn.Call(request.Dump(), &answer, kServiceTimeoutMs, &why) !=
            ControlConnection::Result::kOk) {
        return false;
    }
    const std::optional<ControlJson> parsed = ParseControlJson(answer, &why);
    return parsed && parsed->Flag("ok");
}

// Sends a fixed status request with the quick timeout. Any failure gives an empty string, which
// callers read as no client running.
std::string RunningClientMountPoint() {
    ControlConnection conn;
    std::string why, answer;
    if (conn.Connect(ControlSocketPath(), &why) != ControlConnection::Result::kOk) return "";
    if (conn.Call("{\"cmd\":\"status\"}", &answer, kQuickTimeoutMs, &why) !=
        ControlConnection::Result::kOk) {
        return "";
    }
    const std::optional<ControlJson> status = ParseControlJson(answer, &why);
    return status ? status->Text("mountPoint") : "";
}

int RunControlCommand(int argc, char** argv) {
    std::vector<std::string> args;
    bool json = false;
    // --json may stand anywhere, and it is removed before the words are checked.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else {
            args.emplace_back(argv[i]);
        }
    }
    Call call;
    std::string why;
    // A wrong command line exits with the same status as no client running.
    if (args.empty() || !BuildCall(args, &call, &why)) {
        fprintf(stderr, "vantrell: %s\n", why.c_str());
        ControlUsage();
        return kControlExitNoClient;
    }
    const std::string cmd = call.request.Text("cmd");
    const std::string path = ControlSocketPath();
    ControlConnection conn;
    const ControlConnection::Result connected = conn.Connect(path, &why);
    // No client answering is told apart from other connection failures and gets its own message
    // and status.
    if (connected == ControlConnection::Result::kNoClient) {
        fprintf(stderr,
                "vantrell: no client is running for this user (nothing answers at %s); start "
                "one with \"vantrell --stored\" or \"systemctl --user start vantrell\"\n",
                path.c_str());
        return kControlExitNoClient;
    }
    std::string line;
    if (connected != ControlConnection::Result::kOk ||
        conn.Call(call.request.Dump(), &line, call.timeoutMs, &why) !=
            ControlConnection::Result::kOk) {
        fprintf(stderr, "vantrell: the client did not answer: %s\n", why.c_str());
        return kControlExitFailed;
    }
    const std::optional<ControlJson> answer = ParseControlJson(line, &why);
    if (!answer || !answer->IsObject()) {
        fprintf(stderr, "vantrell: the client's answer is not readable: %s\n", why.c_str());
        return kControlExitFailed;
    }
    // A missing "ok" counts as a refusal.
    const bool ok = answer->Flag("ok");
    // With --json the line is printed as it came, even for a refusal, and the exit status still
    // follows "ok".
    if (json) {
        printf("%s\n", line.c_str());
    } else if (ok) {
        PrintAnswer(cmd, *answer);
    } else {
        fprintf(stderr, "vantrell: %s\n", answer->Text("error", "the client refused").c_str());
    }
    // Flushed before the possibly long wait that follows a stop.
    fflush(stdout);
    if (!ok) return kControlExitFailed;
    if (cmd == "stop") {
        if (!json) {
            printf("stopping the client (drive at %s); sending the queued changes...\n",
                   answer->Text("mountPoint").c_str());
            fflush(stdout);
        }
        // The client keeps this connection until it has ended.
        if (!conn.WaitClosed(kStopTimeoutMs)) {
            fprintf(stderr, "vantrell: the client has not ended yet\n");
            return kControlExitFailed;
        }
        if (!json) printf("stopped\n");
    }
    return kControlExitOk;
}
