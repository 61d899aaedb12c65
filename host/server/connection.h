// One client process's connection: its handles, shared regions and queued buffers, served on
// the connection's own thread as the platform serves a process's requests on its handles.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/protocol/shared_memory.h"
#include "host/protocol/socket_io.h"
#include "host/protocol/wire.h"
#include "host/server/request_decoder.h"
#include "host/server/service_status.h"
#include "platform/nt_types.h"

namespace host::server {

// Who is on the other end, from SO_PEERCRED.
struct PeerIdentity {
    pid_t Pid = 0;
    uid_t Uid = 0;
    gid_t Gid = 0;
};

// Receives one line about a connection that was closed for cause (any thread).
using ServerLog = std::function<void(const std::string&)>;

class Connection {
public:
    Connection(wire::UniqueFd Socket, PeerIdentity Peer, StatusSource& Status, ServerLog Log);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Serves requests until the peer goes, sends a malformed datagram or Shutdown is called;
    // then closes every handle the peer left open, as the platform does for a process that
    // ends (running pins stepped down to STOP, pins closed, filters closed), and unmaps its
    // regions. The connection's thread runs this once.
    void Serve();
    // Makes Serve return soon (any thread).
    void Shutdown();
    bool Finished() const { return Finished_.load(); }
    const PeerIdentity& Peer() const { return Peer_; }

    // What the status shows of this connection's filters (any thread).
    struct FeederView {
        int Slot = -1;
        std::string Name;
        std::optional<uint32_t> StatusWord;
        uint64_t Pushes = 0;
        // The last claim or heartbeat of the slot; none before the first.
        std::optional<std::chrono::steady_clock::time_point> Heartbeat;
    };
    struct ConsumerView {
        uint64_t Pin = 0;
        uint64_t Filter = 0;
        std::string Format;
        uint64_t Delivered = 0;
        std::chrono::steady_clock::time_point Since;
    };
    void Observe(std::vector<FeederView>* Feeders, std::vector<ConsumerView>* Consumers) const;

private:
    struct Region {
        wire::MappedMemory Memory;
        uint32_t InUse = 0;  // buffers queued in it and not yet taken back
    };
    struct QueuedBuffer {
        uint32_t Region;
    };
    struct HandleEntry {
        bool IsPin = false;
        uint64_t Filter = 0;  // a pin's filter
        // Filters: what the feeder's traffic said.
        FeederView Feeder;
        // Pins: the format and the buffers queued, oldest first (a pin gives them back in order).
        std::string Format;
        uint64_t Delivered = 0;
        std::chrono::steady_clock::time_point Since;
        std::deque<QueuedBuffer> Queued;
    };

    // Request handlers; each sends exactly one reply. False when the reply could not be sent.
    bool Handle(const DecodedRequest& Request, std::vector<wire::UniqueFd>& Fds);
    bool HandleAutomation(const DecodedRequest& Request);
    bool HandleQueueBuffer(const DecodedRequest& Request);
    bool HandleMapRegion(const DecodedRequest& Request, std::vector<wire::UniqueFd>& Fds);
    bool Reply(const DecodedRequest& Request, NTSTATUS Status, uint64_t Information = 0,
               std::initializer_list<wire::Piece> More = {});
    // Sends a BufferDone event for every buffer the pins gave back.
    bool DeliverCompletions();
    void NoteFeederTraffic(const DecodedRequest& Request, const uint8_t* Data, uint64_t Handle);

    HandleEntry* Find(uint64_t Handle, bool WantPin);
    // Forgets a pin's queued buffers (its close dropped them) and its entry.
    void ForgetPinLocked(uint64_t Pin);
    void CloseEverything();

    std::mutex SocketLock_;  // guards closing Socket_ against Shutdown from another thread
    wire::UniqueFd Socket_;
    wire::UniqueFd Wake_;  // an eventfd written when any pin gives buffers back
    const PeerIdentity Peer_;
    StatusSource& Status_;
    ServerLog Log_;
    bool Greeted_ = false;
    std::atomic<bool> Finished_{false};

    // Written by the connection's thread under Lock_; read by it without, by others with.
    mutable std::mutex Lock_;
    std::map<uint64_t, HandleEntry> Handles_;
    std::map<uint32_t, Region> Regions_;  // connection thread only
    uint32_t NextRegion_ = 1;
    uint64_t SharedBytes_ = 0;
    uint32_t QueuedTotal_ = 0;
};

}  // namespace host::server
