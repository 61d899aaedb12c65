// The virtual clock: time moves only when a test (or a waiting thread) advances it.
#pragma once

#include <atomic>
#include <mutex>

#include "host/kernel/clock.h"

namespace host::impl {

class VirtualClock final : public Clock {
public:
    VirtualClock();

    bool IsVirtual() const override { return true; }
    LONGLONG SystemTime() const override;
    ULONGLONG InterruptTime() const override;
    // Drops every timer and DPC and goes back to the start times.
    void Shutdown() override;
    void IrqlDropped() override;

    // Fires the earliest timer due at or before Limit, moving time up to its due time, then
    // runs the DPCs queued meanwhile. When no timer is due by Limit, moves time to Limit if
    // MoveToLimit. Returns whether a timer fired.
    bool FireNextUpTo(LONGLONG Limit, bool MoveToLimit);
    void RunQueuedDpcs();
    // The system time moves by Delta (either way), the interrupt time stays; timers set as an
    // interval keep their interrupt time, the others fire once the system time reaches them
    // (at once, for those a jump forward passed).
    void JumpSystemTime(LONGLONG Delta);
    // Both times move on by Duration with no timer firing, then every timer due fires.
    void Stall(LONGLONG Duration);

protected:
    void DpcQueued() override;

private:
    std::recursive_mutex advanceLock_;      // one thread at a time fires timers and runs DPCs
    std::atomic<int64_t> now_;              // system time; written under lock_
    std::atomic<int64_t> jumped_{0};        // sum of the system time's jumps; written under lock_
    std::atomic<bool> dpcsWaiting_{false};  // a DPC was queued at DISPATCH_LEVEL
};

}  // namespace host::impl
