// The feed method set's handlers: frame push, status word and idle reset.
#pragma once

#include "platform/ks.h"

// Each finds the requesting filter with KsGetFilterFromIrp (STATUS_INVALID_PARAMETER without
// one) and acts for the slot that filter holds; on a filter without a slot pushes and idle
// resets change nothing and the status word carries only the attention bit. The class driver has
// checked the method id and MinData. PASSIVE_LEVEL; no state, no lock of their own.

// Methods 0..19: Data is one RGB24 frame of format index = method id, at least its image size,
// pushed as it arrives (no copy here). Once the filter is found, PushFrame's status (always
// STATUS_SUCCESS); no Information.
NTSTATUS NTAPI FeedPushHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);
// Method 20: writes the status word into the first 4 bytes of Data and sets Information to the
// whole data length. STATUS_INSUFFICIENT_RESOURCES without a data buffer.
NTSTATUS NTAPI FeedStatusHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);
// Method 21: repaints every store of the slot with the idle picture; no data, no Information.
NTSTATUS NTAPI FeedShowIdleHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);
