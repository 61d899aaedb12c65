// How the client API reaches the device: in this process's host, or through the device service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/ks/ks_host.h"

namespace host::client {

using host::ks::CompletedBuffer;
using host::ks::Handle;
using host::ks::IntersectResult;
using host::ks::RequestOptions;
using host::ks::RequestResult;
using host::ks::StateStep;

// Memory the device can use without a copy: frame buffers and large request data. In-process
// it is ordinary memory; through the service it is shared with the server. Any thread.
class SharedBlock {
public:
    virtual ~SharedBlock() = default;
    uint8_t* Data() const { return Data_; }
    size_t Size() const { return Size_; }
    // The service's number of the block; 0 in-process.
    uint32_t Region() const { return Region_; }

protected:
    uint8_t* Data_ = nullptr;
    size_t Size_ = 0;
    uint32_t Region_ = 0;
};

// The data of a property or method request: Size bytes at Data, which lie inside Block (at
// Data - Block->Data()) when the caller has them in shared memory.
struct RequestData {
    void* Data = nullptr;
    ULONG Size = 0;
    const SharedBlock* Block = nullptr;
};

// What a program does through its device handles. Both transports answer the same statuses
// for the same requests; the service adds STATUS_DEVICE_NOT_CONNECTED once the server is gone.
class Transport {
public:
    virtual ~Transport() = default;

    virtual NTSTATUS OpenFilter(ULONG FilterType, Handle* Filter) = 0;
    virtual NTSTATUS Close(Handle Object) = 0;
    virtual NTSTATUS GetPinDataRanges(Handle Filter, ULONG PinId,
                                      std::vector<std::vector<uint8_t>>* Ranges) = 0;
    virtual IntersectResult Intersect(Handle Filter, ULONG PinId,
                                      const std::vector<uint8_t>& CallerRange,
                                      ULONG DataBufferSize) = 0;
    virtual NTSTATUS CreatePin(Handle Filter, ULONG PinId, const std::vector<uint8_t>& Format,
                               Handle* Pin) = 0;
    virtual NTSTATUS SetPinState(Handle Pin, KSSTATE Target, std::vector<StateStep>* Steps) = 0;
    virtual NTSTATUS GetPinState(Handle Pin, KSSTATE* State) = 0;
    virtual RequestResult Property(Handle Object, const std::vector<uint8_t>& Request,
                                   const RequestData& Data, const RequestOptions& Options) = 0;
    virtual RequestResult Method(Handle Object, const std::vector<uint8_t>& Request,
                                 const RequestData& Data, const RequestOptions& Options) = 0;

    // Shared memory of Size bytes; null when none can be had.
    virtual std::shared_ptr<SharedBlock> Allocate(size_t Size) = 0;
    // Queues Size bytes at Offset in Block (which outlives the buffer) on Pin; Cookie comes
    // back with the buffer.
    virtual NTSTATUS QueueBuffer(Handle Pin, const SharedBlock& Block, size_t Offset, ULONG Size,
                                 uint64_t Cookie) = 0;
    // The buffers Pin gave back since the last take, oldest first, appended (Data stays empty).
    virtual NTSTATUS TakeCompleted(Handle Pin, std::vector<CompletedBuffer>* Buffers) = 0;
    // Waits until at least Count buffers can be taken, or Timeout passes.
    virtual bool WaitForCompleted(Handle Pin, size_t Count, std::chrono::milliseconds Timeout) = 0;
    virtual NTSTATUS QueuedCount(Handle Pin, size_t* Count) = 0;
    virtual NTSTATUS GetAllocatorFraming(Handle Pin, std::vector<uint8_t>* Framing) = 0;
    virtual NTSTATUS GetConnectionFormat(Handle Pin, std::vector<uint8_t>* Format) = 0;
};

// A device as a program holds it: the transport its handles go through.
using Device = std::shared_ptr<Transport>;

// The driver loaded in this process's host.
const Device& InProcessDevice();
// The device the service at SocketPath serves. Null, with the reason in *Why, when it cannot be
// reached (no server, refused, another version).
Device ConnectDevice(const std::string& SocketPath, std::string* Why);

// The device Filter::Open() (and so the feeder and capture libraries) uses when none is named:
// the in-process one unless a program sets another. SetDefaultDevice(nullptr) restores it.
void SetDefaultDevice(Device Chosen);
Device DefaultDevice();

}  // namespace host::client
