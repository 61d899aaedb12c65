// The frame sizes the driver knows: the RGB24 format table, its I420 links and the size formulas.
#pragma once

#include "platform/nt_types.h"

// A format index (0..19) names one RGB24 size everywhere: push method id, data-range position,
// registry value, status-word bit and first index of every per-format exchange table.
constexpr ULONG kFormatCount = 20;
constexpr ULONG kI420FormatCount = 5;
// FormatIndex of a filter on which no pin was ever created.
constexpr ULONG kNoFormat = 255;
// FormatIndex of a connection whose frame size matched no size row.
constexpr ULONG kUnmatchedFormat = 20;

// A frame-size row: a size row of the format table, a row of the I420 table, or the description
// of a frame store or picture handed to the idle painting.
struct FrameSizeRow {
    LONG Width;          // pixels
    LONG Height;         // pixels
    LONG ImageSize;      // bytes of the whole frame in its layout (RGB24 or I420)
    LONG DefaultEnable;  // size rows: registry default, 0 off, 1 on, 2 preferred; else 0
};

// The link of a format index to its I420 form. Test HasI420 before using I420Index: a format
// without an I420 form still holds I420Index 0.
struct FormatLinkRow {
    LONG FormatIndex;  // the row's own format index; nothing reads it
    LONG I420Index;    // 0..4, meaningful only when HasI420 is 1
    LONG HasI420;      // 1 when the format has an I420 form, else 0
    LONG Reserved;     // 0
};

// The format table: rows 0..19 are the size rows, rows 20..39 the link rows (row 20 + n belongs
// to format index n); every row is four signed 32-bit values.
struct FormatTableRows {
    FrameSizeRow SizeRows[kFormatCount];
    FormatLinkRow LinkRows[kFormatCount];
};
static_assert(sizeof(FrameSizeRow) == 16 && sizeof(FormatLinkRow) == 16);
static_assert(sizeof(FormatTableRows) == 40 * 16);

// Bytes in one RGB24 row: 3 bytes per pixel, rounded up to a multiple of 4.
constexpr LONG Rgb24Stride(LONG Width) {
    return ((Width * 24 + 31) / 32) * 4;
}

// Bytes of an RGB24 frame: Height rows of Rgb24Stride(Width).
constexpr LONG Rgb24ImageSize(LONG Width, LONG Height) {
    return Rgb24Stride(Width) * Height;
}

// Bytes of an I420 frame: a luma plane and two quarter-size chroma planes over the dimensions
// rounded up to multiples of 4. The product is formed before the halving.
constexpr LONG I420ImageSize(LONG Width, LONG Height) {
    return (((Width + 3) & ~3) * ((Height + 3) & ~3) * 3) / 2;
}

// The one list of the driver's frame sizes: constant driver data, which nothing writes. The order
// is the format index. The data ranges, the registry value names and the feeder's wire table (and
// so the push methods' minimum data sizes) are derived from these rows at compile time.
inline constexpr FormatTableRows FormatTable = {
    {
        // Width, Height, RGB24 image size, default enable.
        {160, 120, 57600, 1},      // 0
        {320, 240, 230400, 2},     // 1
        {384, 288, 331776, 0},     // 2
        {400, 300, 360000, 0},     // 3
        {480, 360, 518400, 0},     // 4
        {640, 480, 921600, 1},     // 5
        {720, 540, 1166400, 0},    // 6
        {1024, 768, 2359296, 1},   // 7
        {1280, 960, 3686400, 0},   // 8
        {1392, 1040, 4343040, 0},  // 9
        {176, 144, 76032, 1},      // 10
        {352, 288, 304128, 1},     // 11
        {704, 576, 1216512, 0},    // 12
        {360, 288, 311040, 0},     // 13
        {720, 576, 1244160, 1},    // 14
        {1280, 1024, 3932160, 1},  // 15
        {640, 360, 691200, 0},     // 16
        {852, 480, 1226880, 1},    // 17
        {1280, 720, 2764800, 0},   // 18
        {1920, 1080, 6220800, 0},  // 19
    },
    {
        // Format index, I420 index, has-I420 flag, 0.
        {0, 0, 1, 0},  {1, 2, 1, 0},  {2, 0, 0, 0},  {3, 0, 0, 0},  {4, 0, 0, 0},
        {5, 4, 1, 0},  {6, 0, 0, 0},  {7, 0, 0, 0},  {8, 0, 0, 0},  {9, 0, 0, 0},
        {10, 1, 1, 0}, {11, 3, 1, 0}, {12, 0, 0, 0}, {13, 0, 0, 0}, {14, 0, 0, 0},
        {15, 0, 0, 0}, {16, 0, 0, 0}, {17, 0, 0, 0}, {18, 0, 0, 0}, {19, 0, 0, 0},
    },
};

// Ordered by width: 160x120, 176x144, 320x240, 352x288, 640x480.
inline constexpr FrameSizeRow I420FormatTable[kI420FormatCount] = {
    {160, 120, 28800, 0},  {176, 144, 38016, 0},  {320, 240, 115200, 0},
    {352, 288, 152064, 0}, {640, 480, 460800, 0},
};

// Row access makes no range test: callers keep FormatIndex below kFormatCount and I420Index
// below kI420FormatCount.
constexpr const FrameSizeRow& FormatSizeRow(ULONG FormatIndex) {
    return FormatTable.SizeRows[FormatIndex];
}

constexpr const FormatLinkRow& FormatLink(ULONG FormatIndex) {
    return FormatTable.LinkRows[FormatIndex];
}

constexpr const FrameSizeRow& I420SizeRow(ULONG I420Index) {
    return I420FormatTable[I420Index];
}
