// The device as a service: accepts client processes on a Unix socket and serves each on a thread
// of its own, with the loaded driver of this process's host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/server/connection.h"
#include "host/server/service_status.h"
#include "host/server/socket_place.h"

namespace host::server {

struct ServerOptions {
    std::string SocketPath;      // empty: DefaultSocketPath()
    std::optional<gid_t> Group;  // members of this group may connect too
    ServerLog Log;               // connections closed for cause; empty: none
};

// Serves the driver loaded on this process's host (host::ks::LoadDriver before Start, unloaded
// after Stop). One server per process.
class DeviceServer : public StatusSource {
public:
    explicit DeviceServer(ServerOptions Options);
    ~DeviceServer() override;  // Stop()
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Listens (ServiceError when it cannot, or when a server already runs there) and starts
    // accepting. Opens a filter of its own for the status.
    void Start();
    // Stops accepting, ends every connection (each closes its handles as a dying process's
    // are closed), closes the status filter and removes the socket. Idempotent.
    void Stop();
    const std::string& SocketPath() const { return Listening_.Path; }

    ServiceStatus Snapshot() override;

private:
    struct Served {
        std::unique_ptr<Connection> Link;
        std::thread Thread;
    };
    void AcceptLoop();
    bool PeerAllowed(const PeerIdentity& Peer) const;
    // Joins the threads of connections that have ended. Caller holds Lock_.
    void ReapLocked();

    ServerOptions Options_;
    ListeningSocket Listening_;
    wire::UniqueFd StopEvent_;
    std::thread Acceptor_;
    std::chrono::steady_clock::time_point Started_;
    uint64_t StatusFilter_ = 0;  // a filter of the server's own: slot mask and names

    std::mutex Lock_;  // guards Served_
    std::vector<Served> Served_;
    std::mutex StatusLock_;  // serialises snapshots (they select names on StatusFilter_)
    bool Running_ = false;
};

}  // namespace host::server
