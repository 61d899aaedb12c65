// Scaling through libyuv's ARGB scaler and the row-order turn into the device's RGB24.
#include "tools/vcam/picture_ops.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cstring>

namespace vcam {

Picture ScalePicture(const Picture& Source, int Width, int Height) {
    Picture Result;
    Result.Width = Width;
    Result.Height = Height;
    Result.Pixels.resize(size_t{3} * Width * Height);
    // libyuv's "RGB24" is blue, green, red in memory, as here; a negative height reads the
    // rows bottom-up, so a bottom-up source comes out top-down.
    const int SourceHeight = Source.BottomUp ? -Source.Height : Source.Height;
    if (Width == Source.Width && Height == Source.Height) {
        // Same size: the bytes as they are, only the rows turned top-down.
        const size_t Row = size_t{3} * Width;
        for (int Y = 0; Y < Height; ++Y) {
            const int From = Source.BottomUp ? Height - 1 - Y : Y;
            std::memcpy(Result.Pixels.data() + Row * Y, Source.Pixels.data() + Row * From, Row);
        }
        return Result;
    }
    std::vector<uint8_t> From(size_t{4} * Source.Width * Source.Height);
    std::vector<uint8_t> To(size_t{4} * Width * Height);
    libyuv::RGB24ToARGB(Source.Pixels.data(), 3 * Source.Width, From.data(), 4 * Source.Width,
                        Source.Width, SourceHeight);
    libyuv::ARGBScale(From.data(), 4 * Source.Width, Source.Width, Source.Height, To.data(),
                      4 * Width, Width, Height, libyuv::kFilterBilinear);
    libyuv::ARGBToRGB24(To.data(), 4 * Width, Result.Pixels.data(), 3 * Width, Width, Height);
    return Result;
}

std::vector<uint8_t> DeviceRgb24(const Picture& Source) {
    const size_t Row = size_t{3} * Source.Width;
    std::vector<uint8_t> Bytes(Row * Source.Height);
    for (int Y = 0; Y < Source.Height; ++Y) {
        const int From = Source.BottomUp ? Y : Source.Height - 1 - Y;
        std::memcpy(Bytes.data() + Row * Y, Source.Pixels.data() + Row * From, Row);
    }
    return Bytes;
}

}  // namespace vcam
