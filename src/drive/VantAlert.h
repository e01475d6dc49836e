#pragma once
// Messages for the user: a desktop notification when a session bus exists, standard error when
// the client runs headless, and always a line in the trace log.
#include <string>

// Formats (at most 2000 characters) and shows the message under the product's name.
void VantAlertPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Shows the text without a title.
void Vant_Alert(const char* text);

// Where the alerts go; tests collect them instead of showing them.
using VantAlertSink = void (*)(const char* title, const char* text);
void VantAlert_SetSink(VantAlertSink sink);

// Where a headless client prints its alerts instead of standard error (the foreground client's
// live status line, which must not be drawn over); null restores standard error.
using VantAlertConsole = void (*)(const char* line);
void VantAlert_SetConsole(VantAlertConsole console);

// The text of the last message shown to the user (empty when none), for the status command.
std::string VantAlert_LastMessage();
