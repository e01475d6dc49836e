/*
 * Runs the desktop client on the GTK main thread. DesktopApp signs in with the given or stored
 * login, falling back to SignInDialog, then runs the drive session on its own thread. When the
 * session reports the mount, it adds the panel indicator, file-manager actions and sync window.
 * Windows are made on demand and destroyed on the main loop after they hide. Until the session
 * starts, a signal thread turns SIGINT, SIGTERM and SIGHUP into Exit. After that, Exit only sets
 * stopRequested_, which the session polls, and the session's end quits the loop; RunDesktop may
 * re-exec after a sign-out.
 */
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/DidMount.h"
#include "drive/LoginInfo.h"
#include "drive/VantAlert.h"
#include "gui/Desktop.h"
#include "gui/DesktopRun.h"
#include "gui/MainThread.h"
#include "gui/view/FileManagerActions.h"
#include "gui/view/UiText.h"

#ifndef VT_ICON_SOURCE_DIR
#define VT_ICON_SOURCE_DIR ""
#endif

namespace {
constexpr const char* kDefaultProductName = "Vantrell Cloud";
constexpr const char* kApplicationId = "cloud.vantrell.Client";
constexpr const char* kPanelHost = "org.kde.StatusNotifierWatcher";
constexpr int kSignalPollMs = 200;
// 200 × 1,000,000 ns gives a 200 ms wait per sigtimedwait, so finished_ and sessionStarted_ are
// rechecked at least that often.
constexpr long kNsPerMs = 1000000;
constexpr unsigned kFirstIconMs = 1000;
constexpr int kDbusTimeoutMs = 2000;

// sigtimedwait only collects these signals while they are blocked, which DesktopBlockStopSignals
// does with the same set.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Whether a panel on the session bus shows StatusNotifierItems.
bool PanelHostPresent() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    // Asks the bus daemon whether the watcher name has an owner, waiting at most kDbusTimeoutMs.
    // On an error the reply is null and `owned` stays FALSE.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kPanelHost), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned != FALSE;
}

class DesktopApp;
// A capture-less alert sink cannot hold the app, so it reaches it through this pointer; RunDesktop
// sets it only around Run.
DesktopApp* gApp = nullptr;

class DesktopApp : public DesktopActions {
public:
    explicit DesktopApp(const DesktopOptions& options) : options_(options) {}

    int Run() {
        // NON_UNIQUE gives each launch its own instance instead of handing it to one already
        // running.
        app_ = Gtk::Application::create(kApplicationId, Gio::APPLICATION_NON_UNIQUE);
        app_->signal_startup().connect([this] {
            // hold keeps run() from returning while no window is shown (sign-in, before the
            // mount); only quit() ends the loop.
            app_->hold();
            Begin();
        });
        signals_ = std::thread([this] { WaitForStopSignals(); });
        app_->run();
        // Lets the signal thread leave within one poll step. Both threads are joined before the
        // indicator and libnotify are released.
        finished_ = true;
        signals_.join();
        if (session_.joinable()) session_.join();
        if (indicator_ != nullptr) g_object_unref(indicator_);
        if (notify_is_initted()) notify_uninit();
        return exitStatus_;
    }

    bool Restart() const { return restart_; }

