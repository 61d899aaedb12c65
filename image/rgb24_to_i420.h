// RGB24 (bottom-up, BGR) to I420 (top-down Y, U, V planes) with integer BT.601 studio range.
#pragma once

#include "platform/nt_types.h"

// Converts a Width x Height RGB24 picture into I420.
// Source: Height rows of Rgb24Stride(Width) bytes, bottom-up, pixels blue, green, red; only
// read. Destination: I420ImageSize(Width, Height) bytes, not overlapping Source. The caller
// keeps other writers away from Destination (for frame stores: the exchange lock).
// Keeps no state, allocates nothing, uses no floating point, takes no lock: any IRQL, resident.
//
// Widths and heights that are multiples of 4 (every size of this driver) fill Destination
// exactly, each byte once. For other sizes, with W and H the dimensions rounded up to multiples
// of 4: Width / 2 column pairs and Height / 2 row pairs are converted (a last odd column and an
// odd bottom row are dropped); Y rows have stride W, U starts at W x H and V at W x H x 5 / 4,
// each with rows of Width / 2 bytes and no gap. Bytes outside those are not written, and
// nothing beyond I420ImageSize(Width, Height) ever is.
void ConvertRgb24ToI420(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height);

// The scalar reference; every faster path must give the same bytes.
void ConvertRgb24ToI420_C(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height);

// One row pair of the walk: UpperRow and LowerRow are the source rows of picture rows 2j and
// 2j + 1. Writes PairCount x 2 luma bytes to each of YUpper and YLower and PairCount bytes to
// each of U and V.
typedef void (*Rgb24ToI420RowPairFunction)(const UCHAR* UpperRow, const UCHAR* LowerRow,
                                           UCHAR* YUpper, UCHAR* YLower, UCHAR* U, UCHAR* V,
                                           LONG PairCount);

void Rgb24ToI420RowPair_C(const UCHAR* UpperRow, const UCHAR* LowerRow, UCHAR* YUpper,
                          UCHAR* YLower, UCHAR* U, UCHAR* V, LONG PairCount);

// The walk over the picture, turning it top-down, with RowPair doing each row pair.
void ConvertRgb24ToI420WithRowPair(const UCHAR* Source, UCHAR* Destination, LONG Width,
                                   LONG Height, Rgb24ToI420RowPairFunction RowPair);
