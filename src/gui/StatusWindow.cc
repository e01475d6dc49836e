// The status window: sync state, quota and the client's commands.
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/VantAlert.h"
#include "gui/Desktop.h"
#include "gui/MainThread.h"
#include "gui/view/UiText.h"

namespace {
constexpr unsigned kBusyRefreshMs = 1000;
constexpr unsigned kIdleRefreshMs = 5000;
constexpr int kLogoSize = 48;
constexpr double kPerCent = 100.0;

struct StatusRead {
    TaskSnapshot task;
    unsigned long long quota = 0, used = 0;
};
}  // namespace

StatusWindow::StatusWindow(DesktopActions& actions) : actions_(actions) {
    set_title(ProductName());
    set_resizable(false);
    set_position(Gtk::WIN_POS_CENTER);
    set_icon(LoadIcon("vantrell", kLogoSize));
    box_.set_border_width(12);
    title_.set_markup("<b>" + Glib::Markup::escape_text(ProductName()) + "</b>");
    box_.pack_start(title_, Gtk::PACK_SHRINK);
    status_.set_xalign(0);
    NameForAccess(status_, "Sync status");
    NameForAccess(transfer_, "Transfer");
    NameForAccess(quota_, "Quota");
    box_.pack_start(status_, Gtk::PACK_SHRINK);
    Gtk::Box* syncRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    syncRow->pack_start(bar_, Gtk::PACK_EXPAND_WIDGET);
    syncRow->pack_start(syncButton_, Gtk::PACK_SHRINK);
    bar_.set_valign(Gtk::ALIGN_CENTER);
    box_.pack_start(*syncRow, Gtk::PACK_SHRINK);
    transfer_.set_xalign(0);
    transfer_.set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
    box_.pack_start(transfer_, Gtk::PACK_SHRINK);
    box_.pack_start(transferBar_, Gtk::PACK_SHRINK);
    quota_.set_xalign(0);
    box_.pack_start(quota_, Gtk::PACK_SHRINK);
    box_.pack_start(quotaBar_, Gtk::PACK_SHRINK);

    const std::string product = ProductName();
    openDrive_.set_label(UiText(-1, "Open Drive"));
    openDrive_.set_tooltip_text(UiFormat(13, "Open %s", product.c_str()));
    webSettings_.set_label(UiText(-1, "Settings"));
    webSettings_.set_tooltip_text(UiText(12, "Settings"));
    preferences_.set_label(UiText(-1, "Preferences"));
    taskManager_.set_label(UiText(-1, "Task Manager"));
    taskManager_.set_tooltip_text(UiText(10, "Task Manager"));
    attach_.set_label(UiText(-1, "Attach"));
    attach_.set_tooltip_text(UiText(9, "Attach"));
    offline_.set_label(UiText(-1, "Offline Folders"));
    offline_.set_tooltip_text(UiText(11, "Offline Folders"));
    forceOffline_.set_label(UiText(-1, "Force offline"));
    signOut_.set_label(UiText(-1, "Sign Out"));
    signOut_.set_tooltip_text(UiFormat(-1, "Sign out %s", actions_.UserName().c_str()));
    exit_.set_label(UiText(-1, "Exit"));
    exit_.set_tooltip_text(UiText(14, "Exit"));
    commands_.set_row_spacing(4);
    commands_.set_column_spacing(4);
    commands_.set_column_homogeneous(true);
    Gtk::Widget* cells[] = {&openDrive_, &taskManager_, &attach_,  &offline_,
                            &webSettings_, &preferences_, &signOut_, &exit_};
    // Fills a grid of four columns: entry i goes to column i % 4 and row i / 4. The first four
    // commands form the top row, and preferences_ at index 5 lands in column 1 of row 1.
    for (int i = 0; i < 8; ++i) commands_.attach(*cells[i], i % 4, i / 4);
    box_.pack_start(commands_, Gtk::PACK_SHRINK);
    box_.pack_start(forceOffline_, Gtk::PACK_SHRINK);
    version_.set_text(VersionText());
    version_.set_xalign(1);
    box_.pack_start(version_, Gtk::PACK_SHRINK);
    add(box_);

    // These two settings are applied before the signal handlers below are connected. Setting the
    // check box from the stored flag therefore does not run the toggle handler, which would write
    // the flag back, possibly hide the window and start a refresh.
    if (VTSettings_GetBoolean("DisableClientAttach", FALSE)) attach_.set_sensitive(false);
    forceOffline_.set_active(WOSTraceCounterGet(VT_FLAG_OFFLINE_FORCED) != 0);

    openDrive_.signal_clicked().connect([this] {
        actions_.OpenDrive();
        hide();
    });
    webSettings_.signal_clicked().connect([this] { OpenDeviceDashboard(actions_); });
    preferences_.signal_clicked().connect([this] { actions_.OpenSettingsWindow(); });
    taskManager_.signal_clicked().connect([this] { actions_.OpenTaskManager(); });
    attach_.signal_clicked().connect([this] { actions_.OpenAttachManager(); });
    offline_.signal_clicked().connect([this] { actions_.OpenOfflineManager(); });
    signOut_.signal_clicked().connect([this] { actions_.SignOut(); });
    exit_.signal_clicked().connect([this] { actions_.Exit(); });
    // Writes the forced-offline flag straight from the check box state. When a panel is present it
    // then hides the window as other commands do, and refreshes so the status line shows the new
    // mode.
    forceOffline_.signal_toggled().connect([this] {
        const bool on = forceOffline_.get_active();
        WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, on ? 1 : 0);
        VantAlertPrintf(on ? "force offline" : "online");
        if (actions_.HavePanel()) hide();
        Refresh();
    });
    syncButton_.signal_clicked().connect([this] {
        // The button kind is copied on the main thread at click time, so the worker acts on what
        // the user saw even if a Refresh changes shownButton_ meanwhile. kPause pauses, while
        // kStart and kSync both start the default task.
        const SyncButton button = shownButton_;
        RunOffMainVoid(
            life_.Watch(),
            [button] {
                if (button == SyncButton::kPause) {
                    VTTS_PauseDefaultTask();
                } else {
                    VTTS_StartDefaultTask();
                }
            },
            [this] { Refresh(); });
    });
    // show_all also makes the transfer label and bar visible, so they are hidden again until
    // ShowTask finds a transfer to report.
    show_all();
    transfer_.hide();
    transferBar_.hide();
    Refresh();
}

