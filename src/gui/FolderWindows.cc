// The attached-folder and offline-folder managers and their dialogs.
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/settings/VTSettings.h"
#include "gui/Desktop.h"
#include "gui/MainThread.h"
#include "gui/view/FolderView.h"
#include "gui/view/UiText.h"

// Attaching local folders is the attached-folder engine's; a build without it has no such
// calls, and the manager then says that attaching failed.
unsigned int VTFileSys_AttachLocalFolder(const char* name, const char* localPath)
    __attribute__((weak));
// Like the attach call, an unresolved weak declaration leaves this function's address null, so
// OnDetach tests it against nullptr and reports kNotAvailable instead of calling it.
unsigned int VTFileSys_DetachLocalFolder(const char* localPath) __attribute__((weak));

namespace {
constexpr int kWidth = 560;
constexpr int kHeight = 300;
// Seconds passed with "/" to VTFileSys_RefreshDir, and only after an attach has returned 0.
constexpr unsigned int kRootRefreshSec = 120;
// Result code used when a weak attach or detach call is absent; because it is nonzero, the
// completion handlers treat it the same as a failure reported by the engine.
constexpr unsigned int kNotAvailable = 0xffffffff;
// Permission bit that OfflineDialog passes to VTFileSys_TestContainerPerm before it enables
// offline access for a drive folder.
constexpr uint64_t kPermOffline = 2048;

// Copies a string setting into a std::string and frees the core's buffer straight away, so callers
// own nothing; a null result becomes the empty string.
std::string Setting(const char* name) {
    char* value = VTSettings_GetString(name);
    std::string text = value != nullptr ? value : "";
    VTMem_Free(value);
    return text;
}

// A folder chooser; empty when cancelled.
std::string ChooseFolder(Gtk::Window& parent, const std::string& title, const std::string& root) {
    Gtk::FileChooserDialog chooser(parent, title, Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER);
    chooser.add_button(UiText(52, "Cancel"), Gtk::RESPONSE_CANCEL);
    chooser.add_button(UiText(-1, "Choose"), Gtk::RESPONSE_OK);
    // An empty root leaves the chooser at its default folder; OfflineDialog passes the mount point
    // so that browsing starts inside the drive.
    if (!root.empty()) chooser.set_current_folder(root);
    // run() blocks in a nested main loop until the chooser is answered; any answer other than OK,
    // including closing the window, yields the empty string that callers read as cancel.
    if (chooser.run() != Gtk::RESPONSE_OK) return "";
    return chooser.get_filename();
}

// Lays out a manager window as a toolbar row kept at its natural height above a scrolled table
// that takes all remaining space; Gtk::manage hands the scroll window to the box, which frees it.
void SetUpTable(Gtk::Box& box, Gtk::Box& tools, Gtk::TreeView& table) {
    box.set_border_width(8);
    box.pack_start(tools, Gtk::PACK_SHRINK);
    auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
    scroll->add(table);
    box.pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
}

// The attach dialog: a local folder and the name of its cloud folder.
class AttachDialog : public Gtk::Dialog {
public:
    // The grid has three columns: label, entry and Browse on the first row, then the name spanning
    // two columns, then a status label across all three.
    AttachDialog(Gtk::Window& parent, const std::string& mountPoint)
        : Gtk::Dialog(UiText(29, "Attach Folder"), parent, true), mountPoint_(mountPoint) {
        grid_.set_row_spacing(6);
        grid_.set_column_spacing(6);
        grid_.set_border_width(12);
        locationLabel_.set_text(UiText(31, "Location"));
        nameLabel_.set_text(UiText(30, "Name"));
        locationLabel_.set_mnemonic_widget(location_);
        NameForAccess(location_, locationLabel_.get_text());
        NameForAccess(name_, nameLabel_.get_text());
        nameLabel_.set_mnemonic_widget(name_);
        browse_.set_label(UiText(-1, "Browse..."));
        location_.set_hexpand(true);
        grid_.attach(locationLabel_, 0, 0, 1, 1);
        grid_.attach(location_, 1, 0, 1, 1);
        grid_.attach(browse_, 2, 0, 1, 1);
        grid_.attach(nameLabel_, 0, 1, 1, 1);
        grid_.attach(name_, 1, 1, 2, 1);
        grid_.attach(status_, 0, 2, 3, 1);
        get_content_area()->pack_start(grid_);
        add_button(UiText(52, "Cancel"), Gtk::RESPONSE_CANCEL);
        // The owner reloads only on RESPONSE_OK, which OnAttach sends itself after the engine
        // reports success, so the button's own APPLY response never counts as an attach.
        Gtk::Button* attach = add_button(UiText(-1, "Attach"), Gtk::RESPONSE_APPLY);
        attach->signal_clicked().connect([this] { OnAttach(); });
        browse_.signal_clicked().connect([this] {
            const std::string chosen = ChooseFolder(*this, UiText(29, "Attach Folder"), "");
            if (chosen.empty()) return;
            location_.set_text(chosen);
            // A chosen folder overwrites both fields; the name is proposed by FolderNameOf from
            // the chosen path and can still be edited before attaching.
            name_.set_text(FolderNameOf(chosen));
        });
        show_all();
    }
    bool Attached() const { return attached_; }

private:
    void OnAttach() {
        const std::string location = location_.get_text(), name = name_.get_text();
        // The input is checked on the main thread before any core call; a refusal keeps the dialog
        // open with the typed values so the user can correct them.
        if (const std::optional<std::string> refusal = AttachRefusal(location, name, mountPoint_)) {
            ShowMessage(this, UiText(54, "Error"), *refusal);
            return;
        }
        // Greyed out while the worker runs so a second click cannot start another attach; the
        // completion re-enables it, but only if the dialog still exists.
        set_sensitive(false);
        // The engine gets the LexicallyNormal form of the typed path, while AttachRefusal checked
        // the text exactly as typed.
        const std::string path = LexicallyNormal(location);
        // The engine call runs on its own thread inside the core gate; life_.Watch() ties the
        // completion to this dialog, so the result is dropped if the dialog is destroyed first.
        RunOffMain<unsigned>(
            life_.Watch(),
            [name, path] {
                if (VTFileSys_AttachLocalFolder == nullptr) return kNotAvailable;
                const unsigned rc = VTFileSys_AttachLocalFolder(name.c_str(), path.c_str());
                // The root refresh also runs on the worker thread, before the result is posted
                // back, and is skipped when the attach fails.
                if (rc == 0) VTFileSys_RefreshDir("/", kRootRefreshSec);
                return rc;
            },
            [this](unsigned rc) {
                set_sensitive(true);
                if (rc != 0) {
                    ShowMessage(this, UiText(54, "Error"), UiText(-1, "Failed to attach"));
                    return;
                }
                // Set before response() so that a handler reading Attached() while the response is
                // handled already sees true.
                attached_ = true;
                response(Gtk::RESPONSE_OK);
            });
    }

