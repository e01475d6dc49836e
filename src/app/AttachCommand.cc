/*
 * Carries out the command-line attach and detach of a local folder. Each one checks the folder,
 * signs in with a service client of its own, asks the file system layer to attach or detach the
 * folder, and then rewrites the stored list of attached folders to match. Attach checks the
 * refusal rules twice: first from the path and the known mount points, before any sign-in, and
 * again after sign-in, when the folders attached on this computer can be read. Stored and given
 * paths are compared only after CanonicalLoose, so trailing slashes and links do not make one
 * folder look like two. RunAttachCommand picks between the two commands.
 */
#include "app/AttachCommand.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ControlClient.h"
#include "core/attached/AttachRules.h"
#include "core/cloud/CloudErrors.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/LoginInfo.h"
#include "drive/LoopbackController.h"

namespace {

// The setting holds one line per attached folder. RewriteLocalFolders writes each line as the
// local path, the cloud name, "1" and "Versioned", separated by tabs.
constexpr const char* kLocalFoldersSetting = "LocalFoldersEx";

// Links and relative parts are resolved through realpath into a PATH_MAX buffer. An empty result
// means the path does not exist or could not be resolved, and callers treat it as a failure.
std::string RealPath(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : std::string();
}

// A path as the kernel shows it, also when its last component does not exist (a mount point
// not mounted, a folder deleted since it was attached).
std::string CanonicalLoose(const std::string& path) {
    // An empty path stays empty instead of becoming the working folder.
    if (path.empty()) return path;
    std::error_code ec;
    const std::filesystem::path loose = std::filesystem::weakly_canonical(path, ec);
    // On any error the path is kept as written, so a comparison still has something to match.
    std::string out = ec ? path : loose.string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Returns the text after the last slash, or the whole path when there is no slash:
// "/home/u/Photos" gives "Photos". realpath leaves no trailing slash except on "/" itself, whose
// leaf is empty.
std::string LeafName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The stored attached-folder lines without the one of `localPath`, or with a line for it added.
void RewriteLocalFolders(const std::string& localPath, const std::string* addName) {
    // The setting string is freed with VTMem_Free once it has been copied. A null string reads as
    // no lines.
    char* text = VTSettings_GetString(kLocalFoldersSetting);
    const std::string old = text != nullptr ? text : "";
    VTMem_Free(text);
    std::string out;
    size_t start = 0;
    // Splits on newlines. A last line without a newline is still read, and empty lines are
    // dropped.
    while (start < old.size()) {
        size_t end = old.find('\n', start);
        if (end == std::string::npos) end = old.size();
        const std::string line = old.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // The local path is the first tab-separated field. A line with no tab is taken whole.
        std::string local = line.substr(0, line.find('\t'));
        while (local.size() > 1 && local.back() == '/') local.pop_back();
        // Every line whose local path canonicalises to localPath is dropped, duplicates included.
        // Both callers pass a path that is already resolved, so the comparison is like with like.
        if (CanonicalLoose(local) != localPath) out += line + "\n";
    }
    // The line is added after the removal, so attaching the same folder again leaves a single line
    // carrying the latest name.
    if (addName != nullptr) out += localPath + "\t" + *addName + "\t1\tVersioned\n";
    // The whole list is written back, even when nothing changed.
    VTSettings_AddOrUpdate(kLocalFoldersSetting, VT_SETTING_STRING, out.c_str());
}

// Signs in with a service client of its own; no drive, no background work. 0 or the failure.
unsigned int SignIn(const AttachCommandArgs& args, std::string* user, std::string* accessPoint) {
    // Works on a copy, so stored credentials can be filled in without touching the caller's
    // arguments.
    AttachCommandArgs login = args;
    // An empty access point means the stored sign-in is used for all four fields. It replaces any
    // user, token or password given on the command line.
    if (login.accessPoint.empty()) {
        const std::optional<StoredLogin> stored = ReadLoginInfo();
        if (!stored) {
            fprintf(stderr,
                    "vantrell: no stored sign-in; sign in once with --access-point, or give "
                    "--access-point and --user here\n");
            return vt_err::kGeneric;
        }
        login.accessPoint = stored->accessPoint;
        login.user = stored->userName;
        login.token = stored->token;
        login.password = stored->password;
    }
    *user = login.user.empty() ? "vantrell" : login.user;
    *accessPoint = login.accessPoint;
    // System info and settings are initialised here, before the service client is made.
    // RewriteLocalFolders reads settings later and is only reached after SignIn has succeeded.
    VTSystemInfo_Initialize(user->c_str());
    VTSettings_Initialize();
    // The client is left in gZOZEvizo after return and is not freed here.
    gZOZEvizo = new ZOZEvizo();
    unsigned int rc = vt_err::kGeneric;
    if (!login.token.empty()) {
        rc = gZOZEvizo->LoginToVantrellCloud(login.accessPoint.c_str(), login.token.c_str());
    }
    // The token is tried first. The password login follows when the token failed and a password
    // exists, or when there was no token at all. If only a token is given and it is refused, the
    // token's error is returned.
    if (rc != 0 && (!login.password.empty() || login.token.empty())) {
        rc = gZOZEvizo->LoginToVantrellCloud(login.accessPoint.c_str(), login.user.c_str(),
                                             login.password.c_str());
    }
    if (rc != 0) {
        fprintf(stderr, "vantrell: sign-in to %s failed: 0x%x (%s)\n", login.accessPoint.c_str(),
                rc, WOSMuiGetErrorMsg(rc));
    }
    return rc;
}

int Attach(const AttachCommandArgs& args) {
    // realpath fails for a missing path, so a folder that does not exist is caught here, together
    // with the stat and directory checks.
    const std::string path = RealPath(args.localDir);
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "vantrell: cannot attach %s: not an existing folder\n",
                args.localDir.c_str());
        return 1;
    }
    AttachContext context;
    context.home = RealPath(getenv("HOME") != nullptr ? getenv("HOME") : "");
    // The mount point given, the drive's default mount point and the one a running client reports.
    // Empty ones are skipped, so with no client running only the first two count.
    for (const std::string& mount :
         {args.mount, DriveDefaultMountPoint(), RunningClientMountPoint()}) {
        if (!mount.empty()) context.mountPoints.push_back(CanonicalLoose(mount));
    }
    // Checked before anything is sent: the folders attached here, as the client last heard.
    std::string user, accessPoint;
    // Refills attachedPaths from the folders the service has reported as attached here, which can
    // be read only after sign-in. Each call starts from an empty list.
    const auto refusal = [&]() {
        context.attachedPaths.clear();
        for (const AttachedLine& line : VTAttachedFolder_AttachedHere()) {
            context.attachedPaths.push_back(CanonicalLoose(line.localPath));
        }
        return VTAttachedFolder_AttachRefusal(path, context);
    };
    // This first check runs with attachedPaths still empty, so it refuses on the path and mount
    // points alone, without signing in.
    const std::string early = VTAttachedFolder_AttachRefusal(path, context);
    if (!early.empty()) {
        fprintf(stderr, "vantrell: cannot attach %s: %s\n", path.c_str(), early.c_str());
        return 1;
    }
    const std::string name = args.name.empty() ? LeafName(path) : args.name;
    if (const std::string why = VTAttachedFolder_NameRefusal(name); !why.empty()) {
        fprintf(stderr, "vantrell: cannot attach %s as \"%s\": %s\n", path.c_str(), name.c_str(),
                why.c_str());
        return 1;
    }
    // SignIn has already printed its own failure.
    if (SignIn(args, &user, &accessPoint) != 0) return 1;
    if (const std::string why = refusal(); !why.empty()) {
        fprintf(stderr, "vantrell: cannot attach %s: %s\n", path.c_str(), why.c_str());
        return 1;
    }
    // The local list is rewritten only after the service accepts, so a failure leaves the setting
    // as it was.
    const unsigned int rc = VTFileSys_AttachLocalFolder(name.c_str(), path.c_str());
    if (rc != 0) {
        fprintf(stderr, "vantrell: Failed to attach %s as \"%s\": 0x%x (%s)\n", path.c_str(),
                name.c_str(), rc, WOSMuiGetErrorMsg(rc));
        return 1;
    }
    RewriteLocalFolders(path, &name);
    printf("attached %s as the cloud folder \"/%s\" of %s at %s\n", path.c_str(), name.c_str(),
           user.c_str(), accessPoint.c_str());
    printf("a running client starts syncing it when it next lists the top folder; otherwise "
           "at its next start\n");
    return 0;
}

