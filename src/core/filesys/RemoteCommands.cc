// The commands the service's web dashboard may run on this client, with their replies.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/cloud/CloudHooks.h"
#include "core/cloud/CloudRequest.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

namespace {
// Names of the settings holding the excluded-folder and offline-folder lists.
constexpr const char* kExcludedSetting = "ExcludedFolderList";
constexpr const char* kOfflineFoldersSetting = "OfflineFolders";
// Upload sub-task types: dropping one would leave its file marked as uploading for ever.
constexpr const char* kUploadTypes[] = {"PUT", "DPUT", "BPUT"};

// Copies the setting and frees the returned buffer; fallback is used when the setting is absent.
std::string Setting(const char* name, const char* fallback) {
    char* value = VTSettings_GetString(name);
    std::string out = value != nullptr ? value : fallback;
    VTMem_Free(value);
    return out;
}

// Takes ownership of an allocated string, copies it and frees it; null gives an empty string.
std::string Taken(char* text) {
    std::string out = text != nullptr ? text : "";
    VTMem_Free(text);
    return out;
}

// Turns every backslash into a forward slash, for trace output only.
std::string Slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Splits "a\nb" into its two parts; false without a line feed.
bool SplitLine(const std::string& text, std::string* first, std::string* second) {
    // Splits at the first line feed only: "a\nb\nc" gives "a" and "b\nc".
    const size_t lf = text.find('\n');
    if (lf == std::string::npos) return false;
    *first = text.substr(0, lf);
    *second = text.substr(lf + 1);
    return true;
}

// Accepts digits only, so "12" gives 12 while "", "-1" and " 3" are rejected.
bool ParseIndex(const std::string& text, DWORD* index) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *index = static_cast<DWORD>(strtoul(text.c_str(), nullptr, 10));
    return true;
}

}  // namespace

