// RGB24 to I420 with AVX2 (built with -mavx2): the scalar reference's bytes, 16 blocks per step.
#include "platform/intrinsics.h"

#include "image/rgb24_to_i420.h"

namespace {

// Sixteen pixels per register, in 16-bit lanes: pixels 0..7 in the low 128-bit lane and 8..15
// in the high one. Shuffles work within lanes, so the four groups of four pixels (12 bytes
// each) are loaded as groups (0, 2) and (1, 3), each lane from its own 16-byte load. A group
// at its load's first byte is read with the "start" shuffles, one loaded from 4 bytes before
// it with the "end" shuffles, so that no load passes the last byte of the 16 pixels.
//
// Each pixel's weighted sums are built in its own 16-bit lane without a horizontal add: PMADDUBSW
// takes the (blue, red) byte pairs, and green, zero-extended to 16 bits, is multiplied apart
// (PMADDUBSW would saturate with green's Y weight of 129, which does not fit a signed byte).
//   Y: 25 B + 66 R <= 91 x 255, plus 129 G = (G << 7) + G; the whole, at most 56,100, fits an
//      unsigned 16-bit lane (the adds wrap, nothing overflows).
//   U: 112 B - 38 R, plus -74 G;  V: -18 B + 112 R, plus -94 G; every partial and whole sum
//      stays within +-28,560.
inline __m256i BlueRedStart() {
    return _mm256_setr_epi8(0, 2, 3, 5, 6, 8, 9, 11, -1, -1, -1, -1, -1, -1, -1, -1, 0, 2, 3, 5, 6,
                            8, 9, 11, -1, -1, -1, -1, -1, -1, -1, -1);
}

inline __m256i BlueRedEnd() {
    return _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 4, 6, 7, 9, 10, 12, 13, 15, -1, -1, -1,
                            -1, -1, -1, -1, -1, 4, 6, 7, 9, 10, 12, 13, 15);
}

inline __m256i GreenStart() {
    return _mm256_setr_epi8(1, -1, 4, -1, 7, -1, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, -1, 4,
                            -1, 7, -1, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1);
}

inline __m256i GreenEnd() {
    return _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 5, -1, 8, -1, 11, -1, 14, -1, -1, -1,
                            -1, -1, -1, -1, -1, -1, 5, -1, 8, -1, 11, -1, 14, -1);
}

inline __m256i PairWeights(char Blue, char Red) {
    return _mm256_set1_epi16(static_cast<short>((static_cast<unsigned char>(Red) << 8) |
                                                static_cast<unsigned char>(Blue)));
}

inline __m256i LoadGroups(const UCHAR* Low, const UCHAR* High) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(High)), 1);
}

// Sixteen pixels of one row: Y, and U and V as (sum >> 8) (the +128 is added once per block).
struct SixteenPixels {
    __m256i Y;
    __m256i U;
    __m256i V;
};

inline SixteenPixels ConvertSixteen(const UCHAR* Row) {
    // Group g covers bytes 12g .. 12g + 11.
    const __m256i atStart = LoadGroups(Row, Row + 24);    // groups 0, 2
    const __m256i atEnd = LoadGroups(Row + 8, Row + 32);  // groups 1, 3
    const __m256i blueRed = _mm256_or_si256(_mm256_shuffle_epi8(atStart, BlueRedStart()),
                                            _mm256_shuffle_epi8(atEnd, BlueRedEnd()));
    const __m256i green = _mm256_or_si256(_mm256_shuffle_epi8(atStart, GreenStart()),
                                          _mm256_shuffle_epi8(atEnd, GreenEnd()));
    SixteenPixels out;
    const __m256i ySum =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(blueRed, PairWeights(25, 66)),
                                          _mm256_slli_epi16(green, 7)),
                         green);
    // Y sums are unsigned: a logical shift. U and V sums are signed: the arithmetic shift
    // rounds toward minus infinity, as >> 8 does.
    out.Y = _mm256_add_epi16(_mm256_srli_epi16(ySum, 8), _mm256_set1_epi16(16));
    out.U = _mm256_srai_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(blueRed, PairWeights(112, -38)),
                                               _mm256_mullo_epi16(green, _mm256_set1_epi16(-74))),
                              8);
    out.V = _mm256_srai_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(blueRed, PairWeights(-18, 112)),
                                               _mm256_mullo_epi16(green, _mm256_set1_epi16(-94))),
                              8);
    return out;
}

// Thirty-two Y bytes in order from two runs of sixteen pixels. The pack works within lanes and
// leaves 8-byte runs in the order 0-7, 16-23 | 8-15, 24-31.
inline __m256i PackLuma(const SixteenPixels& First, const SixteenPixels& Second) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(First.Y, Second.Y),
                                    _MM_SHUFFLE(3, 1, 2, 0));
}

// Sixteen blocks' chroma, (four shifted sums + 514) >> 2 as in the SSSE3 path. The horizontal
// add leaves the blocks in the lanes as 0-3, 8-11 | 4-7, 12-15.
inline __m256i BlockChroma(__m256i Upper0, __m256i Lower0, __m256i Upper1, __m256i Lower1) {
    const __m256i columns =
        _mm256_hadd_epi16(_mm256_add_epi16(Upper0, Lower0), _mm256_add_epi16(Upper1, Lower1));
    return _mm256_srai_epi16(_mm256_add_epi16(columns, _mm256_set1_epi16(4 * 128 + 2)), 2);
}

}  // namespace

void Rgb24ToI420RowPair_Avx2(const UCHAR* UpperRow, const UCHAR* LowerRow, UCHAR* YUpper,
                             UCHAR* YLower, UCHAR* U, UCHAR* V, LONG PairCount) {
    LONG k = 0;
    for (; k + 16 <= PairCount; k += 16) {
        const SixteenPixels upper0 = ConvertSixteen(UpperRow + 6 * k);
        const SixteenPixels upper1 = ConvertSixteen(UpperRow + 6 * k + 48);
        const SixteenPixels lower0 = ConvertSixteen(LowerRow + 6 * k);
        const SixteenPixels lower1 = ConvertSixteen(LowerRow + 6 * k + 48);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(YUpper + 2 * k), PackLuma(upper0, upper1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(YLower + 2 * k), PackLuma(lower0, lower1));
        // Per lane: U 0-3, U 8-11, V 0-3, V 8-11 | U 4-7, U 12-15, V 4-7, V 12-15 (4-byte
        // runs); gathered to all of U in the low lane and all of V in the high one.
        const __m256i packed =
            _mm256_packus_epi16(BlockChroma(upper0.U, lower0.U, upper1.U, lower1.U),
                                BlockChroma(upper0.V, lower0.V, upper1.V, lower1.V));
        const __m256i chroma =
            _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(U + k), _mm256_castsi256_si128(chroma));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(V + k), _mm256_extracti128_si256(chroma, 1));
    }
    if (k < PairCount) {
        // The compiler clears the upper halves before the call, so the SSE code runs at speed.
        Rgb24ToI420RowPair_Ssse3(UpperRow + 6 * k, LowerRow + 6 * k, YUpper + 2 * k, YLower + 2 * k,
                                 U + k, V + k, PairCount - k);
    }
}

void ConvertRgb24ToI420_Avx2(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height) {
    ConvertRgb24ToI420WithRowPair(Source, Destination, Width, Height, Rgb24ToI420RowPair_Avx2);
}
