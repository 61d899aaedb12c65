// The pin's buffer ring: entries made in blocks, found free by size.
#include "host/client/buffer_ring.h"

namespace host::client {

int BufferRing::Acquire(Transport& On, ULONG Size, size_t Grow) {
    for (size_t I = 0; I < Entries_.size(); ++I) {
        if (!Entries_[I].Busy && Entries_[I].Size == Size) {
            Entries_[I].Busy = true;
            return static_cast<int>(I);
        }
    }
    // Each buffer starts on a cache line, as the platform's allocators align frames.
    const size_t Stride = (size_t{Size} + 63) / 64 * 64;
    if (Grow == 0) Grow = 1;
    std::shared_ptr<SharedBlock> Block = On.Allocate(Stride * Grow);
    if (!Block) return -1;
    const size_t First = Entries_.size();
    for (size_t I = 0; I < Grow; ++I) Entries_.push_back({Block, I * Stride, Size, false});
    Entries_[First].Busy = true;
    return static_cast<int>(First);
}

void BufferRing::Release(uint32_t Index) {
    if (Index < Entries_.size()) Entries_[Index].Busy = false;
}

}  // namespace host::client
