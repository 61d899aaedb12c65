// The frame copier: SSE2 detection, the path choice and the non-temporal block copy.
#include "image/frame_copier.h"

#include <emmintrin.h>

#include <cstring>

#include "platform/processor.h"

namespace {

constexpr ULONG kCpuidSse2Bit = 1u << 26;  // leaf 1, EDX
constexpr ULONG kBlockBytes = 128;         // eight 16-byte units per prefetch
constexpr ULONG kPrefetchDistance = 1024;  // bytes ahead of the block being read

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

void FrameCopier::CopyNonTemporal(void* Destination, const void* Source, ULONG Length) {
    const UCHAR* source = static_cast<const UCHAR*>(Source);
    UCHAR* destination = static_cast<UCHAR*>(Destination);
    const ULONG tail = Length % kBlockBytes;
    const ULONG body = Length - tail;

    for (ULONG offset = 0; offset < body; offset += kBlockBytes) {
        // The last prefetches name up to 1 KB past the source's end; a prefetch never faults
        // and nothing it fetches is used. The address is formed as an integer for that reason.
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<ULONG_PTR>(source) + offset +
                                                   kPrefetchDistance),
                     _MM_HINT_NTA);
        for (ULONG unit = 0; unit < kBlockBytes; unit += 16) {
            const __m128i value =
                _mm_load_si128(reinterpret_cast<const __m128i*>(source + offset + unit));
            _mm_stream_si128(reinterpret_cast<__m128i*>(destination + offset + unit), value);
        }
    }
    // Non-temporal stores are weakly ordered: complete them before the caller publishes the
    // frame (intake raises the pushed-frame counter next).
    _mm_sfence();

    if (tail > 0) {
        memcpy(destination + body, source + body, tail);
    }
}

void CopyNonTemporal_C(void* Destination, const void* Source, ULONG Length) {
    const UCHAR* source = static_cast<const UCHAR*>(Source);
    UCHAR* destination = static_cast<UCHAR*>(Destination);
    for (ULONG i = 0; i < Length; ++i) {
        destination[i] = source[i];
    }
}
