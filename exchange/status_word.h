// The status word a feeder reads, and the tallies it is built from.
#pragma once

#include "exchange/exchange_member.h"
#include "platform/kernel.h"

// The status word of the member's slot (formats watched, highest rate and quality), with the
// attention bit, which the read clears. Takes the exchange lock; PASSIVE_LEVEL.
ULONG BuildStatusWord(ExchangeMember* Member);
// These two read the tallies of a slot (0 for a slot outside 0..3); the caller holds the
// exchange lock.
ULONG HighestFrameRate(LONG Slot);
ULONG HighestQuality(LONG Slot);
