/*
 * Moves work between threads for the desktop. PostToMain queues a heap-held function as a one-shot
 * GLib idle source, and RunOffMainVoid starts a detached thread that calls the core only while the
 * gate admits it, then posts the completion back. The gate is a count of calls in progress plus a
 * closed flag, both under one mutex; CoreGate_Close sets the flag and then waits for the count to
 * reach zero.
 */
#include "gui/MainThread.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {
std::mutex gGateLock;
std::condition_variable gGateIdle;
int gInside = 0;
bool gClosed = false;

gboolean RunPosted(gpointer data) {
    // The unique_ptr frees the function after its single run, and returning G_SOURCE_REMOVE stops
    // GLib from calling it again.
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
    (*work)();
    return G_SOURCE_REMOVE;
}
}  // namespace

void PostToMain(std::function<void()> work) {
    g_idle_add(RunPosted, new std::function<void()>(std::move(work)));
}

bool CoreGate_Enter() {
    std::lock_guard<std::mutex> hold(gGateLock);
    if (gClosed) return false;
    ++gInside;
    return true;
}

void CoreGate_Leave() {
    std::lock_guard<std::mutex> hold(gGateLock);
    if (--gInside == 0) gGateIdle.notify_all();
}

void CoreGate_Close() {
    std::unique_lock<std::mutex> hold(gGateLock);
    gClosed = true;
    gGateIdle.wait(hold, [] { return gInside == 0; });
}

void StartDetached(std::function<void()> body) {
    std::thread(std::move(body)).detach();
}

void RunOffMainVoid(std::weak_ptr<void> alive, std::function<void()> work,
                    std::function<void()> done) {
    StartDetached([alive, work = std::move(work), done = std::move(done)] {
        if (!CoreGate_Enter()) return;
        work();
        CoreGate_Leave();
        PostToMain([alive, done] {
            if (!alive.expired() && done) done();
        });
    });
}
