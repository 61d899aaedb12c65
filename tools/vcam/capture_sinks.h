// Where a consumer's frames go: YUV4MPEG2, raw frames, or BMP/PNG pictures (the last or each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/vcam/run_options.h"

namespace vcam {

// The format a consumer's pin was created with.
struct NegotiatedFormat {
    CaptureKind Kind = CaptureKind::Rgb24;
    int Width = 0;
    int Height = 0;
    int64_t Interval = 0;  // 100-ns units per frame
};

// "F30:1" for a nominal rate (an interval of floor(10^7 / n) for a whole n), else the reduced
// fraction 10^7 / Interval, as YUV4MPEG2 writes it.
std::string Y4mRate(int64_t Interval);

class CaptureSink {
public:
    virtual ~CaptureSink() = default;

    // Writes the stream header where the format has one. Throws RunError.
    virtual void Begin(const NegotiatedFormat& Format) = 0;
    // One delivered frame as the device laid it out (RGB24 bottom-up BGR, or I420 planes).
    // Returns false when the reader of standard output has gone away; throws RunError when a
    // file cannot be written.
    virtual bool Write(const uint8_t* Data, size_t Size) = 0;
    // Writes what is held back (the last frame of a single-picture capture) and closes.
    virtual void Finish() = 0;
    // Files written so far (for a stream: 1 once begun).
    virtual uint64_t FilesWritten() const = 0;
};

// Prepares the sink of Spec: creates missing parent folders and opens stream files, so that an
// unwritable place is reported before anything runs (InputError).
std::unique_ptr<CaptureSink> MakeCaptureSink(const CaptureSpec& Spec);

}  // namespace vcam
