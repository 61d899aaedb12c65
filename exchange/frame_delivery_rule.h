// The delivery rule: whether a consumer's processing call takes a frame, and taking it.
#pragma once

#include "exchange/exchange_member.h"

// The delivery rule for one processing call: when a frame is due for the member, copies it whole
// into Buffer (which holds ConnectionImageSize(*Member) bytes) through the member's copier,
// advances DeliveredMarker and returns TRUE; otherwise returns FALSE and changes nothing.
// DISPATCH_LEVEL or below; takes the lock for the look-up, the copy and the marker update.
BOOLEAN DeliverDueFrame(ExchangeMember* Member, void* Buffer);
