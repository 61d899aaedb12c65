// A tiny 5x7 bitmap font for the test pattern's frame counter and labels.
#pragma once

#include <cstdint>
#include <string_view>

#include "tools/vcam/image_files.h"

namespace vcam {

struct Bgr {
    uint8_t Blue, Green, Red;
};

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;
// Columns from one character's start to the next, in font pixels (one blank column).
inline constexpr int kGlyphAdvance = 6;

// Width in picture pixels of Text drawn at Scale (each font pixel a Scale x Scale square).
int TextWidth(std::string_view Text, int Scale);

// Draws Text with its top-left corner at (X, Y) of a top-down Frame, clipped to the frame.
// Digits, letters (either case, drawn as capitals), space and - . : / # @ _ have glyphs; any
// other character is drawn as '?'.
void DrawText(Picture& Frame, int X, int Y, int Scale, std::string_view Text, Bgr Colour);

// Fills a rectangle of a top-down Frame, clipped to the frame.
void FillRect(Picture& Frame, int X, int Y, int Width, int Height, Bgr Colour);

}  // namespace vcam
