/*
 * Installs, removes and detects right-click actions (share, force refresh, offline access) for
 * items in the drive. One shell helper script, built from the program path, does the work.
 * Nautilus scripts, a Dolphin service menu and Thunar custom actions each just call it with an
 * action id from kActions and the selected paths. All paths come from FileManagerActionPaths,
 * which follows XDG_DATA_HOME and XDG_CONFIG_HOME. Thunar's uca.xml is edited only when it already
 * exists, and its entries are found again by the unique-id prefix kThunarMarker, so installing
 * twice replaces them rather than adding copies.
 */
#include "gui/view/FileManagerActions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {
constexpr mode_t kScriptMode = 0755;
constexpr mode_t kFolderMode = 0755;
constexpr const char* kFolderName = "Vantrell Cloud";
constexpr const char* kThunarMarker = "vantrell-";

struct Action {
    const char* id;     // also the helper's first argument
    const char* label;
};
constexpr Action kActions[] = {
    {"share", "Share ..."},
    {"refresh", "Force Refresh"},
    {"offline", "Enable Offline Access"},
};

// Uses the variable only when it holds an absolute path. Otherwise it falls back to HOME plus the
// given part, or /tmp when HOME is unset; for example, with XDG_DATA_HOME unset and HOME=/home/u
// it gives /home/u/.local/share.
std::string Env(const char* name, const std::string& fallbackUnderHome) {
    const char* value = getenv(name);
    if (value != nullptr && value[0] == '/') return value;
    const char* home = getenv("HOME");
    return std::string(home != nullptr ? home : "/tmp") + "/" + fallbackUnderHome;
}

// Creates each ancestor in turn, ignoring their results, then the path itself; for /home/u/a it
// tries /home, /home/u and then /home/u/a. The search starts at index 1 so a leading slash yields
// no empty prefix, and the last step also succeeds when the folder already exists.
bool MakeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), kFolderMode);
    }
    return mkdir(path.c_str(), kFolderMode) == 0 || errno == EEXIST;
}

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) MakeFolders(path.substr(0, slash));
    // Writes to the path plus ".new" and renames that over the target, so the target is replaced
    // in one rename. The stream is closed at the end of the block, before chmod and rename.
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        if (!out.flush()) return false;
    }
    chmod(temp.c_str(), mode);
    return rename(temp.c_str(), path.c_str()) == 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened yields an empty string.
    text << in.rdbuf();
    return text.str();
}

// Replaces &, <, > and double quotes with entities; every other character passes through
// unchanged.
std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// A path in a desktop file's Exec line: in double quotes, with its reserved characters escaped.
std::string ExecQuote(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        // In an Exec value, a reserved character inside quotes needs one backslash, and
        // desktop-file string escaping doubles it, so two backslashes are written. A percent sign
        // is doubled instead, since it starts field codes such as %F; a$b becomes "a\\$b".
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
        if (c == '%') {
            out += "%%";
            continue;
        }
        out += c;
    }
    return out + "\"";
}
}  // namespace

