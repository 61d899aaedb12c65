// The feeder's scaler: libyuv's RGB24 scaling where available, an exact nearest-pixel reference.
#include "clients/feeder/frame_scaler.h"

#if defined(VCAM_HAVE_LIBYUV)
#include <libyuv/scale.h>
#include <libyuv/scale_rgb.h>
#endif

#include <cstring>

namespace clients {
namespace {

bool Usable(const Rgb24View& Source, int Width, int Height, const uint8_t* Destination) {
    return Source.Pixels != nullptr && Source.Width > 0 && Source.Height > 0 &&
           Source.Stride >= static_cast<size_t>(Source.Width) * 3 && Width > 0 && Height > 0 &&
           Destination != nullptr;
}

// The source row that lands in destination row Row (counted in memory order, bottom-up): a
// top-down source is read from its last row upwards.
const uint8_t* SourceRow(const Rgb24View& Source, int PictureRowFromBottom) {
    const int memoryRow =
        Source.BottomUp ? PictureRowFromBottom : Source.Height - 1 - PictureRowFromBottom;
    return Source.Pixels + static_cast<size_t>(memoryRow) * Source.Stride;
}

}  // namespace

bool ScaleRgb24Nearest(const Rgb24View& Source, int Width, int Height, uint8_t* Destination) {
    if (!Usable(Source, Width, Height, Destination)) return false;
    const size_t stride = static_cast<size_t>(Width) * 3;
    for (int y = 0; y < Height; ++y) {
        const int64_t sy = (2 * int64_t{y} + 1) * Source.Height / (2 * int64_t{Height});
        const uint8_t* from = SourceRow(Source, static_cast<int>(sy));
        uint8_t* to = Destination + static_cast<size_t>(y) * stride;
        for (int x = 0; x < Width; ++x) {
            const int64_t sx = (2 * int64_t{x} + 1) * Source.Width / (2 * int64_t{Width});
            std::memcpy(to + 3 * x, from + 3 * sx, 3);
        }
    }
    return true;
}

bool ScaleRgb24(const Rgb24View& Source, int Width, int Height, uint8_t* Destination) {
#if defined(VCAM_HAVE_LIBYUV)
    if (!Usable(Source, Width, Height, Destination)) return false;
    // Scaling keeps the row order, so a top-down source is walked from its last row with a
    // negative stride to come out bottom-up.
    const uint8_t* first = Source.Pixels;
    int sourceStride = static_cast<int>(Source.Stride);
    if (!Source.BottomUp) {
        first = Source.Pixels + static_cast<size_t>(Source.Height - 1) * Source.Stride;
        sourceStride = -sourceStride;
    }
    return libyuv::RGBScale(first, sourceStride, Source.Width, Source.Height, Destination,
                            Width * 3, Width, Height, libyuv::kFilterBilinear) == 0;
#else
    return ScaleRgb24Nearest(Source, Width, Height, Destination);
#endif
}

bool ScalerUsesLibyuv() {
#if defined(VCAM_HAVE_LIBYUV)
    return true;
#else
    return false;
#endif
}

}  // namespace clients
