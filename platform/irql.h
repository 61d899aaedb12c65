// Interrupt request levels and the spin lock that raises to DISPATCH_LEVEL.
#pragma once

#include "platform/nt_types.h"

extern "C" {

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

KIRQL NTAPI KeGetCurrentIrql();

// A spin lock word. Zero when free; the host keeps the owner's identity in it.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

void NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);

#if defined(VCAM_NATIVE_TARGET)
// On the 32-bit x86 kernel the level and lock routines are the HAL's and the kernel's
// __fastcall entries; the Ke names are inline forms over them, as the platform defines them.
KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql);
void FASTCALL KfLowerIrql(KIRQL NewIrql);
KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
void FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
void FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

inline void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    *OldIrql = KfRaiseIrql(NewIrql);
}
inline void KeLowerIrql(KIRQL NewIrql) {
    KfLowerIrql(NewIrql);
}
inline void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    *OldIrql = KfAcquireSpinLock(SpinLock);
}
inline void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    KfReleaseSpinLock(SpinLock, NewIrql);
}
inline void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    KefAcquireSpinLockAtDpcLevel(SpinLock);
}
inline void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    KefReleaseSpinLockFromDpcLevel(SpinLock);
}
#else
// Raises the calling thread to NewIrql (which must not be below the current level).
void NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
// Lowers the calling thread back to NewIrql (which must not be above the current level).
void NTAPI KeLowerIrql(KIRQL NewIrql);
// Raises to DISPATCH_LEVEL and takes the lock; the former level goes to *OldIrql.
void NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
// Drops the lock and returns to NewIrql. Only the holder may release.
void NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// The same for callers already at DISPATCH_LEVEL.
void NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
#endif

}  // extern "C"