int Detach(const AttachCommandArgs& args) {
    // For a folder that no longer exists, realpath fails and the absolute form of the given path
    // is used instead. CanonicalLoose then makes it comparable with the stored paths.
    const std::string path = CanonicalLoose(RealPath(args.localDir).empty()
                                                ? std::filesystem::absolute(args.localDir).string()
                                                : RealPath(args.localDir));
    std::string user, accessPoint;
    if (SignIn(args, &user, &accessPoint) != 0) return 1;
    std::string name;
    // Without --as, the last line with this local path decides the name. With --as, only a line of
    // that cloud name matches.
    for (const AttachedLine& line : VTAttachedFolder_AttachedHere()) {
        if (CanonicalLoose(line.localPath) == path &&
            (args.name.empty() || line.cloudName == args.name)) {
            name = line.cloudName;
        }
    }
    if (name.empty()) {
        fprintf(stderr,
                "vantrell: %s is not attached on this computer (as far as this client has heard "
                "from the service)\n",
                path.c_str());
        return 1;
    }
    // With no client running, its queued work for the folder goes too.
    const bool clientRunning = !RunningClientMountPoint().empty();
    // A scheduler is started only when no client is running, and it is shut down right after the
    // detach, whether or not the detach worked.
    const bool scheduler = !clientRunning && VTTS_Initialize() == 0;
    const unsigned int rc = VTFileSys_DetachLocalFolder(name.c_str());
    if (scheduler) VTTS_Shutdown();
    if (rc != 0) {
        fprintf(stderr, "vantrell: Failed to detach %s (\"%s\"): 0x%x (%s)\n", path.c_str(),
                name.c_str(), rc, WOSMuiGetErrorMsg(rc));
        return 1;
    }
    // Drops every stored line for the folder.
    RewriteLocalFolders(path, nullptr);
    printf("detached %s: the cloud folder \"/%s\" is removed; the local folder and its files "
           "stay as they are\n",
           path.c_str(), name.c_str());
    if (clientRunning) {
        printf("the running client stops syncing it when it next lists the top folder\n");
    }
    return 0;
}

}  // namespace

int RunAttachCommand(const AttachCommandArgs& args) {
    if (args.localDir.empty()) {
        fprintf(stderr, "vantrell: --%s needs a local folder\n", args.detach ? "detach" : "attach");
        return 2;
    }
    return args.detach ? Detach(args) : Attach(args);
}
