// The three standard video properties a capture program reads and sets.
#include <climits>
#include <cstring>

#include "tests/conformance/device_fixture.h"

namespace conformance {
namespace {

using VideoPropertiesTest = DeviceTest;

TEST_F(VideoPropertiesTest, FreshFilter) {
    Filter filter = OpenFilter();
    LONG quality = 0;
    EXPECT_EQ(GetQuality(filter, &quality), STATUS_SUCCESS);
    EXPECT_EQ(quality, 2500);
    const DroppedFrames counts = GetDroppedFrames(filter);
    EXPECT_EQ(counts.Status, STATUS_SUCCESS);
    EXPECT_EQ(counts.PictureNumber, 0);
    EXPECT_EQ(counts.DropCount, 0);
    EXPECT_EQ(counts.AverageFrameSize, 0u);
}

struct QualityCase {
    LONG Set;
    LONG Get;
};

// The value is reduced to one of four levels; what comes back is the level's value.
const QualityCase kQualities[] = {
    // clang-format off
    {0, 0},        {2499, 0},      {2500, 2500},  {5000, 2500}, {5001, 7500},    {7500, 7500},
    {7501, 10000}, {10000, 10000}, {10001, 2500}, {-1, 2500},   {INT_MIN, 2500}, {INT_MAX, 2500},
    // clang-format on
};

TEST_F(VideoPropertiesTest, QualityMapsToFourLevels) {
    Filter filter = OpenFilter();
    for (const QualityCase& c : kQualities) {
        SCOPED_TRACE(c.Set);
        ASSERT_EQ(SetQuality(filter, c.Set), STATUS_SUCCESS);
        LONG value = 0;
        ASSERT_EQ(GetQuality(filter, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.Get);
    }
}

// The level belongs to the filter: pins and state steps do not change it.
TEST_F(VideoPropertiesTest, QualityOutlivesPins) {
    Filter filter = OpenFilter();
    ASSERT_EQ(SetQuality(filter, 9000), STATUS_SUCCESS);
    {
        Pin pin = CreatePin(filter, MakeFormat(true, 160, 120, k30FramesPerSecond));
        ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }
    LONG value = 0;
    ASSERT_EQ(GetQuality(filter, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 10000);
}

// Always the same answer; the members the device does not set keep what the caller sent.
TEST_F(VideoPropertiesTest, CompressionInfo) {
    Filter filter = OpenFilter();
    ASSERT_EQ(SetQuality(filter, 0), STATUS_SUCCESS);
    KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S request;
    std::memset(&request, 0x5A, sizeof(request));
    request.Property.Set = PROPSETID_VIDCAP_VIDEOCOMPRESSION;
    request.Property.Id = KSPROPERTY_VIDEOCOMPRESSION_GETINFO;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    std::vector<uint8_t> bytes(sizeof(request));
    std::memcpy(bytes.data(), &request, sizeof(request));
    std::vector<uint8_t> data = bytes;
    const host::client::RequestResult result = filter.RawProperty(bytes, data);
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, sizeof(request));
    KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S answer;
    std::memcpy(&answer, data.data(), sizeof(answer));
    EXPECT_EQ(answer.DefaultQuality, 10000);
    EXPECT_EQ(answer.NumberOfQualitySettings, 4);
    EXPECT_EQ(answer.Capabilities, KS_CompressionCaps_CanQuality);
    EXPECT_EQ(answer.StreamIndex, request.StreamIndex);
    EXPECT_EQ(answer.DefaultKeyFrameRate, request.DefaultKeyFrameRate);
    EXPECT_EQ(answer.DefaultPFrameRate, request.DefaultPFrameRate);
}

// PictureNumber is frames captured plus frames dropped (the ticks), DropCount the drops: 60 ticks
// in PAUSE, 40 in RUN with no buffer (dropped) and 10 with buffers (delivered) give 110 and 40,
// and 110 - 40 is the 10 delivered plus the 60 in PAUSE. The pin answers as the filter does. It
// used to read ticks plus drops (150), counting each drop twice. The figures stay after the pin
// has gone.
TEST_F(VideoPropertiesTest, DroppedFramesCountsCapturedPlusDropped) {
    Filter filter = OpenFilter();
    {
        Pin pin = CreatePin(filter, MakeFormat(true, 640, 480, k30FramesPerSecond));
        ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        host::AdvanceTime(60 * k30FramesPerSecond);
        ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        host::AdvanceTime(40 * k30FramesPerSecond);
        ASSERT_EQ(pin.QueueBuffers(921600, 10), STATUS_SUCCESS);
        host::AdvanceTime(10 * k30FramesPerSecond);
        ASSERT_EQ(pin.ReadFrames().size(), 10u);
        for (const host::client::KsObject* target :
             {static_cast<const host::client::KsObject*>(&filter),
              static_cast<const host::client::KsObject*>(&pin)}) {
            const DroppedFrames counts = GetDroppedFrames(*target);
            ASSERT_EQ(counts.Status, STATUS_SUCCESS);
            EXPECT_EQ(counts.PictureNumber, 110);
            EXPECT_EQ(counts.DropCount, 40);
            EXPECT_EQ(counts.AverageFrameSize, 921600u);
        }
    }
    // The close stepped the pin down: one more tick ran in PAUSE.
    const DroppedFrames after = GetDroppedFrames(filter);
    EXPECT_EQ(after.PictureNumber, 111);
    EXPECT_EQ(after.DropCount, 40);
    EXPECT_EQ(after.AverageFrameSize, 921600u);
}

TEST_F(VideoPropertiesTest, AverageFrameSizeOfI420) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(false, 640, 480, k30FramesPerSecond));
    EXPECT_EQ(GetDroppedFrames(filter).AverageFrameSize, 460800u);
}

// A request whose filter cannot be found is refused and nothing is written.
TEST_F(VideoPropertiesTest, RequestWithoutFilterIsRefused) {
    Filter filter = OpenFilter();
    EXPECT_EQ(GetDroppedFrames(filter, true).Status, STATUS_INVALID_PARAMETER);
    LONG value = 0;
    EXPECT_EQ(GetQuality(filter, &value, true), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetQuality(filter, 10000, true), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(GetQuality(filter, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 2500);
}

struct ItemCase {
    const char* Name;
    GUID Set;
    ULONG Id;
    ULONG Flags;
    size_t RequestSize;
    size_t DataSize;
    NTSTATUS Expected;
};

// The items' sizes and handlers, as the class driver enforces them before any handler runs.
const ItemCase kItems[] = {
    {"DroppedFramesShortRequest", PROPSETID_VIDCAP_DROPPEDFRAMES, 0, KSPROPERTY_TYPE_GET, 47, 48,
     STATUS_BUFFER_TOO_SMALL},
    {"DroppedFramesShortData", PROPSETID_VIDCAP_DROPPEDFRAMES, 0, KSPROPERTY_TYPE_GET, 48, 47,
     STATUS_BUFFER_TOO_SMALL},
    {"DroppedFramesHasNoSet", PROPSETID_VIDCAP_DROPPEDFRAMES, 0, KSPROPERTY_TYPE_SET, 48, 48,
     STATUS_NOT_FOUND},
    {"GetInfoShortData", PROPSETID_VIDCAP_VIDEOCOMPRESSION, 0, KSPROPERTY_TYPE_GET, 48, 47,
     STATUS_BUFFER_TOO_SMALL},
    {"GetInfoHasNoSet", PROPSETID_VIDCAP_VIDEOCOMPRESSION, 0, KSPROPERTY_TYPE_SET, 48, 48,
     STATUS_NOT_FOUND},
    {"QualityShortRequest", PROPSETID_VIDCAP_VIDEOCOMPRESSION, 3, KSPROPERTY_TYPE_GET, 31, 32,
     STATUS_BUFFER_TOO_SMALL},
    {"KeyFrameRateIsNotOffered", PROPSETID_VIDCAP_VIDEOCOMPRESSION, 1, KSPROPERTY_TYPE_GET, 32, 32,
     STATUS_NOT_FOUND},
    {"QualityGet", PROPSETID_VIDCAP_VIDEOCOMPRESSION, 3, KSPROPERTY_TYPE_GET, 32, 32,
     STATUS_SUCCESS},
    {"DroppedFramesGet", PROPSETID_VIDCAP_DROPPEDFRAMES, 0, KSPROPERTY_TYPE_GET, 48, 48,
     STATUS_SUCCESS},
};

class PropertyItemTest : public DeviceTest, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(PropertyItemTest, SizesAndHandlers) {
    const ItemCase& c = GetParam();
    Filter filter = OpenFilter();
    std::vector<uint8_t> request(c.RequestSize, 0);
    KSPROPERTY property;
    std::memset(&property, 0, sizeof(property));
    property.Set = c.Set;
    property.Id = c.Id;
    property.Flags = c.Flags;
    std::memcpy(request.data(), &property, sizeof(property));
    std::vector<uint8_t> data(c.DataSize, 0);
    EXPECT_EQ(filter.RawProperty(request, data).Status, c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Items, PropertyItemTest, ::testing::ValuesIn(kItems),
                         [](const ::testing::TestParamInfo<ItemCase>& info) {
                             return info.param.Name;
                         });

}  // namespace
}  // namespace conformance
