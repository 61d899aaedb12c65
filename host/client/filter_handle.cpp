// Opening filters, reading their pin's ranges, intersecting and creating pins for client programs.
#include "host/client/filter_handle.h"

namespace host::client {

NTSTATUS Filter::Open(ULONG FilterType) {
    return Open(DefaultDevice(), FilterType);
}

NTSTATUS Filter::Open(const Device& On, ULONG FilterType) {
    Close();
    host::ks::Handle Opened = host::ks::kNoHandle;
    NTSTATUS Status = On->OpenFilter(FilterType, &Opened);
    if (NT_SUCCESS(Status)) Adopt(On, Opened);
    return Status;
}

// A filter that is not open answers as the host answers an unknown handle.
const Device& Filter::Route() const {
    return HandleDevice() ? HandleDevice() : InProcessDevice();
}

NTSTATUS Filter::GetDataRanges(ULONG PinId, std::vector<std::vector<uint8_t>>* Ranges) const {
    return Route()->GetPinDataRanges(NativeHandle(), PinId, Ranges);
}

IntersectResult Filter::Intersect(ULONG PinId, const std::vector<uint8_t>& CallerRange,
                                  ULONG DataBufferSize) const {
    return Route()->Intersect(NativeHandle(), PinId, CallerRange, DataBufferSize);
}

NTSTATUS Filter::CreatePin(ULONG PinId, const std::vector<uint8_t>& Format, Pin* NewPin) const {
    host::ks::Handle Created = host::ks::kNoHandle;
    NTSTATUS Status = Route()->CreatePin(NativeHandle(), PinId, Format, &Created);
    if (NT_SUCCESS(Status)) *NewPin = Pin(HandleDevice(), Created);
    return Status;
}

}  // namespace host::client