void StatusWindow::Refresh() {
    // The task snapshot and the quota are read off the main thread. The second lambda then updates
    // the widgets on the main thread, with life_.Watch() handed along to both.
    RunOffMain<StatusRead>(
        life_.Watch(),
        [] {
            StatusRead read;
            read.task = ReadTaskSnapshot();
            VTFileSys_GetQuota(&read.quota, &read.used);
            return read;
        },
        [this](StatusRead read) {
            ShowTask(read.task);
            ShowQuota(read.quota, read.used);
            // Polls every second while the snapshot has a state and a nonzero total, otherwise
            // every five seconds.
            ScheduleTask(read.task.haveState && read.task.total != 0 ? kBusyRefreshMs
                                                                      : kIdleRefreshMs);
        });
}

void StatusWindow::ShowTask(const TaskSnapshot& snapshot) {
    const StatusLines lines = BuildStatusLines(snapshot);
    status_.set_text(lines.text);
    bar_.set_visible(lines.showBar);
    // Percent values are on a 0 to 100 scale and the bar takes a fraction, so 40 becomes 0.4.
    bar_.set_fraction(lines.percent / kPerCent);
    transfer_.set_visible(lines.showTransfer);
    transferBar_.set_visible(lines.showTransfer);
    transfer_.set_text(lines.transferText);
    transferBar_.set_fraction(lines.transferPercent / kPerCent);
    // Kept for the sync button's click handler, which picks pause or start from the button kind
    // shown here.
    shownButton_ = lines.button;
    syncButton_.set_visible(lines.button != SyncButton::kNone);
    switch (lines.button) {
        case SyncButton::kPause: syncButton_.set_label(UiText(33, "Pause")); break;
        case SyncButton::kStart: syncButton_.set_label(UiText(-1, "Start")); break;
        case SyncButton::kSync: syncButton_.set_label(UiText(-1, "Sync")); break;
        case SyncButton::kNone: break;
    }
}

void StatusWindow::ShowQuota(uint64_t total, uint64_t used) {
    const QuotaLine line = BuildQuotaLine(total, used);
    quota_.set_text(line.text);
    quotaBar_.set_visible(line.showBar);
    quotaBar_.set_fraction(line.percent / kPerCent);
}

void StatusWindow::ScheduleTask(unsigned ms) {
    // Dropping the old timer first keeps at most one refresh pending. While the window is hidden
    // nothing is rearmed, so polling stops until Refresh is called again.
    timer_.disconnect();
    if (!get_visible()) return;
    timer_ = Glib::signal_timeout().connect(
        [this] {
            Refresh();
            // Returning false makes the timeout fire once; the Refresh it starts schedules the
            // next one, so refreshes form a chain rather than a repeating timer.
            return false;
        },
        ms);
}

bool StatusWindow::on_focus_out_event(GdkEventFocus* event) {
    // Like a menu, the window goes when the user turns elsewhere; without a panel icon it is
    // the only way back in, so it stays.
    if (actions_.HavePanel() && hadFocus_) hide();
    return Gtk::Window::on_focus_out_event(event);
}

bool StatusWindow::on_focus_in_event(GdkEventFocus* event) {
    // Until the window has had focus once, a focus-out does not hide it.
    hadFocus_ = true;
    return Gtk::Window::on_focus_in_event(event);
}
