// Source slots: the feeders' cooperative claim table, heartbeats and expiry.
#include "exchange/source_slots.h"

#include "exchange/exchange_tables.h"

// Nothing ties a slot to the filter that claimed it beyond its member's own Slot: any filter may
// claim or release any slot, and a released slot's holder keeps using its number.

namespace {

bool Claimed(ULONG Index) {
    return Exchange.SlotTable[Index] >= 0;
}

}  // namespace

ULONG FindFreeSlot() {
    const KIRQL oldIrql = AcquireExchangeLock();
    ULONG index = 0;
    while (index < kSlotCount && Claimed(index)) {
        ++index;
    }
    ReleaseExchangeLock(oldIrql);
    return index;
}

NTSTATUS ClaimSlot(ExchangeMember* Member, ULONG Index) {
    if (Index >= kSlotCount) {
        return STATUS_INVALID_PARAMETER;
    }
    // A claimed slot may be claimed again, by any filter; both holders then share it.
    const KIRQL oldIrql = AcquireExchangeLock();
    Member->Slot = static_cast<LONG>(Index);
    Exchange.SlotTable[Index] = static_cast<LONG>(Index);
    Exchange.HeartbeatTime[Index] = KeQueryInterruptTime();
    ReleaseExchangeLock(oldIrql);
    return STATUS_SUCCESS;
}

NTSTATUS Heartbeat(ExchangeMember* Member, LONG Value) {
    const KIRQL oldIrql = AcquireExchangeLock();
    if (Value >= kSlotCount) {
        // A feeder's call for attention; refreshes nothing.
        Exchange.AttentionFlag = 1;
    } else if (Value >= 0) {
        // Any value 0..3 refreshes the caller's own slot, not slot Value; it never claims.
        const LONG slot = Member->Slot;
        if (ValidSlot(slot)) {
            Exchange.HeartbeatTime[slot] = KeQueryInterruptTime();
        }
    }
    ReleaseExchangeLock(oldIrql);
    return STATUS_SUCCESS;
}

NTSTATUS ReleaseSlot(ULONG Index) {
    if (Index >= kSlotCount) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    const KIRQL oldIrql = AcquireExchangeLock();
    if (Claimed(Index)) {
        // Only the table: the holder's Slot, the heartbeat time and the name stay.
        Exchange.SlotTable[Index] = kFreeSlot;
        status = STATUS_SUCCESS;
    }
    ReleaseExchangeLock(oldIrql);
    return status;
}

NTSTATUS ExpireSlots(ULONG* Mask) {
    ULONG mask = 0;
    const KIRQL oldIrql = AcquireExchangeLock();
    for (ULONG index = 0; index < kSlotCount; ++index) {
        // Unsigned: a heartbeat time ahead of the clock reads as a huge age, not a negative one.
        const ULONGLONG age = KeQueryInterruptTime() - Exchange.HeartbeatTime[index];
        if (Claimed(index) && age > kSlotExpiryAge) {
            Exchange.SlotTable[index] = kFreeSlot;
        }
        if (Claimed(index)) {
            mask |= 1u << index;
        }
    }
    ReleaseExchangeLock(oldIrql);
    *Mask = mask;
    return STATUS_SUCCESS;
}
