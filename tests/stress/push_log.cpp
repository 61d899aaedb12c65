// The push log: begun and ended times per push, searched by time.
#include "tests/stress/push_log.h"

#include <algorithm>

namespace stress {

// The number is the entry count after the append, so the first push gets 1. Ended stays at max
// until End runs, which keeps a running push out of those ended by any given time.
uint32_t PushLog::Begin(ULONG Format, ULONG Slot) {
    Track& track = Tracks_[Format][Slot];
    std::lock_guard<std::mutex> hold(track.Lock);
    track.Entries.push_back({Clock::now(), Clock::time_point::max()});
    return static_cast<uint32_t>(track.Entries.size());
}

void PushLog::End(ULONG Format, ULONG Slot, uint32_t Sequence) {
    Track& track = Tracks_[Format][Slot];
    std::lock_guard<std::mutex> hold(track.Lock);
    // Numbers start at 1 and entries at 0. Sequence must be one that Begin returned for the same
    // Format and Slot.
    track.Entries[Sequence - 1].Ended = Clock::now();
}

PushWindow PushLog::Window(ULONG Format, ULONG Slot, Clock::time_point After,
                           Clock::time_point Before) const {
    const Track& track = Tracks_[Format][Slot];
    std::lock_guard<std::mutex> hold(track.Lock);
    const std::vector<Entry>& entries = track.Entries;
    // Pushes of one (format, slot) run one after another, so both times rise with the number.
    const auto endedBy = std::partition_point(entries.begin(), entries.end(),
                                              [After](const Entry& E) { return E.Ended <= After; });
    const auto begunBefore = std::partition_point(
        entries.begin(), entries.end(), [Before](const Entry& E) { return E.Begun < Before; });
    PushWindow window;
    window.Slot = Slot;
    // With pushes 1 to 3 ended by After, endedBy is at index 3, so First is 3, the newest ended
    // push.
    window.First =
        endedBy == entries.begin() ? 1 : static_cast<uint32_t>(endedBy - entries.begin());
    // With nothing begun before Before this is 0, and the window is empty.
    window.Last = static_cast<uint32_t>(begunBefore - entries.begin());
    return window;
}

// Tracks are locked one at a time, so pushes begun meanwhile may be missed.
uint64_t PushLog::Total() const {
    uint64_t total = 0;
    for (const auto& format : Tracks_) {
        for (const Track& track : format) {
            std::lock_guard<std::mutex> hold(track.Lock);
            total += track.Entries.size();
        }
    }
    return total;
}

}  // namespace stress
