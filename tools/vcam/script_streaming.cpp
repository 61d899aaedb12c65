// The script console's streaming commands: ranges, pin creation, states, buffers and frames.
#include <zlib.h>

#include <cstring>

#include "clients/capture/capture.h"
#include "platform/ks.h"
#include "tools/vcam/offered_formats.h"
#include "tools/vcam/script_context.h"
#include "tools/vcam/status_names.h"
#include "tools/vcam/text_parsing.h"

namespace vcam::script {
namespace {

// Five console commands that drive one filter and its single pin, each checking its arguments,
// calling the device and returning a status line with optional detail lines. PinCommand comes
// first in a session: it either negotiates an offered range or builds a format by hand, opens the
// pin and records the image size in the target. StateCommand, BuffersCommand and FramesCommand
// refuse to run until that pin is open, and BuffersCommand takes its default size from the
// recorded one. Bad input is thrown as LineError, while a failing device call is reported in the
// status line.
constexpr DWORD kFourccI420 = 0x30323449;  // "I420"

// A connection format as a capture program builds one for a size the pin does not offer:
// KS_DATAFORMAT_VIDEOINFOHEADER with a 40-byte bitmap header.
std::vector<uint8_t> HandMadeFormat(CaptureKind Kind, int Width, int Height, LONGLONG Interval) {
    KS_DATAFORMAT_VIDEOINFOHEADER Format;
    // The structure is copied out whole as raw bytes below, so fields not set here, and any
    // padding, must be zero rather than stack contents.
    std::memset(&Format, 0, sizeof(Format));
    const bool Rgb24 = Kind == CaptureKind::Rgb24;
    const WORD BitCount = Rgb24 ? 24 : 12;
    // Rows are rounded up to whole 32-bit words. RGB24 at 640x480 gives 15360 bits, 1920 bytes a
    // row and 921600 in all; I420 averages 12 bits a pixel, which gives 960 bytes a row and
    // 460800.
    const ULONG ImageSize = static_cast<ULONG>(((Width * BitCount + 31) / 32) * 4 * Height);
    Format.DataFormat.FormatSize = sizeof(Format);
    Format.DataFormat.SampleSize = ImageSize;
    Format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    Format.DataFormat.SubFormat = Rgb24 ? KSDATAFORMAT_SUBTYPE_RGB24 : KSDATAFORMAT_SUBTYPE_I420;
    Format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    Format.VideoInfoHeader.AvgTimePerFrame = Interval;
    KS_BITMAPINFOHEADER& Bitmap = Format.VideoInfoHeader.bmiHeader;
    Bitmap.biSize = sizeof(KS_BITMAPINFOHEADER);
    Bitmap.biWidth = Width;
    Bitmap.biHeight = Height;
    Bitmap.biPlanes = 1;
    Bitmap.biBitCount = BitCount;
    Bitmap.biCompression = Rgb24 ? KS_BI_RGB : kFourccI420;
    Bitmap.biSizeImage = ImageSize;
    std::vector<uint8_t> Bytes(sizeof(Format));
    std::memcpy(Bytes.data(), &Format, sizeof(Format));
    return Bytes;
}

// Throws before the caller touches the device, so a command on a filter without a pin has no
// effect. The same reference comes back, which callers may ignore.
NamedFilter& RequirePin(NamedFilter& Target) {
    if (!Target.Pin.IsOpen())
        throw LineError("the filter has no pin (create one with pin F KIND WxH)");
    return Target;
}

}  // namespace

Result RangesCommand(NamedFilter& Target, const Args& A) {
    RequireArgs(A, 0, 0, "ranges F");
    std::vector<std::vector<uint8_t>> Raw;
    // This call supplies the status to print; its bytes are not used. The formats shown come from
    // ReadOfferedFormats, which runs only once this has succeeded.
    const NTSTATUS Status = Target.Filter.GetDataRanges(0, &Raw);
    Result R{StatusLine(Status), {}};
    if (!NT_SUCCESS(Status)) return R;
    const std::vector<OfferedFormat> Formats = ReadOfferedFormats(Target.Filter);
    R.Line += " count=" + std::to_string(Formats.size());
    for (size_t I = 0; I < Formats.size(); ++I)
        R.Details.push_back(std::to_string(I) + " " + DescribeOffered(Formats[I]));
    return R;
}

Result PinCommand(NamedFilter& Target, const Args& A) {
    RequireArgs(A, 2, 3, "pin F KIND WxH [INTERVAL]");
    CaptureKind Kind;
    if (A[0] == "rgb24") {
        Kind = CaptureKind::Rgb24;
    } else if (A[0] == "i420") {
        Kind = CaptureKind::I420;
    } else {
        throw LineError("unknown kind " + Quote(A[0]) + " (expected rgb24 or i420)");
    }
    const auto Size = ParseFrameSize(A[1]);
    if (!Size) throw LineError("bad frame size " + Quote(A[1]) + " (expected WxH)");
    std::optional<int64_t> Interval;
    if (A.size() > 2) {
        // Any 64-bit value in 100-ns units (zero and negative ones included, to be refused by
        // the device), or a duration such as 40ms.
        Interval = ParseInteger(A[2], INT64_MIN, INT64_MAX);
        // Tried only when the text is not a plain integer, so a bare 400000 means 100-ns units,
        // that is 40 ms.
        if (!Interval) Interval = ParseDuration(A[2]);
        if (!Interval)
            throw LineError("interval " + Quote(A[2]) + " is not 100-ns units or a duration");
    }
    // Target holds one pin and CreatePin below writes into it, so an open one has to be closed
    // first.
    if (Target.Pin.IsOpen()) throw LineError("the filter has a pin already (close F pin first)");

    // An offered size is negotiated as a capture program does: its own range back, with the
    // interval asked for; any other size goes to pin creation as a hand-made format.
    const std::vector<OfferedFormat> Offered = ReadOfferedFormats(Target.Filter);
    std::vector<uint8_t> Format;
    bool IsOffered = false;
    for (const OfferedFormat& F : Offered) {
        // The first known range with the same kind and exact size wins; later duplicates are not
        // looked at.
        if (!F.Known || F.Kind != Kind || F.Width != Size->Width || F.Height != Size->Height)
            continue;
        KS_DATARANGE_VIDEO Range;
        std::memcpy(&Range, F.Range.data(), sizeof(Range));
        // Without an INTERVAL argument the range's own shortest interval is requested.
        Range.VideoInfoHeader.AvgTimePerFrame = Interval.value_or(F.MinInterval);
        // Starts from a copy of the whole range so that bytes beyond the fixed structure survive;
        // only the leading part, with its new interval, is overwritten.
        std::vector<uint8_t> Caller(F.Range);
        std::memcpy(Caller.data(), &Range, sizeof(Range));
        const host::client::IntersectResult Match = Target.Filter.Intersect(0, Caller, 4096);
        // A refused intersection ends the command here. It does not fall back to a hand-made
        // format, so step=intersect tells this refusal apart from one by pin creation.
        if (!NT_SUCCESS(Match.Status))
            return {StatusLine(Match.Status) + " step=intersect offered=yes", {}};
        Format = Match.Data;
        IsOffered = true;
        break;
    }
    // The default of 333333 units is 33.3333 ms, about 30 frames a second.
    if (!IsOffered)
        Format = HandMadeFormat(Kind, Size->Width, Size->Height, Interval.value_or(333333));
    KS_DATAFORMAT_VIDEOINFOHEADER Chosen;
    std::memset(&Chosen, 0, sizeof(Chosen));
    // The copy is bounded by both sizes, and the zeroed structure means a shorter format reads as
    // zero in the fields it lacks.
    std::memcpy(&Chosen, Format.data(), std::min(Format.size(), sizeof(Chosen)));
    const NTSTATUS Status = Target.Filter.CreatePin(0, Format, &Target.Pin);
    std::string Line = StatusLine(Status);
    if (!NT_SUCCESS(Status)) Line += " step=create";
    // Printed on failure too, so the line shows which format was refused.
    Line += " image=" + std::to_string(Chosen.VideoInfoHeader.bmiHeader.biSizeImage) +
            " interval=" + std::to_string(Chosen.VideoInfoHeader.AvgTimePerFrame) +
            " offered=" + (IsOffered ? "yes" : "no");
    // Recorded only for a pin that was created; BuffersCommand uses it when no SIZE is given.
    if (NT_SUCCESS(Status)) Target.ImageSize = Chosen.VideoInfoHeader.bmiHeader.biSizeImage;
    return {Line, {}};
}

Result StateCommand(NamedFilter& Target, const Args& A) {
    RequireArgs(A, 1, 1, "state F STOP|ACQUIRE|PAUSE|RUN");
    RequirePin(Target);
    KSSTATE Wanted;
    if (A[0] == "STOP") {
        Wanted = KSSTATE_STOP;
    } else if (A[0] == "ACQUIRE") {
        Wanted = KSSTATE_ACQUIRE;
    } else if (A[0] == "PAUSE") {
        Wanted = KSSTATE_PAUSE;
    } else if (A[0] == "RUN") {
        Wanted = KSSTATE_RUN;
    } else {
        throw LineError("unknown state " + Quote(A[0]) + " (expected STOP, ACQUIRE, PAUSE or RUN)");
    }
    std::vector<host::ks::StateStep> Steps;
    const NTSTATUS Status = Target.Pin.SetState(Wanted, &Steps);
    // The state is read back from the pin instead of being taken from Wanted, because a failed
    // change need not end in the state asked for.
    KSSTATE Now = KSSTATE_STOP;
    Target.Pin.GetState(&Now);
    std::string Line = StatusLine(Status) + " state=" + clients::StateName(Now) + " steps=";
    if (Steps.empty()) Line += "none";
    for (size_t I = 0; I < Steps.size(); ++I) {
        // Each step prints as FROM>TO with commas between steps.
        Line += std::string(I ? "," : "") + clients::StateName(Steps[I].From) + ">" +
                clients::StateName(Steps[I].To);
        // Only a failing step carries a status name, which shows where in the sequence the change
        // broke.
        if (!NT_SUCCESS(Steps[I].Status)) Line += ":" + StatusName(Steps[I].Status);
    }
    return {Line, {}};
}

Result BuffersCommand(NamedFilter& Target, const Args& A) {
    RequireArgs(A, 1, 2, "buffers F N [SIZE]");
    RequirePin(Target);
    const auto Count = ParseInteger(A[0], 1, 64);
    if (!Count) throw LineError("buffer count " + Quote(A[0]) + " is not a number in 1..64");
    // The negotiated image size is the default; an explicit SIZE may be smaller or larger, which
    // lets a script try buffers that do not match the format.
    ULONG Size = Target.ImageSize;
    if (A.size() > 1) {
        const auto Given = ParseInteger(A[1], 1, 16 * 1024 * 1024);
        if (!Given)
            throw LineError("buffer size " + Quote(A[1]) + " is not a number in 1..16777216");
        Size = static_cast<ULONG>(*Given);
    }
    const NTSTATUS Status = Target.Pin.QueueBuffers(Size, static_cast<size_t>(*Count));
    // The queued figure is asked of the pin after the call, so on failure it still shows what the
    // pin holds.
    return {StatusLine(Status) + " size=" + std::to_string(Size) +
                " queued=" + std::to_string(Target.Pin.QueuedBufferCount()),
            {}};
}

Result FramesCommand(NamedFilter& Target, const Args& A) {
    RequireArgs(A, 0, 0, "frames F");
    RequirePin(Target);
    Result R;
    // Frames are read before the queue is counted, so queued= describes the pin after this read.
    const std::vector<host::client::Frame> Frames = Target.Pin.ReadFrames();
    R.Line = StatusLine(STATUS_SUCCESS) + " frames=" + std::to_string(Frames.size()) +
             " queued=" + std::to_string(Target.Pin.QueuedBufferCount());
    for (const host::client::Frame& F : Frames) {
        // Cancelled buffers count towards frames= but have no timing or checksum printed.
        if (F.Cancelled) {
            R.Details.push_back("cancelled bytes=0");
            continue;
        }
        char Text[200];
        // The longest result is 149 characters: four signed 64-bit numbers of up to 20 each, 26
        // for the other three values and 43 of fixed text. A frame with no bytes prints
        // crc32=00000000.
        std::snprintf(
            Text, sizeof(Text),
            "pts=%lld dur=%lld pic=%lld drop=%lld flags=0x%x bytes=%u crc32=%08lx",
            static_cast<long long>(F.PresentationTime()), static_cast<long long>(F.Duration()),
            static_cast<long long>(F.PictureNumber()), static_cast<long long>(F.DropCount()),
            static_cast<unsigned>(F.OptionsFlags()), static_cast<unsigned>(F.Bytes.size()),
            crc32(0L, F.Bytes.data(), static_cast<uInt>(F.Bytes.size())));
        R.Details.push_back(Text);
    }
    return R;
}

}  // namespace vcam::script
