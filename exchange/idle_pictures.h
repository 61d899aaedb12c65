// The driver-wide idle pictures: the built-in picture's I420 form, the custom picture's forms, and
// painting the one that shows into a frame store.
#pragma once

#include "image/format_table.h"
#include "image/idle_picture.h"
#include "platform/nt_types.h"

// Fills the built-in picture's driver-wide I420 form from its RGB24 form. Driver entry calls it
// once, PASSIVE_LEVEL, before any filter exists; afterwards the form is only read, without a lock.
void PrepareBuiltInPicture();
// The built-in I420 form (kBuiltInI420Description.ImageSize bytes).
const UCHAR* BuiltInPictureI420();

// The custom picture's two forms, each a NonPagedPool block or nullptr when absent (as at load).
// The exchange lock guards both references and the bytes they point to: the forms are allocated,
// filled, replaced and freed only while holding it, and the painting reads them only while
// holding it. The I420 form is never present without the RGB24 form.
UCHAR* CustomPictureRgb24();  // kCustomRgb24Description.ImageSize bytes
UCHAR* CustomPictureI420();   // kCustomI420Description.ImageSize bytes
void SetCustomPictureRgb24(UCHAR* Form);
void SetCustomPictureI420(UCHAR* Form);

// Paints the idle picture into a frame store: the custom picture's form of the store's kind when
// present, else the built-in one, centred on black. IsRgb24 not 0: an RGB24 store described by
// its size row; 0: an I420 store described by its I420 row. An absent Store is left alone.
// Caller holds the exchange lock (DISPATCH_LEVEL); touches only resident memory, never waits.
void PaintIdlePicture(UCHAR* Store, const FrameSizeRow& StoreDescription, ULONG IsRgb24);

// Installs Pixels (kCustomRgb24Description.ImageSize bytes, resident) as the custom picture: its
// RGB24 form and its conversion into the I420 form, each allocated by the first installation
// that needs it. When the I420 form cannot be allocated the RGB24 form alone holds the new
// picture (I420 stores keep receiving the built-in one); when the RGB24 form cannot be allocated
// nothing changes. Takes the exchange lock; DISPATCH_LEVEL or below.
void InstallCustomPicture(const UCHAR* Pixels);

// Frees both custom picture forms when no consumer is left on any format and channel. The
// question and the freeing are one hold of the exchange lock, so no registration (which paints
// under that lock) comes in between. PASSIVE_LEVEL.
void ReleaseUnusedCustomPicture();

// Frees both custom picture forms, whoever uses them. Driver unload only, when no filter exists.
// PASSIVE_LEVEL; takes the exchange lock.
void ReleaseCustomPicture();
