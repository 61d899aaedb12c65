// RGB24 to I420 conversion: the picture walk and the scalar row-pair reference.
#include "image/rgb24_to_i420.h"

#include "image/format_table.h"

namespace {

// BT.601 studio range in 8.8 fixed point, coefficient x 256 rounded: Y 0.257 -> 66,
// 0.504 -> 129, 0.098 -> 25; U -0.148 -> -38, -0.291 -> -74, 0.439 -> 112;
// V 0.439 -> 112, -0.368 -> -94, -0.071 -> -18. The sum is shifted without a rounding term;
// >> on a negative int is an arithmetic shift (rounds toward minus infinity).
inline LONG PixelY(LONG B, LONG G, LONG R) {
    return ((66 * R + 129 * G + 25 * B) >> 8) + 16;
}

inline LONG PixelU(LONG B, LONG G, LONG R) {
    return ((-38 * R - 74 * G + 112 * B) >> 8) + 128;
}

inline LONG PixelV(LONG B, LONG G, LONG R) {
    return ((112 * R - 94 * G - 18 * B) >> 8) + 128;
}

// 8-bit input keeps every value in 16..239, so this never changes one; it guards the store.
inline UCHAR Clamp255(LONG Value) {
    return static_cast<UCHAR>(Value < 0 ? 0 : (Value > 255 ? 255 : Value));
}

}  // namespace

void Rgb24ToI420RowPair_C(const UCHAR* UpperRow, const UCHAR* LowerRow, UCHAR* YUpper,
                          UCHAR* YLower, UCHAR* U, UCHAR* V, LONG PairCount) {
    for (LONG k = 0; k < PairCount; ++k) {
        const UCHAR* a = UpperRow + 6 * k;  // (2k, 2j)
        const UCHAR* b = a + 3;             // (2k + 1, 2j)
        const UCHAR* c = LowerRow + 6 * k;  // (2k, 2j + 1)
        const UCHAR* d = c + 3;             // (2k + 1, 2j + 1)

        YUpper[2 * k] = Clamp255(PixelY(a[0], a[1], a[2]));
        YUpper[2 * k + 1] = Clamp255(PixelY(b[0], b[1], b[2]));
        YLower[2 * k] = Clamp255(PixelY(c[0], c[1], c[2]));
        YLower[2 * k + 1] = Clamp255(PixelY(d[0], d[1], d[2]));

        // The rounded mean of the four per-pixel chroma values, not the chroma of the mean.
        const LONG uSum = PixelU(a[0], a[1], a[2]) + PixelU(b[0], b[1], b[2]) +
                          PixelU(c[0], c[1], c[2]) + PixelU(d[0], d[1], d[2]);
        const LONG vSum = PixelV(a[0], a[1], a[2]) + PixelV(b[0], b[1], b[2]) +
                          PixelV(c[0], c[1], c[2]) + PixelV(d[0], d[1], d[2]);
        U[k] = Clamp255((uSum + 2) / 4);
        V[k] = Clamp255((vSum + 2) / 4);
    }
}

void ConvertRgb24ToI420WithRowPair(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height,
                                   Rgb24ToI420RowPairFunction RowPair) {
    if (Width < 2 || Height < 2) {
        return;  // no whole 2x2 block
    }
    const LONG stride = Rgb24Stride(Width);
    const LONG lumaStride = (Width + 3) & ~3;
    const LONG lumaSize = lumaStride * ((Height + 3) & ~3);
    const LONG chromaStride = Width / 2;
    UCHAR* uPlane = Destination + lumaSize;
    UCHAR* vPlane = uPlane + lumaSize / 4;

    // Picture row 2j is source memory row Height - 1 - 2j: bottom-up becomes top-down.
    for (LONG j = 0; j < Height / 2; ++j) {
        const UCHAR* upper = Source + (Height - 1 - 2 * j) * stride;
        const UCHAR* lower = upper - stride;
        UCHAR* yUpper = Destination + (2 * j) * lumaStride;
        RowPair(upper, lower, yUpper, yUpper + lumaStride, uPlane + j * chromaStride,
                vPlane + j * chromaStride, Width / 2);
    }
}

void ConvertRgb24ToI420_C(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height) {
    ConvertRgb24ToI420WithRowPair(Source, Destination, Width, Height, Rgb24ToI420RowPair_C);
}
