// The filter's Process callback: size check, delivery from the exchange, time stamps.
#include "device/frame_delivery.h"

#include "platform/strings.h"

#include "device/capture_filter.h"
#include "exchange/frame_delivery_rule.h"

namespace {

void CountDropped(CaptureFilter* Filter) {
    // Read without a lock by the dropped-frames property.
    // An atomic add: a tick that skips a stall raises it too.
    __atomic_fetch_add(&Filter->DroppedCount, 1u, __ATOMIC_RELAXED);
}

// Rewrites the frame information whole, keeping only its ExtendedHeaderSize, and stamps the
// stream header. Size, TypeSpecificFlags, FrameExtent, DataUsed and Data stay as they are.
void StampFrame(PKSSTREAM_HEADER Header, const CaptureFilter* Filter, ULONG TickCount,
                LONGLONG PresentationTime) {
    if (Header->Size >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
        KS_FRAME_INFO* info = reinterpret_cast<KS_FRAME_INFO*>(Header + 1);
        const ULONG extendedHeaderSize = info->ExtendedHeaderSize;
        memset(info, 0, sizeof(*info));
        info->ExtendedHeaderSize = extendedHeaderSize;
        info->PictureNumber = static_cast<LONGLONG>(static_cast<ULONGLONG>(TickCount));
        info->DropCount = static_cast<LONGLONG>(
            static_cast<ULONGLONG>(__atomic_load_n(&Filter->DroppedCount, __ATOMIC_RELAXED)));
    }
    Header->PresentationTime.Time = PresentationTime;
    Header->PresentationTime.Numerator = 1;
    Header->PresentationTime.Denominator = 1;
    Header->Duration = Filter->Member.FrameInterval;
    Header->OptionsFlags = kDeliveredFrameOptions;
}

}  // namespace

NTSTATUS NTAPI FilterProcess(PKSFILTER Filter, PKSPROCESSPIN_INDEXENTRY ProcessPinsIndex) {
    CaptureFilter* filter = static_cast<CaptureFilter*>(Filter->Context);

    // Taken at entry: the tick that attempted this processing raised the count just before.
    const ULONG ticks = __atomic_load_n(&filter->TickCount, __ATOMIC_RELAXED);
    const LONGLONG time =
        static_cast<LONGLONG>(static_cast<ULONGLONG>(ticks)) * filter->Member.FrameInterval;

    if (ProcessPinsIndex == nullptr || ProcessPinsIndex[0].Count == 0) {
        CountDropped(filter);
        return STATUS_PENDING;
    }
    PKSPROCESSPIN pin = ProcessPinsIndex[0].Pins[0];

    // A buffer that cannot hold exactly one frame (or no buffer at all) is completed empty.
    const ULONG expected = ConnectionImageSize(filter->Member);
    if (expected == 0 || pin->BytesAvailable != expected) {
        pin->BytesUsed = 0;
        pin->Terminate = TRUE;
        CountDropped(filter);
        return STATUS_PENDING;
    }

    // Nothing new to deliver: the buffer stays at the leading edge for the next tick.
    if (!DeliverDueFrame(&filter->Member, pin->Data)) {
        CountDropped(filter);
        return STATUS_PENDING;
    }

    pin->BytesUsed = expected;
    pin->Terminate = TRUE;
    if (pin->StreamPointer != nullptr && pin->StreamPointer->StreamHeader != nullptr) {
        StampFrame(pin->StreamPointer->StreamHeader, filter, ticks, time);
    }
    return STATUS_PENDING;
}
