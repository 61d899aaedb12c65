// Pool tags of the driver: one per kind of block, given as their characters in memory order.
#pragma once

#include "platform/pool.h"

// The per-filter record (CaptureFilter), NonPagedPool.
constexpr ULONG kPoolTagCaptureFilter = PoolTag("ShCp");
// Copies of descriptors and allocator framing made with KsEdit; they belong to an object bag.
constexpr ULONG kPoolTagDescriptorCopy = PoolTag("ShCa");
// The query table of the per-size registry read at filter creation.
constexpr ULONG kPoolTagRegistryQuery = PoolTag("Qger");
// Frame stores: RGB24 per (format index, slot), I420 per (I420 index, slot).
constexpr ULONG kPoolTagRgb24Store = PoolTag("BGRA");
constexpr ULONG kPoolTagI420Store = PoolTag("VUYI");
// The registry value and file name buffers that lead to the custom picture file.
constexpr ULONG kPoolTagPicturePath = PoolTag("IPkp");
// The pixel bytes of one picture file read, held only until they are installed.
constexpr ULONG kPoolTagPictureFileRead = PoolTag("IPrd");
// The custom idle picture, in its RGB24 and its I420 form.
constexpr ULONG kPoolTagCustomPictureRgb24 = PoolTag("42xx");
constexpr ULONG kPoolTagCustomPictureI420 = PoolTag("21xx");
