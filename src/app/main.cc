// The client's program: signs in, mounts the drive and runs until interrupted. Without an
// access point it starts a local dev service with its demo account and uses that. "--list"
// prints a raw folder listing instead (a developer's check of the service).
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/AttachCommand.h"
#include "app/ControlClient.h"
#include "app/ControlCommands.h"
#include "app/ControlSocket.h"
#include "app/DevCloudLauncher.h"
#include "app/DriveSession.h"
#include "app/Password.h"
#include "core/cloud/AccessPoint.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/encode/Encode.h"
#include "core/http/WOSHttpSyncedConnection.h"
#include "core/os/OS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/LoginInfo.h"
#include "gui/DesktopRun.h"

namespace {
// Each listing page gets this many seconds for the two later timeouts handed to SetTimeOut.
constexpr unsigned int kListTimeOutSec = 60;
constexpr unsigned int kMsPerSecond = 1000;
constexpr int kConnectTimeOutMs = 60000;
// An encoded path of at most this many bytes is put in the request suffix itself; any longer one
// uses the fixed "jsondir/altpath" suffix.
constexpr size_t kShortEncodedPath = 2;

void Usage() {
    fprintf(stderr,
            "usage: vantrell [--mount DIR]          mount the demo account of a local dev service\n"
            "       vantrell --access-point URL --user U [PASSWORD] [--mount DIR]\n"
            "       vantrell --access-point URL --token T [--mount DIR]\n"
            "       vantrell --stored [--mount DIR]  sign in again as the last time\n"
            "       vantrell --sign-out              forget the stored sign-in\n"
            "       vantrell ... --list PATH        print the raw listing of PATH instead\n"
            "       vantrell [...] --attach LOCAL_DIR [--as NAME]  attach a local folder\n"
            "       vantrell [...] --detach LOCAL_DIR  detach it (the cloud folder goes)\n"
            "       vantrell ... --headless         stay in the terminal on a desktop\n"
            "\n"
            "PASSWORD: asked for on a terminal when not given; or --password-stdin (one line from\n"
            "standard input), --password-fd N (read from descriptor N), or the environment\n"
            "variable VANTRELL_PASSWORD. (--password P works but shows P to other users for a\n"
            "moment.) URL must be https://; http:// only for this machine (127.0.0.1, ::1,\n"
            "localhost) unless --allow-insecure-http is given.\n"
            "\n"
            "Signs in and mounts the drive (default \"$HOME/Vazar Oraru\") until Ctrl-C. With a\n"
            "desktop session (DISPLAY or WAYLAND_DISPLAY) it runs as the desktop application\n"
            "instead: the panel icon and windows, the sign-in dialog when nothing is stored.\n"
            "VANTRELL_DEVCLOUD names the dev service program for the demo.\n"
            "\n"
            "The running client is asked and told from another terminal:\n");
    // Appends the control commands' usage to the same text on standard error.
    ControlUsage();
}

// Filled by ParseArgs, then completed by TakePassword, the stored sign-in or the dev service
// before Run.
struct Args {
    std::string accessPoint, user, password, token, list, mount;
    std::string attach, detach, attachName;
    bool demo = false;
    bool stored = false;
    bool signOut = false;
    bool passwordGiven = false;  // --password, --password-stdin or --password-fd
    bool passwordStdin = false;
    // -1 when --password-fd was not given; ParseArgs accepts only values from 0 to INT32_MAX.
    int passwordFd = -1;
    bool allowInsecureHttp = false;
    bool headless = false;
};

// Overwrites an argument in the process's own argument area, which every user can read in
// /proc/PID/cmdline.
void Scrub(char* arg) {
    memset(arg, 0, strlen(arg));
}

bool ParseArgs(int argc, char** argv, Args& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // Options without a value are handled first; every other option takes the next argument as
        // its value.
        if (opt == "--stored" || opt == "--sign-out") {
            (opt == "--stored" ? args.stored : args.signOut) = true;
            continue;
        }
        if (opt == "--password-stdin") {
            args.passwordStdin = args.passwordGiven = true;
            continue;
        }
        if (opt == "--allow-insecure-http") {
            args.allowInsecureHttp = true;
            continue;
        }
        if (opt == "--headless") {
            args.headless = true;
            continue;
        }
        // An option that needs a value but comes last, or an unknown option in the last place,
        // makes the arguments invalid.
        if (i + 1 >= argc) return false;
        char* value = argv[++i];
        if (opt == "--access-point") {
            args.accessPoint = value;
        } else if (opt == "--user") {
            args.user = value;
        } else if (opt == "--password") {
            args.password = value;
            args.passwordGiven = true;
            // The value is copied into args first, because after Scrub the argument reads as an
            // empty string.
            Scrub(value);
        } else if (opt == "--password-fd") {
            char* end = nullptr;
            const long fd = strtol(value, &end, 10);
            // Refuses an empty value, trailing characters ("3x" leaves `end` at 'x'), negative
            // numbers, and values above INT32_MAX, which includes strtol's overflow result.
            if (*value == '\0' || *end != '\0' || fd < 0 || fd > INT32_MAX) return false;
            args.passwordFd = static_cast<int>(fd);
            args.passwordGiven = true;
        } else if (opt == "--token") {
            args.token = value;
            Scrub(value);
        } else if (opt == "--list") {
            args.list = value;
        } else if (opt == "--mount") {
            args.mount = value;
        } else if (opt == "--attach") {
            args.attach = value;
        } else if (opt == "--detach") {
            args.detach = value;
        } else if (opt == "--as") {
            args.attachName = value;
        } else {
            return false;
        }
    }
    // Refused combinations: --stored with --access-point, both --attach and --detach, --as with
    // neither, and both --password-stdin and --password-fd. The final line also needs --user or
    // --token whenever an access point is given.
    if (args.stored && !args.accessPoint.empty()) return false;
    if (!args.attach.empty() && !args.detach.empty()) return false;
    if (!args.attachName.empty() && args.attach.empty() && args.detach.empty()) return false;
    if (args.passwordStdin && args.passwordFd >= 0) return false;
    return args.accessPoint.empty() || !args.user.empty() || !args.token.empty();
}

