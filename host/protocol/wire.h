// The device service's messages: fixed little-endian layouts over a Unix seqpacket socket.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace host::wire {

static_assert(std::endian::native == std::endian::little, "the wire is little-endian");

// Every message is one seqpacket datagram: a MessageHeader and BodySize bytes of body. Requests
// go client to server and are answered by exactly one reply (Type | kReplyBit, the request's
// Sequence); events go server to client with Sequence 0. docs/service-protocol.md explains each.
inline constexpr uint32_t kMagic = 0x4D414356;  // "VCAM" in memory order
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kReplyBit = 0x80000000u;
inline constexpr uint32_t kEventBit = 0x40000000u;

// ---- Limits -----------------------------------------------------------------------------------

// The largest datagram either side sends or accepts, header included. A longer one is cut by the
// socket, and a cut datagram is malformed.
inline constexpr size_t kMaxMessage = 128 * 1024;
// Per connection: open filters and pins, shared-memory regions and their bytes, buffers queued
// on all pins together. A request beyond one answers STATUS_INSUFFICIENT_RESOURCES.
inline constexpr uint32_t kMaxHandles = 64;
inline constexpr uint32_t kMaxRegions = 64;
inline constexpr uint64_t kMaxSharedBytes = uint64_t{1} << 30;
inline constexpr uint32_t kMaxQueuedBuffers = 256;
// Connections the server serves at once; one more is accepted and closed at once.
inline constexpr uint32_t kMaxConnections = 128;

enum class MessageType : uint32_t {
    Hello = 1,         // HelloRequest -> HelloReply
    OpenFilter = 2,    // OpenFilterRequest -> Information: the filter's handle
    Close = 3,         // Handle: a filter or pin -> status
    GetRanges = 4,     // PinIdRequest -> RangesReply, then per range a u32 size and its bytes
    Intersect = 5,     // IntersectRequest + caller's range -> Information: DataSize, then data
    CreatePin = 6,     // CreatePinRequest + format -> Information: the pin's handle
    SetState = 7,      // SetStateRequest -> StateReply, then StepCount StateStepRecord
    GetState = 8,      // -> Information: the KSSTATE
    Property = 9,      // AutomationRequest + request + inline data -> reply head, inline data
    Method = 10,       // the same for a method
    MapRegion = 11,    // MapRegionRequest with one memfd -> Information: the region's number
    UnmapRegion = 12,  // RegionRequest -> status
    QueueBuffer = 13,  // QueueBufferRequest (Handle: the pin) -> status
    QueuedCount = 14,  // -> Information: buffers queued on the pin
    GetFraming = 15,   // -> the KSALLOCATOR_FRAMING_EX bytes (none: no framing)
    GetFormat = 16,    // -> the connection format's bytes
    Status = 17,       // -> the service's status as JSON text (UTF-8)
    BufferDone = kEventBit | 1,  // event: BufferDoneEvent + the stream header's bytes
};

struct MessageHeader {
    uint32_t Type;
    uint32_t Sequence;  // chosen by the client, echoed in the reply; 0 in events
    uint64_t Handle;    // the filter or pin the message is about; 0 for none
    uint32_t BodySize;  // bytes after the header: the datagram's size less 24
    uint32_t Reserved;  // 0
};
static_assert(sizeof(MessageHeader) == 24);

// The first bytes of every reply's body.
struct ReplyHead {
    int32_t Status;  // the NTSTATUS
    uint32_t Reserved;
    uint64_t Information;
};
static_assert(sizeof(ReplyHead) == 16);

struct HelloRequest {
    uint32_t Magic;
    uint32_t Version;
};
struct HelloReply {
    ReplyHead Head;
    uint32_t Version;
    uint32_t ServerPid;
    uint32_t MaxMessage;
    uint32_t MaxHandles;
    uint32_t MaxRegions;
    uint32_t MaxQueuedBuffers;
    uint64_t MaxSharedBytes;
    uint32_t PointerSize;  // of the server's build: the layout of the platform structures
    uint32_t Reserved;
};
static_assert(sizeof(HelloReply) == 56);

struct OpenFilterRequest {
    uint32_t FilterType;
    uint32_t Reserved;
};
struct PinIdRequest {
    uint32_t PinId;
    uint32_t Reserved;
};
struct RangesReply {
    ReplyHead Head;
    uint32_t Count;
    uint32_t Reserved;
};
struct IntersectRequest {
    uint32_t PinId;
    uint32_t DataBufferSize;  // 0: a size query
};
struct CreatePinRequest {
    uint32_t PinId;
    uint32_t Reserved;
};
struct SetStateRequest {
    uint32_t Target;  // KSSTATE
    uint32_t Reserved;
};
struct StateReply {
    ReplyHead Head;
    uint32_t StepCount;
    uint32_t Reserved;
};
struct StateStepRecord {
    uint32_t From;
    uint32_t To;
    int32_t Status;
};
static_assert(sizeof(StateStepRecord) == 12);

// A property or method request: RequestSize bytes of KSPROPERTY/KSMETHOD and what follows it,
// then, with Region 0, DataSize bytes of data inline; with a Region, the data is DataSize bytes
// at DataOffset in that shared region and nothing follows the request.
struct AutomationRequest {
    uint32_t RequestSize;
    uint32_t DataSize;
    uint32_t Region;
    uint32_t Flags;  // kRequestNamesNoFilter
    uint64_t DataOffset;
};
static_assert(sizeof(AutomationRequest) == 24);
inline constexpr uint32_t kRequestNamesNoFilter = 1;

struct MapRegionRequest {
    uint64_t Size;  // bytes of the memfd to map; the memfd is sealed against shrinking
};
struct RegionRequest {
    uint32_t Region;
    uint32_t Reserved;
};
struct QueueBufferRequest {
    uint32_t Region;
    uint32_t Size;
    uint64_t Offset;
    uint64_t Cookie;  // comes back in the BufferDone event
};
static_assert(sizeof(QueueBufferRequest) == 24);

// A buffer the pin gave back: its stream header decoded, then HeaderSize bytes of the header as
// the pin made it (the platform layout of the server's build, its Data pointer zeroed).
struct BufferDoneEvent {
    uint64_t Cookie;
    uint32_t DataUsed;
    uint32_t Flags;  // kBufferCancelled, kBufferHasFrameInfo
    int64_t PresentationTime;
    int64_t Duration;
    uint32_t OptionsFlags;
    uint32_t HeaderSize;
    int64_t PictureNumber;
    int64_t DropCount;
    uint32_t FrameFlags;
    uint32_t Reserved;
    int64_t CompletedAt;  // CLOCK_MONOTONIC nanoseconds when the pin gave the buffer back
};
static_assert(sizeof(BufferDoneEvent) == 72);
inline constexpr uint32_t kBufferCancelled = 1;
inline constexpr uint32_t kBufferHasFrameInfo = 2;

}  // namespace host::wire
