// The request decoder: layout checks of every request type, no state and no allocation.
#include "host/server/request_decoder.h"

#include <cstring>

namespace host::server {
namespace {

using wire::MessageType;

// Turns one received datagram into a DecodedRequest, or into a false result with a reason. The
// header is checked first, then its type picks a row in a table of rules for body size, handle and
// descriptors, and only when those hold does a switch read the fields particular to that type.
// Because the sizes are settled before the switch, it can read the fixed parts without testing
// lengths again. Fixed parts are copied out, while the variable parts stay in the caller's buffer
// and are only pointed to.
template <typename T>
T Read(const uint8_t* At) {
    // Copied byte by byte because nothing guarantees that a field inside the datagram is aligned
    // for T.
    T Value;
    std::memcpy(&Value, At, sizeof(T));
    return Value;
}

struct TypeRule {
    MessageType Type;
    size_t FixedBody;  // bytes of the fixed part of the body
    bool Variable;     // bytes may follow the fixed part
    bool NeedsHandle;  // the header names a filter or pin
    size_t Descriptors;
};

// A type without a row here is refused as unknown, so a new request needs a row, and a case in the
// switch below if it has body fields to hand on.
constexpr TypeRule kRules[] = {
    {MessageType::Hello, sizeof(wire::HelloRequest), false, false, 0},
    {MessageType::OpenFilter, sizeof(wire::OpenFilterRequest), false, false, 0},
    {MessageType::Close, 0, false, true, 0},
    {MessageType::GetRanges, sizeof(wire::PinIdRequest), false, true, 0},
    {MessageType::Intersect, sizeof(wire::IntersectRequest), true, true, 0},
    {MessageType::CreatePin, sizeof(wire::CreatePinRequest), true, true, 0},
    {MessageType::SetState, sizeof(wire::SetStateRequest), false, true, 0},
    {MessageType::GetState, 0, false, true, 0},
    {MessageType::Property, sizeof(wire::AutomationRequest), true, true, 0},
    {MessageType::Method, sizeof(wire::AutomationRequest), true, true, 0},
    {MessageType::MapRegion, sizeof(wire::MapRegionRequest), false, false, 1},
    {MessageType::UnmapRegion, sizeof(wire::RegionRequest), false, false, 0},
    {MessageType::QueueBuffer, sizeof(wire::QueueBufferRequest), false, true, 0},
    {MessageType::QueuedCount, 0, false, true, 0},
    {MessageType::GetFraming, 0, false, true, 0},
    {MessageType::GetFormat, 0, false, true, 0},
    {MessageType::Status, 0, false, false, 0},
};

// Returns false so that a check can set the reason and leave in one statement; Why must not be
// null.
bool Refuse(std::string* Why, const char* Reason) {
    *Why = Reason;
    return false;
}

}  // namespace

// Out is reset at the start but may be partly filled when a later check fails, so its contents
// count only after a true result.
bool DecodeRequest(const uint8_t* Bytes, size_t Size, size_t FdCount, DecodedRequest* Out,
                   std::string* Why) {
    *Out = DecodedRequest{};
    // Must come before the header is read; it also keeps the subtraction in the BodySize check
    // from wrapping around.
    if (Size < sizeof(wire::MessageHeader)) return Refuse(Why, "shorter than a message header");
    if (Size > wire::kMaxMessage) return Refuse(Why, "longer than the largest message");
    const auto Header = Read<wire::MessageHeader>(Bytes);
    if (Header.BodySize != Size - sizeof(wire::MessageHeader))
        return Refuse(Why, "body size is not the datagram's");
    if (Header.Reserved != 0) return Refuse(Why, "reserved header field set");
    const TypeRule* Rule = nullptr;
    for (const TypeRule& R : kRules) {
        if (static_cast<uint32_t>(R.Type) == Header.Type) Rule = &R;
    }
    if (!Rule) return Refuse(Why, "unknown request type");
    // The count must match exactly: MapRegion without its one descriptor is refused, as is another
    // type that brings one.
    if (FdCount != Rule->Descriptors) return Refuse(Why, "descriptors where the type has none");
    // Comparing the two booleans catches both errors at once, a missing handle and an unwanted
    // one. Handle 0 stands for none.
    if (Rule->NeedsHandle != (Header.Handle != 0))
        return Refuse(Why, Rule->NeedsHandle ? "no handle" : "a handle where the type has none");
    const size_t Body = Header.BodySize;
    // The fixed part is a minimum for types with a variable part and the exact size for the
    // others.
    if (Body < Rule->FixedBody || (!Rule->Variable && Body != Rule->FixedBody))
        return Refuse(Why, "body of the wrong size");

    const uint8_t* At = Bytes + sizeof(wire::MessageHeader);
    Out->Type = Rule->Type;
    Out->Sequence = Header.Sequence;
    Out->Handle = Header.Handle;
    Out->Tail = At + Rule->FixedBody;
    Out->TailSize = Body - Rule->FixedBody;

    switch (Rule->Type) {
        case MessageType::Hello: {
            const auto Hello = Read<wire::HelloRequest>(At);
            if (Hello.Magic != wire::kMagic) return Refuse(Why, "not a vcam client");
            // The version is only handed on; no value of it is refused here.
            Out->Value = Hello.Version;
            break;
        }
        case MessageType::OpenFilter:
        case MessageType::GetRanges:
        case MessageType::CreatePin:
        case MessageType::SetState:
        case MessageType::UnmapRegion: {
            // All of these are a u32 and a reserved u32.
            Out->Value = Read<uint32_t>(At);
            if (Read<uint32_t>(At + 4) != 0) return Refuse(Why, "reserved body field set");
            break;
        }
        case MessageType::Intersect:
            Out->Value = Read<uint32_t>(At);
            Out->Value2 = Read<uint32_t>(At + 4);
            break;
        case MessageType::Property:
        case MessageType::Method: {
            const auto Request = Read<wire::AutomationRequest>(At);
            // Any bit outside the one known flag is refused, not ignored.
            if (Request.Flags & ~wire::kRequestNamesNoFilter)
                return Refuse(Why, "unknown request flags");
            const size_t Following = Out->TailSize;
            // Has to precede the subtraction, which would wrap for a RequestSize larger than the
            // tail. With a tail of 40 bytes and a RequestSize of 24, 16 bytes are left as inline
            // data, and without a region DataSize must then be 16.
            if (Request.RequestSize > Following) return Refuse(Why, "request bytes missing");
            const size_t InlineBytes = Following - Request.RequestSize;
            if (Request.Region == 0) {
                if (InlineBytes != Request.DataSize || Request.DataOffset != 0)
                    return Refuse(Why, "inline data is not DataSize bytes");
            } else if (InlineBytes != 0) {
                return Refuse(Why, "inline data with a region");
            }
            Out->Automation = Request;
            // Narrows the tail to the request bytes alone; the inline data starts right behind
            // them in the same datagram.
            Out->TailSize = Request.RequestSize;
            Out->Inline = Out->Tail + Request.RequestSize;
            Out->InlineSize = InlineBytes;
            break;
        }
        case MessageType::MapRegion: Out->RegionSize = Read<wire::MapRegionRequest>(At).Size; break;
        case MessageType::QueueBuffer: Out->Queue = Read<wire::QueueBufferRequest>(At); break;
        default: break;
    }
    return true;
}

}  // namespace host::server
