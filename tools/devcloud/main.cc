// vantrell-devcloud: the local emulator of the Vantrell Cloud service.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Service.h"

namespace {

void Usage() {
    std::fprintf(
        stderr,
        "usage: vantrell-devcloud --data DIR [--port N] [--tls] [--config FILE] [--host ADDR]\n");
}

}  // namespace

int main(int argc, char** argv) {
    devcloud::Options opts;
    std::string configPath;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the following argv entry and advances i. It returns null past the end, so a
        // flag missing its value falls through to Usage.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--data" && (v = next())) {
            opts.dataDir = v;
        } else if (a == "--port" && (v = next())) {
            // atoi yields 0 for non-numeric text. The banner below prints service.Port(), not this
            // value.
            opts.port = std::atoi(v);
        } else if (a == "--config" && (v = next())) {
            configPath = v;
        } else if (a == "--host" && (v = next())) {
            opts.host = v;
        } else if (a == "--tls") {
            opts.tls = true;
        } else {
            Usage();
            return 2;
        }
    }
    if (opts.dataDir.empty()) {
        Usage();
        return 2;
    }
    // With no --config, this literal goes through LoadConfig just like file contents would.
    std::string text = "{}";
    if (!configPath.empty()) {
        std::ifstream f(configPath);
        if (!f) {
            std::fprintf(stderr, "vantrell-devcloud: cannot read %s\n", configPath.c_str());
            return 1;
        }
        std::stringstream ss;
        ss << f.rdbuf();
        text = ss.str();
    }
    devcloud::Config cfg;
    std::string err = devcloud::LoadConfig(text, cfg);
    if (!err.empty()) {
        std::fprintf(stderr, "vantrell-devcloud: bad config: %s\n", err.c_str());
        return 1;
    }
    // Signals are taken by a thread of their own so that stopping is not done in a handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Blocked here, before any other thread exists, so every thread created later inherits the
    // mask and only sigwait receives these signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Ignored so that writing to a closed peer reports an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    devcloud::Service service(opts, std::move(cfg));
    err = service.Start();
    if (!err.empty()) {
        std::fprintf(stderr, "vantrell-devcloud: %s\n", err.c_str());
        return 1;
    }
    std::printf("vantrell-devcloud listening on %s://%s:%d\n", opts.tls ? "https" : "http",
                opts.host.c_str(), service.Port());
    std::fflush(stdout);
    std::thread waiter([&] {
        int sig = 0;
        // Waits for one of the blocked signals, then calls Stop from ordinary thread context.
        sigwait(&set, &sig);
        service.Stop();
    });
    service.Run();
    // Wake the signal thread if the server ended on its own.
    pthread_kill(waiter.native_handle(), SIGTERM);
    // Joined before returning because the lambda holds references to service and set, which are
    // locals of main.
    waiter.join();
    return 0;
}
