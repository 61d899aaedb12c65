// The per-filter frame clock: started and stopped by the pin's state steps.
#pragma once

#include "platform/kernel.h"
#include "platform/ks.h"

struct CaptureFilter;

// Ticks late by at most this many intervals are caught up one after the other; a stall longer
// than that is skipped.
constexpr LONGLONG kCatchUpIntervals = 4;

// Prepares the clock's timer, DPC (FrameTimerTick, context Filter) and stop event. Once per
// filter, right after construction. PASSIVE_LEVEL.
void PrepareFrameClock(CaptureFilter* Filter);

// Starts the clock so that tick TickCount + 1 falls one frame interval from now and every later
// tick n at StartTime + n x interval, on the interrupt time: setting the system time (back or
// forward) neither holds the ticks nor fires a burst of them. A tick late by up to
// kCatchUpIntervals intervals is caught up at once; after a longer stall (a sleep of the machine,
// a processor held) the clock resumes at the next tick from now, and the ticks it passed over
// count as ticks and, in RUN, as dropped frames: the next frame's picture number, presentation
// time and drop count all show the gap. PASSIVE_LEVEL; the clock must be idle.
void StartFrameTimer(CaptureFilter* Filter);

// Asks the clock to stop and waits until the tick that honours the request has run (normally
// within one frame interval). PASSIVE_LEVEL; the clock must be running.
void StopFrameTimer(CaptureFilter* Filter);

// The DPC of the filter's timer: counts the tick, attempts processing, then re-arms the timer
// or, when a stop was asked, signals the stopping thread. DISPATCH_LEVEL, resident.
void NTAPI FrameTimerTick(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                          PVOID SystemArgument2);
