// RGB24 to I420 with AVX2 (built with -mavx2): the scalar reference's bytes, 16 blocks per step.
#include <immintrin.h>

#include "image/rgb24_to_i420.h"

namespace {

// The method of the SSSE3 path, two groups of four pixels per register: each 128-bit lane holds
// one group spread into quads B G R G. PMADDUBSW, PHADDW and PACKUSWB work within lanes, so
// the lanes are loaded with groups (0, 2), (1, 3), (4, 6), (5, 7) of a 32-pixel run: the
// horizontal adds then give pixels 0..7 in the low lane and 8..15 in the high one, and one
// permutation after the pack puts the bytes in order.
//
// A group starting at its load's first byte is spread by QuadsAtStart, one read from 4 bytes
// before it by QuadsAtEnd; groups 1, 3, 5 and 7 use the latter, so no load passes the run's
// last byte.
inline __m256i QuadsAtStart() {
    return _mm256_setr_epi8(0, 1, 2, 1, 3, 4, 5, 4, 6, 7, 8, 7, 9, 10, 11, 10,
                            0, 1, 2, 1, 3, 4, 5, 4, 6, 7, 8, 7, 9, 10, 11, 10);
}

inline __m256i QuadsAtEnd() {
    return _mm256_setr_epi8(4, 5, 6, 5, 7, 8, 9, 8, 10, 11, 12, 11, 13, 14, 15, 14,
                            4, 5, 6, 5, 7, 8, 9, 8, 10, 11, 12, 11, 13, 14, 15, 14);
}

// The weights of the SSSE3 path (see there for the split of green's 129 into 103 + 26).
inline __m256i Weights(char B, char G1, char R, char G2) {
    return _mm256_setr_epi8(B, G1, R, G2, B, G1, R, G2, B, G1, R, G2, B, G1, R, G2,
                            B, G1, R, G2, B, G1, R, G2, B, G1, R, G2, B, G1, R, G2);
}

inline __m256i LoadGroups(const UCHAR* Low, const UCHAR* High) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(High)), 1);
}

// Thirty-two pixels of one row: Y bytes in order, and per-pixel (sum >> 8) chroma values in
// 16-bit lanes, U[0] and V[0] for pixels 0..15 (low lane 0..7), U[1] and V[1] for 16..31.
struct ThirtyTwoPixels {
    __m256i Y;
    __m256i U[2];
    __m256i V[2];
};

inline ThirtyTwoPixels ConvertThirtyTwo(const UCHAR* Row) {
    const __m256i start = QuadsAtStart();
    const __m256i end = QuadsAtEnd();
    // Group g covers bytes 12g .. 12g + 11.
    const __m256i quads[4] = {
        _mm256_shuffle_epi8(LoadGroups(Row, Row + 24), start),       // groups 0, 2
        _mm256_shuffle_epi8(LoadGroups(Row + 8, Row + 32), end),     // groups 1, 3
        _mm256_shuffle_epi8(LoadGroups(Row + 48, Row + 72), start),  // groups 4, 6
        _mm256_shuffle_epi8(LoadGroups(Row + 56, Row + 80), end),    // groups 5, 7
    };
    const __m256i yWeights = Weights(25, 103, 66, 26);
    const __m256i uWeights = Weights(112, -74, -38, 0);
    const __m256i vWeights = Weights(-18, -94, 112, 0);
    const __m256i lumaOffset = _mm256_set1_epi16(16);

    ThirtyTwoPixels out;
    __m256i y[2];
    for (int half = 0; half < 2; ++half) {
        const __m256i a = quads[2 * half];
        const __m256i b = quads[2 * half + 1];
        const __m256i ySum = _mm256_hadd_epi16(_mm256_maddubs_epi16(a, yWeights),
                                               _mm256_maddubs_epi16(b, yWeights));
        y[half] = _mm256_add_epi16(_mm256_srli_epi16(ySum, 8), lumaOffset);
        out.U[half] = _mm256_srai_epi16(_mm256_hadd_epi16(_mm256_maddubs_epi16(a, uWeights),
                                                          _mm256_maddubs_epi16(b, uWeights)),
                                        8);
        out.V[half] = _mm256_srai_epi16(_mm256_hadd_epi16(_mm256_maddubs_epi16(a, vWeights),
                                                          _mm256_maddubs_epi16(b, vWeights)),
                                        8);
    }
    // The pack leaves 8-byte runs in the order 0-7, 16-23 | 8-15, 24-31.
    out.Y = _mm256_permute4x64_epi64(_mm256_packus_epi16(y[0], y[1]), _MM_SHUFFLE(3, 1, 2, 0));
    return out;
}

// Sixteen blocks' chroma, (four shifted sums + 514) >> 2 as in the SSSE3 path. The horizontal
// add leaves the blocks in the lanes as 0-3, 8-11 | 4-7, 12-15.
inline __m256i BlockChroma(const __m256i Upper[2], const __m256i Lower[2]) {
    const __m256i columns = _mm256_hadd_epi16(_mm256_add_epi16(Upper[0], Lower[0]),
                                              _mm256_add_epi16(Upper[1], Lower[1]));
    return _mm256_srai_epi16(_mm256_add_epi16(columns, _mm256_set1_epi16(4 * 128 + 2)), 2);
}

}  // namespace

void Rgb24ToI420RowPair_Avx2(const UCHAR* UpperRow, const UCHAR* LowerRow, UCHAR* YUpper,
                             UCHAR* YLower, UCHAR* U, UCHAR* V, LONG PairCount) {
    LONG k = 0;
    for (; k + 16 <= PairCount; k += 16) {
        const ThirtyTwoPixels upper = ConvertThirtyTwo(UpperRow + 6 * k);
        const ThirtyTwoPixels lower = ConvertThirtyTwo(LowerRow + 6 * k);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(YUpper + 2 * k), upper.Y);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(YLower + 2 * k), lower.Y);
        // Per lane: U 0-3, U 8-11, V 0-3, V 8-11 | U 4-7, U 12-15, V 4-7, V 12-15 (4-byte
        // runs); gathered to all of U in the low lane and all of V in the high one.
        const __m256i packed =
            _mm256_packus_epi16(BlockChroma(upper.U, lower.U), BlockChroma(upper.V, lower.V));
        const __m256i chroma =
            _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(U + k), _mm256_castsi256_si128(chroma));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(V + k), _mm256_extracti128_si256(chroma, 1));
    }
    if (k < PairCount) {
        // The compiler clears the upper halves before the call, so the SSE code runs at speed.
        Rgb24ToI420RowPair_Ssse3(UpperRow + 6 * k, LowerRow + 6 * k, YUpper + 2 * k,
                                 YLower + 2 * k, U + k, V + k, PairCount - k);
    }
}

void ConvertRgb24ToI420_Avx2(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height) {
    ConvertRgb24ToI420WithRowPair(Source, Destination, Width, Height, Rgb24ToI420RowPair_Avx2);
}
