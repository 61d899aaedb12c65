// The exchange's driver-wide tables and their lock; driver code and unit tests may read them here.
#pragma once

#include "image/format_table.h"
#include "platform/kernel.h"

// Source slots 0..3.
constexpr LONG kSlotCount = 4;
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
// Lock: every member below Lock is guarded by it, and so are the fields of each filter's
// ExchangeMember that say so, and the custom idle picture's forms. The one access made without
// it is a push's copy into an RGB24 store, which holds a count in that store's UsageCount for its
// length (no store whose count is above 0 is freed) and is marked in PushCopies.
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
    // Frames copied into Rgb24Store[f][c] since the store was allocated or slot c's last idle
    // reset, whichever came last. 0 means the store shows the idle picture.
    ULONG PushedFrames[kFormatCount][kChannelCount] = {};
    // Raised each time PushedFrames[f][c] starts again from 0 (an idle reset of slot c, a new
    // allocation of the store). A member's DeliveredMarker counts in the generation it names
    // (MarkerGeneration); in any other one it counts as 0, so a restarted counter is never
    // taken for one the consumer has already passed.
    ULONG StoreGeneration[kFormatCount][kChannelCount] = {};
    // 1 while a push copies into Rgb24Store[f][c] without the lock; a second push of the same
    // store meanwhile is dropped, and a registration leaves the store to the copy.
    UCHAR PushCopies[kFormatCount][kChannelCount] = {};
    // Registered consumers on channel c by frame rate (row rate - 1) and by quality level.
    LONG RateTally[kHighestFrameRate][kChannelCount] = {};
    LONG QualityTally[kQualityLevelCount][kChannelCount] = {};

    // kFreeSlot, or the slot's own index while claimed.
    LONG SlotTable[kSlotCount] = {kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot};
    // Interrupt time (100 ns) of the slot's last claim or heartbeat.
    ULONGLONG HeartbeatTime[kSlotCount] = {};
    // The NameText of the member that published the slot's name, or null. WithdrawNames clears a
    // closing filter's references before its record is freed.
    const CHAR* SlotName[kSlotCount] = {};
    // 1 after a heartbeat above 3 until the next status word reports it.
    ULONG AttentionFlag = 0;
};

extern ExchangeTables Exchange;

// The exchange lock: one driver-wide spin lock guarding every exchange table, the slot state,
// the custom picture forms and the lock-guarded fields of each ExchangeMember. Nothing waits,
// pages or calls the class driver while holding it.
KIRQL AcquireExchangeLock();
void ReleaseExchangeLock(KIRQL OldIrql);

// TRUE for a slot number 0..3; a member's Slot and a table's channel index are tested with it.
inline bool ValidSlot(LONG Slot) {
    return Slot >= 0 && Slot < kSlotCount;
}

// Frees a frame store and clears the reference; an absent store is left alone. Caller holds the
// exchange lock.
void FreeStore(UCHAR*& Store);

// Frees every store the exchange still holds (stores left with no user stay until a release of
// their format, which may never come) and returns every table to its load state. For driver
// unload, when no filter exists; PASSIVE_LEVEL; takes the lock.
void ReleaseExchange();
