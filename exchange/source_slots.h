// Source slots: the feeders' cooperative claim table, heartbeats and expiry.
#pragma once

#include "exchange/exchange_member.h"
#include "platform/kernel.h"

// A claimed slot whose last claim or heartbeat is older than this is expired (5 s in 100 ns).
constexpr ULONGLONG kSlotExpiryAge = 50000000;

// All of these take the exchange lock for their accesses; PASSIVE_LEVEL.
ULONG FindFreeSlot();  // 0..3, or 4 when all are claimed
// Claims slot Index (0..3) for the member, also when another holds it.
NTSTATUS ClaimSlot(ExchangeMember* Member, ULONG Index);
// 0..3 refresh the member's own slot; 4 and up raise the attention flag.
NTSTATUS Heartbeat(ExchangeMember* Member, LONG Value);  // always STATUS_SUCCESS
// Frees slot Index in the table; STATUS_INVALID_PARAMETER when it is not claimed.
NTSTATUS ReleaseSlot(ULONG Index);
// Frees every claimed slot older than kSlotExpiryAge and answers the mask of those left.
NTSTATUS ExpireSlots(ULONG* Mask);  // always STATUS_SUCCESS
