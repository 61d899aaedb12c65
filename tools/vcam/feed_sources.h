// What a feeder pushes: a moving test pattern, a still picture file, or raw BGR frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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
    // Pictures handed out so far.
    virtual uint64_t Count() const = 0;
    // "pattern", "image:photo.png", "raw:-:640x480".
    virtual std::string Describe() const = 0;
};

// Opens the source of Spec. A picture file is read now and a raw file opened, so that an
// unreadable one is an InputError before anything runs; each is noted in Ledger as an input.
// Label is drawn into the pattern.
std::unique_ptr<FeedSource> MakeFeedSource(const FeedSpec& Spec, const std::string& Label,
                                           FileLedger& Ledger);

// Frame as the feeder library reads it; Still as the source's Still().
clients::Rgb24View PictureView(const Picture& Frame, bool Still);

// The test pattern alone: colour bars, a bar that sweeps across once every 60 frames, and
// Label and the frame number Frame drawn in the top-left corner.
void DrawPattern(Picture& Frame, int Width, int Height, uint64_t FrameNumber,
                 const std::string& Label);

}  // namespace vcam
