// The floating sync status window: shown near the top right corner while a transfer runs.
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "gui/Desktop.h"
#include "gui/MainThread.h"
#include "gui/view/UiText.h"

namespace {
constexpr int kRightInset = 10;
constexpr int kTopInset = 40;
constexpr int kWidth = 320;
constexpr double kPerCent = 100.0;
constexpr size_t kNameSize = 1024;
}  // namespace

SyncStatusWindow::SyncStatusWindow(DesktopActions& actions) : actions_(actions) {
    set_title(UiText(-1, "Sync Status"));
    set_keep_above(true);
    set_type_hint(Gdk::WINDOW_TYPE_HINT_UTILITY);
    set_default_size(kWidth, -1);
    box_.set_border_width(8);
    status_.set_xalign(0);
    transfer_.set_xalign(0);
    transfer_.set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
    box_.pack_start(status_, Gtk::PACK_SHRINK);
    box_.pack_start(bar_, Gtk::PACK_SHRINK);
    box_.pack_start(transfer_, Gtk::PACK_SHRINK);
    pause_.set_label(UiText(33, "Pause"));
    start_.set_label(UiText(-1, "Start"));
    tasks_.set_label(UiText(10, "Task Manager"));
    close_.set_label(UiText(-1, "Close"));
    for (Gtk::Button* b : {&pause_, &start_, &tasks_}) buttons_.pack_start(*b, Gtk::PACK_SHRINK);
    buttons_.pack_end(close_, Gtk::PACK_SHRINK);
    box_.pack_start(buttons_, Gtk::PACK_SHRINK);
    add(box_);
    // Only the contents are shown here. The window itself stays hidden until Show decides from a
    // check that it should appear.
    box_.show_all();
    pause_.signal_clicked().connect([this] {
        // The completion does nothing, so the new task state appears only at the next scheduled
        // Check.
        RunOffMainVoid(life_.Watch(), [] { VTTS_PauseDefaultTask(); }, [] {});
    });
    start_.signal_clicked().connect([this] {
        RunOffMainVoid(life_.Watch(), [] { VTTS_StartDefaultTask(); }, [] {});
    });
    tasks_.signal_clicked().connect([this] { actions_.OpenTaskManager(); });
    close_.signal_clicked().connect([this] {
        // Closed by the user: it stays away for the rest of the session.
        closed_ = true;
        timer_.disconnect();
        hide();
    });
}

void SyncStatusWindow::Start() {
    // Near the top right corner of the first screen's work area.
    Glib::RefPtr<Gdk::Display> display = Gdk::Display::get_default();
    if (display) {
        Glib::RefPtr<Gdk::Monitor> monitor = display->get_monitor(0);
        if (monitor) {
            Gdk::Rectangle area;
            monitor->get_workarea(area);
            // With a work area at (0, 0) sized 1920 by 1080, the window goes to x = 1920 - 320 -
            // 10 = 1590 and y = 40. Without a default display or a first monitor it is not moved.
            move(area.get_x() + area.get_width() - kWidth - kRightInset, area.get_y() + kTopInset);
        }
    }
    Check();
}

void SyncStatusWindow::Check() {
    SyncWindowInput input;
    input.closedByUser = closed_;
    input.noSyncProgress = VTSettings_GetBoolean("NoSyncProgress", FALSE);
    // closed_ is copied for the worker. Once the user has closed the window, the worker skips all
    // reads and returns the input as given.
    const bool closed = closed_;
    RunOffMain<SyncWindowInput>(
        life_.Watch(),
        [input, closed] {
            SyncWindowInput read = input;
            if (closed) return read;
            read.task = ReadTaskSnapshot();
            // The name buffer starts zeroed. The download fields are filled only when
            // VTFileSys_GetCurrentTaskStatus returns true, so haveDownload stays false otherwise.
            char name[kNameSize] = {0};
            unsigned long long done = 0, total = 0;
            if (VTFileSys_GetCurrentTaskStatus(name, &done, &total)) {
                read.haveDownload = true;
                read.downloadName = name;
                read.downloadDone = done;
                read.downloadTotal = total;
            }
            return read;
        },
        [this](SyncWindowInput read) {
            // Read again on the main thread, since the user may have closed the window while the
            // worker ran.
            read.closedByUser = closed_;
            Show(BuildSyncWindowView(read));
        });
}

void SyncStatusWindow::Show(const SyncWindowView& view) {
    status_.set_text(view.lines.text);
    bar_.set_fraction(view.lines.percent / kPerCent);
    transfer_.set_text(view.lines.transferText);
    transfer_.set_visible(view.lines.showTransfer);
    pause_.set_visible(view.lines.button == SyncButton::kPause);
    start_.set_visible(view.lines.button == SyncButton::kStart);
    if (view.visible) {
        show();
    } else {
        hide();
    }
    timer_.disconnect();
    // A zero interval ends polling. Otherwise a one-shot timeout starts the next Check, whose Show
    // schedules the one after, so checks form a chain.
    if (view.nextCheckMs == 0) return;
    timer_ = Glib::signal_timeout().connect(
        [this] {
            Check();
            return false;
        },
        view.nextCheckMs);
}
