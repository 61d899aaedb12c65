// The constant kernel-streaming descriptor tree of the capture device.
#pragma once

#include "platform/ks.h"

// One device, one video-capture filter type, one output pin offering the 25 video ranges.
// Constant for the life of the driver image; filters and pins work on KsEdit copies.
extern const KSDEVICE_DESCRIPTOR CaptureDeviceDescriptor;
extern const KSFILTER_DESCRIPTOR CaptureFilterDescriptor;
extern const KSPIN_DESCRIPTOR_EX CapturePinDescriptor;
extern const KSALLOCATOR_FRAMING_EX CaptureAllocatorFraming;
extern const KSAUTOMATION_TABLE CaptureFilterAutomation;
