// `vcam capture`: one consumer in its own process, reading the served device's frames in place
// and writing them to a file or standard output.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "clients/capture/capture.h"
#include "clients/capture/video_properties.h"
#include "tools/vcam/capture_sinks.h"
#include "tools/vcam/device_settings.h"
#include "tools/vcam/offered_formats.h"
#include "tools/vcam/run_options.h"
#include "tools/vcam/service_commands.h"
#include "tools/vcam/status_names.h"
#include "tools/vcam/status_view.h"
#include "tools/vcam/stop_signals.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

using Clock = std::chrono::steady_clock;

// The interval to ask for: the rate given, checked against what the size offers, or its fastest.
int64_t ChooseInterval(const CaptureSpec& Spec, const std::string& Named) {
    host::client::Filter Probe;
    const NTSTATUS Status = Probe.Open();
    if (!NT_SUCCESS(Status))
        throw RunError(Named + ": cannot open a filter: " + StatusName(Status));
    const std::vector<OfferedFormat> Offered = ReadOfferedFormats(Probe);
    for (const OfferedFormat& F : Offered) {
        if (!F.Known || F.Kind != Spec.Kind || F.Width != Spec.Width || F.Height != Spec.Height)
            continue;
        // Intervals count 100 ns units, so the smallest one is the highest rate: 333333 is about
        // 30 frames a second.
        if (!Spec.Fps) return F.MinInterval;
        CheckOfferedRate(F, *Spec.Fps, Named);
        return Spec.Fps->Interval();
    }
    throw InputError(Named + ": the device does not offer " +
                     DescribeKindAndSize(Spec.Kind, Spec.Width, Spec.Height) + "; it offers " +
                     ListOffered(Offered) + OfferHint(Spec, "vcam serve"));
}

}  // namespace

