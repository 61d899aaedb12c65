// Events, mutexes and KeWaitForSingleObject, with the virtual clock's no-hang rule.
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

#include "host/kernel/clock.h"
#include "host/kernel/host_kernel.h"
#include "host/kernel/objects.h"
#include "host/kernel/thread_state.h"
#include "host/kernel/virtual_clock.h"
#include "host/kernel/wait_lot.h"

using host::ReportVerifierFailure;
using namespace host::impl;

namespace {

// A blocked waiter on the virtual clock looks again this often for a timer set meanwhile.
constexpr std::chrono::milliseconds kVirtualWaitSlice{5};

// What a wait does with an object, read from its type byte. Notification kinds stay signalled when
// a wait succeeds, synchronization kinds reset, and a mutex is owned and counted.
enum class Kind {
    NotificationEvent,
    SynchronizationEvent,
    Mutex,
    NotificationTimer,
    SynchronizationTimer,
    Invalid
};

// The type byte is the first byte of every dispatcher object, timers included.
Kind KindOf(const void* Object) {
    switch (*static_cast<const UCHAR*>(Object)) {
        case kTypeNotificationEvent: return Kind::NotificationEvent;
        case kTypeSynchronizationEvent: return Kind::SynchronizationEvent;
        case kTypeMutex: return Kind::Mutex;
        case kTypeNotificationTimer: return Kind::NotificationTimer;
        case kTypeSynchronizationTimer: return Kind::SynchronizationTimer;
        default: return Kind::Invalid;
    }
}

std::atomic_ref<LONG> SignalState(void* Object) {
    // DISPATCHER_HEADER and KTIMER both keep the signal state at offset 4.
    static_assert(offsetof(DISPATCHER_HEADER, SignalState) == offsetof(KTIMER, SignalState));
    // An atomic view of a plain field, which lets KeReadStateEvent read it without the bucket
    // lock. Code that may run at the same time must reach the field through such a view too.
    return AtomicField(static_cast<DISPATCHER_HEADER*>(Object)->SignalState);
}

// Turns away null, mutexes and timers as well as unknown type bytes. The callers return at once on
// false, so such an object is never written to.
bool CheckEvent(PRKEVENT Event, const char* Operation) {
    if (Event) {
        const Kind kind = KindOf(Event);
        if (kind == Kind::NotificationEvent || kind == Kind::SynchronizationEvent) return true;
    }
    ReportVerifierFailure("INVALID_OBJECT",
                          std::string(Operation) + " on an event that was never initialised");
    return false;
}

// Takes the object for the caller if it is signalled (a synchronization object resets, a
// mutex counts one more acquisition). Call with the object's bucket lock held.
bool TryTake(void* Object, Kind kind) {
    auto state = SignalState(Object);
    switch (kind) {
        case Kind::NotificationEvent:
        // Left signalled, so every waiter that looks gets through until something clears the
        // state.
        case Kind::NotificationTimer: return state.load() != 0;
        case Kind::SynchronizationEvent:
        case Kind::SynchronizationTimer:
            if (state.load() == 0) return false;
            // The test and the reset are two steps, and the bucket lock makes them one. Without it
            // two waiters could both take a single signal.
            state.store(0);
            return true;
        case Kind::Mutex: {
            auto* mutex = static_cast<PRKMUTEX>(Object);
            const ULONG_PTR self = CurrentThreadId();
            auto owner = AtomicField(mutex->OwnerThread);
            // A mutex's state is 1 when free, 0 when held once, and one lower for each further
            // acquisition by its owner. The owner therefore passes at 0 or below, while other
            // threads must wait for 1.
            if (state.load() <= 0 && owner.load() != self) return false;
            state.fetch_sub(1);
            owner.store(self);
            AtomicField(mutex->RecursionCount).fetch_add(1);
            return true;
        }
        case Kind::Invalid: break;
    }
    return false;
}

// One attempt that does not wait for a signal, for polls and for each pass of the virtual-clock
// loop.
bool TryTakeLocked(void* Object, Kind kind) {
    WaitBucket& bucket = BucketFor(Object);
    std::lock_guard<std::mutex> hold(bucket.Lock);
    return TryTake(Object, kind);
}

// Blocks until the object is taken, or until Deadline (real time) when given; returns whether
// it was taken.
bool BlockUntil(void* Object, Kind kind, const std::chrono::steady_clock::time_point* Deadline) {
    WaitBucket& bucket = BucketFor(Object);
    std::unique_lock<std::mutex> hold(bucket.Lock);
    if (!Deadline) {
        // The predicate runs with the bucket lock held, as TryTake needs, and again after every
        // wake. A waiter that finds the object already taken by another goes back to sleep.
        bucket.Wake.wait(hold, [&] { return TryTake(Object, kind); });
        return true;
    }
    return bucket.Wake.wait_until(hold, *Deadline, [&] { return TryTake(Object, kind); });
}

NTSTATUS WaitOnVirtualClock(VirtualClock& clock, void* Object, Kind kind,
                            const LONGLONG* Deadline) {
    // Moving time on can signal a timer or reach a deadline, but it does not release a mutex. A
    // mutex wait without a deadline therefore leaves the clock alone.
    const bool timeMayHelp = kind != Kind::Mutex || Deadline;
    for (;;) {
        // Tried before the deadline is checked, so an object signalled exactly at the deadline
        // counts as taken and not as timed out.
        if (TryTakeLocked(Object, kind)) return STATUS_SUCCESS;
        if (Deadline && clock.SystemTime() >= *Deadline) return STATUS_TIMEOUT;
        if (timeMayHelp) {
            // Fires the next timer due by the deadline; with none left, a timed wait moves time
            // to its deadline and times out on the next pass.
            if (clock.FireNextUpTo(Deadline ? *Deadline : LLONG_MAX, Deadline != nullptr)) continue;
            // A timed wait never gets to the real blocking below; it keeps moving virtual time
            // until it succeeds or times out.
            if (Deadline) continue;
        }
        // Nothing time can bring: block, looking again now and then for a timer set meanwhile.
        const auto slice = std::chrono::steady_clock::now() + kVirtualWaitSlice;
        // Only waits without a deadline come here. A mutex blocks until it is taken; other kinds
        // give up after 5 ms of real time and go round again, so that a timer set by another
        // thread can be fired.
        if (BlockUntil(Object, kind, kind == Kind::Mutex ? nullptr : &slice)) return STATUS_SUCCESS;
    }
}

NTSTATUS WaitOnRealClock(Clock& clock, void* Object, Kind kind, const LONGLONG* Deadline) {
    if (!Deadline) {
        BlockUntil(Object, kind, nullptr);
        return STATUS_SUCCESS;
    }
    const LONGLONG remaining = *Deadline - clock.SystemTime();
    // Clock times are in units of 100 ns, hence the factor: 10,000 units left are 1,000,000 ns, or
    // 1 ms. A deadline already past becomes a wait of 0, which still tries the object once.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::nanoseconds(remaining > 0 ? remaining * 100 : 0);
    return BlockUntil(Object, kind, &until) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

}  // namespace

// Takes no lock and wakes nobody, so it must finish before another thread uses the event. Any Type
// other than SynchronizationEvent gives a notification event, and any nonzero State is stored as
// 1.
void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Event->Header.Type =
        Type == SynchronizationEvent ? kTypeSynchronizationEvent : kTypeNotificationEvent;
    Event->Header.Reserved[0] = Event->Header.Reserved[1] = Event->Header.Reserved[2] = 0;
    SignalState(Event).store(State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    (void)Increment;
    (void)Wait;  // the caller's following wait needs no special treatment here
    if (!CheckEvent(Event, "KeSetEvent")) return 0;
    if (CurrentThread().Irql > DISPATCH_LEVEL) {
        ReportVerifierFailure("IRQL_NOT_LESS_OR_EQUAL",
                              std::string("KeSetEvent at ") + IrqlName(CurrentThread().Irql));
    }
    WaitBucket& bucket = BucketFor(Event);
    LONG former;
    {
        // The state changes under the lock so that no waiter can test it, find it clear and then
        // fall asleep after the notification has gone by.
        std::lock_guard<std::mutex> hold(bucket.Lock);
        former = SignalState(Event).exchange(1);
    }
    // Wakes all waiters, even for a synchronization event: the first to run TryTake resets the
    // state and the rest sleep again.
    bucket.Wake.notify_all();
    return former;
}

void KeClearEvent(PRKEVENT Event) {
    if (!CheckEvent(Event, "KeClearEvent")) return;
    std::lock_guard<std::mutex> hold(BucketFor(Event).Lock);
    SignalState(Event).store(0);
}

LONG KeResetEvent(PRKEVENT Event) {
    if (!CheckEvent(Event, "KeResetEvent")) return 0;
    std::lock_guard<std::mutex> hold(BucketFor(Event).Lock);
    // Unlike KeClearEvent, returns the state from before the reset, in one step with it.
    return SignalState(Event).exchange(0);
}

LONG KeReadStateEvent(PRKEVENT Event) {
    if (!CheckEvent(Event, "KeReadStateEvent")) return 0;
    // A snapshot taken without the lock; the state may have changed by the time the caller looks
    // at it.
    return SignalState(Event).load();
}

void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    (void)Level;
    Mutex->Header.Type = kTypeMutex;
    Mutex->Header.Reserved[0] = Mutex->Header.Reserved[1] = Mutex->Header.Reserved[2] = 0;
    // 1 means free. The owner and the count start at 0 to match, as TryTake and KeReleaseMutex
    // read the state and the owner together.
    SignalState(Mutex).store(1);
    AtomicField(Mutex->OwnerThread).store(0);
    AtomicField(Mutex->RecursionCount).store(0);
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    (void)Wait;
    if (!Mutex || KindOf(Mutex) != Kind::Mutex) {
        ReportVerifierFailure("INVALID_OBJECT",
                              "KeReleaseMutex on a mutex that was never initialised");
        return 0;
    }
    WaitBucket& bucket = BucketFor(Mutex);
    LONG former;
    bool owned;
    {
        std::lock_guard<std::mutex> hold(bucket.Lock);
        auto state = SignalState(Mutex);
        former = state.load();
        // Decided under the lock and kept for later, so that a failure is reported only after the
        // lock is let go.
        owned = former <= 0 && AtomicField(Mutex->OwnerThread).load() == CurrentThreadId();
        if (owned) {
            AtomicField(Mutex->RecursionCount).fetch_sub(1);
            // The owner is cleared only by the last release. After two acquisitions the state is
            // -1: the first release returns -1 and keeps the owner, the second returns 0, clears
            // it and leaves the state at 1.
            if (state.fetch_add(1) == 0) AtomicField(Mutex->OwnerThread).store(0);
        }
    }
    if (!owned) {
        ReportVerifierFailure("THREAD_NOT_MUTEX_OWNER",
                              former > 0 ? "KeReleaseMutex of a mutex that is free"
                                         : "KeReleaseMutex by a thread that does not own it");
        return former;
    }
    bucket.Wake.notify_all();
    return former;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;  // nothing on the host delivers APCs
    // Null is sorted out first, because KindOf reads a byte from the object.
    const Kind kind = Object ? KindOf(Object) : Kind::Invalid;
    if (kind == Kind::Invalid) {
        ReportVerifierFailure("INVALID_OBJECT",
                              "KeWaitForSingleObject on an object that was never initialised");
        return STATUS_INVALID_PARAMETER;
    }
    const KIRQL irql = CurrentThread().Irql;
    bool poll = Timeout && Timeout->QuadPart == 0;
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !poll)) {
        // Only a wait of time-out 0 may be made at DISPATCH_LEVEL; the host then just polls.
        ReportVerifierFailure("IRQL_NOT_LESS_OR_EQUAL",
                              std::string("wait at ") + IrqlName(irql) +
                                  (Timeout ? " with a nonzero time-out" : " without time-out"));
        poll = true;
    }
    // A poll uses neither clock, so a time-out of 0 does not move virtual time or fire timers.
    if (poll) return TryTakeLocked(Object, kind) ? STATUS_SUCCESS : STATUS_TIMEOUT;

    Clock& clock = CurrentClock();
    // A negative time-out is relative and a positive one absolute. At system time 1000, -500 gives
    // 1000 + 500 = 1500, while 1500 is used as it stands.
    LONGLONG deadline = 0;
    if (Timeout)
        deadline =
            Timeout->QuadPart < 0 ? clock.SystemTime() - Timeout->QuadPart : Timeout->QuadPart;
    if (VirtualClock* virtualClock = CurrentVirtualClock()) {
        return WaitOnVirtualClock(*virtualClock, Object, kind, Timeout ? &deadline : nullptr);
    }
    return WaitOnRealClock(clock, Object, kind, Timeout ? &deadline : nullptr);
}
