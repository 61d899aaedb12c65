// The per-filter frame clock: absolute-time ticks without drift and the stop handshake.
#include "device/frame_clock.h"

#include "device/capture_filter.h"

namespace {

// Due time of tick TickCount + 1: derived from the start and the count, never from when the
// previous tick ran, so a late tick does not shift the ones after it. The count + 1 is formed
// in 32 bits and widened without sign; the rest is 64-bit. A pin may ask for any positive
// interval: a tick that would fall beyond the last representable time is due at that time
// (never, in practice) rather than at a wrapped one, which could lie in the past or, negative,
// be taken as a relative wait.
LARGE_INTEGER NextDueTime(const CaptureFilter* Filter, ULONG TickCount) {
    const ULONG next = TickCount + 1;
    LONGLONG offset;
    LARGE_INTEGER due;
    if (__builtin_mul_overflow(static_cast<LONGLONG>(static_cast<ULONGLONG>(next)),
                               Filter->Member.FrameInterval, &offset) ||
        __builtin_add_overflow(Filter->StartTime, offset, &due.QuadPart)) {
        due.QuadPart = MAXLONGLONG;
    }
    return due;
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
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    const ULONG ticks = __atomic_load_n(&Filter->TickCount, __ATOMIC_RELAXED);
    Filter->StartTime = now.QuadPart - static_cast<LONGLONG>(static_cast<ULONGLONG>(ticks)) *
                                           Filter->Member.FrameInterval;
    KeSetTimer(&Filter->Timer, NextDueTime(Filter, ticks), &Filter->TimerDpc);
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
    KeSetTimer(&filter->Timer, NextDueTime(filter, ticks), &filter->TimerDpc);
}