int RunCaptureCommand(const std::string& SpecText, const ClientOptions& Options) {
    CaptureSpec Spec = ParseCaptureSpec(SpecText);
    Spec.Overwrite = Options.Overwrite;
    const std::string Named = "vcam capture " + Spec.Text;
    host::client::Device Device = ConnectService(Options.Connect);

    clients::Capture::Request Request;
    Request.Kind =
        Spec.Kind == CaptureKind::Rgb24 ? clients::Subtype::Rgb24 : clients::Subtype::I420;
    Request.Width = Spec.Width;
    Request.Height = Spec.Height;
    Request.Channel = Spec.Channel;
    Request.Interval = ChooseInterval(Spec, Named);
    StopSignals Signals;
    FileLedger Ledger;
    Ledger.NoteStandardStreams();
    CreatedFiles Made;
    // The sink comes before the consumer: an output it refuses, such as an existing picture
    // without -y, ends the command before the capture starts.
    const std::unique_ptr<CaptureSink> Sink = MakeCaptureSink(Spec, Ledger, &Made);

    clients::Capture Capture;
    const NTSTATUS Status = Capture.Open(Request);
    if (!NT_SUCCESS(Status))
        throw RunError(Named + ": the consumer did not start: " + StatusName(Status));
    Made.Keep();
    KS_DATAFORMAT_VIDEOINFOHEADER Format;
    // The format block may be shorter than the structure or longer. Fields it does not reach stay
    // 0, and an interval of 0 becomes the rate F0:0 in a y4m header.
    std::memset(&Format, 0, sizeof(Format));
    std::memcpy(&Format, Capture.Format().data(),
                std::min(Capture.Format().size(), sizeof(Format)));
    NegotiatedFormat Negotiated;
    Negotiated.Kind = Spec.Kind;
    Negotiated.Width = Format.VideoInfoHeader.bmiHeader.biWidth;
    Negotiated.Height = Format.VideoInfoHeader.bmiHeader.biHeight;
    Negotiated.Interval = Format.VideoInfoHeader.AvgTimePerFrame;
    // The requested rate goes along because the interval is rounded: 333667 alone would be written
    // as F10000000:333667, while a Rate of 30000/1001 with that same interval gives F30000:1001.
    Negotiated.Rate = Spec.Fps;
    // If the output does not take the header, the loop below is not entered and the command goes
    // on to its closing steps.
    bool OutputClosed = Sink->Begin(Negotiated) != OutputFile::Written::All;
    const Clock::time_point Start = Clock::now();
    // Duration counts 100 ns units: 5 seconds are 50000000, or 5000000 microseconds.
    const Clock::time_point End = Options.Duration
                                      ? Start + std::chrono::microseconds(*Options.Duration / 10)
                                      : Clock::time_point::max();
    uint64_t Delivered = 0, Written = 0;
    TickGaps Ticks;
    std::vector<uint8_t> Last;  // with --fill: the last frame, written again for a gap
    // Writes Data, unless the output has ended or has its --frames.
    auto WriteOne = [&](const uint8_t* Data, size_t Size) {
        // Fill copies count towards --frames as well. With a limit of 10, 8 written and a gap of
        // 5, two copies go out; the other three and the new frame are dropped.
        if (OutputClosed || (Options.Frames && Written >= *Options.Frames)) return;
        if (Sink->Write(Data, Size) == OutputFile::Written::All) {
            ++Written;
        } else {
            OutputClosed = true;
        }
    };
    bool ServerGone = false;
    const bool Progress =
        LiveStatusWanted(Options.Quiet, Options.Status) && ::isatty(STDERR_FILENO) == 1;
    Clock::time_point NextProgress = Start;
    while (!StopRequested() && Clock::now() < End && !OutputClosed &&
           !(Options.Frames && Written >= *Options.Frames)) {
        // The time limit brings the loop back to its checks for a stop signal, the end time and a
        // lost server when no frame comes.
        Capture.WaitForBuffers(1, std::chrono::milliseconds(100));
        Capture.ForEachFrame([&](const host::client::FrameView& Frame) {
            ++Delivered;
            // With --fill the ticks that gave nothing get the frame before (before the first
            // frame, this one), as in vcam run.
            const uint64_t Gap = Ticks.Frame(Frame.PictureNumber());
            // The copies go out before the new frame to keep the stream in time order: a later gap
            // of 2 writes Last, Last, Frame.
            for (uint64_t Copy = 0; Options.Fill && Copy < Gap; ++Copy) {
                if (Last.empty()) {
                    WriteOne(Frame.Bytes, Frame.DataUsed);
                } else {
                    WriteOne(Last.data(), Last.size());
                }
            }
            WriteOne(Frame.Bytes, Frame.DataUsed);
            // Set only after the gap was filled, which needs the earlier frame. It is a copy
            // because Frame is a view of a buffer read in place.
            if (Options.Fill) Last.assign(Frame.Bytes, Frame.Bytes + Frame.DataUsed);
        });
        // Checked after the frames at hand went to the sink, so they are kept when the server is
        // lost.
        if (!ServiceConnected(Device)) {
            ServerGone = true;
            break;
        }
        if (Progress && Clock::now() >= NextProgress) {
            std::fprintf(stderr, "\r\x1b[2Kvcam capture: %llu frames",
                         static_cast<unsigned long long>(Delivered));
            std::fflush(stderr);
            NextProgress = Clock::now() + std::chrono::seconds(1);
        }
    }
    if (!ServerGone && !(Options.Frames && Written >= *Options.Frames)) {
        // The ticks after the last frame, up to the duration, gave nothing too.
        int64_t Count = clients::ReadDroppedFrames(Capture.FilterHandle()).PictureNumber;
        // The counter may have run past the duration: at an interval of 333333, 2 seconds hold
        // 20000000 / 333333 = 60 ticks, so 63 becomes 60. An interval of 0 must not reach the
        // division.
        if (Options.Duration && Negotiated.Interval > 0)
            Count = std::min<int64_t>(Count, *Options.Duration / Negotiated.Interval);
        const uint64_t Gap = Ticks.End(Count);
        for (uint64_t Copy = 0; Options.Fill && !Last.empty() && Copy < Gap; ++Copy)
            WriteOne(Last.data(), Last.size());
    }
    Capture.Stop();
    Sink->Finish();
    // Read only after Finish, since a sink for a single picture saves it there. It replaces the
    // count of accepted frames: 100 frames into one BMP report 1 written.
    Written = Sink->FramesWritten();
    Capture.Close();
    if (Progress) std::fprintf(stderr, "\n");
    // Thrown only after Finish, so the sink has completed its output before the command fails.
    if (ServerGone)
        throw RunError(Named + ": the server went away after " + std::to_string(Written) +
                       " frames (all of them kept)");
    if (!Options.Quiet)
        std::fprintf(
            stderr, "vcam capture: %llu frames delivered, %llu written, %llu empty ticks%s\n",
            static_cast<unsigned long long>(Delivered), static_cast<unsigned long long>(Written),
            static_cast<unsigned long long>(Ticks.Empty), Options.Fill ? " (filled)" : "");
    return 0;
}

}  // namespace vcam
