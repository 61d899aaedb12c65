// The feeder's wire: ids and GUIDs of the control property set and the feed method set, and the
// status word's layout, shared by the driver and the host-side feeder library.
#pragma once

#include "image/format_table.h"
#include "platform/nt_types.h"

// ---- Control property set -----------------------------------------------------------------------
// Ordinary property requests (a KSPROPERTY and a data buffer) to any filter of the device.

inline constexpr GUID PROPSETID_FEED_CONTROL{
    0x31B653D9, 0x1A2F, 0x4DEA, {0xBD, 0xDA, 0x46, 0x90, 0x05, 0x1D, 0xF9, 0x6F}};

enum KSPROPERTY_FEED : ULONG {
    KSPROPERTY_FEED_CHANNEL = 0,       // get, set: the filter's channel, LONG
    KSPROPERTY_FEED_FREE_SLOT = 1,     // get: lowest free slot 0..3, or 4, ULONG
    KSPROPERTY_FEED_ACTIVE_SLOTS = 2,  // get: expires stale slots, then the claimed mask, ULONG
    KSPROPERTY_FEED_CLAIM_SLOT = 3,    // set: slot to claim, ULONG
    KSPROPERTY_FEED_HEARTBEAT = 4,     // set: 0..3 refresh the own slot; 4 and up: attention
    KSPROPERTY_FEED_RELEASE_SLOT = 5,  // set: slot to release, ULONG
    KSPROPERTY_FEED_NAME = 6,          // get, set: 64 bytes of 8-bit text, NUL-terminated
    KSPROPERTY_FEED_NAME_SELECT = 7,   // set: the slot whose name a get of 6 returns, UCHAR
    KSPROPERTY_FEED_PUBLISH_NAME = 8,  // set: 0 withdraw, 1 publish the filter's name, UCHAR
};
inline constexpr ULONG kFeedPropertyCount = 9;

// Slots 0..3; a channel is a slot number. FREE_SLOT answers kFeedSlotCount when all are claimed.
inline constexpr ULONG kFeedSlotCount = 4;
// Bytes of the name property's data; a longer text is cut to 63 characters and a NUL.
inline constexpr ULONG kFeedNameSize = 64;
// A heartbeat value at or above this raises the attention bit instead of refreshing.
inline constexpr LONG kFeedAttentionHeartbeat = 4;
// A claimed slot not refreshed for longer than this (100-ns units, 5 s) is expired by the next
// get of KSPROPERTY_FEED_ACTIVE_SLOTS.
inline constexpr ULONGLONG kFeedSlotExpiry = 50000000;

// ---- Feed method set ----------------------------------------------------------------------------
// Ordinary method requests (a KSMETHOD and a data buffer) to the filter that claimed the slot.

inline constexpr GUID METHODSETID_FEED_FRAMES{
    0xDB2C95D2, 0x83FB, 0x48D3, {0xBC, 0x70, 0xAF, 0xDD, 0x00, 0x4B, 0x31, 0x08}};

// Method KSMETHOD_FEED_PUSH_FRAME + n pushes one RGB24 frame of format index n (0..19): the
// data is exactly that size's image, 3 x width bytes per row, rows bottom-up, pixels blue,
// green, red. Methods 0..20 work on the caller's buffer in place (KSMETHOD_TYPE_SOURCE).
enum KSMETHOD_FEED : ULONG {
    KSMETHOD_FEED_PUSH_FRAME = 0,
    KSMETHOD_FEED_STATUS = 20,     // data: 4 or more bytes; the status word in the first 4
    KSMETHOD_FEED_SHOW_IDLE = 21,  // no data: every store of the slot shows the idle picture
};
inline constexpr ULONG kFeedFormatCount = kFormatCount;
inline constexpr ULONG kFeedMethodCount = 22;

// The frame size of each format index, the order of the push methods (and of the status word's
// format bits): the format table's size rows. A pushed frame is Width x Height x 3 bytes: every
// width is a multiple of 4, so RGB24 rows carry no fill bytes.
struct FeedFrameSize {
    LONG Width;
    LONG Height;
};
inline constexpr FeedFrameSize FeedFrameSizeOf(ULONG FormatIndex) {
    return {FormatSizeRow(FormatIndex).Width, FormatSizeRow(FormatIndex).Height};
}
inline constexpr FeedFrameSize kFeedFrameSizes[kFeedFormatCount] = {
    // clang-format off
    FeedFrameSizeOf(0),  FeedFrameSizeOf(1),  FeedFrameSizeOf(2),  FeedFrameSizeOf(3),
    FeedFrameSizeOf(4),  FeedFrameSizeOf(5),  FeedFrameSizeOf(6),  FeedFrameSizeOf(7),
    FeedFrameSizeOf(8),  FeedFrameSizeOf(9),  FeedFrameSizeOf(10), FeedFrameSizeOf(11),
    FeedFrameSizeOf(12), FeedFrameSizeOf(13), FeedFrameSizeOf(14), FeedFrameSizeOf(15),
    FeedFrameSizeOf(16), FeedFrameSizeOf(17), FeedFrameSizeOf(18), FeedFrameSizeOf(19),
    // clang-format on
};
// Every entry is its format row's size: none is left out when the table grows.
inline constexpr bool FeedFrameSizesFollowTheFormatTable() {
    for (ULONG n = 0; n < kFeedFormatCount; ++n) {
        if (kFeedFrameSizes[n].Width != FormatSizeRow(n).Width ||
            kFeedFrameSizes[n].Height != FormatSizeRow(n).Height) {
            return false;
        }
    }
    return true;
}
static_assert(FeedFrameSizesFollowTheFormatTable());
static_assert(KSMETHOD_FEED_STATUS == kFeedFormatCount && kFeedMethodCount == kFeedFormatCount + 2);

inline constexpr ULONG FeedFrameBytes(ULONG FormatIndex) {
    return static_cast<ULONG>(kFeedFrameSizes[FormatIndex].Width) *
           static_cast<ULONG>(kFeedFrameSizes[FormatIndex].Height) * 3;
}

// ---- Status word --------------------------------------------------------------------------------
// 32 bits, little-endian: which format indexes the consumers of the caller's slot watch, their
// highest frame rate and quality, and the attention flag (reported and cleared by any read).

inline constexpr ULONG kFeedStatusFormatMask = 0x000FFFFF;  // bit n: format index n watched
inline constexpr ULONG kFeedStatusRateShift = 24;           // bits 24..28: 0..30 frames/s
inline constexpr ULONG kFeedStatusRateMask = 0x1F;
inline constexpr ULONG kFeedStatusQualityShift = 29;  // bits 29..30: 0..3
inline constexpr ULONG kFeedStatusQualityMask = 0x3;
inline constexpr ULONG kFeedStatusAttention = 0x80000000;
static_assert(kFeedStatusFormatMask == (1u << kFeedFormatCount) - 1);

inline constexpr ULONG FeedStatusFormats(ULONG Word) {
    return Word & kFeedStatusFormatMask;
}
inline constexpr ULONG FeedStatusRate(ULONG Word) {
    return (Word >> kFeedStatusRateShift) & kFeedStatusRateMask;
}
inline constexpr ULONG FeedStatusQuality(ULONG Word) {
    return (Word >> kFeedStatusQualityShift) & kFeedStatusQualityMask;
}
inline constexpr bool FeedStatusAttention(ULONG Word) {
    return (Word & kFeedStatusAttention) != 0;
}
