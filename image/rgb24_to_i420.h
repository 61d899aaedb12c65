// RGB24 (bottom-up, BGR) to I420 (top-down Y, U, V planes) with integer BT.601 studio range.
#pragma once

#include "platform/nt_types.h"

// Converts a Width x Height RGB24 picture into I420.
// Source: Height rows of Rgb24Stride(Width) bytes, bottom-up, pixels blue, green, red; only
// read. Destination: I420ImageSize(Width, Height) bytes, not overlapping Source. The caller
// keeps other writers away from Destination (for frame stores: the exchange lock).
// Keeps no state, allocates nothing, takes no lock; resident. Runs the path chosen once from
// the processor's features (Rgb24ToI420PathFromCpuid) inside its floating-point or extended-state
// save, and the scalar reference when that save fails: IRQL <= DISPATCH_LEVEL.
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

// The vector paths, with the reference's contract and bytes. They use vector registers without
// saving them: the caller holds the floating-point state (SSSE3) or the extended state with
// AVX (AVX2) or with AVX and AVX-512 (AVX-512) saved, and the processor has the features.
void ConvertRgb24ToI420_Ssse3(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height);
void ConvertRgb24ToI420_Avx2(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height);
void ConvertRgb24ToI420_Avx512(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height);

// The conversion paths, fastest last.
enum Rgb24ToI420Path : LONG {
    Rgb24ToI420PathScalar = 0,
    Rgb24ToI420PathSsse3 = 1,
    Rgb24ToI420PathAvx2 = 2,
    Rgb24ToI420PathAvx512 = 3,
};

// The fastest path this processor runs, asked of CPUID (and XCR0) on every call: SSSE3 is
// leaf 1 ECX bit 9; AVX2 is leaf 7 EBX bit 5 with OSXSAVE and AVX (leaf 1 ECX bits 27 and 28)
// and the SSE and AVX states enabled in XCR0 (bits 1, 2); AVX-512 needs AVX2's conditions,
// AVX-512F and BW (leaf 7 EBX bits 16, 30), VBMI (leaf 7 ECX bit 1) and the opmask and ZMM
// states enabled (XCR0 bits 5..7). The scalar path when CPUID raises.
Rgb24ToI420Path Rgb24ToI420PathFromCpuid();

// Converts on Path inside its save bracket: KeSaveFloatingPointState for SSSE3,
// KeSaveExtendedProcessorState for AVX2 (legacy and AVX state) and AVX-512 (and the AVX-512
// state); the scalar reference when the save fails. Path must be one this processor runs.
// IRQL <= DISPATCH_LEVEL.
void ConvertRgb24ToI420OnPath(Rgb24ToI420Path Path, const UCHAR* Source, UCHAR* Destination,
                              LONG Width, LONG Height);

// One row pair of the walk: UpperRow and LowerRow are the source rows of picture rows 2j and
// 2j + 1. Writes PairCount x 2 luma bytes to each of YUpper and YLower and PairCount bytes to
// each of U and V.
typedef void (*Rgb24ToI420RowPairFunction)(const UCHAR* UpperRow, const UCHAR* LowerRow,
                                           UCHAR* YUpper, UCHAR* YLower, UCHAR* U, UCHAR* V,
                                           LONG PairCount);

void Rgb24ToI420RowPair_C(const UCHAR* UpperRow, const UCHAR* LowerRow, UCHAR* YUpper,
                          UCHAR* YLower, UCHAR* U, UCHAR* V, LONG PairCount);
// Eight column pairs per step, the rest through the reference. Reads no byte past the row.
void Rgb24ToI420RowPair_Ssse3(const UCHAR* UpperRow, const UCHAR* LowerRow, UCHAR* YUpper,
                              UCHAR* YLower, UCHAR* U, UCHAR* V, LONG PairCount);
// Sixteen column pairs per step, then the SSSE3 row pair for the rest.
void Rgb24ToI420RowPair_Avx2(const UCHAR* UpperRow, const UCHAR* LowerRow, UCHAR* YUpper,
                             UCHAR* YLower, UCHAR* U, UCHAR* V, LONG PairCount);
// Thirty-two column pairs per step, then the AVX2 row pair for the rest.
void Rgb24ToI420RowPair_Avx512(const UCHAR* UpperRow, const UCHAR* LowerRow, UCHAR* YUpper,
                               UCHAR* YLower, UCHAR* U, UCHAR* V, LONG PairCount);

// The walk over the picture, turning it top-down, with RowPair doing each row pair.
void ConvertRgb24ToI420WithRowPair(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height,
                                   Rgb24ToI420RowPairFunction RowPair);
