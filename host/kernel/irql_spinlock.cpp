// Per-thread IRQL and the spin lock that raises to DISPATCH_LEVEL, with their verifier checks.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/kernel/clock.h"
#include "host/kernel/host_kernel.h"
#include "host/kernel/thread_state.h"

using host::ReportVerifierFailure;
using host::impl::CurrentThread;
using host::impl::CurrentThreadId;
using host::impl::IrqlName;

namespace {

std::atomic_ref<KSPIN_LOCK> LockWord(PKSPIN_LOCK SpinLock) {
    return std::atomic_ref<KSPIN_LOCK>(*SpinLock);
}

void LowerTo(KIRQL NewIrql) {
    auto& thread = CurrentThread();
    const KIRQL former = thread.Irql;
    thread.Irql = NewIrql;
    if (former >= DISPATCH_LEVEL && NewIrql < DISPATCH_LEVEL)
        host::impl::CurrentClock().IrqlDropped();
}

// Takes the lock word for the calling thread. A thread that finds the word holding its own id
// would spin for ever on the platform; here it is reported and the lock is left as it is.
void TakeLock(PKSPIN_LOCK SpinLock, const char* Operation) {
    const KSPIN_LOCK self = CurrentThreadId();
    auto word = LockWord(SpinLock);
    if (word.load(std::memory_order_relaxed) == self) {
        ReportVerifierFailure(
            "SPIN_LOCK_ALREADY_OWNED",
            std::string(Operation) + " of a spin lock the thread already holds (deadlock)");
        return;
    }
    for (unsigned spins = 0;; ++spins) {
        KSPIN_LOCK expected = 0;
        if (word.compare_exchange_weak(expected, self, std::memory_order_acquire,
                                       std::memory_order_relaxed))
            break;
        // Host threads can be preempted while holding a lock; let the holder run. A yield
        // lets only threads of the waiter's own real-time priority run (the clock's raised
        // threads), never a preempted holder of ordinary priority, so a waiter that has yielded
        // for a while sleeps instead: two raised DPC threads spinning on a lock a feeder
        // holds would otherwise keep both processors until the system's real-time throttle.
        if (spins > 256) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        } else if (spins > 64) {
            std::this_thread::yield();
        }
    }
    ++CurrentThread().SpinLocksHeld;
}

// Returns false (and reports) when the calling thread does not hold the lock.
bool DropLock(PKSPIN_LOCK SpinLock, const char* Operation) {
    const KSPIN_LOCK self = CurrentThreadId();
    auto word = LockWord(SpinLock);
    const KSPIN_LOCK owner = word.load(std::memory_order_relaxed);
    if (owner == 0) {
        ReportVerifierFailure(
            "SPIN_LOCK_NOT_OWNED",
            std::string(Operation) + " of a spin lock that is free (double release)");
        return false;
    }
    if (owner != self) {
        ReportVerifierFailure("SPIN_LOCK_NOT_OWNED",
                              std::string(Operation) +
                                  " by a thread that does not hold the spin lock (holder " +
                                  std::to_string(owner) + ", caller " + std::to_string(self) + ")");
        return false;
    }
    word.store(0, std::memory_order_release);
    --CurrentThread().SpinLocksHeld;
    return true;
}

}  // namespace

KIRQL KeGetCurrentIrql() {
    return CurrentThread().Irql;
}

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    auto& thread = CurrentThread();
    *OldIrql = thread.Irql;
    if (NewIrql < thread.Irql) {
        ReportVerifierFailure(
            "IRQL_NOT_GREATER_OR_EQUAL",
            std::string("KeRaiseIrql to ") + IrqlName(NewIrql) + " from " + IrqlName(thread.Irql));
        return;
    }
    thread.Irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
    const KIRQL current = CurrentThread().Irql;
    if (NewIrql > current) {
        ReportVerifierFailure(
            "IRQL_NOT_LESS_OR_EQUAL",
            std::string("KeLowerIrql to ") + IrqlName(NewIrql) + " from " + IrqlName(current));
        return;
    }
    LowerTo(NewIrql);
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    LockWord(SpinLock).store(0, std::memory_order_relaxed);
}

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    auto& thread = CurrentThread();
    if (thread.Irql > DISPATCH_LEVEL) {
        ReportVerifierFailure("IRQL_NOT_LESS_OR_EQUAL",
                              std::string("KeAcquireSpinLock at ") + IrqlName(thread.Irql));
    }
    *OldIrql = thread.Irql;
    if (thread.Irql < DISPATCH_LEVEL) thread.Irql = DISPATCH_LEVEL;
    TakeLock(SpinLock, "KeAcquireSpinLock");
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    if (!DropLock(SpinLock, "KeReleaseSpinLock")) return;
    const KIRQL current = CurrentThread().Irql;
    if (NewIrql > current) {
        ReportVerifierFailure("IRQL_NOT_LESS_OR_EQUAL", std::string("KeReleaseSpinLock to ") +
                                                            IrqlName(NewIrql) + " from " +
                                                            IrqlName(current));
        return;
    }
    LowerTo(NewIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (CurrentThread().Irql < DISPATCH_LEVEL) {
        ReportVerifierFailure(
            "IRQL_NOT_GREATER_OR_EQUAL",
            std::string("KeAcquireSpinLockAtDpcLevel at ") + IrqlName(CurrentThread().Irql));
    }
    TakeLock(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    if (CurrentThread().Irql < DISPATCH_LEVEL) {
        ReportVerifierFailure(
            "IRQL_NOT_GREATER_OR_EQUAL",
            std::string("KeReleaseSpinLockFromDpcLevel at ") + IrqlName(CurrentThread().Irql));
    }
    DropLock(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}