    // DesktopActions
    void ToggleStatusWindow() override {
        // A visible status window is closed by destroying it; otherwise a fresh one is made.
        if (status_ && status_->get_visible()) {
            status_.reset();
            return;
        }
        status_ = std::make_unique<StatusWindow>(*this);
        status_->signal_hide().connect([this] {
            // The reset is posted rather than done inside the window's own hide handler.
            // Visibility is checked again because the window may have been shown in between.
            PostToMain([this] {
                if (status_ && !status_->get_visible()) status_.reset();
            });
        });
        status_->present();
    }
    void OpenTaskManager() override { Open(tasks_); }
    void OpenSettingsWindow() override { Open(settings_); }
    void OpenAttachManager() override { Open(attach_); }
    void OpenOfflineManager() override { Open(offline_); }
    void OpenDrive() override {
        if (!DriveOpenDetached("xdg-open", mountPoint_)) {
            ShowAlert(ProductName(), "Cannot open " + mountPoint_);
        }
    }
    void OpenPortalPage(const std::string& page) override {
        // The ticket is fetched off the main thread. The result comes back on the main loop only
        // while life_ lives.
        RunOffMain<std::string>(
            life_.Watch(),
            [page] {
                char* address = VTFileSys_GetTicket(page.c_str());
                std::string url = address != nullptr ? address : "";
                VTMem_Free(address);
                return url;
            },
            [this](std::string url) {
                // A null ticket gives an empty url and a generic alert. If xdg-open fails, the
                // alert shows the url itself.
                if (url.empty() || !DriveOpenDetached("xdg-open", url)) {
                    ShowAlert(ProductName(), url.empty() ? "Failed to open the page" : url);
                }
            });
    }
    void ShowAlert(const std::string& title, const std::string& text) override {
        // Falls back to an AlertWindow when libnotify is not initialised or the notification
        // cannot be shown.
        if (notify_is_initted()) {
            NotifyNotification* note = notify_notification_new(
                title.empty() ? ProductName().c_str() : title.c_str(), text.c_str(),
                (IconFolder() + "/vantrell.svg").c_str());
            const gboolean shown = notify_notification_show(note, nullptr);
            g_object_unref(note);
            if (shown) return;
        }
        // The window owns itself: it is deleted on the main loop once it hides, whether by its
        // button or by its countdown.
        auto* window = new AlertWindow(title.empty() ? ProductName() : title, text);
        window->signal_hide().connect([window] { PostToMain([window] { delete window; }); });
        window->show_all();
    }
    void SignOut() override {
        // The next start asks again; the user name and access point stay as the dialog's first
        // values.
        CleanOutLoginInfo();
        // RunDesktop reads this after Run returns and starts the program again.
        restart_ = true;
        Exit();
    }
    void Exit() override {
        // Hidden now (the click that asked may come from one of them); they go once hidden.
        for (Gtk::Window* window : std::initializer_list<Gtk::Window*>{
                 status_.get(), tasks_.get(), settings_.get(), attach_.get(), offline_.get(),
                 sync_.get()}) {
            if (window != nullptr) window->hide();
        }
        // Before the session exists, Exit cancels a running sign-in dialog so its nested loop
        // returns. AskSignIn then sees no success, sets exit status 1 and quits.
        if (!sessionStarted_) {
            if (signIn_ != nullptr) signIn_->response(Gtk::RESPONSE_CANCEL);
            app_->quit();
            return;
        }
        // The session unmounts the drive and hands the queued uploads over; the loop keeps
        // running meanwhile and ends when the session has.
        stopRequested_ = true;
    }
    std::string MountPoint() const override { return mountPoint_; }
    std::string UserName() const override { return user_; }
    bool HavePanel() const override { return havePanel_; }

private:
    // The hide handler captures a reference to the member pointer, which lives as long as the app.
    template <class W>
    void Open(std::unique_ptr<W>& window) {
        if (!window) {
            window = std::make_unique<W>(*this);
            window->signal_hide().connect([&window] {
                PostToMain([&window] {
                    if (window && !window->get_visible()) window.reset();
                });
            });
        }
        window->show_all();
        // show_all and then present also raise a window that is already open.
        window->present();
    }

    void WaitForStopSignals() {
        const sigset_t set = StopSignals();
        const timespec step = {0, kSignalPollMs * kNsPerMs};
        while (!finished_) {
            // Once the session runs it takes the signals on its own thread.
            if (sessionStarted_) return;
            if (sigtimedwait(&set, nullptr, &step) > 0) {
                // Exit touches GTK, so it is posted to the main loop rather than called from this
                // thread.
                PostToMain([this] { Exit(); });
            }
        }
    }