// Commands are matched ignoring case; every branch sets *reply and returns its success flag, and
// an unknown command gets "not supported".
bool VTFileSys_HandleRemoteCommand(const char* command, const char* parameter, std::string* reply) {
    using vt_cloud::EqualsNoCase;
    using vt_cloud::UrlDecode;
    const std::string_view cmd = command != nullptr ? command : "";
    const std::string para = parameter != nullptr ? parameter : "";
    // Sets the reply and returns the flag, so each branch ends in a single return.
    auto answer = [&](const std::string& text, bool ok) {
        *reply = text;
        return ok;
    };
    if (EqualsNoCase(cmd, "WIPEDEVICE")) {
        // The hook is optional; "Succ" is answered even when no hook is set.
        if (const VTCloudHooks* hooks = VTCloud_GetHooks(); hooks->cleanOutLoginInfo) {
            hooks->cleanOutLoginInfo();
        }
        return answer("Succ", true);
    }
    if (EqualsNoCase(cmd, "GetVersion")) return answer("Mac Client\n3", true);
    if (EqualsNoCase(cmd, "ListOfflineFolders")) {
        return answer(Setting(kOfflineFoldersSetting, ""), true);
    }
    if (EqualsNoCase(cmd, "DeleteOfflineFolder")) {
        // The folder arrives URL-encoded; no result is checked and the reply is empty.
        VTFileSys_DeleteOfflineFolder(UrlDecode(para).c_str());
        return answer("", true);
    }
    if (EqualsNoCase(cmd, "EnableOfflineFolder")) {
        VTFileSys_AddOfflineFolder(UrlDecode(para).c_str());
        return answer("", true);
    }
    if (EqualsNoCase(cmd, "ListLocalDir")) {
        // The machine's folders are no business of the service: nothing of the local disk is
        // listed, whatever folder is asked for.
        TracePrintf(1, "[CloudProxy]remote listing of local folders refused:%s\n", para.c_str());
        return answer("not supported", false);
    }
    if (EqualsNoCase(cmd, "GetTaskList")) {
        char* list = VTTS_EnumTasks();
        // A null list from the scheduler is reported as failure.
        if (list == nullptr) return answer("failed to get list", false);
        return answer(Taken(list), true);
    }
    if (EqualsNoCase(cmd, "AttachFolder")) {
        std::string name, local;
        // The parameter is still parsed so a malformed one gets "Bad Parameter"; a well-formed one
        // is only traced and refused.
        if (!SplitLine(UrlDecode(para), &name, &local)) return answer("Bad Parameter", false);
        // Syncing a local folder is the user's choice on this machine, never the service's.
        TracePrintf(1, "[Attach]remote attach refused:%s %s\n", name.c_str(),
                    Slashes(local).c_str());
        return answer("Faile", false);
    }
    if (EqualsNoCase(cmd, "ResumeTask") || EqualsNoCase(cmd, "StartTask")) {
        // The task name is passed as received, without URL decoding.
        VTTS_StartTask(para.c_str());
        return answer("Succ", true);
    }
    if (EqualsNoCase(cmd, "PauseTask")) {
        VTTS_PauseTask(para.c_str());
        return answer("Succ", true);
    }
    // An unset setting reads as "*" here, while the add and delete commands start from an empty
    // list.
    if (EqualsNoCase(cmd, "GetExcluded")) return answer(Setting(kExcludedSetting, "*"), true);
    if (EqualsNoCase(cmd, "AddExcluded")) {
        const std::string folder = UrlDecode(para);
        std::string list = Setting(kExcludedSetting, "");
        if (list.find(folder) == std::string::npos) {
            // Keeps the list one folder per line.
            if (!list.empty() && list.back() != '\n') list += "\n";
            list += folder;
            VTSettings_SetString(kExcludedSetting, list.c_str());
        }
        return answer("Succ", true);
    }
    if (EqualsNoCase(cmd, "DelExcluded")) {
        const std::string folder = UrlDecode(para);
        const std::string all = Setting(kExcludedSetting, "");
        // Rebuilds the list line by line, dropping empty lines and every line equal to the folder
        // ignoring case: deleting "b" from "a\n\nB\nc" leaves "a\nc".
        std::string_view rest = all;
        std::string kept;
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            const std::string line(rest.substr(0, end));
            // A missing line feed makes this the last line.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.empty() || EqualsNoCase(line, folder)) continue;
            if (!kept.empty()) kept += "\n";
            kept += line;
        }
        // Written back even when no line was removed.
        VTSettings_SetString(kExcludedSetting, kept.c_str());
        return answer("succ", true);
    }
    if (EqualsNoCase(cmd, "DetachLocalFolder")) {
        // No local folder is attached on this machine by the service's word.
        return answer("Failed", false);
    }
    if (EqualsNoCase(cmd, "LoadSub")) {
        std::string task, which;
        // Only "1" and "2" are accepted; each selects one of two fixed argument sets for the
        // sub-task listing.
        if (!SplitLine(UrlDecode(para), &task, &which) || (which != "1" && which != "2")) {
            return answer("Bad Para", false);
        }
        char* list = which == "1" ? VTTS_EnumSubTasks(task.c_str(), 0, 0)
                                  : VTTS_EnumSubTasks(task.c_str(), 3, 8);
        if (list == nullptr) return answer("Bad Para", false);
        return answer(Taken(list), true);
    }
    if (EqualsNoCase(cmd, "DelSubTask")) {
        std::string task, indexText;
        DWORD index = 0;
        if (!SplitLine(UrlDecode(para), &task, &indexText) || !ParseIndex(indexText, &index)) {
            return answer("Bad Para", false);
        }
        // Zeroed so a lookup that fills nothing compares as an empty type.
        char type[VTTS_TEXT_BUFFER_SIZE] = {};
        if (!VTTS_GetSubTaskType(task.c_str(), index, type)) return answer("Bad Para", false);
        // Compared ignoring case against each upload type; a match refuses the deletion.
        for (const char* upload : kUploadTypes) {
            // A queued upload carries the user's edit: only its own completion removes it.
            if (strcasecmp(type, upload) == 0) return answer("Bad Para", false);
        }
        if (!VTTS_DeleteSubTask(task.c_str(), index)) return answer("Bad Para", false);
        return answer("Succ", true);
    }
    return answer("not supported", false);
}

// Null arguments are shown as empty strings.
void VTFileSys_OfferPackage(const char* version, const char* file) {
    // Installing is the user's decision (and needs their package manager): it is only offered.
    VTCloud_Alert("Version %s of the client is available; the package was saved as %s\n",
                  version != nullptr ? version : "", file != nullptr ? file : "");
}
