// The virtual clock: deterministic time, timers fired in order, DPCs run inline.
#include "host/kernel/virtual_clock.h"

#include "host/kernel/host_kernel.h"
#include "host/kernel/thread_state.h"

namespace host::impl {

VirtualClock::VirtualClock() : now_(kVirtualSystemTimeStart) {}

LONGLONG VirtualClock::SystemTime() const {
    return now_.load();
}

ULONGLONG VirtualClock::InterruptTime() const {
    return kVirtualInterruptTimeStart +
           static_cast<ULONGLONG>(now_.load() - jumped_.load() - kVirtualSystemTimeStart);
}

void VirtualClock::Shutdown() {
    std::lock_guard<std::recursive_mutex> advancing(advanceLock_);
    std::lock_guard<std::mutex> hold(lock_);
    queue_.Clear();
    now_.store(kVirtualSystemTimeStart);
    jumped_.store(0);
    dpcsWaiting_.store(false);
}

void VirtualClock::DpcQueued() {
    // Below DISPATCH_LEVEL the DPC runs at once, as the platform would; at DISPATCH_LEVEL it
    // waits until the thread drops below (or the advancing thread's current DPC returns).
    if (CurrentThread().Irql < DISPATCH_LEVEL) {
        RunQueuedDpcs();
    } else {
        dpcsWaiting_.store(true);
    }
}

void VirtualClock::IrqlDropped() {
    if (dpcsWaiting_.load()) RunQueuedDpcs();
}

void VirtualClock::RunQueuedDpcs() {
    std::lock_guard<std::recursive_mutex> advancing(advanceLock_);
    for (;;) {
        std::optional<DpcCall> call;
        {
            std::lock_guard<std::mutex> hold(lock_);
            call = queue_.PopDpc();
            if (!call) {
                dpcsWaiting_.store(false);
                return;
            }
        }
        RunDpc(*call);
    }
}

bool VirtualClock::FireNextUpTo(LONGLONG Limit, bool MoveToLimit) {
    std::lock_guard<std::recursive_mutex> advancing(advanceLock_);
    std::optional<FiredTimer> fired;
    {
        std::lock_guard<std::mutex> hold(lock_);
        fired = queue_.PopDue(Limit);
        if (fired) {
            if (fired->Due > now_.load()) now_.store(fired->Due);
            if (fired->Dpc) {
                // The platform hands a timer DPC the expiry time in its two system arguments.
                const auto due = static_cast<ULONGLONG>(fired->Due);
                queue_.InsertDpc(fired->Dpc,
                                 reinterpret_cast<PVOID>(static_cast<uintptr_t>(due & 0xFFFFFFFFu)),
                                 reinterpret_cast<PVOID>(static_cast<uintptr_t>(due >> 32)));
            }
        } else if (MoveToLimit && Limit > now_.load()) {
            // Moved in the same hold that found nothing due, so no timer set meanwhile is
            // passed over.
            now_.store(Limit);
        }
    }
    if (fired) TimerExpired(fired->Timer);
    RunQueuedDpcs();
    return fired.has_value();
}

void VirtualClock::JumpSystemTime(LONGLONG Delta) {
    std::lock_guard<std::recursive_mutex> advancing(advanceLock_);
    {
        std::lock_guard<std::mutex> hold(lock_);
        now_.store(now_.load() + Delta);
        jumped_.store(jumped_.load() + Delta);
        queue_.ShiftRelative(Delta);
    }
    while (FireNextUpTo(now_.load(), false)) {
    }
}

void VirtualClock::Stall(LONGLONG Duration) {
    std::lock_guard<std::recursive_mutex> advancing(advanceLock_);
    {
        std::lock_guard<std::mutex> hold(lock_);
        now_.store(now_.load() + Duration);
    }
    while (FireNextUpTo(now_.load(), false)) {
    }
}

}  // namespace host::impl
