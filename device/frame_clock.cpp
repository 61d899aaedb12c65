// The per-filter frame clock: absolute-time ticks without drift and the stop handshake.
#include "device/frame_clock.h"

#include "device/capture_filter.h"

namespace {

// Interrupt time of tick Tick: derived from the start and the count, never from when the previous
// tick ran, so a late tick does not shift the ones after it. The count is widened without sign;
// intervals are bounded by the ranges (at most one second), so the product cannot overflow.
LONGLONG TickTime(const CaptureFilter* Filter, ULONG Tick) {
    return Filter->StartTime +
           static_cast<LONGLONG>(static_cast<ULONGLONG>(Tick)) * Filter->Member.FrameInterval;
}

// Sets the timer for tick Tick as an interval from Now, so the system time's jumps do not move
// it; a tick already due is due at once.
void ArmTick(CaptureFilter* Filter, ULONG Tick, LONGLONG Now) {
    LARGE_INTEGER due;
    const LONGLONG wait = TickTime(Filter, Tick) - Now;
    // Negative: relative; 0: the absolute time 0, long past, so at once.
    due.QuadPart = wait > 0 ? -wait : 0;
    KeSetTimer(&Filter->Timer, due, &Filter->TimerDpc);
}

LONGLONG InterruptTimeNow() {
    return static_cast<LONGLONG>(KeQueryInterruptTime());
}

}  // namespace

void PrepareFrameClock(CaptureFilter* Filter) {
    KeInitializeDpc(&Filter->TimerDpc, FrameTimerTick, Filter);
    KeInitializeEvent(&Filter->StopEvent, SynchronizationEvent, FALSE);
    KeInitializeTimer(&Filter->Timer);
}

// A restart without passing STOP (PAUSE -> ACQUIRE -> PAUSE) keeps the tick count, so the clock
// is scheduled from that count: StartTime is put TickCount intervals back from now. The first
// tick after the restart then comes one interval later and carries TickCount + 1, and the
// following ones stay one interval apart, with presentation times that keep rising. Starting
// from a count of 0 (every path through STOP) this is simply StartTime = now.
void StartFrameTimer(CaptureFilter* Filter) {
    const LONGLONG now = InterruptTimeNow();
    const ULONG ticks = __atomic_load_n(&Filter->TickCount, __ATOMIC_RELAXED);
    Filter->StartTime =
        now - static_cast<LONGLONG>(static_cast<ULONGLONG>(ticks)) * Filter->Member.FrameInterval;
    ArmTick(Filter, ticks + 1, now);
}

// The timer is not cancelled: the next tick sees the request, runs its processing once more and
// signals StopEvent instead of re-arming. A tick that read the flag just before it was set arms
// the timer once more, and the tick after it honours the request.
void StopFrameTimer(CaptureFilter* Filter) {
    __atomic_store_n(&Filter->StopRequested, static_cast<UCHAR>(1), __ATOMIC_RELEASE);
    KeWaitForSingleObject(&Filter->StopEvent, Suspended, KernelMode, FALSE, nullptr);
}

void NTAPI FrameTimerTick(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                          PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    CaptureFilter* filter = static_cast<CaptureFilter*>(DeferredContext);

    const ULONG ticks = __atomic_load_n(&filter->TickCount, __ATOMIC_RELAXED) + 1;
    __atomic_store_n(&filter->TickCount, ticks, __ATOMIC_RELAXED);
    // Synchronous: the processing normally runs inside this call and sees the raised count.
    KsFilterAttemptProcessing(filter->Filter, FALSE);

    if (__atomic_load_n(&filter->StopRequested, __ATOMIC_ACQUIRE) != 0) {
        __atomic_store_n(&filter->StopRequested, static_cast<UCHAR>(0), __ATOMIC_RELAXED);
        // The stopping thread may free the record as soon as it wakes: nothing here touches it
        // after the signal.
        KeSetEvent(&filter->StopEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    ULONG next = ticks + 1;
    const LONGLONG now = InterruptTimeNow();
    const LONGLONG interval = filter->Member.FrameInterval;
    if (now - TickTime(filter, next) > kCatchUpIntervals * interval) {
        // A stall: resume at the first tick after now rather than fire every missed one at
        // DISPATCH_LEVEL. The ticks passed over are counted, and in RUN as dropped frames, so the
        // next frame's number, time stamp and drop count show the gap.
        const ULONG resume = static_cast<ULONG>((now - filter->StartTime) / interval) + 1;
        const ULONG skipped = resume - next;
        __atomic_store_n(&filter->TickCount, resume - 1, __ATOMIC_RELAXED);
        if (__atomic_load_n(&filter->Running, __ATOMIC_RELAXED) != 0) {
            __atomic_fetch_add(&filter->DroppedCount, skipped, __ATOMIC_RELAXED);
        }
        next = resume;
    }
    ArmTick(filter, next, now);
}
