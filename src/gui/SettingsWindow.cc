// The settings window: switches kept in the settings store, and the autostart entry.
#include <unistd.h>

#include "core/os/OS.h"
#include "core/settings/VTSettings.h"
#include "drive/DidMount.h"
#include "gui/Desktop.h"
#include "gui/view/UiText.h"

namespace {
constexpr size_t kPathSize = 4096;

// What the desktop runs at log-in: this program, which signs in with the stored sign-in.
std::string AutoStartCommand(const std::string& mountPoint) {
    // Falls back to the bare program name when /proc/self/exe cannot be read; readlink adds no
    // terminator, so exactly n bytes are copied.
    std::string self = "vantrell";
    char exe[kPathSize];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) self.assign(exe, static_cast<size_t>(n));
    // For example, the binary /opt/x/bin/app with mount point /mnt/d gives "/opt/x/bin/app"
    // --stored --mount "/mnt/d"; with no mount point the --mount part is left out.
    std::string command = "\"" + self + "\" --stored";
    if (!mountPoint.empty()) command += " --mount \"" + mountPoint + "\"";
    return command;
}

// A check box bound to a Boolean setting.
void Bind(Gtk::CheckButton& box, const char* label, const char* setting, bool byDefault,
          void (*then)() = nullptr) {
    box.set_label(label);
    // The box starts from the stored value, or from byDefault when the setting is absent; for
    // example, NoFinderOpt reads as checked until the user turns it off.
    box.set_active(VTSettings_GetBoolean(setting, byDefault ? TRUE : FALSE) != FALSE);
    // The handler keeps a reference to the box and the setting pointer, so both must live as long
    // as the connection; here they are window members and string literals.
    box.signal_toggled().connect([&box, setting, then] {
        VTSettings_SetBoolean(setting, box.get_active() ? TRUE : FALSE);
        // The optional follow-up runs after the new value is stored, so ApplyFileManagerActions
        // reads the updated NoFinderOpt.
        if (then != nullptr) then();
    });
}
}  // namespace

SettingsWindow::SettingsWindow(DesktopActions& actions) : actions_(actions) {
    set_title(UiText(12, "Settings"));
    set_resizable(false);
    set_icon(LoadIcon("vantrell", 48));
    box_.set_border_width(12);
    Bind(noChangeMsg_, "Do not notify me of file changes", "NoFileChangeMsg", false);
    Bind(noFileManagerOptions_, "No options in the file manager", "NoFinderOpt", true,
         ApplyFileManagerActions);
    Bind(previews_, "Allow previews of cloud files", "AllowFinderPreview", false);
    Bind(noSyncProgress_, "Do not show the sync progress", "NoSyncProgress", false);
    autoStart_.set_label("Start at login");
    // The box starts from whether a login entry exists now, not from MacAutoStart, which the
    // toggle handler keeps in step afterwards.
    autoStart_.set_active(hasAppFromLoginItem());
    autoStart_.signal_toggled().connect([this] {
        // The setting follows the box too, so that the next mount keeps the user's choice.
        const bool on = autoStart_.get_active();
        VTSettings_SetBoolean("MacAutoStart", on ? TRUE : FALSE);
        // The command uses the mount point as it stands when the box is toggled; turning the box
        // off removes the entry and does not need a command.
        const bool done = on ? addAppAsLoginItem(AutoStartCommand(actions_.MountPoint()))
                             : deleteAppFromLoginItem();
        if (!done) ShowMessage(this, UiText(54, "Error"), "Cannot change " + AutoStartEntryPath());
    });
    for (Gtk::CheckButton* box :
         {&noChangeMsg_, &noFileManagerOptions_, &autoStart_, &previews_, &noSyncProgress_}) {
        box_.pack_start(*box, Gtk::PACK_SHRINK);
    }
    online_.set_label(UiText(-1, "Online Settings"));
    close_.set_label(UiText(-1, "Close"));
    Gtk::Box* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    buttons->pack_start(online_, Gtk::PACK_SHRINK);
    buttons->pack_end(close_, Gtk::PACK_SHRINK);
    box_.pack_start(*buttons, Gtk::PACK_SHRINK);
    add(box_);
    online_.signal_clicked().connect([this] { OpenDeviceDashboard(actions_); });
    close_.signal_clicked().connect([this] { hide(); });
}
