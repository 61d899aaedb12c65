// Pin states, buffers, completed frames and allocator framing for client programs.
#include "host/client/pin_handle.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace host::client {

Frame ParseFrame(host::ks::CompletedBuffer Buffer) {
    Frame Result;
    Result.Cancelled = Buffer.Cancelled;
    // A header shorter than KSSTREAM_HEADER fills only the front and leaves the rest zero; of a
    // longer one, the bytes beyond stay available in HeaderBytes.
    std::memcpy(&Result.Header, Buffer.Header.data(),
                std::min(Buffer.Header.size(), sizeof(KSSTREAM_HEADER)));
    // The frame information lies directly behind the stream header, so it is read only when both
    // fit completely.
    if (Buffer.Header.size() >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
        Result.HasFrameInfo = true;
        std::memcpy(&Result.FrameInfo, Buffer.Header.data() + sizeof(KSSTREAM_HEADER),
                    sizeof(KS_FRAME_INFO));
    }
    // Moved only now, because the copies above still read from Buffer.Header.
    Result.HeaderBytes = std::move(Buffer.Header);
    Result.Bytes = std::move(Buffer.Data);
    // This can only shorten: DataUsed 5000 in a buffer of 4096 bytes gives 4096, and DataUsed 1000
    // gives 1000.
    Result.Bytes.resize(std::min<size_t>(Buffer.DataUsed, Result.Bytes.size()));
    return Result;
}

// The base destructor would close the handle too, but it runs after Ring_ has been destroyed.
// Closing here ends the device's use of the buffers while their memory still exists.
Pin::~Pin() {
    Close();
}

NTSTATUS Pin::Close() {
    const NTSTATUS Status = KsObject::Close();
    // Entries not yet read carry cookies that index the old ring, so they go together with it. The
    // new ring lets the same object hold another pin.
    Given_.clear();
    Ring_ = std::make_unique<BufferRing>();
    return Status;
}

const Device& Pin::Route() const {
    return HandleDevice() ? HandleDevice() : InProcessDevice();
}

NTSTATUS Pin::SetState(KSSTATE Target, std::vector<host::ks::StateStep>* Steps) {
    return Route()->SetPinState(NativeHandle(), Target, Steps);
}

NTSTATUS Pin::GetState(KSSTATE* State) const {
    return Route()->GetPinState(NativeHandle(), State);
}

NTSTATUS Pin::QueueEntry(uint32_t Index) {
    BufferRing::Entry& Entry = Ring_->At(Index);
    // The ring index travels as the cookie and comes back with the completed buffer, which is how
    // NextFrame finds the memory again.
    const NTSTATUS Status =
        Route()->QueueBuffer(NativeHandle(), *Entry.Block, Entry.Offset, Entry.Size, Index);
    // A refused buffer will never be given back by the device, so it is freed here or the ring
    // would lose it.
    if (!NT_SUCCESS(Status)) Ring_->Release(Index);
    return Status;
}

NTSTATUS Pin::QueueBuffer(ULONG Size) {
    return QueueBuffers(Size, 1);
}

NTSTATUS Pin::QueueBuffers(ULONG Size, size_t Count) {
    if (Size == 0) return STATUS_INVALID_PARAMETER;
    if (!IsOpen()) return STATUS_INVALID_HANDLE;
    for (size_t I = 0; I < Count; ++I) {
        // When the ring runs out, the rest of the buffers asked for are made in one block.
        const int Index = Ring_->Acquire(*Route(), Size, Count - I);
        if (Index < 0) return STATUS_INSUFFICIENT_RESOURCES;
        const NTSTATUS Status = QueueEntry(static_cast<uint32_t>(Index));
        // Stops at the first refusal and leaves the earlier buffers queued: if the third of four
        // fails, two stay with the device.
        if (!NT_SUCCESS(Status)) return Status;
    }
    return STATUS_SUCCESS;
}

size_t Pin::QueuedBufferCount() const {
    size_t Count = 0;
    // The status is dropped: a device that refuses and writes nothing leaves the count at 0.
    Route()->QueuedCount(NativeHandle(), &Count);
    return Count;
}

