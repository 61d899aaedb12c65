// Dropped frames and compression quality through a filter handle.
#include "clients/capture/video_properties.h"

#include <cstring>

#include "platform/ks.h"

namespace clients {
namespace {

template <typename T>
std::vector<uint8_t> BytesOf(const T& Value) {
    std::vector<uint8_t> bytes(sizeof(Value));
    std::memcpy(bytes.data(), &Value, sizeof(Value));
    return bytes;
}

// A request that is the whole structure S, as the property items' MinProperty asks: its
// KSPROPERTY names Set, Id and Flags, and the rest is zero.
template <typename S>
S WholeRequest(const GUID& Set, ULONG Id, ULONG Flags) {
    S request;
    std::memset(&request, 0, sizeof(request));
    request.Property.Set = Set;
    request.Property.Id = Id;
    request.Property.Flags = Flags;
    return request;
}

// One quality request of Flags; the data is the request again. *Value goes out and comes back.
NTSTATUS QualityRequest(const host::client::Filter& Filter, ULONG Flags, LONG* Value,
                        const host::client::RequestOptions& Options) {
    auto request = WholeRequest<KSPROPERTY_VIDEOCOMPRESSION_S>(
        PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, Flags);
    request.Value = *Value;
    const std::vector<uint8_t> bytes = BytesOf(request);
    std::vector<uint8_t> data = bytes;
    const NTSTATUS status = Filter.RawProperty(bytes, data, Options).Status;
    std::memcpy(&request, data.data(), sizeof(request));
    *Value = request.Value;
    return status;
}

}  // namespace

DroppedFrames ReadDroppedFrames(const host::client::KsObject& Object,
                                const host::client::RequestOptions& Options) {
    auto request = WholeRequest<KSPROPERTY_DROPPEDFRAMES_CURRENT_S>(
        PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, KSPROPERTY_TYPE_GET);
    const std::vector<uint8_t> bytes = BytesOf(request);
    std::vector<uint8_t> data(sizeof(request), 0);
    const host::client::RequestResult result = Object.RawProperty(bytes, data, Options);

    DroppedFrames answer;
    answer.Status = result.Status;
    answer.Information = static_cast<ULONG>(result.Information);
    if (NT_SUCCESS(result.Status)) {
        std::memcpy(&request, data.data(), sizeof(request));
        answer.PictureNumber = request.PictureNumber;
        answer.DropCount = request.DropCount;
        answer.AverageFrameSize = request.AverageFrameSize;
    }
    return answer;
}

NTSTATUS SetQuality(const host::client::Filter& Filter, LONG Value,
                    const host::client::RequestOptions& Options) {
    return QualityRequest(Filter, KSPROPERTY_TYPE_SET, &Value, Options);
}

NTSTATUS GetQuality(const host::client::Filter& Filter, LONG* Value,
                    const host::client::RequestOptions& Options) {
    return QualityRequest(Filter, KSPROPERTY_TYPE_GET, Value, Options);
}

}  // namespace clients
