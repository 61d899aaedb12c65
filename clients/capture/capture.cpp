// The capture library: a format negotiated from the offered ranges, a running pin, frames read.
#include "clients/capture/capture.h"

#include <cstring>

#include "clients/capture/video_properties.h"
#include "control/feed_interface.h"
#include "platform/ks.h"

namespace clients {
namespace {

// Turns a wanted subtype, size and rate into a running pin and hands out the frames it delivers.
// Open settles the format by matching one offered range and intersecting it twice, then creates,
// sets up and runs the pin. After that the same buffers circulate: ReadFrames and ForEachFrame
// take back what the pin completed and queue it again while Running_ holds. Stop and Close clear
// that flag before they touch the pin, which ends the circulation. Channel and quality are
// properties of the filter handle, so they need no access to the pin.
const GUID& SubtypeGuid(Subtype Kind) {
    return Kind == Subtype::Rgb24 ? KSDATAFORMAT_SUBTYPE_RGB24 : KSDATAFORMAT_SUBTYPE_I420;
}

// The size check comes first because the copy reads a whole KS_DATARANGE_VIDEO, and a range of
// another kind may be shorter. Width and height must match exactly, sign included: a range with
// biHeight -480 does not fit a request for 480.
bool RangeFits(const std::vector<uint8_t>& Bytes, Subtype Kind, LONG Width, LONG Height) {
    if (Bytes.size() < sizeof(KS_DATARANGE_VIDEO)) return false;
    KS_DATARANGE_VIDEO range;
    std::memcpy(&range, Bytes.data(), sizeof(range));
    return IsEqualGUID(range.DataRange.MajorFormat, KSDATAFORMAT_TYPE_VIDEO) &&
           IsEqualGUID(range.DataRange.SubFormat, SubtypeGuid(Kind)) &&
           range.VideoInfoHeader.bmiHeader.biWidth == Width &&
           range.VideoInfoHeader.bmiHeader.biHeight == Height;
}

}  // namespace

const char* StateName(KSSTATE State) {
    switch (State) {
        case KSSTATE_STOP: return "STOP";
        case KSSTATE_ACQUIRE: return "ACQUIRE";
        case KSSTATE_PAUSE: return "PAUSE";
        case KSSTATE_RUN: return "RUN";
    }
    return "?";
}

Capture::~Capture() {
    Close();
}

// Fields not set here keep the defaults of Request: four buffers and a quality of -1, which leaves
// the quality untouched. A rate of 30 gives an interval of 333333.
NTSTATUS Capture::Open(Subtype Kind, LONG Width, LONG Height, ULONG FramesPerSecond, LONG Channel) {
    Request settings;
    settings.Kind = Kind;
    settings.Width = Width;
    settings.Height = Height;
    settings.Interval = IntervalOfRate(FramesPerSecond);
    settings.Channel = Channel;
    return Open(settings);
}

NTSTATUS Capture::Open(const Request& Settings) {
    // Reopening drops the earlier pin and filter first, so a failed Open leaves the capture closed
    // instead of on its old stream.
    Close();
    NTSTATUS status = Filter_.Open(Settings.FilterType);
    if (!NT_SUCCESS(status)) return status;

    std::vector<std::vector<uint8_t>> ranges;
    status = Filter_.GetDataRanges(0, &ranges);
    if (!NT_SUCCESS(status)) {
        Close();
        return status;
    }
    // Points into ranges, which must stay unchanged until the bytes are copied below. The first
    // fitting range wins.
    const std::vector<uint8_t>* offered = nullptr;
    for (const std::vector<uint8_t>& range : ranges) {
        if (RangeFits(range, Settings.Kind, Settings.Width, Settings.Height)) {
            offered = &range;
            break;
        }
    }
    if (offered == nullptr) {
        Close();
        return STATUS_NOT_FOUND;
    }

    // The offered range as the caller's range (so its caps match byte for byte), asking for the
    // frame interval wanted; the intersection returns the format with that interval.
    std::vector<uint8_t> callerRange = *offered;
    KS_DATARANGE_VIDEO range;
    std::memcpy(&range, callerRange.data(), sizeof(range));
    range.VideoInfoHeader.AvgTimePerFrame = Settings.Interval;
    std::memcpy(callerRange.data(), &range, sizeof(range));
    // The first call offers no room and only asks for the size: STATUS_BUFFER_OVERFLOW with a
    // nonzero DataSize is the one good answer. The second call fetches the format into that many
    // bytes.
    const host::client::IntersectResult size = Filter_.Intersect(0, callerRange, 0);
    if (size.Status != STATUS_BUFFER_OVERFLOW || size.DataSize == 0) {
        Close();
        // A success status without the expected overflow is turned into a failure, since the
        // capture has just been closed and the caller must not take it for open.
        return NT_SUCCESS(size.Status) ? STATUS_UNSUCCESSFUL : size.Status;
    }
    const host::client::IntersectResult format = Filter_.Intersect(0, callerRange, size.DataSize);
    if (!NT_SUCCESS(format.Status)) {
        Close();
        return format.Status;
    }
    Format_ = format.Data;
    KS_DATAFORMAT_VIDEOINFOHEADER header;
    // Zeroed first, so a format shorter than the structure leaves the missing fields, biSizeImage
    // among them, at 0.
    std::memset(&header, 0, sizeof(header));
    std::memcpy(&header, Format_.data(), std::min(Format_.size(), sizeof(header)));
    ImageSize_ = header.VideoInfoHeader.bmiHeader.biSizeImage;

    status = Filter_.CreatePin(0, Format_, &Pin_);
    // Each step runs only if the ones before it succeeded, so status keeps the first failure.
    // Channel 0 sends no request, while quality 0 does, as only negative values mean the default.
    // Buffers are sized by ImageSize_, so the format must be read before they are queued.
    if (NT_SUCCESS(status) && Settings.Channel != 0) status = SwitchChannel(Settings.Channel);
    if (NT_SUCCESS(status) && Settings.Quality >= 0) status = SetQuality(Settings.Quality);
    if (NT_SUCCESS(status)) status = Pin_.SetState(KSSTATE_RUN);
    if (NT_SUCCESS(status)) status = Pin_.QueueBuffers(ImageSize_, Settings.Buffers);
    if (!NT_SUCCESS(status)) {
        Close();
        return status;
    }
    Running_ = true;
    return STATUS_SUCCESS;
}

std::vector<CapturedFrame> Capture::ReadFrames() {
    std::vector<CapturedFrame> frames;
    if (!Pin_.IsOpen()) return frames;
    for (host::client::Frame& frame : Pin_.ReadFrames()) {
        // Each buffer that came back goes round again while the pin runs.
        if (Running_ && !frame.Cancelled) Pin_.QueueBuffer(ImageSize_);
        // Skipping comes after the requeue on purpose. If empty buffers were dropped before it,
        // four empty ticks would use up the default four buffers and the stream would stall.
        if (frame.Cancelled || frame.DataUsed() == 0) continue;
        CapturedFrame captured;
        captured.PresentationTime = frame.PresentationTime();
        captured.Duration = frame.Duration();
        captured.OptionsFlags = frame.OptionsFlags();
        // Without frame info both counters read 0, which can't be told from a real count of 0.
        captured.PictureNumber = frame.HasFrameInfo ? frame.PictureNumber() : 0;
        captured.DropCount = frame.HasFrameInfo ? frame.DropCount() : 0;
        captured.Bytes = std::move(frame.Bytes);
        frames.push_back(std::move(captured));
    }
    return frames;
}

// The buffer goes back to the pin only after Sink returns, because the view points into it; a Sink
// that needs the bytes later must copy them. Empty buffers are requeued but not counted.
size_t Capture::ForEachFrame(const std::function<void(const host::client::FrameView&)>& Sink) {
    size_t seen = 0;
    host::client::FrameView view;
    while (Pin_.IsOpen() && Pin_.NextFrame(&view)) {
        if (!view.Cancelled && view.DataUsed > 0) {
            Sink(view);
            ++seen;
        }
        // Each buffer that came back goes round again while the pin runs.
        if (Running_ && !view.Cancelled) {
            Pin_.Requeue(view);
        } else {
            Pin_.Release(view);
        }
    }
    return seen;
}

// Returns false at once when no pin is open, so a loop that polls with it gets no delay from the
// timeout in that case.
bool Capture::WaitForBuffers(size_t Count, std::chrono::milliseconds Timeout) const {
    return Pin_.IsOpen() && Pin_.WaitForFrames(Count, Timeout);
}

NTSTATUS Capture::SwitchChannel(LONG Channel) const {
    std::vector<uint8_t> data(sizeof(Channel));
    std::memcpy(data.data(), &Channel, sizeof(Channel));
    return Filter_.SetProperty(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_CHANNEL, data).Status;
}

// *Channel is written whatever the status, so check the status before using it.
NTSTATUS Capture::GetChannel(LONG* Channel) const {
    std::vector<uint8_t> data(sizeof(LONG), 0);
    const NTSTATUS status =
        Filter_.GetProperty(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_CHANNEL, data).Status;
    std::memcpy(Channel, data.data(), sizeof(LONG));
    return status;
}

NTSTATUS Capture::SetQuality(LONG Value) const {
    // The qualifier is needed: inside the class the plain name finds the member, which takes no
    // filter.
    return clients::SetQuality(Filter_, Value);
}

NTSTATUS Capture::Stop() {
    // Cleared before the state change, so buffers read back afterwards are released and not queued
    // on a stopped pin. The pin stays open until Close.
    Running_ = false;
    if (!Pin_.IsOpen()) return STATUS_SUCCESS;
    return Pin_.SetState(KSSTATE_STOP);
}

NTSTATUS Capture::Close() {
    Running_ = false;
    // Closing steps a running pin down to STOP first; the filter goes after its pin.
    const NTSTATUS pinStatus = Pin_.Close();
    const NTSTATUS filterStatus = Filter_.Close();
    Format_.clear();
    ImageSize_ = 0;
    // Both handles are closed even when the pin's close fails; the pin's failure is then the one
    // reported.
    return NT_SUCCESS(pinStatus) ? filterStatus : pinStatus;
}

}  // namespace clients
