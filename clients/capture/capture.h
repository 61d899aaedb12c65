// A capture program's side: negotiate a format by subtype, size and rate, run, and read frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "host/client/filter_handle.h"
#include "host/client/pin_handle.h"

namespace clients {

enum class Subtype { Rgb24, I420 };

// The frame interval of a rate, in 100-ns units, rounded down: 30 frames/s -> 333333.
constexpr LONGLONG IntervalOfRate(ULONG FramesPerSecond) {
    return FramesPerSecond == 0 ? 0 : 10000000LL / FramesPerSecond;
}

// A pin state's name without its prefix: "STOP", "ACQUIRE", "PAUSE" or "RUN"; "?" for another
// value.
const char* StateName(KSSTATE State);

// One delivered frame: the image and its stamps.
struct CapturedFrame {
    std::vector<uint8_t> Bytes;  // DataUsed bytes: the whole image
    LONGLONG PresentationTime = 0;
    LONGLONG Duration = 0;
    ULONG OptionsFlags = 0;
    LONGLONG PictureNumber = 0;
    LONGLONG DropCount = 0;
};

class Capture {
public:
    struct Request {
        Subtype Kind = Subtype::Rgb24;
        LONG Width = 0;
        LONG Height = 0;
        LONGLONG Interval = IntervalOfRate(30);  // AvgTimePerFrame asked for
        LONG Channel = 0;
        size_t Buffers = 4;  // kept queued on the pin
        ULONG FilterType = 0;
        // The compression quality (0..10000) set before the pin runs; below 0: the default.
        LONG Quality = -1;
    };

    Capture() = default;
    ~Capture();  // Close()
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Opens a filter, takes the offered range of the subtype and size, intersects it (its bytes
    // as the caller's range, with the asked frame interval), creates the pin with the result,
    // selects the channel and the quality, runs the pin and queues the buffers.
    //   STATUS_NOT_FOUND: no offered range of that subtype and size;
    //   otherwise the first failing status of the steps (the capture is then closed).
    NTSTATUS Open(const Request& Settings);
    NTSTATUS Open(Subtype Kind, LONG Width, LONG Height, ULONG FramesPerSecond, LONG Channel = 0);

    // The frames delivered since the last read, oldest first. Buffers the pin completed empty
    // (a tick without a frame for them) and cancelled ones are not frames; every buffer taken
    // back is queued again while the pin runs.
    std::vector<CapturedFrame> ReadFrames();
    // The same without a copy: Sink sees each delivered frame's bytes in the pin's own buffer,
    // valid during the call, and the buffer is queued again after it. Returns the frames seen.
    size_t ForEachFrame(const std::function<void(const host::client::FrameView&)>& Sink);
    // Waits in real time until Count buffers have come back (frames or not).
    bool WaitForBuffers(size_t Count, std::chrono::milliseconds Timeout) const;

    // Moves the pin to another channel (a slot number 0..3), running or not.
    NTSTATUS SwitchChannel(LONG Channel) const;
    // The channel the filter reads from.
    NTSTATUS GetChannel(LONG* Channel) const;
    // The compression quality property (0..10000); the status word reports the highest level.
    NTSTATUS SetQuality(LONG Value) const;

    // Steps the pin down to STOP (its queued buffers come back cancelled), then closes pin and
    // filter.
    NTSTATUS Stop();
    NTSTATUS Close();

    bool IsOpen() const { return Pin_.IsOpen(); }
    // The negotiated format (KS_DATAFORMAT_VIDEOINFOHEADER bytes) and its image size.
    const std::vector<uint8_t>& Format() const { return Format_; }
    ULONG ImageSize() const { return ImageSize_; }
    const host::client::Filter& FilterHandle() const { return Filter_; }
    host::client::Pin& PinHandle() { return Pin_; }

private:
    host::client::Filter Filter_;
    host::client::Pin Pin_;
    std::vector<uint8_t> Format_;
    ULONG ImageSize_ = 0;
    bool Running_ = false;
};

}  // namespace clients