// Fills in the password of a sign-in with a user name from where the user put it; false (with a
// message) when there is none.
bool TakePassword(Args& args) {
    // No password is needed without an access point (demo or stored), with a token, or without a
    // user name.
    if (args.accessPoint.empty() || args.user.empty() || !args.token.empty()) return true;
    std::string error;
    std::optional<std::string> secret;
    // Order of sources: --password-stdin, --password-fd, --password (already in args.password),
    // the environment variable, then a prompt on a terminal.
    if (args.passwordStdin) {
        secret = ReadPasswordFromStdin("password for " + args.user + ": ", &error);
    } else if (args.passwordFd >= 0) {
        secret = ReadPasswordFromFd(args.passwordFd, &error);
    } else if (args.passwordGiven) {
        return true;
    } else if (std::optional<std::string> env = TakePasswordFromEnvironment(kPasswordVariable)) {
        secret = std::move(env);
    } else if (isatty(STDIN_FILENO)) {
        secret = ReadPasswordFromStdin("password for " + args.user + ": ", &error);
    } else {
        error =
            "no password given; pass it with --password-stdin, --password-fd N or the "
            "environment variable " +
            std::string(kPasswordVariable);
    }
    if (!secret) {
        fprintf(stderr, "vantrell: %s\n", error.c_str());
        return false;
    }
    args.password = std::move(*secret);
    return true;
}

// Refuses an access point that would not keep the password private, before anything is sent.
bool AccessPointAcceptable(const std::string& accessPoint) {
    std::string why;
    // The insecure-http allowance is the one main set from --allow-insecure-http before any caller
    // reaches this check.
    if (VTCloud_ParseAccessPoint(accessPoint, VTCloud_AllowInsecureHttp(), nullptr, &why)) {
        return true;
    }
    fprintf(stderr, "vantrell: the access point \"%s\" is refused: %s\n", accessPoint.c_str(),
            why.c_str());
    return false;
}

