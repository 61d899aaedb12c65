// The 25 constant video ranges of the capture pin, derived from the format tables by one rule, and
// the static list.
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

// The fastest rate an RGB24 size offers, from its image size: 30 up to 640x480 (921600 bytes),
// 20 up to 1.25 MiB (720x540 ... 852x480), 15 up to 3 MiB (1024x768, 1280x720), 10 above.
constexpr LONG MaxRgb24FrameRate(LONG ImageSize) {
    if (ImageSize <= 921600) return 30;
    if (ImageSize <= 1310720) return 20;
    if (ImageSize <= 3145728) return 15;
    return 10;
}

// Every I420 size offers 30 frames per second.
constexpr LONG kMaxI420FrameRate = 30;

// The I420 ranges' order: the I420 indexes of 320x240 (the default size), 160x120, 176x144,
// 352x288 and 640x480, not the order of the I420 format table.
constexpr ULONG kI420RangeOrder[kI420RangeCount] = {2, 0, 1, 3, 4};

// Position 0..19: the RGB24 range of format index = position; 20..24: the I420 ranges.
constexpr KS_DATARANGE_VIDEO RangeAt(ULONG Position) {
    if (Position < kFirstI420Range) {
        const FrameSizeRow& row = FormatSizeRow(Position);
        return MakeRange(true, row.Width, row.Height, MaxRgb24FrameRate(row.ImageSize));
    }
    const FrameSizeRow& row = I420SizeRow(kI420RangeOrder[Position - kFirstI420Range]);
    return MakeRange(false, row.Width, row.Height, kMaxI420FrameRate);
}

static_assert(kFirstI420Range == kFormatCount && kI420RangeCount == kI420FormatCount);
// The rate steps fall where the sizes say: 640x480 at 30, 720x540 at 20, 1280x720 at 15,
// 1280x960 at 10 (minimum frame intervals, 100 ns).
static_assert(RangeAt(5).ConfigCaps.MinFrameInterval == 333333 &&
              RangeAt(6).ConfigCaps.MinFrameInterval == 500000 &&
              RangeAt(18).ConfigCaps.MinFrameInterval == 666666 &&
              RangeAt(8).ConfigCaps.MinFrameInterval == 1000000);
static_assert(RangeAt(kFirstI420Range).VideoInfoHeader.bmiHeader.biWidth == 320 &&
              RangeAt(kRangeCount - 1).VideoInfoHeader.bmiHeader.biWidth == 640);

}  // namespace

// The ranges in their fixed positions, each one derived from its row of the format tables.
constinit const KS_DATARANGE_VIDEO CaptureRanges[kRangeCount] = {
    // clang-format off
    RangeAt(0),  RangeAt(1),  RangeAt(2),  RangeAt(3),  RangeAt(4),  RangeAt(5),  RangeAt(6),
    RangeAt(7),  RangeAt(8),  RangeAt(9),  RangeAt(10), RangeAt(11), RangeAt(12), RangeAt(13),
    RangeAt(14), RangeAt(15), RangeAt(16), RangeAt(17), RangeAt(18), RangeAt(19), RangeAt(20),
    RangeAt(21), RangeAt(22), RangeAt(23), RangeAt(24),
    // clang-format on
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
