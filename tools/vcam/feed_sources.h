// What a feeder pushes: a moving test pattern, a still picture file, raw BGR frames, a y4m
// stream or a video file; pictures of another shape fitted to each pushed size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clients/feeder/frame_scaler.h"
#include "tools/vcam/file_ledger.h"
#include "tools/vcam/image_files.h"
#include "tools/vcam/run_options.h"

namespace vcam {

class FeedSource {
public:
    virtual ~FeedSource() = default;

    // The next picture, top-down BGR, valid until the next call; nullptr when the input has
    // ended on a frame boundary. Width x Height is the largest size the feeder's consumers
    // watch: the pattern draws at that size, the other sources keep their own.
    // Throws RunError when the input cannot be read or ends inside a frame.
    virtual const Picture* Next(int Width, int Height) = 0;
    // The picture Next gave last, drawn at another size, valid until the next call of either;
    // nullptr when the source has only the one picture (the feeder scales it then).
    virtual const Picture* At(int Width, int Height) {
        (void)Width;
        (void)Height;
        return nullptr;
    }
    // Whether every picture is the same one (a picture file): scaled once per size, then reused.
    virtual bool Still() const { return false; }
    // Whether Next would answer at once; a source read ahead from a pipe may not be yet.
    virtual bool Ready() const { return true; }
    // Waits at most Timeout for Ready(); returns it.
    virtual bool WaitReady(std::chrono::milliseconds Timeout) {
        (void)Timeout;
        return true;
    }
    // The time of the picture Next gave last, in 100-ns units from the input's first picture;
    // empty for an input without a clock of its own.
    virtual std::optional<int64_t> Timestamp() const { return std::nullopt; }
    // Starts the input again at its first picture; false when it cannot.
    virtual bool Rewind() { return false; }
    // Pictures handed out (or read from the input) so far.
    virtual uint64_t Count() const = 0;
    // "pattern", "image:photo.png", "raw:-:640x480".
    virtual std::string Describe() const = 0;
};

// The clock a source with a rate of its own (a video, y4m, raw with fps=) is paced by: 100-ns
// units, the run's clock (virtual or real).
using FeedClock = std::function<int64_t()>;

// Opens the source of Spec. A picture file is read now, a raw file opened, a y4m stream's
// header and a video file's container read, so that an unreadable one is an InputError before
// anything runs; each is noted in Ledger as an input. Label is drawn into the pattern. A source
// with a rate of its own hands out, at each Next, the picture due at Clock's time since its
// first (repeating or skipping pictures when the pushes come at another rate); at its end
// (after the last picture's time) Next gives nullptr, or, with ,loop, the first picture again.
std::unique_ptr<FeedSource> MakeFeedSource(const FeedSpec& Spec, const std::string& Label,
                                           FileLedger& Ledger, const FeedClock& Clock);

// Whether Spec's input ends (raw, y4m, or a video without ,loop).
bool EndsByItself(const FeedSpec& Spec);

// Frame as the feeder library reads it; Still as the source's Still().
clients::Rgb24View PictureView(const Picture& Frame, bool Still);

// The test pattern alone: colour bars, a bar that sweeps across once every 60 frames, and
// Label and the frame number Frame drawn in the top-left corner.
void DrawPattern(Picture& Frame, int Width, int Height, uint64_t FrameNumber,
                 const std::string& Label);

}  // namespace vcam
