// Pin creation: what a connection format gives the pin (framing, header size, whether it streams).
#include <cstring>

#include "tests/conformance/device_fixture.h"

namespace conformance {
namespace {

using PinCreationTest = DeviceTest;

struct ConnectionCase {
    const char* Name;
    bool IsRgb24;
    LONG Width;
    LONG Height;
    ULONG FrameSize;         // the framing's frame size: the format's image size
    ULONG AverageFrameSize;  // what the filter then reports: 0 for a size it cannot stream
    NTSTATUS AcquireStatus;
    LONGLONG Interval = k30FramesPerSecond;  // the fastest the size offers
};

const ConnectionCase kConnections[] = {
    {"Rgb24_640x480", true, 640, 480, 921600, 921600, STATUS_SUCCESS},
    {"Rgb24_1920x1080", true, 1920, 1080, 6220800, 6220800, STATUS_SUCCESS, 1000000},
    {"I420_320x240", false, 320, 240, 115200, 115200, STATUS_SUCCESS},
    {"I420_160x120", false, 160, 120, 28800, 28800, STATUS_SUCCESS},
    {"I420_176x144", false, 176, 144, 38016, 38016, STATUS_SUCCESS},
    {"I420_352x288", false, 352, 288, 152064, 152064, STATUS_SUCCESS},
    {"I420_640x480", false, 640, 480, 460800, 460800, STATUS_SUCCESS},
    // No size row: the pin exists but cannot leave STOP.
    {"Rgb24_800x600", true, 800, 600, 1440000, 0, STATUS_INVALID_PARAMETER},
    // A size row without an I420 form: nothing could fill such frames, so the pin cannot start.
    {"I420_384x288", false, 384, 288, 165888, 0, STATUS_INVALID_PARAMETER},
};

class PinConnectionTest : public DeviceTest,
                          public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(PinConnectionTest, FramingAndStart) {
    const ConnectionCase& c = GetParam();
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(c.IsRgb24, c.Width, c.Height, c.Interval));
    ASSERT_TRUE(pin.IsOpen());

