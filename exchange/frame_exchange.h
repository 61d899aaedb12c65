// The frame exchange: driver-wide frame stores, consumer registration, delivery and intake.
#pragma once

#include "platform/kernel.h"

struct CaptureFilter;

// The exchange lock: one driver-wide spin lock guarding every exchange table, the slot state,
// the custom picture references and each filter's DeliveredMarker, Channel, Slot, NameText,
// NameSelect and Registration. Nothing waits, pages or calls the class driver while holding it.
KIRQL AcquireExchangeLock();
void ReleaseExchangeLock(KIRQL OldIrql);

// Registers the filter's consumer on (FormatIndex, Channel): allocates its stores, counts it,
// sets its DeliveredMarker, paints its store with the idle picture while nothing was pushed, and
// records what it counted in the filter's Registration. A filter already registered counts
// nothing more. STATUS_INVALID_PARAMETER for no format or a channel outside 0..3,
// STATUS_INSUFFICIENT_RESOURCES when a store cannot be had (nothing counted; a store allocated
// before the failure stays until a release of its format). PASSIVE_LEVEL; takes the lock.
NTSTATUS RegisterConsumer(CaptureFilter* Filter);
// Takes back exactly what the registration counted (nothing when the filter is not registered,
// as after a failed registration or a second step to STOP) and frees the format's stores on
// every channel where nobody uses them. PASSIVE_LEVEL; takes the lock.
NTSTATUS ReleaseConsumer(CaptureFilter* Filter);
// Moves a registered consumer to NewChannel (0..3): counts it there first, then takes back its
// count on the old channel, whose stores stay until a release of the format. On a filter that is
// not registered it only records NewChannel for the registration that follows. On failure the
// channel and every count stay as they were. PASSIVE_LEVEL; takes the lock.
NTSTATUS SwitchChannel(CaptureFilter* Filter, LONG NewChannel);
// TRUE when no consumer is registered anywhere. Caller holds the exchange lock.
BOOLEAN AllUsageCountsZero();
// 1..30, from the filter's frame interval.
LONG ConsumerFrameRate(const CaptureFilter* Filter);

// The delivery rule for one processing call: when a frame is due for the filter, copies it
// whole into Buffer (which holds the connection's image size) through the filter's copier,
// advances DeliveredMarker and returns TRUE; otherwise returns FALSE and changes nothing.
// DISPATCH_LEVEL or below; takes the lock for the look-up, the copy and the marker update.
BOOLEAN DeliverDueFrame(CaptureFilter* Filter, void* Buffer);

// Copies one pushed RGB24 frame of FormatIndex into the store of the filter's slot, converts
// it into the linked I420 store when one exists, and counts it. Always STATUS_SUCCESS.
// PASSIVE_LEVEL; Frame may be pageable and holds at least the format's image size.
NTSTATUS PushFrame(CaptureFilter* Filter, ULONG FormatIndex, const void* Frame);
// Repaints every store of the filter's slot with the idle picture and sets the slot's pushed
// frame counters to 0. Always STATUS_SUCCESS.
NTSTATUS ShowIdle(CaptureFilter* Filter);

// Frees every store the exchange still holds (stores left with no user stay until a release of
// their format, which may never come) and returns every table to its load state. For driver
// unload, when no filter exists; PASSIVE_LEVEL; takes the lock.
void ReleaseExchange();
