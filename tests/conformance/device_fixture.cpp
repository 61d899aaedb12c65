// The conformance fixture: driver load and unload, formats, settings and the standard properties.
#include "tests/conformance/device_fixture.h"

#include <cstring>

#include "device/driver_entry.h"

namespace conformance {

namespace {

// Gives the device tests their common ground: building and reading video formats as raw bytes,
// writing registry text, and wrapping driver load, filter, pin and property calls with checks.
// Formats travel as byte vectors and are copied into structures when fields are needed. SetUp
// loads the driver before a test body and TearDown unloads it and checks for leftovers; settings
// have to be applied before the filter that should see them is opened. Here a row's bits are
// rounded up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, so 4 words or 16 bytes.
LONG Stride(LONG Width, WORD BitCount) {
    return ((Width * BitCount + 31) / 32) * 4;
}

}  // namespace

// A negative Height is kept in biHeight, but its absolute value is used for the image size: 320 x
// -240 in RGB24 gives 960 * 240 = 230400 bytes. For I420 the stride is taken at 12 bits a pixel,
// so it covers the chroma planes too.
std::vector<uint8_t> MakeFormat(bool IsRgb24, LONG Width, LONG Height, LONGLONG Interval) {
    KS_DATAFORMAT_VIDEOINFOHEADER format;
    std::memset(&format, 0, sizeof(format));
    const WORD bitCount = IsRgb24 ? 24 : 12;
    const LONG absHeight = Height < 0 ? -Height : Height;
    const ULONG imageSize = static_cast<ULONG>(Stride(Width, bitCount) * absHeight);
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.SampleSize = imageSize;
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    format.DataFormat.SubFormat = IsRgb24 ? KSDATAFORMAT_SUBTYPE_RGB24 : KSDATAFORMAT_SUBTYPE_I420;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    format.VideoInfoHeader.AvgTimePerFrame = Interval;
    format.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    format.VideoInfoHeader.bmiHeader.biWidth = Width;
    format.VideoInfoHeader.bmiHeader.biHeight = Height;
    format.VideoInfoHeader.bmiHeader.biPlanes = 1;
    format.VideoInfoHeader.bmiHeader.biBitCount = bitCount;
    format.VideoInfoHeader.bmiHeader.biCompression = IsRgb24 ? KS_BI_RGB : kFourccI420;
    format.VideoInfoHeader.bmiHeader.biSizeImage = imageSize;
    std::vector<uint8_t> bytes(sizeof(format));
    std::memcpy(bytes.data(), &format, sizeof(format));
    return bytes;
}

// Keeps the range's sample size, GUIDs and video header, so the result differs from what the pin
// offered only in the structure size and the frame interval.
std::vector<uint8_t> FormatFromRange(const std::vector<uint8_t>& Range, LONGLONG Interval) {
    const KS_DATARANGE_VIDEO range = AsRange(Range);
    KS_DATAFORMAT_VIDEOINFOHEADER format;
    std::memset(&format, 0, sizeof(format));
    std::memcpy(&format.DataFormat, &range.DataRange, sizeof(KSDATAFORMAT));
    // The copied header still holds the size of the larger range structure, which would not match
    // the bytes returned here.
    format.DataFormat.FormatSize = sizeof(format);
    format.VideoInfoHeader = range.VideoInfoHeader;
    format.VideoInfoHeader.AvgTimePerFrame = Interval;
    std::vector<uint8_t> bytes(sizeof(format));
    std::memcpy(bytes.data(), &format, sizeof(format));
    return bytes;
}

// Copies rather than casts, so the vector's alignment does not matter. Shorter input leaves the
// remaining fields zero, and longer input is cut off.
KS_DATARANGE_VIDEO AsRange(const std::vector<uint8_t>& Bytes) {
    KS_DATARANGE_VIDEO range;
    std::memset(&range, 0, sizeof(range));
    std::memcpy(&range, Bytes.data(), std::min(Bytes.size(), sizeof(range)));
    return range;
}

KS_DATAFORMAT_VIDEOINFOHEADER AsFormat(const std::vector<uint8_t>& Bytes) {
    KS_DATAFORMAT_VIDEOINFOHEADER format;
    std::memset(&format, 0, sizeof(format));
    std::memcpy(&format, Bytes.data(), std::min(Bytes.size(), sizeof(format)));
    return format;
}

// A subtype that is neither of the two is shown as "?", so a failure message still carries the
// size.
std::string Describe(const KS_DATARANGE_VIDEO& Range) {
    const bool rgb24 = IsEqualGUID(Range.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_RGB24);
    const bool i420 = IsEqualGUID(Range.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_I420);
    return std::string(rgb24  ? "RGB24 "
                       : i420 ? "I420 "
                              : "? ") +
           std::to_string(Range.VideoInfoHeader.bmiHeader.biWidth) + "x" +
           std::to_string(Range.VideoInfoHeader.bmiHeader.biHeight);
}

// Lines are taken as they are, without quoting or checks; an empty list gives the key with no
// values.
std::string SettingsRegText(const std::vector<std::string>& ValueLines) {
    std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen\\Tavirel]\r\n";
    for (const std::string& line : ValueLines) {
        text += line + "\r\n";
    }
    return text;
}

