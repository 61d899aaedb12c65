// Frame intake: a feeder's pushed RGB24 frames into its slot's stores, and the idle reset.
#pragma once

#include "exchange/exchange_member.h"
#include "platform/kernel.h"

// Copies one pushed RGB24 frame of FormatIndex into the store of the member's slot, converts
// it into the linked I420 store when one exists, and counts it. A push while another copies into
// the same store is dropped; one overlapped by an idle reset of the slot is not counted and
// leaves the idle picture. Always STATUS_SUCCESS.
// PASSIVE_LEVEL; Frame may be pageable and holds at least the format's image size.
NTSTATUS PushFrame(ExchangeMember* Member, ULONG FormatIndex, const void* Frame);
// Repaints every store of the member's slot with the idle picture and sets the slot's pushed
// frame counters to 0. Always STATUS_SUCCESS.
NTSTATUS ShowIdle(ExchangeMember* Member);
