// The task manager: the default task's sub-tasks, with pause/resume, start, delete and cancel.
#include "core/scheduler/VTTS.h"
#include "gui/Desktop.h"
#include "gui/MainThread.h"
#include "gui/view/TaskView.h"
#include "gui/view/UiText.h"

namespace {
// Rows read for one listing; a longer queue shows its first rows and says how many there are.
constexpr unsigned long kMaxRows = 10000;
constexpr int kWidth = 640;
constexpr int kHeight = 360;
// Sub-task state values that the Show Failed filter keeps.
constexpr unsigned kSubTaskFailed = 3;
constexpr unsigned kSubTaskParked = 8;
}  // namespace

TaskManagerWindow::TaskManagerWindow(DesktopActions& actions) : actions_(actions) {
    set_title(UiText(62, "Task Manager"));
    set_default_size(kWidth, kHeight);
    set_icon(LoadIcon("vantrell", 48));
    box_.set_border_width(8);
    pause_.set_label(UiText(33, "Pause"));
    start_.set_label(UiText(-1, "Start Now"));
    failedOnly_.set_label(UiText(-1, "Show Failed"));
    refresh_.set_label(UiText(-1, "Refresh"));
    delete_.set_label(UiText(-1, "Delete"));
    cancelAll_.set_label(UiText(-1, "Cancel All"));
    close_.set_label(UiText(-1, "Close"));
    for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{
             &pause_, &start_, &failedOnly_, &refresh_, &delete_, &cancelAll_}) {
        tools_.pack_start(*w, Gtk::PACK_SHRINK);
    }
    tools_.pack_end(close_, Gtk::PACK_SHRINK);
    box_.pack_start(tools_, Gtk::PACK_SHRINK);
    store_ = Gtk::ListStore::create(columns_);
    table_.set_model(store_);
    table_.append_column(UiText(61, "Id"), columns_.id);
    table_.append_column(UiText(60, "Status"), columns_.status);
    table_.append_column(UiText(34, "Task Name"), columns_.name);
    table_.append_column(UiText(35, "Parameter"), columns_.para);
    scroll_.add(table_);
    box_.pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
    summary_.set_xalign(0);
    box_.pack_start(summary_, Gtk::PACK_SHRINK);
    add(box_);

    pause_.signal_clicked().connect(sigc::mem_fun(*this, &TaskManagerWindow::OnPause));
    start_.signal_clicked().connect(sigc::mem_fun(*this, &TaskManagerWindow::OnStart));
    refresh_.signal_clicked().connect(sigc::mem_fun(*this, &TaskManagerWindow::Reload));
    // Toggling the filter re-reads the whole listing through Reload instead of filtering the rows
    // already in the store.
    failedOnly_.signal_toggled().connect(sigc::mem_fun(*this, &TaskManagerWindow::Reload));
    delete_.signal_clicked().connect(sigc::mem_fun(*this, &TaskManagerWindow::OnDelete));
    cancelAll_.signal_clicked().connect(sigc::mem_fun(*this, &TaskManagerWindow::OnCancelAll));
    close_.signal_clicked().connect([this] { hide(); });
    Reload();
}

void TaskManagerWindow::Reload() {
    // All scheduler calls run off the main thread, and the resulting Listing is handed to Show on
    // the main thread.
    RunOffMain<Listing>(
        life_.Watch(),
        [] {
            Listing listing;
            DWORD state = 0, ignored = 0, total = 0, pending = 0, running = 0, failed = 0,
                  done = 0;
            listing.ok = VTTS_GetDefaultTaskStateEx(&state, &ignored, &total, &pending, &running,
                                                    &failed, &done) != 0;
            listing.state = state;
            listing.failed = failed;
            char name[VTTS_TEXT_BUFFER_SIZE];
            char para[VTTS_TEXT_BUFFER_SIZE];
            // Rows are read by position from 0 up to the smaller of total and kMaxRows, and only
            // when the state call succeeded. The first failing VTTS_GetSubTask ends the loop, so
            // rows holds only those read so far.
            for (DWORD position = 0; listing.ok && position < total && position < kMaxRows;
                 ++position) {
                DWORD index = 0, rowState = 0;
                // Clearing both buffers before each call means a row the call leaves unfilled
                // shows empty text instead of the previous row's.
                name[0] = para[0] = '\0';
                if (!VTTS_GetSubTask(position, &index, &rowState, name, para)) break;
                listing.rows.push_back({index, rowState, name, para});
            }
            return listing;
        },
        [this](Listing listing) { Show(listing); });
}

