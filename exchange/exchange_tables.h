// The exchange's driver-wide tables and their lock; driver code and unit tests may read them here.
#pragma once

#include "exchange/source_slots.h"
#include "image/format_table.h"
#include "platform/kernel.h"

// A channel is a source-slot number: consumers of channel c take what the holder of slot c pushes.
constexpr ULONG kChannelCount = kSlotCount;
// Rate tally rows: frame rates 1..30, row r - 1 for rate r.
constexpr ULONG kHighestFrameRate = 30;
// Quality tally rows: quality levels 0..3.
constexpr ULONG kQualityLevelCount = 4;
// Slot table entry of a free slot.
constexpr LONG kFreeSlot = -1;

// Everything the feeders and consumers meet in. It lives from load to unload; at load (the member
// initialisers below) every count, tally and counter is 0, every store and name is absent and
// every slot is free.
//
// Lock: every member below Lock is guarded by it, and so are each filter's DeliveredMarker,
// Channel, Slot, NameText, NameSelect and Registration, and the custom picture references of the
// idle painting. The one access made without it is a push's copy into an RGB24 store, which holds
// a count in that store's UsageCount for its length (no store whose count is above 0 is freed).
struct ExchangeTables {
    // The exchange lock; a spin lock, since deliveries take it at DISPATCH_LEVEL.
    KSPIN_LOCK Lock = 0;

    // Registered consumers of format f on channel c, RGB24 and I420 alike, plus one per push
    // copying into the store [f][c]. Never below 0.
    LONG UsageCount[kFormatCount][kChannelCount] = {};
    // NonPagedPool blocks of the format's RGB24 (size row) or I420 (I420 row) image size, or null.
    // An RGB24 store lives from the first registration that needs it to a release of its format
    // that finds its UsageCount at 0; the I420 store of a linked format is freed with it.
    UCHAR* Rgb24Store[kFormatCount][kChannelCount] = {};
    UCHAR* I420Store[kI420FormatCount][kChannelCount] = {};
    // Frames copied into Rgb24Store[f][c] since load or slot c's last idle reset; survives the
    // store's freeing. 0 means the store shows the idle picture.
    ULONG PushedFrames[kFormatCount][kChannelCount] = {};
    // Registered consumers on channel c by frame rate (row rate - 1) and by quality level.
    LONG RateTally[kHighestFrameRate][kChannelCount] = {};
    LONG QualityTally[kQualityLevelCount][kChannelCount] = {};

    // kFreeSlot, or the slot's own index while claimed.
    LONG SlotTable[kSlotCount] = {kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot};
    // Interrupt time (100 ns) of the slot's last claim or heartbeat.
    ULONGLONG HeartbeatTime[kSlotCount] = {};
    // The NameText of the filter that published the slot's name, or null. WithdrawNames clears a
    // closing filter's references before its record is freed.
    const CHAR* SlotName[kSlotCount] = {};
    // 1 after a heartbeat above 3 until the next status word reports it.
    ULONG AttentionFlag = 0;
};

extern ExchangeTables Exchange;