    // Watch() pointers expire when this member is destroyed with the dialog, and that is what
    // makes RunOffMain skip completions that arrive late.
    Lifetime life_;
    std::string mountPoint_;
    bool attached_ = false;
    Gtk::Grid grid_;
    Gtk::Label locationLabel_, nameLabel_, status_;
    Gtk::Entry location_, name_;
    Gtk::Button browse_;
};

// The offline folder dialog: a folder of the drive, chosen under the mount point.
class OfflineDialog : public Gtk::Dialog {
public:
    // Browse starts in the mount point and turns the chosen folder into a drive path; a folder
    // outside the mount point is refused and the field is left unchanged.
    OfflineDialog(Gtk::Window& parent, const std::string& mountPoint)
        : Gtk::Dialog(UiText(38, "Add Offline Folder"), parent, true), mountPoint_(mountPoint) {
        box_.set_border_width(12);
        label_.set_text(UiText(31, "Location"));
        label_.set_mnemonic_widget(location_);
        NameForAccess(location_, label_.get_text());
        browse_.set_label(UiText(-1, "Browse..."));
        location_.set_hexpand(true);
        box_.pack_start(label_, Gtk::PACK_SHRINK);
        box_.pack_start(location_, Gtk::PACK_EXPAND_WIDGET);
        box_.pack_start(browse_, Gtk::PACK_SHRINK);
        get_content_area()->pack_start(box_);
        add_button(UiText(52, "Cancel"), Gtk::RESPONSE_CANCEL);
        Gtk::Button* add = add_button(UiText(-1, "Add"), Gtk::RESPONSE_APPLY);
        add->signal_clicked().connect([this] { OnAdd(); });
        browse_.signal_clicked().connect([this] {
            const std::string chosen =
                ChooseFolder(*this, UiText(38, "Add Offline Folder"), mountPoint_);
            if (chosen.empty()) return;
            const std::optional<std::string> path = DrivePathOf(chosen, mountPoint_);
            if (!path) {
                ShowMessage(this, UiText(54, "Error"),
                            UiFormat(-1, "Choose a folder under %s", mountPoint_.c_str()));
                return;
            }
            // The entry holds the path DrivePathOf returned, not the local path under the mount
            // point, and OnAdd hands exactly that text to the core.
            location_.set_text(*path);
        });
        show_all();
    }

private:
    void OnAdd() {
        const std::string location = location_.get_text();
        if (location.empty()) {
            // The result is dereferenced without a check, so this relies on OfflineRefusal
            // returning a message whenever the location is empty.
            ShowMessage(this, UiText(54, "Error"), *OfflineRefusal(location, true));
            return;
        }
        set_sensitive(false);
        RunOffMain<std::pair<bool, unsigned>>(
            life_.Watch(),
            [location] {
                // The permission test calls into the core, so it runs here on the worker thread;
                // its result travels back with the code so the main thread can repeat the same
                // check.
                const bool permitted =
                    VTFileSys_TestContainerPerm(location.c_str(), kPermOffline, true) != 0;
                // When refused, no folder is added and the pair carries 0; the main thread repeats
                // OfflineRefusal with the same flag and returns on its message, so that 0 is never
                // read as success.
                if (OfflineRefusal(location, permitted)) return std::make_pair(permitted, 0u);
                // On this path the flag is true even if the permission test failed without a
                // refusal, so the main thread's repeated check passes and only the add's code
                // decides.
                return std::make_pair(true, VTFileSys_AddOfflineFolder(location.c_str()));
            },
            [this, location](std::pair<bool, unsigned> result) {
                set_sensitive(true);
                if (const std::optional<std::string> refusal =
                        OfflineRefusal(location, result.first)) {
                    ShowMessage(this, UiText(54, "Error"), *refusal);
                    return;
                }
                // A nonzero code from VTFileSys_AddOfflineFolder keeps the dialog open after the
                // error is shown.
                if (result.second != 0) {
                    ShowMessage(this, UiText(54, "Error"),
                                UiText(-1, "Failed to enable offline access"));
                    return;
                }
                response(Gtk::RESPONSE_OK);
            });
    }

