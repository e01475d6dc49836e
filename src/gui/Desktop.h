#pragma once
// The desktop application: the panel icon, the windows and the session they show. Everything
// here runs on the GTK main thread; the windows reach the core through RunOffMain.
#include <gtkmm.h>

#include <memory>
#include <string>

#include "gui/view/StatusView.h"

// What the windows ask of the application.
class DesktopActions {
public:
    virtual ~DesktopActions() = default;
    virtual void ToggleStatusWindow() = 0;
    virtual void OpenTaskManager() = 0;
    virtual void OpenSettingsWindow() = 0;
    virtual void OpenAttachManager() = 0;
    virtual void OpenOfflineManager() = 0;
    virtual void OpenDrive() = 0;
    virtual void OpenPortalPage(const std::string& page) = 0;
    virtual void ShowAlert(const std::string& title, const std::string& text) = 0;
    virtual void SignOut() = 0;
    virtual void Exit() = 0;
    virtual std::string MountPoint() const = 0;
    virtual std::string UserName() const = 0;
    // False when no panel shows the icon (no StatusNotifierItem host): the status window is
    // then the only way in, so it stays open.
    virtual bool HavePanel() const = 0;
};

// Gives a field the name of its label for assistive tools (screen readers, tests).
void NameForAccess(Gtk::Widget& widget, const std::string& name);

// The service's page of this installation's settings, in the browser.
void OpenDeviceDashboard(DesktopActions& actions);

// The file managers' actions follow the setting "NoFinderOpt" (installed when it is false).
void ApplyFileManagerActions();

// The product name the windows show ("BrandingProductName", else "Vantrell Cloud").
std::string ProductName();
// The client's version text.
std::string VersionText();
// Folder of the program's icons (SVG).
std::string IconFolder();
Glib::RefPtr<Gdk::Pixbuf> LoadIcon(const std::string& name, int size);

// Read off the main thread: the default task's state and the transfer in progress.
TaskSnapshot ReadTaskSnapshot();
bool ReadOffline();

// Runs a dialog whose submitting button answers RESPONSE_APPLY and does its work itself: the
// dialog stays until it is answered otherwise (done, cancelled, closed).
int RunDialog(Gtk::Dialog& dialog);

// A message with a "Close" button. It does not wait: a nested loop started from a click would
// hold whoever made the click (an assistive tool among them) until the message is closed.
void ShowMessage(Gtk::Window* parent, const std::string& title, const std::string& text);
// A question with "Confirm" and "Cancel"; `then` runs on "Confirm" while `alive` lives.
void Confirm(Gtk::Window* parent, const std::string& text, std::weak_ptr<void> alive,
             std::function<void()> then);
// Shows a dialog made with new and deletes it once answered; `answered` gets the answer (never
// RESPONSE_APPLY, which the dialog's own submitting button gives) while `alive` lives.
void ShowDialog(Gtk::Dialog* dialog, std::weak_ptr<void> alive, std::function<void(int)> answered);

// Windows share this: a token that dies with the window, so that results of the core's calls
// that arrive after it closed are dropped.
class Lifetime {
public:
    std::weak_ptr<void> Watch() const { return token_; }

private:
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

class StatusWindow : public Gtk::Window {
public:
    explicit StatusWindow(DesktopActions& actions);
    ~StatusWindow() override { timer_.disconnect(); }
    void Refresh();

private:
    void ShowTask(const TaskSnapshot& snapshot);
    void ShowQuota(uint64_t total, uint64_t used);
    void ScheduleTask(unsigned ms);
    bool on_focus_out_event(GdkEventFocus* event) override;
    bool on_focus_in_event(GdkEventFocus* event) override;

    DesktopActions& actions_;
    Lifetime life_;
    Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 6};
    Gtk::Label title_, status_, transfer_, quota_, version_;
    Gtk::ProgressBar bar_, transferBar_, quotaBar_;
    Gtk::Button syncButton_;
    Gtk::Grid commands_;
    Gtk::Button openDrive_, webSettings_, preferences_, taskManager_, attach_, offline_, signOut_,
        exit_;
    Gtk::CheckButton forceOffline_;
    SyncButton shownButton_ = SyncButton::kNone;
    sigc::connection timer_;
    bool hadFocus_ = false;
};

class SignInDialog : public Gtk::Dialog {
public:
    // `accessPoint`, `user`: what to fill in first (stored or given).
    SignInDialog(const std::string& accessPoint, const std::string& user,
                 const std::string& builtInAccessPoint);
    bool Succeeded() const { return succeeded_; }
    std::string UserName() const { return user_; }

private:
    void StartFirstStep();
    void StartSecondStep();
    void OnSignIn();
    void OnSingleSignOn();
    void Finished(unsigned result);
    void Busy(bool busy);