void DeviceTest::SetUp() {
    // A failed load skips the test body, but GoogleTest still calls TearDown.
    ASSERT_EQ(host::ks::LoadDriver(DriverEntry), STATUS_SUCCESS);
}

void DeviceTest::TearDown() {
    const host::UnloadReport report = host::ks::UnloadDriver();
    // The outstanding pool is described only when the report is not clean.
    EXPECT_TRUE(report.Clean()) << host::DescribeOutstandingPool();
}

void DeviceTest::LoadSettings(std::string_view Text) {
    const host::RegLoadResult result = host::LoadRegistryText(Text);
    // A fatal failure here returns from this helper only; the calling test goes on, already marked
    // as failed.
    ASSERT_TRUE(result.Ok) << result.Message();
}

Filter DeviceTest::OpenFilter() {
    Filter filter;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The caller gets the Filter object even when opening failed.
    EXPECT_EQ(filter.Open(), STATUS_SUCCESS);
    return filter;
}

// Tests of refused formats pass the status they expect; the returned Pin is then whatever the
// failed call left in it.
Pin DeviceTest::CreatePin(const Filter& Owner, const std::vector<uint8_t>& Format,
                          NTSTATUS Expected) {
    Pin pin;
    EXPECT_EQ(Owner.CreatePin(0, Format, &pin), Expected);
    return pin;
}

std::vector<std::vector<uint8_t>> DeviceTest::Ranges(const Filter& Owner) {
    std::vector<std::vector<uint8_t>> ranges;
    EXPECT_EQ(Owner.GetDataRanges(0, &ranges), STATUS_SUCCESS);
    return ranges;
}

DroppedFrames DeviceTest::GetDroppedFrames(const host::client::KsObject& Owner,
                                           bool IrpNamesNoFilter) {
    const DroppedFrames counts =
        clients::ReadDroppedFrames(Owner, host::client::RequestOptions{IrpNamesNoFilter});
    // The byte count is checked only on success; a failure is left for the caller to judge by
    // Status.
    if (NT_SUCCESS(counts.Status)) {
        EXPECT_EQ(counts.Information, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S));
    }
    return counts;
}

// Value is preset to an unlikely number, so a test can tell whether the request wrote to it. It
// must not be null.
NTSTATUS DeviceTest::GetQuality(const Filter& Owner, LONG* Value, bool IrpNamesNoFilter) {
    *Value = -12345;
    return clients::GetQuality(Owner, Value, host::client::RequestOptions{IrpNamesNoFilter});
}

NTSTATUS DeviceTest::SetQuality(const Filter& Owner, LONG Value, bool IrpNamesNoFilter) {
    return clients::SetQuality(Owner, Value, host::client::RequestOptions{IrpNamesNoFilter});
}

// In 100 ns units, like AvgTimePerFrame, so frame intervals can be added to it directly.
LONGLONG DeviceTest::Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

}  // namespace conformance