void TaskManagerWindow::Show(const Listing& listing) {
    // Stored for OnPause, which chooses between pausing and resuming from the last listing's
    // state.
    state_ = listing.state;
    const PauseItem item = PauseItemFor(listing.state);
    pause_.set_label(item.label);
    failedOnly_.set_sensitive(listing.failed != 0);
    // The filter applies only while there are failed sub-tasks. With none, the check box is
    // disabled and every row shows even if it is still ticked.
    const bool onlyFailed = failedOnly_.get_active() && listing.failed != 0;
    store_->clear();
    size_t shown = 0;
    for (const Row& row : listing.rows) {
        // With the filter on, only rows in state kSubTaskFailed or kSubTaskParked are added.
        if (onlyFailed && row.state != kSubTaskFailed && row.state != kSubTaskParked) continue;
        Gtk::TreeModel::Row cells = *store_->append();
        cells[columns_.id] = UiFormat(-1, "%ld", static_cast<long>(row.id));
        cells[columns_.status] = SubTaskStateText(row.state);
        cells[columns_.name] = ValidUtf8(row.name);
        cells[columns_.para] = ValidUtf8(row.para);
        ++shown;
    }
    // The count is of rows added after filtering, so with the filter on it can be below the number
    // of rows read.
    summary_.set_text(listing.ok ? UiFormat(-1, "%lu tasks", static_cast<unsigned long>(shown))
                                 : UiText(24, "Failed to get sync status"));
}

void TaskManagerWindow::OnDelete() {
    Gtk::TreeModel::iterator selected = table_.get_selection()->get_selected();
    if (!selected) {
        ShowMessage(this, UiText(-1, "No Selected Task"),
                    UiText(-1, "Please select the task you want to delete"));
        return;
    }
    // The sub-task index is recovered by parsing the Id column's text, which Show wrote with %ld.
    const std::string id = Glib::ustring((*selected)[columns_.id]);
    const DWORD index = static_cast<DWORD>(std::stoul(id));
    Confirm(this, UiFormat(-1, "Confirm delete task with task id: %s", id.c_str()), life_.Watch(),
            [this, index] {
                RunOffMain<int>(
                    life_.Watch(), [index] { return VTTS_DeleteDefaultSubTask(index); },
                    [this](int deleted) {
                        if (!deleted) {
                            ShowMessage(this, UiText(54, "Error"), UiText(-1, "Failed to delete"));
                        }
                        // Reload runs whether or not the delete succeeded, so the table is re-read
                        // from the scheduler either way.
                        Reload();
                    });
            });
}

void TaskManagerWindow::OnCancelAll() {
    std::vector<DWORD> ids;
    // Ids come from the rows currently in the table, read on the main thread before confirming.
    // With Show Failed active, only the failed and parked rows are cancelled.
    for (const Gtk::TreeModel::Row& row : store_->children()) {
        ids.push_back(static_cast<DWORD>(std::stoul(Glib::ustring(row[columns_.id]).raw())));
    }
    Confirm(this, UiText(-1, "Confirm cancel all task(s)"), life_.Watch(), [this, ids] {
        RunOffMain<int>(
            life_.Watch(),
            [ids] {
                int failures = 0;
                // Every id is tried even after a failure. The number of failed deletes only
                // decides whether one error message appears.
                for (DWORD id : ids) failures += VTTS_DeleteDefaultSubTask(id) ? 0 : 1;
                return failures;
            },
            [this](int failures) {
                if (failures != 0) {
                    ShowMessage(this, UiText(54, "Error"), UiText(-1, "Failed to delete"));
                }
                Reload();
            });
    });
}

void TaskManagerWindow::OnPause() {
    // Decided from the state of the last listing, not a fresh read; the listing is reloaded after
    // the call either way.
    const bool resume = PauseItemFor(state_).resumes;
    RunOffMainVoid(
        life_.Watch(),
        [resume] {
            if (resume) {
                VTTS_StartDefaultTask();
            } else {
                VTTS_PauseDefaultTask();
            }
        },
        [this] { Reload(); });
}

void TaskManagerWindow::OnStart() {
    // Starts the default task off the main thread, then reloads so the new state and rows show.
    RunOffMainVoid(life_.Watch(), [] { VTTS_StartDefaultTask(); }, [this] { Reload(); });
}
