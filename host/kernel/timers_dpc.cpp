// Kernel timers, DPCs and time queries, and the checked run of a DPC routine.
#include <cstdio>
#include <string>

#include "host/kernel/clock.h"
#include "host/kernel/host_kernel.h"
#include "host/kernel/objects.h"
#include "host/kernel/thread_state.h"
#include "host/kernel/wait_lot.h"

namespace host::impl {
namespace {

// Implements the timer, DPC and time calls as checks in front of the current clock, which owns the
// queues and the time. Setting or cancelling a timer first passes the IRQL and object checks; a
// failed check is reported and the call returns FALSE without reaching the clock. In the other
// direction the clock calls back here: RunDpc executes a DPC taken off its queue and TimerExpired
// wakes the waiters of a fired timer. An object must be initialised before use, because the checks
// rely on the Type field written there.
std::string Address(const void* Pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", Pointer);
    return text;
}

// The report returns when an installed handler does, so callers must still stop on false. A null
// timer fails here too.
bool ValidTimer(PKTIMER Timer, const char* Operation) {
    if (Timer && IsTimerType(Timer->Type)) return true;
    ReportVerifierFailure(
        "INVALID_OBJECT",
        std::string(Operation) + " on a timer that was never initialised (" + Address(Timer) + ")");
    return false;
}

bool ValidDpc(PKDPC Dpc, const char* Operation) {
    if (Dpc && Dpc->Type == kTypeDpc) return true;
    ReportVerifierFailure(
        "INVALID_OBJECT",
        std::string(Operation) + " with a DPC that was never initialised (" + Address(Dpc) + ")");
    return false;
}

bool AtMostDispatch(const char* Operation) {
    const KIRQL irql = CurrentThread().Irql;
    if (irql <= DISPATCH_LEVEL) return true;
    ReportVerifierFailure("IRQL_NOT_LESS_OR_EQUAL",
                          std::string(Operation) + " at " + IrqlName(irql));
    return false;
}

}  // namespace

// Runs the routine on the calling thread as if at DISPATCH_LEVEL, then compares the thread's state
// with what it was before. Lock and floating-point counts are compared with their former values,
// not with 0, because the interrupted code may hold some itself.
void RunDpc(const DpcCall& Call) {
    ThreadState& thread = CurrentThread();
    const KIRQL formerIrql = thread.Irql;
    const int formerLocks = thread.SpinLocksHeld;
    const int formerSaves = thread.FloatingPointSaves;
    thread.Irql = DISPATCH_LEVEL;
    Call.Routine(Call.Dpc, Call.Context, Call.Argument1, Call.Argument2);
    // Taken from the copy in Call, since the routine may have reused or freed the memory of its
    // DPC.
    const std::string routine = Address(reinterpret_cast<const void*>(Call.Routine));
    if (thread.Irql != DISPATCH_LEVEL) {
        ReportVerifierFailure("IRQL_NOT_LESS_OR_EQUAL", "DPC routine " + routine + " returned at " +
                                                            IrqlName(thread.Irql) +
                                                            " instead of DISPATCH_LEVEL");
    }
    if (thread.SpinLocksHeld != formerLocks) {
        ReportVerifierFailure("SPIN_LOCK_HELD_AT_DPC_RETURN",
                              "DPC routine " + routine + " returned holding " +
                                  std::to_string(thread.SpinLocksHeld - formerLocks) +
                                  " spin lock(s)");
        // Reset so that one leak is reported once and not again for the next DPC on this thread.
        // With 1 lock before and 3 after, the report says 2 and the count returns to 1.
        thread.SpinLocksHeld = formerLocks;
    }
    if (thread.FloatingPointSaves != formerSaves) {
        ReportVerifierFailure("FPU_STATE_UNBALANCED",
                              "DPC routine " + routine +
                                  " returned with a floating-point state saved and "
                                  "not restored");
        thread.FloatingPointSaves = formerSaves;
    }
    // Restored last and in every case, so a routine that returned at a wrong IRQL does not pass it
    // on to the interrupted code.
    thread.Irql = formerIrql;
}

void TimerExpired(PKTIMER Timer) {
    // The signal state was written under the clock's lock; taking the bucket lock here orders
    // the wake-up after any waiter that saw the old state has gone to sleep.
    WaitBucket& bucket = BucketFor(Timer);
    { std::lock_guard<std::mutex> hold(bucket.Lock); }
    // A bucket is shared by all objects that hash to it, so waking a single thread might pick one
    // that waits for another object.
    bucket.Wake.notify_all();
}

}  // namespace host::impl

