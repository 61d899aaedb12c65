// The frame copier's non-temporal SSE2 block copy, run only inside the callers' save bracket.
#include "image/frame_copier.h"
#include "platform/intrinsics.h"
#include "platform/strings.h"

namespace {

constexpr ULONG kBlockBytes = 128;  // the body is a whole number of these
constexpr ULONG kLineBytes = 64;    // four 16-byte units, one cache line
constexpr ULONG kPageBytes = 4096;
constexpr ULONG kGroupPages = 4;  // pages read side by side
constexpr ULONG kGroupBytes = kGroupPages * kPageBytes;
constexpr ULONG kPrefetchDistance = 1024;  // bytes ahead of a block after the last group

// Sixteen-byte aligned loads and non-temporal stores of 64 bytes (one cache line).
inline void CopyLineNonTemporal(UCHAR* Destination, const UCHAR* Source) {
    const __m128i* from = reinterpret_cast<const __m128i*>(Source);
    __m128i* to = reinterpret_cast<__m128i*>(Destination);
    const __m128i a = _mm_load_si128(from);
    const __m128i b = _mm_load_si128(from + 1);
    const __m128i c = _mm_load_si128(from + 2);
    const __m128i d = _mm_load_si128(from + 3);
    _mm_stream_si128(to, a);
    _mm_stream_si128(to + 1, b);
    _mm_stream_si128(to + 2, c);
    _mm_stream_si128(to + 3, d);
}

// Prefetched addresses are formed as integers: the last ones lie past the source's end, where a
// prefetch never faults and nothing it fetches is used.
inline void Prefetch(const UCHAR* Base, ULONG Offset, int Hint) {
    const char* address = reinterpret_cast<const char*>(reinterpret_cast<ULONG_PTR>(Base) + Offset);
    if (Hint == _MM_HINT_T0) {
        _mm_prefetch(address, _MM_HINT_T0);
    } else {
        _mm_prefetch(address, _MM_HINT_NTA);
    }
}

}  // namespace

void FrameCopier::CopyNonTemporal(void* Destination, const void* Source, ULONG Length) {
    const UCHAR* source = static_cast<const UCHAR*>(Source);
    UCHAR* destination = static_cast<UCHAR*>(Destination);
    const ULONG tail = Length % kBlockBytes;
    const ULONG body = Length - tail;

    // Groups of four pages, one cache line of each page in turn, the same line of the next
    // group prefetched: four read streams keep more of memory's parallelism busy than one, and
    // a single stream with a 1 KB prefetch reached only about 80% of memcpy's rate from cold
    // buffers (bench/copier_bench), this about 105%.
    ULONG offset = 0;
    for (; body - offset >= kGroupBytes; offset += kGroupBytes) {
        for (ULONG line = 0; line < kPageBytes; line += kLineBytes) {
            for (ULONG page = 0; page < kGroupPages; ++page) {
                const ULONG at = offset + page * kPageBytes + line;
                Prefetch(source, at + kGroupBytes, _MM_HINT_T0);
                CopyLineNonTemporal(destination + at, source + at);
            }
        }
    }
    // The rest of the body, less than a group: 128-byte blocks in order.
    for (; offset < body; offset += kBlockBytes) {
        Prefetch(source, offset + kPrefetchDistance, _MM_HINT_NTA);
        CopyLineNonTemporal(destination + offset, source + offset);
        CopyLineNonTemporal(destination + offset + kLineBytes, source + offset + kLineBytes);
    }
    // Non-temporal stores are weakly ordered: complete them before the caller publishes the
    // frame (intake raises the pushed-frame counter next).
    _mm_sfence();

    if (tail > 0) {
        memcpy(destination + body, source + body, tail);
    }
}
