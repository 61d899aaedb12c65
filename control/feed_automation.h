// The control property set and the feed method set as automation-table entries of the filter.
#pragma once

#include "control/feed_interface.h"
#include "platform/ks.h"

// Items in id order: the nine properties of PROPSETID_FEED_CONTROL and the 22 methods of
// METHODSETID_FEED_FRAMES. Constant driver data.
extern const KSPROPERTY_ITEM FeedControlProperties[kFeedPropertyCount];
extern const KSMETHOD_ITEM FeedFramesMethods[kFeedMethodCount];

// The two sets, for the filter automation table: no fast-I/O tables.
inline constexpr KSPROPERTY_SET FeedControlPropertySet = {
    &PROPSETID_FEED_CONTROL, kFeedPropertyCount, FeedControlProperties, 0, nullptr};
inline constexpr KSMETHOD_SET FeedFramesMethodSet = {&METHODSETID_FEED_FRAMES, kFeedMethodCount,
                                                     FeedFramesMethods, 0, nullptr};