bool Pin::NextFrame(FrameView* View) {
    // The device is asked only when the local queue has run dry. One call may bring several
    // buffers, which later calls then hand out in the order received.
    if (Given_.empty() && IsOpen()) {
        std::vector<host::ks::CompletedBuffer> Taken;
        Route()->TakeCompleted(NativeHandle(), &Taken);
        for (host::ks::CompletedBuffer& Buffer : Taken) Given_.push_back(std::move(Buffer));
    }
    while (!Given_.empty()) {
        host::ks::CompletedBuffer Buffer = std::move(Given_.front());
        Given_.pop_front();
        // Buffers that were not queued from caller memory, or whose cookie the ring does not
        // accept, are passed over and the loop tries the next one.
        if (!Buffer.External || !Ring_->Valid(Buffer.Cookie)) continue;
        const uint32_t Index = static_cast<uint32_t>(Buffer.Cookie);
        const BufferRing::Entry& Entry = Ring_->At(Index);
        *View = FrameView{};
        View->Cancelled = Buffer.Cancelled;
        View->Buffer = Index;
        View->CompletedAt = Buffer.CompletedAt;
        View->Bytes = Entry.Block->Data() + Entry.Offset;
        // Limits the reported length to the entry's size, so reading DataUsed bytes from Bytes
        // stays inside the buffer.
        View->DataUsed = std::min(Buffer.DataUsed, Entry.Size);
        std::memcpy(&View->Header, Buffer.Header.data(),
                    std::min(Buffer.Header.size(), sizeof(KSSTREAM_HEADER)));
        // Replaces whatever address the header arrived with by the place where this process sees
        // the bytes.
        View->Header.Data = const_cast<uint8_t*>(View->Bytes);
        if (Buffer.Header.size() >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
            View->HasFrameInfo = true;
            std::memcpy(&View->FrameInfo, Buffer.Header.data() + sizeof(KSSTREAM_HEADER),
                        sizeof(KS_FRAME_INFO));
        }
        View->HeaderBytes = std::move(Buffer.Header);
        return true;
    }
    return false;
}

NTSTATUS Pin::Requeue(const FrameView& View) {
    if (!Ring_->Valid(View.Buffer)) return STATUS_INVALID_PARAMETER;
    // If the device refuses the buffer, QueueEntry has already released it, so the caller need not
    // call Release as well.
    return QueueEntry(View.Buffer);
}

void Pin::Release(const FrameView& View) {
    Ring_->Release(View.Buffer);
}

std::vector<Frame> Pin::ReadFrames() {
    std::vector<Frame> Frames;
    FrameView View;
    while (NextFrame(&View)) {
        Frame Result;
        Result.Cancelled = View.Cancelled;
        Result.Header = View.Header;
        Result.HasFrameInfo = View.HasFrameInfo;
        Result.FrameInfo = View.FrameInfo;
        Result.HeaderBytes = std::move(View.HeaderBytes);
        // The copy has to precede Release, after which the ring may hand the same memory out
        // again.
        Result.Bytes.assign(View.Bytes, View.Bytes + View.DataUsed);
        Release(View);
        Frames.push_back(std::move(Result));
    }
    return Frames;
}

bool Pin::WaitForFrames(size_t Count, std::chrono::milliseconds Timeout) const {
    // Frames already taken from the device count as well, since the device no longer reports them:
    // with 2 in Given_ and Count 5, the wait is for 3 more. This test also keeps the subtraction
    // below from wrapping.
    if (Given_.size() >= Count) return true;
    return Route()->WaitForCompleted(NativeHandle(), Count - Given_.size(), Timeout);
}

NTSTATUS Pin::GetAllocatorFraming(AllocatorFraming* Framing) const {
    *Framing = AllocatorFraming{};
    std::vector<uint8_t> Bytes;
    NTSTATUS Status = Route()->GetAllocatorFraming(NativeHandle(), &Bytes);
    if (!NT_SUCCESS(Status)) return Status;
    if (Bytes.empty()) return STATUS_NOT_FOUND;
    // The items begin at the FramingItem member. The structure's full size would be the wrong
    // offset, since it already includes one item.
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
    return Route()->GetConnectionFormat(NativeHandle(), Format);
}

}  // namespace host::client