// One raw listing request per page; the pages' JSON is printed as the service sent it.
unsigned int PrintRawListing(ZOZEvizo& client, const std::string& path) {
    // A null encoding result is treated as an empty path.
    char* encoded = SDUrlEncodeUTF8(path.c_str(), 0);
    const std::string full = encoded ? encoded : "";
    VTMem_Free(encoded);
    // The header carries the encoded path without its first byte, e.g. "/docs" gives "docs".
    const std::string headerPath = full.empty() ? full : full.substr(1);
    const std::string suffix =
        full.size() > kShortEncodedPath ? std::string("jsondir/altpath") : "jsondir" + full;
    std::string marker;
    // One request per page; the loop ends on an error or on a page with no further marker.
    for (;;) {
        WOSHttpSyncedConnectionInterface* conn =
            client.GetNameSpaceConnection("GET", suffix.c_str());
        // Pages printed before a failure stay printed; the caller reports only the error code.
        if (conn == nullptr) return vt_err::kGeneric;
        conn->SetTimeOut(0, kConnectTimeOutMs, kListTimeOutSec * kMsPerSecond,
                         kListTimeOutSec * kMsPerSecond);
        conn->SetRequestHdr("x-vant-altpath", headerPath.c_str());
        conn->SetRequestHdr("x-vant-device", "BrenquistTE");
        if (!marker.empty()) conn->SetRequestHdr("key-marker", marker.c_str());
        conn->SetContentLength(0);
        unsigned long length = 0;
        char* reply = nullptr;
        // The reply stays null when sending or the response fails, which ends the listing with
        // kGeneric.
        if (conn->Send(nullptr, 0) && conn->GetResponse()) {
            reply = reinterpret_cast<char*>(conn->ReadAll(&length));
        }
        // The connection is destroyed before the reply is checked, so a failed page does not keep
        // it.
        WOSHttpDestroyHttpSyncedConnection(conn);
        if (reply == nullptr) return vt_err::kGeneric;
        // strnlen stops at the first NUL within `length`, so the printed page ends there.
        const std::string page(reply, strnlen(reply, length));
        VTMem_Free(reply);
        printf("%s\n", page.c_str());

        // Follow "Marker" to the next page (the merge into the catalogue is the file system's).
        const size_t key = page.find("\"Marker\"");
        marker.clear();
        if (key != std::string::npos) {
            // Takes the text between the first two quotes after the colon that follows "Marker".
            // For example, "Marker": "abc" gives abc.
            const size_t open = page.find('"', page.find(':', key) + 1);
            const size_t close = open == std::string::npos ? open : page.find('"', open + 1);
            if (close != std::string::npos) marker = page.substr(open + 1, close - open - 1);
        }
        // An empty marker or the quoted text "null" means this was the last page.
        if (marker.empty() || marker == "null") return vt_err::kSuccess;
    }
}

int SignInAndList(const Args& args) {
    // The system info is set up under the user name, or under "vantrell" when signing in with a
    // token alone.
    const std::string user = args.user.empty() ? "vantrell" : args.user;
    VTSystemInfo_Initialize(user.c_str());
    VTSettings_Initialize();
    gZOZEvizo = new ZOZEvizo();
    ZOZEvizo& client = *gZOZEvizo;
    // Token sign-in when a token is given, else user and password.
    const unsigned int rc =
        args.token.empty()
            ? client.LoginToVantrellCloud(args.accessPoint.c_str(), args.user.c_str(),
                                          args.password.c_str())
            : client.LoginToVantrellCloud(args.accessPoint.c_str(), args.token.c_str());
    if (rc != vt_err::kSuccess) {
        fprintf(stderr, "sign-in to %s failed: 0x%x (%s)\n", args.accessPoint.c_str(), rc,
                WOSMuiGetErrorMsg(rc));
        return 1;
    }
    char home[VT_HOME_PATH_SIZE];
    VTSystemInfo_GetHomePath(home, nullptr, FALSE);
    printf("signed in to %s as %s (%s)\n", args.accessPoint.c_str(), client.m_UserName.c_str(),
           client.m_FullName.c_str());
    // The end point the sign-in reported; the listing requests use the same client.
    printf("service end point: %s://%s:%lu%s\n", client.m_NSSSL ? "https" : "http",
           client.m_NSHost.c_str(), client.m_NSPort, client.m_BasePath.c_str());
    printf("client home folder: %s\n", home);
    printf("listing of %s:\n", args.list.c_str());
    const unsigned int listRc = PrintRawListing(client, args.list);
    if (listRc != vt_err::kSuccess) {
        fprintf(stderr, "listing failed: 0x%x (%s)\n", listRc, WOSMuiGetErrorMsg(listRc));
        return 1;
    }
    return 0;
}
}  // namespace

