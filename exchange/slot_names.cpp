// Published slot names: a feeder's NameText, referred to (not copied) by the slot it names.
#include "exchange/slot_names.h"

#include "platform/strings.h"

#include "exchange/bounded_text.h"
#include "exchange/exchange_tables.h"

// The request buffers may be pageable, and nothing pageable is touched under the spin lock: names
// go through a 64-byte buffer on the stack on their way in and out.

NTSTATUS PublishName(ExchangeMember* Member, UCHAR Mode) {
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    const KIRQL oldIrql = AcquireExchangeLock();
    const LONG slot = Member->Slot;
    // Only a feeder's member (no pin ever created) holding a slot publishes.
    if (Member->FormatIndex == kNoFormat && ValidSlot(slot)) {
        if (Mode == 0) {
            Exchange.SlotName[slot] = nullptr;
        } else if (Mode == 1) {
            Exchange.SlotName[slot] = Member->NameText;
        }
        status = STATUS_SUCCESS;
    }
    ReleaseExchangeLock(oldIrql);
    return status;
}

NTSTATUS SetNameText(ExchangeMember* Member, const CHAR* Text) {
    // Zero beyond the NUL, so no byte of an older, longer name stays behind it.
    CHAR text[kNameTextSize] = {};
    // A longer text is cut to 63 characters and a NUL; that counts as success.
    CopyBoundedText(text, kNameTextSize, Text);
    const KIRQL oldIrql = AcquireExchangeLock();
    memcpy(Member->NameText, text, kNameTextSize);
    ReleaseExchangeLock(oldIrql);
    return STATUS_SUCCESS;
}

NTSTATUS ReadSlotName(ExchangeMember* Member, CHAR* Buffer, ULONG* BytesReturned) {
    CHAR name[kNameTextSize];
    bool named = false;
    const KIRQL oldIrql = AcquireExchangeLock();
    const UCHAR select = Member->NameSelect;
    if (select < kSlotCount && Exchange.SlotName[select] != nullptr) {
        memcpy(name, Exchange.SlotName[select], kNameTextSize);
        named = true;
    }
    ReleaseExchangeLock(oldIrql);

    if (!named) {
        Buffer[0] = 0;
        *BytesReturned = 1;
        return STATUS_SUCCESS;
    }
    // All 64 bytes are answered, so the ones after the NUL are written too. The referred NameText
    // always ends within its 64 bytes, so the copy succeeds.
    memset(Buffer, 0, kNameTextSize);
    const NTSTATUS status = CopyBoundedText(Buffer, kNameTextSize, name);
    *BytesReturned = kNameTextSize;
    return status;
}

void WithdrawNames(ExchangeMember* Member) {
    const KIRQL oldIrql = AcquireExchangeLock();
    for (ULONG slot = 0; slot < kSlotCount; ++slot) {
        if (Exchange.SlotName[slot] == Member->NameText) {
            Exchange.SlotName[slot] = nullptr;
        }
    }
    ReleaseExchangeLock(oldIrql);
}

void SetNameSelect(ExchangeMember* Member, UCHAR Select) {
    const KIRQL oldIrql = AcquireExchangeLock();
    Member->NameSelect = Select;
    ReleaseExchangeLock(oldIrql);
}
