// The constant kernel-streaming descriptor tree of the capture device.
#pragma once

#include "platform/ks.h"

// One device, one video-capture filter type, one output pin offering the 25 video ranges.
// Constant for the life of the driver image; filters and pins work on KsEdit copies.
extern const KSDEVICE_DESCRIPTOR CaptureDeviceDescriptor;
extern const KSFILTER_DESCRIPTOR CaptureFilterDescriptor;
extern const KSPIN_DESCRIPTOR_EX CapturePinDescriptor;
extern const KSALLOCATOR_FRAMING_EX CaptureAllocatorFraming;

// The standard property sets of the filter: video compression (get info, quality) and dropped
// frames, their items in id order. Constant driver data.
constexpr ULONG kVideoCompressionPropertyCount = 2;
constexpr ULONG kDroppedFramesPropertyCount = 1;
extern const KSPROPERTY_ITEM VideoCompressionProperties[kVideoCompressionPropertyCount];
extern const KSPROPERTY_ITEM DroppedFramesProperties[kDroppedFramesPropertyCount];
inline constexpr KSPROPERTY_SET VideoCompressionPropertySet = {
    &PROPSETID_VIDCAP_VIDEOCOMPRESSION, kVideoCompressionPropertyCount, VideoCompressionProperties,
    0, nullptr};
inline constexpr KSPROPERTY_SET DroppedFramesPropertySet = {&PROPSETID_VIDCAP_DROPPEDFRAMES,
                                                            kDroppedFramesPropertyCount,
                                                            DroppedFramesProperties, 0, nullptr};

// The filter's automation table: the standard sets above, then the feeder's control property
// set and frame method set. The filter descriptor names it; it is assembled in control/, the
// folder that sees both the standard sets and the feeder's.
extern const KSAUTOMATION_TABLE CaptureFilterAutomation;
