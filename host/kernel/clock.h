// The clock behind every time query, timer and DPC, and the rule that keeps virtual time moving.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "host/kernel/timer_queue.h"
#include "platform/timers.h"

namespace host::impl {

// Two clocks share this interface: the real clock (time from the OS clocks; a timer thread
// fires due timers and hands their DPCs to a few processor threads) and the virtual clock
// (time moves only when it is advanced; due timers fire in due-time order, then set order, and
// their DPCs run inline on the advancing thread, so runs are exact and repeatable).
//
// The no-hang rule of the virtual clock: a KeWaitForSingleObject without time-out on an event
// (or timer) that is not signalled advances virtual time to the next due timer and fires it,
// repeatedly, until the object is signalled; when no timer is set it blocks normally (another
// thread may signal it) and looks again whenever a timer is set. A wait with a time-out does the
// same up to its deadline and then moves time to the deadline and times out. Mutex waits without
// time-out just block: only another thread can release a mutex.
class Clock {
public:
    virtual ~Clock() = default;

    virtual bool IsVirtual() const = 0;
    // 100-ns units since 1601 (system time), and since boot (interrupt time).
    virtual LONGLONG SystemTime() const = 0;
    virtual ULONGLONG InterruptTime() const = 0;

    // Sets Timer to expire at the absolute system time Due; Relative when it was asked for as an
    // interval from now (it then keeps to the interrupt time when the system time jumps). TRUE
    // when it was set already.
    BOOLEAN SetTimer(PKTIMER Timer, LONGLONG Due, PKDPC Dpc, bool Relative = false);
    BOOLEAN CancelTimer(PKTIMER Timer);
    BOOLEAN InsertQueueDpc(PKDPC Dpc, PVOID Argument1, PVOID Argument2);
    // Takes every set timer and queued DPC inside [Begin, Begin + Size) off the queues.
    void ForgetObjectsIn(const void* Begin, size_t Size, size_t& Timers, size_t& Dpcs);
    size_t PendingTimers();
    std::optional<int64_t> NextDue();

    // Drops every timer and DPC; the real clock also stops its threads.
    virtual void Shutdown() = 0;
    // The calling thread's IRQL just dropped below DISPATCH_LEVEL: DPCs it queued may run.
    virtual void IrqlDropped() {}

protected:
    // Called after the queue changed, without the lock.
    virtual void TimerQueued() {}
    virtual void DpcQueued() {}

    mutable std::mutex lock_;  // guards queue_ (and the virtual clock's time)
    TimerQueue queue_;
};

Clock& CurrentClock();
class VirtualClock;
// The virtual clock when it is the current one, else nullptr.
VirtualClock* CurrentVirtualClock();

// Runs one DPC on the calling thread at DISPATCH_LEVEL and checks how the routine returned:
// at DISPATCH_LEVEL, holding no spin lock it did not hold before, with no saved FP state.
void RunDpc(const DpcCall& Call);

// Wakes the threads waiting on a timer that just expired.
void TimerExpired(PKTIMER Timer);

}  // namespace host::impl
