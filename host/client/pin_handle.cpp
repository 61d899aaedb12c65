// Pin states, buffers, completed frames and allocator framing for client programs.
#include "host/client/pin_handle.h"

#include <cstring>
#include <utility>

namespace host::client {

Frame ParseFrame(host::ks::CompletedBuffer Buffer) {
    Frame Result;
    Result.Cancelled = Buffer.Cancelled;
    std::memcpy(&Result.Header, Buffer.Header.data(),
                std::min(Buffer.Header.size(), sizeof(KSSTREAM_HEADER)));
    if (Buffer.Header.size() >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
        Result.HasFrameInfo = true;
        std::memcpy(&Result.FrameInfo, Buffer.Header.data() + sizeof(KSSTREAM_HEADER),
                    sizeof(KS_FRAME_INFO));
    }
    Result.HeaderBytes = std::move(Buffer.Header);
    Result.Bytes = std::move(Buffer.Data);
    Result.Bytes.resize(std::min<size_t>(Buffer.DataUsed, Result.Bytes.size()));
    return Result;
}

NTSTATUS Pin::SetState(KSSTATE Target, std::vector<host::ks::StateStep>* Steps) {
    return host::ks::SetPinState(NativeHandle(), Target, Steps);
}

NTSTATUS Pin::GetState(KSSTATE* State) const {
    return host::ks::GetPinState(NativeHandle(), State);
}

NTSTATUS Pin::QueueBuffer(ULONG Size) {
    return host::ks::QueueBuffer(NativeHandle(), Size);
}

NTSTATUS Pin::QueueBuffers(ULONG Size, size_t Count) {
    for (size_t I = 0; I < Count; ++I) {
        NTSTATUS Status = QueueBuffer(Size);
        if (!NT_SUCCESS(Status)) return Status;
    }
    return STATUS_SUCCESS;
}

size_t Pin::QueuedBufferCount() const {
    size_t Count = 0;
    host::ks::GetQueuedBufferCount(NativeHandle(), &Count);
    return Count;
}

std::vector<Frame> Pin::ReadFrames() {
    std::vector<host::ks::CompletedBuffer> Buffers;
    host::ks::TakeCompletedBuffers(NativeHandle(), &Buffers);
    std::vector<Frame> Frames;
    Frames.reserve(Buffers.size());
    for (host::ks::CompletedBuffer& Buffer : Buffers)
        Frames.push_back(ParseFrame(std::move(Buffer)));
    return Frames;
}

bool Pin::WaitForFrames(size_t Count, std::chrono::milliseconds Timeout) const {
    return host::ks::WaitForCompletedBuffers(NativeHandle(), Count, Timeout);
}

NTSTATUS Pin::GetAllocatorFraming(AllocatorFraming* Framing) const {
    *Framing = AllocatorFraming{};
    std::vector<uint8_t> Bytes;
    NTSTATUS Status = host::ks::GetAllocatorFraming(NativeHandle(), &Bytes);
    if (!NT_SUCCESS(Status)) return Status;
    if (Bytes.empty()) return STATUS_NOT_FOUND;
    const size_t Head = offsetof(KSALLOCATOR_FRAMING_EX, FramingItem);
    ULONG Words[2];
    std::memcpy(Words, Bytes.data(), sizeof(Words));
    Framing->CountItems = Words[0];
    Framing->PinFlags = Words[1];
    std::memcpy(&Framing->OutputCompression,
                Bytes.data() + offsetof(KSALLOCATOR_FRAMING_EX, OutputCompression),
                sizeof(KS_COMPRESSION));
    std::memcpy(&Framing->PinWeight, Bytes.data() + offsetof(KSALLOCATOR_FRAMING_EX, PinWeight),
                sizeof(ULONG));
    Framing->Items.resize(Framing->CountItems);
    if (Framing->CountItems) {
        std::memcpy(Framing->Items.data(), Bytes.data() + Head,
                    Framing->CountItems * sizeof(KS_FRAMING_ITEM));
    }
    return STATUS_SUCCESS;
}

NTSTATUS Pin::GetConnectionFormat(std::vector<uint8_t>* Format) const {
    return host::ks::GetConnectionFormat(NativeHandle(), Format);
}

}  // namespace host::client
