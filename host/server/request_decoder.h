// Checking and decoding one request datagram of the device service, before anything acts on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/protocol/wire.h"

namespace host::server {

// A request whose layout is sound: fixed parts copied out, variable parts pointing into the
// datagram (valid while it is). Whether handles, regions and sizes are acceptable is decided
// later, against the connection's state and limits, and answered with a status.
struct DecodedRequest {
    wire::MessageType Type{};
    uint32_t Sequence = 0;
    uint64_t Handle = 0;
    uint32_t Value = 0;   // FilterType, PinId, Target (KSSTATE), Region, as the type has one
    uint32_t Value2 = 0;  // Intersect: DataBufferSize
    wire::AutomationRequest Automation{};
    wire::QueueBufferRequest Queue{};
    uint64_t RegionSize = 0;        // MapRegion
    const uint8_t* Tail = nullptr;  // caller's range, format, or KSPROPERTY/KSMETHOD bytes
    size_t TailSize = 0;
    const uint8_t* Inline = nullptr;  // inline data of a property or method
    size_t InlineSize = 0;
};

// Decodes Size bytes received with FdCount descriptors. False, with the reason in *Why, for a
// malformed datagram (short, its BodySize not its length, a reserved field set, an unknown or
// server-only type, a body of the wrong size, a descriptor where none belongs or none where one
// does, a handle given where none belongs or missing where one does); the server then closes
// the connection.
bool DecodeRequest(const uint8_t* Bytes, size_t Size, size_t FdCount, DecodedRequest* Out,
                   std::string* Why);

}  // namespace host::server