    void Begin() {
        // The strings are copied because the pointers are only valid during the call; the alert
        // itself is shown on the main loop.
        VantAlert_SetSink([](const char* title, const char* text) {
            const std::string t = title, x = text;
            PostToMain([t, x] {
                if (gApp != nullptr) gApp->ShowAlert(t, x);
            });
        });
        // notify_init comes before any ShowAlert, which checks notify_is_initted.
        notify_init(kDefaultProductName);
        const std::optional<StoredLogin> stored = ReadLoginInfo();
        std::string accessPoint = options_.accessPoint, user = options_.user;
        std::string password = options_.password, token = options_.token;
        // The stored login is used only when no access point is given. Its user and token then
        // replace the options', but a given password is kept.
        if (accessPoint.empty() && stored) {
            accessPoint = stored->accessPoint;
            user = stored->userName;
            token = stored->token;
        }
        // Sign-in is asked when the access point or user is empty, or when both password and token
        // are empty.
        if (accessPoint.empty() || user.empty() || (password.empty() && token.empty())) {
            AskSignIn(accessPoint, user);
            return;
        }
        RunOffMain<unsigned>(
            life_.Watch(),
            [accessPoint, user, password, token] {
                // An empty token means a password login; otherwise the token login runs. A nonzero
                // result means failure.
                return token.empty() ? VTFileSys_Login(accessPoint.c_str(), user.c_str(),
                                                       password.c_str())
                                     : VTFileSys_ASyncLoginByToken(accessPoint.c_str(),
                                                                   user.c_str(), token.c_str());
            },
            [this, accessPoint, user](unsigned rc) {
                if (rc != 0) {
                    TracePrintf(0, "[Login]stored sign-in failed: %x\n", rc);
                    // The dialog opens prefilled with the access point and user that failed.
                    AskSignIn(accessPoint, user);
                    return;
                }
                // The session's token is kept for the next start; never the password.
                char* given = VTFileSys_GetToken();
                const std::string fresh = given != nullptr ? given : "";
                VTMem_Free(given);
                // The password field is saved empty and only the fresh token is kept; an empty
                // token saves nothing.
                if (!fresh.empty()) SaveLoginInfo({accessPoint, user, std::string(), fresh});
                TracePrintf(0, "[Login]step8\n");
                SignedIn(accessPoint, user);
            });
    }

    void AskSignIn(const std::string& accessPoint, const std::string& user) {
        // The dialog lives on this stack frame. signIn_ points to it only while RunDialog's nested
        // loop runs, so Exit can cancel it.
        SignInDialog dialog(accessPoint, user, options_.builtInAccessPoint);
        signIn_ = &dialog;
        RunDialog(dialog);
        signIn_ = nullptr;
        TracePrintf(0, "[Login]step8\n");
        if (!dialog.Succeeded()) {
            TracePrintf(0, "[Login]step9\n");
            exitStatus_ = 1;
            app_->quit();
            return;
        }
        const std::optional<StoredLogin> stored = ReadLoginInfo();
        // The stored access point wins after the dialog. The dialog's user name is used unless it
        // is empty and a stored login exists.
        SignedIn(stored ? stored->accessPoint : accessPoint,
                 dialog.UserName().empty() && stored ? stored->userName : dialog.UserName());
    }

    void SignedIn(const std::string& accessPoint, const std::string& user) {
        user_ = user;
        DriveSessionArgs args;
        // sessionArgs may fill in anything, but the fields below always overwrite what it set.
        if (options_.sessionArgs) args = options_.sessionArgs(user, accessPoint);
        args.accessPoint = accessPoint;
        args.user = user;
        args.signedIn = true;
        args.storeLogin = false;
        args.mountPoint = options_.mountPoint;
        auto mounted = args.onMounted;
        // The caller's onMounted still runs first. The hook runs on the session thread, so Mounted
        // is posted to the main loop.
        args.onMounted = [this, mounted](const std::string& mountPoint) {
            if (mounted) mounted(mountPoint);
            PostToMain([this, mountPoint] { Mounted(mountPoint); });
        };
        auto stopping = args.onStopping;
        // CoreGate_Close comes before the caller's onStopping, so no window call reaches the core
        // once stopping begins.
        args.onStopping = [stopping] {
            // No window's call reaches the core once it goes away.
            CoreGate_Close();
            if (stopping) stopping();
        };
        args.stopRequested = [this] { return stopRequested_.load(); };
        // Set before the thread starts, so the signal thread stops waiting and Exit switches to
        // requesting a stop.
        sessionStarted_ = true;
        session_ = std::thread([this, args] {
            const int rc = RunDriveSession(args);
            // After sign-in this is the only path that quits the loop; the session's return code
            // becomes the exit status.
            PostToMain([this, rc] {
                exitStatus_ = rc;
                app_->quit();
            });
        });
        TracePrintf(0, "[Login]step9\n");
    }

