// A pin's frame buffers, reused as a capture program reuses its own: queued, given back, read
// in place, queued again; new memory only when every buffer is out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/client/transport.h"

namespace host::client {

class BufferRing {
public:
    struct Entry {
        std::shared_ptr<SharedBlock> Block;  // shared by the entries made together
        size_t Offset = 0;
        ULONG Size = 0;
        bool Busy = false;  // queued, or given back and not yet released
    };

    // A free entry of exactly Size bytes, marked busy; when none is free, Grow new entries are
    // made in one block from On first. -1 when no memory can be had.
    int Acquire(Transport& On, ULONG Size, size_t Grow);
    void Release(uint32_t Index);
    bool Valid(uint64_t Index) const { return Index < Entries_.size(); }
    Entry& At(uint32_t Index) { return Entries_[Index]; }
    size_t Count() const { return Entries_.size(); }

private:
    std::vector<Entry> Entries_;
};

}  // namespace host::client
