// The filter's processing: one frame (or a dropped one) per tick of its clock.
#pragma once

#include "platform/ks.h"

// Stamped on every delivered frame: splice point, time valid, duration valid.
constexpr ULONG kDeliveredFrameOptions = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT |
                                         KSSTREAM_HEADER_OPTIONSF_TIMEVALID |
                                         KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
static_assert(kDeliveredFrameOptions == 0x111);

// The filter dispatch's Process. Fills the pin's leading buffer from the consumer's frame store
// when a frame is due and completes it stamped with presentation time TickCount x interval;
// completes a buffer of the wrong size (or none) empty; leaves the buffer waiting when nothing
// new was pushed. Counts a dropped frame for every call that delivers nothing. Always
// STATUS_PENDING. DISPATCH_LEVEL, resident; takes the exchange lock for the delivery.
NTSTATUS NTAPI FilterProcess(PKSFILTER Filter, PKSPROCESSPIN_INDEXENTRY ProcessPinsIndex);
