// The 25 constant video ranges of the capture pin, built from one rule, and the static list.
#include "device/data_ranges.h"

#include "image/format_table.h"

namespace {

// "I420" as a FOURCC: the bytes 'I' '4' '2' '0' in memory order.
constexpr DWORD kFourccI420 = 0x30323449;

// Every range offers exactly one size, from MinFrameInterval = 10^7 / MaxRate (rounded down:
// 666666 for 15 frames per second) up to one frame per second. Bit rates are one image per
// frame: image size x 8 at one frame per second, times MaxRate at the fastest. The default
// format of a range is its fastest rate.
constexpr KS_DATARANGE_VIDEO MakeRange(bool IsRgb24, LONG Width, LONG Height, LONG MaxRate) {
    const LONG imageSize = IsRgb24 ? Rgb24ImageSize(Width, Height) : I420ImageSize(Width, Height);
    const LONGLONG minInterval = kMaxFrameInterval / MaxRate;
    const LONG minBits = imageSize * 8;
    const LONG maxBits = imageSize * 8 * MaxRate;

    KS_DATARANGE_VIDEO r{};
    r.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
    r.DataRange.Flags = 0;
    r.DataRange.SampleSize = static_cast<ULONG>(imageSize);
    r.DataRange.Reserved = 0;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    r.DataRange.SubFormat = IsRgb24 ? KSDATAFORMAT_SUBTYPE_RGB24 : KSDATAFORMAT_SUBTYPE_I420;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    r.bFixedSizeSamples = TRUE;
    r.bTemporalCompression = FALSE;
    r.StreamDescriptionFlags = 0;
    r.MemoryAllocationFlags = 0;

    KS_VIDEO_STREAM_CONFIG_CAPS& caps = r.ConfigCaps;
    caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    caps.VideoStandard = 0;
    caps.InputSize = {Width, Height};
    caps.MinCroppingSize = {Width, Height};
    caps.MaxCroppingSize = {Width, Height};
    caps.CropGranularityX = 1;
    caps.CropGranularityY = 1;
    caps.CropAlignX = 1;
    caps.CropAlignY = 1;
    caps.MinOutputSize = {Width, Height};
    caps.MaxOutputSize = {Width, Height};
    caps.OutputGranularityX = 1;
    caps.OutputGranularityY = 1;
    caps.StretchTapsX = 0;
    caps.StretchTapsY = 0;
    caps.ShrinkTapsX = 0;
    caps.ShrinkTapsY = 0;
    caps.MinFrameInterval = minInterval;
    caps.MaxFrameInterval = kMaxFrameInterval;
    caps.MinBitsPerSecond = minBits;
    caps.MaxBitsPerSecond = maxBits;

    KS_VIDEOINFOHEADER& info = r.VideoInfoHeader;
    info.rcSource = {0, 0, 0, 0};
    info.rcTarget = {0, 0, 0, 0};
    info.dwBitRate = static_cast<DWORD>(maxBits);
    info.dwBitErrorRate = 0;
    info.AvgTimePerFrame = minInterval;
    info.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    info.bmiHeader.biWidth = Width;
    info.bmiHeader.biHeight = Height;  // positive: bottom-up rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = IsRgb24 ? 24 : 12;
    info.bmiHeader.biCompression = IsRgb24 ? static_cast<DWORD>(KS_BI_RGB) : kFourccI420;
    info.bmiHeader.biSizeImage = static_cast<DWORD>(imageSize);
    info.bmiHeader.biXPelsPerMeter = 0;
    info.bmiHeader.biYPelsPerMeter = 0;
    info.bmiHeader.biClrUsed = 0;
    info.bmiHeader.biClrImportant = 0;
    return r;
}

constexpr KS_DATARANGE_VIDEO Rgb24(LONG Width, LONG Height, LONG MaxRate) {
    return MakeRange(true, Width, Height, MaxRate);
}

constexpr KS_DATARANGE_VIDEO I420(LONG Width, LONG Height) {
    return MakeRange(false, Width, Height, 30);
}

}  // namespace

// The maximum rate is 30 up to 640x480 (921600 bytes) and for every I420 size; 20 for the
// sizes up to about 1.25 MB; 15 for 1024x768 and 1280x720; 10 above.
// Positions 0..19 follow the format table's size rows (format index = position).
constinit const KS_DATARANGE_VIDEO CaptureRanges[kRangeCount] = {
    Rgb24(160, 120, 30),    // 0
    Rgb24(320, 240, 30),    // 1
    Rgb24(384, 288, 30),    // 2
    Rgb24(400, 300, 30),    // 3
    Rgb24(480, 360, 30),    // 4
    Rgb24(640, 480, 30),    // 5
    Rgb24(720, 540, 20),    // 6
    Rgb24(1024, 768, 15),   // 7
    Rgb24(1280, 960, 10),   // 8
    Rgb24(1392, 1040, 10),  // 9
    Rgb24(176, 144, 30),    // 10
    Rgb24(352, 288, 30),    // 11
    Rgb24(704, 576, 20),    // 12
    Rgb24(360, 288, 30),    // 13
    Rgb24(720, 576, 20),    // 14
    Rgb24(1280, 1024, 10),  // 15
    Rgb24(640, 360, 30),    // 16
    Rgb24(852, 480, 20),    // 17
    Rgb24(1280, 720, 15),   // 18
    Rgb24(1920, 1080, 10),  // 19
    I420(320, 240),         // 20
    I420(160, 120),         // 21
    I420(176, 144),         // 22
    I420(352, 288),         // 23
    I420(640, 480),         // 24
};

// The class driver's list type names writable ranges; nothing ever writes through it.
#define RANGE(n) const_cast<PKSDATARANGE>(&CaptureRanges[n].DataRange)
constinit const PKSDATARANGE StaticRangeList[kRangeCount] = {
    // clang-format off
    RANGE(0),  RANGE(1),  RANGE(2),  RANGE(3),  RANGE(4),  RANGE(5),  RANGE(6),
    RANGE(7),  RANGE(8),  RANGE(9),  RANGE(10), RANGE(11), RANGE(12), RANGE(13),
    RANGE(14), RANGE(15), RANGE(16), RANGE(17), RANGE(18), RANGE(19), RANGE(20),
    RANGE(21), RANGE(22), RANGE(23), RANGE(24),
    // clang-format on
};
#undef RANGE