    Lifetime life_;
    std::string mountPoint_;
    Gtk::Box box_{Gtk::ORIENTATION_HORIZONTAL, 6};
    Gtk::Label label_;
    Gtk::Entry location_;
    Gtk::Button browse_;
};
}  // namespace

// One table with name and location columns; Attach and Detach sit at the left of the toolbar and
// Close at its right.
AttachManagerWindow::AttachManagerWindow(DesktopActions& actions) : actions_(actions) {
    set_title(UiText(47, "Attached Folder Manager"));
    set_default_size(kWidth, kHeight);
    attach_.set_label(UiText(-1, "Attach"));
    detach_.set_label(UiText(-1, "Detach"));
    close_.set_label(UiText(-1, "Close"));
    tools_.pack_start(attach_, Gtk::PACK_SHRINK);
    tools_.pack_start(detach_, Gtk::PACK_SHRINK);
    tools_.pack_end(close_, Gtk::PACK_SHRINK);
    store_ = Gtk::ListStore::create(columns_);
    table_.set_model(store_);
    table_.append_column(UiText(30, "Name"), columns_.name);
    table_.append_column(UiText(31, "Location"), columns_.location);
    SetUpTable(box_, tools_, table_);
    add(box_);
    // The setting is read only here, so changing it later takes effect only in a newly built
    // window; Detach stays usable either way.
    if (VTSettings_GetBoolean("DisableClientAttach", FALSE)) attach_.set_sensitive(false);
    attach_.signal_clicked().connect([this] { OnAttach(); });
    detach_.signal_clicked().connect([this] { OnDetach(); });
    close_.signal_clicked().connect([this] { hide(); });
    Reload();
}

// The table is rebuilt from the LocalFoldersEx setting rather than by asking the engine; names and
// paths pass through ValidUtf8 because GTK text must be valid UTF-8.
void AttachManagerWindow::Reload() {
    store_->clear();
    for (const AttachedFolderRow& row : ParseAttachedFolders(Setting("LocalFoldersEx"))) {
        Gtk::TreeModel::Row cells = *store_->append();
        cells[columns_.name] = ValidUtf8(row.name);
        cells[columns_.location] = ValidUtf8(row.localPath);
    }
}

