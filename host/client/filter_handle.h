// A filter instance as a capture program or a feeder holds it: ranges, intersection, pin creation.
#pragma once

#include <cstdint>
#include <vector>

#include "host/client/ks_object.h"
#include "host/client/pin_handle.h"

namespace host::client {

using host::ks::IntersectResult;

class Filter : public KsObject {
public:
    Filter() = default;

    // Opens a filter of the default device (closing one held before).
    NTSTATUS Open(ULONG FilterType = 0);
    // Opens a filter of On.
    NTSTATUS Open(const Device& On, ULONG FilterType = 0);

    // The ranges pin type PinId offers now, as bytes, in order.
    NTSTATUS GetDataRanges(ULONG PinId, std::vector<std::vector<uint8_t>>* Ranges) const;
    IntersectResult Intersect(ULONG PinId, const std::vector<uint8_t>& CallerRange,
                              ULONG DataBufferSize) const;
    // Creates a pin of type PinId with Format as its connection format; *NewPin holds it.
    NTSTATUS CreatePin(ULONG PinId, const std::vector<uint8_t>& Format, Pin* NewPin) const;

private:
    const Device& Route() const;
};

}  // namespace host::client
