// The frame copier: SSE2 detection and the path choice (the SSE2 block copy has its own file).
#include "image/frame_copier.h"

#include "platform/processor.h"
#include "platform/strings.h"

namespace {

constexpr ULONG kCpuidSse2Bit = 1u << 26;  // leaf 1, EDX

inline bool Aligned16(const void* Address) {
    return (reinterpret_cast<ULONG_PTR>(Address) & 15) == 0;
}

}  // namespace

FrameCopier::FrameCopier() : Sse2Available(0) {
    // Leaf 1 is asked without comparing the highest leaf first: any processor with SSE2 has it.
    if (CpuidAvailable() != 0) {
        ULONG registers[4] = {};
        if (GuardedCpuid(1, registers) && (registers[3] & kCpuidSse2Bit) != 0) {
            Sse2Available = 1;
        }
    }
}

FrameCopier::~FrameCopier() {}

ULONG FrameCopier::CpuidAvailable() {
    // Leaf 0's values are not looked at; only whether the instruction raised.
    ULONG registers[4] = {};
    return GuardedCpuid(0, registers) ? 1 : 0;
}

BOOLEAN FrameCopier::UsesNonTemporalPath(const void* Destination, const void* Source,
                                         ULONG Length) const {
    return Sse2Available != 0 && Aligned16(Source) && Aligned16(Destination) &&
           Length >= kNonTemporalThreshold;
}

void FrameCopier::Copy(void* Destination, const void* Source, ULONG Length) const {
    if (UsesNonTemporalPath(Destination, Source, Length)) {
        CopyNonTemporal(Destination, Source, Length);
    } else {
        memcpy(Destination, Source, Length);
    }
}

void CopyNonTemporal_C(void* Destination, const void* Source, ULONG Length) {
    const UCHAR* source = static_cast<const UCHAR*>(Source);
    UCHAR* destination = static_cast<UCHAR*>(Destination);
    for (ULONG i = 0; i < Length; ++i) {
        destination[i] = source[i];
    }
}
