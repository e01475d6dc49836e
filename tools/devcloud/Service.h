// The dev service: an HTTP(S) server that answers the client's calls from its data folder.
#pragma once

#include <memory>
#include <string>

#include "Config.h"

namespace devcloud {

struct Options {
    std::string dataDir;
    std::string host = "127.0.0.1";
    int port = 0;
    bool tls = false;
};

class ServiceImpl;

class Service {
public:
    Service(Options options, Config config);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Opens the data folder and binds the port; an empty text on success.
    std::string Start();
    int Port() const;
    // Serves until Stop is called.
    void Run();
    void Stop();

private:
    std::unique_ptr<ServiceImpl> impl_;
};

}  // namespace devcloud
