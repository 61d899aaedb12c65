// The idle picture: the built-in and custom pictures, and painting one centred into a frame store.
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

// Fills the built-in picture's driver-wide I420 form from its RGB24 form. Driver entry calls it
// once, PASSIVE_LEVEL, before any filter exists; afterwards the form is only read.
void PrepareBuiltInPicture();
// The built-in I420 form (kBuiltInI420Description.ImageSize bytes).
const UCHAR* BuiltInPictureI420();

// The custom picture's two forms, each a NonPagedPool block or nullptr when absent (as at load).
// The exchange lock guards both references and the bytes they point to: the custom picture
// loader allocates, fills, replaces and frees the forms only while holding it, and the painting
// reads them only while holding it. The I420 form is never present without the RGB24 form.
UCHAR* CustomPictureRgb24();  // kCustomRgb24Description.ImageSize bytes
UCHAR* CustomPictureI420();   // kCustomI420Description.ImageSize bytes
void SetCustomPictureRgb24(UCHAR* Form);
void SetCustomPictureI420(UCHAR* Form);

// Paints the idle picture into a frame store: the custom picture's form of the store's kind when
// present, else the built-in one, centred on black. IsRgb24 not 0: an RGB24 store described by
// its size row; 0: an I420 store described by its I420 row. An absent Store is left alone.
// Caller holds the exchange lock (DISPATCH_LEVEL); touches only resident memory, never waits.
void PaintIdlePicture(UCHAR* Store, const FrameSizeRow& StoreDescription, ULONG IsRgb24);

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
