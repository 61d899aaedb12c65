// Clocks, timers and deferred procedure calls.
#pragma once

#include "platform/nt_types.h"

extern "C" {

// 100-ns units since boot; never goes back.
ULONGLONG NTAPI KeQueryInterruptTime();
// 100-ns units of system time; the base of absolute timer due times.
void NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);

struct _KDPC;
typedef void NTAPI KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext,
                                     PVOID SystemArgument1, PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

// A deferred procedure call: runs DeferredRoutine at DISPATCH_LEVEL on some processor.
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile UCHAR Inserted;  // nonzero while queued (owned by the platform)
    UCHAR Reserved;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID PlatformReserved[3];
} KDPC, *PKDPC, *PRKDPC;

typedef enum _TIMER_TYPE {
    NotificationTimer = 0,
    SynchronizationTimer = 1,
} TIMER_TYPE;

// A one-shot kernel timer. All fields belong to the platform.
typedef struct _KTIMER {
    UCHAR Type;
    volatile UCHAR Inserted;  // nonzero while set
    UCHAR Reserved[2];
    volatile LONG SignalState;
    ULARGE_INTEGER DueTime;  // absolute, in the platform's timer time base
    PKDPC Dpc;
    ULONGLONG Sequence;  // orders timers with equal due times
    PVOID PlatformReserved[2];
} KTIMER, *PKTIMER, *PRKTIMER;

#if defined(__i386__)
// The driver embeds these in its own records; the platform's 32-bit kernel fills this much.
static_assert(sizeof(KDPC) == 32, "KDPC is 32 bytes on x86");
static_assert(sizeof(KTIMER) == 40, "KTIMER is 40 bytes on x86");
#endif

void NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
void NTAPI KeInitializeTimer(PKTIMER Timer);
void NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// Sets the timer to expire at DueTime: positive is an absolute system time, negative a
// relative interval. A due time already past expires at once. Returns TRUE when the timer
// was already set (it is then reset to the new due time).
BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// Takes a set timer off the queue; TRUE when it was set.
BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
// Queues the DPC; FALSE when it is already queued.
BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);

}  // extern "C"
