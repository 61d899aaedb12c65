// FeedControlHandler: the control property set's requests, dispatched to the slot, name and
// channel operations of the exchange.
#include "control/feed_control.h"

#include "platform/strings.h"

#include "control/feed_interface.h"
#include "device/capture_filter.h"
#include "exchange/consumer_registration.h"
#include "exchange/exchange_tables.h"
#include "exchange/slot_names.h"
#include "exchange/source_slots.h"

static_assert(kFeedSlotCount == static_cast<ULONG>(kSlotCount));
static_assert(kFeedNameSize == kNameTextSize);
static_assert(kFeedSlotExpiry == kSlotExpiryAge);

namespace {

// Request data may be unaligned user memory; values go through memcpy.
LONG ReadLong(const void* Data) {
    LONG value;
    memcpy(&value, Data, sizeof(value));
    return value;
}

ULONG ReadUlong(const void* Data) {
    ULONG value;
    memcpy(&value, Data, sizeof(value));
    return value;
}

UCHAR ReadUchar(const void* Data) {
    return *static_cast<const UCHAR*>(Data);
}

// Writes a 32-bit answer to a get whose data length was checked.
NTSTATUS Answer32(PIRP Irp, void* Data, ULONG Value) {
    memcpy(Data, &Value, sizeof(Value));
    Irp->IoStatus.Information = sizeof(Value);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NTAPI FeedControlHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
    if (!IsEqualGUID(Request->Set, PROPSETID_FEED_CONTROL)) {
        return STATUS_NOT_IMPLEMENTED;
    }
    CaptureFilter* filter = FilterOfRequest(Irp);
    if (filter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ExchangeMember* member = &filter->Member;
    if (Request->Id > KSPROPERTY_FEED_PUBLISH_NAME) {
        return STATUS_NOT_SUPPORTED;
    }

    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG dataLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const bool isGet = (Request->Flags & KSPROPERTY_TYPE_GET) != 0;
    const bool isSet = (Request->Flags & KSPROPERTY_TYPE_SET) != 0;

    // A request without the bit its operation tests does nothing and succeeds; of those only the
    // get of KSPROPERTY_FEED_PUBLISH_NAME has a declared handler and so can arrive.
    switch (Request->Id) {
        case KSPROPERTY_FEED_CHANNEL:
            if (isSet) {
                return SwitchChannel(member, ReadLong(Data));
            }
            if (dataLength < sizeof(LONG)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            return Answer32(Irp, Data, static_cast<ULONG>(ReadChannel(member)));

        case KSPROPERTY_FEED_FREE_SLOT:
            if (!isGet) {
                return STATUS_SUCCESS;
            }
            if (dataLength < sizeof(ULONG)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            return Answer32(Irp, Data, FindFreeSlot());

        case KSPROPERTY_FEED_ACTIVE_SLOTS: {
            if (!isGet) {
                return STATUS_SUCCESS;
            }
            if (dataLength < sizeof(ULONG)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            ULONG mask = 0;
            const NTSTATUS status = ExpireSlots(&mask);
            Answer32(Irp, Data, mask);
            return status;
        }

        case KSPROPERTY_FEED_CLAIM_SLOT:
            return isSet ? ClaimSlot(member, ReadUlong(Data)) : STATUS_SUCCESS;

        case KSPROPERTY_FEED_HEARTBEAT:
            // Either direction refreshes: the item declares only a set, and the flag is not tested.
            return Heartbeat(member, ReadLong(Data));

        case KSPROPERTY_FEED_RELEASE_SLOT:
            return isSet ? ReleaseSlot(ReadUlong(Data)) : STATUS_SUCCESS;

        case KSPROPERTY_FEED_NAME: {
            if (isSet) {
                return SetNameText(member, static_cast<const CHAR*>(Data));
            }
            if (dataLength < kFeedNameSize) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            memset(Data, 0, kFeedNameSize);
            ULONG returned = 0;
            const NTSTATUS status = ReadSlotName(member, static_cast<CHAR*>(Data), &returned);
            Irp->IoStatus.Information = returned;
            return status;
        }

        case KSPROPERTY_FEED_NAME_SELECT:
            if (isSet) {
                SetNameSelect(member, ReadUchar(Data));
            }
            return STATUS_SUCCESS;

        case KSPROPERTY_FEED_PUBLISH_NAME:
            return isSet ? PublishName(member, ReadUchar(Data)) : STATUS_SUCCESS;

        default: return STATUS_NOT_SUPPORTED;
    }
}