    host::client::AllocatorFraming framing;
    ASSERT_EQ(pin.GetAllocatorFraming(&framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.CountItems, 1u);
    EXPECT_EQ(framing.PinFlags, 0u);
    EXPECT_EQ(framing.OutputCompression.RatioNumerator, 1u);
    EXPECT_EQ(framing.OutputCompression.RatioDenominator, 1u);
    EXPECT_EQ(framing.OutputCompression.RatioConstantMargin, 0u);
    EXPECT_EQ(framing.PinWeight, 0u);
    ASSERT_EQ(framing.Items.size(), 1u);
    const KS_FRAMING_ITEM& item = framing.Items[0];
    EXPECT_TRUE(IsEqualGUID(item.MemoryType, KSMEMORY_TYPE_KERNEL_NONPAGED));
    EXPECT_TRUE(IsEqualGUID(item.BusType, GUID_NULL));
    EXPECT_EQ(item.MemoryFlags, 0u);
    EXPECT_EQ(item.BusFlags, 0u);
    EXPECT_EQ(item.Flags, 0x80000002u);
    EXPECT_EQ(item.Frames, 2u);
    EXPECT_EQ(item.FileAlignment, 1u);
    EXPECT_EQ(item.MemoryTypeWeight, 0u);
    EXPECT_EQ(item.PhysicalRange.MinFrameSize, c.FrameSize);
    EXPECT_EQ(item.PhysicalRange.MaxFrameSize, c.FrameSize);
    EXPECT_EQ(item.PhysicalRange.Stepping, 0u);
    EXPECT_EQ(item.FramingRange.Range.MinFrameSize, c.FrameSize);
    EXPECT_EQ(item.FramingRange.Range.MaxFrameSize, c.FrameSize);
    EXPECT_EQ(item.FramingRange.Range.Stepping, 0u);
    EXPECT_EQ(item.FramingRange.InPlaceWeight, 0u);
    EXPECT_EQ(item.FramingRange.NotInPlaceWeight, 0u);

    EXPECT_EQ(GetDroppedFrames(filter).AverageFrameSize, c.AverageFrameSize);
    EXPECT_EQ(pin.SetState(KSSTATE_ACQUIRE), c.AcquireStatus);
}

INSTANTIATE_TEST_SUITE_P(Formats, PinConnectionTest, ::testing::ValuesIn(kConnections),
                         [](const ::testing::TestParamInfo<ConnectionCase>& info) {
                             return info.param.Name;
                         });

// Every pin's own framing: a second filter's pin keeps its size, and the first keeps its own.
TEST_F(PinCreationTest, EachPinHasItsOwnFraming) {
    Filter first = OpenFilter();
    Filter second = OpenFilter();
    Pin small = CreatePin(first, MakeFormat(true, 160, 120, k30FramesPerSecond));
    Pin large = CreatePin(second, MakeFormat(true, 1280, 720, k15FramesPerSecond));
    host::client::AllocatorFraming framing;
    ASSERT_EQ(small.GetAllocatorFraming(&framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.Items.at(0).FramingRange.Range.MaxFrameSize, 57600u);
    ASSERT_EQ(large.GetAllocatorFraming(&framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.Items.at(0).FramingRange.Range.MaxFrameSize, 2764800u);
}

TEST_F(PinCreationTest, OnePinPerFilter) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 160, 120, k30FramesPerSecond));
    Pin second = CreatePin(filter, MakeFormat(true, 160, 120, k30FramesPerSecond),
                           STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_FALSE(second.IsOpen());
}

// The clock paces by the interval: a pin without a positive one is refused, and the filter keeps
// what its previous pin set.
TEST_F(PinCreationTest, IntervalOfZeroOrBelowIsRefused) {
    Filter filter = OpenFilter();
    { Pin pin = CreatePin(filter, MakeFormat(true, 640, 480, k30FramesPerSecond)); }
    for (LONGLONG interval : {0LL, -1LL, -333333LL}) {
        SCOPED_TRACE(interval);
        Pin refused =
            CreatePin(filter, MakeFormat(false, 160, 120, interval), STATUS_INVALID_PARAMETER);
        EXPECT_FALSE(refused.IsOpen());
        EXPECT_EQ(GetDroppedFrames(filter).AverageFrameSize, 921600u);
    }
}

// A positive interval outside the range of the connection's size is refused too. Any positive
// one used to be taken: 1 ticked ten million times a second, an hour made a stop wait an hour.
struct IntervalCase {
    bool IsRgb24;
    LONG Width;
    LONG Height;
    LONGLONG Interval;
    NTSTATUS Expected;
};

TEST_F(PinCreationTest, IntervalOutsideTheRangeIsRefused) {
    const IntervalCase cases[] = {
        {true, 640, 480, 1, STATUS_NO_MATCH},
        {true, 640, 480, 333332, STATUS_NO_MATCH},
        {true, 640, 480, 333333, STATUS_SUCCESS},
        {true, 640, 480, 10000000, STATUS_SUCCESS},
        {true, 640, 480, 10000001, STATUS_NO_MATCH},
        {true, 640, 480, 36000000000LL, STATUS_NO_MATCH},
        // 1920x1080 offers 10 frames a second at the most.
        {true, 1920, 1080, 999999, STATUS_NO_MATCH},
        {true, 1920, 1080, 1000000, STATUS_SUCCESS},
        {false, 176, 144, 333332, STATUS_NO_MATCH},
        {false, 176, 144, 333333, STATUS_SUCCESS},
        // A size no range offers is held to the widest bounds of any range.
        {true, 800, 600, 333333, STATUS_SUCCESS},
        {true, 800, 600, 333332, STATUS_NO_MATCH},
        {true, 800, 600, 10000001, STATUS_NO_MATCH},
    };
    Filter filter = OpenFilter();
    { Pin pin = CreatePin(filter, MakeFormat(true, 160, 120, k30FramesPerSecond)); }
    for (const IntervalCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Width) + "x" + std::to_string(c.Height) + " at " +
                     std::to_string(c.Interval));
        Pin pin =
            CreatePin(filter, MakeFormat(c.IsRgb24, c.Width, c.Height, c.Interval), c.Expected);
        EXPECT_EQ(pin.IsOpen(), c.Expected == STATUS_SUCCESS);
    }
}

