// A device service started for a test as a process of its own, and what the tests ask of it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "host/client/remote_transport.h"
#include "host/server/service_status.h"

namespace service_test {

// A private folder for one test's socket, removed with its owner.
class SocketFolder {
public:
    SocketFolder();
    ~SocketFolder();
    std::string Socket() const { return Folder_ + "/device"; }

private:
    std::string Folder_;
};

// The test server (tests/host/server/test_server_main.cpp) running on Socket until Stop.
class ServerProcess {
public:
    explicit ServerProcess(const std::string& Socket);  // returns once it answers
    ~ServerProcess();
    // SIGTERM, then its exit status: 0 when the driver unloaded cleanly.
    int Stop();
    pid_t Pid() const { return Pid_; }
    bool Running() const { return Pid_ > 0; }

private:
    pid_t Pid_ = -1;
};

std::shared_ptr<host::client::RemoteTransport> Connect(const std::string& Socket);
host::server::ServiceStatus ReadStatus(const std::string& Socket);

}  // namespace service_test