using namespace host::impl;

ULONGLONG KeQueryInterruptTime() {
    return CurrentClock().InterruptTime();
}

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = CurrentClock().SystemTime();
}

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    size_t timers = 0;
    size_t dpcs = 0;
    // Searched by address, as the memory may hold anything before this call and its Inserted field
    // proves nothing. It must precede the writes below, so that no queued DPC has its routine and
    // arguments replaced.
    CurrentClock().ForgetObjectsIn(Dpc, sizeof(KDPC), timers, dpcs);
    if (dpcs != 0)
        host::ReportVerifierFailure("INVALID_OBJECT", "KeInitializeDpc on a DPC that is queued");
    Dpc->Type = kTypeDpc;
    Dpc->Importance = 1;
    AtomicField(Dpc->Inserted).store(0);
    Dpc->Reserved = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->PlatformReserved[0] = nullptr;
    Dpc->PlatformReserved[1] = nullptr;
}

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    // The cancel goes by the timer's address, so it works on memory that was never initialised.
    // Done first, it keeps a timer that is still set from firing with the cleared fields.
    if (CurrentClock().CancelTimer(Timer)) {
        host::ReportVerifierFailure("INVALID_OBJECT", "KeInitializeTimer on a timer that is set");
    }
    // Any value other than SynchronizationTimer yields a notification timer.
    Timer->Type = Type == SynchronizationTimer ? kTypeSynchronizationTimer : kTypeNotificationTimer;
    AtomicField(Timer->Inserted).store(0);
    Timer->Reserved[0] = 0;
    Timer->Reserved[1] = 0;
    AtomicField(Timer->SignalState).store(0);
    Timer->DueTime.QuadPart = 0;
    Timer->Dpc = nullptr;
    Timer->Sequence = 0;
    Timer->PlatformReserved[0] = nullptr;
    Timer->PlatformReserved[1] = nullptr;
}

void KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    // The tests stop at the first failure, so one bad call gives one finding.
    if (!AtMostDispatch("KeSetTimer") || !ValidTimer(Timer, "KeSetTimer")) return FALSE;
    // A null Dpc is allowed: the timer then only becomes signalled.
    if (Dpc && !ValidDpc(Dpc, "KeSetTimer")) return FALSE;
    Clock& clock = CurrentClock();
    // Positive: absolute system time; negative: an interval from now.
    const LONGLONG due =
        DueTime.QuadPart < 0 ? clock.SystemTime() - DueTime.QuadPart : DueTime.QuadPart;
    // The sign is passed on because due is absolute by now. With the system time at 1000, a
    // DueTime of -50 becomes 1050 and is marked relative, so a later jump of the system time moves
    // it along; a DueTime of 1050 stays fixed.
    return clock.SetTimer(Timer, due, Dpc, DueTime.QuadPart < 0);
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    if (!AtMostDispatch("KeCancelTimer") || !ValidTimer(Timer, "KeCancelTimer")) return FALSE;
    return CurrentClock().CancelTimer(Timer);
}

// There is no IRQL check, unlike in the timer calls, because interrupt routines queue DPCs on this
// platform.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    if (!ValidDpc(Dpc, "KeInsertQueueDpc")) return FALSE;
    return CurrentClock().InsertQueueDpc(Dpc, SystemArgument1, SystemArgument2);
}
