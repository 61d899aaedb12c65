// The control property set's one handler: slots, heartbeats, names and the channel.
#pragma once

#include "platform/ks.h"

// Get and set handler of every item of PROPSETID_FEED_CONTROL. The class driver has checked the
// request against the item (declared id and operation, MinProperty, MinData); the handler still
// answers STATUS_NOT_IMPLEMENTED for another set, STATUS_INVALID_PARAMETER when the request's
// filter cannot be found, STATUS_NOT_SUPPORTED for an id above 8 and STATUS_BUFFER_TOO_SMALL for a
// get whose data is too short (nothing written). A get sets IoStatus.Information to the bytes
// returned; a set leaves it alone. Otherwise the status of the slot, name or channel operation.
// PASSIVE_LEVEL; keeps no state and takes the exchange lock only through what it calls.
NTSTATUS NTAPI FeedControlHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);
