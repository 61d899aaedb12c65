// The standard video properties of a filter, as a capture program reads and sets them: dropped
// frames and compression quality.
#pragma once

#include "host/client/filter_handle.h"

namespace clients {

// The answer of KSPROPERTY_DROPPEDFRAMES_CURRENT, with the request's status and the bytes it
// returned. The counts are 0 when the request failed.
struct DroppedFrames {
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG Information = 0;
    LONGLONG PictureNumber = 0;  // frames captured plus frames dropped: the clock's ticks
    LONGLONG DropCount = 0;      // of those, the ones that delivered nothing
    ULONG AverageFrameSize = 0;  // the connection's image size, 0 before a pin
};

// Gets the dropped-frames counts from the filter or its pin, both answer it (the request is
// the whole structure, as the property item's MinProperty asks).
DroppedFrames ReadDroppedFrames(const host::client::KsObject& Object,
                                const host::client::RequestOptions& Options = {});

// Sets and gets KSPROPERTY_VIDEOCOMPRESSION_QUALITY (0..10000; the filter keeps one of four
// levels, and the status word reports the highest level of a slot's consumers). The status of
// the request is returned. A get sends *Value as the request's value and writes the value read
// back into it, so a sentinel shows an answer that left the value alone.
NTSTATUS SetQuality(const host::client::Filter& Filter, LONG Value,
                    const host::client::RequestOptions& Options = {});
NTSTATUS GetQuality(const host::client::Filter& Filter, LONG* Value,
                    const host::client::RequestOptions& Options = {});

}  // namespace clients
