// Whole-picture operations of the tools: scaling and turning rows into the device's order.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/vcam/image_files.h"
#include "tools/vcam/run_options.h"

namespace vcam {

// Source scaled to Width x Height (bilinear; an exact copy at the same size), top-down.
Picture ScalePicture(const Picture& Source, int Width, int Height);

// Source made Width x Height as Fit says: stretched, whole and centred on black (letterbox), or
// covering the frame, centred, with what overflows cut off (crop). Top-down.
Picture FitPicture(const Picture& Source, int Width, int Height, FitMode Fit);

// The device's RGB24 layout of Source: bottom-up rows of blue, green, red, 3 x Width bytes each.
std::vector<uint8_t> DeviceRgb24(const Picture& Source);

}  // namespace vcam
