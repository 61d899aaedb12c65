// A pin as a capture program holds it: states, buffers, completed frames and its framing.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "host/client/ks_object.h"

namespace host::client {

// A buffer the pin gave back, with its stream header and, when the header carries one, the
// frame information after it.
struct Frame {
    bool Cancelled = false;    // given back at the stop, never filled
    KSSTREAM_HEADER Header{};  // its Data member pointed at the host's buffer; use Bytes
    bool HasFrameInfo = false;
    KS_FRAME_INFO FrameInfo{};
    std::vector<uint8_t> HeaderBytes;  // the whole header as the pin made it
    std::vector<uint8_t> Bytes;        // the first DataUsed bytes of the buffer

    LONGLONG PresentationTime() const { return Header.PresentationTime.Time; }
    LONGLONG Duration() const { return Header.Duration; }
    ULONG OptionsFlags() const { return Header.OptionsFlags; }
    ULONG DataUsed() const { return Header.DataUsed; }
    LONGLONG PictureNumber() const { return FrameInfo.PictureNumber; }
    LONGLONG DropCount() const { return FrameInfo.DropCount; }
};

// A pin's allocator framing: the KSALLOCATOR_FRAMING_EX head and all its items.
struct AllocatorFraming {
    ULONG CountItems = 0;
    ULONG PinFlags = 0;
    KS_COMPRESSION OutputCompression{};
    ULONG PinWeight = 0;
    std::vector<KS_FRAMING_ITEM> Items;
};

class Pin : public KsObject {
public:
    Pin() = default;

    // Walks to Target one state at a time; Steps (optional) receives every step and its status.
    NTSTATUS SetState(KSSTATE Target, std::vector<host::ks::StateStep>* Steps = nullptr);
    NTSTATUS GetState(KSSTATE* State) const;

    NTSTATUS QueueBuffer(ULONG Size);
    NTSTATUS QueueBuffers(ULONG Size, size_t Count);
    size_t QueuedBufferCount() const;

    // The frames given back since the last read, oldest first (cancelled ones included).
    std::vector<Frame> ReadFrames();
    // Waits (real time) until at least Count frames can be read.
    bool WaitForFrames(size_t Count, std::chrono::milliseconds Timeout) const;

    // Read from the pin's current descriptor (the driver's copy when it made one).
    // STATUS_NOT_FOUND when the descriptor names no framing.
    NTSTATUS GetAllocatorFraming(AllocatorFraming* Framing) const;
    NTSTATUS GetConnectionFormat(std::vector<uint8_t>* Format) const;

private:
    friend class Filter;
    explicit Pin(host::ks::Handle Handle) : KsObject(Handle) {}
};

// Parses a buffer given back by the class-driver host.
Frame ParseFrame(host::ks::CompletedBuffer Buffer);

}  // namespace host::client