std::string ShellQuote(const std::string& text) {
    // Wraps the text in single quotes, where the shell takes everything literally. Each single
    // quote closes the quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

FileManagerPaths FileManagerActionPaths() {
    const std::string data = Env("XDG_DATA_HOME", ".local/share");
    const std::string config = Env("XDG_CONFIG_HOME", ".config");
    return {data + "/vantrell/file-manager-action", data + "/nautilus/scripts/" + kFolderName,
            data + "/kio/servicemenus/vantrell.desktop", config + "/Thunar/uca.xml"};
}

// The script runs one action over every path argument, making relative paths absolute with $PWD.
// share must print an http or https URL, which xdg-open opens. Any failure shows the output
// through notify-send when available and exits with status 1, and an unknown action exits with 2.
std::string FileManagerHelperScript(const std::string& program) {
    return "#!/bin/sh\n"
           "# Runs an action of the Vantrell Cloud client on items of its drive.\n"
           "program=" + ShellQuote(program) + "\n"
           "action=$1\n"
           "shift\n"
           "fail() { command -v notify-send >/dev/null && notify-send \"Vantrell Cloud\" \"$1\"; exit 1; }\n"
           "for item in \"$@\"; do\n"
           "  case $item in /*) ;; *) item=$PWD/$item ;; esac\n"
           "  case $action in\n"
           "    share)\n"
           "      url=$(\"$program\" share \"$item\" 2>&1) || fail \"$url\"\n"
           "      case $url in http://*|https://*) xdg-open \"$url\" ;; *) fail \"$url\" ;; esac ;;\n"
           "    refresh) out=$(\"$program\" refresh \"$item\" 2>&1) || fail \"$out\" ;;\n"
           "    offline) out=$(\"$program\" offline add \"$item\" 2>&1) || fail \"$out\" ;;\n"
           "    *) exit 2 ;;\n"
           "  esac\n"
           "done\n";
}

std::string ThunarWithoutActions(const std::string& file) {
    std::string out = file;
    for (;;) {
        // Each pass removes one action block whose unique-id starts with kThunarMarker, from the
        // <action> before it through </action> and one trailing newline. The loop ends when no
        // marker remains or an enclosing tag is missing.
        const size_t marker = out.find(std::string("<unique-id>") + kThunarMarker);
        if (marker == std::string::npos) return out;
        const size_t begin = out.rfind("<action>", marker);
        const size_t end = out.find("</action>", marker);
        if (begin == std::string::npos || end == std::string::npos) return out;
        size_t stop = end + strlen("</action>");
        if (stop < out.size() && out[stop] == '\n') ++stop;
        out.erase(begin, stop - begin);
    }
}

std::string ThunarWithActions(const std::string& file, const std::string& helper) {
    // Old entries are removed first so repeated installs do not duplicate them. New ones go just
    // before the last </actions>, and a file without that tag is returned unchanged.
    std::string out = ThunarWithoutActions(file);
    const size_t close = out.rfind("</actions>");
    if (close == std::string::npos) return file;
    std::string ours;
    for (const Action& a : kActions) {
        // The helper path is shell-quoted and then XML-escaped for the command element. Thunar
        // replaces %F with the selected files.
        ours += "<action>\n\t<icon>vantrell</icon>\n\t<name>Vantrell Cloud: " +
                XmlEscape(a.label) + "</name>\n\t<unique-id>" + kThunarMarker + a.id +
                "</unique-id>\n\t<command>" + XmlEscape(ShellQuote(helper) + " " + a.id) +
                " %F</command>\n\t<description></description>\n\t<patterns>*</patterns>\n"
                "\t<directories/>\n\t<audio-files/>\n\t<image-files/>\n\t<other-files/>\n"
                "\t<text-files/>\n\t<video-files/>\n</action>\n";
    }
    out.insert(close, ours);
    return out;
}

bool InstallFileManagerActions(const std::string& program) {
    const FileManagerPaths paths = FileManagerActionPaths();
    // Each later write is placed before "&& ok" so it still runs after an earlier failure; ok ends
    // false if any write failed.
    bool ok = WriteFile(paths.helper, FileManagerHelperScript(program), kScriptMode);
    MakeFolders(paths.nautilusFolder);
    for (const Action& a : kActions) {
        // Nautilus shows each script under its file name, so the label is the menu text. Each
        // script execs the helper with the action id and all its arguments.
        ok = WriteFile(paths.nautilusFolder + "/" + a.label,
                       "#!/bin/sh\nexec " + ShellQuote(paths.helper) + " " + a.id + " \"$@\"\n",
                       kScriptMode) && ok;
    }
    std::string menu =
        "[Desktop Entry]\nType=Service\nMimeType=all/all;\n"
        "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\nX-KDE-Submenu=Vantrell Cloud\nActions=";
    for (const Action& a : kActions) menu += std::string("vantrell_") + a.id + ";";
    menu += "\n";
    for (const Action& a : kActions) {
        menu += std::string("\n[Desktop Action vantrell_") + a.id + "]\nName=" + a.label +
                "\nIcon=vantrell\nExec=" + ExecQuote(paths.helper) + " " + a.id + " %F\n";
    }
    // Dolphin runs a service menu only when the file may be executed.
    ok = WriteFile(paths.dolphinMenu, menu, kScriptMode) && ok;
    // The Thunar file is edited only when it already exists, and rewritten only when its text
    // changed.
    if (access(paths.thunarActions.c_str(), F_OK) == 0) {
        const std::string before = ReadFile(paths.thunarActions);
        const std::string after = ThunarWithActions(before, paths.helper);
        if (after != before) ok = WriteFile(paths.thunarActions, after, 0644) && ok;
    }
    return ok;
}

bool RemoveFileManagerActions() {
    const FileManagerPaths paths = FileManagerActionPaths();
    bool ok = true;
    for (const Action& a : kActions) {
        const std::string script = paths.nautilusFolder + "/" + a.label;
        // A file that is already missing counts as removed, so removing twice still reports
        // success.
        ok = (unlink(script.c_str()) == 0 || errno == ENOENT) && ok;
    }
    // The result is ignored; the folder stays if it still holds other files.
    rmdir(paths.nautilusFolder.c_str());
    ok = (unlink(paths.dolphinMenu.c_str()) == 0 || errno == ENOENT) && ok;
    ok = (unlink(paths.helper.c_str()) == 0 || errno == ENOENT) && ok;
    if (access(paths.thunarActions.c_str(), F_OK) == 0) {
        const std::string before = ReadFile(paths.thunarActions);
        const std::string after = ThunarWithoutActions(before);
        if (after != before) ok = WriteFile(paths.thunarActions, after, 0644) && ok;
    }
    return ok;
}

bool FileManagerActionsInstalled() {
    // Installed here means the helper exists and this user may execute it; the menu files are not
    // checked.
    return access(FileManagerActionPaths().helper.c_str(), X_OK) == 0;
}