namespace {
// The control socket of this client; it lives as long as the process.
ControlServer* gControl = nullptr;

// A mount point as the kernel reports it, so that paths given to commands compare with it.
std::string CanonicalMountPoint(const std::string& mountPoint) {
    // Only the parent folder is resolved and the last component is kept as given. Example:
    // "/home/u/./Drive" becomes "/home/u/Drive".
    const size_t slash = mountPoint.rfind('/');
    // A name without a slash, or a parent realpath cannot resolve, is returned unchanged.
    if (slash == std::string::npos) return mountPoint;
    char parent[PATH_MAX];
    const std::string folder = slash == 0 ? "/" : mountPoint.substr(0, slash);
    if (realpath(folder.c_str(), parent) == nullptr) return mountPoint;
    // A parent of "/" adds nothing, so "/Drive" does not become "//Drive".
    return (strcmp(parent, "/") == 0 ? "" : std::string(parent)) + mountPoint.substr(slash);
}

// Takes this user's control socket before anything is signed in or mounted: a second client
// would otherwise mount over the first. 0, or the exit status of the refusal.
int TakeControlSocket() {
    // Kept in gControl so that the onStopping hook can stop the server at the end of the session.
    gControl = new ControlServer(ControlSocketPath());
    std::string why;
    switch (gControl->Bind(&why)) {
        case ControlServer::Claim::kClaimed:
            break;
        case ControlServer::Claim::kRunning: {
            // May be empty when the running client has not reported a mount point; the message
            // then leaves it out.
            const std::string running = RunningClientMountPoint();
            fprintf(stderr,
                    "vantrell: a client of this user is already running%s; see \"vantrell "
                    "status\", stop it with \"vantrell stop\"\n",
                    running.empty() ? "" : (", its drive at " + running).c_str());
            return 1;
        }
        case ControlServer::Claim::kFailed:
            fprintf(stderr, "vantrell: cannot open the control socket: %s\n", why.c_str());
            return 1;
    }
    // From here on, HandleControlRequest answers other terminals' commands while the session runs.
    if (!gControl->Start(HandleControlRequest)) {
        fprintf(stderr, "vantrell: cannot serve the control socket %s\n",
                gControl->path().c_str());
        return 1;
    }
    return 0;
}
}  // namespace

// The session's hooks into the control socket, and what the desktop runs at log-in.
static void AddSessionHooks(const Args& args, DriveSessionArgs& session) {
    // An autostart command is built only when the sign-in is to be stored. The executable's path
    // comes from /proc/self/exe, with "vantrell" as the fallback.
    if (session.storeLogin) {
        std::string self = "vantrell";
        char exe[VT_HOME_PATH_SIZE];
        // readlink writes no terminating NUL, so the length it returns is used and one byte of the
        // buffer stays spare.
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n > 0) self.assign(exe, static_cast<size_t>(n));
        // Example: "/usr/bin/vantrell" with --mount /mnt/d gives "/usr/bin/vantrell" --stored
        // --mount "/mnt/d", each path in quotes.
        session.autoStartCommand = "\"" + self + "\" --stored";
        if (!args.mount.empty()) session.autoStartCommand += " --mount \"" + args.mount + "\"";
    }
    // The control socket reports the session as starting before the sign-in and the mount happen.
    ControlSession_SetStarting(session.user, session.accessPoint, args.mount);
    session.onMounted = [](const std::string& mountPoint) {
        // Stored in the kernel's form, so that paths given to control commands compare with it.
        ControlSession_SetMounted(CanonicalMountPoint(mountPoint));
    };
    session.onStopping = [] {
        ControlSession_SetStopping();
        // The control server stops before the core does, so no command is served once the session
        // ends.
        if (gControl != nullptr) gControl->Stop();
    };
}

