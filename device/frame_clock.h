// The per-filter frame clock: started and stopped by the pin's state steps.
#pragma once

#include "platform/kernel.h"
#include "platform/ks.h"

struct CaptureFilter;

// Prepares the clock's timer, DPC (FrameTimerTick, context Filter) and stop event. Once per
// filter, right after construction. PASSIVE_LEVEL.
void PrepareFrameClock(CaptureFilter* Filter);

// Starts the clock so that tick TickCount + 1 falls one frame interval from now and every later
// tick n at StartTime + n x interval. PASSIVE_LEVEL; the clock must be idle.
void StartFrameTimer(CaptureFilter* Filter);

// Asks the clock to stop and waits until the tick that honours the request has run (normally
// within one frame interval). PASSIVE_LEVEL; the clock must be running.
void StopFrameTimer(CaptureFilter* Filter);

// The DPC of the filter's timer: counts the tick, attempts processing, then re-arms the timer
// or, when a stop was asked, signals the stopping thread. DISPATCH_LEVEL, resident.
void NTAPI FrameTimerTick(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                          PVOID SystemArgument2);
