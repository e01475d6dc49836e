#include "drive/VantAlert.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/os/OS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"

extern char** environ;

namespace {
constexpr size_t kAlertTextSize = 2000;
constexpr const char* kDefaultProductName = "Vantrell Cloud";

std::atomic<VantAlertSink> gAlertSink{nullptr};

bool HaveSessionBus() {
    const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus != nullptr && bus[0] != '\0' &&
           std::system("command -v notify-send >/dev/null 2>&1") == 0;
}

// notify-send runs on its own; a detached thread reaps it so no callback ever waits for it.
void Notify(const std::string& title, const std::string& text) {
    std::vector<std::string> argvText = {"notify-send", "--app-name=vantrell",
                                         title.empty() ? std::string(kDefaultProductName) : title,
                                         text};
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "notify-send", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        fprintf(stderr, "%s\n", text.c_str());
        return;
    }
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

void Show(const std::string& title, const std::string& text) {
    TracePrintf(0, "[Alert]%s\n", text.c_str());
    if (VantAlertSink sink = gAlertSink.load()) {
        sink(title.c_str(), text.c_str());
        return;
    }
    if (HaveSessionBus()) {
        Notify(title, text);
    } else {
        fprintf(stderr, "%s%s%s\n", title.c_str(), title.empty() ? "" : ": ", text.c_str());
    }
}
}  // namespace

void VantAlert_SetSink(VantAlertSink sink) {
    gAlertSink = sink;
}

void VantAlertPrintf(const char* format, ...) {
    char text[kAlertTextSize + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    char* brand = VTSettings_GetString("BrandingProductName");
    const std::string title = brand != nullptr && brand[0] != '\0' ? brand : kDefaultProductName;
    VTMem_Free(brand);
    Show(title, text);
}

void Vant_Alert(const char* text) {
    Show("", text != nullptr ? text : "");
}