// A bitmap header shorter than its 40 bytes is refused, as the intersection refuses it. It used
// to be taken, and the compression read from what an earlier pin left in the filter: an RGB24
// 640x480 pin after an I420 one was served as I420, every buffer returned empty.
TEST_F(PinCreationTest, ShortBitmapHeaderIsRefused) {
    Filter filter = OpenFilter();
    { Pin i420 = CreatePin(filter, MakeFormat(false, 640, 480, k30FramesPerSecond)); }
    for (ULONG biSize : {0u, 16u, 39u}) {
        SCOPED_TRACE(biSize);
        std::vector<uint8_t> format = MakeFormat(true, 640, 480, k30FramesPerSecond);
        KS_DATAFORMAT_VIDEOINFOHEADER f = AsFormat(format);
        f.VideoInfoHeader.bmiHeader.biSize = biSize;
        std::memcpy(format.data(), &f, sizeof(f));
        Pin refused = CreatePin(filter, format, STATUS_INVALID_PARAMETER);
        EXPECT_FALSE(refused.IsOpen());
    }
    Pin rgb24 = CreatePin(filter, MakeFormat(true, 640, 480, k30FramesPerSecond));
    EXPECT_EQ(GetDroppedFrames(filter).AverageFrameSize, 921600u);
}

// A format too short to hold a whole video info header is refused: its size, interval and
// compression cannot be read.
TEST_F(PinCreationTest, FormatWithoutWholeVideoInfoIsRefused) {
    Filter filter = OpenFilter();
    std::vector<uint8_t> format = MakeFormat(true, 320, 240, k30FramesPerSecond);
    for (size_t size : {sizeof(KSDATAFORMAT), sizeof(KSDATAFORMAT) + 48, size_t{151}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> cut(format.begin(), format.begin() + size);
        const ULONG formatSize = static_cast<ULONG>(size);
        std::memcpy(cut.data(), &formatSize, sizeof(formatSize));
        Pin refused = CreatePin(filter, cut, STATUS_INVALID_PARAMETER);
        EXPECT_FALSE(refused.IsOpen());
    }
    EXPECT_EQ(GetDroppedFrames(filter).AverageFrameSize, 0u);
}

// Pin creations on the same filter each set the format anew; an RGB24 pin after an I420 pin
// is an RGB24 pin.
TEST_F(PinCreationTest, LaterPinReplacesTheFormat) {
    Filter filter = OpenFilter();
    {
        Pin i420 = CreatePin(filter, MakeFormat(false, 640, 480, k30FramesPerSecond));
        EXPECT_EQ(GetDroppedFrames(filter).AverageFrameSize, 460800u);
    }
    Pin rgb24 = CreatePin(filter, MakeFormat(true, 640, 480, k30FramesPerSecond));
    EXPECT_EQ(GetDroppedFrames(filter).AverageFrameSize, 921600u);
    EXPECT_EQ(rgb24.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(rgb24.QueueBuffer(921600), STATUS_SUCCESS);
    host::AdvanceTime(k30FramesPerSecond);
    const std::vector<Frame> frames = rgb24.ReadFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].DataUsed(), 921600u);
}

// biCompression alone tells RGB24 from I420; the subformat GUID is not consulted.
TEST_F(PinCreationTest, CompressionDecidesTheLayout) {
    Filter filter = OpenFilter();
    std::vector<uint8_t> format = MakeFormat(true, 320, 240, k30FramesPerSecond);
    KS_DATAFORMAT_VIDEOINFOHEADER f = AsFormat(format);
    f.VideoInfoHeader.bmiHeader.biCompression = kFourccI420;
    std::memcpy(format.data(), &f, sizeof(f));
    Pin pin = CreatePin(filter, format);
    EXPECT_EQ(GetDroppedFrames(filter).AverageFrameSize, 115200u);
}

}  // namespace
}  // namespace conformance
