// Format negotiation: what the pin's intersection answers for a capture program's ranges.
#include <cstring>

#include "tests/conformance/device_fixture.h"

namespace conformance {
namespace {

// Gives the tests an open filter and two of its own ranges as raw bytes, found by walking the
// offered ranges once in SetUp. Most tests take the RGB24 320x240 range, change a copy of it
// through Edited, pass that to Intersect, and check the status and the returned format bytes. Some
// then create a pin from the returned format, to show that the answer can be used as a connection
// format and what the filter makes of it.
class IntersectionTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        filter_ = OpenFilter();
        for (const auto& range : Ranges(filter_)) {
            // Ranges are picked by their description rather than by index, so the order in which
            // the pin lists them does not matter here.
            const std::string name = Describe(AsRange(range));
            if (name == "RGB24 320x240") rgb320_ = range;
            if (name == "I420 640x480") i420_640_ = range;
        }
        // A range that was not found leaves its vector empty and fails here. A fatal failure in
        // SetUp keeps the test body from running, so no test edits an empty range.
        ASSERT_EQ(rgb320_.size(), sizeof(KS_DATARANGE_VIDEO));
        ASSERT_EQ(i420_640_.size(), sizeof(KS_DATARANGE_VIDEO));
    }
    // Undoes SetUp in reverse. The explicit Close is needed because members are destroyed only
    // after TearDown returns, which would leave the filter open during the base class's teardown.
    // Pins are locals of the test bodies, so they are already gone by then.
    void TearDown() override {
        filter_.Close();
        DeviceTest::TearDown();
    }

    // The 320x240 RGB24 range with Edit applied to it.
    template <typename EditFunction>
    std::vector<uint8_t> Edited(EditFunction Edit) const {
        // The edit works on a copy, so rgb320_ stays as the pin offered it. The result has exactly
        // the 296 bytes of the structure; a test that needs bytes after it must append them
        // itself.
        KS_DATARANGE_VIDEO range = AsRange(rgb320_);
        Edit(range);
        std::vector<uint8_t> bytes(sizeof(range));
        std::memcpy(bytes.data(), &range, sizeof(range));
        return bytes;
    }

    Filter filter_;
    std::vector<uint8_t> rgb320_;
    std::vector<uint8_t> i420_640_;
};

// A program that passes one of the pin's own ranges back gets that range as a format: its
// header with FormatSize 152, its default interval and bit rate, its image size.
TEST_F(IntersectionTest, OwnRangeComesBackAsItsFormat) {
    for (const auto& range : Ranges(filter_)) {
        const KS_DATARANGE_VIDEO r = AsRange(range);
        SCOPED_TRACE(Describe(r));
        const host::ks::IntersectResult result = filter_.Intersect(0, range, 152);
        ASSERT_EQ(result.Status, STATUS_SUCCESS);
        ASSERT_EQ(result.DataSize, 152u);
        KS_DATAFORMAT_VIDEOINFOHEADER expected;
        std::memset(&expected, 0, sizeof(expected));
        // A range header and a format header share one 64-byte layout, so the range's header
        // serves as the format's, sample size and GUIDs included. Only FormatSize has to change:
        // 64 bytes of header plus 88 of video info header make 152.
        std::memcpy(&expected.DataFormat, &r.DataRange, sizeof(KSDATAFORMAT));
        expected.DataFormat.FormatSize = 152;
        expected.VideoInfoHeader = r.VideoInfoHeader;
        std::vector<uint8_t> expectedBytes(sizeof(expected));
        std::memcpy(expectedBytes.data(), &expected, sizeof(expected));
        EXPECT_EQ(result.Data, expectedBytes);
    }
}

// Three buffer lengths around the 152 bytes needed: 0 asks for the size and gets it with a warning
// status, 151 is one byte short and fails without reporting a size, and 4096 shows that a longer
// buffer is accepted.
TEST_F(IntersectionTest, SizeQueryAndShortBuffer) {
    const host::ks::IntersectResult query = filter_.Intersect(0, rgb320_, 0);
    EXPECT_EQ(query.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(query.DataSize, 152u);

    const host::ks::IntersectResult shortBuffer = filter_.Intersect(0, rgb320_, 151);
    EXPECT_EQ(shortBuffer.Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortBuffer.DataSize, 0u);  // not written

    EXPECT_EQ(filter_.Intersect(0, rgb320_, 4096).Status, STATUS_SUCCESS);
}

// One change to the 320x240 RGB24 range and the status it must lead to. Edit is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct RefusalCase {
    const char* Name;
    void (*Edit)(KS_DATARANGE_VIDEO&);
    NTSTATUS Expected;
};

