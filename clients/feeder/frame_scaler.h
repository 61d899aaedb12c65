// Scaling a feeder's source picture to the RGB24 frame of one pushed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace clients {

// An RGB24 picture in memory: Height rows of Stride bytes (at least 3 x Width), pixels blue,
// green, red; BottomUp when the first row in memory is the picture's bottom row.
struct Rgb24View {
    const uint8_t* Pixels = nullptr;
    int Width = 0;
    int Height = 0;
    size_t Stride = 0;
    bool BottomUp = true;
    // The same pixels at every step (a still picture): a feeder scales it once per size and
    // pushes that frame again while the view stays the same.
    bool Still = false;
};

// Scales Source to Width x Height into Destination: Height rows of 3 x Width bytes, bottom-up,
// the layout of a pushed frame. A source of that very size is copied row by row (turned over
// when top-down), which gives the scalers' own bytes; others go through libyuv's bilinear
// scaler where the build has it, else ScaleRgb24Nearest. Returns false (and writes nothing) for
// an empty source or destination.
bool ScaleRgb24(const Rgb24View& Source, int Width, int Height, uint8_t* Destination);

// ScaleRgb24 with its working memory kept from call to call: the colour planes libyuv scales
// are split from a source once per picture (NewPicture() says the source changed) and the
// scratch grows to the largest size seen, never allocated per call. One thread at a time.
class FrameScaler {
public:
    bool Scale(const Rgb24View& Source, int Width, int Height, uint8_t* Destination);
    // The next Scale reads its source afresh, even at the same address and size.
    void NewPicture() {
        SplitValid_ = false;
        Split_ = Rgb24View{};
    }

private:
    uint8_t* Scratch(size_t Bytes);

    std::unique_ptr<uint8_t[]> Scratch_;  // the source's three planes, then the frame's three
    size_t ScratchBytes_ = 0;
    bool SplitValid_ = false;  // the source planes hold Split_'s picture
    Rgb24View Split_;
};

// The exact reference: destination pixel (x, y) takes the source pixel whose centre is nearest
// to the destination pixel's centre, (2x + 1) x SourceWidth / (2 x Width), rounded down (the
// same for rows). Same contract as ScaleRgb24.
bool ScaleRgb24Nearest(const Rgb24View& Source, int Width, int Height, uint8_t* Destination);

// Whether ScaleRgb24 runs libyuv in this build.
bool ScalerUsesLibyuv();

}  // namespace clients
