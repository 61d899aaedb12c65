// Published slot names: a feeder's NameText, referred to (not copied) by the slot it names.
#pragma once

#include "exchange/exchange_member.h"
#include "platform/kernel.h"

// All of these take the exchange lock for their accesses; PASSIVE_LEVEL.

// Mode 0 withdraws the name of the member's slot, mode 1 publishes the member's NameText for it;
// other modes change nothing. STATUS_INVALID_PARAMETER unless the member is a feeder's (no pin
// ever created) holding a slot.
NTSTATUS PublishName(ExchangeMember* Member, UCHAR Mode);
// Sets the member's NameText from Text (which holds >= 64 bytes), cut to 63 characters and a NUL.
// Always STATUS_SUCCESS.
NTSTATUS SetNameText(ExchangeMember* Member, const CHAR* Text);
// Writes the selected slot's name into Buffer (>= 64 bytes); *BytesReturned is 64, or 1 for
// an empty answer.
NTSTATUS ReadSlotName(ExchangeMember* Member, CHAR* Buffer, ULONG* BytesReturned);
// Clears every slot's reference to the member's NameText; before the member's record is freed.
void WithdrawNames(ExchangeMember* Member);
// Chooses the slot whose name ReadSlotName answers.
void SetNameSelect(ExchangeMember* Member, UCHAR Select);
