// The 25 video ranges the capture pin offers and the static list of them in their fixed order.
#pragma once

#include "platform/ks.h"

constexpr ULONG kRangeCount = 25;
// Positions 0..19 of the static list are the RGB24 ranges of format indexes 0..19; positions
// 20..24 the I420 ranges in the order 320x240, 160x120, 176x144, 352x288, 640x480 (not the
// order of the I420 format table).
constexpr ULONG kFirstI420Range = 20;
constexpr ULONG kI420RangeCount = 5;
// The longest frame interval every range allows: one frame per second, 100-ns units.
constexpr LONGLONG kMaxFrameInterval = 10000000;

// Constant for the life of the driver image; never copied or written. The published list of
// each filter refers to these same ranges.
extern const KS_DATARANGE_VIDEO CaptureRanges[kRangeCount];
extern const PKSDATARANGE StaticRangeList[kRangeCount];
