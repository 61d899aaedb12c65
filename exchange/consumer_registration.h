// Consumer registration: counting a consumer on its channel, channel switches, the frame rate.
#pragma once

#include "exchange/exchange_member.h"
#include "platform/kernel.h"

// Registers the member's consumer on (FormatIndex, Channel): allocates its stores, counts it,
// sets its DeliveredMarker, paints its store with the idle picture while nothing was pushed, and
// records what it counted in the member's Registration. A member already registered counts
// nothing more. STATUS_INVALID_PARAMETER for no format or a channel outside 0..3,
// STATUS_INSUFFICIENT_RESOURCES when a store cannot be had (nothing counted; a store allocated
// before the failure stays until a release of its format). PASSIVE_LEVEL; takes the lock.
NTSTATUS RegisterConsumer(ExchangeMember* Member);
// Takes back exactly what the registration counted (nothing when the member is not registered,
// as after a failed registration or a second step to STOP) and frees the format's stores on
// every channel where nobody uses them. PASSIVE_LEVEL; takes the lock.
NTSTATUS ReleaseConsumer(ExchangeMember* Member);
// Moves a registered consumer to NewChannel (0..3): counts it there first, then takes back its
// count on the old channel, whose stores stay until a release of the format. On a member that is
// not registered it only records NewChannel for the registration that follows. On failure the
// channel and every count stay as they were. PASSIVE_LEVEL; takes the lock.
NTSTATUS SwitchChannel(ExchangeMember* Member, LONG NewChannel);
// The member's Channel, read under the lock. PASSIVE_LEVEL.
LONG ReadChannel(ExchangeMember* Member);
// TRUE when no consumer is registered anywhere. Caller holds the exchange lock.
BOOLEAN AllUsageCountsZero();
// 1..30, from the member's frame interval.
LONG ConsumerFrameRate(const ExchangeMember* Member);
