// Source slots, heartbeats, published names and the status word of the feeders.
#pragma once

#include "platform/kernel.h"

struct CaptureFilter;

constexpr LONG kSlotCount = 4;
constexpr LONG kNoSlot = 255;
constexpr ULONG kNameTextSize = 64;
// A claimed slot whose last claim or heartbeat is older than this is expired (5 s in 100 ns).
constexpr ULONGLONG kSlotExpiryAge = 50000000;

// All of these take the exchange lock for their accesses; PASSIVE_LEVEL.
ULONG FindFreeSlot();  // 0..3, or 4 when all are claimed
NTSTATUS ClaimSlot(CaptureFilter* Filter, ULONG Index);
NTSTATUS Heartbeat(CaptureFilter* Filter, LONG Value);  // always STATUS_SUCCESS
NTSTATUS ReleaseSlot(ULONG Index);
NTSTATUS ExpireSlots(ULONG* Mask);  // always STATUS_SUCCESS
NTSTATUS PublishName(CaptureFilter* Filter, UCHAR Mode);
NTSTATUS SetNameText(CaptureFilter* Filter, const CHAR* Text);  // Text holds >= 64 bytes
// Writes the selected slot's name into Buffer (>= 64 bytes); *BytesReturned is 64, or 1 for
// an empty answer.
NTSTATUS ReadSlotName(CaptureFilter* Filter, CHAR* Buffer, ULONG* BytesReturned);
void WithdrawNames(CaptureFilter* Filter);
void SetNameSelect(CaptureFilter* Filter, UCHAR Select);
LONG ReadChannel(CaptureFilter* Filter);
ULONG BuildStatusWord(CaptureFilter* Filter);
// These two read the tallies; the caller holds the exchange lock.
ULONG HighestFrameRate(LONG Slot);
ULONG HighestQuality(LONG Slot);

// The bounded text copy of the kernel's safe-string library (RtlStringCchCopyA semantics).
NTSTATUS CopyBoundedText(CHAR* Destination, SIZE_T Capacity, const CHAR* Source);
