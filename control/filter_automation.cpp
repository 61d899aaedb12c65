// The capture filter's automation table, assembled where the standard sets and the feeder's meet.
#include "control/feed_automation.h"
#include "device/descriptors.h"

namespace {

// Property sets in this order: video compression, dropped frames, then the feeder's control set.
constexpr KSPROPERTY_SET FilterPropertySets[] = {
    VideoCompressionPropertySet,
    DroppedFramesPropertySet,
    FeedControlPropertySet,
};

}  // namespace

// The feeder's frame method set is the one method set.
constinit const KSAUTOMATION_TABLE CaptureFilterAutomation = {
    .PropertySetsCount = RTL_NUMBER_OF(FilterPropertySets),
    .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
    .PropertySets = FilterPropertySets,
    .MethodSetsCount = 1,
    .MethodItemSize = sizeof(KSMETHOD_ITEM),
    .MethodSets = &FeedFramesMethodSet,
    .EventSetsCount = 0,
    .EventItemSize = sizeof(KSEVENT_ITEM),
    .EventSets = nullptr,
#if defined(__i386__)
    .Alignment = nullptr,
#endif
};
