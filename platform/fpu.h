// Floating-point and extended processor state around kernel use of vector registers.
#pragma once

#include "platform/nt_types.h"

extern "C" {

typedef struct _KFLOATING_SAVE {
    ULONG ControlWord;
    ULONG StatusWord;
    ULONG ErrorOffset;
    ULONG ErrorSelector;
    ULONG DataOffset;
    ULONG DataSelector;
    ULONG Cr0NpxState;
    ULONG Spare1;
} KFLOATING_SAVE, *PKFLOATING_SAVE;

// A negative status means nothing was saved: vector registers must not be used, and the
// restore must not be called.
NTSTATUS NTAPI KeSaveFloatingPointState(PKFLOATING_SAVE FloatSave);
NTSTATUS NTAPI KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave);

// Masks of the extended-state components (bit n is XSAVE component n).
#define XSTATE_MASK_LEGACY_FLOATING_POINT (1ULL << 0)
#define XSTATE_MASK_LEGACY_SSE (1ULL << 1)
#define XSTATE_MASK_LEGACY (XSTATE_MASK_LEGACY_FLOATING_POINT | XSTATE_MASK_LEGACY_SSE)
#define XSTATE_MASK_GSSE (1ULL << 2)
#define XSTATE_MASK_AVX XSTATE_MASK_GSSE
#define XSTATE_MASK_AVX512 ((1ULL << 5) | (1ULL << 6) | (1ULL << 7))

typedef struct _XSTATE_SAVE {
    ULONGLONG Mask;
    PVOID Reserved[6];
} XSTATE_SAVE, *PXSTATE_SAVE;

// Saves the components named by Mask; a negative status means nothing was saved.
NTSTATUS NTAPI KeSaveExtendedProcessorState(ULONGLONG Mask, PXSTATE_SAVE XStateSave);
void NTAPI KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave);

}  // extern "C"