// The desktop application; the demo dev service when nothing is given or stored.
static int RunDesktopMode(Args& args, const char* argv0) {
    DesktopOptions desktop;
    std::optional<DevCloudLauncher> devcloud;
    // The demo dev service runs only when no access point is given and no sign-in is stored.
    if (args.accessPoint.empty() && !ReadLoginInfo()) {
        devcloud.emplace();
        std::string error;
        // A failed start is only reported; the desktop still runs, with no built-in access point.
        if (devcloud->Start(argv0, &error)) {
            desktop.builtInAccessPoint = devcloud->AccessPoint();
            args.user = "demo";
        } else {
            fprintf(stderr, "cannot start the dev service: %s\n", error.c_str());
        }
    }
    if (!args.accessPoint.empty() && !AccessPointAcceptable(args.accessPoint)) return 1;
    // A password the user handed over without a terminal prompt is used; none is asked for
    // on the terminal (the dialog asks).
    if (!args.accessPoint.empty() && !args.user.empty() && args.token.empty() &&
        (args.passwordStdin || args.passwordFd >= 0 || getenv(kPasswordVariable) != nullptr)) {
        if (!TakePassword(args)) return 1;
    }
    desktop.accessPoint = args.accessPoint;
    desktop.user = args.user;
    desktop.password = args.password;
    desktop.token = args.token;
    desktop.mountPoint = args.mount;
    const bool demo = devcloud.has_value();
    // Captures args by value. The desktop calls this with the user and access point chosen at
    // sign-in.
    desktop.sessionArgs = [args, demo](const std::string& user, const std::string& accessPoint) {
        DriveSessionArgs session;
        session.user = user;
        session.accessPoint = accessPoint;
        // storeLogin is true only while AddSessionHooks runs, so a non-demo sign-in gets an
        // autostart command. It is then cleared, so the returned session stores no sign-in itself.
        session.storeLogin = !demo;
        AddSessionHooks(args, session);
        session.storeLogin = false;
        return session;
    };
    // The restart repeats the mount point and the insecure-http allowance but no credentials.
    desktop.restartArgv = {argv0};
    if (!args.mount.empty()) desktop.restartArgv.insert(desktop.restartArgv.end(), {"--mount", args.mount});
    if (args.allowInsecureHttp) desktop.restartArgv.push_back("--allow-insecure-http");
    return RunDesktop(desktop);
}

static int Run(const Args& args, bool stored) {
    // --list signs in and prints without mounting and without the control socket.
    if (!args.list.empty()) return SignInAndList(args);
    DriveSessionArgs session;
    session.accessPoint = args.accessPoint;
    session.user = args.user;
    session.password = args.password;
    session.token = args.token;
    session.mountPoint = args.mount;
    if (stored) {
        session.signInAgainHint = "sign in again: vantrell --access-point " + args.accessPoint +
                                  " --user " + (args.user.empty() ? "NAME" : args.user) +
                                  " --password-stdin";
        // A refused token is answered with the password when someone is there to type it.
        if (isatty(STDIN_FILENO)) {
            const std::string user = args.user;
            // `user` is copied in because the lambda can run after this function has returned.
            session.askPassword = [user]() -> std::optional<std::string> {
                std::string error;
                std::optional<std::string> secret = ReadPasswordFromStdin(
                    "the stored sign-in was refused; password for " + user + ": ", &error);
                if (!secret) fprintf(stderr, "vantrell: %s\n", error.c_str());
                return secret;
            };
        }
    }
    // A sign-in the user gave is kept for the next start, which the desktop may run at log-in.
    session.storeLogin = !args.demo;
    AddSessionHooks(args, session);
    return RunDriveSession(session);
}

// "vantrell attach DIR [--as NAME]" and "vantrell detach DIR": the same as --attach and
// --detach with the stored sign-in, then a running client takes the change up at once.
int RunAttachSubcommand(int argc, char** argv) {
    AttachCommandArgs attach;
    // argv[1] is "attach" or "detach", as main checked. Only attach takes "--as NAME", and only as
    // exactly the third and fourth arguments.
    attach.detach = strcmp(argv[1], "detach") == 0;
    const bool named = !attach.detach && argc == 5 && strcmp(argv[3], "--as") == 0;
    if (argc != 3 && !named) {
        fprintf(stderr, "usage: vantrell attach DIR [--as NAME] | vantrell detach DIR\n");
        // Exit status 2, the same as for a usage error of the main options.
        return 2;
    }
    attach.localDir = argv[2];
    if (named) attach.name = argv[4];
    const int rc = RunAttachCommand(attach);
    if (rc != 0) return rc;
    const std::string mountPoint = RunningClientMountPoint();
    // A running client is asked to relist its drive. If that request fails, the change still
    // stands and the status is 0.
    if (!mountPoint.empty() && AskRunningClientToRelist(mountPoint)) {
        printf("the running client (drive at %s) has taken the change up\n", mountPoint.c_str());
    }
    return 0;
}

