// Whole-frame copies: non-temporal SSE2 stores for large aligned frames, memcpy otherwise.
#pragma once

#include "platform/nt_types.h"

// Frames of at least this many bytes (RGB24 320x240) take the non-temporal path.
constexpr ULONG kNonTemporalThreshold = 230400;

// Held by value in every filter record; owns nothing. Copy() may run at DISPATCH_LEVEL on any
// number of processors at once. Callers bracket every Copy() with KeSaveFloatingPointState /
// KeRestoreFloatingPointState and fall back to memcpy when the save fails.
class FrameCopier {
public:
    FrameCopier();  // detects SSE2; PASSIVE_LEVEL
    virtual ~FrameCopier();

    // Copies exactly Length bytes; the ranges never overlap.
    void Copy(void* Destination, const void* Source, ULONG Length) const;

    // TRUE when Copy takes the non-temporal path: SSE2, Source and Destination 16-byte aligned
    // and Length at least kNonTemporalThreshold, tested in that order.
    BOOLEAN UsesNonTemporalPath(const void* Destination, const void* Source, ULONG Length) const;

    // 1 when the processor reported SSE2 at construction, else 0.
    ULONG Sse2Available;

    // The SSE2 block copy; both pointers 16-byte aligned.
    static void CopyNonTemporal(void* Destination, const void* Source, ULONG Length);
    // 1 when the CPUID instruction can be executed.
    static ULONG CpuidAvailable();
};

// The scalar reference of CopyNonTemporal: the same bytes, one at a time, any alignment.
void CopyNonTemporal_C(void* Destination, const void* Source, ULONG Length);