// Two kinds of refusal: a range that differs from what the pin offers gives STATUS_NO_MATCH, while
// a bitmap header size that cannot be true gives STATUS_INVALID_PARAMETER. The bitmap header
// starts at byte 256 of the 296, so 40 fits exactly, 41 would end one byte past the range, and 39
// is shorter than the structure. With 0xFFFFFFF0 a 32-bit sum wraps: 256 + 0xFFFFFFF0 gives 240,
// which would seem to fit.
const RefusalCase kRefusals[] = {
    {"OtherMinFrameInterval", [](KS_DATARANGE_VIDEO& r) { r.ConfigCaps.MinFrameInterval += 1; },
     STATUS_NO_MATCH},
    {"OtherMaxFrameInterval", [](KS_DATARANGE_VIDEO& r) { r.ConfigCaps.MaxFrameInterval -= 1; },
     STATUS_NO_MATCH},
    {"OtherMaxBitRate", [](KS_DATARANGE_VIDEO& r) { r.ConfigCaps.MaxBitsPerSecond += 1; },
     STATUS_NO_MATCH},
    {"OtherMinBitRate", [](KS_DATARANGE_VIDEO& r) { r.ConfigCaps.MinBitsPerSecond -= 1; },
     STATUS_NO_MATCH},
    {"OtherOutputSize", [](KS_DATARANGE_VIDEO& r) { r.ConfigCaps.MaxOutputSize.cx = 640; },
     STATUS_NO_MATCH},
    {"OtherCropGranularity", [](KS_DATARANGE_VIDEO& r) { r.ConfigCaps.CropGranularityY = 2; },
     STATUS_NO_MATCH},
    {"OtherCapsGuid", [](KS_DATARANGE_VIDEO& r) { r.ConfigCaps.guid.Data1 ^= 1; }, STATUS_NO_MATCH},
    {"NotFixedSizeSamples", [](KS_DATARANGE_VIDEO& r) { r.bFixedSizeSamples = FALSE; },
     STATUS_NO_MATCH},
    {"TemporalCompression", [](KS_DATARANGE_VIDEO& r) { r.bTemporalCompression = TRUE; },
     STATUS_NO_MATCH},
    {"WildcardSpecifier",
     [](KS_DATARANGE_VIDEO& r) { r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WILDCARD; },
     STATUS_NO_MATCH},
    // The interval asked for must lie within the range's: 320x240 RGB24 offers 333333 (30 frames
    // a second) to 10000000 (one a second). Any positive interval used to be granted.
    {"IntervalBelowTheRange",
     [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.AvgTimePerFrame = 333332; }, STATUS_NO_MATCH},
    {"IntervalOf1", [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.AvgTimePerFrame = 1; },
     STATUS_NO_MATCH},
    {"IntervalAboveTheRange",
     [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.AvgTimePerFrame = 10000001; }, STATUS_NO_MATCH},
    {"IntervalOfAnHour",
     [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.AvgTimePerFrame = 36000000000LL; },
     STATUS_NO_MATCH},
    {"IntervalOfZero", [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.AvgTimePerFrame = 0; },
     STATUS_NO_MATCH},
    {"BitmapHeaderOf1000", [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 1000; },
     STATUS_INVALID_PARAMETER},
    {"BitmapHeaderOf41InA296ByteRange",
     [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 41; },
     STATUS_INVALID_PARAMETER},
    {"BitmapHeaderOf39", [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 39; },
     STATUS_INVALID_PARAMETER},
    {"BitmapHeaderSizeThatWrapsAround",
     [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 0xFFFFFFF0u; },
     STATUS_INVALID_PARAMETER},
};

class IntersectionRefusalTest : public IntersectionTest,
                                public ::testing::WithParamInterface<RefusalCase> {};

// Every field of the caps must match to the byte, whatever else fits.
TEST_P(IntersectionRefusalTest, Refuses) {
    // The buffer has the full 152 bytes, so a refusal comes from the edited field and not from the
    // buffer's length.
    const host::ks::IntersectResult result = filter_.Intersect(0, Edited(GetParam().Edit), 152);
    EXPECT_EQ(result.Status, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Ranges, IntersectionRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and hold only letters, digits and underscores.
                             return info.param.Name;
                         });

// Both ends of the range's intervals are granted.
TEST_F(IntersectionTest, IntervalsAtTheEndsOfTheRangeAreGranted) {
    // The values one unit outside, 333332 and 10000001, are refused in kRefusals; together they
    // fix both bounds as inclusive.
    for (LONGLONG interval : {333333LL, 10000000LL}) {
        SCOPED_TRACE(interval);
        // Edited is a template, so this lambda may capture the interval, which RefusalCase::Edit
        // could not.
        const host::ks::IntersectResult result = filter_.Intersect(
            0, Edited([&](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.AvgTimePerFrame = interval; }),
            152);
        ASSERT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(AsFormat(result.Data).VideoInfoHeader.AvgTimePerFrame, interval);
    }
}

TEST_F(IntersectionTest, RangeWithoutVideoPartDoesNotMatch) {
    std::vector<uint8_t> head(rgb320_.begin(), rgb320_.begin() + sizeof(KSDATARANGE));
    KSDATARANGE header;
    std::memcpy(&header, head.data(), sizeof(header));
    // FormatSize is cut along with the bytes, so the range is consistent in itself and still
    // carries the RGB24 GUIDs; all it lacks is the part after the header.
    header.FormatSize = sizeof(KSDATARANGE);
    std::memcpy(head.data(), &header, sizeof(header));
    EXPECT_EQ(filter_.Intersect(0, head, 152).Status, STATUS_NO_MATCH);
}

