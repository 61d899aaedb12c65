// A pin as a capture program holds it: states, buffers, completed frames and its framing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "host/client/buffer_ring.h"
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

// A buffer the pin gave back, read in place: Bytes lie in the pin's own buffer and stay valid
// until the buffer is queued again (Pin::Requeue) or released (Pin::Release).
struct FrameView {
    bool Cancelled = false;
    KSSTREAM_HEADER Header{};  // its Data member points at Bytes
    bool HasFrameInfo = false;
    KS_FRAME_INFO FrameInfo{};
    std::vector<uint8_t> HeaderBytes;  // the whole header as the pin made it
    const uint8_t* Bytes = nullptr;
    ULONG DataUsed = 0;
    uint32_t Buffer = 0;  // which of the pin's buffers
    // When the pin gave it back: CLOCK_MONOTONIC nanoseconds (0 when not known).
    int64_t CompletedAt = 0;

    LONGLONG PresentationTime() const { return Header.PresentationTime.Time; }
    LONGLONG Duration() const { return Header.Duration; }
    ULONG OptionsFlags() const { return Header.OptionsFlags; }
    LONGLONG PictureNumber() const { return HasFrameInfo ? FrameInfo.PictureNumber : 0; }
    LONGLONG DropCount() const { return HasFrameInfo ? FrameInfo.DropCount : 0; }
};

// A pin's allocator framing: the KSALLOCATOR_FRAMING_EX head and all its items.
struct AllocatorFraming {
    ULONG CountItems = 0;
    ULONG PinFlags = 0;
    KS_COMPRESSION OutputCompression{};
    ULONG PinWeight = 0;
    std::vector<KS_FRAMING_ITEM> Items;
};

// The pin's buffers form a ring (see BufferRing): a buffer given back and read is queued again,
// so a running pin allocates and fills nothing per frame.
class Pin : public KsObject {
public:
    Pin() = default;
    ~Pin();  // closes the pin before its buffers go
    Pin(Pin&&) noexcept = default;
    Pin& operator=(Pin&&) noexcept = default;

    // Closes the pin; its buffers go with it.
    NTSTATUS Close();

    // Walks to Target one state at a time; Steps (optional) receives every step and its status.
    NTSTATUS SetState(KSSTATE Target, std::vector<host::ks::StateStep>* Steps = nullptr);
    NTSTATUS GetState(KSSTATE* State) const;

    // Queues a free buffer of Size bytes from the ring (a new one when none is free).
    NTSTATUS QueueBuffer(ULONG Size);
    NTSTATUS QueueBuffers(ULONG Size, size_t Count);
    size_t QueuedBufferCount() const;

    // The oldest buffer given back and not yet read, in place; false when there is none.
    bool NextFrame(FrameView* View);
    // Queues the view's buffer again (its bytes are then the device's), or gives it back to the
    // ring unqueued.
    NTSTATUS Requeue(const FrameView& View);
    void Release(const FrameView& View);

    // The frames given back since the last read, oldest first (cancelled ones included), with
    // their bytes copied out; their buffers go back to the ring unqueued.
    std::vector<Frame> ReadFrames();
    // Waits (real time) until at least Count frames can be read.
    bool WaitForFrames(size_t Count, std::chrono::milliseconds Timeout) const;

    // Read from the pin's current descriptor (the driver's copy when it made one).
    // STATUS_NOT_FOUND when the descriptor names no framing.
    NTSTATUS GetAllocatorFraming(AllocatorFraming* Framing) const;
    NTSTATUS GetConnectionFormat(std::vector<uint8_t>* Format) const;

private:
    friend class Filter;
    Pin(Device On, host::ks::Handle Handle) : KsObject(std::move(On), Handle) {}
    const Device& Route() const;
    NTSTATUS QueueEntry(uint32_t Index);

    std::unique_ptr<BufferRing> Ring_ = std::make_unique<BufferRing>();
    std::deque<host::ks::CompletedBuffer> Given_;  // taken from the device, not yet read
};

// Parses a buffer given back by the class-driver host (its bytes in Buffer.Data).
Frame ParseFrame(host::ks::CompletedBuffer Buffer);

}  // namespace host::client
