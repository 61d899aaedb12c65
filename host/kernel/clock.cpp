// Clock selection, the queue operations both clocks share, and the time controls of tests.
#include "host/kernel/clock.h"

#include <atomic>
#include <climits>

#include "host/kernel/host_kernel.h"
#include "host/kernel/real_clock.h"
#include "host/kernel/virtual_clock.h"

namespace host::impl {
namespace {

// Both clocks live for the whole process; only the pointer to the current one changes, and it
// changes only between tests, while no platform thread runs.
VirtualClock& TheVirtualClock() {
    // Built on the first call, so code that asks for the clock during static initialization still
    // gets a constructed one.
    static VirtualClock clock;
    return clock;
}

RealClock& TheRealClock() {
    static RealClock clock;
    return clock;
}

// Null until one of the Use functions below stores a clock; CurrentClock takes null to mean the
// virtual one.
std::atomic<Clock*> g_current{nullptr};

// Under the real clock this reports the misuse and then returns null, so callers must test the
// result before using it.
VirtualClock* RequireVirtual(const char* Operation) {
    VirtualClock* clock = CurrentVirtualClock();
    if (!clock)
        ReportVerifierFailure("HOST_API", std::string(Operation) + " needs the virtual clock");
    return clock;
}

}  // namespace

Clock& CurrentClock() {
    // The acquire pairs with the release stores below: a thread that sees a new pointer also sees
    // the start or shutdown work done before it.
    Clock* clock = g_current.load(std::memory_order_acquire);
    if (clock) return *clock;
    return TheVirtualClock();
}

VirtualClock* CurrentVirtualClock() {
    Clock& clock = CurrentClock();
    // The downcast is unchecked and relies on VirtualClock being the one clock whose IsVirtual()
    // is true.
    return clock.IsVirtual() ? static_cast<VirtualClock*>(&clock) : nullptr;
}

BOOLEAN Clock::SetTimer(PKTIMER Timer, LONGLONG Due, PKDPC Dpc, bool Relative) {
    bool wasSet;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A due time already past is due now: it fires next, after the timers due before it.
        const LONGLONG now = SystemTime();
        // With now at 1000, a Due of 400 is queued as 1000, while 1500 is kept.
        wasSet = queue_.Set(Timer, Due < now ? now : Due, Dpc, Relative);
    }
    // Called after the block has released lock_, which is not recursive: an override that takes it
    // again would deadlock otherwise.
    TimerQueued();
    return wasSet ? TRUE : FALSE;
}

BOOLEAN Clock::CancelTimer(PKTIMER Timer) {
    std::lock_guard<std::mutex> hold(lock_);
    return queue_.Cancel(Timer) ? TRUE : FALSE;
}

BOOLEAN Clock::InsertQueueDpc(PKDPC Dpc, PVOID Argument1, PVOID Argument2) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // When the queue refuses the DPC, nothing changed, so the DpcQueued() hook is skipped.
        if (!queue_.InsertDpc(Dpc, Argument1, Argument2)) return FALSE;
    }
    DpcQueued();
    return TRUE;
}

void Clock::ForgetObjectsIn(const void* Begin, size_t Size, size_t& Timers, size_t& Dpcs) {
    // Integer addresses give the half-open range a defined order even against objects outside this
    // block.
    const auto begin = reinterpret_cast<uintptr_t>(Begin);
    std::lock_guard<std::mutex> hold(lock_);
    queue_.ForgetIn(begin, begin + Size, Timers, Dpcs);
}

size_t Clock::PendingTimers() {
    std::lock_guard<std::mutex> hold(lock_);
    return queue_.TimerCount();
}

std::optional<int64_t> Clock::NextDue() {
    std::lock_guard<std::mutex> hold(lock_);
    return queue_.NextDue();
}

}  // namespace host::impl

namespace host {

using impl::CurrentClock;

void UseVirtualClock() {
    impl::TheRealClock().Shutdown();
    // Shut down even when it is already current, so timers and DPCs left from earlier use do not
    // carry over.
    impl::TheVirtualClock().Shutdown();
    impl::g_current.store(&impl::TheVirtualClock(), std::memory_order_release);
}

void UseRealClock(unsigned Processors) {
    impl::TheVirtualClock().Shutdown();
    // Started before the pointer is published, so no caller reaches the real clock through
    // CurrentClock() before Start has returned.
    impl::TheRealClock().Start(Processors);
    impl::g_current.store(&impl::TheRealClock(), std::memory_order_release);
}

void UseRealClockRaised(unsigned Processors) {
    impl::TheVirtualClock().Shutdown();
    impl::TheRealClock().Start(Processors, true);
    impl::g_current.store(&impl::TheRealClock(), std::memory_order_release);
}

const char* RealClockPriority() {
    return impl::TheRealClock().PriorityTaken();
}

ClockKind CurrentClockKind() {
    return CurrentClock().IsVirtual() ? ClockKind::Virtual : ClockKind::Real;
}

void AdvanceTo(LONGLONG SystemTime) {
    impl::VirtualClock* clock = impl::RequireVirtual("AdvanceTo");
    if (!clock) return;
    // One timer per pass, so a timer set by a DPC that has just run is also fired if it falls due
    // by SystemTime.
    while (clock->FireNextUpTo(SystemTime, true)) {
    }
}

void AdvanceTime(LONGLONG Duration) {
    if (Duration < 0) {
        ReportVerifierFailure("HOST_API",
                              "AdvanceTime with a negative duration: time never goes back");
        return;
    }
    // Time stops at the last representable instant rather than wrapping.
    const LONGLONG now = CurrentClock().SystemTime();
    // Compares before adding, since the signed sum could overflow: with now 5 below LLONG_MAX, a
    // Duration of 10 gives LLONG_MAX.
    AdvanceTo(Duration > LLONG_MAX - now ? LLONG_MAX : now + Duration);
}

void AdvanceTime(std::chrono::nanoseconds Duration) {
    // Converts to 100-ns units, dropping the remainder: 250 ns advances by 2 units, 99 ns by none.
    AdvanceTime(static_cast<LONGLONG>(Duration.count() / 100));
}

void JumpSystemTime(LONGLONG Delta) {
    impl::VirtualClock* clock = impl::RequireVirtual("JumpSystemTime");
    if (clock) clock->JumpSystemTime(Delta);
}

void StallClock(LONGLONG Duration) {
    if (Duration < 0) {
        ReportVerifierFailure("HOST_API", "StallClock with a negative duration");
        return;
    }
    impl::VirtualClock* clock = impl::RequireVirtual("StallClock");
    if (clock) clock->Stall(Duration);
}

bool FireNextTimer() {
    impl::VirtualClock* clock = impl::RequireVirtual("FireNextTimer");
    // False also under the real clock, after the failure is reported.
    return clock && clock->FireNextUpTo(LLONG_MAX, false);
}

// MaxTimers bounds the loop when timers keep setting themselves again. A result equal to MaxTimers
// therefore does not prove that the queue is empty.
size_t RunUntilIdle(size_t MaxTimers) {
    impl::VirtualClock* clock = impl::RequireVirtual("RunUntilIdle");
    size_t fired = 0;
    while (clock && fired < MaxTimers && clock->FireNextUpTo(LLONG_MAX, false)) ++fired;
    return fired;
}

size_t PendingTimerCount() {
    return CurrentClock().PendingTimers();
}

std::optional<int64_t> NextTimerDue() {
    return CurrentClock().NextDue();
}

}  // namespace host