    Lifetime life_;
    std::string builtIn_, user_, ssoLink_, webAccessPoint_;
    bool secondStep_ = false;
    bool succeeded_ = false;
    Gtk::Grid grid_;
    Gtk::Label explain_, accessLabel_, userLabel_, passwordLabel_, codeLabel_, codeHint_, status_,
        version_;
    Gtk::Entry accessPoint_, userName_, password_, code_;
    Gtk::CheckButton autoSignIn_;
    Gtk::Spinner spinner_;
    Gtk::Button* signIn_ = nullptr;
    Gtk::Button* cancel_ = nullptr;
    Gtk::Button help_, sso_;
};

class TaskManagerWindow : public Gtk::Window {
public:
    explicit TaskManagerWindow(DesktopActions& actions);
    void Reload();

private:
    struct Row {
        unsigned long id;
        unsigned state;
        std::string name, para;
    };
    struct Listing {
        bool ok = false;
        unsigned state = 0;
        unsigned long failed = 0;
        std::vector<Row> rows;
    };
    void Show(const Listing& listing);
    void OnDelete();
    void OnCancelAll();
    void OnPause();
    void OnStart();

    DesktopActions& actions_;
    Lifetime life_;
    Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 4};
    Gtk::Box tools_{Gtk::ORIENTATION_HORIZONTAL, 4};
    Gtk::Button pause_, start_, refresh_, delete_, cancelAll_, close_;
    Gtk::ToggleButton failedOnly_;
    Gtk::Label summary_;
    Gtk::ScrolledWindow scroll_;
    Gtk::TreeView table_;
    struct Columns : Gtk::TreeModelColumnRecord {
        Columns() { add(id), add(status), add(name), add(para); }
        Gtk::TreeModelColumn<Glib::ustring> id, status, name, para;
    } columns_;
    Glib::RefPtr<Gtk::ListStore> store_;
    unsigned state_ = 0;
};

class SyncStatusWindow : public Gtk::Window {
public:
    explicit SyncStatusWindow(DesktopActions& actions);
    ~SyncStatusWindow() override { timer_.disconnect(); }
    void Start();

private:
    void Check();
    void Show(const SyncWindowView& view);

    DesktopActions& actions_;
    Lifetime life_;
    Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 4};
    Gtk::Label status_, transfer_;
    Gtk::ProgressBar bar_;
    Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 4};
    Gtk::Button pause_, start_, tasks_, close_;
    bool closed_ = false;
    sigc::connection timer_;
};

class SettingsWindow : public Gtk::Window {
public:
    explicit SettingsWindow(DesktopActions& actions);

private:
    DesktopActions& actions_;
    Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 6};
    Gtk::CheckButton noChangeMsg_, noFileManagerOptions_, autoStart_, previews_, noSyncProgress_;
    Gtk::Button online_, close_;
};

class AttachManagerWindow : public Gtk::Window {
public:
    explicit AttachManagerWindow(DesktopActions& actions);
    void Reload();

private:
    void OnDetach();
    void OnAttach();

    DesktopActions& actions_;
    Lifetime life_;
    Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 4};
    Gtk::Box tools_{Gtk::ORIENTATION_HORIZONTAL, 4};
    Gtk::Button attach_, detach_, close_;
    Gtk::TreeView table_;
    struct Columns : Gtk::TreeModelColumnRecord {
        Columns() { add(name), add(location); }
        Gtk::TreeModelColumn<Glib::ustring> name, location;
    } columns_;
    Glib::RefPtr<Gtk::ListStore> store_;
};

class OfflineManagerWindow : public Gtk::Window {
public:
    explicit OfflineManagerWindow(DesktopActions& actions);
    void Reload();

private:
    void OnDisable();
    void OnAdd();

    DesktopActions& actions_;
    Lifetime life_;
    Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 4};
    Gtk::Box tools_{Gtk::ORIENTATION_HORIZONTAL, 4};
    Gtk::Button add_, disable_, close_;
    Gtk::TreeView table_;
    struct Columns : Gtk::TreeModelColumnRecord {
        Columns() { add(location); }
        Gtk::TreeModelColumn<Glib::ustring> location;
    } columns_;
    Glib::RefPtr<Gtk::ListStore> store_;
};

// A message that closes itself after ten seconds, counting down.
class AlertWindow : public Gtk::Window {
public:
    AlertWindow(const std::string& title, const std::string& text);

private:
    bool Tick();
    Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 6};
    Gtk::Label text_, countdown_;
    Gtk::Button close_;
    int left_;
};

// Runs the desktop application until the session ends; the process's exit status.
struct DesktopOptions;
int RunDesktopApp(const DesktopOptions& options);
