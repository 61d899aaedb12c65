// Scaling through libyuv's ARGB scaler and the row-order turn into the device's RGB24.
#include "tools/vcam/picture_ops.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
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

Picture FitPicture(const Picture& Source, int Width, int Height, FitMode Fit) {
    const int64_t SourceW = Source.Width, SourceH = Source.Height;
    // Same shape (or stretch): one scale. Shapes compare as SourceW / SourceH vs Width / Height.
    if (Fit == FitMode::Stretch || SourceW * Height == SourceH * Width)
        return ScalePicture(Source, Width, Height);
    const bool Wider = SourceW * Height > SourceH * Width;  // than the frame
    if (Fit == FitMode::Letterbox) {
        // The whole picture at the largest size that fits; black bars on the two other sides.
        const int InnerW =
            Wider ? Width : std::max<int>(1, static_cast<int>(SourceW * Height / SourceH));
        const int InnerH =
            Wider ? std::max<int>(1, static_cast<int>(SourceH * Width / SourceW)) : Height;
        const Picture Inner = ScalePicture(Source, InnerW, InnerH);
        Picture Result;
        Result.Width = Width;
        Result.Height = Height;
        Result.Pixels.assign(size_t{3} * Width * Height, 0);
        const int Left = (Width - InnerW) / 2, Top = (Height - InnerH) / 2;
        for (int Y = 0; Y < InnerH; ++Y) {
            std::memcpy(Result.Pixels.data() + (size_t(Top + Y) * Width + Left) * 3,
                        Inner.Pixels.data() + size_t(Y) * InnerW * 3, size_t{3} * InnerW);
        }
        return Result;
    }
    // Crop: the centre part of the source with the frame's shape, scaled to the frame.
    const int CutW =
        Wider ? std::max<int>(1, static_cast<int>(SourceH * Width / Height)) : Source.Width;
    const int CutH =
        Wider ? Source.Height : std::max<int>(1, static_cast<int>(SourceW * Height / Width));
    const int Left = (Source.Width - CutW) / 2, Top = (Source.Height - CutH) / 2;
    Picture Cut;
    Cut.Width = CutW;
    Cut.Height = CutH;
    Cut.Pixels.resize(size_t{3} * CutW * CutH);
    for (int Y = 0; Y < CutH; ++Y) {
        // Row Y of the cut, counted from the top, in the source's own row order.
        const int Row = Source.BottomUp ? Source.Height - 1 - (Top + Y) : Top + Y;
        std::memcpy(Cut.Pixels.data() + size_t(Y) * CutW * 3,
                    Source.Pixels.data() + (size_t(Row) * Source.Width + Left) * 3,
                    size_t{3} * CutW);
    }
    return ScalePicture(Cut, Width, Height);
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