    void Mounted(const std::string& mountPoint) {
        mountPoint_ = mountPoint;
        // An Exit that came before the mount leaves the drive without any panel, menu or windows.
        if (stopRequested_) return;
        CreatePanelIcon();
        ApplyFileManagerActions();
        // With the setting unset (default FALSE), the sync status window is shown.
        if (!VTSettings_GetBoolean("NoMacClientSyncStatus", FALSE)) {
            sync_ = std::make_unique<SyncStatusWindow>(*this);
            sync_->Start();
        }
        // Without a panel the status window is the way in.
        if (!havePanel_) ToggleStatusWindow();
    }

    void CreatePanelIcon() {
        // Decided here once, then kept current by the indicator's connection-changed signal below.
        havePanel_ = PanelHostPresent();
        // Without a panel host the indicator would fall back to the old tray protocol, which
        // nothing shows here either; the status window stands in.
        if (!havePanel_) return;
        // Icons are looked up by name inside IconFolder().
        indicator_ = app_indicator_new_with_path("vantrell", kIconNormal,
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 IconFolder().c_str());
        app_indicator_set_title(indicator_, ProductName().c_str());
        menu_ = std::make_unique<Gtk::Menu>();
        auto item = [this](const std::string& label, std::function<void()> action) {
            auto* entry = Gtk::manage(new Gtk::MenuItem(label));
            entry->signal_activate().connect(action);
            menu_->append(*entry);
        };
        item(ProductName() + "...", [this] { ToggleStatusWindow(); });
        item(UiFormat(13, "Open %s", ProductName().c_str()), [this] { OpenDrive(); });
        item(UiText(10, "Task Manager"), [this] { OpenTaskManager(); });
        item(UiText(14, "Exit"), [this] { Exit(); });
        menu_->show_all();
        app_indicator_set_menu(indicator_, menu_->gobj());
        app_indicator_set_secondary_activate_target(indicator_, nullptr);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        g_signal_connect(indicator_, "connection-changed",
                         G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                             static_cast<DesktopApp*>(self)->havePanel_ = connected != FALSE;
                         }),
                         this);
        ShowIcon(ReadOffline() ? kIconOffline : kIconNormal);
        // The first check runs after kFirstIconMs. Each OnIconTimer reschedules itself with
        // step.nextMs until stopRequested_ is set.
        Glib::signal_timeout().connect_once([this] { OnIconTimer(); }, kFirstIconMs);
    }

    void ShowIcon(const std::string& name) {
        // Unchanged icons are skipped, so a timer tick that keeps the same state calls nothing.
        if (indicator_ == nullptr || name == shownIcon_) return;
        shownIcon_ = name;
        app_indicator_set_icon_full(indicator_, name.c_str(), name.c_str());
    }

    // The icon follows the state; the reads are of values the core keeps in memory.
    void OnIconTimer() {
        if (stopRequested_) return;
        IconInput input;
        input.offline = ReadOffline();
        DWORD state = 0, ignored = 0, total = 0, left = 0, a = 0, b = 0, c = 0;
        // Only the state is used; the other outputs only satisfy the call's signature.
        input.haveState = VTTS_GetDefaultTaskState(&state, &ignored, &total, &left, &a, &b, &c);
        input.state = state;
        const IconStep step = icon_.Next(input);
        ShowIcon(step.icon);
        Glib::signal_timeout().connect_once([this] { OnIconTimer(); }, step.nextMs);
    }

    DesktopOptions options_;
    Glib::RefPtr<Gtk::Application> app_;
    Lifetime life_;
    std::thread session_, signals_;
    // Atomic because the signal and session threads read them while the main thread writes them.
    std::atomic<bool> sessionStarted_{false}, stopRequested_{false}, finished_{false};
    bool restart_ = false;
    int exitStatus_ = 0;
    std::string user_, mountPoint_;
    AppIndicator* indicator_ = nullptr;
    std::unique_ptr<Gtk::Menu> menu_;
    SignInDialog* signIn_ = nullptr;  // while it runs  // made once GTK runs
    bool havePanel_ = false;
    std::string shownIcon_;
    IconAnimator icon_;
    std::unique_ptr<StatusWindow> status_;
    std::unique_ptr<TaskManagerWindow> tasks_;
    std::unique_ptr<SettingsWindow> settings_;
    std::unique_ptr<AttachManagerWindow> attach_;
    std::unique_ptr<OfflineManagerWindow> offline_;
    std::unique_ptr<SyncStatusWindow> sync_;
};
}  // namespace