// A larger bitmap header that the caller's range holds is copied whole: the result grows with it.
TEST_F(IntersectionTest, LargerBitmapHeaderIsCarriedOver) {
    // Both sizes grow by the same 8 bytes: the bitmap header from 40 to 48, and the range from 296
    // to 304, so that the header still ends exactly where the range does (256 + 48).
    const std::vector<uint8_t> edited = Edited([](KS_DATARANGE_VIDEO& r) {
        r.DataRange.FormatSize = 296 + 8;
        r.VideoInfoHeader.bmiHeader.biSize = 48;
    });
    std::vector<uint8_t> range(296 + 8);
    std::memcpy(range.data(), edited.data(), 296);
    // The bitmap header is the last part of the range, so its extra bytes start at 296. Distinct
    // values make a shifted or partial copy show up.
    for (uint8_t i = 0; i < 8; ++i) range[296 + i] = static_cast<uint8_t>(i + 1);
    const host::ks::IntersectResult result = filter_.Intersect(0, range, 1024);
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    // 64 bytes of header, 48 of video info before the bitmap header, and the 48-byte bitmap header
    // make 160. The extra bytes therefore move from offset 296 in the range to 152 in the result.
    ASSERT_EQ(result.DataSize, 160u);
    EXPECT_EQ(AsFormat(result.Data).DataFormat.FormatSize, 160u);
    EXPECT_EQ(std::vector<uint8_t>(result.Data.begin() + 152, result.Data.end()),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// The caller's video info header says what it wants, even outside the caps it matched.
TEST_F(IntersectionTest, SizeAskedInsideOtherCapsIsGrantedWithItsImageSize) {
    // The caps stay those of 320x240, so the range still matches. Clearing biSizeImage shows that
    // the answer computes the size instead of copying it: 640 x 480 x 3 = 921600.
    const std::vector<uint8_t> range = Edited([](KS_DATARANGE_VIDEO& r) {
        r.VideoInfoHeader.bmiHeader.biWidth = 640;
        r.VideoInfoHeader.bmiHeader.biHeight = 480;
        r.VideoInfoHeader.bmiHeader.biSizeImage = 0;
        r.VideoInfoHeader.AvgTimePerFrame = k15FramesPerSecond;
    });
    const host::ks::IntersectResult result = filter_.Intersect(0, range, 152);
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    const KS_DATAFORMAT_VIDEOINFOHEADER format = AsFormat(result.Data);
    EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biWidth, 640);
    EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biHeight, 480);
    EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biSizeImage, 921600u);
    EXPECT_EQ(format.DataFormat.SampleSize, 921600u);
    EXPECT_EQ(format.VideoInfoHeader.AvgTimePerFrame, k15FramesPerSecond);

    // The pin made with it is a 640x480 RGB24 pin.
    Pin pin = CreatePin(filter_, result.Data);
    EXPECT_EQ(GetDroppedFrames(filter_).AverageFrameSize, 921600u);
}

// The image size comes from the height without its sign; no size row has a negative height,
// so the pin made with it cannot start.
TEST_F(IntersectionTest, NegativeHeightGivesAnImageSizeButNoStream) {
    const std::vector<uint8_t> range =
        Edited([](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biHeight = -240; });
    const host::ks::IntersectResult result = filter_.Intersect(0, range, 152);
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    // 320 x 240 x 3 = 230400, the same as for a positive height.
    EXPECT_EQ(AsFormat(result.Data).VideoInfoHeader.bmiHeader.biSizeImage, 230400u);
    EXPECT_EQ(AsFormat(result.Data).DataFormat.SampleSize, 230400u);

    Pin pin = CreatePin(filter_, result.Data);
    // Creating the pin succeeds; the 0 here is the first sign that no size row was found, and the
    // move to ACQUIRE then fails.
    EXPECT_EQ(GetDroppedFrames(filter_).AverageFrameSize, 0u);
    EXPECT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_INVALID_PARAMETER);
    // Preset to a state the pin cannot be in, so that STOP below must have been written by
    // GetState.
    KSSTATE state = KSSTATE_RUN;
    EXPECT_EQ(pin.GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_STOP);
}

// The I420 image size follows the 12-bit stride rule.
TEST_F(IntersectionTest, I420RangeImageSize) {
    const host::ks::IntersectResult result = filter_.Intersect(0, i420_640_, 152);
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    // 640 pixels of 12 bits are 960 bytes a row, and 480 rows make 460800, half the RGB24 size.
    EXPECT_EQ(AsFormat(result.Data).VideoInfoHeader.bmiHeader.biSizeImage, 460800u);
    EXPECT_TRUE(IsEqualGUID(AsFormat(result.Data).DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_I420));
}

}  // namespace
}  // namespace conformance
