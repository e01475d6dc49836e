/*
 * Keeps process-wide copies of the hook tables that the layers above install. The setters copy a
 * caller's table under one shared mutex, and the getters hand out the static storage.
 * VTCloud_Alert and VTCloud_ServiceReachable call a hook when it is set and otherwise fall back to
 * standard error or to doing nothing.
 */
#include "core/cloud/CloudHooks.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/trace/Trace.h"

namespace {
std::mutex gHooksLock;
VTCloudHooks gHooks = {};
}  // namespace

void VTCloud_SetHooks(const VTCloudHooks* hooks) {
    std::lock_guard<std::mutex> guard(gHooksLock);
    // The table is copied, so the caller's struct need not outlive this call; null resets every
    // member to null.
    gHooks = hooks ? *hooks : VTCloudHooks{};
}

const VTCloudHooks* VTCloud_GetHooks() {
    // Hooks are installed once at start, before any thread calls the client.
    return &gHooks;
}

void VTCloud_Alert(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The length is measured on a copy of the list because vsnprintf consumes it; a negative count
    // from a bad format yields empty text.
    const int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);

    TracePrintf(2, "%s", text.c_str());
    if (gHooks.alert) {
        gHooks.alert(text.c_str());
    } else {
        // A newline is added only when the text does not already end with one.
        fprintf(stderr, "%s%s", text.c_str(), text.empty() || text.back() != '\n' ? "\n" : "");
    }
}

void VTCloud_ServiceReachable() {
    if (gHooks.serviceReachable) gHooks.serviceReachable();
}

namespace {
VTUploadHooks gUploadHooks = {};
}  // namespace

void VTCloud_SetUploadHooks(const VTUploadHooks* hooks) {
    std::lock_guard<std::mutex> guard(gHooksLock);
    gUploadHooks = hooks ? *hooks : VTUploadHooks{};
}

const VTUploadHooks* VTCloud_GetUploadHooks() {
    // Installed once at start, like the other hooks.
    return &gUploadHooks;
}
