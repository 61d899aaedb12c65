// The set timers (in due-time order) and the queued DPCs of one clock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/timers.h"

namespace host::impl {

struct FiredTimer {
    PKTIMER Timer;
    PKDPC Dpc;
    LONGLONG Due;
};

// Everything needed to run one DPC, copied while it is taken off the queue.
struct DpcCall {
    PKDPC Dpc;
    PKDEFERRED_ROUTINE Routine;
    PVOID Context;
    PVOID Argument1;
    PVOID Argument2;
};

// Not thread-safe: the owning clock holds its lock around every call. The queue never reads
// a timer's memory to find it, so a timer is located even when its fields were overwritten.
class TimerQueue {
public:
    // Queues Timer at Due (absolute, already clamped to "now" by the clock). Returns true when
    // it was set before (it is then moved). Writes the timer's Inserted, DueTime, Sequence, Dpc
    // and clears its signal state.
    // Relative: the timer was set as an interval, so it keeps its place on the interrupt time
    // when the system time jumps (ShiftRelative).
    bool Set(PKTIMER Timer, LONGLONG Due, PKDPC Dpc, bool Relative = false);
    // Moves every timer set as an interval by Delta: the system time jumped by Delta.
    void ShiftRelative(LONGLONG Delta);
    bool Cancel(PKTIMER Timer);
    bool IsSet(PKTIMER Timer) const;
    std::optional<int64_t> NextDue() const;
    size_t TimerCount() const { return keys_.size(); }
    // Takes the earliest timer due at or before Limit off the queue and marks it expired
    // (Inserted 0, signal state 1). Waking its waiters is the caller's business.
    std::optional<FiredTimer> PopDue(LONGLONG Limit);

    // Queues Dpc with its arguments; false when it is queued already.
    bool InsertDpc(PKDPC Dpc, PVOID Argument1, PVOID Argument2);
    bool RemoveDpc(PKDPC Dpc);
    bool HasDpcs() const { return !dpcs_.empty(); }
    std::optional<DpcCall> PopDpc();

    // Takes every timer and DPC whose object lies in [Begin, End) off the queues.
    void ForgetIn(uintptr_t Begin, uintptr_t End, size_t& Timers, size_t& Dpcs);
    void Clear();

private:
    using Key = std::pair<int64_t, uint64_t>;  // due time, then set order
    struct Entry {
        PKTIMER Timer;
        PKDPC Dpc;
        bool Relative;
    };
    std::map<Key, Entry> byDue_;
    std::unordered_map<PKTIMER, Key> keys_;
    std::deque<PKDPC> dpcs_;
    std::unordered_set<PKDPC> queued_;
    uint64_t sequence_ = 0;
};

}  // namespace host::impl
