// What the service shows of itself (vcam list, the live view, the dashboard): one small interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host::server {

// A source slot of the device, as the driver and the feeders' traffic tell it.
struct SlotEntry {
    int Slot = 0;
    bool Claimed = false;                // the driver's active-slot mask
    std::string Name;                    // published for the slot; "" when none
    std::optional<uint32_t> StatusWord;  // the last one the slot's feeder read
    uint64_t Pushes = 0;                 // frames pushed by the feeder holding it now
    std::optional<int> Pid;              // the feeder's process, when it is connected
    std::optional<double> HeartbeatAge;  // seconds since its last claim or heartbeat
};

// One consumer pin, named by its process.
struct ConsumerEntry {
    int Pid = 0;
    uint64_t Pin = 0;    // the pin's handle in the server: stable while the pin lives
    std::string Format;  // "RGB24 640x480@30"
    int Channel = 0;
    uint64_t Delivered = 0;  // frames given back with bytes
    uint64_t Dropped = 0;    // the filter's dropped-frame count
    double Rate = 0;         // delivered frames per second since the pin was created
};

struct ServiceStatus {
    int ServerPid = 0;
    std::string Socket;
    double Uptime = 0;  // seconds
    uint32_t Connections = 0;
    std::vector<SlotEntry> Slots;
    std::vector<ConsumerEntry> Consumers;
    // The host's pools and the process's descriptors, so that leaks show from outside.
    uint64_t PoolBlocks = 0;
    uint64_t PoolBytes = 0;
    uint32_t Descriptors = 0;
};

// Whatever can report the service's status; the server is one. Any thread.
class StatusSource {
public:
    virtual ~StatusSource() = default;
    virtual ServiceStatus Snapshot() = 0;
};

// The JSON form sent to clients; and back (false for text that is not such a status).
std::string StatusToJson(const ServiceStatus& Status);
bool StatusFromJson(const std::string& Text, ServiceStatus* Status);

}  // namespace host::server
