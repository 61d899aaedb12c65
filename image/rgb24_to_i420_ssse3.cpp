// RGB24 to I420 with SSSE3 (built with -mssse3): the scalar reference's bytes, 8 blocks per step.
#include "platform/intrinsics.h"

#include "image/rgb24_to_i420.h"

namespace {

// Eight pixels per register, in 16-bit lanes. The two groups of four pixels (12 bytes each)
// come from two 16-byte loads: the first group at its load's first byte ("start" shuffles), the
// second loaded from 4 bytes before it ("end" shuffles), so that no load passes the last byte
// of the eight pixels.
//
// Each pixel's weighted sums are built in its own 16-bit lane without a horizontal add: PMADDUBSW
// takes the (blue, red) byte pairs, and green, zero-extended to 16 bits, is multiplied apart
// (PMADDUBSW would saturate with green's Y weight of 129, which does not fit a signed byte).
//   Y: 25 B + 66 R <= 91 x 255, plus 129 G = (G << 7) + G; the whole, at most 56,100, fits an
//      unsigned 16-bit lane (the adds wrap, nothing overflows).
//   U: 112 B - 38 R, plus -74 G;  V: -18 B + 112 R, plus -94 G; every partial and whole sum
//      stays within +-28,560.
inline __m128i BlueRedStart() {
    return _mm_setr_epi8(0, 2, 3, 5, 6, 8, 9, 11, -1, -1, -1, -1, -1, -1, -1, -1);
}

inline __m128i BlueRedEnd() {
    return _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 4, 6, 7, 9, 10, 12, 13, 15);
}

inline __m128i GreenStart() {
    return _mm_setr_epi8(1, -1, 4, -1, 7, -1, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1);
}

inline __m128i GreenEnd() {
    return _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 5, -1, 8, -1, 11, -1, 14, -1);
}

inline __m128i PairWeights(char Blue, char Red) {
    return _mm_set1_epi16(static_cast<short>((static_cast<unsigned char>(Red) << 8) |
                                             static_cast<unsigned char>(Blue)));
}

// Eight pixels of one row: Y, and U and V as (sum >> 8) (the +128 is added once per block).
struct EightPixels {
    __m128i Y;
    __m128i U;
    __m128i V;
};

inline EightPixels ConvertEight(const UCHAR* Row) {
    const __m128i atStart = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row));
    const __m128i atEnd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + 8));
    const __m128i blueRed = _mm_or_si128(_mm_shuffle_epi8(atStart, BlueRedStart()),
                                         _mm_shuffle_epi8(atEnd, BlueRedEnd()));
    const __m128i green =
        _mm_or_si128(_mm_shuffle_epi8(atStart, GreenStart()), _mm_shuffle_epi8(atEnd, GreenEnd()));
    EightPixels out;
    const __m128i ySum = _mm_add_epi16(
        _mm_add_epi16(_mm_maddubs_epi16(blueRed, PairWeights(25, 66)), _mm_slli_epi16(green, 7)),
        green);
    // Y sums are unsigned: a logical shift. U and V sums are signed: the arithmetic shift
    // rounds toward minus infinity, as >> 8 does.
    out.Y = _mm_add_epi16(_mm_srli_epi16(ySum, 8), _mm_set1_epi16(16));
    out.U = _mm_srai_epi16(_mm_add_epi16(_mm_maddubs_epi16(blueRed, PairWeights(112, -38)),
                                         _mm_mullo_epi16(green, _mm_set1_epi16(-74))),
                           8);
    out.V = _mm_srai_epi16(_mm_add_epi16(_mm_maddubs_epi16(blueRed, PairWeights(-18, 112)),
                                         _mm_mullo_epi16(green, _mm_set1_epi16(-94))),
                           8);
    return out;
}

// Eight blocks' chroma from the per-pixel values of both rows. Each pixel's value is
// (sum >> 8) + 128, so the block's (four values + 2) / 4 is (four shifted sums + 514) >> 2;
// the total is at least 4 x -112 + 514 > 0, so the shift is the division.
inline __m128i BlockChroma(__m128i Upper0, __m128i Lower0, __m128i Upper1, __m128i Lower1) {
    const __m128i columns =
        _mm_hadd_epi16(_mm_add_epi16(Upper0, Lower0), _mm_add_epi16(Upper1, Lower1));
    return _mm_srai_epi16(_mm_add_epi16(columns, _mm_set1_epi16(4 * 128 + 2)), 2);
}

}  // namespace

void Rgb24ToI420RowPair_Ssse3(const UCHAR* UpperRow, const UCHAR* LowerRow, UCHAR* YUpper,
                              UCHAR* YLower, UCHAR* U, UCHAR* V, LONG PairCount) {
    LONG k = 0;
    for (; k + 8 <= PairCount; k += 8) {
        const EightPixels upper0 = ConvertEight(UpperRow + 6 * k);
        const EightPixels upper1 = ConvertEight(UpperRow + 6 * k + 24);
        const EightPixels lower0 = ConvertEight(LowerRow + 6 * k);
        const EightPixels lower1 = ConvertEight(LowerRow + 6 * k + 24);
        // Every value is within 16..239, so the saturating packs keep it.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(YUpper + 2 * k),
                         _mm_packus_epi16(upper0.Y, upper1.Y));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(YLower + 2 * k),
                         _mm_packus_epi16(lower0.Y, lower1.Y));
        // U in the low half, V in the high half.
        const __m128i chroma =
            _mm_packus_epi16(BlockChroma(upper0.U, lower0.U, upper1.U, lower1.U),
                             BlockChroma(upper0.V, lower0.V, upper1.V, lower1.V));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(U + k), chroma);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(V + k), _mm_unpackhi_epi64(chroma, chroma));
    }
    if (k < PairCount) {
        Rgb24ToI420RowPair_C(UpperRow + 6 * k, LowerRow + 6 * k, YUpper + 2 * k, YLower + 2 * k,
                             U + k, V + k, PairCount - k);
    }
}

void ConvertRgb24ToI420_Ssse3(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height) {
    ConvertRgb24ToI420WithRowPair(Source, Destination, Width, Height, Rgb24ToI420RowPair_Ssse3);
}
