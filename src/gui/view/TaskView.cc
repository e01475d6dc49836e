/*
 * Maps sub-task and default-task state numbers to the task manager's labels and icons, using the
 * service's strings with English fallbacks.
 */
#include "gui/view/TaskView.h"

#include "gui/view/StatusView.h"
#include "gui/view/UiText.h"

namespace {
constexpr unsigned kSubTaskPending = 0;
constexpr unsigned kSubTaskRunning = 1;
constexpr unsigned kSubTaskFailed = 3;
constexpr unsigned kSubTaskParked = 8;
}  // namespace

std::string SubTaskStateText(unsigned state) {
    switch (state) {
        case kSubTaskPending: return UiText(64, "Pending");
        case kSubTaskRunning: return UiText(65, "Running");
        case kSubTaskFailed:
        case kSubTaskParked: return UiText(66, "Failed");
        default: return UiText(-1, "Unknown");
    }
}

PauseItem PauseItemFor(unsigned defaultTaskState) {
    // Only the paused state offers resuming; running, failed and scheduled all get Pause.
    if (defaultTaskState == kTaskPaused) return {UiText(63, "Resume"), "task-starting", true};
    return {UiText(33, "Pause"), "paused", false};
}
