// Opening filters, reading their pin's ranges, intersecting and creating pins for client programs.
#include "host/client/filter_handle.h"

namespace host::client {

NTSTATUS Filter::Open(ULONG FilterType) {
    Close();
    host::ks::Handle Opened = host::ks::kNoHandle;
    NTSTATUS Status = host::ks::OpenFilter(FilterType, &Opened);
    if (NT_SUCCESS(Status)) Adopt(Opened);
    return Status;
}

NTSTATUS Filter::GetDataRanges(ULONG PinId, std::vector<std::vector<uint8_t>>* Ranges) const {
    return host::ks::GetPinDataRanges(NativeHandle(), PinId, Ranges);
}

IntersectResult Filter::Intersect(ULONG PinId, const std::vector<uint8_t>& CallerRange,
                                  ULONG DataBufferSize) const {
    return host::ks::Intersect(NativeHandle(), PinId, CallerRange.data(), CallerRange.size(),
                               DataBufferSize);
}

NTSTATUS Filter::CreatePin(ULONG PinId, const std::vector<uint8_t>& Format, Pin* NewPin) const {
    host::ks::Handle Created = host::ks::kNoHandle;
    NTSTATUS Status =
        host::ks::CreatePin(NativeHandle(), PinId, Format.data(), Format.size(), &Created);
    if (NT_SUCCESS(Status)) *NewPin = Pin(Created);
    return Status;
}

}  // namespace host::client
