// Scaling a feeder's source picture to the RGB24 frame of one pushed size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace clients {

// An RGB24 picture in memory: Height rows of Stride bytes (at least 3 x Width), pixels blue,
// green, red; BottomUp when the first row in memory is the picture's bottom row.
struct Rgb24View {
    const uint8_t* Pixels = nullptr;
    int Width = 0;
    int Height = 0;
    size_t Stride = 0;
    bool BottomUp = true;
};

// Scales Source to Width x Height into Destination: Height rows of 3 x Width bytes, bottom-up,
// the layout of a pushed frame. Uses libyuv's bilinear scaler where the build has it, else
// ScaleRgb24Nearest. Returns false (and writes nothing) for an empty source or destination.
bool ScaleRgb24(const Rgb24View& Source, int Width, int Height, uint8_t* Destination);

// The exact reference: destination pixel (x, y) takes the source pixel whose centre is nearest
// to the destination pixel's centre, (2x + 1) x SourceWidth / (2 x Width), rounded down (the
// same for rows). Same contract as ScaleRgb24.
bool ScaleRgb24Nearest(const Rgb24View& Source, int Width, int Height, uint8_t* Destination);

// Whether ScaleRgb24 runs libyuv in this build.
bool ScalerUsesLibyuv();

}  // namespace clients
