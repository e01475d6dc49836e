#pragma once
// Starts the local dev service (vantrell-devcloud) for the demo run and stops it again.

#include <sys/types.h>

#include <string>

class DevCloudLauncher {
public:
    DevCloudLauncher() = default;
    ~DevCloudLauncher();
    DevCloudLauncher(const DevCloudLauncher&) = delete;
    DevCloudLauncher& operator=(const DevCloudLauncher&) = delete;

    // Finds the program (VANTRELL_DEVCLOUD, else next to this client in the build tree), starts
    // it on a free loopback port with a new data folder and waits until it listens.
    bool Start(const char* argv0, std::string* error);

    const std::string& AccessPoint() const { return accessPoint_; }
    const std::string& Program() const { return program_; }
    const std::string& DataDir() const { return dataDir_; }

private:
    pid_t pid_ = -1;
    std::string program_;
    std::string dataDir_;
    std::string accessPoint_;
};
