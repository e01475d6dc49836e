#pragma once
// The task manager's texts: a sub-task's state and the pause/resume item.
#include <string>

// 0 "Pending", 1 "Running", 3 and 8 "Failed", any other "Unknown".
std::string SubTaskStateText(unsigned state);

struct PauseItem {
    std::string label;
    std::string icon;
    bool resumes = false;  // a click starts the paused task
};
// The default task's state decides: paused (2) offers "Resume", any other "Pause".
PauseItem PauseItemFor(unsigned defaultTaskState);
