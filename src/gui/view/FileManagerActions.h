#pragma once
// The client's actions in file managers (share, refresh, keep offline), run on the selected
// items of the drive by the running client: Nautilus scripts, a Dolphin service menu and, where
// the user has Thunar's custom actions file, Thunar actions. All of them call one helper
// script, which calls the program's subcommands.
#include <string>

struct FileManagerPaths {
    std::string helper;          // the helper script all actions run
    std::string nautilusFolder;  // scripts shown under the product's name
    std::string dolphinMenu;     // the service menu file
    std::string thunarActions;   // Thunar's custom actions (only changed when it exists)
};
// Under $XDG_DATA_HOME (default ~/.local/share) and $XDG_CONFIG_HOME (default ~/.config).
FileManagerPaths FileManagerActionPaths();

// Writes every action for `program` (the client's executable); true when all were written.
bool InstallFileManagerActions(const std::string& program);
// Removes them again (a Thunar file keeps the user's own actions).
bool RemoveFileManagerActions();
bool FileManagerActionsInstalled();

// `text` as one word for sh: in single quotes, quotes inside escaped.
std::string ShellQuote(const std::string& text);
// The helper script's text for `program`.
std::string FileManagerHelperScript(const std::string& program);
// Thunar's actions file with ours added (once) or taken out; other content is kept as it is.
std::string ThunarWithActions(const std::string& file, const std::string& helper);
std::string ThunarWithoutActions(const std::string& file);
