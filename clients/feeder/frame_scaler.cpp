// The feeder's scaler: libyuv's RGB24 scaling where available, an exact nearest-pixel reference.
#include "clients/feeder/frame_scaler.h"

#if defined(VCAM_HAVE_LIBYUV)
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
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
    FrameScaler scaler;
    return scaler.Scale(Source, Width, Height, Destination);
}

uint8_t* FrameScaler::Scratch(size_t Bytes) {
    if (Bytes > ScratchBytes_) {
        // Left uninitialised: every byte is written before it is read.
        Scratch_.reset(new uint8_t[Bytes]);
        ScratchBytes_ = Bytes;
        SplitValid_ = false;
    }
    return Scratch_.get();
}

bool FrameScaler::Scale(const Rgb24View& Source, int Width, int Height, uint8_t* Destination) {
    if (!Usable(Source, Width, Height, Destination)) return false;
    if (Source.Width == Width && Source.Height == Height) {
        // Both scalers map every pixel onto itself at the same size: a copy in row order.
        const size_t stride = static_cast<size_t>(Width) * 3;
        for (int y = 0; y < Height; ++y)
            std::memcpy(Destination + static_cast<size_t>(y) * stride, SourceRow(Source, y),
                        stride);
        return true;
    }
#if defined(VCAM_HAVE_LIBYUV)
    // libyuv's packed RGB and ARGB filters lose up to two levels even on a flat picture (255
    // comes out 253); its planar bilinear filter keeps flat areas exact. So the three colour
    // planes are split, scaled one by one and merged again.
    const size_t sourcePlane = static_cast<size_t>(Source.Width) * Source.Height;
    const size_t framePlane = static_cast<size_t>(Width) * Height;
    const bool sameSource = SplitValid_ && Split_.Pixels == Source.Pixels &&
                            Split_.Width == Source.Width && Split_.Height == Source.Height &&
                            Split_.Stride == Source.Stride && Split_.BottomUp == Source.BottomUp;
    uint8_t* planes = Scratch(3 * sourcePlane + 3 * framePlane);
    uint8_t* from[3] = {planes, planes + sourcePlane, planes + 2 * sourcePlane};
    uint8_t* to[3] = {planes + 3 * sourcePlane, planes + 3 * sourcePlane + framePlane,
                      planes + 3 * sourcePlane + 2 * framePlane};
    if (!(sameSource && SplitValid_)) {
        // A negative height turns the picture over: a top-down source comes out bottom-up.
        libyuv::SplitRGBPlane(Source.Pixels, static_cast<int>(Source.Stride), from[0], Source.Width,
                              from[1], Source.Width, from[2], Source.Width, Source.Width,
                              Source.BottomUp ? Source.Height : -Source.Height);
        Split_ = Source;
        SplitValid_ = true;
    }
    for (int c = 0; c < 3; ++c) {
        libyuv::ScalePlane(from[c], Source.Width, Source.Width, Source.Height, to[c], Width, Width,
                           Height, libyuv::kFilterBilinear);
    }
    libyuv::MergeRGBPlane(to[0], Width, to[1], Width, to[2], Width, Destination, Width * 3, Width,
                          Height);
    return true;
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
