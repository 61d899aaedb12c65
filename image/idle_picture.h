// The idle picture: the built-in picture, the sizes of both pictures, and pasting one centred.
#pragma once

#include "image/format_table.h"
#include "platform/nt_types.h"

// Picture descriptions, in the row form of the format table. The custom picture has the size of
// format index 0 (160x120) in both forms.
constexpr FrameSizeRow kBuiltInRgb24Description = {144, 56, Rgb24ImageSize(144, 56), 0};
constexpr FrameSizeRow kBuiltInI420Description = {144, 56, I420ImageSize(144, 56), 0};
constexpr FrameSizeRow kCustomRgb24Description = {160, 120, Rgb24ImageSize(160, 120), 0};
constexpr FrameSizeRow kCustomI420Description = {160, 120, I420ImageSize(160, 120), 0};

// The built-in picture as RGB24, bottom-up, blue-green-red: constant driver data (generated).
extern const UCHAR BuiltInPictureRgb24[kBuiltInRgb24Description.ImageSize];

// Fills the RGB24 Store with zero bytes and copies Picture into its middle. Both are bottom-up;
// an odd leftover background row goes to the top, an odd leftover column to the right.
// The I420 form does the same with Y 0 and U, V 128 as background; its leftover row is at the
// bottom, the store being top-down.
// A picture larger than the store in a dimension is cropped to its middle in that dimension, so
// nothing outside the store is ever written. An absent Picture or Store, or a description whose
// image size cannot hold its width and height, leaves the store untouched.
// The caller gives exclusive access to Store; no lock, no state.
void PasteRgb24Centred(const UCHAR* Picture, const FrameSizeRow& PictureDescription, UCHAR* Store,
                       const FrameSizeRow& StoreDescription);
void PasteI420Centred(const UCHAR* Picture, const FrameSizeRow& PictureDescription, UCHAR* Store,
                      const FrameSizeRow& StoreDescription);