void ApplyFileManagerActions() {
    // The default is TRUE, so the actions are removed unless the setting is explicitly false.
    if (VTSettings_GetBoolean("NoFinderOpt", TRUE)) {
        RemoveFileManagerActions();
        return;
    }
    char exe[VT_HOME_PATH_SIZE];
    // readlink does not terminate the buffer, so n is used as the length. A failure (n ≤ 0)
    // installs nothing.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) InstallFileManagerActions(std::string(exe, static_cast<size_t>(n)));
}

void NameForAccess(Gtk::Widget& widget, const std::string& name) {
    Glib::RefPtr<Atk::Object> accessible = widget.get_accessible();
    if (accessible) accessible->set_name(name);
}

void OpenDeviceDashboard(DesktopActions& actions) {
    char* id = VTSettings_GetString("DropFolderLocalId");
    const std::string local = id != nullptr ? id : "";
    VTMem_Free(id);
    // The local id is appended as it is and is empty when the setting is unset.
    actions.OpenPortalPage("/management/DeviceDashboard.aspx?p=1&id=" + local);
}

std::string ProductName() {
    char* brand = VTSettings_GetString("BrandingProductName");
    const std::string name = brand != nullptr && brand[0] != '\0' ? brand : kDefaultProductName;
    VTMem_Free(brand);
    return ValidUtf8(name);
}

std::string VersionText() {
    return UiFormat(-1, "Version %s", VT_CLIENT_VERSION);
}

std::string IconFolder() {
    // Installed beside the program ("bin/../share/vantrell/icons"), else the source tree's.
    char exe[VT_HOME_PATH_SIZE];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<size_t>(n));
        // Drops the last path part, e.g. /opt/v/bin/vantrell → /opt/v/bin, then
        // /opt/v/bin/../share/vantrell/icons.
        dir = dir.substr(0, dir.rfind('/'));
        const std::string installed = dir + "/../share/vantrell/icons";
        if (access((installed + "/vantrell.svg").c_str(), R_OK) == 0) return installed;
    }
    // A compile-time path, which is empty when VT_ICON_SOURCE_DIR was not defined.
    return VT_ICON_SOURCE_DIR;
}

Glib::RefPtr<Gdk::Pixbuf> LoadIcon(const std::string& name, int size) {
    try {
        // A missing or unreadable file throws; callers get an empty RefPtr and must check it.
        return Gdk::Pixbuf::create_from_file(IconFolder() + "/" + name + ".svg", size, size);
    } catch (const Glib::Error&) {
        return {};
    }
}

bool ReadOffline() {
    // Either counter being nonzero, whether detected or forced, counts as offline.
    return WOSTraceCounterGet(VT_FLAG_OFFLINE) != 0 ||
           WOSTraceCounterGet(VT_FLAG_OFFLINE_FORCED) != 0;
}

TaskSnapshot ReadTaskSnapshot() {
    TaskSnapshot s;
    s.offline = ReadOffline();
    DWORD state = 0, ignored = 0, total = 0, left = 0, a = 0, b = 0, c = 0;
    s.haveState = VTTS_GetDefaultTaskState(&state, &ignored, &total, &left, &a, &b, &c) != 0;
    s.state = state;
    s.total = total;
    s.remaining = left;
    char name[VTTS_TEXT_BUFFER_SIZE] = {0};
    uint64_t size = 0, done = 0;
    // haveTransfer stays false when no task is running, and the transfer fields keep their
    // defaults.
    if (VTTS_GetCurrentRunningTask(name, &size, &done)) {
        s.haveTransfer = true;
        s.transferName = name;
        s.transferSize = size;
        s.transferDone = done;
    }
    return s;
}

int RunDialog(Gtk::Dialog& dialog) {
    int answer;
    do {
        // RESPONSE_APPLY means the dialog did its own work and stays open; any other answer ends
        // the loop.
        answer = dialog.run();
    } while (answer == Gtk::RESPONSE_APPLY);
    return answer;
}

void ShowDialog(Gtk::Dialog* dialog, std::weak_ptr<void> alive,
                std::function<void(int)> answered) {
    // Does not block. APPLY is ignored; any other answer hides the dialog and reports it if
    // `alive` has not expired. The delete is posted because the dialog cannot be freed inside its
    // own response handler.
    dialog->signal_response().connect([dialog, alive, answered](int answer) {
        if (answer == Gtk::RESPONSE_APPLY) return;
        dialog->hide();
        if (!alive.expired() && answered) answered(answer);
        PostToMain([dialog] { delete dialog; });
    });
    dialog->show();
}

