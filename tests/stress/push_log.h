// When each push of the stress run began and ended, per (format, slot): the window of pushes
// whose bytes a store may hold at the moment a frame was delivered.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "control/feed_interface.h"

namespace stress {

using Clock = std::chrono::steady_clock;

// Pushes First..Last (inclusive) of one (format, slot); empty when Last < First.
struct PushWindow {
    ULONG Slot = 0;
    uint32_t First = 1;
    uint32_t Last = 0;

    bool Empty() const { return Last < First; }
    uint32_t Size() const { return Empty() ? 0 : Last - First + 1; }
};

// Written by the feeder of each slot (one thread per slot, one push at a time), read by every
// consumer. Each (format, slot) has its own lock.
class PushLog {
public:
    // Notes a push of Format to Slot as begun now and returns its sequence number (1, 2, ...).
    uint32_t Begin(ULONG Format, ULONG Slot);
    // Notes push Sequence as returned.
    void End(ULONG Format, ULONG Slot, uint32_t Sequence);

    // The pushes of Format to Slot whose bytes the store may hold at some moment between After
    // and Before: a push copies outside the exchange lock, so a store holds the newest push that
    // had ended, mixed with the one still copying. From the last push that had ended by After
    // (else the first) to the last that had begun before Before.
    PushWindow Window(ULONG Format, ULONG Slot, Clock::time_point After,
                      Clock::time_point Before) const;

    uint64_t Total() const;

private:
    struct Entry {
        Clock::time_point Begun;
        Clock::time_point Ended;  // time_point::max() while the push runs
    };
    struct Track {
        mutable std::mutex Lock;
        std::vector<Entry> Entries;  // entry k is push k + 1; begun and ended times both rise
    };
    Track Tracks_[kFeedFormatCount][kFeedSlotCount];
};

}  // namespace stress
