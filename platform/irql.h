// Interrupt request levels and the spin lock that raises to DISPATCH_LEVEL.
#pragma once

#include "platform/nt_types.h"

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

KIRQL KeGetCurrentIrql();
// Raises the calling thread to NewIrql (which must not be below the current level).
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
// Lowers the calling thread back to NewIrql (which must not be above the current level).
void KeLowerIrql(KIRQL NewIrql);

// A spin lock word. Zero when free; the host keeps the owner's identity in it.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL and takes the lock; the former level goes to *OldIrql.
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
// Drops the lock and returns to NewIrql. Only the holder may release.
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// The same for callers already at DISPATCH_LEVEL.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
