// RGB24 to I420 with SSSE3 (built with -mssse3): the scalar reference's bytes, 8 blocks per step.
#include <tmmintrin.h>

#include "image/rgb24_to_i420.h"

namespace {

// Each group of four pixels (12 bytes) is spread into four quads B G R G, so that one
// multiply-add of unsigned bytes by signed byte weights (PMADDUBSW) gives two partial sums per
// pixel and one horizontal add (PHADDW) joins them. A group is read from a 16-byte load at its
// first byte (QuadsAtStart) or 4 bytes before it (QuadsAtEnd), so that no load reaches past the
// group's last byte and the last group of a row ends the last load exactly.
inline __m128i QuadsAtStart() {
    return _mm_setr_epi8(0, 1, 2, 1, 3, 4, 5, 4, 6, 7, 8, 7, 9, 10, 11, 10);
}

inline __m128i QuadsAtEnd() {
    return _mm_setr_epi8(4, 5, 6, 5, 7, 8, 9, 8, 10, 11, 12, 11, 13, 14, 15, 14);
}

// Weights for the quads B G R G. The Y weight of green, 129, does not fit a signed byte and a
// pair's sum must stay below 32,768 (PMADDUBSW saturates), so green's weight is split over
// both pairs: 25 + 103 = 128 and 66 + 26 = 92 weights of at most 255 each. The whole Y sum,
// at most 220 x 255 = 56,100, fits an unsigned 16-bit lane. U and V sums stay within
// +-112 x 255 = +-28,560 in every pair and in total.
inline __m128i YWeights() {
    return _mm_setr_epi8(25, 103, 66, 26, 25, 103, 66, 26, 25, 103, 66, 26, 25, 103, 66, 26);
}

inline __m128i UWeights() {
    return _mm_setr_epi8(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
}

inline __m128i VWeights() {
    return _mm_setr_epi8(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
}

// Sixteen pixels of one row: their Y bytes, and each pixel's U and V as (sum >> 8) in 16-bit
// lanes (the +128 is added once per block, below).
struct SixteenPixels {
    __m128i Y;
    __m128i U[2];  // pixels 0..7, 8..15
    __m128i V[2];
};

inline SixteenPixels ConvertSixteen(const UCHAR* Row) {
    const __m128i start = QuadsAtStart();
    const __m128i end = QuadsAtEnd();
    const __m128i quads[4] = {
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Row)), start),
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + 8)), end),
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + 24)), start),
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + 32)), end),
    };
    const __m128i yWeights = YWeights();
    const __m128i uWeights = UWeights();
    const __m128i vWeights = VWeights();
    const __m128i lumaOffset = _mm_set1_epi16(16);

    SixteenPixels out;
    __m128i y[2];
    for (int half = 0; half < 2; ++half) {
        const __m128i a = quads[2 * half];
        const __m128i b = quads[2 * half + 1];
        // Y sums are unsigned: a logical shift equals the arithmetic one for them.
        const __m128i ySum = _mm_hadd_epi16(_mm_maddubs_epi16(a, yWeights),
                                            _mm_maddubs_epi16(b, yWeights));
        y[half] = _mm_add_epi16(_mm_srli_epi16(ySum, 8), lumaOffset);
        // U and V sums are signed: the arithmetic shift rounds toward minus infinity, as >> 8.
        out.U[half] = _mm_srai_epi16(
            _mm_hadd_epi16(_mm_maddubs_epi16(a, uWeights), _mm_maddubs_epi16(b, uWeights)), 8);
        out.V[half] = _mm_srai_epi16(
            _mm_hadd_epi16(_mm_maddubs_epi16(a, vWeights), _mm_maddubs_epi16(b, vWeights)), 8);
    }
    out.Y = _mm_packus_epi16(y[0], y[1]);
    return out;
}

// Eight blocks' chroma from the per-pixel values of both rows. Each pixel's value is
// (sum >> 8) + 128, so the block's (four values + 2) / 4 is (four shifted sums + 514) >> 2;
// the total is at least 4 x -112 + 514 > 0, so the shift is the division.
inline __m128i BlockChroma(const __m128i Upper[2], const __m128i Lower[2]) {
    const __m128i columns = _mm_hadd_epi16(_mm_add_epi16(Upper[0], Lower[0]),
                                           _mm_add_epi16(Upper[1], Lower[1]));
    return _mm_srai_epi16(_mm_add_epi16(columns, _mm_set1_epi16(4 * 128 + 2)), 2);
}

}  // namespace

void Rgb24ToI420RowPair_Ssse3(const UCHAR* UpperRow, const UCHAR* LowerRow, UCHAR* YUpper,
                              UCHAR* YLower, UCHAR* U, UCHAR* V, LONG PairCount) {
    LONG k = 0;
    for (; k + 8 <= PairCount; k += 8) {
        const SixteenPixels upper = ConvertSixteen(UpperRow + 6 * k);
        const SixteenPixels lower = ConvertSixteen(LowerRow + 6 * k);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(YUpper + 2 * k), upper.Y);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(YLower + 2 * k), lower.Y);
        // Every value is within 16..239, so the saturating pack keeps it: U low, V high.
        const __m128i chroma =
            _mm_packus_epi16(BlockChroma(upper.U, lower.U), BlockChroma(upper.V, lower.V));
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
