// Whole-picture operations of the tools: scaling and turning rows into the device's order.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/vcam/image_files.h"

namespace vcam {

// Source scaled to Width x Height (bilinear; an exact copy at the same size), top-down.
Picture ScalePicture(const Picture& Source, int Width, int Height);

// The device's RGB24 layout of Source: bottom-up rows of blue, green, red, 3 x Width bytes each.
std::vector<uint8_t> DeviceRgb24(const Picture& Source);

}  // namespace vcam
