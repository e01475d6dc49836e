/*
 * Routes messages for the user. Each one is written to the trace log and kept as the last message.
 * It then goes to an installed sink if there is one, or to a detached notify-send when a session
 * bus address is set and notify-send can be found. Otherwise it goes to the console callback or
 * standard error. The sink and console are atomic function pointers, so another thread may swap
 * them at any time, and a mutex guards the last text.
 */
#include "drive/VantAlert.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/os/OS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/Spawn.h"

namespace {
constexpr size_t kAlertTextSize = 2000;
constexpr const char* kDefaultProductName = "Vantrell Cloud";

std::atomic<VantAlertSink> gAlertSink{nullptr};
std::atomic<VantAlertConsole> gAlertConsole{nullptr};

void PrintLine(const std::string& line) {
    if (VantAlertConsole console = gAlertConsole.load()) {
        console(line.c_str());
    } else {
        fprintf(stderr, "%s\n", line.c_str());
    }
}
std::mutex gLastLock;
std::string gLast;

bool HaveSessionBus() {
    const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    // The shell probe runs again on every alert that has no sink, so each one pays for a `system`
    // call.
    return bus != nullptr && bus[0] != '\0' &&
           std::system("command -v notify-send >/dev/null 2>&1") == 0;
}

// notify-send runs on its own; no callback ever waits for it.
void Notify(const std::string& title, const std::string& text) {
    // When the spawn fails, only the text reaches the console and the title is dropped.
    if (!DriveSpawnDetached({"notify-send", "--app-name=vantrell",
                             title.empty() ? std::string(kDefaultProductName) : title, text})) {
        PrintLine(text);
    }
}

void Show(const std::string& title, const std::string& text) {
    TracePrintf(0, "[Alert]%s\n", text.c_str());
    {
        std::lock_guard<std::mutex> lock(gLastLock);
        gLast = text;
    }
    // An installed sink takes the message alone: no notification and no console line follow.
    if (VantAlertSink sink = gAlertSink.load()) {
        sink(title.c_str(), text.c_str());
        return;
    }
    if (HaveSessionBus()) {
        Notify(title, text);
    } else {
        PrintLine(title + (title.empty() ? "" : ": ") + text);
    }
}
}  // namespace

std::string VantAlert_LastMessage() {
    std::lock_guard<std::mutex> lock(gLastLock);
    return gLast;
}

void VantAlert_SetConsole(VantAlertConsole console) { gAlertConsole.store(console); }

void VantAlert_SetSink(VantAlertSink sink) {
    gAlertSink = sink;
}

void VantAlertPrintf(const char* format, ...) {
    char text[kAlertTextSize + 1];
    va_list args;
    va_start(args, format);
    // vsnprintf truncates to kAlertTextSize characters plus the terminator; a 2500-character
    // message keeps its first 2000.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The string is released with VTMem_Free. An unset or empty brand falls back to the default
    // title.
    char* brand = VTSettings_GetString("BrandingProductName");
    const std::string title = brand != nullptr && brand[0] != '\0' ? brand : kDefaultProductName;
    VTMem_Free(brand);
    Show(title, text);
}

void Vant_Alert(const char* text) {
    Show("", text != nullptr ? text : "");
}
