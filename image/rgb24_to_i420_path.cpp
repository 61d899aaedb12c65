// RGB24 to I420 path choice: CPUID once, the save bracket around the vector paths, the fallback.
#include "platform/intrinsics.h"

#include "image/rgb24_to_i420.h"
#include "platform/fpu.h"
#include "platform/processor.h"

namespace {

constexpr ULONG kLeaf1EcxSsse3 = 1u << 9;
constexpr ULONG kLeaf1EcxOsxsave = 1u << 27;
constexpr ULONG kLeaf1EcxAvx = 1u << 28;
constexpr ULONG kLeaf7EbxAvx2 = 1u << 5;
constexpr ULONG kLeaf7EbxAvx512F = 1u << 16;
constexpr ULONG kLeaf7EbxAvx512Bw = 1u << 30;
constexpr ULONG kLeaf7EcxAvx512Vbmi = 1u << 1;
// XCR0 bits 1 (SSE state) and 2 (AVX state): the system saves and restores YMM registers;
// bits 5..7 (opmask, upper ZMM halves, ZMM16..31): and ZMM registers.
constexpr ULONGLONG kXcr0SseAndAvx = 0x6;
constexpr ULONGLONG kXcr0Avx512 = 0xE0;

// The extended state each path touches: XMM (legacy SSE) and the YMM upper halves, and for
// AVX-512 the opmask and ZMM state.
constexpr ULONGLONG kAvx2SaveMask = XSTATE_MASK_LEGACY | XSTATE_MASK_AVX;
constexpr ULONGLONG kAvx512SaveMask = XSTATE_MASK_LEGACY | XSTATE_MASK_AVX | XSTATE_MASK_AVX512;

// Path chosen at the first conversion, -1 before. A race between two first conversions
// stores the same value twice.
LONG g_chosenPath = -1;

// XGETBV is valid only where OSXSAVE is reported, which the caller has checked.
__attribute__((target("xsave"))) ULONGLONG ReadXcr0() {
    return _xgetbv(0);
}

// The best AVX path, or SSSE3 when the processor or the system lacks AVX2.
Rgb24ToI420Path AvxPath(const ULONG Leaf1[4]) {
    if ((Leaf1[2] & (kLeaf1EcxOsxsave | kLeaf1EcxAvx)) != (kLeaf1EcxOsxsave | kLeaf1EcxAvx)) {
        return Rgb24ToI420PathSsse3;
    }
    // The highest leaf is compared first: above it, a processor answers with another leaf.
    ULONG leaf0[4] = {};
    ULONG leaf7[4] = {};
    if (!GuardedCpuid(0, leaf0) || leaf0[0] < 7 || !GuardedCpuid(7, leaf7)) {
        return Rgb24ToI420PathSsse3;
    }
    const ULONGLONG xcr0 = ReadXcr0();
    if ((leaf7[1] & kLeaf7EbxAvx2) == 0 || (xcr0 & kXcr0SseAndAvx) != kXcr0SseAndAvx) {
        return Rgb24ToI420PathSsse3;
    }
    const bool avx512 = (leaf7[1] & (kLeaf7EbxAvx512F | kLeaf7EbxAvx512Bw)) ==
                            (kLeaf7EbxAvx512F | kLeaf7EbxAvx512Bw) &&
                        (leaf7[2] & kLeaf7EcxAvx512Vbmi) != 0 &&
                        (xcr0 & kXcr0Avx512) == kXcr0Avx512;
    return avx512 ? Rgb24ToI420PathAvx512 : Rgb24ToI420PathAvx2;
}

}  // namespace

Rgb24ToI420Path Rgb24ToI420PathFromCpuid() {
    ULONG leaf1[4] = {};
    if (!GuardedCpuid(1, leaf1)) {
        return Rgb24ToI420PathScalar;
    }
    if ((leaf1[2] & kLeaf1EcxSsse3) == 0) {
        return Rgb24ToI420PathScalar;  // AVX without SSSE3 is not a processor that exists
    }
    return AvxPath(leaf1);
}

void ConvertRgb24ToI420OnPath(Rgb24ToI420Path Path, const UCHAR* Source, UCHAR* Destination,
                              LONG Width, LONG Height) {
    if (Path == Rgb24ToI420PathAvx512) {
        XSTATE_SAVE save;
        if (NT_SUCCESS(KeSaveExtendedProcessorState(kAvx512SaveMask, &save))) {
            ConvertRgb24ToI420_Avx512(Source, Destination, Width, Height);
            KeRestoreExtendedProcessorState(&save);
            return;
        }
    } else if (Path == Rgb24ToI420PathAvx2) {
        XSTATE_SAVE save;
        if (NT_SUCCESS(KeSaveExtendedProcessorState(kAvx2SaveMask, &save))) {
            ConvertRgb24ToI420_Avx2(Source, Destination, Width, Height);
            KeRestoreExtendedProcessorState(&save);
            return;
        }
    } else if (Path == Rgb24ToI420PathSsse3) {
        KFLOATING_SAVE save;
        if (NT_SUCCESS(KeSaveFloatingPointState(&save))) {
            ConvertRgb24ToI420_Ssse3(Source, Destination, Width, Height);
            KeRestoreFloatingPointState(&save);
            return;
        }
    }
    // No vector path, or its state could not be saved: the same bytes without vector registers.
    ConvertRgb24ToI420_C(Source, Destination, Width, Height);
}

void ConvertRgb24ToI420(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height) {
    LONG path = __atomic_load_n(&g_chosenPath, __ATOMIC_RELAXED);
    if (path < 0) {
        path = Rgb24ToI420PathFromCpuid();
        __atomic_store_n(&g_chosenPath, path, __ATOMIC_RELAXED);
    }
    ConvertRgb24ToI420OnPath(static_cast<Rgb24ToI420Path>(path), Source, Destination, Width,
                             Height);
}
