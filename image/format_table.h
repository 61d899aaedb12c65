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

// Constant driver data; nothing writes either table.
extern const FormatTableRows FormatTable;
extern const FrameSizeRow I420FormatTable[kI420FormatCount];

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

// Row access makes no range test: callers keep FormatIndex below kFormatCount and I420Index
// below kI420FormatCount.
inline const FrameSizeRow& FormatSizeRow(ULONG FormatIndex) {
    return FormatTable.SizeRows[FormatIndex];
}

inline const FormatLinkRow& FormatLink(ULONG FormatIndex) {
    return FormatTable.LinkRows[FormatIndex];
}

inline const FrameSizeRow& I420SizeRow(ULONG I420Index) {
    return I420FormatTable[I420Index];
}
