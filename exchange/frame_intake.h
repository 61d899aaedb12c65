// Frame intake: a feeder's pushed RGB24 frames into its slot's stores, and the idle reset.
#pragma once

#include "exchange/exchange_member.h"
#include "image/frame_copier.h"
#include "platform/kernel.h"

// Copies one pushed RGB24 frame of FormatIndex into the store of the member's slot, converts
// it into the linked I420 store when one exists, and counts it. A push while another copies into
// the same store is dropped; one overlapped by an idle reset of the slot is not counted and
// leaves the idle picture. Always STATUS_SUCCESS.
// PASSIVE_LEVEL; Frame may be pageable and holds at least the format's image size.
NTSTATUS PushFrame(ExchangeMember* Member, ULONG FormatIndex, const void* Frame);
// The push's copy of Frame into its RGB24 store, made without the exchange lock while the
// caller's usage count holds the store: through the cache when ConvertedNext (the store is
// converted to I420 right after, under the lock), otherwise through the copier, whose
// non-temporal stores keep a large frame nothing reads soon out of the cache. Same bytes either
// way. PASSIVE_LEVEL; takes no lock.
void CopyPushedFrame(const FrameCopier& Copier, UCHAR* Store, const void* Frame, ULONG Length,
                     BOOLEAN ConvertedNext);
// Repaints every store of the member's slot with the idle picture and sets the slot's pushed
// frame counters to 0. Always STATUS_SUCCESS.
NTSTATUS ShowIdle(ExchangeMember* Member);