void ShowMessage(Gtk::Window* parent, const std::string& title, const std::string& text) {
    // The title leads in bold, the text follows, as a desktop alert shows them.
    auto* dialog = new Gtk::MessageDialog(title, false, Gtk::MESSAGE_INFO, Gtk::BUTTONS_NONE, true);
    if (parent != nullptr) dialog->set_transient_for(*parent);
    dialog->set_title(title);
    dialog->set_secondary_text(text);
    dialog->add_button(UiText(-1, "Close"), Gtk::RESPONSE_CLOSE);
    // Nothing waits for the answer; the dialog just deletes itself once closed.
    ShowDialog(dialog, {}, nullptr);
}

void Confirm(Gtk::Window* parent, const std::string& text, std::weak_ptr<void> alive,
             std::function<void()> then) {
    auto* dialog =
        new Gtk::MessageDialog(text, false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE, true);
    if (parent != nullptr) dialog->set_transient_for(*parent);
    dialog->set_title(ProductName());
    dialog->add_button(UiText(52, "Cancel"), Gtk::RESPONSE_CANCEL);
    dialog->add_button(UiText(51, "Confirm"), Gtk::RESPONSE_OK);
    // Only Confirm runs `then`; Cancel or closing the dialog does nothing.
    ShowDialog(dialog, alive, [then](int answer) {
        if (answer == Gtk::RESPONSE_OK && then) then();
    });
}

AlertWindow::AlertWindow(const std::string& title, const std::string& text)
    : close_(UiText(-1, "Close")), left_(10) {
    set_title(title);
    set_keep_above(true);
    set_position(Gtk::WIN_POS_MOUSE);
    set_opacity(0.9);
    text_.set_text(text);
    text_.set_line_wrap(true);
    text_.set_max_width_chars(50);
    box_.set_border_width(12);
    box_.pack_start(text_);
    box_.pack_start(countdown_);
    box_.pack_start(close_, Gtk::PACK_SHRINK);
    add(box_);
    close_.signal_clicked().connect([this] { hide(); });
    // The first Tick shows 10 at once. Ticks at 1 s to 9 s show 9 down to 1, and the tick at 10 s
    // hides the window. Returning false there stops the timer.
    Tick();
    Glib::signal_timeout().connect(sigc::mem_fun(*this, &AlertWindow::Tick), 1000);
}

bool AlertWindow::Tick() {
    if (left_ == 0) {
        hide();
        return false;
    }
    countdown_.set_text(UiFormat(-1, "Window will close in (%d) seconds", left_));
    --left_;
    return true;
}

namespace {
// Marks every descriptor above standard error close-on-exec.
void CloseOnExecAll() {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return;
    const int own = dirfd(fds);
    while (const dirent* entry = readdir(fds)) {
        // "." and ".." give 0 from atoi and are skipped with the standard descriptors.
        const int fd = atoi(entry->d_name);
        // The directory's own descriptor is skipped; closedir closes it.
        if (fd <= STDERR_FILENO || fd == own) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(fds);
}
}  // namespace

bool WantDesktop(bool headlessAsked) {
    return !headlessAsked && HaveDesktopSession();
}

void DesktopBlockStopSignals() {
    const sigset_t set = StopSignals();
    // The mask applies to the calling thread and is inherited by threads it creates later, so this
    // is called before they start.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunDesktop(const DesktopOptions& options) {
    DesktopApp app(options);
    gApp = &app;
    const int status = app.Run();
    gApp = nullptr;
    // Clears the sink, which reached the app through gApp, so later alerts take VantAlert's own
    // route.
    VantAlert_SetSink(nullptr);
    // Only a sign-out with a restart command line starts the program again.
    if (app.Restart() && !options.restartArgv.empty()) {
        // Nothing of this process may live on in the next one: a bus connection kept open
        // there would be answered by no one, and the desktop's services would wait on it.
        CloseOnExecAll();
        std::vector<char*> argv;
        // execv takes non-const pointers; the strings in options outlive the call.
        for (const std::string& arg : options.restartArgv) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // execv only returns on failure; the process then ends with status 1.
        execv("/proc/self/exe", argv.data());
        fprintf(stderr, "vantrell: cannot start again after the sign-out: %s\n", strerror(errno));
        return 1;
    }
    return status;
}