int main(int argc, char** argv) {
    // Subcommands are recognised before option parsing, which would refuse them as unknown
    // options.
    if (argc >= 2 && (strcmp(argv[1], "attach") == 0 || strcmp(argv[1], "detach") == 0)) {
        return RunAttachSubcommand(argc, argv);
    }
    if (argc >= 2 && IsControlCommand(argv[1])) return RunControlCommand(argc, argv);
    Args args;
    if (!ParseArgs(argc, argv, args)) {
        Usage();
        return 2;
    }
    // Set before any access point check, including the stored one and the one inside
    // RunDesktopMode.
    VTCloud_SetAllowInsecureHttp(args.allowInsecureHttp);
    // --sign-out wins over every other option that passed parsing.
    if (args.signOut) {
        WipeLoginInfo();
        printf("the stored sign-in is forgotten\n");
        return 0;
    }
    if (!args.attach.empty() || !args.detach.empty()) {
        // With an access point, it is checked and the password is fetched before RunAttachCommand
        // sends anything.
        if (!args.accessPoint.empty() &&
            (!AccessPointAcceptable(args.accessPoint) || !TakePassword(args))) {
            return 1;
        }
        AttachCommandArgs attach;
        attach.localDir = args.attach.empty() ? args.detach : args.attach;
        attach.detach = !args.detach.empty();
        attach.name = args.attachName;
        attach.accessPoint = args.accessPoint;
        attach.user = args.user;
        attach.password = args.password;
        attach.token = args.token;
        attach.mount = args.mount;
        return RunAttachCommand(attach);
    }
    // --list always stays in the terminal, even on a desktop.
    if (args.list.empty() && WantDesktop(args.headless)) {
        // Before any thread starts: the session takes the stop signals on its own thread.
        DesktopBlockStopSignals();
        // The control socket is taken before the desktop signs in or mounts anything, and a
        // refusal ends the process.
        if (const int refused = TakeControlSocket(); refused != 0) return refused;
        return RunDesktopMode(args, argv[0]);
    }
    // --list takes no control socket, so it can run beside a client that is already running.
    if (args.list.empty()) {
        if (const int refused = TakeControlSocket(); refused != 0) return refused;
    }
    if (args.stored) {
        const std::optional<StoredLogin> login = ReadLoginInfo();
        if (!login) {
            fprintf(stderr, "no stored sign-in; sign in with --access-point first\n");
            return 1;
        }
        args.accessPoint = login->accessPoint;
        args.user = login->userName;
        // The stored access point is checked like a given one before anything is sent to it.
        if (!AccessPointAcceptable(args.accessPoint)) return 1;
        // The token is what is kept; a password only in a file written by an older version,
        // used when there is no token or the token is refused (then the file loses it).
        args.token = login->token;
        args.password = login->password;
        return Run(args, true);
    }
    // No access point and no --stored: the demo dev service is started. It lives in this scope, so
    // it runs as long as Run does.
    if (args.accessPoint.empty()) {
        DevCloudLauncher devcloud;
        std::string error;
        if (!devcloud.Start(argv[0], &error)) {
            fprintf(stderr, "cannot start the dev service: %s\n", error.c_str());
            return 1;
        }
        printf("dev service: %s (program %s, data in %s)\n", devcloud.AccessPoint().c_str(),
               devcloud.Program().c_str(), devcloud.DataDir().c_str());
        args.accessPoint = devcloud.AccessPoint();
        args.user = "demo";
        // The demo account's credentials are fixed, and args.demo keeps them from being stored.
        args.password = "demo";
        args.demo = true;
        return Run(args, false);
    }
    // A given access point is checked first, and the password is fetched only if the check passes.
    if (!AccessPointAcceptable(args.accessPoint) || !TakePassword(args)) return 1;
    return Run(args, false);
}