void AttachManagerWindow::OnAttach() {
    // AttachDialog answers RESPONSE_OK only after a successful attach, so cancelling or closing
    // the dialog leaves the table as it is.
    auto* dialog = new AttachDialog(*this, actions_.MountPoint());
    ShowDialog(dialog, life_.Watch(), [this](int answer) {
        if (answer == Gtk::RESPONSE_OK) Reload();
    });
}

void AttachManagerWindow::OnDetach() {
    Gtk::TreeModel::iterator selected = table_.get_selection()->get_selected();
    if (!selected) {
        ShowMessage(this, UiText(48, "No Selected Attached Folder"),
                    UiText(-1, "Please select the attached folder you want to detach"));
        return;
    }
    // The location column identifies the folder to the engine; it is copied into a std::string so
    // the worker thread holds its own value.
    const std::string path = Glib::ustring((*selected)[columns_.location]);
    // Detaching starts only from Confirm's callback, and both that callback and the worker's
    // completion are tied to this window's lifetime through life_.
    Confirm(this,
            UiFormat(-1,
                     "Do you really want to detach the Local Folder:%s, (the content of the local "
                     "folder will not be removed, but the cloud folder will be removed)?",
                     path.c_str()),
            life_.Watch(), [this, path] {
                RunOffMain<unsigned>(
                    life_.Watch(),
                    [path] {
                        return VTFileSys_DetachLocalFolder != nullptr
                                   ? VTFileSys_DetachLocalFolder(path.c_str())
                                   : kNotAvailable;
                    },
                    [this](unsigned rc) {
                        if (rc != 0) {
                            ShowMessage(this, UiText(54, "Error"), UiText(-1, "Failed to attach"));
                        }
                        // Reloads whatever the result, so the table always shows the settings as
                        // they now stand.
                        Reload();
                    });
            });
}

// Same layout as the attach manager, but with a single location column.
OfflineManagerWindow::OfflineManagerWindow(DesktopActions& actions) : actions_(actions) {
    set_title(UiText(55, "Offline Folder Manager"));
    set_default_size(kWidth, kHeight);
    add_.set_label(UiText(-1, "Add"));
    disable_.set_label(UiText(-1, "Detach"));
    close_.set_label(UiText(-1, "Close"));
    tools_.pack_start(add_, Gtk::PACK_SHRINK);
    tools_.pack_start(disable_, Gtk::PACK_SHRINK);
    tools_.pack_end(close_, Gtk::PACK_SHRINK);
    store_ = Gtk::ListStore::create(columns_);
    table_.set_model(store_);
    table_.append_column(UiText(31, "Location"), columns_.location);
    SetUpTable(box_, tools_, table_);
    add(box_);
    add_.signal_clicked().connect([this] { OnAdd(); });
    disable_.signal_clicked().connect([this] { OnDisable(); });
    close_.signal_clicked().connect([this] { hide(); });
    Reload();
}

// Rows come from the OfflineFolders setting as parsed by ParseOfflineFolders, one location per
// row.
void OfflineManagerWindow::Reload() {
    store_->clear();
    for (const std::string& path : ParseOfflineFolders(Setting("OfflineFolders"))) {
        (*store_->append())[columns_.location] = ValidUtf8(path);
    }
}

// Reloads on any answer, including cancel, because the dialog itself does not report whether a
// folder was added.
void OfflineManagerWindow::OnAdd() {
    ShowDialog(new OfflineDialog(*this, actions_.MountPoint()), life_.Watch(),
               [this](int) { Reload(); });
}

// Unlike the attach calls, VTFileSys_DeleteOfflineFolder is called without a null test; a nonzero
// code shows an error and the table is reloaded anyway.
void OfflineManagerWindow::OnDisable() {
    Gtk::TreeModel::iterator selected = table_.get_selection()->get_selected();
    if (!selected) {
        ShowMessage(this, UiText(56, "No Selected offline Folder"),
                    UiText(-1, "Please select the offline folder you want to disable offline access"));
        return;
    }
    const std::string path = Glib::ustring((*selected)[columns_.location]);
    Confirm(this, UiFormat(58, "Confirm disable offline folder: %s", path.c_str()), life_.Watch(),
            [this, path] {
                RunOffMain<unsigned>(
                    life_.Watch(), [path] { return VTFileSys_DeleteOfflineFolder(path.c_str()); },
                    [this](unsigned rc) {
                        if (rc != 0) {
                            ShowMessage(this, UiText(54, "Error"), UiText(-1, "Failed to disable"));
                        }
                        Reload();
                    });
            });
}
