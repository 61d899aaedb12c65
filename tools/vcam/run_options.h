// What `vcam run` is asked to do: the --feed and --capture options and the run's limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vcam {

enum class SourceKind { Pattern, None, Image, Raw, Video, Y4m };

// How a picture of another shape fills a frame: stretched to it, whole with black bars
// (letterbox), or covering it with the overflow cut off (crop).
enum class FitMode { Stretch, Letterbox, Crop };

// A frame rate as the exact fraction Numerator / Denominator frames per second, reduced.
struct FrameRate {
    int64_t Numerator = 0;
    int64_t Denominator = 1;
    // The frame interval asked of the device, in 100-ns units: for a whole rate 10^7 / N rounded
    // down, as the device lists its own rates (@15 is 666666); for a fraction the nearest.
    int64_t Interval() const;
    // "30", "7.5", "30000/1001" (as YUV4MPEG2 and the summary show it).
    std::string Text() const;
};

// "30", "7.5", "29.97" or "30000/1001": whole numbers, decimals and fractions. A decimal with two
// or more decimals that is a whole rate times 1000/1001 rounded to the decimals written
// (23.976, 29.97, 59.94) is that exact fraction, as video rates are; any other decimal is
// exact as written (7.5 is 15/2). nullopt for anything else, or a rate outside 0.01..1000.
std::optional<FrameRate> ParseFrameRate(std::string_view Text);

// --feed SOURCE[,name=TEXT][,slot=N][,fit=MODE][,fps=RATE][,loop]
struct FeedSpec {
    std::string Text;  // as given, for messages
    SourceKind Kind = SourceKind::Pattern;
    std::string Path;  // image:, video:, y4m:, raw:FILE ("-" is standard input for y4m and raw)
    int RawWidth = 0;  // raw frames' size
    int RawHeight = 0;
    std::optional<FrameRate> Fps;      // raw frames' own rate; empty: one per push
    FitMode Fit = FitMode::Letterbox;  // for every source but the pattern
    bool Loop = false;                 // video: start again at the end
    std::string Name;                  // published for the slot; empty: none
    std::optional<int> Slot;           // 0..3; empty: the first free slot
};

enum class CaptureKind { Rgb24, I420 };

enum class SinkKind { Y4m, Raw, Bmp, Png };

// --capture KIND:WxH[@FPS][,ch=N]=PATH
struct CaptureSpec {
    std::string Text;
    CaptureKind Kind = CaptureKind::Rgb24;
    int Width = 0;
    int Height = 0;
    std::optional<FrameRate> Fps;  // empty: the fastest rate the size offers
    int Channel = 0;
    std::string Path;
    SinkKind Sink = SinkKind::Raw;
    bool ToStdout = false;    // PATH "-": y4m (I420) or raw frames (RGB24) on standard output
    bool EveryFrame = false;  // a %d in a .bmp or .png name: one file per frame
    // -y: an existing file is replaced, and an earlier run's frames of a %d name removed;
    // without it an existing output refuses the run.
    bool Overwrite = false;
    // --fill: the last frame written again for each tick of the rate that delivered nothing,
    // so that the recording keeps the run's duration.
    bool Fill = false;
};

// Both throw InputError with a one-line reason that quotes the option.
FeedSpec ParseFeedSpec(std::string_view Text);
CaptureSpec ParseCaptureSpec(std::string_view Text);

// "rgb24" / "i420", and "RGB24 640x480" for tables.
std::string_view KindName(CaptureKind Kind);
std::string DescribeKindAndSize(CaptureKind Kind, int Width, int Height);

// The file name of frame Index of a capture whose name holds %d or %0Nd.
std::string FrameFileName(const std::string& Pattern, uint64_t Index);
// Whether Leaf is the file name of some frame of Pattern's last component, exactly as
// FrameFileName writes it ("f-7.bmp" of "f-%d.bmp"; not "f-07.bmp", "f-x.bmp" nor "f-7.bmp~").
bool IsFrameFileName(const std::string& Pattern, const std::string& Leaf);

struct RunOptions {
    std::vector<FeedSpec> Feeds;
    std::vector<CaptureSpec> Captures;
    std::optional<int64_t> Duration;  // 100-ns units
    std::optional<uint64_t> Frames;   // per consumer
    bool VirtualTime = false;
    bool Json = false;
    std::string RegistryFile;
    std::vector<std::pair<char, std::string>> Drives;
    bool Quiet = false;   // no live table, only the summary
    bool Status = false;  // the live table even while standard output feeds a pipe
    // Fill each queued buffer with the unwritten-byte pattern before the driver sees it.
    bool FillBuffers = false;
    bool Overwrite = false;  // -y: replace existing outputs (see CaptureSpec::Overwrite)
    bool Fill = false;       // --fill (see CaptureSpec::Fill)
    // Each capture writes from the first frame a feeder pushed to its channel, not the idle
    // picture before it.
    bool WaitFeed = false;
};

// The demo that runs with no --feed and no --capture: one pattern feeder, RGB24 640x480@30 as
// a PNG per frame and I420 320x240@15 as YUV4MPEG2, in OutputFolder. The demo replaces its own
// files of an earlier run.
void AddDemo(RunOptions& Options, const std::string& OutputFolder);

}  // namespace vcam
