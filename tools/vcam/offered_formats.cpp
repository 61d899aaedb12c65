// Reading and describing the data ranges a filter offers.
#include "tools/vcam/offered_formats.h"

#include <cstring>

#include "platform/ks.h"
#include "tools/vcam/status_names.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {

// Turns the raw data ranges of a filter's pin 0 into OfferedFormat records, describes those
// records as text and checks a requested rate against them. ReadOfferedFormats fills the records,
// and the describing and checking functions work from them alone. Times are in 100-ns units, so a
// second is 10000000, and a rate and its interval are reciprocal: the shortest interval is the
// fastest rate.
constexpr int64_t kSecond = 10000000;

// The division truncates: 333333 gives 30, 333667 gives 29. Zero or a negative interval gives 0
// instead of a division by zero.
int FastestRate(int64_t MinInterval) {
    return MinInterval > 0 ? static_cast<int>(kSecond / MinInterval) : 0;
}
int64_t IntervalOfRate(int Rate) {
    return Rate > 0 ? kSecond / Rate : 0;
}

std::string RateLabel(int64_t Interval) {
    if (Interval <= 0) return "0";
    // The nearest whole rate counts only if it maps back to this very interval. 333333 rounds to
    // 30 and 10000000 / 30 is 333333, so "30"; 333667 also rounds to 30 but fails the comparison.
    const int64_t Nominal = (kSecond + Interval / 2) / Interval;
    if (Nominal > 0 && kSecond / Nominal == Interval) return std::to_string(Nominal);
    // 333667 gives 2997, hence "29.97"; 1333333 gives 750, hence "7.5" with the last zero dropped.
    const int64_t Hundredths = (kSecond * 100 + Interval / 2) / Interval;
    std::string Text = std::to_string(Hundredths / 100);
    if (Hundredths % 100 != 0) {
        Text += '.';
        Text += static_cast<char>('0' + Hundredths % 100 / 10);
        if (Hundredths % 10 != 0) Text += static_cast<char>('0' + Hundredths % 10);
    }
    return Text;
}

void CheckOfferedRate(const OfferedFormat& Format, const FrameRate& Rate,
                      const std::string& Owner) {
    const int64_t Interval = Rate.Interval();
    // Compared as intervals, both ends included. The message takes the longest interval first, as
    // that is the lowest rate.
    if (Interval >= Format.MinInterval && Interval <= Format.MaxInterval) return;
    throw InputError(Owner + ": " + DescribeKindAndSize(Format.Kind, Format.Width, Format.Height) +
                     " is offered at " + std::to_string(FastestRate(Format.MaxInterval)) + " to " +
                     std::to_string(FastestRate(Format.MinInterval)) + " fps");
}

std::vector<OfferedFormat> ReadOfferedFormats(const host::client::Filter& Owner) {
    std::vector<std::vector<uint8_t>> Ranges;
    const NTSTATUS Status = Owner.GetDataRanges(0, &Ranges);
    if (!NT_SUCCESS(Status))
        throw RunError("cannot read the offered formats: " + StatusName(Status));
    std::vector<OfferedFormat> Formats;
    for (std::vector<uint8_t>& Bytes : Ranges) {
        OfferedFormat Format;
        // A range too short for the video structure stays in the list with Known false, so the
        // order and count match the pin's.
        if (Bytes.size() >= sizeof(KS_DATARANGE_VIDEO)) {
            KS_DATARANGE_VIDEO Range;
            std::memcpy(&Range, Bytes.data(), sizeof(Range));
            const bool Rgb24 = IsEqualGUID(Range.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_RGB24);
            const bool I420 = IsEqualGUID(Range.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_I420);
            Format.Known = Rgb24 || I420;
            // A subtype that is neither format also ends up as I420 here, so Kind means something
            // only when Known is true.
            Format.Kind = Rgb24 ? CaptureKind::Rgb24 : CaptureKind::I420;
            Format.Width = Range.VideoInfoHeader.bmiHeader.biWidth;
            Format.Height = Range.VideoInfoHeader.bmiHeader.biHeight;
            Format.MinInterval = Range.ConfigCaps.MinFrameInterval;
            Format.MaxInterval = Range.ConfigCaps.MaxFrameInterval;
            Format.ImageSize = Range.DataRange.SampleSize;
        }
        // Moved last, since Bytes is read above.
        Format.Range = std::move(Bytes);
        Formats.push_back(std::move(Format));
    }
    return Formats;
}

std::string DescribeOffered(const OfferedFormat& Format) {
    if (!Format.Known) return "unknown range of " + std::to_string(Format.Range.size()) + " bytes";
    const int Slowest = FastestRate(Format.MaxInterval);
    return DescribeKindAndSize(Format.Kind, Format.Width, Format.Height) + "  " +
           std::to_string(Slowest) + "-" + std::to_string(FastestRate(Format.MinInterval)) +
           " fps  image " + std::to_string(Format.ImageSize) + " bytes  interval " +
           std::to_string(Format.MinInterval) + ".." + std::to_string(Format.MaxInterval);
}

std::string ListOffered(const std::vector<OfferedFormat>& Formats) {
    std::string Text;
    // Grouped by kind, RGB24 first, with the pin's order kept inside each group; a kind with no
    // sizes adds neither label nor separator.
    for (CaptureKind Kind : {CaptureKind::Rgb24, CaptureKind::I420}) {
        std::string Sizes;
        for (const OfferedFormat& F : Formats) {
            if (!F.Known || F.Kind != Kind) continue;
            Sizes += (Sizes.empty() ? "" : ", ") + FormatFrameSize(F.Width, F.Height);
        }
        if (Sizes.empty()) continue;
        Text += (Text.empty() ? "" : "; ") +
                std::string(Kind == CaptureKind::Rgb24 ? "RGB24 " : "I420 ") + Sizes;
    }
    return Text;
}

}  // namespace vcam
