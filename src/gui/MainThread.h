#pragma once
// The desktop's threads: GTK runs on the main thread only; calls into the core (which may wait
// on the service) run on their own threads and hand their results back to the main thread.
#include <functional>
#include <memory>

// Runs `work` on the main loop's thread (safe from any thread).
void PostToMain(std::function<void()> work);

// Admission to the core for the windows' threads. The session closes it before the core goes
// away and waits for the calls in progress; later calls are not made.
bool CoreGate_Enter();
void CoreGate_Leave();
void CoreGate_Close();

// Runs `work` on a new thread inside the core gate, then `done` on the main thread, unless the
// owner that `alive` watches is gone by then. Nothing runs when the gate is closed.
template <class Result>
void RunOffMain(std::weak_ptr<void> alive, std::function<Result()> work,
                std::function<void(Result)> done);

// For work without a result.
void RunOffMainVoid(std::weak_ptr<void> alive, std::function<void()> work,
                    std::function<void()> done);

void StartDetached(std::function<void()> body);

template <class Result>
void RunOffMain(std::weak_ptr<void> alive, std::function<Result()> work,
                std::function<void(Result)> done) {
    StartDetached([alive, work = std::move(work), done = std::move(done)] {
        if (!CoreGate_Enter()) return;
        Result result = work();
        CoreGate_Leave();
        PostToMain([alive, done, result = std::move(result)] {
            if (!alive.expired() && done) done(result);
        });
    });
}
