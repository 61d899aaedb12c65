// The 25 offered video ranges, byte for byte, and their fixed order.
#include <cstring>

#include "tests/conformance/device_fixture.h"

namespace conformance {
namespace {

// Keeps the expected video ranges as a table and compares them with what pin 0 of the device
// offers. A table row is expanded into a whole KS_DATARANGE_VIDEO and compared as bytes with the
// range read back, so a difference in a field no test names still fails. One test makes an
// allocation fail to reach the constant list; the other enables the sizes through the registry and
// checks the reordered list. Both set up their conditions before opening the filter, because that
// is when they take effect.
struct RangeRow {
    // Equals the row's own index in kRanges. The published-list test looks rows up by index, so
    // the two must stay in step when a row is added or moved.
    ULONG Position;  // in the static list
    bool IsRgb24;
    LONG Width;
    LONG Height;
    // Width * Height * 3 bytes for RGB24 and half of that for I420: 160x120 gives 57600 and 28800.
    ULONG ImageSize;
    // In 100 ns units: 333333 is about 30 frames a second, 500000 is 20, 666666 about 15 and
    // 1000000 is 10.
    LONGLONG MinFrameInterval;
    // ImageSize * 8 at one frame a second, the rate of the longest interval: 57600 * 8 = 460800.
    LONG MinBitsPerSecond;
    // The same product at the shortest interval: 460800 * 30 = 13824000.
    LONG MaxBitsPerSecond;
};

// Sizes, intervals and bit rates as the device publishes them.
constexpr RangeRow kRanges[] = {
    {0, true, 160, 120, 57600, 333333, 460800, 13824000},
    {1, true, 320, 240, 230400, 333333, 1843200, 55296000},
    {2, true, 384, 288, 331776, 333333, 2654208, 79626240},
    {3, true, 400, 300, 360000, 333333, 2880000, 86400000},
    {4, true, 480, 360, 518400, 333333, 4147200, 124416000},
    {5, true, 640, 480, 921600, 333333, 7372800, 221184000},
    {6, true, 720, 540, 1166400, 500000, 9331200, 186624000},
    {7, true, 1024, 768, 2359296, 666666, 18874368, 283115520},
    {8, true, 1280, 960, 3686400, 1000000, 29491200, 294912000},
    {9, true, 1392, 1040, 4343040, 1000000, 34744320, 347443200},
    {10, true, 176, 144, 76032, 333333, 608256, 18247680},
    {11, true, 352, 288, 304128, 333333, 2433024, 72990720},
    {12, true, 704, 576, 1216512, 500000, 9732096, 194641920},
    {13, true, 360, 288, 311040, 333333, 2488320, 74649600},
    {14, true, 720, 576, 1244160, 500000, 9953280, 199065600},
    {15, true, 1280, 1024, 3932160, 1000000, 31457280, 314572800},
    {16, true, 640, 360, 691200, 333333, 5529600, 165888000},
    {17, true, 852, 480, 1226880, 500000, 9815040, 196300800},
    {18, true, 1280, 720, 2764800, 666666, 22118400, 331776000},
    {19, true, 1920, 1080, 6220800, 1000000, 49766400, 497664000},
    {20, false, 320, 240, 115200, 333333, 921600, 27648000},
    {21, false, 160, 120, 28800, 333333, 230400, 6912000},
    {22, false, 176, 144, 38016, 333333, 304128, 9123840},
    {23, false, 352, 288, 152064, 333333, 1216512, 36495360},
    {24, false, 640, 480, 460800, 333333, 3686400, 110592000},
};

// The range a row describes, every byte written here (padding included, as zero).
std::vector<uint8_t> ExpectedRange(const RangeRow& Row) {
    KS_DATARANGE_VIDEO r;
    // Fields not set below, such as the source and target rectangles, are expected to be zero;
    // without this, leftover stack bytes would reach the bytewise comparison.
    std::memset(&r, 0, sizeof(r));
    // Written as a number, so the expectation does not follow sizeof(r) if the structure's layout
    // changes.
    r.DataRange.FormatSize = 296;
    r.DataRange.SampleSize = Row.ImageSize;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    r.DataRange.SubFormat = Row.IsRgb24 ? KSDATAFORMAT_SUBTYPE_RGB24 : KSDATAFORMAT_SUBTYPE_I420;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    r.bFixedSizeSamples = 1;
    r.ConfigCaps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    const SIZE size{Row.Width, Row.Height};
    r.ConfigCaps.InputSize = size;
    r.ConfigCaps.MinCroppingSize = size;
    r.ConfigCaps.MaxCroppingSize = size;
    r.ConfigCaps.CropGranularityX = 1;
    r.ConfigCaps.CropGranularityY = 1;
    r.ConfigCaps.CropAlignX = 1;
    r.ConfigCaps.CropAlignY = 1;
    r.ConfigCaps.MinOutputSize = size;
    r.ConfigCaps.MaxOutputSize = size;
    r.ConfigCaps.OutputGranularityX = 1;
    r.ConfigCaps.OutputGranularityY = 1;
    r.ConfigCaps.MinFrameInterval = Row.MinFrameInterval;
    r.ConfigCaps.MaxFrameInterval = 10000000;
    r.ConfigCaps.MinBitsPerSecond = Row.MinBitsPerSecond;
    r.ConfigCaps.MaxBitsPerSecond = Row.MaxBitsPerSecond;
    r.VideoInfoHeader.dwBitRate = static_cast<DWORD>(Row.MaxBitsPerSecond);
    r.VideoInfoHeader.AvgTimePerFrame = Row.MinFrameInterval;
    r.VideoInfoHeader.bmiHeader.biSize = 40;
    r.VideoInfoHeader.bmiHeader.biWidth = Row.Width;
    r.VideoInfoHeader.bmiHeader.biHeight = Row.Height;
    r.VideoInfoHeader.bmiHeader.biPlanes = 1;
    r.VideoInfoHeader.bmiHeader.biBitCount = Row.IsRgb24 ? 24 : 12;
    r.VideoInfoHeader.bmiHeader.biCompression = Row.IsRgb24 ? 0 : kFourccI420;
    r.VideoInfoHeader.bmiHeader.biSizeImage = Row.ImageSize;
    std::vector<uint8_t> bytes(sizeof(r));
    std::memcpy(bytes.data(), &r, sizeof(r));
    return bytes;
}

using DataRangesTest = DeviceTest;

// A filter whose descriptor copy could not be made offers the pin's constant list: all 25
// ranges, in their fixed order, each exactly as published.
TEST_F(DataRangesTest, ConstantListHoldsTheTwentyFiveRangesInOrder) {
    // Must be armed before the filter opens, as the copy is attempted then; it is cleared right
    // after, so that reading the ranges runs without the fault.
    host::FailAllocationsWithTag(PoolTag("ShCa"));
    Filter filter = OpenFilter();
    host::ClearPoolFaults();

    const std::vector<std::vector<uint8_t>> ranges = Ranges(filter);
    // Stops the test on a short list, since the loop indexes ranges by Position without a further
    // check.
    ASSERT_EQ(ranges.size(), 25u);
    for (const RangeRow& row : kRanges) {
        SCOPED_TRACE("position " + std::to_string(row.Position));
        EXPECT_EQ(ranges[row.Position], ExpectedRange(row));
    }
}

// With every size enabled the published list carries the same 25 ranges: 320x240 first, the
// other RGB24 sizes in format-index order, then the I420 sizes.
TEST_F(DataRangesTest, PublishedListRefersToTheSameRanges) {
    // Twenty names are enough for 25 ranges: the five I420 sizes repeat RGB24 sizes and have no
    // names of their own.
    std::vector<std::string> lines;
    for (const char* name :
         // clang-format off
         {"160x120",  "320x240",   "384x288",   "400x300", "480x360",  "640x480",  "720x540",
          "1024x768", "1280x960",  "1392x1040", "176x144", "352x288",  "704x576",  "360x288",
          "720x576",  "1280x1024", "640x360",   "852x480", "1280x720", "1920x1080"}) {
        // clang-format on
        lines.push_back(std::string("\"") + name + "\"=dword:00000001");
    }
    LoadSettings(SettingsRegText(lines));
    Filter filter = OpenFilter();

    const std::vector<std::vector<uint8_t>> ranges = Ranges(filter);
    ASSERT_EQ(ranges.size(), 25u);
    // Only the first two entries trade places: entry 0 is row 1 (320x240) and entry 1 is row 0
    // (160x120). From entry 2 on, entry and row number agree, so the I420 rows stay at 20 to 24.
    std::vector<ULONG> order = {1, 0};
    for (ULONG n = 2; n < 25; ++n) order.push_back(n);
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(ranges[i], ExpectedRange(kRanges[order[i]]));
    }
}

}  // namespace
}  // namespace conformance
