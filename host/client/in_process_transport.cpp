// The in-process transport: the client API's requests go straight to this process's host.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/client/transport.h"

namespace host::client {
namespace {

// Cache-line aligned memory of the process, zeroed once.
class HeapBlock : public SharedBlock {
public:
    explicit HeapBlock(size_t Size) {
        // std::aligned_alloc wants a size that is a multiple of the alignment, so the request is
        // rounded up: 100 becomes 163 / 64 * 64 = 128, while 64 stays 64.
        const size_t Rounded = (Size + 63) / 64 * 64;
        Data_ = static_cast<uint8_t*>(std::aligned_alloc(64, Rounded));
        if (Data_) {
            std::memset(Data_, 0, Rounded);
            // Size_ keeps the size asked for and not the rounded one, so the range check in
            // QueueBuffer refuses bytes of the padding. It is set only when the allocation worked.
            Size_ = Size;
        }
    }
    ~HeapBlock() override { std::free(Data_); }
};

class InProcessTransport : public Transport {
public:
    NTSTATUS OpenFilter(ULONG FilterType, Handle* Filter) override {
        return host::ks::OpenFilter(FilterType, Filter);
    }
    NTSTATUS Close(Handle Object) override { return host::ks::CloseHandle(Object); }
    NTSTATUS GetPinDataRanges(Handle Filter, ULONG PinId,
                              std::vector<std::vector<uint8_t>>* Ranges) override {
        return host::ks::GetPinDataRanges(Filter, PinId, Ranges);
    }
    IntersectResult Intersect(Handle Filter, ULONG PinId, const std::vector<uint8_t>& CallerRange,
                              ULONG DataBufferSize) override {
        return host::ks::Intersect(Filter, PinId, CallerRange.data(), CallerRange.size(),
                                   DataBufferSize);
    }
    NTSTATUS CreatePin(Handle Filter, ULONG PinId, const std::vector<uint8_t>& Format,
                       Handle* Pin) override {
        return host::ks::CreatePin(Filter, PinId, Format.data(), Format.size(), Pin);
    }
    NTSTATUS SetPinState(Handle Pin, KSSTATE Target, std::vector<StateStep>* Steps) override {
        return host::ks::SetPinState(Pin, Target, Steps);
    }
    NTSTATUS GetPinState(Handle Pin, KSSTATE* State) override {
        return host::ks::GetPinState(Pin, State);
    }
    RequestResult Property(Handle Object, const std::vector<uint8_t>& Request,
                           const RequestData& Data, const RequestOptions& Options) override {
        // Only the address and size go on: the host shares this address space, so Data.Block has
        // no use here.
        return host::ks::SendProperty(Object, Request.data(), Request.size(), Data.Data, Data.Size,
                                      Options);
    }
    RequestResult Method(Handle Object, const std::vector<uint8_t>& Request,
                         const RequestData& Data, const RequestOptions& Options) override {
        return host::ks::SendMethod(Object, Request.data(), Request.size(), Data.Data, Data.Size,
                                    Options);
    }
    std::shared_ptr<SharedBlock> Allocate(size_t Size) override {
        auto Block = std::make_shared<HeapBlock>(Size);
        // The constructor cannot report a failed allocation, so it shows as a null Data() and
        // becomes the null that callers test for.
        if (!Block->Data()) return nullptr;
        return Block;
    }
    NTSTATUS QueueBuffer(Handle Pin, const SharedBlock& Block, size_t Offset, ULONG Size,
                         uint64_t Cookie) override {
        // Offset is tested first so that the subtraction cannot wrap. In a block of 4096 bytes,
        // offset 4000 with size 96 passes and size 97 is refused.
        if (Offset > Block.Size() || Size > Block.Size() - Offset) return STATUS_INVALID_PARAMETER;
        // The host gets a bare address and no share in the block, so the caller must keep the
        // block until the buffer has come back or the pin is closed.
        return host::ks::QueueBufferAt(Pin, Block.Data() + Offset, Size, Cookie);
    }
    NTSTATUS TakeCompleted(Handle Pin, std::vector<CompletedBuffer>* Buffers) override {
        return host::ks::TakeCompletedBuffers(Pin, Buffers);
    }
    bool WaitForCompleted(Handle Pin, size_t Count, std::chrono::milliseconds Timeout) override {
        return host::ks::WaitForCompletedBuffers(Pin, Count, Timeout);
    }
    NTSTATUS QueuedCount(Handle Pin, size_t* Count) override {
        return host::ks::GetQueuedBufferCount(Pin, Count);
    }
    NTSTATUS GetAllocatorFraming(Handle Pin, std::vector<uint8_t>* Framing) override {
        return host::ks::GetAllocatorFraming(Pin, Framing);
    }
    NTSTATUS GetConnectionFormat(Handle Pin, std::vector<uint8_t>* Format) override {
        return host::ks::GetConnectionFormat(Pin, Format);
    }
};

std::mutex DefaultLock;  // guards Chosen
// A function-local static is built at first use, so a call made during static initialisation of
// another source file still finds it constructed. Callers hold DefaultLock.
Device& Chosen() {
    static Device Value;
    return Value;
}

}  // namespace

const Device& InProcessDevice() {
    // Built once, on the first call, even when threads race for it. Handing out a reference is
    // fine for the Route methods because the object lasts until the program exits.
    static const Device Instance = std::make_shared<InProcessTransport>();
    return Instance;
}

void SetDefaultDevice(Device Picked) {
    std::lock_guard<std::mutex> Guard(DefaultLock);
    // A null Picked brings back the in-process device, see DefaultDevice. Filters and pins already
    // open keep the device they were opened on.
    Chosen() = std::move(Picked);
}

// Returns a copy made under the lock, so a later SetDefaultDevice cannot change or free the device
// while the caller uses it.
Device DefaultDevice() {
    std::lock_guard<std::mutex> Guard(DefaultLock);
    return Chosen() ? Chosen() : InProcessDevice();
}

}  // namespace host::client
