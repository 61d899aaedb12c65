// RGB24 to I420 with AVX-512 BW and VBMI: the scalar reference's bytes, 32 blocks per step.
#include "platform/intrinsics.h"

#include "image/rgb24_to_i420.h"

namespace {

// Thirty-two pixels (96 bytes) per register, in 16-bit lanes: the even pixels 0, 2, .. 30 in
// lanes 0..15 and the odd ones in lanes 16..31, so that a block's two columns meet by adding
// the register's halves. VPERMT2B gathers the bytes from a 64-byte load and a load masked to 32
// bytes, which end at the 96th byte, so no load passes the run.
//
// The sums are those of the AVX2 path: PMADDUBSW on (blue, red) pairs, green zero-extended to
// 16 bits and multiplied apart. Y: 25 B + 66 R + (G << 7) + G, at most 56,100, unsigned;
// U: 112 B - 38 R - 74 G and V: -18 B + 112 R - 94 G, within +-28,560.

// Lane j of the 32 holds pixel 2j for j < 16, and pixel 2(j - 16) + 1 after.
constexpr int PixelOfLane(int Lane) {
    return Lane < 16 ? 2 * Lane : 2 * (Lane - 16) + 1;
}

// A 64-byte index table for VPERMT2B, made at compile time.
struct ByteIndexes {
    unsigned char Bytes[64];
};

// (blue, red) of each lane's pixel, and its green followed by a byte the mask zeroes.
constexpr ByteIndexes MakeBlueRedIndexes() {
    ByteIndexes table{};
    for (int lane = 0; lane < 32; ++lane) {
        table.Bytes[2 * lane] = static_cast<unsigned char>(3 * PixelOfLane(lane));
        table.Bytes[2 * lane + 1] = static_cast<unsigned char>(3 * PixelOfLane(lane) + 2);
    }
    return table;
}

constexpr ByteIndexes MakeGreenIndexes() {
    ByteIndexes table{};
    for (int lane = 0; lane < 32; ++lane) {
        table.Bytes[2 * lane] = static_cast<unsigned char>(3 * PixelOfLane(lane) + 1);
    }
    return table;
}

// The low bytes of the Y lanes of two runs (the second at index 64 and above), in pixel order.
constexpr ByteIndexes MakeLumaIndexes() {
    ByteIndexes table{};
    for (int pixel = 0; pixel < 64; ++pixel) {
        const int inRun = pixel % 32;
        const int lane = inRun % 2 == 0 ? inRun / 2 : 16 + inRun / 2;
        table.Bytes[pixel] = static_cast<unsigned char>(64 * (pixel / 32) + 2 * lane);
    }
    return table;
}

alignas(64) constexpr ByteIndexes kBlueRedIndexes = MakeBlueRedIndexes();
alignas(64) constexpr ByteIndexes kGreenIndexes = MakeGreenIndexes();
alignas(64) constexpr ByteIndexes kLumaIndexes = MakeLumaIndexes();

constexpr __mmask64 kLowBytes = 0x5555555555555555ULL;
constexpr __mmask64 kLow32Bytes = 0xFFFFFFFFULL;
// Full masks: the zero-masking forms say what every element is, where the unmasked forms of
// GCC 12 start from an undefined register that its warnings take for uninitialised.
constexpr __mmask8 kAll8 = 0xFF;
constexpr __mmask32 kAll32 = 0xFFFFFFFFu;

inline __m512i LoadIndexes(const ByteIndexes& Table) {
    return _mm512_load_si512(Table.Bytes);
}

inline __m512i PairWeights(char Blue, char Red) {
    return _mm512_set1_epi16(static_cast<short>((static_cast<unsigned char>(Red) << 8) |
                                                static_cast<unsigned char>(Blue)));
}

struct Indexes {
    __m512i BlueRed;
    __m512i Green;
    __m512i Luma;
};

// Thirty-two pixels of one row: Y as (sum >> 8) + 16, U and V as (sum >> 8), in the lane order
// above.
struct ThirtyTwoPixels {
    __m512i Y;
    __m512i U;
    __m512i V;
};

inline ThirtyTwoPixels ConvertThirtyTwo(const UCHAR* Row, const Indexes& Index) {
    const __m512i first = _mm512_loadu_si512(Row);
    // The masked-off bytes are not read: the load does not fault past the run.
    const __m512i last = _mm512_maskz_loadu_epi8(kLow32Bytes, Row + 64);
    const __m512i blueRed = _mm512_permutex2var_epi8(first, Index.BlueRed, last);
    const __m512i green = _mm512_maskz_permutex2var_epi8(kLowBytes, first, Index.Green, last);
    ThirtyTwoPixels out;
    const __m512i ySum =
        _mm512_add_epi16(_mm512_add_epi16(_mm512_maddubs_epi16(blueRed, PairWeights(25, 66)),
                                          _mm512_slli_epi16(green, 7)),
                         green);
    out.Y = _mm512_add_epi16(_mm512_srli_epi16(ySum, 8), _mm512_set1_epi16(16));
    out.U = _mm512_srai_epi16(_mm512_add_epi16(_mm512_maddubs_epi16(blueRed, PairWeights(112, -38)),
                                               _mm512_mullo_epi16(green, _mm512_set1_epi16(-74))),
                              8);
    out.V = _mm512_srai_epi16(_mm512_add_epi16(_mm512_maddubs_epi16(blueRed, PairWeights(-18, 112)),
                                               _mm512_mullo_epi16(green, _mm512_set1_epi16(-94))),
                              8);
    return out;
}

// Thirty-two blocks' chroma bytes from two runs of both rows: (four shifted sums + 514) >> 2
// as in the SSSE3 path. Each run's even and odd halves are added, the first run's blocks
// landing in lanes 0..15 and the second's in 16..31.
inline __m256i BlockChroma(__m512i Upper0, __m512i Lower0, __m512i Upper1, __m512i Lower1) {
    const __m512i columns0 = _mm512_add_epi16(Upper0, Lower0);
    const __m512i columns1 = _mm512_add_epi16(Upper1, Lower1);
    const __m512i even =
        _mm512_maskz_shuffle_i64x2(kAll8, columns0, columns1, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i odd =
        _mm512_maskz_shuffle_i64x2(kAll8, columns0, columns1, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512i blocks = _mm512_srai_epi16(
        _mm512_add_epi16(_mm512_add_epi16(even, odd), _mm512_set1_epi16(4 * 128 + 2)), 2);
    // Every value is within 16..239: the truncation to bytes keeps it.
    return _mm512_maskz_cvtepi16_epi8(kAll32, blocks);
}

}  // namespace

void Rgb24ToI420RowPair_Avx512(const UCHAR* UpperRow, const UCHAR* LowerRow, UCHAR* YUpper,
                               UCHAR* YLower, UCHAR* U, UCHAR* V, LONG PairCount) {
    const Indexes index = {LoadIndexes(kBlueRedIndexes), LoadIndexes(kGreenIndexes),
                           LoadIndexes(kLumaIndexes)};
    LONG k = 0;
    for (; k + 32 <= PairCount; k += 32) {
        const ThirtyTwoPixels upper0 = ConvertThirtyTwo(UpperRow + 6 * k, index);
        const ThirtyTwoPixels upper1 = ConvertThirtyTwo(UpperRow + 6 * k + 96, index);
        const ThirtyTwoPixels lower0 = ConvertThirtyTwo(LowerRow + 6 * k, index);
        const ThirtyTwoPixels lower1 = ConvertThirtyTwo(LowerRow + 6 * k + 96, index);
        _mm512_storeu_si512(YUpper + 2 * k,
                            _mm512_permutex2var_epi8(upper0.Y, index.Luma, upper1.Y));
        _mm512_storeu_si512(YLower + 2 * k,
                            _mm512_permutex2var_epi8(lower0.Y, index.Luma, lower1.Y));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(U + k),
                            BlockChroma(upper0.U, lower0.U, upper1.U, lower1.U));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(V + k),
                            BlockChroma(upper0.V, lower0.V, upper1.V, lower1.V));
    }
    if (k < PairCount) {
        Rgb24ToI420RowPair_Avx2(UpperRow + 6 * k, LowerRow + 6 * k, YUpper + 2 * k, YLower + 2 * k,
                                U + k, V + k, PairCount - k);
    }
}

void ConvertRgb24ToI420_Avx512(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height) {
    ConvertRgb24ToI420WithRowPair(Source, Destination, Width, Height, Rgb24ToI420RowPair_Avx512);
}
