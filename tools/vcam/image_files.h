// Picture files: BMP and PNG read into BGR pixels, and written from RGB24 frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace vcam {

// BGR pixels (blue, green, red bytes), 3 x Width bytes per row with no padding.
struct Picture {
    int Width = 0;
    int Height = 0;
    bool BottomUp = false;  // rows run from the bottom of the picture up, as in the device's RGB24
    std::vector<uint8_t> Pixels;
};

// A picture at most this wide or high is read; larger ones are refused as input errors.
inline constexpr int kLargestPictureSide = 8192;

// Reads a BMP (24 or 32 bits per pixel, uncompressed, either row order) or a PNG (any colour
// type, reduced to 8-bit BGR on a black background), told apart by their first bytes. The
// result is top-down. Throws InputError naming the file and what is wrong with it.
Picture ReadPicture(const std::filesystem::path& File);

// Writes Frame as a 24-bit BMP: bottom-up rows padded to 4 bytes, as the format stores them.
// Throws RunError when the file cannot be written.
void WriteBmp(const std::filesystem::path& File, const Picture& Frame);
// Writes Frame as an 8-bit RGB PNG, top-down as the format stores it. Throws RunError.
void WritePng(const std::filesystem::path& File, const Picture& Frame);

}  // namespace vcam
