// Where a consumer's frames go: YUV4MPEG2, raw frames, or BMP/PNG pictures (the last or each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/vcam/file_ledger.h"
#include "tools/vcam/output_files.h"
#include "tools/vcam/run_options.h"

namespace vcam {

// The format a consumer's pin was created with.
struct NegotiatedFormat {
    CaptureKind Kind = CaptureKind::Rgb24;
    int Width = 0;
    int Height = 0;
    int64_t Interval = 0;           // 100-ns units per frame
    std::optional<FrameRate> Rate;  // the rate asked for, if one was
};

// "F30:1" for a nominal rate (an interval of floor(10^7 / n) for a whole n), else the reduced
// fraction 10^7 / Interval, as YUV4MPEG2 writes it.
std::string Y4mRate(int64_t Interval);
// The rate of a stream negotiated as Format: the exact rate asked for when the device took its
// interval ("F30000:1001" for @29.97), else Y4mRate(Format.Interval).
std::string Y4mRate(const NegotiatedFormat& Format);

// The ticks of a consumer's frame clock that delivered nothing, from the picture numbers its
// frames carry: the device numbers every tick from 1, delivered or dropped, so a frame numbered
// 7 after one numbered 4 means two ticks gave nothing.
struct TickGaps {
    int64_t Last = 0;    // the picture number of the last frame
    uint64_t Empty = 0;  // ticks that delivered nothing so far
    // Notes a frame numbered Picture (0: not numbered); returns the ticks before it that
    // delivered nothing.
    uint64_t Frame(int64_t Picture) {
        if (Picture <= Last) return 0;
        const auto Gap = static_cast<uint64_t>(Picture - Last - 1);
        Last = Picture;
        Empty += Gap;
        return Gap;
    }
    // Notes the clock's tick count at the end; returns the ticks after the last frame.
    uint64_t End(int64_t Ticks) {
        if (Ticks <= Last) return 0;
        const auto Gap = static_cast<uint64_t>(Ticks - Last);
        Last = Ticks;
        Empty += Gap;
        return Gap;
    }
};

class CaptureSink {
public:
    virtual ~CaptureSink() = default;

    // Writes the stream header where the format has one. Throws RunError.
    virtual OutputFile::Written Begin(const NegotiatedFormat& Format) = 0;
    // One delivered frame as the device laid it out (RGB24 bottom-up BGR, or I420 planes).
    // Returns ReaderGone when the reader of a pipe has gone away and CutShort when a stop signal
    // ended a write to a pipe that took no more; the sink writes nothing after either. Throws
    // RunError when a file cannot be written.
    virtual OutputFile::Written Write(const uint8_t* Data, size_t Size) = 0;
    // Writes what is held back (the last frame of a single-picture capture) and closes. Throws
    // RunError; called once, also after a failed Begin or Write.
    virtual void Finish() = 0;
    // Files written so far (for a stream: 1 once begun).
    virtual uint64_t FilesWritten() const = 0;
    // Frames written whole so far: a stream's frames, a picture's files (a last-frame picture
    // counts once it is written at Finish).
    virtual uint64_t FramesWritten() const = 0;
};

// Prepares the sink of Spec: creates missing parent folders (noted in Created) and opens stream
// files, so that an unwritable place is reported before anything runs (InputError). Every file
// the sink writes is claimed in Ledger first: an input, another capture's file, standard output
// or error is refused, at setup where the name is known then (InputError), else when the file
// is written (RunError). Ledger must outlive the sink.
std::unique_ptr<CaptureSink> MakeCaptureSink(const CaptureSpec& Spec, FileLedger& Ledger,
                                             CreatedFiles* Created);

}  // namespace vcam
