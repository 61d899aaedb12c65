// Picture files: BMP, PNG and JPEG read into BGR pixels, and written from RGB24 frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace vcam {

class InputFile;

// BGR pixels (blue, green, red bytes), 3 x Width bytes per row with no padding.
struct Picture {
    int Width = 0;
    int Height = 0;
    bool BottomUp = false;  // rows run from the bottom of the picture up, as in the device's RGB24
    std::vector<uint8_t> Pixels;
};

// A picture at most this wide or high is read; larger ones are refused as input errors.
inline constexpr int kLargestPictureSide = 8192;
// A picture file of at most this many bytes is read: the largest picture, 8192x8192 as a 32-bit
// BMP, is 256 MiB and its headers.
inline constexpr uint64_t kLargestPictureFile = uint64_t{320} << 20;

// Reads a BMP (24 or 32 bits per pixel, uncompressed, either row order), a PNG (any colour
// type, reduced to 8-bit BGR on a black background) or a JPEG (baseline or progressive, any
// colour space libjpeg-turbo reads), told apart by their first bytes before anything more is
// read. A BMP is read as far as its pixels go, a PNG or JPEG whole; none past
// kLargestPictureFile. The result is top-down. Throws InputError naming the file and what is
// wrong with it (also when the file is no regular file: see InputFile).
Picture ReadPicture(const std::filesystem::path& File);
Picture ReadPicture(InputFile& File);

// Frame as a 24-bit BMP: bottom-up rows padded to 4 bytes, as the format stores them.
std::vector<uint8_t> EncodeBmp(const Picture& Frame);
// Frame as an 8-bit RGB PNG, top-down as the format stores it. Throws RunError.
std::vector<uint8_t> EncodePng(const Picture& Frame);

// Writes the encoding to File, replacing it. Throws RunError when it cannot be written.
void WriteBmp(const std::filesystem::path& File, const Picture& Frame);
void WritePng(const std::filesystem::path& File, const Picture& Frame);

}  // namespace vcam
